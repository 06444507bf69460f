// The window access lists: which plugin commands each window may call, the exact refusal,
// deny over allow, and the path and address scopes of the file and opener plugins.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "context/access.hpp"

namespace fs = std::filesystem;
using namespace pelzan::context;

namespace {

const AccessTable& builtin() {
  static const AccessTable table = [] {
    auto t = AccessTable::builtin();
    EXPECT_TRUE(t.has_value()) << t.error();
    return *t;
  }();
  return table;
}

std::vector<std::string> prefixed(std::string_view module, std::initializer_list<std::string_view> cmds) {
  std::vector<std::string> out;
  for (auto c : cmds) out.push_back("plugin:" + std::string(module) + "|" + std::string(c));
  return out;
}

// What every window gets from the framework's core default set.
std::set<std::string> core_defaults() {
  std::set<std::string> s;
  auto add = [&](std::string_view module, std::initializer_list<std::string_view> cmds) {
    for (auto& c : prefixed(module, cmds)) s.insert(c);
  };
  add("app", {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "version",
              "framework_version"});
  add("event", {"emit", "emit_to", "listen", "unlisten"});
  add("image", {"from_bytes", "from_path", "new", "rgba", "size"});
  add("menu", {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup",
               "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
               "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
               "set_text", "text"});
  add("path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"});
  add("resources", {"close"});
  add("tray", {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
               "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"});
  add("webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"});
  add("window", {"available_monitors", "current_monitor", "cursor_position", "get_all_windows", "inner_position",
                 "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable", "is_decorated",
                 "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable",
                 "is_minimized", "is_resizable", "is_visible", "monitor_from_point", "outer_position", "outer_size",
                 "primary_monitor", "scale_factor", "theme", "title"});
  return s;
}

const std::vector<std::string> kKeyhook = prefixed(
    "keyhook", {"clear_block_rule", "has_trackpad", "is_listening", "set_shortcut_block", "set_trigger_paused",
                "start_listen", "stop_listen"});

std::set<std::string> expected_commands(std::string_view window) {
  auto s = core_defaults();
  auto add = [&](const std::vector<std::string>& v) { s.insert(v.begin(), v.end()); };
  if (window == "float-panel") add(prefixed("window", {"close", "set_focus", "set_focusable", "set_position"}));
  if (window == "pick") add(prefixed("window", {"start_dragging"}));
  if (window == "main") {
    add(prefixed("window", {"close", "hide", "maximize", "minimize", "set_always_on_top", "set_fullscreen",
                            "set_position", "set_size", "show", "start_dragging", "unmaximize"}));
    add(prefixed("dialog", {"ask", "confirm", "message", "open", "save"}));
    add(prefixed("global-shortcut", {"is_registered", "register", "unregister", "unregister_all"}));
    add(kKeyhook);
    add(prefixed("opener", {"open_url", "reveal_item_in_dir"}));
  }
  return s;
}

const std::vector<std::string> kWindows = {"main", "float-panel", "pick"};

// The built-in document with more grants for a window.
AccessTable with_grants(std::string_view window, const nlohmann::json& grants) {
  auto doc = nlohmann::json::parse(window_access_document());
  for (const auto& g : grants) doc["capabilities"][std::string(window)].push_back(g);
  auto t = AccessTable::load(doc.dump());
  EXPECT_TRUE(t.has_value()) << t.error();
  return *t;
}

}  // namespace

TEST(WindowAccess, EachWindowMayCallExactlyItsCommands) {
  ASSERT_EQ(core_defaults().size(), 88u);
  for (const auto& w : kWindows) {
    auto got = builtin().commands_of(w);
    auto want = expected_commands(w);
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), want) << w;
  }
  EXPECT_TRUE(builtin().denied().empty());
  for (const auto& [name, grants] : builtin().allowed()) {
    EXPECT_FALSE(grants.empty()) << name;
    for (const auto& g : grants) EXPECT_TRUE(g.window == "main" || g.window == "float-panel" || g.window == "pick");
  }
}

