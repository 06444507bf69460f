// The whole program as a new user's machine runs it, over a speech corpus: the program given
// starts in a sandbox of its own (Xvfb with openbox, a private PulseAudio whose pipe is the
// microphone, a focused target window; see tests/e2e/support), and each dictation is made as a
// user makes it: Right Ctrl held through XTest, the clip played into the pipe in real time, the
// key released, the text read back from the target window.
//
//   e2e_dictation_bench CORPUS PROGRAM [--env NAME=VALUE]... [--voices N] [--limit N] [--out FILE]
//   e2e_dictation_bench CORPUS PROGRAM --sway [--env NAME=VALUE]... [--limit N]
//   e2e_dictation_bench CORPUS PROGRAM --first-words [--x11 | --sway] [--env NAME=VALUE]... [--limit N]
//
// CORPUS is a folder written by bench/transcribe/make-corpus (NNN.wav, NNN.txt; the voices one
// after another, N of them, 3 unless --voices says otherwise). PROGRAM is the program to run,
// any build of it; --env adds to its environment (TRANSCRIBE_WHOLE_PASS=1: one whole pass at
// the end of each utterance). --limit runs only the first N dictations of the corpus. --out
// writes one row per dictation (tab-separated) for a later look.
//
// The dictations: the corpus's own, in its order (the word error rate is over these alone), then
// made of its clips: per voice two of 5.5 to 10 s and two of 15 to 30 s (consecutive clips joined
// with a breath of 150 ms between them), and releases just past each mark at which the start of
// a growing utterance is searched again (1, 2, 4 and 5.5 s of speech + 0.1, 0.2 and 0.3 s, from
// the speech's onset, released 100 ms after the last sample; two voices each).
//
// With --sway it makes 3 s sentences instead (each corpus clip from its speech's onset, cut at
// 3 s, held 400 ms more), first on the private X desktop, then on a headless sway with Xwayland
// (the program bound on sway's IPC socket, Right Ctrl held on the compositor's seat by a virtual
// keyboard, a Wayland-native text window as the target; tests/e2e/support/sway_road.hpp), and
// prints the release-to-text median, 90th percentile and maximum of each side by side.
//
// With --first-words it dictates each clip (the first N, all by default) from its first word,
// begun 0.1 s and 0.35 s after the press, as a user who speaks as the key goes down, on the
// real-time microphone (what the program does not record is lost; tests/e2e/support), through
// two programs on each desktop (X11, then sway; --x11 or --sway for one):
// "before", the program with PELZAN_START_AT_PAGE=1 (the recording begins when the page's start
// arrives), and "after", without it. On X11 both are open at once and the clips go in turn to
// each, so that the load weighs on both alike; on sway one runs after the other (two headless
// sways in one process do not both take the virtual keyboard's paste). It prints each dictation, then per desktop how many began with the right first
// word and the word error rate, side by side, and how many holds gave no text or went out late
// (their speech began well after its plan).
//
// It reports the word error rate (words lower case, punctuation dropped, as the whole-program
// tests measure) over the corpus and over the joined dictations, and the time from the key-up to
// the text's arrival in the target window (median, 90th percentile, maximum) by length (short
// < 5 s, medium 5 to 10 s, long > 10 s) and by mark. It asserts nothing; the figures depend on
// the machine and its load, so programs are compared run side by side.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "../common/percentile.hpp"
#include "e2e/support/planned_holds.hpp"
#include "e2e/support/road.hpp"
#include "e2e/support/sway_road.hpp"

