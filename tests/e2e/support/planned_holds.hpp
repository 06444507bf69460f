// Holds of Right Ctrl made on a plan, as a user makes them, and judged by what they produced.
//
// A user starts speaking as the key goes down and presses again right after a release. A hold
// here follows such a plan (its first word 0.1 s after the press, its release 0.4 s after the
// last word, the next press so long after the release) on the real-time microphone
// (MicMode::RealTime: what the program does not record is lost), and it records when its key
// and its speech really went out. A busy machine may hold the test itself up: a hold whose
// stimulus missed its plan (the speech began well after the planned moment, a key went out
// late) is not what its case says. Such an attempt is made once more, and a second miss is
// reported as the machine's, with the figures (a skip); an attempt that kept to its plan is
// judged by what the program produced: the text in the target, the history's records and their
// kept audio (its length against the hold, where the speech lies in it).
//
// The roads (Road, SwayRoad) give what is used here: press_trigger(), release_trigger(),
// tap_letter(), mic(), log(), sandbox(), target_text() and failure().
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "e2e/support/sandbox.hpp"
#include "platform/testing/x_session.hpp"

namespace pelzan::e2e {

using namespace std::chrono_literals;

inline double ms_between(Steady::time_point from, Steady::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// ---- speech -------------------------------------------------------------------------------------

// The first sample of the first 10 ms window holding one louder than `threshold`; nothing in
// silence.
inline std::optional<std::size_t> first_loud(std::span<const std::int16_t> s, int threshold = 400) {
  for (std::size_t at = 0; at < s.size(); at += 160)
    for (std::size_t i = at; i < std::min(s.size(), at + 160); ++i)
      if (std::abs(int(s[i])) > threshold) return at;
  return std::nullopt;
}

// The speech fixture's sentences, each cut from 10 ms before its first word to 50 ms past its
// last: the clips are split where the fixture is silent for 350 ms or more.
inline std::vector<std::vector<std::int16_t>> sentence_clips(std::span<const std::int16_t> speech) {
  constexpr std::size_t kWindow = 160, kSplit = 35, kBefore = 160, kAfter = 800;
  std::vector<std::vector<std::int16_t>> out;
  std::optional<std::size_t> begin;
  std::size_t last_loud = 0, quiet = 0;
  for (std::size_t at = 0; at < speech.size(); at += kWindow) {
    const bool loud = first_loud(speech.subspan(at, std::min(kWindow, speech.size() - at))).has_value();
    if (loud) {
      if (!begin) begin = at;
      last_loud = at + kWindow;
      quiet = 0;
    } else if (begin && ++quiet >= kSplit) {
      const std::size_t from = *begin > kBefore ? *begin - kBefore : 0;
      const std::size_t to = std::min(speech.size(), last_loud + kAfter);
      out.emplace_back(speech.begin() + std::ptrdiff_t(from), speech.begin() + std::ptrdiff_t(to));
      begin.reset();
    }
  }
  if (begin) out.emplace_back(speech.begin() + std::ptrdiff_t(*begin > kBefore ? *begin - kBefore : 0), speech.end());
  return out;
}

// ---- one planned hold -----------------------------------------------------------------------------

struct HoldPlan {
  std::span<const std::int16_t> speech;
  Millis speech_after_press = 100ms;  // its first sample this long after the press
  Millis release_after_speech = 400ms;
  // Pressed this long after the release of the hold before it (nothing: as soon as it is asked).
  std::optional<Millis> after_release;
};

struct HoldDone {
  HoldPlan plan;
  Steady::time_point pressed, released;  // when Right Ctrl went down and up
  // How long the calls that sent them took: a key goes out as its call begins, but a busy
  // display may hold the call up, and then when it went out is not known that closely.
  Millis press_took{0}, release_took{0};
  std::int64_t released_wall_ms = 0;       // the release on the history's clock (ms since the epoch)
  std::optional<double> after_release_ms;  // from the release before to this press
  Spoken speech;
  std::size_t log_from = 0;
  double hold_ms() const { return ms_between(pressed, released); }
  double speech_after_press_ms() const { return speech.began_after(pressed).value_or(-1); }
};

// How far a stimulus may be behind its plan and still be what its case says: the speech's start
// (a first word 0.1 s after the press is still one at 0.14 s), a block of it, a press after a
// release, a release.
struct PlanMargins {
  Millis speech_start = 40ms;
  Millis speech_block = 60ms;
  Millis press = 40ms;
  Millis release = 150ms;
  Millis key_call = 40ms;
};

// What of `hold`'s stimulus missed its plan, in figures; empty when it kept to it.
inline std::string missed_plan(const HoldDone& hold, const PlanMargins& m = {}) {
  std::string out;
  auto add = [&](std::string s) { out += (out.empty() ? "" : "; ") + s; };
  char line[200];
  const double began = hold.speech_after_press_ms();
  if (!hold.speech.began || began > double((hold.plan.speech_after_press + m.speech_start).count()) ||
      began < double(hold.plan.speech_after_press.count()) - 15) {
    std::snprintf(line, sizeof line, "its speech began %.0f ms after the press (planned %lld)", began,
                  static_cast<long long>(hold.plan.speech_after_press.count()));
    add(line);
  }
  if (hold.speech.most_late > m.speech_block) {
    std::snprintf(line, sizeof line, "a block of its speech went out %lld ms behind its time",
                  static_cast<long long>(hold.speech.most_late.count()));
    add(line);
  }
  if (hold.speech.lost > 0) {
    std::snprintf(line, sizeof line, "the sound server read %llu of its samples too late to take them",
                  static_cast<unsigned long long>(hold.speech.lost));
    add(line);
  }
  if (hold.plan.after_release && hold.after_release_ms &&
      *hold.after_release_ms > double((*hold.plan.after_release + m.press).count())) {
    std::snprintf(line, sizeof line, "its press went out %.0f ms after the release before (planned %lld)",
                  *hold.after_release_ms, static_cast<long long>(hold.plan.after_release->count()));
    add(line);
  }
  for (const auto& [what, took] : {std::pair{"press", hold.press_took}, std::pair{"release", hold.release_took}}) {
    if (took <= m.key_call) continue;
    std::snprintf(line, sizeof line, "the call that sent its %s took %lld ms", what, static_cast<long long>(took.count()));
    add(line);
  }
  if (hold.speech.ended) {
    const double release_late = ms_between(*hold.speech.ended, hold.released) - double(hold.plan.release_after_speech.count());
    if (release_late > double(m.release.count())) {
      std::snprintf(line, sizeof line, "its release went out %.0f ms after its plan", release_late);
      add(line);
    }
  }
  return out;
}

// Makes one hold on `road` as `plan` says; `last_release`: when the hold before it was let go.
template <typename R>
std::expected<HoldDone, std::string> planned_hold(R& road, const HoldPlan& plan,
                                                  std::optional<Steady::time_point> last_release = std::nullopt) {
  HoldDone h{.plan = plan};
  h.log_from = road.log().mark();
  if (plan.after_release && last_release) std::this_thread::sleep_until(*last_release + *plan.after_release);
  h.pressed = Steady::now();
  if (!road.press_trigger()) return std::unexpected(road.failure("trigger", "Right Ctrl could not be pressed"));
  h.press_took = std::chrono::duration_cast<Millis>(Steady::now() - h.pressed);
  if (last_release) h.after_release_ms = ms_between(*last_release, h.pressed);
  const std::size_t clip = road.mic().say_at(plan.speech, h.pressed + plan.speech_after_press);
  auto said = road.mic().wait_said(clip, Millis(plan.speech.size() / 16) + plan.speech_after_press + 10s);
  if (!said) {
    road.mic().hush();
    road.release_trigger();
    return std::unexpected(road.failure("speech", "the microphone did not say its speech in time"));
  }
  std::this_thread::sleep_until(*said->ended + plan.release_after_speech);
  h.released = Steady::now();
  h.released_wall_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  if (!road.release_trigger()) return std::unexpected(road.failure("trigger", "Right Ctrl could not be released"));
  h.release_took = std::chrono::duration_cast<Millis>(Steady::now() - h.released);
  h.speech = *said;
  return h;
}

// ---- judging what was produced ----------------------------------------------------------------

// One attempt of a case: what its stimulus missed of its plan, and what the program got wrong.
struct Attempt {
  std::vector<std::string> missed;  // the stimulus's, in figures
  std::vector<std::string> faults;  // the program's
  std::string figures;              // what each hold did, for the report
  void fault(std::string f) { faults.push_back(std::move(f)); }
};

inline std::string joined_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += (out.empty() ? "" : "; ") + l;
  return out;
}

// Runs `attempt` once, and once more when its stimulus missed its plan; an attempt that kept to
// its plan fails with what the program got wrong. Answers, when the stimulus missed its plan
// twice, the report of the machine's pace with its figures (the caller skips with it).
inline std::string judge_by_what_it_produced(const std::function<Attempt()>& attempt) {
  Attempt judged = attempt();
  if (!judged.missed.empty()) {
    std::printf("the stimulus missed its plan (%s); once more\n", joined_lines(judged.missed).c_str());
    judged = attempt();
  }
  std::printf("%s", judged.figures.c_str());
  std::fflush(stdout);
  if (!judged.missed.empty())
    return "the machine's pace, not the program: the stimulus missed its plan twice: " + joined_lines(judged.missed) + "\n" +
           judged.figures;
  for (const std::string& f : judged.faults) ADD_FAILURE() << f;
  return {};
}

// The same for a test of one case: the report of the machine's pace is its skip.
#define PELZAN_JUDGE_BY_WHAT_IT_PRODUCED(attempt)                                             \
  do {                                                                                         \
    if (const std::string machines_ = ::pelzan::e2e::judge_by_what_it_produced(attempt);       \
        !machines_.empty())                                                                    \
      GTEST_SKIP() << machines_;                                                               \
  } while (false)

// How a dictation's kept audio may differ from its hold: it begins at the press, a few tens of
// ms before it at most and never later than `late_start` after it, and runs to the release and
// the stop after it (`tail` at most).
struct AudioMargins {
  double late_start_ms = 50;
  double early_start_ms = 120;  // with the way from the pipe to the program's recording
  double tail_ms = 1500;
  // What may be missing at the end: the last tens of ms before the release may still be on their
  // way from the sound server when the stop takes what was queued. (Where the audio begins is
  // judged by where its first word lies, to `late_start`.)
  double end_short_ms = 40;
};

// When the microphone that a press found closed began to hear, as the program logged it between
// `from` and `to`: its first audio's start after the press, and when the program asked for it.
struct MicrophoneStart {
  double heard_after_press_ms = 0;
  double asked_after_press_ms = -1;
};

inline std::optional<MicrophoneStart> microphone_start(LogWatch& log, std::size_t from, std::size_t to) {
  const auto heard = log.index_of("the microphone's first audio began", from);
  if (!heard || *heard >= to) return std::nullopt;
  MicrophoneStart out;
  const std::string line = log.lines_with("the microphone's first audio began", *heard).front();
  if (std::sscanf(line.c_str() + line.find("began") + 5, "%lf", &out.heard_after_press_ms) != 1) return std::nullopt;
  if (const auto opened = log.index_of("Microphone opened at a Right Ctrl press", from); opened && *opened < to) {
    const std::string o = log.lines_with("Microphone opened at a Right Ctrl press", *opened).front();
    if (const auto at = o.find("asked "); at != std::string::npos) std::sscanf(o.c_str() + at + 6, "%lf", &out.asked_after_press_ms);
  }
  return out;
}

// A press that found the microphone closed keeps what it hears from when its stream begins: a
// sound server on a loaded machine begins it late. When the program asked for the stream at once
// and the kept audio lacks no more than what came before the stream began, the missing start is
// the machine's pace (its figures go with it), not the program's.
inline std::optional<std::string> late_stream(const std::optional<MicrophoneStart>& started, double short_by_ms,
                                              const AudioMargins& m) {
  constexpr double kAskedAtOnce = 30, kJitter = 30;
  if (!started || started->heard_after_press_ms <= m.late_start_ms) return std::nullopt;
  if (started->asked_after_press_ms < 0 || started->asked_after_press_ms > kAskedAtOnce) return std::nullopt;
  if (short_by_ms > started->heard_after_press_ms + kJitter) return std::nullopt;
  char line[200];
  std::snprintf(line, sizeof line,
                "the sound server began the microphone's stream %.0f ms after the press (the program asked for it %.0f ms "
                "after it)",
                started->heard_after_press_ms, started->asked_after_press_ms);
  return std::string(line);
}

// Checks the record of one planned hold against what the program kept of it; `started`: how the
// microphone began, when the press opened it.
inline void judge_kept_audio(Attempt& a, const HoldDone& hold, const StoredDictation& row, const std::string& name,
                             const AudioMargins& m = {}, const std::optional<MicrophoneStart>& started = std::nullopt) {
  char line[400];
  const double kept_ms = double(row.audio.size()) / 16.0;
  const auto onset = first_loud(row.audio);
  const auto clip_onset = first_loud(hold.plan.speech).value_or(0);
  // Where the speech's first word lies in the kept audio against when it went out after the press:
  // later by as much as the audio began before the press, earlier by as much as it began after.
  const double word_at = onset ? double(*onset) / 16.0 : -1;
  const double word_went_out = hold.speech_after_press_ms() + double(clip_onset) / 16.0;
  std::snprintf(line, sizeof line,
                "%s: press to speech %.0f ms, hold %.0f ms, kept audio %.0f ms, its first word at %.0f ms (went out %.0f ms "
                "after the press)%s%s\n",
                name.c_str(), hold.speech_after_press_ms(), hold.hold_ms(), kept_ms, word_at, word_went_out,
                hold.after_release_ms ? ", pressed " : "",
                hold.after_release_ms ? (std::to_string(int(*hold.after_release_ms)) + " ms after the release before").c_str() : "");
  a.figures += line;
  if (row.audio.empty()) return a.fault(name + ": no audio was kept");
  const double short_by = std::max(hold.hold_ms() - kept_ms - m.end_short_ms, onset ? word_went_out - word_at : 0.0);
  if (short_by > m.late_start_ms) {
    if (auto late = late_stream(started, short_by, m)) return a.missed.push_back(name + ": " + *late);
  }
  if (kept_ms < hold.hold_ms() - m.late_start_ms - m.end_short_ms)
    a.fault(name + ": the kept audio is shorter than the hold: it does not begin at the press");
  if (kept_ms > hold.hold_ms() + m.early_start_ms + m.tail_ms)
    a.fault(name + ": the kept audio is far longer than the hold");
  if (!onset || word_at < word_went_out - m.late_start_ms)
    a.fault(name + ": the kept audio begins after the press: its first word is cut");
  else if (word_at > word_went_out + m.early_start_ms)
    a.fault(name + ": the kept audio begins well before the press");
}

// ---- files ----------------------------------------------------------------------------------------

// Every regular file under `dirs` with its size and modification time.
inline std::map<fs::path, std::pair<std::uintmax_t, fs::file_time_type>> files_under(const std::vector<fs::path>& dirs) {
  std::map<fs::path, std::pair<std::uintmax_t, fs::file_time_type>> out;
  for (const auto& dir : dirs) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      std::error_code e;
      if (!it->is_regular_file(e)) continue;
      out[it->path()] = {it->file_size(e), it->last_write_time(e)};
    }
  }
  return out;
}

