// Pages at work: a page that calls the native side several times a second, with answers of every
// shape, answered at once and from workers, while its web process is killed now and then. The
// program runs on and the page gets every answer as it was given.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include <unistd.h>

#include "framework/plugin.hpp"
#include "gtk_env.hpp"
#include "platform/testing/x_session.hpp"
#include "support/answer_shapes.hpp"
#include "support/processes.hpp"

namespace pelzan::framework::testing {
namespace {

using testsupport::web_processes_of;
using namespace std::chrono_literals;
using platform::testing::eventually;
using testsupport::model_list;

// The other shapes the commands give: a long text, nested arrays of objects, a number, null,
// bytes and errors.
std::string long_text() {
  std::string out;
  for (int i = 0; i < 4000; ++i) out += fmt::format("line {} — 第{}行 ✓\n", i, i);
  return out;
}

std::vector<std::uint8_t> some_bytes() {
  std::vector<std::uint8_t> out(3000);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i * 7);
  return out;
}

// Commands `shape` {kind, worker}: answered with the kind's value, at once on the loop thread or
// from a thread of its own; `tally` takes the page's report of what it got.
struct Tally {
  std::mutex m;
  std::map<std::string, int> good;
  std::vector<std::string> bad;
  int loads = 0;
};

Harness::Configure app_with_shapes(std::shared_ptr<Tally> tally) {
  return [tally](Builder& b) {
    b.plugin(make_plugin({"shapes", {}, [tally](std::string_view cmd, Invocation& inv) {
                            const auto& p = inv.payload.json();
                            if (cmd == "loaded") {
                              std::lock_guard g(tally->m);
                              ++tally->loads;
                              inv.responder.resolve_json("null");
                              return true;
                            }
                            if (cmd == "tally") {
                              std::lock_guard g(tally->m);
                              const std::string kind = p.value("kind", std::string());
                              if (p.value("ok", false)) ++tally->good[kind];
                              else tally->bad.push_back(kind + ": " + p.value("why", std::string()));
                              inv.responder.resolve_json("null");
                              return true;
                            }
                            if (cmd != "shape") return false;
                            const std::string kind = p.value("kind", std::string());
                            auto answer = [kind](Responder& r) {
                              if (kind == "models") r.resolve(model_list());
                              else if (kind == "text") r.resolve(nlohmann::ordered_json(long_text()));
                              else if (kind == "number") r.resolve(nlohmann::ordered_json(42.5));
                              else if (kind == "null") r.resolve_json("null");
                              else if (kind == "bytes") r.resolve_bytes(some_bytes());
                              else if (kind == "error") r.reject_message("MODEL_NOT_FOUND: 找不到模型 “x”");
                              else if (kind == "nested") r.resolve(nlohmann::ordered_json{{"items", {model_list(), model_list()}}});
                              else r.reject_message("unknown kind");
                            };
                            if (p.value("worker", false)) {
                              std::thread([r = std::move(inv.responder), answer]() mutable { answer(r); }).detach();
                            } else {
                              answer(inv.responder);
                            }
                            return true;
                          }}));
    b.setup([](const App& app) -> std::expected<void, std::string> {
      WindowConfig c;
      c.label = "main";
      c.url = "index.html";
      if (auto w = app.create_window(c); !w) return std::unexpected(w.error());
      return {};
    });
  };
}

// The page: on every load it calls the model list five times a second and another shape beside
// it, checks each answer against what the native side gives and reports it.
std::shared_ptr<TestAssets> busy_page() {
  auto a = std::make_shared<TestAssets>();
  a->files["/index.html"] =
      R"(<!doctype html><html><head><meta charset="utf-8"><script type="module" src="/assets/busy.js"></script></head><body>busy</body></html>)";
  std::string bytes = nlohmann::json(some_bytes()).dump();
  a->files["/assets/busy.js"] = fmt::format(R"JS(
const b = window.__PELZAN_BRIDGE__;
const want = {{
  models: {0},
  text: {1},
  number: 42.5,
  null: null,
  bytes: {2},
  nested: {{ items: [{0}, {0}] }},
}};
const same = (x, y) => JSON.stringify(x) === JSON.stringify(y);
const report = (kind, ok, why) => b.invoke("plugin:shapes|tally", {{ kind, ok, why: String(why) }});
let worker = false;
const call = (kind) => {{
  worker = !worker;
  return b.invoke("plugin:shapes|shape", {{ kind, worker }}).then(
    (v) => (kind !== "error" && same(v, want[kind]) ? report(kind, true, "") : report(kind, false, JSON.stringify(v).slice(0, 200))),
    (e) => (kind === "error" && e === "MODEL_NOT_FOUND: 找不到模型 “x”" ? report(kind, true, "") : report(kind, false, e)));
}};
const others = ["text", "number", "null", "bytes", "error", "nested"];
let n = 0;
b.invoke("plugin:shapes|loaded", {{}});
setInterval(() => {{
  call("models");
  call(others[n++ % others.length]);
}}, 200);
)JS",
                                            model_list().dump(), nlohmann::json(long_text()).dump(), bytes);
  return a;
}

