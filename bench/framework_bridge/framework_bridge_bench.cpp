// A page's call to the native side and its answer (a round trip), through a real WebKitGTK view
// on a private Xvfb desktop (openbox), on three roads:
//
// - the GTK back end's own: an application of the framework with one window, whose page calls
//   commands through window.__PELZAN_BRIDGE__.invoke. The call goes out as JSON text on a plain
//   script-message handler; the answer comes back as text through one fixed function body
//   (webkit_web_view_call_async_javascript_function with its arguments as a GVariant).
// - the earlier road, kept in this file for comparison only: a raw web view of its own whose
//   handler is registered with a reply, the page posting the call as an object and the native side
//   answering with webkit_script_message_reply_return_value, the answer's value made from its JSON
//   in a JavaScriptCore context of the program's own (jsc_context_new). That second JavaScriptCore
//   machine in the process crashes the program under load; the road is measured here, never used
//   (and in the message's context by default: see old_context_is_own();
//   PELZAN_BENCH_OLD_CONTEXT=own for the program's own, which crashes the bench).
//
// Each road answers two commands: one with the model list's shape (a few entries of a dozen keys,
// non-ASCII text among them, some 2.5 KB of JSON) and one with a number. Both windows are shown
// (a hidden page's timers are throttled), side by side. The pages run the same loop: a sample is
// `kTrips` calls one after another, each awaiting its answer, timed with performance.now() around
// the whole sample (WebKit coarsens that clock, so single calls are not timed), and the last
// answer is checked against what the native side gives, its keys in any order: the old road
// carries an object's members in an order of its own, which the summary reports. Every benchmark's iteration is one sample
// and its manual time that sample's time per call; the repetitions of the benchmarks run
// interleaved in random order (a shared machine's load then falls on both roads alike). After the
// benchmarks it prints, per answer, the median time per call of each road over all its samples
// (with the 10th and 90th percentiles) and the ratio of the medians, the new road's over the old.
//
// The old road answers inside its own handler, as the back end did for a command answered at once;
// the new road also passes through the framework's routing of the command (a few microseconds),
// which the old back end did too and the re-created road does not: the ratio slightly favours the
// old road.
//
// - the leaking road, kept in this file for comparison only: the back end's own bridge as it was
//   before it let go of what it hands WebKit (a floating GVariant per answer, never let go),
//   re-created on a raw web view of its own; it answers inside its handler as the old road does.
//   The new road's median is compared with its median too (at most 1.1 times).
//
// After the timings it measures the UI process's memory (resident, and what the allocator holds in
// use) over 10,000 answers of each shape one after another on each road (of a 24 MB history page,
// 20), beside the time per answer. PELZAN_BRIDGE_SOAK=page:SECONDS or calls:SECONDS runs a soak
// of the framework's pages instead (see soak()).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <gtk/gtk.h>
#include <jsc/jsc.h>
#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "../common/percentile.hpp"
#include "core/json/nesting.hpp"
#include "framework/app.hpp"
#include "framework/gtk.hpp"
#include "platform/testing/x_session.hpp"
#include "support/answer_shapes.hpp"