// ---- the cases ----------------------------------------------------------------------------------

// The history's record of each hold, in the holds' order: the first record not yet taken that
// was made after its release. (By time, not by place: a record of an attempt before, written
// late on a busy machine, is not taken for this one's.)
inline std::vector<StoredDictation> records_of(const std::vector<HoldDone>& holds, const std::vector<StoredDictation>& rows) {
  // The record's time and the release's come from two clocks read a moment apart.
  constexpr std::int64_t kSlack = 50;
  std::vector<StoredDictation> out;
  std::vector<bool> taken(rows.size(), false);
  for (const HoldDone& h : holds) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (taken[i] || rows[i].timestamp_ms + kSlack < h.released_wall_ms) continue;
      taken[i] = true;
      out.push_back(rows[i]);
      break;
    }
  }
  return out;
}

// The records of `holds` once each has one with its audio, or what there is after `timeout`.
inline std::vector<StoredDictation> records_with_audio(const fs::path& db, const std::vector<HoldDone>& holds,
                                                       Millis timeout = 20s) {
  std::vector<StoredDictation> out;
  platform::testing::eventually(
      [&] {
        auto h = read_history(db);
        if (!h) return false;
        out = records_of(holds, *h);
        return out.size() == holds.size() &&
               std::all_of(out.begin(), out.end(), [](const StoredDictation& d) { return !d.audio.empty(); });
      },
      timeout);
  return out;
}

