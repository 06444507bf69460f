#include "app/desktop_session.hpp"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <atomic>
#include <cstring>

#include "config/desktop.hpp"
#include "config/log_settings.hpp"
#include "config/paths.hpp"
#include "core/files.hpp"
#include "core/store_file.hpp"
#include "framework/app.hpp"
#include "framework/page_listens.hpp"
#include "platform/platform.hpp"
#include "state/app_state.hpp"

namespace pelzan::app {

namespace {

constexpr const char* kTokenKey = "remoteDesktopRestoreToken";

core::StoreFile& portal_file() {
  static core::StoreFile file("[Platform]", [] { return config::log_target("pelzan"); });
  return file;
}

std::optional<std::string> read_token(const std::filesystem::path& path, bool* unreadable = nullptr) {
  std::optional<std::string> token;
  auto load = portal_file().load(path, [&](std::string_view text) -> std::expected<void, std::string> {
    auto v = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    if (v.is_discarded() || !v.is_object()) return std::unexpected(std::string("not a JSON object"));
    auto it = v.find(kTokenKey);
    if (it == v.end() || it->is_null()) return {};
    if (!it->is_string()) return std::unexpected(std::string("invalid type: ") + it->type_name() + ", expected a string");
    auto t = it->get<std::string>();
    if (!t.empty() && t.size() <= platform::kPortalTokenLimit) token = std::move(t);
    return {};
  });
  if (unreadable != nullptr) *unreadable = !load.may_write();
  return token;
}

}  // namespace

std::expected<std::filesystem::path, std::string> desktop_portal_store_path() {
  auto dir = config::user_data_dir();
  if (!dir) return std::unexpected(dir.error());
  return *dir / "desktop-portal.json";
}

std::optional<std::string> load_portal_restore_token() {
  auto path = desktop_portal_store_path();
  if (!path) return std::nullopt;
  return read_token(*path);
}

std::expected<void, std::string> store_portal_restore_token(const std::string& token) {
  auto path = desktop_portal_store_path();
  if (!path) return std::unexpected(path.error());
  // A file not looked at yet in this run is looked at first, so that one that cannot be read is
  // never replaced.
  (void)read_token(*path);
  if (auto writable = portal_file().check_writable(*path); !writable) return writable;
  nlohmann::ordered_json record = {{kTokenKey, token}};
  if (auto written = core::write_file_atomically(*path, record.dump(2), core::WriteFileOptions{.make_folder = true});
      !written)
    return std::unexpected(std::string(std::strerror(written.error())));
  return {};
}

platform::PortalOptions program_portal_options() {
  platform::PortalOptions o;
  o.call_timeout = std::chrono::seconds(5);
  o.answer_timeout = std::chrono::minutes(2);
  o.load_token = [] { return load_portal_restore_token(); };
  o.save_token = [](const std::string& token) {
    // The token itself is never logged.
    if (auto stored = store_portal_restore_token(token); !stored)
      config::log_target("pelzan")->warn("[Platform] the desktop's keyboard allowance cannot be kept ({}); the desktop asks again at the next start",
                                         stored.error());
  };
  return o;
}

std::string sway_exec_line(std::string_view exe) {
  std::string quoted = "'";
  for (char c : exe) {
    if (c == '\'') quoted += "'\\''";
    else quoted += c;
  }
  return "exec " + quoted + "' --autostart";
}

std::optional<std::string> login_start_line(std::string_view desktop) {
  if (config::desktop_reads_autostart_entries(desktop)) return std::nullopt;
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return sway_exec_line(exe.string());
}

std::optional<std::string> desktop_session_json(const platform::DesktopSession& session, bool notice) {
  if (session.kind != platform::SessionKind::Wayland) return std::nullopt;
  nlohmann::ordered_json payload = {
      {"kind", "wayland"},
      {"desktop", session.desktop},
      {"trigger", platform::trigger_mechanism_name(session.trigger)},
      {"paste", platform::paste_mechanism_name(session.paste)},
      {"limitation", session.limitation},
      {"notice", notice},
  };
  if (!session.note.empty()) payload["note"] = session.note;
  // Where the desktop reads no autostart entries, "Open at login" tells the line to add instead.
  if (auto line = login_start_line(session.desktop)) payload["autostartLine"] = *line;
  return payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void install_desktop_session_notice(const framework::App& app, state::AppState& state,
                                    std::shared_ptr<platform::Platform> platform) {
  if (!platform || platform->session().kind != platform::SessionKind::Wayland) return;
  auto told = std::make_shared<std::atomic<bool>>(false);
  auto watch = framework::watch_page_listens(
      app, "desktop-session", [weak = app.downgrade(), platform, told](const framework::Event& e) {
        auto payload = e.payload_json();
        if (!payload || !payload->is_object() || payload->value("window", std::string()) != "main") return;
        auto a = weak.upgrade();
        if (!a) return;
        const platform::DesktopSession session = platform->session();
        const bool first = !told->exchange(true);
        auto json = desktop_session_json(session, first);
        if (!json) return;
        if (first)
          config::log_target("pelzan")->info(
              "[Platform] the main window tells what works on this Wayland session ({}): trigger {}, paste {}{}{}",
              session.desktop.empty() ? "unknown desktop" : session.desktop,
              platform::trigger_mechanism_name(session.trigger), platform::paste_mechanism_name(session.paste),
              session.limitation.empty() ? "" : "; ", session.limitation);
        (void)a->emit_json("desktop-session", std::move(*json));
      });
  if (watch) state.listeners->lock_ignoring_poison()->push_back(std::move(*watch));
  // A binding the desktop lost later (sway reloaded its configuration with the key bound by the
  // user, sway's socket closed) changes what works: the main window tells it again, as a notice.
  if (auto* keys = platform->desktop_keys())
    keys->watch_losses([weak = app.downgrade(), platform = std::weak_ptr<platform::Platform>(platform)] {
      auto a = weak.upgrade();
      auto p = platform.lock();
      if (!a || !p) return;
      const platform::DesktopSession session = p->session();
      config::log_target("pelzan")->warn("[Platform] what works on this Wayland session changed: trigger {}{}{}{}{}",
                                         platform::trigger_mechanism_name(session.trigger),
                                         session.limitation.empty() ? "" : "; ", session.limitation,
                                         session.note.empty() ? "" : "; told: ", session.note);
      if (auto json = desktop_session_json(session, true)) (void)a->emit_json("desktop-session", std::move(*json));
    });
}

void tell_unheld_hold(const framework::App& app, const std::shared_ptr<platform::Platform>& platform) {
  if (!platform) return;
  platform::DesktopSession session = platform->session();
  session.note = "hold-unheld";
  config::log_target("pelzan")->info(
      "[Platform] the main window tells that a press was too short for sway to tell it from a chord");
  if (auto json = desktop_session_json(session, true)) (void)app.emit_json("desktop-session", std::move(*json));
}

void reset_desktop_portal_store_for_tests() { portal_file().reset(); }

}  // namespace pelzan::app