TEST(WindowAccess, MatrixOfAdmissionsAndRefusals) {
  struct Row {
    std::string command;
    std::set<std::string> admitted;  // windows that may call it
  };
  const std::set<std::string> all = {"main", "float-panel", "pick"}, none = {}, main = {"main"};
  std::vector<Row> rows = {
      {"plugin:window|set_focus", {"float-panel"}},
      {"plugin:window|set_focusable", {"float-panel"}},
      {"plugin:window|close", {"main", "float-panel"}},
      {"plugin:window|set_position", {"main", "float-panel"}},
      {"plugin:window|start_dragging", {"main", "pick"}},
      {"plugin:window|set_size", main},
      {"plugin:window|hide", main},
      {"plugin:window|show", main},
      {"plugin:window|maximize", main},
      {"plugin:window|minimize", main},
      {"plugin:window|unmaximize", main},
      {"plugin:window|set_fullscreen", main},
      {"plugin:window|set_always_on_top", main},
      {"plugin:window|title", all},
      {"plugin:event|listen", all},
      {"plugin:event|emit_to", all},
      {"plugin:resources|close", all},
      {"plugin:dialog|open", main},
      {"plugin:dialog|save", main},
      {"plugin:opener|open_url", main},
      {"plugin:opener|reveal_item_in_dir", main},
      {"plugin:global-shortcut|register", main},
      // Not granted: the process plugin entirely (restart is used by no page), exit never.
      {"plugin:process|restart", none},
      {"plugin:process|exit", none},
      // File system and updater: no page uses them, no window gets them.
      {"plugin:fs|read_file", none},
      {"plugin:fs|write_file", none},
      {"plugin:fs|exists", none},
      {"plugin:updater|check", none},
      {"plugin:updater|download_and_install", none},
      {"plugin:notification|notify", none},
      {"plugin:notification|is_permission_granted", none},
      {"plugin:log|log", none},
      {"plugin:deep-link|get_current", none},
      {"plugin:deep-link|register", none},
      {"plugin:window|set_title", none},
      {"plugin:window|set_ignore_cursor_events", none},
      {"plugin:window|create", none},
      {"plugin:webview|create_webview", none},
      {"plugin:window|CLOSE", none},
      {"plugin:window|close|x", none},
      {"plugin:window", none},
      {"plugin:", none},
  };
  for (const auto& cmd : kKeyhook) rows.push_back({cmd, main});

  for (const auto& row : rows) {
    for (const auto& w : std::vector<std::string>{"main", "float-panel", "pick", "settings", ""}) {
      auto r = builtin().check(row.command, w);
      if (row.admitted.contains(w)) {
        EXPECT_TRUE(r.has_value()) << row.command << " from " << w;
        if (r) {
          EXPECT_GE(r->grants, 1u);
        }
      } else {
        ASSERT_FALSE(r.has_value()) << row.command << " from " << w;
        EXPECT_EQ(r.error(), "Command " + row.command + " not allowed by ACL");
      }
    }
  }
}

TEST(WindowAccess, OwnCommandsPassEveryWindowWithoutTheTable) {
  for (std::string_view cmd : {"pelzan_get_settings", "start_vad_recording", "Plugin:window|set_title", ""}) {
    for (const auto& w : kWindows) {
      auto r = builtin().check(cmd, w);
      ASSERT_TRUE(r.has_value()) << cmd;
      EXPECT_TRUE(r->own_command);
    }
    auto remote = builtin().check({cmd, "main", "main", CallOrigin::Remote});
    EXPECT_TRUE(remote.has_value());
  }
}

TEST(WindowAccess, RemotePagesAndOtherWebviewsAreTold) {
  auto remote = builtin().check({"plugin:event|listen", "main", "main", CallOrigin::Remote});
  ASSERT_FALSE(remote.has_value());
  EXPECT_EQ(remote.error(), "Command plugin:event|listen not allowed by ACL");
  // A grant names no webview: every webview of the window is admitted.
  EXPECT_TRUE(builtin().check({"plugin:event|listen", "main", "inner-view", CallOrigin::Local}).has_value());
}

TEST(WindowAccess, DenyWinsOverAllow) {
  auto table = with_grants("main", {"keyhook:deny-start-listen"});
  auto r = table.check("plugin:keyhook|start_listen", "main");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Command plugin:keyhook|start_listen not allowed by ACL");
  EXPECT_TRUE(table.check("plugin:keyhook|stop_listen", "main").has_value());
  // A denial for another window leaves this one alone.
  auto other = with_grants("pick", {"keyhook:deny-stop-listen"});
  EXPECT_TRUE(other.check("plugin:keyhook|stop_listen", "main").has_value());
}