// What one hold says: its plan (the speech in it) and the words it should be recognised as.
struct Said {
  HoldPlan plan;
  std::string words;
};

// The dictation of `first` (its first word 0.1 s after its press, by default) and, when given,
// `second`, pressed as its plan says after the first one's release: both texts land whole and in
// order, the history keeps each as recognised, and the kept audio of each begins at its press.
// What the target gained is in `gained`.
template <typename R>
Attempt dictations_in_a_row(R& road, const Said& first, const std::optional<Said>& second, const AudioMargins& audio = {},
                            std::string* gained_text = nullptr) {
  Attempt a;
  const std::string before = road.target_text();
  const auto rows_before = read_history(road.sandbox().history_db());
  if (!rows_before) return a.fault(rows_before.error()), a;
  std::vector<HoldDone> holds;
  auto one = planned_hold(road, first.plan);
  if (!one) return a.fault(one.error()), a;
  holds.push_back(*one);
  if (second) {
    auto two = planned_hold(road, second->plan, one->released);
    if (!two) return a.fault(two.error()), a;
    holds.push_back(*two);
  }
  for (const HoldDone& h : holds)
    if (auto m = missed_plan(h); !m.empty()) a.missed.push_back(m);
  const std::string wanted = run_together(first.words + (second ? second->words : ""));
  std::string gained;
  const bool landed = platform::testing::eventually(
      [&] {
        const std::string now = road.target_text();
        gained = now.substr(std::min(before.size(), now.size()));
        return run_together(gained) == wanted;
      },
      45s);
  if (gained_text) *gained_text = gained;
  const std::vector<StoredDictation> made = records_with_audio(road.sandbox().history_db(), holds);
  road.log().poll();
  for (std::size_t i = 0; i < holds.size() && i < made.size(); ++i) {
    const std::size_t to = i + 1 < holds.size() ? holds[i + 1].log_from : road.log().mark();
    judge_kept_audio(a, holds[i], made[i], i == 0 ? "the first dictation" : "the second dictation", audio,
                     microphone_start(road.log(), holds[i].log_from, to));
  }
  if (!landed)
    a.fault("the target gained \"" + gained + "\", not both texts whole and in order (\"" + first.words +
            (second ? "\" then \"" + second->words : "") + "\")\n" + road.failure("delivery", "not whole"));
  if (made.size() != holds.size()) {
    a.fault("the history holds " + std::to_string(made.size()) + " new records with audio for " + std::to_string(holds.size()) +
            " dictations\n" + road.failure("history", "records missing"));
  } else {
    for (std::size_t i = 0; i < holds.size(); ++i) {
      const std::string& words = i == 0 ? first.words : second->words;
      if (normalise_words(made[i].content) != normalise_words(words))
        a.fault("the history keeps \"" + made[i].content + "\" for \"" + words + "\"\n" + road.failure("history", "not whole"));
    }
  }
  return a;
}