namespace {

using namespace pelzan;
namespace fw = framework;
using namespace std::chrono_literals;

constexpr int kTrips = 200;       // calls per sample
constexpr int kSamples = 5;       // samples per repetition
constexpr int kRepetitions = 20;
constexpr int kWarmUpTrips = 500; // per road and answer, before anything is timed
constexpr double kLimit = 1.2;    // the new road's median at most this many times the old one's
constexpr double kLeakingLimit = 1.1;  // and at most this many times the leaking road's
constexpr const char* kWindow = "bridge-bench";
constexpr const char* kSecondWindow = "bridge-bench-2";  // the soak's second page

// PELZAN_BRIDGE_SOAK=page:SECONDS or calls:SECONDS runs a soak instead of the benchmarks (see
// soak()).
struct SoakSetting {
  bool page = false;  // the history page once a second; else both pages calling five commands
  int seconds = 0;
};
std::optional<SoakSetting> soak_setting() {
  const char* v = std::getenv("PELZAN_BRIDGE_SOAK");
  if (!v) return std::nullopt;
  const std::string_view text(v);
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  SoakSetting s;
  s.page = text.substr(0, colon) == "page";
  s.seconds = std::atoi(std::string(text.substr(colon + 1)).c_str());
  if (s.seconds <= 0) return std::nullopt;
  return s;
}

// The answers, as JSON text, by the command that gives them.
// `bench_page` is a history page that holds long dictations (24 MB); the others are the soak's.
constexpr std::size_t kPageLength = 24u << 20;
const std::map<std::string, std::string>& answers() {
  static const std::map<std::string, std::string> texts = [] {
    std::map<std::string, std::string> t = {{"bench_models", testsupport::model_list().dump()},
                                            {"bench_number", "1234"},
                                            {"bench_null", "null"},
                                            {"bench_text", nlohmann::json(std::string(4000, 't') + " ✓ 文本").dump()},
                                            {"bench_nested", nlohmann::json{{"items", {testsupport::model_list()}}}.dump()}};
    std::string page(kPageLength + 2, 'p');
    page.front() = page.back() = '"';
    t["bench_page"] = std::move(page);
    return t;
  }();
  return texts;
}

// The pages' loop, given the road's invoke(cmd) and report(result): benchSample(kind, trips)
// makes `trips` calls of bench_<kind> one after another and reports {ms, ok, ordered, why}.
std::string page_loop() {
  return fmt::format(R"JS(
const want = {{ models: {0}, number: 1234 }};
const lengths = {{ page: {1} }};
const canonical = (v) =>
  Array.isArray(v) ? v.map(canonical)
  : v && typeof v === "object" ? Object.fromEntries(Object.keys(v).sort().map((k) => [k, canonical(v[k])]))
  : v;
const same = (x, y) => JSON.stringify(canonical(x)) === JSON.stringify(canonical(y));
window.benchSample = async (kind, trips) => {{
  const cmd = "bench_" + kind;
  let last;
  try {{
    const t0 = performance.now();
    for (let i = 0; i < trips; ++i) last = await invoke(cmd);
    const ms = performance.now() - t0;
    const sized = kind in lengths;
    const ok = sized ? typeof last === "string" && last.length === lengths[kind] : same(last, want[kind]);
    const ordered = sized || JSON.stringify(last) === JSON.stringify(want[kind]);
    last = sized ? "" : last;
    report({{ ms, ok, ordered, why: ok ? "" : JSON.stringify(last).slice(0, 200) }});
  }} catch (error) {{
    report({{ ms: 0, ok: false, why: String(error) }});
  }}
}};
const soakCounts = {{ small: 0, page: 0, bad: 0 }};
window.soak = (page, calls) => {{
  if (page)
    setInterval(() => invoke("bench_page").then(
      (v) => (typeof v === "string" && v.length === lengths.page ? soakCounts.page++ : soakCounts.bad++),
      () => soakCounts.bad++), 1000);
  if (calls)
    setInterval(() => {{
      for (const kind of ["models", "number", "null", "text", "nested"])
        invoke("bench_" + kind).then(() => soakCounts.small++, () => soakCounts.bad++);
    }}, 50);
}};
window.soakReport = () => report(soakCounts);
)JS",
                     answers().at("bench_models"), kPageLength);
}

// What a page reported of its last sample, and its loads; written on the loop thread, read by the
// benchmarks' thread.
struct Reports {
  std::mutex m;
  std::condition_variable cv;
  std::optional<nlohmann::json> sample;
  int ready = 0;

  void take(const nlohmann::json& report) {
    std::lock_guard g(m);
    sample = report;
    cv.notify_all();
  }
  void loaded() {
    std::lock_guard g(m);
    ++ready;
    cv.notify_all();
  }
};

// ---- The earlier road, kept here for comparison only (see the top of the file). ----

// The JavaScriptCore context its answers were made in: the program's own, made on the loop thread
// at its first use and kept for the run.
JSCContext* old_answer_context() {
  static JSCContext* const context = jsc_context_new();
  return context;
}

