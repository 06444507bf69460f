// The floating panel's page over many dictations: the real page of the embedded front end in a
// real WebKitGTK web view on a private Xvfb desktop (openbox), driven through the events a
// dictation sends it, in the order and at the pace the native side sends them: shown as
// "recording" (its window shown without the focus), the microphone warming, the levels every
// few milliseconds, voice activity on and off, "transcribing", then hidden (its window too).
// Dictations are a mix: short ones, long ones (many levels), silent ones (no voice, hidden as an
// empty recognition), hands-free ones (the voice-mode cue), and ones whose polish failed (the
// error pill) or whose paste nobody took (the copied notice).
//
// Prints the PSS of the panel's web process (/proc/PID/smaps_rollup) every 100 dictations, split
// into its anonymous memory, the page's own, which no other process shares, and its share of the
// mapped files (the libraries): that share is a library's pages divided among the processes that
// map them, so it rises when another WebKit process ends (a second bench, the main window's page,
// another program's view) and falls when one starts, whatever the page does. Then the growth per
// 100 dictations after the first 100 (a least-squares line through the figures) and the band the
// anonymous memory kept, read every 10 dictations: its lowest and highest figure after the first
// 100, and the lowest of dictations 100-600 beside the lowest of the last 500. The page's memory is
// a saw-tooth (it climbs over 200-400 dictations until the script heap is collected, then falls
// back), so a figure every 100 dictations, or the highest of a window, tells only in which phase
// of its tooth the window ended; the lows of windows that each hold a whole tooth are where the
// page stands, and a low at the end above the low at the start is growth. A line alone can hide
// a high peak, which the highest figure shows.
//
// Every 100 dictations it also prints what a user sees, measured inside the page with
// requestAnimationFrame: the pill's first frame after a press (from the show's event reaching the
// page to the first frame that draws the listening pill; the median and the 90th percentile) and
// the glow's frame rate while recording (the frames drawn between the recording's start and
// "transcribing" over the time from the first of them to the last; the median and the lowest of
// the dictations); at the end, the same over the whole run.
//
// PELZAN_BENCH_DICTATIONS sets the number of dictations (default 500). PELZAN_BENCH_KILL_PAGE=1
// kills the panel's web process once before the first dictation and measures the page the
// framework loads again in its place (a page's second life). The panel asks for bounded script
// memory as the program's does (its page's process collects its whole script heap at every
// collection); PELZAN_BENCH_GENERATIONS=1 leaves it with JavaScriptCore's generations, for
// comparison. PELZAN_BENCH_FRAMES=0 leaves the frame probe out (three short scripts per
// dictation).
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string_view>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "context/frontend_assets.hpp"
#include "context/framework_adapter.hpp"
#include "framework/app.hpp"
#include "framework/gtk.hpp"
#include "platform/testing/x_session.hpp"
#include "support/processes.hpp"

namespace {

using namespace pelzan;
namespace fw = framework;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kPanel = "float-panel";

// The frame probe, installed once in each life of the page: press() just before a show, then
// recording(true) at the recording's start and recording(false) at "transcribing"; take() hands
// over the figures so far.
constexpr const char* kFrameProbe = R"JS((() => {
  if (window.__benchFrames) return;
  const s = { press: null, first: [], rates: [], counting: false, frames: 0, since: 0, last: 0 };
  s.mark = () => { s.press = performance.now(); };
  s.recording = (on) => {
    if (on) { s.counting = true; s.frames = 0; return; }
    if (!s.counting) return;
    s.counting = false;
    if (s.frames >= 3) s.rates.push(((s.frames - 1) * 1000) / (s.last - s.since));
  };
  s.take = () => { const out = { first: s.first, rates: s.rates }; s.first = []; s.rates = []; return out; };
  requestAnimationFrame(function tick(now) {
    if (s.press !== null && document.querySelector('.float-pill[data-view="listening"]')) {
      s.first.push(performance.now() - s.press);
      s.press = null;
    }
    if (s.counting) {
      if (s.frames++ === 0) s.since = now;
      s.last = now;
    }
    requestAnimationFrame(tick);
  });
  window.__benchFrames = s;
})())JS";

// The value at `q` (0..1) of `values`, sorted in place; 0 for none.
double quantile(std::vector<double>& values, double q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(q * (values.size() - 1) + 0.5))];
}

using testsupport::smaps_rollup_kb;