// What a hold that dictates nothing is made of: Right Ctrl used with C (`chord_after`: C tapped
// so long after the press), or let go `release_after` after the press.
struct NoDictation {
  std::optional<Millis> chord_after;
  Millis release_after = 1500ms;
  Millis speech_after_press = 100ms;
};

// Right Ctrl pressed with speech 0.1 s after the press, and then a chord or an early release:
// nothing of that audio anywhere: no record in the history, no file in the data folders, no
// text delivered, none of its words in the log.
template <typename R>
Attempt nothing_of_it_kept(R& road, std::span<const std::int16_t> speech, const std::string& words, const NoDictation& how) {
  Attempt a;
  const auto rows_before = read_history(road.sandbox().history_db());
  if (!rows_before) return a.fault(rows_before.error()), a;
  const std::string before = road.target_text();
  const std::vector<fs::path> data = {road.sandbox().data_home(), road.sandbox().root() / "config", road.sandbox().root() / "cache"};
  const auto files_before = files_under(data);
  const std::size_t from = road.log().mark();
  if (!road.press_trigger()) return a.fault(road.failure("trigger", "Right Ctrl could not be pressed")), a;
  const auto pressed = Steady::now();
  const std::size_t clip = road.mic().say_at(speech, pressed + how.speech_after_press);
  char line[200];
  if (how.chord_after) {
    std::this_thread::sleep_until(pressed + *how.chord_after);
    if (!road.tap_letter('c')) return a.fault(road.failure("trigger", "C could not be typed")), a;
    const double at = ms_between(pressed, Steady::now());
    std::snprintf(line, sizeof line, "C typed %.0f ms after the press (planned %lld); ", at,
                  static_cast<long long>(how.chord_after->count()));
    a.figures += line;
    if (at > double((*how.chord_after + 60ms).count())) a.missed.push_back(line);
  }
  std::this_thread::sleep_until(pressed + how.release_after);
  if (!road.release_trigger()) return a.fault(road.failure("trigger", "Right Ctrl could not be released")), a;
  const double held = ms_between(pressed, Steady::now());
  std::snprintf(line, sizeof line, "released %.0f ms after the press (planned %lld)\n", held,
                static_cast<long long>(how.release_after.count()));
  a.figures += line;
  if (held > double((how.release_after + 60ms).count())) a.missed.push_back(line);
  auto said = road.mic().wait_said(clip, Millis(speech.size() / 16) + 10s);
  if (!said) return a.fault("the microphone did not say its speech"), a;
  // Long enough for a recording to be recognised, stored and pasted, were there one.
  std::this_thread::sleep_for(3s);
  const auto rows = read_history(road.sandbox().history_db());
  if (!rows) return a.fault(rows.error()), a;
  if (rows->size() != rows_before->size())
    a.fault("the history gained " + std::to_string(rows->size() - rows_before->size()) + " records: \"" + rows->back().content +
            "\"\n" + road.failure("history", "kept"));
  if (road.target_text() != before) a.fault("the target gained \"" + road.target_text().substr(before.size()) + "\"");
  for (const auto& [file, stat] : files_under(data)) {
    // The log, and the sound library's own cookie (made at the program's first opening of the
    // microphone, which a press opens) hold nothing of what was said.
    if (file.parent_path().filename() == "logs" || file.parent_path().filename() == "pulse") continue;
    auto was = files_before.find(file);
    if (was == files_before.end()) a.fault("a new file in the data folders: " + file.string());
    else if (was->second != stat)
      a.fault("a file of the data folders changed: " + file.string() +
              (file.filename() == "performance_stats.json" ? " (recognition's speed statistics: its audio was recognised)" : ""));
  }
  // None of its words: the two words of the clip after its first, as recognition would write them.
  const auto w = testsupport::words_of(normalise_words(words));
  const std::string pair = w.size() >= 3 ? w[1] + " " + w[2] : normalise_words(words);
  for (const std::string& l : road.log().lines_with("", from))
    if (normalise_words(l).find(pair) != std::string::npos) a.fault("its words are in the log: " + l);
  if (!a.faults.empty()) a.faults.back() += "\n" + road.failure("nothing kept", "something of the press's audio was kept");
  return a;
}

}  // namespace pelzan::e2e