// That context takes the program down within some hundreds of calls (a libpas panic, "Alloc bit
// not set in pas_segregated_page_deallocate_with_page", within the first 500 calls in every run
// tried), too soon for a benchmark's samples. By default the answers are
// made in the context of the message they answer instead, WebKit's own, which the reply road
// expects and which lives until the handler returns: the same work (the JSON parsed into a
// value, the value carried to the page) without the second machine. PELZAN_BENCH_OLD_CONTEXT=own
// makes them in the program's own context, as the road was (its figures until the crash are the
// same).
bool old_context_is_own() {
  static const bool own = [] {
    const char* v = std::getenv("PELZAN_BENCH_OLD_CONTEXT");
    return v && std::string_view(v) == "own";
  }();
  return own;
}

// Its bridge: invoke posts {cmd, args} and the promise settles with the envelope {ok, value | error}.
constexpr const char* kOldBridge = R"JS(
const port = window.webkit.messageHandlers.bench;
const invoke = (cmd, args) =>
  port.postMessage({ cmd: String(cmd), args: args === undefined ? {} : args }).then((r) => {
    if (r && r.ok) return r.value;
    throw r ? r.error : "invoke failed";
  }, (error) => {
    throw error instanceof Error ? error.message : error;
  });
const report = (result) => invoke("bench_report", result);
invoke("bench_ready");
)JS";

// A road's own window and view beside the framework's, with the script-message handler `name`.
// Its context is its own, its data in memory: WebKit's default one is let go at the process's
// exit, off the thread WebKit took as its main one, and aborts there. Made, used and let go on
// the loop thread.
struct RoadView {
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* ucm = nullptr;
  WebKitWebContext* web_context = nullptr;
  const char* name = "";

  // `callback` takes the handler's messages: "script-message-with-reply-received" with a reply,
  // else "script-message-received".
  void show(const char* handler, bool with_reply, GCallback callback, gpointer self, int x, int y,
            const std::string& page) {
    name = handler;
    ucm = webkit_user_content_manager_new();
    const std::string signal =
        std::string(with_reply ? "script-message-with-reply-received::" : "script-message-received::") + handler;
    g_signal_connect(ucm, signal.c_str(), callback, self);
    if (with_reply)
      webkit_user_content_manager_register_script_message_handler_with_reply(ucm, handler, nullptr);
    else
      webkit_user_content_manager_register_script_message_handler(ucm, handler);
    web_context = webkit_web_context_new_ephemeral();
    view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager", ucm, nullptr));
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 400, 300);
    gtk_window_move(GTK_WINDOW(window), x, y);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show_all(window);
    webkit_web_view_load_html(view, page.c_str(), nullptr);
  }
  void start(const std::string& script) {
    webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  }
  void close() {
    if (window) gtk_widget_destroy(window);
    window = nullptr;
    view = nullptr;
    if (ucm) {
      webkit_user_content_manager_unregister_script_message_handler(ucm, name);
      g_object_unref(ucm);
    }
    ucm = nullptr;
    if (web_context) g_object_unref(web_context);
    web_context = nullptr;
  }
};

struct OldRoad : RoadView {
  Reports* reports = nullptr;

  // The answer's value made from its JSON and handed to the reply: in the program's own context
  // as the back end made it, or in the message's context (see old_context_is_own()).
  static void answer(JSCValue* message, WebKitScriptMessageReply* reply, const std::string& envelope) {
    JSCContext* context = old_context_is_own() ? old_answer_context() : jsc_value_get_context(message);
    if (JSCValue* value = jsc_value_new_from_json(context, envelope.c_str())) {
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
    } else {
      jsc_context_clear_exception(context);
      webkit_script_message_reply_return_error_message(reply, "the answer is not JSON");
    }
  }