// The one web process of this program (the panel is its only window).
pid_t web_process() {
  const auto web = testsupport::web_processes_of(::getpid());
  return web.empty() ? 0 : web.front();
}

struct Panel {
  std::optional<fw::App> app;
  std::thread loop;
  std::atomic<int> loads{0};  // the page's lives that asked for their context
  std::atomic<bool> failed{false};
  std::mutex probe_mutex;
  std::string probe;

  // What the page holds now (its elements) and its frame figures since the last ask, told back
  // through a command. Never the page's animations: asking WebKit for them keeps them.
  std::string ask_page() {
    {
      std::lock_guard g(probe_mutex);
      probe.clear();
    }
    if (auto w = app->get_window(kPanel))
      (void)w->eval(
          "window.__PELZAN_BRIDGE__.invoke('bench_probe', {elements: document.getElementsByTagName('*').length, "
          "frames: window.__benchFrames ? window.__benchFrames.take() : null})");
    for (int i = 0; i < 200; ++i) {
      {
        std::lock_guard g(probe_mutex);
        if (!probe.empty()) return probe;
      }
      std::this_thread::sleep_for(10ms);
    }
    return "no answer";
  }

  void emit(const char* event, const nlohmann::json& payload = nullptr) {
    (void)app->emit_json_to(fw::EventTarget::window(kPanel), event, payload.dump());
  }
  bool probing = true;  // the frame probe is in the page
  void page(const char* script) {
    if (!probing) return;
    if (auto w = app->get_window(kPanel)) (void)w->eval(script);
  }
  void window(bool shown) {
    if (auto w = app->get_window(kPanel)) (void)(shown ? w->show_without_focus() : w->hide());
  }

  // One dictation as the native side and the main window's controller tell it to the panel.
  void dictate(int n) {
    const bool silent = n % 5 == 3, long_one = n % 7 == 0, hands_free = n % 11 == 4;
    const bool failed_polish = n % 13 == 6, copied = n % 17 == 8;
    if (hands_free) emit("pelzan-voice-mode", {{"kind", "dictate"}, {"handsFree", true}});
    page("window.__benchFrames && window.__benchFrames.mark()");
    emit("float-panel-update", {{"visible", true}, {"status", "recording"}, {"session", n}});
    window(true);
    emit("microphone-initializing");
    std::this_thread::sleep_for(5ms);
    emit("recording-started");
    page("window.__benchFrames && window.__benchFrames.recording(true)");
    const int levels = long_one ? 240 : 40;
    for (int i = 0; i < levels; ++i) {
      if (!silent && i == 4) emit("vad-status", {{"isVoice", true}});
      if (!silent && i == levels - 6) emit("vad-status", {{"isVoice", false}});
      emit("voice-level", silent ? 0.001 : 0.05 + 0.04 * ((i * 7919 + n) % 10) / 10.0);
      std::this_thread::sleep_for(2ms);
    }
    emit("float-panel-update", {{"visible", true}, {"status", "transcribing"}});
    page("window.__benchFrames && window.__benchFrames.recording(false)");
    std::this_thread::sleep_for(20ms);
    if (failed_polish) {
      emit("llm-error", {{"error", "POLISH_FAILED"}, {"originalTextOutput", true}});
      std::this_thread::sleep_for(60ms);
    } else if (copied) {
      emit("pelzan-clipboard-copied", "notInserted");
      std::this_thread::sleep_for(60ms);
    }
    if (hands_free) emit("pelzan-voice-mode", nullptr);
    emit("float-panel-hide", {{"reason", silent ? "empty-recognition" : "workflow-complete"}});
    std::this_thread::sleep_for(silent ? 470ms : 200ms);
    window(false);
  }
};

