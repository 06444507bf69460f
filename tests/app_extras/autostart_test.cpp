#include "app/autostart.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

#include "config/desktop.hpp"
#include "core/files.hpp"
#include "core/store_file.hpp"
#include "support/env.hpp"
#include "support/foreign_file.hpp"

namespace fs = std::filesystem;
using namespace pelzan::app;

namespace {

using pelzan::testsupport::read_file;

class Autostart : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("pelzan-autostart-" + std::to_string(::getpid()));
        fs::remove_all(root_);
        fs::create_directories(root_);
        ::setenv("XDG_CONFIG_HOME", root_.c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("XDG_CONFIG_HOME");
        fs::remove_all(root_);
    }
    fs::path entry() const { return root_ / "autostart" / "pelzan.desktop"; }
    fs::path root_;
};

TEST_F(Autostart, EnableDisableAndSync) {
    EXPECT_FALSE(is_autostart_enabled());
    ASSERT_TRUE(enable_autostart().has_value());
    ASSERT_TRUE(enable_autostart().has_value());
    EXPECT_TRUE(is_autostart_enabled());
    EXPECT_EQ(read_file(entry()), autostart_desktop_entry(fs::read_symlink("/proc/self/exe").string()));
    EXPECT_EQ(std::distance(fs::directory_iterator(entry().parent_path()), fs::directory_iterator{}), 1);

    ASSERT_TRUE(disable_autostart().has_value());
    EXPECT_FALSE(is_autostart_enabled());
    // Switching off with no entry is what was asked: no error, and nothing is created.
    auto again = disable_autostart();
    EXPECT_TRUE(again.has_value()) << again.error();
    EXPECT_FALSE(fs::exists(entry()));

    sync_autostart(true);
    EXPECT_TRUE(is_autostart_enabled());
    sync_autostart(false);
    EXPECT_FALSE(is_autostart_enabled());
}

TEST_F(Autostart, AnEntryThatCannotBeRemovedIsAnError) {
    // A folder where the entry belongs cannot be unlinked.
    fs::create_directories(entry());
    auto off = disable_autostart();
    ASSERT_FALSE(off.has_value());
    EXPECT_TRUE(off.error().starts_with("Failed to delete autostart entry: ")) << off.error();
}

TEST_F(Autostart, HandWrittenEntryCountsAsEnabled) {
    fs::create_directories(entry().parent_path());
    std::ofstream(entry()) << "anything";
    EXPECT_TRUE(is_autostart_enabled());
    // A FIFO there is no entry, and asking does not wait for a writer.
    fs::remove(entry());
    ASSERT_EQ(::mkfifo(entry().c_str(), 0600), 0);
    EXPECT_FALSE(is_autostart_enabled());
}

// The session runs the entry as the user: whatever the umask, the configuration folder (made
// when missing) and the autostart folder are 0700 and the entry 0600; nothing is made through a
// link another account made at the autostart folder, nor in a folder of its own there; a link
// of another account's at the entry's name is replaced, what it leads to left as it is.
TEST_F(Autostart, TheEntryAndItsFoldersAreTheUsersAloneWhateverTheUmask) {
    const fs::path config = root_ / "config";
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    const fs::path entry = config / "autostart" / "pelzan.desktop";
    const auto mode = [](const fs::path& p) {
        struct stat st {};
        EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
        return st.st_mode & 07777;
    };
    struct Umask {
        mode_t old = ::umask(0);
        ~Umask() { ::umask(old); }
    } open_umask;
    ASSERT_TRUE(enable_autostart().has_value());
    EXPECT_EQ(mode(config), 0700u);
    EXPECT_EQ(mode(config / "autostart"), 0700u);
    EXPECT_EQ(mode(entry), 0600u);

    if (!pelzan::testsupport::cannot_make_foreign_files()) {
        const fs::path theirs = root_ / "theirs";
        pelzan::testsupport::ForeignFolder folder(theirs);
        ASSERT_TRUE(folder.made());
        pelzan::testsupport::write_foreign_file(theirs / "planted.desktop", "[Desktop Entry]\nExec=theirs\n");
        const auto planted = pelzan::testsupport::file_state(theirs / "planted.desktop");
        fs::remove(entry);
        ASSERT_TRUE(pelzan::testsupport::make_foreign_link(theirs / "planted.desktop", entry));
        ASSERT_TRUE(enable_autostart().has_value());
        EXPECT_FALSE(fs::is_symlink(entry));
        EXPECT_EQ(mode(entry), 0600u);
        EXPECT_EQ(pelzan::testsupport::file_state(theirs / "planted.desktop"), planted);

        fs::remove_all(config / "autostart");
        ASSERT_TRUE(pelzan::testsupport::make_foreign_link(theirs, config / "autostart"));
        auto through = enable_autostart();
        ASSERT_FALSE(through.has_value());
        EXPECT_EQ(through.error(), "Failed to open autostart directory: Operation not permitted (os error 1)");
        sync_autostart(true);
        EXPECT_FALSE(fs::exists(theirs / "pelzan.desktop"));
        EXPECT_TRUE(fs::is_symlink(config / "autostart"));
        fs::remove(theirs / "planted.desktop");
        fs::remove(config / "autostart");

        pelzan::testsupport::ForeignFolder their_folder(config / "autostart");
        ASSERT_TRUE(their_folder.made());
        EXPECT_FALSE(enable_autostart().has_value());
        EXPECT_TRUE(fs::is_empty(config / "autostart"));
    }
}

