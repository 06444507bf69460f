// What the pages get from the GTK back end beyond the command protocol: assets with their MIME
// types, navigation kept on the application's own origin, and one website-data store for all
// windows.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "gtk_env.hpp"
#include "platform/testing/x_session.hpp"

namespace pelzan::framework::testing {
namespace {

using platform::testing::eventually;

TEST(GtkPages, ModuleScriptsAreServedWithAJavaScriptType) {
  auto env = GtkEnv::start(two_window_app(), allow_all_local());
  ASSERT_TRUE(env) << env.error();
  auto& main = (*env)->page("main");

  // A module import fails outright when the type is not a JavaScript one.
  auto imported = main.run_js("import('/assets/probe.js').then((m) => m.value)").wait();
  ASSERT_TRUE(imported.ok) << imported.error();
  EXPECT_EQ(imported.value(), 42);

  auto type = main.run_js("fetch('/assets/probe.js').then((r) => r.headers.get('content-type'))").wait();
  ASSERT_TRUE(type.ok) << type.error();
  EXPECT_TRUE(type.value().get<std::string>().starts_with("text/javascript")) << type.value();

  // A path the store lacks falls back to the main page.
  auto fallback = main.run_js("fetch('/settings').then((r) => r.text())").wait();
  ASSERT_TRUE(fallback.ok) << fallback.error();
  EXPECT_NE(fallback.value().get<std::string>().find("<body>main</body>"), std::string::npos);
}

TEST(GtkPages, NavigationToAnotherOriginIsRefusedAndHandedToTheBrowser) {
  auto env = GtkEnv::start(two_window_app(), allow_all_local());
  ASSERT_TRUE(env) << env.error();
  auto& main = (*env)->page("main");
  const auto before = opened_by_xdg_open().size();

  (void)main.run_js("(location.href = 'http://example.invalid/elsewhere', null)").wait();
  ASSERT_TRUE(eventually([&] { return opened_by_xdg_open().size() > before; }));
  EXPECT_EQ(opened_by_xdg_open().back(), "http://example.invalid/elsewhere");

  // The page is still the application's own, with its bridge.
  auto window = (*env)->app().get_window("main");
  ASSERT_TRUE(window);
  EXPECT_EQ(window->url().value_or(""), "pelzan-app://localhost/index.html");
  auto still = main.invoke("echo", {{"alive", true}});
  ASSERT_TRUE(still.ok) << still.error();
  EXPECT_EQ(still.value(), (nlohmann::ordered_json{{"alive", true}}));
}

TEST(GtkPages, LocalStorageWrittenInOneWindowRaisesAStorageEventInTheOther) {
  const auto data = scratch_dir() / "webview-data";
  std::filesystem::remove_all(data);
  GtkEnv::Options options;
  options.data_directory = data.string();
  auto env = GtkEnv::start(two_window_app(), allow_all_local(), options);
  ASSERT_TRUE(env) << env.error();
  auto& main = (*env)->page("main");
  auto& panel = (*env)->page("float-panel");

  auto armed = panel.run_js(
      "(window.__seen = null, window.addEventListener('storage', (e) => { window.__seen = e.key + '=' + e.newValue; }), "
      "true)").wait();
  ASSERT_TRUE(armed.ok) << armed.error();
  auto written = main.run_js("(localStorage.setItem('greeting', 'hello'), true)").wait();
  ASSERT_TRUE(written.ok) << written.error();

  std::string seen;
  EXPECT_TRUE(eventually([&] {
    auto r = panel.run_js("window.__seen").wait();
    if (!r.ok || !r.value().is_string()) return false;
    seen = r.value().get<std::string>();
    return true;
  }));
  EXPECT_EQ(seen, "greeting=hello");
  auto read_back = panel.run_js("localStorage.getItem('greeting')").wait();
  ASSERT_TRUE(read_back.ok) << read_back.error();
  EXPECT_EQ(read_back.value(), "hello");
}

}  // namespace
}  // namespace pelzan::framework::testing
