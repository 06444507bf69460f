// The invoke path: one answer per invocation, payload forms, and listeners that never hold
// up the loop.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <mutex>

#include "framework/page_listens.hpp"
#include "framework/testing/harness.hpp"

namespace pelzan::framework::testing {
namespace {

TEST(Responder, AnswersExactlyOnceAndADroppedOneRejects) {
  std::vector<Answer> answers;
  {
    Responder r("save_thing", [&](Answer a) { answers.push_back(std::move(a)); });
    EXPECT_TRUE(r.pending());
    EXPECT_TRUE(r.resolve(nlohmann::json{{"ok", 1}}));
    EXPECT_FALSE(r.reject_message("late"));
    EXPECT_FALSE(r.pending());
  }
  { Responder dropped("forgetful", [&](Answer a) { answers.push_back(std::move(a)); }); }
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_TRUE(answers[0].ok);
  EXPECT_EQ(answers[0].json(), R"({"ok":1})");
  EXPECT_FALSE(answers[1].ok);
  EXPECT_EQ(answers[1].json(), R"("Command forgetful ended without an answer")");
}

// Text that is not UTF-8 (a file name, a message quoting the input, a command name) still gives
// an answer, with U+FFFD in its place: the destructor and the move assignment answer too, and
// must not throw.
TEST(Responder, AnswersTextThatIsNotUtf8) {
  std::vector<Answer> answers;
  auto sink = [&](Answer a) { answers.push_back(std::move(a)); };
  {
    Responder r("open", sink);
    EXPECT_TRUE(r.reject_message("Audio file not found: /tmp/caf\xe9.wav"));
  }
  {
    Responder r("open", sink);
    EXPECT_TRUE(r.resolve(nlohmann::ordered_json{{"name", "\xff"}}));
  }
  { Responder dropped("del\xff" "ete", sink); }
  {
    Responder replaced("del\xff" "ete", sink);
    replaced = Responder("next", sink);
  }
  ASSERT_EQ(answers.size(), 5u);  // the last: "next", dropped in its turn
  EXPECT_EQ(answers[0].json(), "\"Audio file not found: /tmp/caf\xEF\xBF\xBD.wav\"");
  EXPECT_EQ(answers[1].json(), "{\"name\":\"\xEF\xBF\xBD\"}");
  EXPECT_EQ(answers[2].json(), "\"Command del\xEF\xBF\xBD" "ete ended without an answer\"");
  EXPECT_EQ(answers[3].json(), answers[2].json());
}

// A page's arguments nest at most 128 levels deep: deeper ones are refused before parsing
// (copying and writing a parsed value recurse once per level). Brackets in strings do not count.
TEST(Payload, RefusesArgumentsNestedTooDeeply) {
  auto nested = [](std::size_t levels) {
    return "{\"a\":" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
  };
  EXPECT_TRUE(Payload::from_json_text(nested(128)).has_value());
  EXPECT_TRUE(Payload::from_json_text("{\"a\":\"" + std::string(1000, '[') + "\\\"\"}").has_value());
  auto deep = Payload::from_json_text(nested(129));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error(), "invalid JSON payload: nested deeper than 128 levels");
  EXPECT_FALSE(Payload::from_json_text(nested(200000)).has_value());
}

TEST(Invoke, TheDispatcherGetsNameWindowAndPayloadAndMayAnswerFromATask) {
  std::mutex m;
  std::vector<std::string> seen;
  auto h = Harness::start([&](Builder& b) {
    b.invoke_handler([&](Invocation& inv) {
      {
        std::lock_guard g(m);
        seen.push_back(inv.command + "@" + inv.window_label + (inv.app().on_main_thread() ? " on loop" : ""));
      }
      if (inv.command == "get_history_audio") {
        if (!inv.payload.is_bytes()) return inv.responder.resolve_bytes({'R', 'I', 'F', 'F'}), true;
        return inv.responder.reject_message(fmt::format("got {} bytes", inv.payload.bytes().size())), true;
      }
      if (inv.command == "slow_twice") {
        auto shared = std::make_shared<Invocation>(std::move(inv));
        shared->app().runtime().spawn([shared] {
          shared->responder.resolve_json("\"first\"");
          shared->responder.resolve_json("\"second\"");
        });
        return true;
      }
      if (inv.command == "silent") return true;  // takes it and drops it
      return false;
    });
  });
  ASSERT_TRUE(h) << h.error();
  auto& harness = **h;

  auto audio = harness.invoke("get_history_audio", {{"historyId", 1}}, "main");
  ASSERT_TRUE(audio.ok);
  ASSERT_TRUE(audio.is_bytes);
  EXPECT_EQ(audio.bytes, (std::vector<std::uint8_t>{'R', 'I', 'F', 'F'}));
  auto raw = harness.invoke_bytes("get_history_audio", {1, 2, 3}, "pick");
  EXPECT_EQ(raw.error(), "got 3 bytes");

  auto twice = harness.invoke("slow_twice", nlohmann::ordered_json::object(), "float-panel");
  EXPECT_EQ(twice.value(), "first");
  EXPECT_EQ(harness.invoke("silent").error(), "Command silent ended without an answer");
  EXPECT_EQ(harness.invoke("nope").error(), "Command nope not found");

  std::lock_guard g(m);
  EXPECT_EQ(seen[0], "get_history_audio@main on loop");
  EXPECT_EQ(seen[1], "get_history_audio@pick on loop");
  EXPECT_EQ(seen[2], "slow_twice@float-panel on loop");
}

TEST(Invoke, AsynchronousCommandsWaitOnTheApplicationsClock) {
  auto h = Harness::start([](Builder& b) {
    b.invoke_handler([](Invocation& inv) {
      if (inv.command != "hide_float_panel") return false;
      auto shared = std::make_shared<Invocation>(std::move(inv));
      shared->app().runtime().spawn([shared] {
        shared->app().clock().sleep_for(core::Millis(166));
        shared->responder.resolve_json("null");
      });
      return true;
    });
  });
  ASSERT_TRUE(h) << h.error();
  auto pending = (*h)->invoke_async("hide_float_panel");
  ASSERT_TRUE((*h)->clock().await_waiters(1));
  (*h)->clock().advance(core::Millis(165));
  EXPECT_FALSE(pending.ready());
  (*h)->clock().advance(core::Millis(1));
  EXPECT_TRUE(pending.wait().ok);
}

TEST(Invoke, WithoutAnAccessCheckEveryPluginCommandIsRefused) {
  auto backend = make_headless_backend();
  std::promise<std::expected<App, std::string>> built;
  std::thread loop([&] {  // the thread that builds runs the loop
    Builder b(backend);
    Context context;
    context.identifier = "com.pelzan.test";
    auto app = b.build(std::move(context));
    if (!app) return built.set_value(std::unexpected(app.error()));
    built.set_value(app->handle());
    app->run();
  });
  auto app = built.get_future().get();
  ASSERT_TRUE(app) << app.error();
  auto [sender, receiver] = core::OneShot<Answer>::make();
  auto shared = std::make_shared<core::OneShot<Answer>::Sender>(std::move(sender));
  PageMessage m{"main", "main", Origin::local(), "plugin:event|emit", Payload(), [shared](Answer a) { shared->send(std::move(a)); }};
  ASSERT_TRUE(backend->send_page_message(std::move(m)));
  auto answer = receiver.recv_timeout(*core::system_clock(), kWait);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->json(), R"("Command plugin:event|emit not allowed by ACL")");
  app->exit(0);
  loop.join();
}

