// The native bridge of the GTK back end against a real WebKit view: commands answered from
// other threads, however late, while the page goes on calling. What WebKit hands the bridge with
// a message (the message's value and the JavaScriptCore context WebKit made it in) is WebKit's:
// WebKit lets that context go when it likes and makes another for later messages, so the bridge
// keeps none of it past the message, and whatever of WebKit's is let go is let go on the loop
// thread.
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>
#include <vector>

#include "framework/plugin.hpp"
#include "gtk_env.hpp"

namespace pelzan::framework::testing {
namespace {

using namespace std::chrono_literals;

// Every JavaScriptCore context the pages' messages arrive in, watched with a weak reference from
// the moment of its first message: which thread finalises it, and when the context of the
// message `marked` picks goes.
struct ContextWatch {
  explicit ContextWatch(bool (*marked_message)(const nlohmann::json&)) : marked(marked_message) {}
  bool (*marked)(const nlohmann::json& message);
  std::mutex m;
  std::set<JSCContext*> live;
  std::size_t seen = 0;
  std::vector<std::thread::id> finalised_on;
  JSCContext* slow = nullptr;
  std::optional<std::chrono::steady_clock::time_point> slow_finalised_at;

  static void on_finalised(gpointer data, GObject* where) {
    auto* self = static_cast<ContextWatch*>(data);
    std::lock_guard g(self->m);
    auto* context = reinterpret_cast<JSCContext*>(where);
    self->live.erase(context);
    self->finalised_on.push_back(std::this_thread::get_id());
    if (context == self->slow) {
      self->slow = nullptr;
      self->slow_finalised_at = std::chrono::steady_clock::now();
    }
  }

  // An emission hook of the message signal: it sees each message before any handler does.
  static gboolean on_message(GSignalInvocationHint*, guint n, const GValue* values, gpointer data) {
    auto* self = static_cast<ContextWatch*>(data);
    if (n < 2 || !G_VALUE_HOLDS(&values[1], WEBKIT_TYPE_JAVASCRIPT_RESULT)) return TRUE;
    auto* result = static_cast<WebKitJavascriptResult*>(g_value_get_boxed(&values[1]));
    JSCValue* value = result ? webkit_javascript_result_get_js_value(result) : nullptr;
    if (!value) return TRUE;
    JSCContext* context = jsc_value_get_context(value);
    char* text = jsc_value_to_json(value, 0);
    auto message = nlohmann::json::parse(text ? text : "null", nullptr, false);
    // The bridge sends its calls as JSON text.
    if (message.is_string()) message = nlohmann::json::parse(message.get<std::string>(), nullptr, false);
    g_free(text);
    const bool slow = self->marked(message);
    std::lock_guard g(self->m);
    if (self->live.insert(context).second) {
      ++self->seen;
      g_object_weak_ref(G_OBJECT(context), &ContextWatch::on_finalised, self);
    }
    if (slow) self->slow = context;
    return TRUE;
  }

