#include "app/autostart.hpp"

#include "config/paths.hpp"
#include "core/files.hpp"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <spdlog/spdlog.h>
#include <system_error>
#include <unistd.h>

namespace pelzan::app {
namespace {

std::string os_error(int code) { return std::strerror(code) + std::string(" (os error ") + std::to_string(code) + ")"; }

std::expected<std::string, std::string> executable_path() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected("Failed to get executable path: " + os_error(ec.value()));
    return p.string();
}

// Writes the entry whole through a temporary file in the same folder. The session runs it as the
// user, so it is the user's alone: the folders made for it (the configuration folder too, when
// missing) are 0700, the entry 0600, whatever the umask, and nothing is made in a folder of
// another account's, inside a folder another account owns or can write, or through a link another
// account made (core::make_own_folder, which tells the user once).
std::expected<void, std::string> write_entry(const std::filesystem::path& path, const std::string& exe) {
    if (const int err = core::make_own_folder(path.parent_path()); err != 0)
        return std::unexpected("Failed to open autostart directory: " + os_error(err));
    // Through a temporary file of its own beside the entry, then a rename (which replaces
    // whatever is at the name, never writing through it).
    if (auto written = core::write_file_atomically(path, autostart_desktop_entry(exe)); !written)
        return std::unexpected("Failed to write autostart entry: " + os_error(written.error()));
    return {};
}

}  // namespace

std::expected<std::filesystem::path, std::string> autostart_entry_path() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    std::filesystem::path base;
    if (xdg && *xdg && std::filesystem::path(xdg).is_absolute()) {
        base = xdg;
    } else {
        const char* home = std::getenv("HOME");
        if (!home || !*home) return std::unexpected(std::string("Failed to open autostart directory: HOME is not set"));
        base = std::filesystem::path(home) / ".config";
    }
    return base / "autostart" / "pelzan.desktop";
}

std::string autostart_desktop_entry(std::string_view exe) {
    // Inside a quoted Exec argument '"', '`', '$' and '\' take a backslash; the value as a
    // whole then doubles every backslash, and '%' is written "%%" (field codes).
    std::string arg;
    for (char c : exe) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') arg += '\\';
        if (c == '%') arg += '%';
        arg += c;
    }
    std::string value;
    for (char c : arg) {
        if (c == '\\') value += "\\\\";
        else if (c == '\n') value += "\\n";
        else if (c == '\t') value += "\\t";
        else if (c == '\r') value += "\\r";
        else value += c;
    }
    return "[Desktop Entry]\nType=Application\nName=Pelzan\nExec=\"" + value +
           "\" --autostart\nX-GNOME-Autostart-enabled=true\n";
}

std::expected<void, std::string> enable_autostart() {
    spdlog::info("Enabling autostart");
    auto exe = executable_path();
    if (!exe) return std::unexpected(exe.error());
    auto path = autostart_entry_path();
    if (!path) return std::unexpected(path.error());
    if (auto w = write_entry(*path, *exe); !w) return w;
    spdlog::info("Autostart enabled successfully via autostart entry");
    return {};
}

std::expected<void, std::string> disable_autostart() {
    spdlog::info("Disabling autostart");
    auto path = autostart_entry_path();
    if (!path) {
        spdlog::error("Failed to open autostart entry for writing");
        return std::unexpected(std::string("Failed to open autostart entry for writing"));
    }
    // Removed from its folder opened as the writer opens it: nothing in another account's folder.
    if (const int err = core::remove_own_file(*path); err != 0 && err != ENOENT) {
        std::string text = "Failed to delete autostart entry: " + os_error(err);
        spdlog::error("{}", text);
        return std::unexpected(text);
    }
    // An entry that is already gone is what the caller asked for.
    spdlog::info("Autostart disabled successfully via autostart entry");
    return {};
}

bool is_autostart_enabled() {
    auto path = autostart_entry_path();
    if (!path) return false;
    // A regular file that can be read; anything else there (a FIFO would hold the read up) is none.
    constexpr std::uintmax_t kEntryLimit = 1 << 20;
    return core::read_regular_file(*path, kEntryLimit).has_value();
}

void sync_autostart(bool auto_start) {
    auto started = std::chrono::steady_clock::now();
    if (auto path = autostart_entry_path()) {
        if (auto_start) {
            if (auto exe = executable_path()) {
                if (auto written = write_entry(*path, *exe); !written)
                    spdlog::warn("[STARTUP] {}: {}", written.error(), path->string());
                else
                    spdlog::debug("[STARTUP] 开机自启动已注册（配置: true）");
            }
        } else {
            (void)core::remove_own_file(*path);
            spdlog::debug("[STARTUP] 开机自启动已移除（配置: false）");
        }
    }
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    spdlog::debug("[STARTUP] 开机自启动同步完成, 耗时: {}ms", ms);
}

}  // namespace pelzan::app