  // The message read as the back end read it: its value as JSON text, parsed, its command looked up.
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer data) {
    auto* self = static_cast<OldRoad*>(data);
    char* text = jsc_value_to_json(value, 0);
    const std::string json = text ? text : "";
    g_free(text);
    if (!json::nesting_within(json, json::kMaxNesting + 1)) {
      webkit_script_message_reply_return_error_message(reply, "invalid bridge message: nested too deep");
      return TRUE;
    }
    const auto message = nlohmann::ordered_json::parse(json, nullptr, false);
    if (message.is_discarded() || !message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) {
      webkit_script_message_reply_return_error_message(reply, "invalid bridge message");
      return TRUE;
    }
    const std::string cmd = message["cmd"].get<std::string>();
    if (cmd == "bench_ready") self->reports->loaded();
    if (cmd == "bench_report") self->reports->take(nlohmann::json::parse(message["args"].dump()));
    const auto it = answers().find(cmd);
    answer(value, reply, fmt::format(R"({{"ok":true,"value":{}}})", it == answers().end() ? "null" : it->second));
    return TRUE;
  }

  // On the loop thread: its window, shown beside the framework's, and its page.
  void open() {
    show("bench", true, G_CALLBACK(&on_message), this, 450, 0,
         fmt::format(R"(<!doctype html><html><head><meta charset="utf-8"><script>{}{}</script></head><body>old road</body></html>)",
                     kOldBridge, page_loop()));
  }
};

// ---- End of the earlier road. ----

// ---- The road before the back end let go of what it handed WebKit, kept here for comparison
// only: the back end's own bridge as it was, on a raw web view of its own. A call goes out as
// JSON text on a plain script-message handler and its answer comes back as text through one fixed
// function body, its arguments a GVariant handed to WebKit floating and never let go (WebKit
// does not take it): every answer stays in the program. ----

constexpr const char* kLeakingBridge = R"JS(
const handlers = window.webkit.messageHandlers;
const page = "leaking";
const waiting = new Map();
let next = 1;
const leakingBridge = {
  invoke(cmd, args) {
    return new Promise((resolve, reject) => {
      const id = next++;
      waiting.set(id, { resolve, reject });
      handlers.leaking.postMessage(JSON.stringify({ page, id, cmd: String(cmd), args: args === undefined ? {} : args }));
    });
  },
  settle(to, id, text) {
    if (to !== page) return;
    const call = waiting.get(id);
    if (!call) return;
    waiting.delete(id);
    const answer = JSON.parse(text);
    if (answer && answer.ok) call.resolve(answer.value);
    else call.reject(answer ? answer.error : "invoke failed");
  },
};
window.__LEAKING_BRIDGE__ = leakingBridge;
const invoke = (cmd, args) => leakingBridge.invoke(cmd, args);
const report = (result) => invoke("bench_report", result);
invoke("bench_ready");
)JS";

constexpr const char* kLeakingSettleBody =
    "const b = window.__LEAKING_BRIDGE__; if (b && typeof b.settle === 'function') b.settle(page, id, answer);";

struct LeakingRoad : RoadView {
  Reports* reports = nullptr;

  static void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* self = static_cast<LeakingRoad*>(data);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    char* text = value && jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
    const std::string json = text ? text : "";
    g_free(text);
    const auto message = nlohmann::ordered_json::parse(json, nullptr, false);
    if (message.is_discarded() || !message.is_object() || !message.contains("cmd")) return;
    const std::string cmd = message["cmd"].get<std::string>();
    if (cmd == "bench_ready") self->reports->loaded();
    if (cmd == "bench_report") self->reports->take(nlohmann::json::parse(message["args"].dump()));
    const auto it = answers().find(cmd);
    const std::string envelope = fmt::format(R"({{"ok":true,"value":{}}})", it == answers().end() ? "null" : it->second);
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&args, "{sv}", "page", g_variant_new_string(message["page"].get<std::string>().c_str()));
    g_variant_builder_add(&args, "{sv}", "id", g_variant_new_double(message["id"].get<double>()));
    g_variant_builder_add(&args, "{sv}", "answer", g_variant_new_take_string(g_strndup(envelope.data(), envelope.size())));
    webkit_web_view_call_async_javascript_function(self->view, kLeakingSettleBody, -1, g_variant_builder_end(&args),
                                                   nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  void open() {
    show("leaking", false, G_CALLBACK(&on_message), this, 0, 350,
         fmt::format(R"(<!doctype html><html><head><meta charset="utf-8"><script>{}{}</script></head><body>leaking road</body></html>)",
                     kLeakingBridge, page_loop()));
  }
};