  // Installs the hook (on the loop thread); answers its id.
  gulong hook() { return g_signal_add_emission_hook(message_signal(), 0, &ContextWatch::on_message, this, nullptr); }
  static void unhook(gulong id) { g_signal_remove_emission_hook(message_signal(), id); }
  static guint message_signal() {
    // The signal is there once the class is.
    gpointer type_class = g_type_class_ref(WEBKIT_TYPE_USER_CONTENT_MANAGER);
    const guint id = g_signal_lookup("script-message-received", WEBKIT_TYPE_USER_CONTENT_MANAGER);
    g_type_class_unref(type_class);
    return id;
  }
};

// The command `later` {ms, value}: answered with `value` from a thread of its own after `ms`
// milliseconds, as the blocking pool answers the program's asynchronous commands.
Harness::Configure app_with_late_answers() {
  return two_window_app([](Builder& b) {
    b.plugin(make_plugin({"late", {}, [](std::string_view cmd, Invocation& inv) {
                            if (cmd != "later") return false;
                            const auto& p = inv.payload.json();
                            const auto ms = std::chrono::milliseconds(p.value("ms", 0));
                            const auto value = p.contains("value") ? p["value"] : nlohmann::ordered_json();
                            std::thread([responder = std::move(inv.responder), ms, value]() mutable {
                              std::this_thread::sleep_for(ms);
                              responder.resolve(value);
                            }).detach();
                            return true;
                          }}));
  });
}

// A slow command (its answer 15 s after the call, from a worker) while the page keeps calling
// another every 200 ms, after a burst of commands answered at once from workers: the program
// runs on, the page gets every answer, and every context of WebKit's the messages came in is
// finalised on the loop thread, the slow call's before its answer came (nothing kept it).
TEST(GtkBridge, LateAnswersFromWorkersReachThePageAndWebKitsContextsGoOnTheLoopThread) {
  auto env = GtkEnv::start(app_with_late_answers(), allow_all_local());
  ASSERT_TRUE(env) << env.error();
  auto app = (*env)->app();

  // Never freed: a context still alive when the test ends may be finalised after it.
  auto* watch = new ContextWatch([](const nlohmann::json& message) {
    return message.is_object() && message.value("cmd", std::string()) == "plugin:late|later" &&
           message.contains("args") && message["args"].value("value", nlohmann::json()) == "slow";
  });
  std::promise<std::pair<std::thread::id, gulong>> hooked;
  ASSERT_TRUE(app.run_on_main_thread([&hooked, watch] { hooked.set_value({std::this_thread::get_id(), watch->hook()}); }));
  const auto [loop_thread, hook] = hooked.get_future().get();
  ASSERT_NE(hook, 0u);

  const auto started = std::chrono::steady_clock::now();
  auto run = (*env)->page("main").run_js(R"JS((async () => {
    const quick = await Promise.all(Array.from({ length: 24 }, (_, i) =>
      b.invoke("plugin:late|later", { ms: i % 4, value: i })));
    let done = false;
    let echoes = 0;
    const slow = b.invoke("plugin:late|later", { ms: 15000, value: "slow" }).then((v) => { done = true; return v; });
    while (!done) {
      const e = await b.invoke("echo", { n: echoes });
      if (!e || e.n !== echoes) throw "echo " + echoes + " answered " + JSON.stringify(e);
      echoes += 1;
      await new Promise((r) => setTimeout(r, 200));
    }
    return { quick, slow: await slow, echoes };
  })())JS");
  auto result = run.wait(60s);
  const auto answered = std::chrono::steady_clock::now();
  ASSERT_TRUE(result.ok) << result.error();
  const auto value = result.value();
  std::vector<int> expected(24);
  for (int i = 0; i < 24; ++i) expected[static_cast<std::size_t>(i)] = i;
  EXPECT_EQ(value["quick"], nlohmann::ordered_json(expected));
  EXPECT_EQ(value["slow"], "slow");
  EXPECT_GE(value["echoes"].get<int>(), 30) << value.dump();
  EXPECT_GE(answered - started, 15s);

  // The program runs on: the page still calls and is answered.
  auto still = (*env)->page("main").invoke("echo", {{"after", true}});
  ASSERT_TRUE(still.ok) << still.error();

  std::promise<void> unhooked;
  ASSERT_TRUE(app.run_on_main_thread([&unhooked, hook = hook] {
    ContextWatch::unhook(hook);
    unhooked.set_value();
  }));
  unhooked.get_future().wait();
  std::lock_guard g(watch->m);
  ASSERT_TRUE(watch->slow_finalised_at) << "the slow call's context is still alive after its answer";
  EXPECT_LT(*watch->slow_finalised_at + 5s, answered) << "the slow call's context was kept until its answer";
  for (const auto& id : watch->finalised_on) EXPECT_EQ(id, loop_thread) << "a context of WebKit's finalised off the loop thread";
}

// The GTK back end under a host of the test's own, which runs what is posted to the loop thread
// and hands every page message to `on_message` there.
class BareHost final : public BackendHost {
 public:
  explicit BareHost(Backend& backend) : backend_(backend) {}
  std::function<void(PageMessage)> on_message;

  void run_main_tasks() override {
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard g(m_);
      batch.swap(queue_);
    }
    for (auto& task : batch) task();
  }
  bool post(std::function<void()> fn) override {
    {
      std::lock_guard g(m_);
      queue_.push_back(std::move(fn));
    }
    backend_.wake();
    return true;
  }
  void page_message(PageMessage message) override {
    if (on_message) on_message(std::move(message));
  }
  void page_load(std::string_view, const PageLoadEvent&) override {}
  void page_process_ended(std::string_view, bool) override {}
  void close_requested(std::string_view) override {}
  void window_destroyed(std::string_view) override {}
  void window_event(std::string_view, const WindowEvent&) override {}
  void tray_event(std::string_view, const TrayIconEvent&) override {}
  void menu_event(std::string_view, std::string_view) override {}
  void exit_requested(std::optional<int>) override {}

 private:
  Backend& backend_;
  std::mutex m_;
  std::deque<std::function<void()>> queue_;
};