// Five calls of the model list a second and a mix of other shapes beside them for 30 s, the
// page's process killed twice on the way: the program runs on, every answer arrives unchanged.
TEST(GtkBusyPages, EveryAnswerShapeArrivesWhileThePageCallsFastAndItsProcessIsKilled) {
  auto tally = std::make_shared<Tally>();
  GtkEnv::Options options;
  options.assets = busy_page();
  options.wait_for_pages = false;
  auto env = GtkEnv::start(app_with_shapes(tally), allow_all_local(), options);
  ASSERT_TRUE(env) << env.error();
  auto loads = [&] {
    std::lock_guard g(tally->m);
    return tally->loads;
  };
  ASSERT_TRUE(eventually([&] { return loads() == 1; }, 90s));
  // Shown, as the main window is when it is used: a hidden page's timers run once a second at most.
  auto window = (*env)->app().get_window("main");
  ASSERT_TRUE(window && window->show());
  const auto start = std::chrono::steady_clock::now();
  for (int kill = 1; kill <= 2; ++kill) {
    std::this_thread::sleep_for(10s);
    for (pid_t pid : web_processes_of(::getpid())) ::kill(pid, SIGKILL);
    ASSERT_TRUE(eventually([&] { return loads() == kill + 1; }, 60s)) << "the page was not loaded again";
  }
  std::this_thread::sleep_until(start + 30s);
  // The page still calls and is answered.
  const auto before = [&] {
    std::lock_guard g(tally->m);
    return tally->good["models"];
  }();
  ASSERT_TRUE(eventually(
      [&] {
        std::lock_guard g(tally->m);
        return tally->good["models"] > before + 5;
      },
      20s));
  std::lock_guard g(tally->m);
  EXPECT_TRUE(tally->bad.empty()) << tally->bad.size() << " wrong answers, the first: " << tally->bad.front();
  EXPECT_GE(tally->good["models"], 100);
  for (const char* kind : {"text", "number", "null", "bytes", "error", "nested"})
    EXPECT_GE(tally->good[kind], 15) << kind;
}

}  // namespace
}  // namespace pelzan::framework::testing

namespace pelzan::framework::testing {
namespace {

// The page of the one window `main`, its finished loads counted.
struct Loads {
  std::mutex m;
  int finished = 0;
  std::vector<PageEnd> ends;
};

Harness::Configure one_window_app(std::shared_ptr<Loads> loads) {
  return [loads](Builder& b) {
    add_echo_command(b);
    b.setup([loads](const App& app) -> std::expected<void, std::string> {
      WindowConfig c;
      c.label = "main";
      c.url = "index.html";
      c.on_page_load = [loads](const Window&, const PageLoadEvent& e) {
        if (e.phase != PageLoadEvent::Phase::Finished) return;
        std::lock_guard g(loads->m);
        ++loads->finished;
      };
      if (auto w = app.create_window(c); !w) return std::unexpected(w.error());
      return {};
    });
  };
}

// A page whose process dies now and then is always loaded again; one that dies five times within
// a minute is left, the program is told, and showing its window loads it again.
TEST(GtkBusyPages, APageThatDiesNowAndThenComesBackAndOneThatKeepsDyingIsLeftUntilShown) {
  auto loads = std::make_shared<Loads>();
  auto env = GtkEnv::start(one_window_app(loads), allow_all_local());
  ASSERT_TRUE(env) << env.error();
  auto listener = (*env)->app().on_page_end([loads](const PageEnd& end) {
    std::lock_guard g(loads->m);
    loads->ends.push_back(end);
  });
  auto finished = [&] {
    std::lock_guard g(loads->m);
    return loads->finished;
  };
  auto left = [&] {
    std::lock_guard g(loads->m);
    return std::count_if(loads->ends.begin(), loads->ends.end(), [](const PageEnd& e) { return e.left; });
  };
  ASSERT_TRUE(eventually([&] { return finished() == 1; }, 60s));
  for (int death = 1; death <= 4; ++death) {
    for (pid_t pid : web_processes_of(::getpid())) ::kill(pid, SIGKILL);
    ASSERT_TRUE(eventually([&] { return finished() == death + 1; }, 60s)) << "death " << death << " was not loaded again";
  }
  EXPECT_EQ(left(), 0);
  auto echo = (*env)->page("main").invoke("echo", {{"n", 4}});
  ASSERT_TRUE(echo.ok) << echo.error();

  // The fifth death within the minute: left, and told.
  for (pid_t pid : web_processes_of(::getpid())) ::kill(pid, SIGKILL);
  ASSERT_TRUE(eventually([&] { return left() == 1; }, 30s));
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(finished(), 5) << "a page that keeps dying was loaded again";

  // Shown again (the tray's menu, a second start): loaded again, and it answers.
  auto window = (*env)->app().get_window("main");
  ASSERT_TRUE(window && window->show());
  ASSERT_TRUE(eventually([&] { return finished() == 6; }, 60s));
  echo = (*env)->page("main").invoke("echo", {{"n", 6}});
  ASSERT_TRUE(echo.ok) << echo.error();
  EXPECT_EQ(echo.value(), (nlohmann::ordered_json{{"n", 6}}));
}

}  // namespace
}  // namespace pelzan::framework::testing
