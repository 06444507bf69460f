// The command and event protocol as a page sees it, written once for every back end.
//
// An Env type provides
//   static std::expected<std::unique_ptr<Env>, std::string> start(Harness::Configure, AccessCheck);
//   PageDriver& page(const std::string& label);
//   App app();
//   bool flush();
// and the back end's test instantiates: INSTANTIATE_TYPED_TEST_SUITE_P(Name, ProtocolSuite, Types<Env>).
// The application under test has the windows `main` and `float-panel` and the commands
// `echo` (answers its arguments), `fail` (rejects with "FAIL_CODE: broken"), `later` (answers
// from a runtime task) and the plugin `probe` whose `touch` command counts its calls.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "framework/app.hpp"
#include "framework/resources.hpp"
#include "framework/testing/harness.hpp"

namespace pelzan::framework::testing {

struct ProtocolApp {
  std::shared_ptr<std::atomic<int>> probe_calls = std::make_shared<std::atomic<int>>(0);

  Harness::Configure configure() const {
    auto calls = probe_calls;
    return [calls](Builder& b) {
      b.invoke_handler([](Invocation& inv) {
        if (inv.command == "echo") return inv.responder.resolve_json(std::string(inv.payload.json_text())), true;
        if (inv.command == "fail") return inv.responder.reject_message("FAIL_CODE: broken"), true;
        if (inv.command == "later") {
          auto shared = std::make_shared<Invocation>(std::move(inv));
          shared->app().runtime().spawn([shared] { shared->responder.resolve(nlohmann::json{{"late", true}}); });
          return true;
        }
        return false;
      });
      b.plugin(make_plugin({"probe", {}, [calls](std::string_view cmd, Invocation& inv) {
                              if (cmd != "touch") return false;
                              ++*calls;
                              inv.responder.resolve_json("null");
                              return true;
                            }}));
      b.setup([](const App& app) -> std::expected<void, std::string> {
        for (const char* label : {"main", "float-panel"}) {
          WindowConfig c;
          c.label = label;
          c.url = std::string(label) == "main" ? "index.html" : "float.html";
          if (auto w = app.create_window(c); !w) return std::unexpected(w.error());
        }
        return {};
      });
    };
  }
};

template <class Env>
class ProtocolSuite : public ::testing::Test {
 protected:
  void start(AccessCheck access = allow_all_local()) {
    auto env = Env::start(app_.configure(), std::move(access));
    ASSERT_TRUE(env) << env.error();
    env_ = std::move(*env);
  }
  ProtocolApp app_;
  std::unique_ptr<Env> env_;
};

TYPED_TEST_SUITE_P(ProtocolSuite);

TYPED_TEST_P(ProtocolSuite, CommandsAnswerTheirValueTheirErrorOrNotFound) {
  ASSERT_NO_FATAL_FAILURE(this->start());
  auto& main = this->env_->page("main");

  auto echo = main.invoke("echo", {{"text", "hi"}, {"n", 2}});
  ASSERT_TRUE(echo.ok) << echo.error();
  EXPECT_EQ(echo.value().dump(), R"({"text":"hi","n":2})");  // member order kept

  auto failed = main.invoke("fail");
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.value(), "FAIL_CODE: broken");

  auto later = main.invoke("later");
  ASSERT_TRUE(later.ok) << later.error();
  EXPECT_EQ(later.value()["late"], true);

  for (const char* name : {"exit_ap", "Echo", "echo ", "plugin:probe|nothing", "plugin:nothing|touch", "plugin:probe"}) {
    auto r = main.invoke(name);
    EXPECT_FALSE(r.ok) << name;
    EXPECT_EQ(r.error(), std::string("Command ") + name + " not found");
  }
}

TYPED_TEST_P(ProtocolSuite, AccessListRefusesPluginCommandsBeforeThePlugin) {
  // `main` may touch the probe; `float-panel` may only use the event module.
  ASSERT_NO_FATAL_FAILURE(this->start([](const AccessRequest& r) -> std::expected<AccessGrants, std::string> {
    const bool event = std::string_view(r.command).starts_with("plugin:event|");
    if (event || (r.window_label == "main" && r.command == "plugin:probe|touch")) return AccessGrants{1, {}, {}};
    return std::unexpected(std::string("no grant"));
  }));
  auto ok = this->env_->page("main").invoke("plugin:probe|touch");
  EXPECT_TRUE(ok.ok) << ok.error();
  auto refused = this->env_->page("float-panel").invoke("plugin:probe|touch");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error(), "Command plugin:probe|touch not allowed by ACL");
  EXPECT_EQ(this->app_.probe_calls->load(), 1);
  // The program's own commands are never checked.
  EXPECT_TRUE(this->env_->page("float-panel").invoke("echo").ok);
}