// ---- End of the leaking road. ----

// The framework's page: the same loop on the back end's bridge.
class BenchAssets final : public fw::AssetSource {
 public:
  std::optional<std::vector<std::uint8_t>> get(std::string_view path) const override {
    if (path != "/index.html") return std::nullopt;
    const std::string page = fmt::format(
        R"(<!doctype html><html><head><meta charset="utf-8"><script>
const invoke = (cmd) => window.__PELZAN_BRIDGE__.invoke(cmd, {{}});
const report = (result) => window.__PELZAN_BRIDGE__.invoke("bench_report", result);
{}
invoke("bench_ready");
</script></head><body>new road</body></html>)",
        page_loop());
    return std::vector<std::uint8_t>(page.begin(), page.end());
  }
};

enum class Road { New, Old, Leaking };
const char* name_of(Road road) { return road == Road::New ? "new" : road == Road::Old ? "old" : "leaking"; }

// A sample's time per call, in microseconds, and whether its last answer kept its keys' order.
struct Sample {
  double us = 0;
  bool ordered = false;
};

// The desktop, the application on its loop thread and the two pages, for the whole program.
struct Bridges {
  std::unique_ptr<platform::testing::XSession> desktop;
  std::optional<fw::App> app;
  std::thread loop;
  Reports new_reports, old_reports, leaking_reports;
  OldRoad old_road;
  LeakingRoad leaking_road;

  static std::expected<std::unique_ptr<Bridges>, std::string> start();

  // Runs one sample on `road`.
  std::expected<Sample, std::string> sample(Road road, const std::string& kind, int trips) {
    Reports& reports = road == Road::New ? new_reports : road == Road::Old ? old_reports : leaking_reports;
    {
      std::lock_guard g(reports.m);
      reports.sample.reset();
    }
    const std::string script = fmt::format("benchSample({}, {})", nlohmann::json(kind).dump(), trips);
    if (road == Road::New) {
      auto window = app->get_window(kWindow);
      if (!window) return std::unexpected(std::string("the framework's window is gone"));
      if (auto done = window->eval(script); !done) return std::unexpected(done.error());
    } else {
      if (auto done = app->run_on_main_thread([this, road, script] {
            if (road == Road::Old) old_road.start(script);
            else leaking_road.start(script);
          });
          !done)
        return std::unexpected(done.error());
    }
    std::unique_lock lock(reports.m);
    if (!reports.cv.wait_for(lock, 120s, [&] { return reports.sample.has_value(); }))
      return std::unexpected(std::string("the page did not report its sample"));
    const auto& r = *reports.sample;
    if (!r.is_object()) return std::unexpected(std::string("the page's report is not an object"));
    if (!r.value("ok", false)) return std::unexpected("a wrong answer: " + r.value("why", std::string()));
    return Sample{r.value("ms", 0.0) * 1000.0 / trips, r.value("ordered", false)};
  }

  void stop() {
    if (!app) return;
    (void)app->run_on_main_thread([this] {
      old_road.close();
      leaking_road.close();
    });
    app->exit(0);
    loop.join();
    app.reset();
  }
  ~Bridges() { stop(); }
};