// $XDG_CONFIG_HOME inside a folder another account owns or can write: neither the configuration
// folder nor the autostart folder is made or used there, the start goes on, and the user is told
// once (the hook of the data folders' notices), naming the folder that stands in the way.
TEST_F(Autostart, NothingIsMadeInsideAFolderAnotherAccountOwnsOrCanWrite) {
    if (auto why = pelzan::testsupport::cannot_make_foreign_files()) GTEST_SKIP() << *why;
    std::vector<std::pair<fs::path, fs::path>> told;
    pelzan::core::set_unusable_folder_hook([&](const fs::path& dir, const fs::path& blocker, const std::string&) {
        told.emplace_back(dir, blocker);
        return std::string("the program does not start with the desktop session");
    });
    struct Case {
        const char* name;
        uid_t owner;
        mode_t mode;
        bool config_there;  // the configuration folder is there already, the user's own
    };
    const Case cases[] = {
        {"another account's folder", pelzan::testsupport::kOtherAccount, 0755, false},
        {"another account's folder, the configuration folder the user's", pelzan::testsupport::kOtherAccount, 0755, true},
        {"the user's own folder open to all", 0, 0777, true},
        {"the user's own folder its group can write", 0, 0775, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        told.clear();
        const fs::path outer = root_ / ("outer-" + std::to_string(n++)), config = outer / "config";
        fs::create_directories(outer);
        if (c.config_there) fs::create_directories(config);
        ASSERT_EQ(::chown(outer.c_str(), c.owner, c.owner), 0);
        ASSERT_EQ(::chmod(outer.c_str(), c.mode), 0);
        ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
        auto on = enable_autostart();
        ASSERT_FALSE(on.has_value());
        EXPECT_EQ(on.error(), "Failed to open autostart directory: Operation not permitted (os error 1)");
        sync_autostart(true);
        EXPECT_FALSE(is_autostart_enabled());
        EXPECT_EQ(fs::exists(config), c.config_there);
        if (c.config_there) {
            EXPECT_TRUE(fs::is_empty(config));
        }
        ASSERT_EQ(told.size(), 1u) << "told once";
        EXPECT_EQ(told[0].first, config / "autostart");
        EXPECT_EQ(told[0].second, outer);
        ::chmod(outer.c_str(), 0700);
    }
    pelzan::core::set_unusable_folder_hook({});
}

// The autostart folder swapped for another account's between its check and the write: the entry
// is written in the folder that was checked (the user's, now at another name), the other
// account's folder gets nothing, and no temporary file is left anywhere.
TEST_F(Autostart, AFolderSwappedBetweenItsCheckAndTheWriteGetsNothing) {
    if (auto why = pelzan::testsupport::cannot_make_foreign_files()) GTEST_SKIP() << *why;
    const fs::path folder = entry().parent_path(), moved = root_ / "autostart.moved";
    for (const auto step : {pelzan::core::WriteStep::CreateTemp, pelzan::core::WriteStep::Rename}) {
        SCOPED_TRACE(static_cast<int>(step));
        fs::remove_all(folder);
        fs::remove_all(moved);
        pelzan::core::set_write_step_hook([&](pelzan::core::WriteStep next) {
            if (next != step) return 0;
            fs::rename(folder, moved);
            EXPECT_EQ(::mkdir(folder.c_str(), 0777), 0);
            EXPECT_EQ(::chown(folder.c_str(), pelzan::testsupport::kOtherAccount, pelzan::testsupport::kOtherAccount), 0);
            ::chmod(folder.c_str(), 0777);
            return 0;
        });
        auto on = enable_autostart();
        pelzan::core::set_write_step_hook({});
        ASSERT_TRUE(on.has_value()) << on.error();
        EXPECT_TRUE(fs::is_empty(folder));
        EXPECT_EQ(std::distance(fs::directory_iterator(moved), fs::directory_iterator{}), 1);
        EXPECT_EQ(read_file(moved / "pelzan.desktop"), autostart_desktop_entry(fs::read_symlink("/proc/self/exe").string()));
    }
}

TEST(AutostartEntry, ExecIsQuotedAndEscaped) {
    EXPECT_EQ(autostart_desktop_entry("/opt/pelzan/pelzan"),
              "[Desktop Entry]\nType=Application\nName=Pelzan\nExec=\"/opt/pelzan/pelzan\" --autostart\n"
              "X-GNOME-Autostart-enabled=true\n");
    std::string text = autostart_desktop_entry("/home/a b/$x\"y`\\100%/p");
    EXPECT_NE(text.find("Exec=\"/home/a b/\\\\$x\\\\\"y\\\\`\\\\\\\\100%%/p\" --autostart\n"), std::string::npos) << text;
}

// Without a choice in the configuration the switch is on, except on sway, which reads no
// autostart folder: there the entry would start nothing.
TEST(AutostartDefault, OnWhereTheDesktopReadsTheFolderOffOnSway) {
    const struct {
        std::optional<std::string> desktop;
        bool on;
    } cases[] = {{std::nullopt, true}, {"GNOME", true}, {"KDE", true}, {"XFCE", true},
                 {"sway", false},      {"sway:wlroots", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.desktop.value_or("(unset)"));
        pelzan::testsupport::EnvVar desktop("XDG_CURRENT_DESKTOP", c.desktop);
        EXPECT_EQ(pelzan::config::default_auto_start(), c.on);
    }
}

}  // namespace