namespace pelzan::e2e {
namespace {

using bench::percentile;
using Samples = std::vector<std::int16_t>;

constexpr std::size_t kRate = 16000;
constexpr double kMarksS[] = {1.0, 2.0, 4.0, 5.5};
constexpr double kPastS[] = {0.1, 0.2, 0.3};

struct Clip {
  std::string name;
  Samples samples;
  std::string text;
};

struct Item {
  std::string kind;  // "corpus", "joined" or "mark"
  std::string name;
  Samples samples;
  std::string text;  // empty for a mark's clip, cut within a word
  Millis pause = 400ms;
  std::string group;  // the length's or the mark's row of the report
};

struct Outcome {
  const Item* item = nullptr;
  bool landed = false;
  double release_to_text_ms = 0;
  std::string text;
  double wer = 0;
};

[[noreturn]] void usage(const std::string& why) {
  std::fprintf(stderr,
               "e2e_dictation_bench: %s\nusage: e2e_dictation_bench CORPUS PROGRAM [--env NAME=VALUE]... [--voices N] "
               "[--limit N] [--out FILE]\n",
               why.c_str());
  std::exit(2);
}

double seconds_of(const Samples& s) { return double(s.size()) / double(kRate); }

std::vector<Clip> read_corpus(const fs::path& folder) {
  std::vector<fs::path> wavs;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec))
    if (e.path().extension() == ".wav") wavs.push_back(e.path());
  if (ec) usage("cannot read " + folder.string() + ": " + ec.message());
  std::sort(wavs.begin(), wavs.end());
  std::vector<Clip> out;
  for (const auto& wav : wavs) {
    auto samples = read_wav_s16(wav);
    if (!samples) usage(samples.error());
    std::ifstream in(fs::path(wav).replace_extension(".txt"));
    std::string text, line;
    while (std::getline(in, line))
      if (!line.empty()) text += (text.empty() ? "" : " ") + line;
    if (text.empty()) usage(wav.string() + " has no words beside it");
    out.push_back({wav.stem().string(), std::move(*samples), std::move(text)});
  }
  if (out.empty()) usage(folder.string() + " holds no dictations (bench/transcribe/make-corpus writes them)");
  return out;
}

// The clip without its silence before and after the speech, but for 50 ms each side.
Samples trimmed(const Samples& s) {
  constexpr std::size_t kWindow = kRate / 100, kMargin = kRate / 20;
  auto loud = [&](std::size_t at) {
    for (std::size_t i = at; i < std::min(s.size(), at + kWindow); ++i)
      if (std::abs(int(s[i])) > 500) return true;
    return false;
  };
  std::size_t begin = 0, end = s.size();
  while (begin < s.size() && !loud(begin)) begin += kWindow;
  while (end > begin && !loud(end >= kWindow ? end - kWindow : 0)) end = end >= kWindow ? end - kWindow : 0;
  begin = begin > kMargin ? begin - kMargin : 0;
  end = std::min(s.size(), end + kMargin);
  return begin < end ? Samples(s.begin() + std::ptrdiff_t(begin), s.begin() + std::ptrdiff_t(end)) : Samples{};
}

// Clips [from, to) spoken as one dictation: each trimmed, a breath of 150 ms between them.
Item joined(const std::vector<Clip>& clips, std::size_t from, std::size_t to) {
  Item item{.kind = "joined"};
  for (std::size_t i = from; i < to; ++i) {
    if (i > from) item.samples.insert(item.samples.end(), kRate * 15 / 100, 0);
    const Samples t = trimmed(clips[i].samples);
    item.samples.insert(item.samples.end(), t.begin(), t.end());
    item.text += (item.text.empty() ? "" : " ") + clips[i].text;
    item.name += (item.name.empty() ? "" : "+") + clips[i].name;
  }
  return item;
}

// Consecutive clips of one voice from `from` joined until the dictation is at least `least`
// seconds long, never past `most`; nothing when the voice's clips run out first.
std::optional<Item> joined_of_length(const std::vector<Clip>& clips, std::size_t from, std::size_t voice_end,
                                     double least, double most) {
  for (std::size_t to = from + 1; to <= voice_end; ++to) {
    Item item = joined(clips, from, to);
    if (seconds_of(item.samples) > most) return std::nullopt;
    if (seconds_of(item.samples) >= least) return item;
  }
  return std::nullopt;
}

std::string length_group(double seconds) {
  if (seconds < 5) return "short (< 5 s)";
  if (seconds <= 10) return "medium (5-10 s)";
  return "long (> 10 s)";
}

std::string mark_group(double mark) {
  char name[32];
  std::snprintf(name, sizeof name, "just past %.1f s", mark);
  return name;
}