std::expected<std::unique_ptr<Bridges>, std::string> Bridges::start() {
  auto b = std::make_unique<Bridges>();
  auto desktop = platform::testing::XSession::start();
  if (!desktop) return std::unexpected("no desktop: " + desktop.error());
  b->desktop = std::move(*desktop);
  ::setenv("DISPLAY", b->desktop->display().c_str(), 1);
  ::setenv("HOME", b->desktop->home().c_str(), 1);
  ::setenv("XDG_DATA_HOME", (b->desktop->home() + "/data").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (b->desktop->home() + "/cache").c_str(), 1);
  ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);  // as the program sets it without a compositor

  std::atomic<int> built{0};  // 1 built, -1 failed
  std::string failure;
  Bridges* self = b.get();
  b->loop = std::thread([self, &built, &failure] {
    fw::Builder builder(std::make_shared<fw::GtkBackend>());
    builder.invoke_handler([self](fw::Invocation& inv) {
      if (inv.command == "bench_ready") self->new_reports.loaded();
      if (inv.command == "bench_report") self->new_reports.take(nlohmann::json::parse(inv.payload.json_text()));
      const auto it = answers().find(inv.command);
      inv.responder.resolve_json(it == answers().end() ? "null" : it->second);
      return true;
    });
    builder.setup([](const fw::App& app) -> std::expected<void, std::string> {
      fw::WindowConfig c;
      c.label = kWindow;
      c.url = "index.html";
      c.inner_size = {400, 300};
      c.position = fw::Position{fw::LogicalPosition{0, 0}};
      if (auto w = app.create_window(c); !w) return std::unexpected(w.error());
      if (soak_setting()) {
        c.label = kSecondWindow;
        c.position = fw::Position{fw::LogicalPosition{900, 0}};
        if (auto w = app.create_window(c); !w) return std::unexpected(w.error());
      }
      return {};
    });
    fw::Context context;
    context.identifier = "com.pelzan.bridge-bench";
    context.product_name = "Pelzan";
    context.assets = std::make_shared<BenchAssets>();
    context.access = fw::allow_all_local();
    auto application = builder.build(std::move(context));
    if (!application) {
      failure = application.error();
      built = -1;
      return;
    }
    self->app = application->handle();
    built = 1;
    application->run();
  });
  while (built == 0) std::this_thread::sleep_for(10ms);
  if (built < 0) {
    b->loop.join();
    return std::unexpected("the application did not start: " + failure);
  }
  if (auto done = b->app->run_on_main_thread([self] {
        self->old_road.reports = &self->old_reports;
        self->old_road.open();
        self->leaking_road.reports = &self->leaking_reports;
        self->leaking_road.open();
      });
      !done)
    return std::unexpected(done.error());
  for (Reports* reports : {&b->new_reports, &b->old_reports, &b->leaking_reports}) {
    std::unique_lock lock(reports->m);
    if (!reports->cv.wait_for(lock, 120s, [&] { return reports->ready > 0; }))
      return std::unexpected(std::string("a page did not load"));
  }
  return b;
}

// Started by the first benchmark, stopped after the last.
std::unique_ptr<Bridges> bridges;
std::string bridges_failure;

Bridges* the_bridges() {
  if (!bridges && bridges_failure.empty()) {
    auto started = Bridges::start();
    if (started) bridges = std::move(*started);
    else bridges_failure = started.error();
  }
  return bridges.get();
}

// Every sample's time per call, in microseconds, by road and answer; the answers whose keys came
// in another order than they were given.
struct Figures {
  bool warm = false;
  std::vector<double> us;
  int reordered = 0;
};
std::map<std::pair<Road, std::string>, Figures> figures;

void BM_RoundTrip(benchmark::State& state, Road road, const std::string& kind) {
  Bridges* b = the_bridges();
  if (!b) {
    state.SkipWithError(bridges_failure.c_str());
    return;
  }
  auto& f = figures[{road, kind}];
  if (!f.warm) {
    if (auto warm = b->sample(road, kind, kWarmUpTrips); !warm) {
      state.SkipWithError(warm.error().c_str());
      return;
    }
    f.warm = true;
  }
  for (auto _ : state) {
    auto s = b->sample(road, kind, kTrips);
    if (!s) {
      state.SkipWithError(s.error().c_str());
      break;
    }
    state.SetIterationTime(s->us / 1e6);
    f.us.push_back(s->us);
    if (!s->ordered) ++f.reordered;
  }
}