TEST(Events, ABlockedNativeListenerNeverHoldsUpTheLoop) {
  auto h = Harness::start([](Builder& b) {
    b.invoke_handler([](Invocation& inv) { return inv.responder.resolve_json("true"), true; });
  });
  ASSERT_TRUE(h) << h.error();
  auto app = (*h)->app();
  std::latch release(1);
  std::atomic<int> delivered{0};
  auto l = app.listen("keyhook:key-event", [&](const Event&) {
    release.wait();
    ++delivered;
  });
  ASSERT_TRUE(l);
  // Emitted from the loop thread itself, as a page or a loop handler would.
  ASSERT_TRUE(app.run_on_main_thread([app] { (void)app.emit("keyhook:key-event", nlohmann::json{{"keycode", "A"}}); }));
  auto answer = (*h)->invoke("anything");
  EXPECT_TRUE(answer.ok) << answer.error();
  EXPECT_EQ(delivered.load(), 0);
  release.count_down();
  ASSERT_TRUE((*h)->flush());
  EXPECT_EQ(delivered.load(), 1);

  // Invalid names and payloads are refused; a dropped listener hears nothing more.
  EXPECT_FALSE(app.emit("bad name"));
  EXPECT_FALSE(app.emit_json("x", "{not json"));
  l->unlisten();
  ASSERT_TRUE(app.emit("keyhook:key-event"));
  ASSERT_TRUE((*h)->flush());
  EXPECT_EQ(delivered.load(), 1);
  auto once_count = std::make_shared<std::atomic<int>>(0);
  auto once = app.once("navigate-to", [once_count](const Event&) { ++*once_count; });
  ASSERT_TRUE(once);
  ASSERT_TRUE(app.emit("navigate-to"));
  ASSERT_TRUE(app.emit("navigate-to"));
  ASSERT_TRUE((*h)->flush());
  EXPECT_EQ(once_count->load(), 1);
}