std::vector<Item> dictations(const std::vector<Clip>& clips, std::size_t voices, std::size_t limit) {
  std::vector<Item> items;
  for (std::size_t i = 0; i < std::min(limit, clips.size()); ++i) {
    const Clip& c = clips[i];
    items.push_back({.kind = "corpus", .name = c.name, .samples = c.samples, .text = c.text,
                     .group = length_group(seconds_of(c.samples))});
  }
  if (limit < clips.size()) return items;
  const std::size_t per_voice = clips.size() / voices;
  for (std::size_t v = 0; v < voices && per_voice > 0; ++v) {
    const std::size_t begin = v * per_voice, end = begin + per_voice;
    auto add = [&](std::size_t offset, double least, double most) {
      if (begin + offset >= end) return;
      if (auto item = joined_of_length(clips, begin + offset, end, least, most)) {
        item->group = length_group(seconds_of(item->samples));
        items.push_back(std::move(*item));
      }
    };
    add(0, 5.5, 10);
    add(per_voice / 4, 5.5, 10);
    add(per_voice / 2, 15, 30);
    add(per_voice * 3 / 4, 22, 30);
  }
  for (std::size_t v = 0; v < std::min<std::size_t>(voices, 2) && per_voice > 0; ++v) {
    const std::size_t begin = v * per_voice, end = begin + per_voice;
    std::size_t at = begin + per_voice / 8;
    for (double mark : kMarksS) {
      for (double past : kPastS) {
        // Speech that goes on past the cut, cut `past` after the mark counted from its onset
        // (the trimmed clip keeps 50 ms before it); the release follows the cut by the pause.
        auto long_enough = joined_of_length(clips, at, end, mark + past + 1.0, 30);
        if (!long_enough) long_enough = joined_of_length(clips, begin, end, mark + past + 1.0, 30);
        if (!long_enough) continue;
        at = at + 1 < end ? at + 1 : begin;
        Item item{.kind = "mark", .name = long_enough->name, .pause = 100ms, .group = mark_group(mark)};
        const auto cut = std::size_t((0.05 + mark + past - 0.1) * double(kRate));
        item.samples.assign(long_enough->samples.begin(), long_enough->samples.begin() + std::ptrdiff_t(cut));
        items.push_back(std::move(item));
      }
    }
  }
  return items;
}

struct Rates {
  double errors = 0, words = 0;
  void add(const Outcome& o) {
    const double n = double(testsupport::words_of(normalise_words(o.item->text)).size());
    errors += n * o.wer;
    words += n;
  }
  double rate() const { return words > 0 ? errors / words : 0; }
};

void report(const std::vector<Outcome>& done, const std::string& program, const std::vector<std::string>& env) {
  std::map<std::string, Rates> rates;
  std::map<std::string, std::vector<double>> waits;
  std::size_t lost = 0;
  for (const Outcome& o : done) {
    if (!o.item->text.empty()) rates[o.item->kind].add(o);
    if (o.landed) waits[o.item->group].push_back(o.release_to_text_ms);
    else ++lost;
  }
  std::string env_text;
  for (const auto& e : env) env_text += " " + e;
  std::printf("\n== %s%s%s\n", program.c_str(), env_text.empty() ? "" : " with", env_text.c_str());
  std::printf("%zu dictations, %zu with no text in the target\n", done.size(), lost);
  for (const auto& [kind, name] : {std::pair{"corpus", "the corpus"}, std::pair{"joined", "joined clips"}}) {
    auto it = rates.find(kind);
    if (it == rates.end()) continue;
    std::printf("word error rate, %s: %.4f over %.0f words\n", name, it->second.rate(), it->second.words);
  }
  std::printf("%-18s %4s %9s %9s %9s   (release to text, ms)\n", "", "n", "median", "p90", "max");
  std::vector<std::string> order = {length_group(1), length_group(7), length_group(20)};
  for (double mark : kMarksS) order.push_back(mark_group(mark));
  for (const auto& group : order) {
    auto it = waits.find(group);
    if (it == waits.end()) continue;
    const auto& v = it->second;
    std::printf("%-18s %4zu %9.0f %9.0f %9.0f\n", group.c_str(), v.size(), percentile(v, 0.5), percentile(v, 0.9),
                percentile(v, 1.0));
  }
  std::fflush(stdout);
}

// The corpus's clips as 3 s sentences: from 50 ms before the speech's onset, 3 s long.
std::vector<Item> three_second_sentences(const std::vector<Clip>& clips, std::size_t limit) {
  std::vector<Item> items;
  for (const Clip& c : clips) {
    if (items.size() >= limit) break;
    Samples t = trimmed(c.samples);
    if (t.size() < kRate * 3) continue;
    t.resize(kRate * 3);
    items.push_back({.kind = "3s", .name = c.name, .samples = std::move(t), .group = "3 s sentences"});
  }
  return items;
}