void print_medians() {
  std::printf("\nround trip through a real view, per call (samples of %d calls one after another): median (p10 - p90)\n"
              "  (the old road's answers made in %s)\n",
              kTrips, old_context_is_own() ? "the program's own JavaScriptCore context" : "the message's context");
  for (const char* kind : {"models", "number"}) {
    const auto& fresh = figures[{Road::New, kind}];
    const auto& old = figures[{Road::Old, kind}];
    for (const auto* f : {&fresh, &old}) {
      if (f->us.empty()) continue;
      std::printf("  %-7s %s road %7.1f us (%.1f - %.1f), %zu samples", kind, name_of(f == &fresh ? Road::New : Road::Old),
                  bench::percentile(f->us, 0.5), bench::percentile(f->us, 0.1), bench::percentile(f->us, 0.9),
                  f->us.size());
      if (f->reordered) std::printf(", the keys of the answer reordered in %d", f->reordered);
      std::printf("\n");
    }
    const auto& leaking = figures[{Road::Leaking, kind}];
    if (!leaking.us.empty())
      std::printf("  %-7s leaking road %7.1f us (%.1f - %.1f), %zu samples\n", kind, bench::percentile(leaking.us, 0.5),
                  bench::percentile(leaking.us, 0.1), bench::percentile(leaking.us, 0.9), leaking.us.size());
    if (!fresh.us.empty() && !leaking.us.empty()) {
      const double ratio = bench::percentile(fresh.us, 0.5) / bench::percentile(leaking.us, 0.5);
      std::printf("  %-7s new/leaking %.2f (%s %.1f)\n", kind, ratio, ratio <= kLeakingLimit ? "within" : "ABOVE",
                  kLeakingLimit);
    }
    if (fresh.us.empty() || old.us.empty()) continue;
    const double ratio = bench::percentile(fresh.us, 0.5) / bench::percentile(old.us, 0.5);
    std::printf("  %-7s new/old %.2f (%s %.1f)\n", kind, ratio, ratio <= kLimit ? "within" : "ABOVE", kLimit);
  }
  std::fflush(stdout);
}

// The UI process's memory: resident, and what the allocator holds in use (the program's own share,
// without the freed memory the allocator keeps).
struct Memory {
  double resident_mib = 0;
  double heap_mib = 0;
};
Memory memory_now() {
  Memory m;
  if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
    unsigned long pages = 0, resident = 0;
    if (std::fscanf(f, "%lu %lu", &pages, &resident) == 2)
      m.resident_mib = static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1 << 20);
    std::fclose(f);
  }
  const struct mallinfo2 info = ::mallinfo2();
  m.heap_mib = static_cast<double>(info.uordblks + info.hblkhd) / (1 << 20);
  return m;
}

// What each road keeps of its answers: per shape, 10,000 answers one after another (of the 24 MB
// history page, 20), after a warm-up, with the memory before and after and the time per answer.
void print_memory() {
  Bridges* b = the_bridges();
  if (!b) return;
  std::printf("\nthe UI process's memory over answers one after another, after a warm-up of a tenth as many\n");
  struct Shape {
    const char* kind;
    int answers;
  };
  for (const Shape shape : {Shape{"number", 10000}, Shape{"models", 10000}, Shape{"page", 20}}) {
    for (Road road : {Road::New, Road::Old, Road::Leaking}) {
      if (road == Road::Old && std::string_view(shape.kind) == "page") continue;
      if (auto warm = b->sample(road, shape.kind, std::max(2, shape.answers / 10)); !warm) {
        std::printf("  %-6s %-7s road: %s\n", shape.kind, name_of(road), warm.error().c_str());
        continue;
      }
      const Memory before = memory_now();
      auto s = b->sample(road, shape.kind, shape.answers);
      const Memory after = memory_now();
      if (!s) {
        std::printf("  %-6s %-7s road: %s\n", shape.kind, name_of(road), s.error().c_str());
        continue;
      }
      std::printf("  %-6s %-7s road: %6d answers, %+8.1f MiB resident (%.0f), %+8.1f MiB in use (%.0f), %8.1f us per answer\n",
                  shape.kind, name_of(road), shape.answers, after.resident_mib - before.resident_mib, after.resident_mib,
                  after.heap_mib - before.heap_mib, after.heap_mib, s->us);
      std::fflush(stdout);
    }
  }
}

