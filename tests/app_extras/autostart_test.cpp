#include "app/autostart.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <unistd.h>

#include "config/desktop.hpp"
#include "support/env.hpp"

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