// Release to text of each item on one desktop's road; nothing when the road did not open.
template <typename OpenRoad>
std::optional<std::vector<double>> release_to_text(const char* desktop, const std::vector<Item>& items, OpenRoad open) {
  auto road = open();
  if (!road) {
    std::fprintf(stderr, "e2e_dictation_bench: %s: %s\n", desktop, road.error().c_str());
    return std::nullopt;
  }
  std::vector<double> waits;
  for (const Item& item : items) {
    auto d = (*road)->dictate(item.samples, item.pause);
    if (d) waits.push_back(d->release_to_text_ms);
    std::printf("%-5s %-12.12s %6.0f ms  %s\n", desktop, item.name.c_str(), d ? d->release_to_text_ms : -1.0,
                d ? normalise_words(d->text).c_str() : d.error().c_str());
    std::fflush(stdout);
    if (!d && !(*road)->program_running()) break;
  }
  return waits;
}

int side_by_side(const std::vector<Clip>& clips, const fs::path& program, const std::vector<std::string>& env,
                 std::size_t limit) {
  const auto items = three_second_sentences(clips, limit);
  if (items.empty()) usage("the corpus has no clip of 3 s of speech");
  const SandboxOptions options{.model = "open", .program_env = env};
  auto x11 = release_to_text("x11", items, [&] { return Road::open(options, std::nullopt, {}, {}, program); });
  auto sway = release_to_text("sway", items, [&] {
    return SwayRoad::open(options, program, testsupport::in_build(PELZAN_WAYLAND_TEXT_WINDOW));
  });
  std::string env_text;
  for (const auto& e : env) env_text += " " + e;
  std::printf("\n== %s%s%s\n", program.c_str(), env_text.empty() ? "" : " with", env_text.c_str());
  std::printf("release to text of 3 s sentences, ms  %8s %8s %8s %8s\n", "n", "median", "p90", "max");
  for (const auto& [name, waits] : {std::pair{"X11 (Xvfb, openbox)", &x11}, std::pair{"headless sway 1.7", &sway}}) {
    if (!*waits || (*waits)->empty()) {
      std::printf("%-37s %8s\n", name, "none");
      continue;
    }
    const auto& v = **waits;
    std::printf("%-37s %8zu %8.0f %8.0f %8.0f\n", name, v.size(), percentile(v, 0.5), percentile(v, 0.9), percentile(v, 1.0));
  }
  std::fflush(stdout);
  return x11 && sway ? 0 : 1;
}

// ---- first words ---------------------------------------------------------------------------------

// The clip from 10 ms before its first word.
Samples from_first_word(const Samples& s) {
  const std::size_t at = first_loud(s).value_or(0);
  return Samples(s.begin() + std::ptrdiff_t(at > 160 ? at - 160 : 0), s.end());
}

std::string first_word(const std::string& text) {
  const auto w = testsupport::words_of(normalise_words(text));
  return w.empty() ? std::string() : w.front();
}

struct FirstWords {
  std::size_t right = 0, made = 0, missed_plan = 0, no_text = 0;
  Rates rates;
};

// One side of the comparison on one desktop: its road and what its dictations gave per offset.
template <typename R>
struct Side {
  std::string name;
  std::unique_ptr<R> road;
  std::map<int, FirstWords> by_offset;
};

// Each clip said from `offset` ms after the press through `side`'s program: what landed.
template <typename R>
void first_words_dictation(Side<R>& side, const Clip& clip, const Samples& speech, int offset, const char* desktop) {
  R& road = *side.road;
  const std::string before = road.target_text();
  auto hold = planned_hold(road, HoldPlan{.speech = speech, .speech_after_press = Millis(offset - 10)});
  FirstWords& f = side.by_offset[offset];
  ++f.made;
  std::string text;
  std::string missed;
  if (hold) {
    missed = missed_plan(*hold);
    if (!missed.empty()) ++f.missed_plan;
    platform::testing::eventually([&] { return road.target_text() != before; }, 30s);
    std::this_thread::sleep_for(300ms);
    const std::string after = road.target_text();
    text = normalise_words(after.substr(std::min(before.size(), after.size())));
  } else {
    missed = hold.error().substr(0, hold.error().find('\n'));
  }
  if (text.empty()) ++f.no_text;
  Outcome o{.item = nullptr, .landed = !text.empty(), .text = text, .wer = word_error_rate(clip.text, text)};
  Item item{.text = clip.text};
  o.item = &item;
  f.rates.add(o);
  const bool right = !text.empty() && first_word(text) == first_word(clip.text);
  f.right += right;
  std::printf("%-5s %-6s %-12.12s %3d ms  %s  wer %.3f  %s%s%s\n", desktop, side.name.c_str(), clip.name.c_str(), offset,
              right ? "first word right" : "first word WRONG", o.wer, text.c_str(), missed.empty() ? "" : "  [",
              missed.empty() ? "" : (missed + "]").c_str());
  std::fflush(stdout);
  // Each press finds the microphone closed, as a first dictation does.
  std::this_thread::sleep_for(1s);
}

