// What the program keeps and tells of the desktop session: the desktop portal's restore token in
// its store file, and the record the main window's page hears on a Wayland session.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <filesystem>

#include "app/desktop_session.hpp"
#include "framework/testing/harness.hpp"
#include "platform/fake.hpp"
#include "state/app_state.hpp"
#include "support/env.hpp"
#include "support/log_capture.hpp"

namespace pelzan::app {
namespace {

namespace fs = std::filesystem;

class PortalTokenStore : public ::testing::Test {
 protected:
  PortalTokenStore() { reset_desktop_portal_store_for_tests(); }
  ~PortalTokenStore() override { reset_desktop_portal_store_for_tests(); }
  fs::path path() { return *desktop_portal_store_path(); }

  testsupport::TempDir root{"portal-token"};
  testsupport::EnvVar xdg{"XDG_DATA_HOME", (root.path() / "data").string()};
  testsupport::EnvVar home{"HOME", (root.path() / "home").string()};
  testsupport::LogCapture logs{{"pelzan"}, spdlog::level::trace};
};

TEST_F(PortalTokenStore, KeepsTheTokenPrivateAndNeverLogsIt) {
  EXPECT_EQ(load_portal_restore_token(), std::nullopt);
  auto options = program_portal_options();
  EXPECT_EQ(options.load_token(), std::nullopt);
  options.save_token("secret-token-1");
  EXPECT_EQ(load_portal_restore_token(), "secret-token-1");
  EXPECT_EQ(options.load_token(), "secret-token-1");
  struct stat st {};
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(nlohmann::json::parse(testsupport::read_file(path())),
            nlohmann::json::parse(R"({"remoteDesktopRestoreToken":"secret-token-1"})"));
  options.save_token("secret-token-2");
  EXPECT_EQ(load_portal_restore_token(), "secret-token-2");
  for (const auto& [level, text] : logs.lines()) EXPECT_EQ(text.find("secret-token"), std::string::npos) << text;
  // The user's answers are waited for with a bound, and each call with a shorter one.
  EXPECT_EQ(options.answer_timeout, std::chrono::minutes(2));
  EXPECT_EQ(options.call_timeout, std::chrono::seconds(5));
}

TEST_F(PortalTokenStore, ADamagedFileIsSetAsideAndTheDesktopAsksAgain) {
  struct Case {
    const char* text;
    bool set_aside;
  };
  for (const Case& c : {Case{"{\"remoteDesktopRestoreToken\": 7}", true}, Case{"not json", true},
                        Case{"{\"remoteDesktopRestoreToken\": null}", false}, Case{"{}", false}}) {
    SCOPED_TRACE(c.text);
    reset_desktop_portal_store_for_tests();
    fs::remove_all(path().parent_path());
    testsupport::write_file(path(), c.text);
    EXPECT_EQ(load_portal_restore_token(), std::nullopt);
    bool aside = false;
    for (const auto& e : fs::directory_iterator(path().parent_path()))
      aside = aside || e.path().filename().string().starts_with("desktop-portal.json.damaged-");
    EXPECT_EQ(aside, c.set_aside);
    ASSERT_TRUE(store_portal_restore_token("new"));
    EXPECT_EQ(load_portal_restore_token(), "new");
  }
  // A folder at the path is left alone and never written over.
  reset_desktop_portal_store_for_tests();
  fs::remove_all(path().parent_path());
  fs::create_directories(path());
  EXPECT_EQ(load_portal_restore_token(), std::nullopt);
  EXPECT_FALSE(store_portal_restore_token("new"));
  EXPECT_TRUE(fs::is_directory(path()));
}

TEST(DesktopSessionRecord, TellsAWaylandSessionAndNothingOfAnX11One) {
  using platform::DesktopSession;
  EXPECT_EQ(desktop_session_json(DesktopSession{}, true), std::nullopt);
  const DesktopSession gnome{platform::SessionKind::Wayland, "GNOME", platform::TriggerMechanism::X11Only,
                             platform::PasteMechanism::ClipboardOnly, "the desktop portal offers no GlobalShortcuts"};
  EXPECT_EQ(nlohmann::json::parse(*desktop_session_json(gnome, true)),
            nlohmann::json::parse(R"({"kind":"wayland","desktop":"GNOME","trigger":"xwayland-only",
              "paste":"clipboard-only","limitation":"the desktop portal offers no GlobalShortcuts","notice":true})"));
  EXPECT_EQ(nlohmann::json::parse(*desktop_session_json(gnome, false))["notice"], false);
}

// Sway reads no autostart folder: the record tells the line of sway's configuration that starts
// the program, its path quoted for the shell; desktops that read the folder get none.
TEST(DesktopSessionRecord, OnSwayTellsTheConfigurationLineThatStartsTheProgram) {
  const platform::DesktopSession sway{platform::SessionKind::Wayland, "sway", platform::TriggerMechanism::SwayIpc,
                                      platform::PasteMechanism::VirtualKeyboard, ""};
  const auto record = nlohmann::json::parse(*desktop_session_json(sway, true));
  const std::string exe = fs::read_symlink("/proc/self/exe").string();
  EXPECT_EQ(record.value("autostartLine", ""), "exec '" + exe + "' --autostart");
  EXPECT_EQ(sway_exec_line("/opt/it's here/pelzan"), "exec '/opt/it'\\''s here/pelzan' --autostart");
  EXPECT_EQ(login_start_line("KDE"), std::nullopt);
}

// The main window's page hears the session when it listens: the first time as the notice (logged
// once, with the mechanisms), after a reload as facts only; an X11 session sends nothing.
TEST(DesktopSessionNotice, TheMainPageHearsItOnceAsANoticeAndAfterAReloadAsFacts) {
  auto h = framework::testing::Harness::start();
  ASSERT_TRUE(h) << h.error();
  state::AppState state;
  testsupport::LogCapture logs{{"pelzan"}, spdlog::level::trace};
  auto desk = std::make_shared<platform::FakePlatform>();
  auto told = [&] {
    std::vector<nlohmann::json> out;
    for (const auto& e : (*h)->events_named("desktop-session")) out.push_back(nlohmann::json::parse(e.payload)["notice"]);
    return out;
  };

  install_desktop_session_notice((*h)->app(), state, desk);
  ASSERT_TRUE((*h)->page("main").listen("desktop-session"));
  ASSERT_TRUE((*h)->flush());
  EXPECT_TRUE(told().empty()) << "an X11 session is told nothing";

  desk->set_session({platform::SessionKind::Wayland, "GNOME", platform::TriggerMechanism::X11Only,
                     platform::PasteMechanism::ClipboardOnly, "the desktop portal offers no GlobalShortcuts"});
  install_desktop_session_notice((*h)->app(), state, desk);
  ASSERT_TRUE((*h)->page("float-panel").listen("desktop-session"));
  ASSERT_TRUE((*h)->page("main").listen("desktop-session"));
  ASSERT_TRUE((*h)->page("main").listen("desktop-session"));
  ASSERT_TRUE((*h)->flush());
  EXPECT_EQ(told(), (std::vector<nlohmann::json>{true, false}));
  EXPECT_EQ(logs.count("[Platform] the main window tells what works on this Wayland session (GNOME): trigger "
                       "xwayland-only, paste clipboard-only; the desktop portal offers no GlobalShortcuts"),
            1u);
  state.listeners->lock_ignoring_poison()->clear();
}

}  // namespace
}  // namespace pelzan::app