// A payload holding bytes that are not UTF-8 (a file name or a peer's text read as bytes) is
// delivered with those bytes replaced, as an answer is, instead of throwing out of the emit.
TEST(Events, APayloadThatIsNotUtf8IsDeliveredWithItsBadBytesReplaced) {
  auto h = Harness::start();
  ASSERT_TRUE(h) << h.error();
  auto app = (*h)->app();
  std::mutex mutex;
  std::vector<std::string> heard;
  auto l = app.listen("navigate-to", [&](const Event& e) {
    std::lock_guard g(mutex);
    heard.push_back(e.payload);
  });
  ASSERT_TRUE(l);
  EXPECT_TRUE(app.emit("navigate-to", nlohmann::json{{"path", std::string("a\xff\xc3" "b")}}));
  EXPECT_TRUE(app.emit("navigate-to", nlohmann::ordered_json{{"path", std::string("\xed\xa0\x80")}}));
  ASSERT_TRUE((*h)->flush());
  std::lock_guard g(mutex);
  ASSERT_EQ(heard.size(), 2u);
  EXPECT_EQ(heard[0], "{\"path\":\"a\xef\xbf\xbd\xef\xbf\xbd" "b\"}");
  EXPECT_NE(heard[1].find("\xef\xbf\xbd"), std::string::npos) << heard[1];
}

// A notice that waits for a page to hear it: the watcher is told of each page listener of its
// event with the page's window, never of emits, and nothing once it is dropped.
TEST(Events, AWatcherHearsWhenAPageStartsListening) {
  auto h = Harness::start();
  ASSERT_TRUE(h) << h.error();
  auto app = (*h)->app();
  std::mutex mutex;
  std::vector<std::string> told;
  auto watch = watch_page_listens(app, "history-db-unusable", [&](const Event& e) {
    std::lock_guard g(mutex);
    told.push_back(e.name + " " + e.payload);
  });
  ASSERT_TRUE(watch) << watch.error();
  ASSERT_TRUE((*h)->page("main").listen("navigate-to"));
  ASSERT_TRUE(app.emit("history-db-unusable"));
  ASSERT_TRUE((*h)->page("main").listen("history-db-unusable"));
  ASSERT_TRUE((*h)->page("float-panel").listen("history-db-unusable"));
  ASSERT_TRUE((*h)->flush());
  {
    std::lock_guard g(mutex);
    EXPECT_EQ(told, (std::vector<std::string>{R"(history-db-unusable {"window":"main"})",
                                              R"(history-db-unusable {"window":"float-panel"})"}));
  }
  EXPECT_FALSE(watch_page_listens(app, "bad name", [](const Event&) {}));
  watch->unlisten();
  ASSERT_TRUE((*h)->page("main").listen("history-db-unusable"));
  ASSERT_TRUE((*h)->flush());
  std::lock_guard g(mutex);
  EXPECT_EQ(told.size(), 2u);
}

TEST(Events, TheEventLogKeepsTargetNameAndPayloadInOrder) {
  auto h = Harness::start();
  ASSERT_TRUE(h) << h.error();
  auto app = (*h)->app();
  nlohmann::ordered_json payload{{"keycode", "RControl"}, {"rawCode", 163}, {"eventType", "down"}};
  ASSERT_TRUE(app.emit("keyhook:key-event", payload));
  ASSERT_TRUE(app.emit_to(EventTarget::window("float-panel"), "float-panel-hide", nlohmann::json{{"reason", "unknown"}}));
  auto log = (*h)->event_log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_TRUE(log[0].target.is_any());
  EXPECT_EQ(log[0].payload, R"({"keycode":"RControl","rawCode":163,"eventType":"down"})");
  EXPECT_EQ(log[1].target.label, "float-panel");
  EXPECT_EQ(log[1].name, "float-panel-hide");
  EXPECT_FALSE(log[1].source_window);
}

}  // namespace
}  // namespace pelzan::framework::testing