constexpr int kFirstWordOffsets[] = {100, 350};

template <typename R>
void first_words_report(const char* desktop, const std::vector<Side<R>>& sides) {
  std::printf("\n== first words, %s: each clip from 0.1 s and 0.35 s after the press\n", desktop);
  std::printf("%-28s", "");
  for (const auto& side : sides)
    for (int offset : kFirstWordOffsets) std::printf(" %8s %4.2f s", side.name.c_str(), offset / 1000.0);
  std::printf("\n%-28s", "first word right");
  for (const auto& side : sides)
    for (int offset : kFirstWordOffsets) {
      auto it = side.by_offset.find(offset);
      const FirstWords f = it == side.by_offset.end() ? FirstWords{} : it->second;
      std::printf(" %7zu / %-4zu", f.right, f.made);
    }
  std::printf("\n%-28s", "word error rate");
  for (const auto& side : sides)
    for (int offset : kFirstWordOffsets) {
      auto it = side.by_offset.find(offset);
      std::printf(" %13.4f", it == side.by_offset.end() ? 0.0 : it->second.rates.rate());
    }
  std::printf("\n%-28s", "no text / stimulus late");
  for (const auto& side : sides)
    for (int offset : kFirstWordOffsets) {
      auto it = side.by_offset.find(offset);
      const FirstWords f = it == side.by_offset.end() ? FirstWords{} : it->second;
      std::printf(" %7zu / %-4zu", f.no_text, f.missed_plan);
    }
  std::printf("\n");
  std::fflush(stdout);
}

// The two programs' sides on one desktop. `together`: both open at once, the clips made in turn
// on each at each offset, so that the machine's load weighs on both alike; else one side after
// the other (two headless sways in one process do not both take the virtual keyboard's paste).
template <typename R, typename Open>
bool first_words_on(const char* label, const char* desktop, const std::vector<Clip>& clips, bool together, Open open) {
  std::vector<Side<R>> sides;
  for (const char* name : {"before", "after"}) sides.push_back(Side<R>{name, nullptr, {}});
  auto open_side = [&](Side<R>& side) {
    auto road = open(side.name == "before");
    if (!road) {
      std::fprintf(stderr, "e2e_dictation_bench: %s, %s: %s\n", desktop, side.name.c_str(), road.error().c_str());
      return false;
    }
    side.road = std::move(*road);
    return true;
  };
  auto dictate = [&](Side<R>& side, const Clip& clip, const Samples& speech, int offset) {
    if (side.road && side.road->program_running()) first_words_dictation(side, clip, speech, offset, label);
  };
  if (together) {
    for (auto& side : sides)
      if (!open_side(side)) return false;
    for (const Clip& clip : clips) {
      const Samples speech = from_first_word(clip.samples);
      for (int offset : kFirstWordOffsets)
        for (auto& side : sides) dictate(side, clip, speech, offset);
    }
  } else {
    for (auto& side : sides) {
      if (!open_side(side)) return false;
      for (const Clip& clip : clips) {
        const Samples speech = from_first_word(clip.samples);
        for (int offset : kFirstWordOffsets) dictate(side, clip, speech, offset);
      }
      side.road.reset();
    }
  }
  first_words_report(desktop, sides);
  return true;
}

int first_words(const std::vector<Clip>& clips, const fs::path& program, const std::vector<std::string>& env, bool x11,
                bool sway) {
  auto options = [&](bool before) {
    SandboxOptions o{.model = "open", .program_env = env, .mic = MicMode::RealTime};
    if (before) o.program_env.push_back("PELZAN_START_AT_PAGE=1");
    return o;
  };
  bool ok = true;
  if (x11)
    ok &= first_words_on<Road>("x11", "X11 (Xvfb, openbox)", clips, true,
                               [&](bool before) { return Road::open(options(before), std::nullopt, {}, {}, program); });
  if (sway)
    ok &= first_words_on<SwayRoad>("sway", "headless sway 1.7", clips, false, [&](bool before) {
      return SwayRoad::open(options(before), program, testsupport::in_build(PELZAN_WAYLAND_TEXT_WINDOW));
    });
  return ok ? 0 : 1;
}