TYPED_TEST_P(ProtocolSuite, EventsReachExactlyTheListenersTheirTargetNames) {
  ASSERT_NO_FATAL_FAILURE(this->start());
  auto app = this->env_->app();
  auto& main = this->env_->page("main");
  auto& panel = this->env_->page("float-panel");
  ASSERT_TRUE(main.listen("float-panel-update"));
  ASSERT_TRUE(panel.listen("float-panel-update"));
  // A page that asks for what is sent to the panel gets it wherever it lives.
  ASSERT_TRUE(main.listen("float-panel-update", EventTarget::window("float-panel")));

  std::mutex m;
  std::vector<std::string> native;
  auto any = app.listen("float-panel-update", [&](const Event& e) {
    std::lock_guard g(m);
    native.push_back(e.target.is_any() ? "any:" + e.payload : "to:" + e.target.label + ":" + e.payload);
  });
  ASSERT_TRUE(any);

  ASSERT_TRUE(app.emit_to(EventTarget::window("float-panel"), "float-panel-update", nlohmann::json{{"n", 1}}));
  ASSERT_TRUE(app.emit("float-panel-update", nlohmann::json{{"n", 2}}));
  ASSERT_TRUE(this->env_->flush());
  ASSERT_TRUE(panel.wait_for_delivery("float-panel-update", 2, std::chrono::seconds(10)));
  ASSERT_TRUE(main.wait_for_delivery("float-panel-update", 3, std::chrono::seconds(10)));

  auto panel_got = panel.deliveries("float-panel-update");
  ASSERT_EQ(panel_got.size(), 2u);
  EXPECT_EQ(panel_got[0].payload, R"({"n":1})");
  EXPECT_EQ(panel_got[1].payload, R"({"n":2})");
  // main's Any listener only sees the global emit; its AnyLabel listener sees both.
  auto main_got = main.deliveries("float-panel-update");
  ASSERT_EQ(main_got.size(), 3u);
  std::map<EventId, int> per_listener;
  for (auto& d : main_got) ++per_listener[d.id];
  EXPECT_EQ(per_listener.size(), 2u);
  std::lock_guard g(m);
  EXPECT_EQ(native, (std::vector<std::string>{R"(to:float-panel:{"n":1})", R"(any:{"n":2})"}));
}

TYPED_TEST_P(ProtocolSuite, PageEmitsReachPagesAndNativeListenersAndUnlistenStops) {
  ASSERT_NO_FATAL_FAILURE(this->start());
  auto app = this->env_->app();
  auto& main = this->env_->page("main");
  auto& panel = this->env_->page("float-panel");
  std::atomic<int> ready{0};
  auto l = app.listen("app-ready", [&](const Event& e) {
    if (e.payload == "null") ++ready;
  });
  ASSERT_TRUE(l);
  ASSERT_TRUE(main.emit("app-ready"));
  ASSERT_TRUE(this->env_->flush());
  EXPECT_EQ(ready.load(), 1);

  auto id = panel.listen("navigate-to");
  ASSERT_TRUE(id);
  ASSERT_TRUE(main.emit_to(EventTarget::window("float-panel"), "navigate-to", "recorder"));
  ASSERT_TRUE(main.emit_to(EventTarget::window("main"), "navigate-to", "settings"));
  ASSERT_TRUE(this->env_->flush());
  // A page runs its callbacks in its own process: under load they may come after the flush.
  ASSERT_TRUE(panel.wait_for_delivery("navigate-to", 1, std::chrono::seconds(10)));
  auto got = panel.deliveries("navigate-to");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].id, *id);
  EXPECT_EQ(got[0].payload, R"("recorder")");

  ASSERT_TRUE(panel.unlisten("navigate-to", *id));
  ASSERT_TRUE(app.emit("navigate-to", nlohmann::json("account")));
  ASSERT_TRUE(this->env_->flush());
  EXPECT_EQ(panel.deliveries("navigate-to").size(), 1u);

  auto bad = main.invoke("plugin:event|emit_to", {{"target", {{"kind", "Window"}}}, {"event", "x"}});
  EXPECT_FALSE(bad.ok);
  EXPECT_NE(bad.error().find("unknown variant `Window`"), std::string::npos) << bad.error();
  auto bad_name = main.invoke("plugin:event|listen", {{"event", "no spaces"}, {"handler", 9}});
  EXPECT_FALSE(bad_name.ok);
}

TYPED_TEST_P(ProtocolSuite, PagesCloseTheirResourcesByRid) {
  ASSERT_NO_FATAL_FAILURE(this->start());
  struct Counted : Resource {
    std::shared_ptr<std::atomic<int>> closed;
    explicit Counted(std::shared_ptr<std::atomic<int>> c) : closed(std::move(c)) {}
    void close() override { ++*closed; }
  };
  auto closed = std::make_shared<std::atomic<int>>(0);
  auto window = this->env_->app().get_window("main");
  ASSERT_TRUE(window);
  const ResourceId rid = window->resources()->add(std::make_shared<Counted>(closed));
  auto& main = this->env_->page("main");
  EXPECT_TRUE(main.invoke("plugin:resources|close", {{"rid", rid}}).ok);
  EXPECT_EQ(closed->load(), 1);
  auto again = main.invoke("plugin:resources|close", {{"rid", rid}});
  EXPECT_FALSE(again.ok);
  EXPECT_EQ(again.error(), "resource id " + std::to_string(rid) + " is invalid");
}

REGISTER_TYPED_TEST_SUITE_P(ProtocolSuite, CommandsAnswerTheirValueTheirErrorOrNotFound,
                            AccessListRefusesPluginCommandsBeforeThePlugin, EventsReachExactlyTheListenersTheirTargetNames,
                            PageEmitsReachPagesAndNativeListenersAndUnlistenStops, PagesCloseTheirResourcesByRid);

}  // namespace pelzan::framework::testing