Answer json_answer(std::string text) { return Answer{true, std::move(text)}; }

// The page's call `keep` is answered on the loop thread while a worker holds a copy of its reply
// function; the worker drops that copy only after the page has its answer. Nothing of WebKit's is
// let go there: the message's context is finalised on the loop thread, and the page was answered.
TEST(GtkBridge, AReplyWhoseLastCopyAWorkerDropsAfterTheAnswerLetsNothingOfWebKitGoThere) {
  std::string error;
  ASSERT_TRUE(desktop(&error)) << error;
  auto* watch = new ContextWatch(  // never freed, as above
      [](const nlohmann::json& message) { return message.is_object() && message.value("cmd", std::string()) == "keep"; });
  std::thread::id loop_thread;
  std::string page_got;
  std::atomic<bool> dropped_after_answer{false};
  auto ran = on_gtk_thread([&] {
    loop_thread = std::this_thread::get_id();
    GtkBackend backend;
    BareHost host(backend);
    Context context;
    context.identifier = "com.pelzan.gtktest";
    context.assets = test_pages();
    ASSERT_TRUE(backend.attach(host, context));
    const gulong hook = watch->hook();
    WindowConfig config;
    config.label = "main";
    config.url = "index.html";
    auto window = backend.create_window(config);
    ASSERT_TRUE(window) << window.error();

    std::mutex m;
    std::condition_variable cv;
    bool answered = false;
    std::thread worker;
    struct Until {
      ContextWatch* watch;
      std::atomic<bool>* dropped;
    } until{watch, &dropped_after_answer};
    guint give_up = 0;
    give_up = g_timeout_add_seconds(60, +[](gpointer data) -> gboolean {
      *static_cast<guint*>(data) = 0;
      gtk_main_quit();
      return G_SOURCE_REMOVE;
    }, &give_up);
    host.on_message = [&](PageMessage message) {
      if (message.command == "plugin:gtktest|ready") {
        message.reply(json_answer("null"));
        // After its answer the page goes on calling, as pages do.
        (void)(*window)->eval("const b = window.__PELZAN_BRIDGE__;"
                              "b.invoke('keep', {}).then((v) => b.invoke('kept', { value: v })).then(() =>"
                              " setInterval(() => b.invoke('tick', {}), 100));");
      } else if (message.command == "keep") {
        worker = std::thread([copy = message.reply, &m, &cv, &answered, &dropped_after_answer]() mutable {
          std::unique_lock g(m);
          cv.wait(g, [&] { return answered; });
          g.unlock();
          std::this_thread::sleep_for(500ms);  // the page has its answer well before
          copy = nullptr;
          dropped_after_answer.store(true);
        });
        message.reply(json_answer("\"kept\""));
        message.reply = nullptr;
      } else if (message.command == "tick") {
        message.reply(json_answer("null"));
      } else if (message.command == "kept") {
        page_got = message.payload.json().value("value", nlohmann::ordered_json()).dump();
        message.reply(json_answer("null"));
        {
          std::lock_guard g(m);
          answered = true;
        }
        cv.notify_all();
        // The loop ends once the worker let its copy go and the message's context is gone (WebKit
        // lets it go when it likes, within seconds).
        g_timeout_add(100, +[](gpointer data) -> gboolean {
          auto* stop = static_cast<Until*>(data);
          std::lock_guard g(stop->watch->m);
          if (!stop->dropped->load() || !stop->watch->slow_finalised_at) return G_SOURCE_CONTINUE;
          gtk_main_quit();
          return G_SOURCE_REMOVE;
        }, &until);
      }
    };
    backend.run();
    if (give_up != 0) g_source_remove(give_up);
    if (worker.joinable()) worker.join();
    ContextWatch::unhook(hook);
    (*window)->destroy();
    window->reset();
    backend.detach();
  });
  ASSERT_EQ(ran.wait_for(120s), std::future_status::ready);
  ran.get();
  EXPECT_EQ(page_got, "\"kept\"");
  EXPECT_TRUE(dropped_after_answer.load());
  std::lock_guard g(watch->m);
  EXPECT_TRUE(watch->slow_finalised_at) << "the message's context is still alive";
  for (const auto& id : watch->finalised_on) EXPECT_EQ(id, loop_thread) << "a context of WebKit's finalised off the loop thread";
}

}  // namespace
}  // namespace pelzan::framework::testing