int run(int argc, char** argv) {
  bool sway = false, first = false, x11_only = false;
  std::vector<std::string> positional, env;
  std::size_t voices = 3, limit = std::size_t(-1);
  std::optional<fs::path> out_file;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(a + " needs a value");
      return argv[++i];
    };
    if (a == "--env") {
      const std::string e = value();
      if (e.find('=') == std::string::npos || e.front() == '=') usage("--env takes NAME=VALUE, not " + e);
      env.push_back(e);
    } else if (a == "--voices" || a == "--limit") {
      const std::string v = value();
      char* end = nullptr;
      const unsigned long n = std::strtoul(v.c_str(), &end, 10);
      if (v.empty() || *end != 0 || n == 0) usage(a + " takes a positive number, not " + v);
      (a == "--voices" ? voices : limit) = n;
    } else if (a == "--out") {
      out_file = value();
    } else if (a == "--sway") {
      sway = true;
    } else if (a == "--first-words") {
      first = true;
    } else if (a == "--x11") {
      x11_only = true;
    } else if (a.starts_with("--")) {
      usage("unknown option " + a);
    } else {
      positional.push_back(a);
    }
  }
  if (positional.size() != 2) usage("a corpus folder and a program are needed");
  const fs::path program = fs::absolute(positional[1]);
  if (::access(program.c_str(), X_OK) != 0) usage(program.string() + " is not a program that can be run");
  const auto clips = read_corpus(positional[0]);
  if (first) {
    const std::vector<Clip> some(clips.begin(), clips.begin() + std::ptrdiff_t(std::min(limit, clips.size())));
    return first_words(some, program, env, !sway, !x11_only);
  }
  if (sway) return side_by_side(clips, program, env, limit == std::size_t(-1) ? 20 : limit);
  const auto items = dictations(clips, voices, limit);

  auto road = Road::open({.model = "open", .program_env = env}, std::nullopt, {}, {}, program);
  if (!road) {
    std::fprintf(stderr, "e2e_dictation_bench: %s\n", road.error().c_str());
    return 1;
  }
  std::ofstream rows;
  if (out_file) {
    rows.open(*out_file);
    rows << "kind\tname\tseconds\tgroup\tlanded\trelease_to_text_ms\twer\treference\ttext\n";
  }
  std::vector<Outcome> done;
  for (const Item& item : items) {
    Outcome o{.item = &item};
    auto d = (*road)->dictate(item.samples, item.pause);
    if (d) {
      o.landed = true;
      o.release_to_text_ms = d->release_to_text_ms;
      o.text = normalise_words(d->text);
    } else {
      std::fprintf(stderr, "%s %s: %s\n", item.kind.c_str(), item.name.c_str(), d.error().c_str());
    }
    o.wer = item.text.empty() ? 0 : word_error_rate(item.text, o.text);
    std::printf("%-6s %-12.12s %5.2f s  %6.0f ms  wer %.3f  %s\n", item.kind.c_str(), item.name.c_str(),
                seconds_of(item.samples), o.landed ? o.release_to_text_ms : -1.0, o.wer, o.text.c_str());
    std::fflush(stdout);
    if (rows.is_open())
      rows << item.kind << '\t' << item.name << '\t' << seconds_of(item.samples) << '\t' << item.group << '\t'
           << o.landed << '\t' << o.release_to_text_ms << '\t' << o.wer << '\t' << normalise_words(item.text) << '\t'
           << o.text << '\n';
    done.push_back(std::move(o));
    if (!d && !(*road)->program_running()) {
      std::fprintf(stderr, "e2e_dictation_bench: the program ended; the report covers the dictations before\n");
      break;
    }
  }
  report(done, program.string(), env);
  return 0;
}

}  // namespace
}  // namespace pelzan::e2e

int main(int argc, char** argv) {
  // Before any thread: sway's Xwayland takes the first free display, so it runs in a private
  // namespace of this process's (without one, --sway reports that sway cannot run here).
  (void)pelzan::e2e::enter_private_desktop_namespace();
  return pelzan::e2e::run(argc, argv);
}