TEST(WindowAccess, KeyhookManifestPublishesAnAllowAndADenyPerCommand) {
  const Manifest* m = builtin().manifest("keyhook");
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(m->permissions.size(), 2 * kKeyhook.size());
  for (std::size_t i = 1; i < m->permissions.size(); ++i)
    EXPECT_LT(m->permissions[i - 1].identifier, m->permissions[i].identifier);
  for (const auto& wire : kKeyhook) {
    std::string cmd = wire.substr(std::string("plugin:keyhook|").size());
    std::string id = cmd;
    std::replace(id.begin(), id.end(), '_', '-');
    const Permission* allow = m->find("allow-" + id);
    const Permission* deny = m->find("deny-" + id);
    ASSERT_TRUE(allow && deny) << cmd;
    EXPECT_EQ(allow->allow, std::vector<std::string>{cmd});
    EXPECT_TRUE(allow->deny.empty() && allow->includes.empty() && allow->scope.empty());
    EXPECT_EQ(deny->deny, std::vector<std::string>{cmd});
    EXPECT_TRUE(deny->allow.empty() && deny->includes.empty() && deny->scope.empty());
  }
  EXPECT_EQ(m->find("default"), nullptr);
}

TEST(WindowAccess, OpenerAdmitsItsSchemesAndThePrivacyPagesOnly) {
  auto a = builtin().check("plugin:opener|open_url", "main");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->grants, 2u);  // the default set's and the one with the privacy pages
  struct Case {
    std::string url;
    bool admitted;
  } cases[] = {
      {"ms-settings:privacy-microphone", true},
      {"x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone", true},
      {"x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility", true},
      {"https://example.com/help?x=1", true},
      {"HTTPS://example.com/", true},
      {"http://localhost:8080", true},
      {"mailto:someone@example.com", true},
      {"tel:+123456", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"ms-settings:privacy-webcam", false},
      {"ms-settings:privacy-microphone2", false},
      {"https:example.com", false},
      {"httpsx://example.com", false},
      {" https://example.com", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto r = admit_url(*a, c.url);
    EXPECT_EQ(r.has_value(), c.admitted) << c.url;
    if (!c.admitted && !r) {
      EXPECT_EQ(r.error(), "Not allowed to open url " + c.url);
    }
  }
}

// The file plugin's scopes as they would be if the main window were granted them again.
class WindowAccessPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / ("pelzan-access-" + std::to_string(::getpid()));
    fs::remove_all(root);
    for (auto d : {"appdata", "applocal", "resource", "tmp", "outside", "appdata-evil"}) fs::create_directories(root / d);
    dirs = {root / "appdata", root / "applocal", root / "resource", root / "tmp"};
    table = with_grants("main", nlohmann::json::parse(R"([
      "fs:allow-appdata-read-recursive", "fs:allow-appdata-write-recursive",
      "fs:allow-applocaldata-read-recursive", "fs:allow-applocaldata-write-recursive",
      "fs:allow-resource-read-recursive",
      {"identifier": "fs:allow-exists", "allow": [{"path": "$APPDATA/**"}, {"path": "$APPLOCALDATA/**"}, {"path": "$RESOURCE/**"}]},
      {"identifier": "fs:allow-read-file", "allow": [{"path": "$APPDATA/**"}, {"path": "$APPLOCALDATA/**"}, {"path": "$TEMP/**"}],
       "deny": [{"path": "$APPDATA/secrets/**"}]},
      {"identifier": "fs:allow-write-file", "allow": [{"path": "$APPDATA/**"}, {"path": "$APPLOCALDATA/**"}]},
      {"identifier": "fs:allow-mkdir", "allow": [{"path": "$APPDATA/**"}, {"path": "$APPLOCALDATA/**"}]}
    ])"));
  }
  void TearDown() override { fs::remove_all(root); }
  Admission admit(std::string_view cmd) {
    auto a = table.check(std::string("plugin:fs|") + std::string(cmd), "main");
    EXPECT_TRUE(a.has_value()) << cmd;
    return a.value_or(Admission{});
  }
  fs::path root;
  BaseDirs dirs;
  AccessTable table;
};

