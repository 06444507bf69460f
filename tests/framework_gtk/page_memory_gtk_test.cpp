// What the program hands its pages, through the real view: every answer and every event is let
// go once WebKit has it, however large or frequent, and every call the page makes is settled,
// whatever its text holds.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "framework/plugin.hpp"
#include "gtk_env.hpp"

namespace pelzan::framework::testing {
namespace {

using namespace std::chrono_literals;

// An answer of the size of a history page that holds long dictations.
constexpr std::size_t kBigLength = 24u << 20;

const std::string& big_json() {
  static const std::string text = [] {
    std::string s(kBigLength + 2, 'd');
    s.front() = s.back() = '"';
    return s;
  }();
  return text;
}

// A small answer of the model list's size: some 2.5 KB.
const std::string& small_json() {
  static const std::string text = [] {
    nlohmann::json list = nlohmann::json::array();
    for (int i = 0; i < 8; ++i)
      list.push_back({{"id", fmt::format("model-{}", i)}, {"name", "模型 ✓ model"}, {"size", 1234567 + i},
                      {"languages", {"en", "zh", "de"}}, {"downloaded", i % 2 == 0}, {"about", std::string(180, 'm')}});
    return list.dump();
  }();
  return text;
}

// The UI process's resident memory, in bytes.
std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// What the program's allocator holds in use (the heap and its own mappings), in bytes: the
// program's own share of its memory, without what freed memory the allocator keeps.
std::size_t heap_in_use() {
  const struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
}

// The plugin `mem`: `answer` {kind} answers the big or the small text; `emit` {kind, count} sends
// it `count` times (1 if not given) as the event `mem` to every listener; `cut` answers, and `cut_event` sends, a text holding the
// first half of an emoji encoded on its own.
Harness::Configure app_with_answers() {
  return [](Builder& b) {
    add_echo_command(b);
    b.plugin(make_plugin({"mem", {}, [](std::string_view cmd, Invocation& inv) {
                            const bool big = inv.payload.json().value("kind", std::string()) == "big";
                            if (cmd == "answer") {
                              inv.responder.resolve_json(big ? big_json() : small_json());
                            } else if (cmd == "emit") {
                              const int count = inv.payload.json().value("count", 1);
                              for (int i = 0; i < count; ++i) {
                                if (auto sent = inv.app().emit_json("mem", big ? big_json() : small_json()); !sent)
                                  return inv.responder.reject_message(sent.error()), true;
                              }
                              inv.responder.resolve_json("null");
                            } else if (cmd == "cut") {
                              inv.responder.resolve_json("\"cut \xED\xA0\xBD\"");
                            } else if (cmd == "cut_event") {
                              (void)inv.app().emit_json("mem", "\"\xED\xA0\xBD cut\"");
                              inv.responder.resolve_json("null");
                            } else {
                              return false;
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

// The page: answers(n, kind, lanes) makes n calls of `answer`, `lanes` at a time, checking the
// length of each and keeping none; events(n, kind, count) asks n times for `count` of the event
// and waits for them.
std::shared_ptr<TestAssets> memory_page() {
  auto a = std::make_shared<TestAssets>();
  a->files["/index.html"] =
      R"(<!doctype html><html><head><meta charset="utf-8"><script type="module" src="/assets/mem.js"></script></head><body>mem</body></html>)";
  a->files["/assets/mem.js"] = fmt::format(R"JS(
const b = window.__PELZAN_BRIDGE__;
const lengths = {{ big: {0}, small: JSON.stringify({1}).length }};
let waiter = null;
let wanted = 1;
let kindNow = "small";
let wrong = null;
b.runCallback = (id, data) => {{
  if (--wanted > 0) {{
    try {{ check(kindNow, data.payload); }} catch (e) {{ wrong = e; }}
    return;
  }}
  const w = waiter; waiter = null; if (w) w(data);
}};
const next = (count = 1) => {{ wanted = count; return new Promise((resolve) => {{ waiter = resolve; }}); }};
const check = (kind, v) => {{
  const length = typeof v === "string" ? v.length : JSON.stringify(v).length;
  if (length !== lengths[kind]) throw "an answer of " + length + " for " + kind;
}};
window.answers = async (n, kind, lanes = 1) => {{
  let left = n;
  const lane = async () => {{ while (left-- > 0) check(kind, await b.invoke("plugin:mem|answer", {{ kind }})); }};
  await Promise.all(Array.from({{ length: lanes }}, lane));
  return n;
}};
window.events = async (n, kind, count = 1) => {{
  kindNow = kind;
  for (let i = 0; i < n; ++i) {{
    const got = next(count);
    await b.invoke("plugin:mem|emit", {{ kind, count }});
    check(kind, (await got).payload);
    if (wrong) throw wrong;
  }}
  return n;
}};
window.listen = () => b.invoke("plugin:event|listen", {{ event: "mem", target: {{ kind: "Any" }}, handler: 7 }});
window.nextEvent = next;
b.invoke("plugin:gtktest|ready", {{}});
)JS",
                                           kBigLength, small_json());
  return a;
}

std::expected<std::unique_ptr<GtkEnv>, std::string> start_memory_app() {
  GtkEnv::Options options;
  options.assets = memory_page();
  return GtkEnv::start(app_with_answers(), allow_all_local(), options);
}

// How far the program's memory rose above where it stood after a warm-up, at its highest between
// rounds: the resident memory and what the allocator holds in use.
struct Growth {
  std::size_t resident = 0;
  std::size_t heap = 0;
};

// Runs `rounds` rounds of `round` in the page after `warm_up` of them.
std::expected<Growth, std::string> growth_over(GtkPage& page, const std::string& round, int warm_up, int rounds) {
  for (int i = 0; i < warm_up; ++i)
    if (auto r = page.run_js(round).wait(300s); !r.ok) return std::unexpected("warm-up: " + r.error());
  const std::size_t resident = resident_bytes(), heap = heap_in_use();
  Growth g;
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) {
    if (auto r = page.run_js(round).wait(300s); !r.ok) return std::unexpected(fmt::format("round {}: {}", i, r.error()));
    const std::size_t now_resident = resident_bytes(), now_heap = heap_in_use();
    g.resident = std::max(g.resident, now_resident - std::min(resident, now_resident));
    g.heap = std::max(g.heap, now_heap - std::min(heap, now_heap));
  }
  std::printf("  %s (%.1f s): %zu MiB resident and %zu MiB in use after the warm-up, up to +%zu KiB and +%zu KiB\n",
              round.c_str(), std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), resident >> 20, heap >> 20, g.resident >> 10, g.heap >> 10);
  return g;
}

constexpr std::size_t kMiB = 1u << 20;

// 16,000 small answers (eight at a time), then forty of 24 MB (one after another), after a
// warm-up: were they kept, the program would hold some 40 MB more after the small ones and 960 MB
// more after the large; freed, it stays within what a few answers in flight and the allocator's and
// WebKit's caches take (a few MB in practice: the bounds leave room for a busy machine).
TEST(GtkPageMemory, AnswersLargeAndSmallAreFreedOnceThePageHasThem) {
  auto env = start_memory_app();
  ASSERT_TRUE(env) << env.error();
  auto& page = (*env)->page("main");
  auto small = growth_over(page, "answers(2000, 'small', 8)", 2, 8);
  ASSERT_TRUE(small) << small.error();
  EXPECT_LT(small->heap, 8 * kMiB) << "the program holds " << small->heap / kMiB << " MiB more after 16,000 small answers";
  EXPECT_LT(small->resident, 40 * kMiB);
  auto big = growth_over(page, "answers(5, 'big')", 2, 8);
  ASSERT_TRUE(big) << big.error();
  EXPECT_LT(big->resident, 160 * kMiB) << "the program grew by " << big->resident / kMiB << " MiB over 40 answers of 24 MB";
}

// The same for events: 16,000 small ones (in bursts of 100, each burst waited for by the page) and
// 24 of 24 MB (kept, 576 MB).
TEST(GtkPageMemory, EventsLargeAndSmallAreFreedOnceThePageHasThem) {
  auto env = start_memory_app();
  ASSERT_TRUE(env) << env.error();
  auto& page = (*env)->page("main");
  ASSERT_TRUE(page.run_js("listen()").wait(60s).ok);
  auto small = growth_over(page, "events(20, 'small', 100)", 2, 8);
  ASSERT_TRUE(small) << small.error();
  EXPECT_LT(small->heap, 8 * kMiB) << "the program holds " << small->heap / kMiB << " MiB more after 16,000 small events";
  EXPECT_LT(small->resident, 40 * kMiB);
  auto big = growth_over(page, "events(4, 'big')", 2, 6);
  ASSERT_TRUE(big) << big.error();
  EXPECT_LT(big->resident, 160 * kMiB) << "the program grew by " << big->resident / kMiB << " MiB over 24 events of 24 MB";
}

// Calls whose text cannot be read are answered with why, and the page's promise rejects; a paired
// surrogate goes through; an answer and an event holding half an emoji on its own reach the page
// as that half.
TEST(GtkPageMemory, EveryCallIsSettledWhateverItsTextHolds) {
  auto env = start_memory_app();
  ASSERT_TRUE(env) << env.error();
  auto& page = (*env)->page("main");
  ASSERT_TRUE(page.run_js("listen()").wait(60s).ok);
  auto run = page.run_js(R"JS((async () => {
    const deep = (n) => { let v = 0; for (let i = 0; i < n; ++i) v = [v]; return v; };
    const cases = {
      highInValue: { text: "ab\ud83d" },
      lowInValue: { text: "\ude00cd" },
      highInKey: { ["k\ud800"]: 1 },
      lowInKey: { ["\udfff"]: 1 },
      slicedEmoji: { text: "😀😀".slice(0, 3) },
      deepArgs: { v: deep(200) },
      paired: { text: "😀 ✓" },
    };
    const out = {};
    for (const [name, args] of Object.entries(cases))
      out[name] = await b.invoke("echo", args).then((v) => ({ ok: true, same: JSON.stringify(v) === JSON.stringify(args) }),
                                                    (e) => ({ ok: false, error: e }));
    const cut = await b.invoke("plugin:mem|cut", {});
    out.cutAnswer = [cut.length, cut.charCodeAt(4)];
    const got = nextEvent();
    await b.invoke("plugin:mem|cut_event", {});
    const event = (await got).payload;
    out.cutEvent = [event.length, event.charCodeAt(0)];
    return out;
  })())JS");
  auto result = run.wait(60s);
  ASSERT_TRUE(result.ok) << result.error();
  const auto v = result.value();
  const auto refused = [](const char* why) { return nlohmann::ordered_json{{"ok", false}, {"error", why}}; };
  EXPECT_EQ(v["highInValue"], refused(R"(invalid bridge message: an unpaired UTF-16 surrogate (\ud83d))"));
  EXPECT_EQ(v["lowInValue"], refused(R"(invalid bridge message: an unpaired UTF-16 surrogate (\ude00))"));
  EXPECT_EQ(v["highInKey"], refused(R"(invalid bridge message: an unpaired UTF-16 surrogate (\ud800))"));
  EXPECT_EQ(v["lowInKey"], refused(R"(invalid bridge message: an unpaired UTF-16 surrogate (\udfff))"));
  EXPECT_EQ(v["slicedEmoji"], refused(R"(invalid bridge message: an unpaired UTF-16 surrogate (\ud83d))"));
  EXPECT_EQ(v["deepArgs"], refused("invalid bridge message: nested deeper than 128 levels"));
  EXPECT_EQ(v["paired"], (nlohmann::ordered_json{{"ok", true}, {"same", true}}));
  EXPECT_EQ(v["cutAnswer"], nlohmann::ordered_json::parse("[5, 55357]"));
  EXPECT_EQ(v["cutEvent"], nlohmann::ordered_json::parse("[5, 55357]"));
}

}  // namespace
}  // namespace pelzan::framework::testing