// The soak: the framework's pages at work for the given time, the UI process's memory every 10 s.
// page: the first page asks for the 24 MB history page once a second; calls: both pages call five
// commands (the model list, a number, null, a 4 KB text, a nested list) 20 times a second.
int soak(const SoakSetting& setting) {
  Bridges* b = the_bridges();
  if (!b) {
    std::fprintf(stderr, "%s\n", bridges_failure.c_str());
    return 1;
  }
  const std::string start = setting.page ? "soak(true, false)" : "soak(false, true)";
  {
    // Both of the framework's pages loaded.
    std::unique_lock lock(b->new_reports.m);
    if (!b->new_reports.cv.wait_for(lock, 120s, [&] { return b->new_reports.ready >= 2; })) {
      std::fprintf(stderr, "the second page did not load\n");
      return 1;
    }
  }
  for (const char* label : {kWindow, kSecondWindow}) {
    if (setting.page && std::string_view(label) == kSecondWindow) continue;
    // Shown, as a page at work is: a hidden page's timers run once a second at most.
    auto window = b->app->get_window(label);
    if (!window || !window->show() || !window->eval(start)) {
      std::fprintf(stderr, "cannot start the soak in %s\n", label);
      return 1;
    }
  }
  std::printf("soak (%s) for %d s: seconds, resident MiB, in use MiB\n", setting.page ? "the history page once a second"
                                                                                    : "both pages, five commands 20 times a second",
              setting.seconds);
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<Memory> samples;
  for (int at = 10; at <= setting.seconds; at += 10) {
    std::this_thread::sleep_until(t0 + std::chrono::seconds(at));
    samples.push_back(memory_now());
    std::printf("  %5d %8.1f %8.1f\n", at, samples.back().resident_mib, samples.back().heap_mib);
    std::fflush(stdout);
  }
  // Past the first minute: the band, and the lowest of the first and the last fifth.
  const std::size_t from = std::min<std::size_t>(6, samples.size());
  if (samples.size() >= from + 5) {
    double low = 1e18, high = 0;
    for (std::size_t i = from; i < samples.size(); ++i) {
      low = std::min(low, samples[i].resident_mib);
      high = std::max(high, samples[i].resident_mib);
    }
    const std::size_t fifth = (samples.size() - from) / 5;
    auto lowest = [&](std::size_t begin, std::size_t end) {
      double l = 1e18;
      for (std::size_t i = begin; i < end; ++i) l = std::min(l, samples[i].resident_mib);
      return l;
    };
    std::printf("after the first minute: resident %.1f - %.1f MiB; lowest of the first fifth %.1f, of the last %.1f\n", low,
                high, lowest(from, from + fifth), lowest(samples.size() - fifth, samples.size()));
  }
  for (const char* label : {kWindow, kSecondWindow}) {
    Reports& reports = b->new_reports;  // both pages report to the framework's handler
    {
      std::lock_guard g(reports.m);
      reports.sample.reset();
    }
    auto window = b->app->get_window(label);
    if (!window || !window->eval("soakReport()")) continue;
    std::unique_lock lock(reports.m);
    if (reports.cv.wait_for(lock, 30s, [&] { return reports.sample.has_value(); }))
      std::printf("%s answered: %s\n", label, reports.sample->dump().c_str());
    if (setting.page) break;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (auto setting = soak_setting()) {
    const int code = soak(*setting);
    if (bridges) bridges->stop();
    bridges.reset();
    return code;
  }
  // The repetitions interleaved at random unless the command line says otherwise (a later flag wins).
  std::vector<char*> args(argv, argv + argc);
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  for (Road road : {Road::New, Road::Old, Road::Leaking})
    for (const char* kind : {"models", "number"})
      benchmark::RegisterBenchmark(fmt::format("BM_RoundTrip/{}_road/{}", name_of(road), kind).c_str(),
                                   [road, shape = std::string(kind)](benchmark::State& s) { BM_RoundTrip(s, road, shape); })
          ->UseManualTime()
          ->Iterations(kSamples)
          ->Repetitions(kRepetitions)
          ->DisplayAggregatesOnly(true)
          ->Unit(benchmark::kMicrosecond);
  benchmark::RunSpecifiedBenchmarks();
  print_medians();
  print_memory();
  if (bridges) bridges->stop();
  bridges.reset();
  benchmark::Shutdown();
  return 0;
}