TEST_F(WindowAccessPaths, ScopesResolveAsGranted) {
  auto read = admit("read_file");
  EXPECT_EQ(read.grants, 4u);  // three read sets and its own grant
  EXPECT_EQ(read.command_scope.allow,
            (std::vector<ScopeEntry>{{"path", "$APPDATA/**"}, {"path", "$APPLOCALDATA/**"}, {"path", "$TEMP/**"}}));
  EXPECT_EQ(read.plugin_scope.allow,
            (std::vector<ScopeEntry>{{"path", "$APPDATA"}, {"path", "$APPDATA/**"}, {"path", "$APPLOCALDATA"},
                                     {"path", "$APPLOCALDATA/**"}, {"path", "$RESOURCE"}, {"path", "$RESOURCE/**"}}));
  EXPECT_EQ(table.commands_of("main").size(), expected_commands("main").size() + 24);
  EXPECT_FALSE(table.check("plugin:fs|read_file", "pick").has_value());
}

TEST_F(WindowAccessPaths, PathsAreCanonicalBeforeTheyAreMatched) {
  std::ofstream(root / "tmp" / "note.txt") << "x";
  std::ofstream(root / "outside" / "secret.txt") << "x";
  fs::create_directories(root / "appdata" / "secrets");
  fs::create_directory_symlink(root / "outside", root / "appdata" / "link");
  const std::string tmp_file = (root / "tmp" / "note.txt").string();
  const std::string app = (root / "appdata").string();

  struct Case {
    std::string cmd, path;
    bool admitted;
  } cases[] = {
      {"read_file", tmp_file, true},
      {"write_file", tmp_file, false},
      {"exists", tmp_file, false},
      {"read_file", app + "/config/settings.json", true},
      {"write_file", app + "/a/b/c.bin", true},
      {"read_dir", app, true},                        // the folder itself
      {"read_dir", (root / "resource").string(), true},
      {"write_file", (root / "resource" / "x").string(), true},  // the plugin-wide scope admits it
      {"read_file", app + "/../outside/secret.txt", false},
      {"read_file", app + "/config/../../outside/secret.txt", false},
      {"read_file", app + "/link/secret.txt", false},  // a link out of the folder
      {"read_file", app + "/secrets/key", false},       // a deny entry wins
      {"read_file", (root / "appdata-evil" / "f").string(), false},
      {"read_file", app + "/./config/./x", true},
      {"read_file", "config/settings.json", false},     // relative
      {"read_file", "", false},
  };
  for (const auto& c : cases) {
    auto r = admit_path(admit(c.cmd), c.path, dirs);
    EXPECT_EQ(r.has_value(), c.admitted) << c.cmd << " " << c.path;
    if (!c.admitted && !r) {
      EXPECT_EQ(r.error(), "forbidden path: " + c.path);
    }
  }
}

TEST(WindowAccess, BrokenDocumentsAreRefusedWithThePlace) {
  struct Case {
    std::string doc, fragment;
  } cases[] = {
      {R"({"manifests": {}, "capabilities": {"main": ["core:default"]}})", "no manifest `core`"},
      {R"({"manifests": {"k": {"permissions": {"a": {"allow": ["x"]}}}}, "capabilities": {"main": ["k:b"]}})",
       "`k:b`: no such permission"},
      {R"({"manifests": {"k": {"permissions": {"a": {"permissions": ["k:a"]}}}}, "capabilities": {"main": ["k:a"]}})",
       "includes itself"},
      {R"({"manifests": {"k": {"permissions": {"a": {"allow": ["x"]}, "a": {"allow": ["y"]}}}}, "capabilities": {}})",
       "duplicate key `a`"},
      {R"({"manifests": {"k": {"permissions": {"a": {"alow": ["x"]}}}}, "capabilities": {}})", "unknown key `alow`"},
      {R"({"manifests": {"k": {"permissions": {"a": {"scope": {"allow": [{"file": "/"}]}}}}}, "capabilities": {}})",
       "scope entry"},
      {R"({"manifests": {}, "capabilities": {"main": ["nocolon"]}})", "SOURCE:IDENTIFIER"},
      {R"({"manifests": {}, "capabilities": )", "access document"},
  };
  for (const auto& c : cases) {
    auto t = AccessTable::load(c.doc);
    ASSERT_FALSE(t.has_value()) << c.doc;
    EXPECT_NE(t.error().find(c.fragment), std::string::npos) << t.error();
  }
}
