// The context handed to the window framework: pages are served from the embedded store,
// plugin calls are checked against the access table and the opener follows its scopes.
#include <gtest/gtest.h>

#include "context/app_context.hpp"
#include "context/fixture_assets.hpp"
#include "context/framework_adapter.hpp"
#include "framework/plugins/opener.hpp"
#include "framework/testing/harness.hpp"

using namespace pelzan;
using framework::testing::Harness;

TEST(AppContextInFramework, PageCallsAreCheckedAgainstTheTableAndItsScopes) {
  auto ctx = context::build_app_context(context::fixture_assets());
  ASSERT_TRUE(ctx.has_value()) << ctx.error();
  framework::testing::HarnessOptions options;
  options.context = context::framework_context(*ctx);
  auto h = Harness::start(
      [](framework::Builder& b) {
        b.plugin(framework::opener());
        b.invoke_handler([](framework::Invocation& inv) { return inv.responder.resolve_json("\"own\""), true; });
        b.setup([](const framework::App& app) -> std::expected<void, std::string> {
          for (auto [label, url] : {std::pair{"main", "index.html"}, {"float-panel", "float"}, {"pick", "pick.html"}}) {
            framework::WindowConfig c;
            c.label = label;
            c.url = url;
            if (auto w = app.create_window(c); !w) return std::unexpected(w.error());
          }
          return {};
        });
      },
      std::move(options));
  ASSERT_TRUE(h) << h.error();
  auto& harness = **h;
  ASSERT_TRUE(harness.flush());

  EXPECT_EQ(harness.window("main")->served_path, "/index.html");
  EXPECT_EQ(harness.window("float-panel")->served_path, "/float.html");
  EXPECT_EQ(harness.window("pick")->served_path, "/pick.html");

  EXPECT_EQ(harness.invoke("plugin:window|set_focus", {}, "pick").error(),
            "Command plugin:window|set_focus not allowed by ACL");
  EXPECT_EQ(harness.invoke("plugin:window|set_size", {}, "float-panel").error(),
            "Command plugin:window|set_size not allowed by ACL");
  EXPECT_EQ(harness.invoke("plugin:app|version", {}, "pick").value(), "0.2.55");
  EXPECT_EQ(harness.invoke("pelzan_get_settings", {}, "pick").value(), "own");
  // The opener acts only on the addresses its scopes admit.
  EXPECT_TRUE(harness.invoke("plugin:opener|open_url", {{"url", "ms-settings:privacy-microphone"}}).ok);
  EXPECT_TRUE(harness.invoke("plugin:opener|open_url", {{"url", "https://example.com/help"}}).ok);
  EXPECT_EQ(harness.invoke("plugin:opener|open_url", {{"url", "file:///etc/passwd"}}).error(),
            "Not allowed to open url file:///etc/passwd");
  EXPECT_EQ(harness.invoke("plugin:opener|open_url", {{"url", "https://example.com/"}}, "pick").error(),
            "Command plugin:opener|open_url not allowed by ACL");
  ASSERT_EQ(harness.backend().opened().size(), 2u);
  EXPECT_EQ(harness.backend().opened()[0].target, "ms-settings:privacy-microphone");

  auto remote = harness.invoke_from("main", framework::Origin::remote("https://example.com/"), "plugin:app|version",
                                    framework::Payload());
  EXPECT_EQ(remote.wait().error(), "Command plugin:app|version not allowed by ACL");
}