void BM_PanelPageOverDictations(benchmark::State& state) {
  const char* count_text = std::getenv("PELZAN_BENCH_DICTATIONS");
  const int dictations = count_text ? std::max(100, std::atoi(count_text)) : 500;
  auto desktop = platform::testing::XSession::start();
  if (!desktop) {
    state.SkipWithError(("no desktop: " + desktop.error()).c_str());
    return;
  }
  ::setenv("DISPLAY", (*desktop)->display().c_str(), 1);
  ::setenv("HOME", (*desktop)->home().c_str(), 1);
  ::setenv("XDG_DATA_HOME", ((*desktop)->home() + "/data").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", ((*desktop)->home() + "/cache").c_str(), 1);
  ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);  // as the program sets it without a compositor

  const char* generations_text = std::getenv("PELZAN_BENCH_GENERATIONS");
  const bool generations = generations_text && std::string_view(generations_text) == "1";
  std::printf("[panel] %d dictations, the panel's page with %s\n", dictations,
              generations ? "the script heap collected by generations"
                          : "bounded script memory (the script heap collected whole each time)");
  Panel panel;
  std::atomic<bool> built{false};
  panel.loop = std::thread([&] {
    // The program's own limit for its web processes (see its start-up).
    fw::GtkOptions options;
    options.web_process_memory_limit_mb = 100;
    options.page_engine_directory = PELZAN_PAGE_ENGINE_DIR;
    fw::Builder builder(std::make_shared<fw::GtkBackend>(options));
    builder.invoke_handler([&](fw::Invocation& inv) {
      if (inv.command == "pelzan_ff_context") ++panel.loads;
      if (inv.command == "bench_probe") {
        std::lock_guard g(panel.probe_mutex);
        panel.probe = std::string(inv.payload.json_text());
      }
      inv.responder.resolve_json("null");
      return true;
    });
    builder.setup([generations](const fw::App& app) -> std::expected<void, std::string> {
      fw::WindowConfig c;
      c.bounded_script_memory = !generations;
      c.label = kPanel;
      c.url = "float.html";
      c.inner_size = {480, 76};
      c.decorations = false;
      c.transparent = true;
      c.shadow = false;
      c.visible = false;
      c.always_on_top = true;
      c.skip_taskbar = true;
      c.focusable = false;
      c.focus_on_show = false;
      if (auto w = app.create_window(c); !w) return std::unexpected(w.error());
      return {};
    });
    fw::Context context;
    context.identifier = "com.pelzan.panel-bench";
    context.product_name = "Pelzan";
    context.assets = std::make_shared<context::FrameworkAssets>(
        std::make_shared<const context::AssetStore>(context::frontend_assets()));
    context.access = fw::allow_all_local();
    auto application = builder.build(std::move(context));
    if (!application) {
      std::fprintf(stderr, "panel bench: %s\n", application.error().c_str());
      panel.failed = true;
      built = true;
      return;
    }
    panel.app = application->handle();
    built = true;
    application->run();
  });
  while (!built) std::this_thread::sleep_for(10ms);
  const auto loaded = [&](int lives) {
    for (int i = 0; i < 3000 && panel.loads < lives && !panel.failed; ++i) std::this_thread::sleep_for(10ms);
    return !panel.failed && panel.loads >= lives;
  };
  const auto give_up = [&](const char* why) {
    state.SkipWithError(why);
    if (panel.app) panel.app->exit(0);
    panel.loop.join();
  };
  if (!loaded(1)) return give_up("the panel's page did not load");
  const char* frames_text = std::getenv("PELZAN_BENCH_FRAMES");
  panel.probing = !(frames_text && std::string_view(frames_text) == "0");
  panel.page(kFrameProbe);
  pid_t web = web_process();
  const char* kill_text = std::getenv("PELZAN_BENCH_KILL_PAGE");
  if (kill_text && std::string_view(kill_text) == "1") {
    // Its process killed: the framework loads the page again in a new one.
    ::kill(web, SIGKILL);
    if (!loaded(2)) return give_up("the panel's page was not loaded again after its process was killed");
    for (int i = 0; i < 300 && (web_process() == 0 || web_process() == web); ++i) std::this_thread::sleep_for(10ms);
    web = web_process();
    panel.page(kFrameProbe);
    std::printf("[panel] the page's web process was killed; measuring its second life (process %d)\n", int(web));
  }

  std::vector<std::pair<int, long>> figures, anonymous;
  std::vector<double> all_first, all_rates;
  const auto measure = [&](int n) {
    figures.emplace_back(n, smaps_rollup_kb(web, "Pss"));
    anonymous.emplace_back(n, smaps_rollup_kb(web, "Anonymous"));
    const auto told = nlohmann::json::parse(panel.ask_page(), nullptr, false);
    std::vector<double> first, rates;
    if (told.is_object() && told.contains("frames") && told["frames"].is_object()) {
      for (const auto& v : told["frames"]["first"]) first.push_back(v.get<double>());
      for (const auto& v : told["frames"]["rates"]) rates.push_back(v.get<double>());
    }
    all_first.insert(all_first.end(), first.begin(), first.end());
    all_rates.insert(all_rates.end(), rates.begin(), rates.end());
    const std::size_t drawn = first.size(), recorded = rates.size();
    const double first_median = quantile(first, 0.5), first_90 = quantile(first, 0.9);
    const double rate_median = quantile(rates, 0.5), rate_lowest = quantile(rates, 0);
    std::printf("[panel] dictations %4d: PSS %.1f MiB (anonymous %.1f MiB, files %.1f MiB), elements %s; "
                "first frame %.1f ms (90th %.1f ms, %zu presses), glow %.1f fps (lowest %.1f, %zu recordings)\n",
                n, figures.back().second / 1024.0, anonymous.back().second / 1024.0,
                smaps_rollup_kb(web, "Pss_File") / 1024.0,
                told.is_object() && told.contains("elements") ? told["elements"].dump().c_str() : "?", first_median,
                first_90, drawn, rate_median, rate_lowest, recorded);
    std::fflush(stdout);
  };
  // The anonymous memory every 10 dictations, for the band.
  std::vector<std::pair<int, long>> band;
  for (auto _ : state) {
    std::this_thread::sleep_for(1s);
    measure(0);
    for (int n = 1; n <= dictations; ++n) {
      panel.dictate(n);
      if (n % 10 == 0) band.emplace_back(n, smaps_rollup_kb(web, "Anonymous"));
      if (n % 100 == 0) measure(n);
    }
  }
  // Least squares through the figures after the first 100 dictations (the page's warm-up), in
  // MiB per 100 dictations. PSS also moves with what other processes share of the same libraries;
  // the anonymous memory is the page's own.
  const auto growth = [](const std::vector<std::pair<int, long>>& points) {
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    int k = 0;
    for (const auto& [n, kb] : points) {
      if (n < 100) continue;
      sx += n;
      sy += kb / 1024.0;
      sxx += double(n) * n;
      sxy += n * (kb / 1024.0);
      ++k;
    }
    return k > 1 ? 100 * (k * sxy - sx * sy) / (k * sxx - sx * sx) : 0.0;
  };
  const double slope = growth(figures), anonymous_slope = growth(anonymous);
  // The lows of two windows of 500 dictations (each longer than a tooth): after the warm-up, and
  // the last. In a run of fewer than 1,100 dictations they overlap.
  long lowest = 0, highest = 0, early_low = 0, late_low = 0;
  const auto lower = [](long& low, long kb) { low = low == 0 ? kb : std::min(low, kb); };
  for (const auto& [n, kb] : band) {
    if (n < 100) continue;
    lower(lowest, kb);
    highest = std::max(highest, kb);
    if (n <= 600) lower(early_low, kb);
    if (n > dictations - 500) lower(late_low, kb);
  }
  std::printf("[panel] growth per 100 dictations after the first 100: PSS %+.2f MiB (%.1f -> %.1f MiB), "
              "anonymous %+.2f MiB (kept within %.1f - %.1f MiB, read every 10 dictations; lowest of 100-600 "
              "%.1f MiB, of the last 500 %.1f MiB: %+.1f MiB)\n",
              slope, figures.front().second / 1024.0, figures.back().second / 1024.0, anonymous_slope,
              lowest / 1024.0, highest / 1024.0, early_low / 1024.0, late_low / 1024.0,
              (late_low - early_low) / 1024.0);
  const std::size_t presses = all_first.size(), recordings = all_rates.size();
  std::printf("[panel] the whole run: first frame after a press %.1f ms (90th %.1f ms, of %zu), glow %.1f fps "
              "(10th %.1f fps, of %zu recordings)\n",
              quantile(all_first, 0.5), quantile(all_first, 0.9), presses, quantile(all_rates, 0.5),
              quantile(all_rates, 0.1), recordings);
  state.counters["pss_start_mib"] = figures.front().second / 1024.0;
  state.counters["pss_end_mib"] = figures.back().second / 1024.0;
  state.counters["growth_per_100_mib"] = slope;
  state.counters["anonymous_growth_per_100_mib"] = anonymous_slope;
  state.counters["anonymous_highest_mib"] = highest / 1024.0;
  state.counters["anonymous_early_low_mib"] = early_low / 1024.0;
  state.counters["anonymous_late_low_mib"] = late_low / 1024.0;
  state.counters["first_frame_ms"] = quantile(all_first, 0.5);
  state.counters["glow_fps"] = quantile(all_rates, 0.5);
  panel.app->exit(0);
  panel.loop.join();
}
BENCHMARK(BM_PanelPageOverDictations)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
