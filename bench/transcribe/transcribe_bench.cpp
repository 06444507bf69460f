// The recognition library on a loaded model.
//
// SessionInitFree: transcribe_session_init and transcribe_session_free with the model's pool
// of ready decoders in its steady state (aim: under 5 ms). DecoderLoad: what one decoder costs
// to load, which a session cost whenever no ready decoder was there.
// Recognition: whole-utterance runs of the shipped English model (language model) on the
// committed speech fixtures; "rtf" is decode time over audio time, "wer" the word error rate
// of the text against the fixture's sentences. StreamFinalize: a stream fed the fixture in
// 100 ms pieces (untimed), then its finalize, which a dictation waits for after the key is
// released; "rtf" is the finalize's time over the audio's.
// SegmentedRelease/N: the segmented channel's runs over an utterance of N seconds of
// continuous speech (the fixtures one after another): segments of at most 15 s, a partial run
// every 0.25 s of audio, then each segment's final run; "release_ms" is the time of the last
// final, from the last audio to the final text, "partial_ms" the mean time of a partial, and
// "lag_max_ms" how far the recognition fell behind the microphone at worst: with the audio
// arriving in real time and one run at a time, the latest a run ended after its last sample
// was heard.
// StreamRelease/N: a stream fed the same utterance in 100 ms pieces, then its finalize;
// "lag_max_ms" as above for its feeds.
// "lag_max_ms_rtf_0_3" is the same with the runs' times scaled to a machine whose decoder's
// real-time factor is 0.3 (the search again of an utterance's start runs on a second decoder,
// beside the runs, and counts in neither).
// Corpus: when TRANSCRIBE_BENCH_CORPUS names a folder written by bench/transcribe/make-corpus,
// the word error rates of a whole pass, a run at once and the segmented channel's road in real
// time, and the road's release to text by length and against the marks (see Corpus below).
// MarkRelease/N: releases just past each mark on the road (see below).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "../common/percentile.hpp"
#include "support/speech.hpp"
#include "transcribe.h"

namespace fs = std::filesystem;
using namespace pelzan;
using bench::percentile;

namespace {

fs::path shipped_english_model() {
  return fs::path(PELZAN_BINARY_DIR) / "resources" / "models" / "pocketsphinx-en-us-F32.gguf";
}

struct Fixture {
  const char* name;
  fs::path wav;
  fs::path sentences;
};

const std::vector<Fixture>& fixtures() {
  static const std::vector<Fixture> all = {
      {"speech", fs::path(PELZAN_TEST_DATA_DIR) / "speech" / "sentences.wav",
       fs::path(PELZAN_TEST_DATA_DIR) / "speech" / "sentences.txt"},
      {"dictation", fs::path(PELZAN_SOURCE_DIR) / "tests" / "e2e" / "data" / "dictation.wav",
       fs::path(PELZAN_SOURCE_DIR) / "tests" / "e2e" / "data" / "sentences.txt"},
  };
  return all;
}

std::string sentences_of(const fs::path& file) {
  std::ifstream in(file);
  std::string out;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out += (out.empty() ? "" : " ") + line;
  }
  return out;
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "transcribe_bench: %s\n", what.c_str());
  std::exit(1);
}

transcribe_model* load(const fs::path& path) {
  static const transcribe_status ready = transcribe_init_backends_default();
  if (ready != TRANSCRIBE_STATUS_OK) fail("no CPU backend");
  transcribe_model_load_params params;
  transcribe_model_load_params_init(&params);
  transcribe_model* model = nullptr;
  if (transcribe_model_load_file(path.c_str(), &params, &model) != TRANSCRIBE_STATUS_OK) fail("cannot load " + path.string());
  return model;
}

transcribe_session* session_of(transcribe_model* model) {
  transcribe_session_params params;
  transcribe_session_params_init(&params);
  transcribe_session* session = nullptr;
  if (transcribe_session_init(model, &params, &session) != TRANSCRIBE_STATUS_OK) fail("no session");
  return session;
}

void SessionInitFree(benchmark::State& state) {
  transcribe_model* model = load(shipped_english_model());
  // The pool's steady state: a session made and ended, and the spare its making asked for
  // loaded meanwhile.
  transcribe_session_free(session_of(model));
  std::this_thread::sleep_for(std::chrono::seconds(3));
  for (auto _ : state) {
    transcribe_session* session = session_of(model);
    benchmark::DoNotOptimize(session);
    transcribe_session_free(session);
  }
  transcribe_model_free(model);
}
BENCHMARK(SessionInitFree)->Unit(benchmark::kMicrosecond);

void DecoderLoad(benchmark::State& state) {
  for (auto _ : state) {
    transcribe_model* model = load(shipped_english_model());
    state.PauseTiming();
    transcribe_model_free(model);
    state.ResumeTiming();
  }
}
BENCHMARK(DecoderLoad)->Unit(benchmark::kMillisecond)->Iterations(3);

// One speech fixture decoded by a session of the shipped English model: the benchmark's audio,
// the words it should give, and the session, freed with its model at the end.
struct FixtureRun {
  explicit FixtureRun(benchmark::State& state) {
    const Fixture& fixture = fixtures()[static_cast<std::size_t>(state.range(0))];
    state.SetLabel(fixture.name);
    name = fixture.name;
    auto read = testsupport::read_wav_f32(fixture.wav);
    if (!read) fail(read.error());
    audio = std::move(*read);
    reference = sentences_of(fixture.sentences);
    model = load(shipped_english_model());
    session = session_of(model);
  }
  ~FixtureRun() {
    transcribe_session_free(session);
    transcribe_model_free(model);
  }
  FixtureRun(const FixtureRun&) = delete;
  FixtureRun& operator=(const FixtureRun&) = delete;
  double seconds() const { return double(audio.size()) / 16000.0; }

  const char* name = "";
  std::vector<float> audio;
  std::string reference;
  transcribe_model* model = nullptr;
  transcribe_session* session = nullptr;
};

void Recognition(benchmark::State& state) {
  FixtureRun run(state);
  transcribe_session* session = run.session;
  const auto& audio = run.audio;
  transcribe_run_params params;
  transcribe_run_params_init(&params);
  double decode_s = 0, audio_s = 0;
  std::string text;
  for (auto _ : state) {
    const auto started = std::chrono::steady_clock::now();
    if (transcribe_run(session, audio.data(), static_cast<int32_t>(audio.size()), &params) != TRANSCRIBE_STATUS_OK)
      fail("run failed");
    decode_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    audio_s += run.seconds();
    text = transcribe_full_text(session);
  }
  state.counters["rtf"] = decode_s / audio_s;
  state.counters["wer"] = testsupport::word_error_rate(run.reference, text);
  std::fprintf(stderr, "[%s] %s\n", run.name, text.c_str());
}
BENCHMARK(Recognition)->DenseRange(0, 1)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void StreamFinalize(benchmark::State& state) {
  FixtureRun run(state);
  transcribe_session* session = run.session;
  const auto& audio = run.audio;
  transcribe_run_params run_params;
  transcribe_run_params_init(&run_params);
  transcribe_stream_params params;
  transcribe_stream_params_init(&params);
  transcribe_stream_update update;
  transcribe_stream_update_init(&update);
  double finalize_s = 0, audio_s = 0;
  std::string text;
  for (auto _ : state) {
    state.PauseTiming();
    if (transcribe_stream_begin(session, &run_params, &params) != TRANSCRIBE_STATUS_OK) fail("no stream");
    for (std::size_t at = 0; at < audio.size(); at += 1600) {
      const auto n = static_cast<int32_t>(std::min<std::size_t>(1600, audio.size() - at));
      if (transcribe_stream_feed(session, audio.data() + at, n, &update) != TRANSCRIBE_STATUS_OK) fail("feed failed");
    }
    state.ResumeTiming();
    const auto started = std::chrono::steady_clock::now();
    if (transcribe_stream_finalize(session, &update) != TRANSCRIBE_STATUS_OK) fail("finalize failed");
    finalize_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    audio_s += run.seconds();
    text = transcribe_full_text(session);
  }
  state.counters["rtf"] = finalize_s / audio_s;
  state.counters["wer"] = testsupport::word_error_rate(run.reference, text);
}
BENCHMARK(StreamFinalize)->DenseRange(0, 1)->Unit(benchmark::kMillisecond)->Iterations(4);

// N seconds of continuous speech: the speech fixtures one after another, cut at N s.
std::vector<float> utterance_of(double seconds) {
  std::vector<float> all;
  for (const Fixture& f : fixtures()) {
    auto read = testsupport::read_wav_f32(f.wav);
    if (!read) fail(read.error());
    all.insert(all.end(), read->begin(), read->end());
  }
  const auto wanted = static_cast<std::size_t>(seconds * 16000);
  std::vector<float> out;
  while (out.size() < wanted) out.insert(out.end(), all.begin(), all.end());
  out.resize(wanted);
  return out;
}

constexpr std::size_t kPartialEvery = 4000;        // 0.25 s
constexpr std::size_t kSegmentMax = 16000 * 15;    // the hard threshold

double ms_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

// A worker that takes the recognition runs one at a time, each due when the microphone has
// heard its last sample: how far behind the microphone its runs end.
struct Lag {
  double free_at_ms = 0;  // when the worker is done with the runs so far
  double worst_ms = 0;
  void ran(std::size_t heard_samples, double took_ms) {
    const double due = double(heard_samples) / 16.0;
    free_at_ms = std::max(free_at_ms, due) + took_ms;
    worst_ms = std::max(worst_ms, free_at_ms - due);
  }
};

void SegmentedRelease(benchmark::State& state) {
  const auto audio = utterance_of(double(state.range(0)));
  transcribe_model* model = load(shipped_english_model());
  transcribe_session* session = session_of(model);
  transcribe_run_params params;
  transcribe_run_params_init(&params);
  double release_ms = 0, partial_ms = 0, lag_ms = 0, slow_lag_ms = 0;
  std::size_t partials = 0, releases = 0;
  // This machine's real-time factor, from a run at once over the utterance: the runs' times
  // scaled to a machine whose factor is 0.3 give "lag_max_ms_rtf_0_3".
  const auto t0 = std::chrono::steady_clock::now();
  if (transcribe_run(session, audio.data(), static_cast<int32_t>(audio.size()), &params) != TRANSCRIBE_STATUS_OK)
    fail("run failed");
  const double slow = 0.3 / std::max(1e-3, ms_since(t0) / (double(audio.size()) / 16.0));
  for (auto _ : state) {
    state.PauseTiming();
    Lag lag, slow_lag;
    for (std::size_t start = 0; start < audio.size(); start += kSegmentMax) {
      const std::size_t length = std::min(kSegmentMax, audio.size() - start);
      const float* segment = audio.data() + start;
      for (std::size_t n = kPartialEvery; n < length; n += kPartialEvery) {
        const auto t = std::chrono::steady_clock::now();
        if (transcribe_run_partial(session, segment, static_cast<int32_t>(n), &params) != TRANSCRIBE_STATUS_OK)
          fail("partial run failed");
        const double took = ms_since(t);
        partial_ms += took;
        lag.ran(start + n, took);
        slow_lag.ran(start + n, took * slow);
        ++partials;
      }
      const bool last = start + length == audio.size();
      if (last) state.ResumeTiming();
      const auto t = std::chrono::steady_clock::now();
      if (transcribe_run(session, segment, static_cast<int32_t>(length), &params) != TRANSCRIBE_STATUS_OK)
        fail("final run failed");
      const double took = ms_since(t);
      lag.ran(start + length, took);
      slow_lag.ran(start + length, took * slow);
      if (last) {
        release_ms += took;
        ++releases;
      }
    }
    lag_ms = std::max(lag_ms, lag.worst_ms);
    slow_lag_ms = std::max(slow_lag_ms, slow_lag.worst_ms);
  }
  state.counters["release_ms"] = release_ms / double(std::max<std::size_t>(releases, 1));
  state.counters["partial_ms"] = partial_ms / double(std::max<std::size_t>(partials, 1));
  state.counters["lag_max_ms"] = lag_ms;
  state.counters["lag_max_ms_rtf_0_3"] = slow_lag_ms;
  transcribe_session_free(session);
  transcribe_model_free(model);
}
BENCHMARK(SegmentedRelease)->Arg(3)->Arg(15)->Arg(40)->Arg(60)->Unit(benchmark::kMillisecond)->Iterations(3);

void StreamRelease(benchmark::State& state) {
  const auto audio = utterance_of(double(state.range(0)));
  transcribe_model* model = load(shipped_english_model());
  transcribe_session* session = session_of(model);
  transcribe_run_params run_params;
  transcribe_run_params_init(&run_params);
  transcribe_stream_params params;
  transcribe_stream_params_init(&params);
  transcribe_stream_update update;
  transcribe_stream_update_init(&update);
  double release_ms = 0, lag_ms = 0;
  std::size_t releases = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Lag lag;
    if (transcribe_stream_begin(session, &run_params, &params) != TRANSCRIBE_STATUS_OK) fail("no stream");
    for (std::size_t at = 0; at < audio.size(); at += 1600) {
      const auto n = static_cast<int32_t>(std::min<std::size_t>(1600, audio.size() - at));
      const auto t = std::chrono::steady_clock::now();
      if (transcribe_stream_feed(session, audio.data() + at, n, &update) != TRANSCRIBE_STATUS_OK) fail("feed failed");
      lag.ran(at + std::size_t(n), ms_since(t));
    }
    state.ResumeTiming();
    const auto t = std::chrono::steady_clock::now();
    if (transcribe_stream_finalize(session, &update) != TRANSCRIBE_STATUS_OK) fail("finalize failed");
    release_ms += ms_since(t);
    ++releases;
    lag_ms = std::max(lag_ms, lag.worst_ms);
  }
  state.counters["release_ms"] = release_ms / double(std::max<std::size_t>(releases, 1));
  state.counters["lag_max_ms"] = lag_ms;
  transcribe_session_free(session);
  transcribe_model_free(model);
}
BENCHMARK(StreamRelease)->Arg(3)->Arg(15)->Arg(40)->Arg(60)->Unit(benchmark::kMillisecond)->Iterations(3);

// The marks past which a growing utterance's start is searched again (the library's).
constexpr double kMarksS[] = {1.0, 2.0, 4.0, 5.5};

// The segmented channel's road over one utterance with the audio coming in real time: a
// partial run for each 0.25 s of audio heard, one run at a time (a partial whose audio was
// heard while the one before ran covers all of it, as the channel's queue replaces a waiting
// task), then at the release, the end of the audio, the final run once the worker is free.
struct RoadRun {
  std::string text;
  double release_ms = 0;  // from the release to the final text
  double final_ms = 0;    // the final run's own time
  double lag_max_ms = 0;  // how far the partials fell behind the microphone at worst
};

RoadRun road(transcribe_session* session, const std::vector<float>& audio) {
  transcribe_run_params params;
  transcribe_run_params_init(&params);
  RoadRun out;
  const auto began = std::chrono::steady_clock::now();
  std::size_t done = 0;
  for (;;) {
    const double now_ms = ms_since(began);
    std::size_t heard = std::min(audio.size(), std::size_t(now_ms * 16.0)) / kPartialEvery * kPartialEvery;
    if (heard >= audio.size()) break;
    if (heard <= done) {
      const double next_ms = double(done + kPartialEvery) / 16.0;
      if (done + kPartialEvery >= audio.size()) {
        std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(double(audio.size()) / 16.0 - now_ms));
        break;
      }
      std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(next_ms - now_ms));
      continue;
    }
    (void)transcribe_run_partial(session, audio.data(), static_cast<int32_t>(heard), &params);
    out.lag_max_ms = std::max(out.lag_max_ms, ms_since(began) - double(heard) / 16.0);
    done = heard;
  }
  const auto t = std::chrono::steady_clock::now();
  if (transcribe_run(session, audio.data(), static_cast<int32_t>(audio.size()), &params) != TRANSCRIBE_STATUS_OK)
    fail("final run failed");
  out.final_ms = ms_since(t);
  out.release_ms = ms_since(began) - double(audio.size()) / 16.0;
  out.text = transcribe_full_text(session);
  return out;
}

// Where a release falls against the marks: "just past" one while its search again (of that
// much audio, at this machine's real-time factor) may still run.
std::string release_place(double seconds) {
  for (double mark : kMarksS) {
    if (seconds >= mark && seconds < mark + 0.75) return "past_" + std::to_string(int(mark * 10)) ;
  }
  return "elsewhere";
}

std::string length_bin(double seconds) {
  if (seconds < 2) return "len_lt2";
  if (seconds < 3) return "len_2_3";
  if (seconds < 4) return "len_3_4";
  if (seconds < 5) return "len_4_5";
  return "len_ge5";
}

struct CorpusItem {
  std::vector<float> audio;
  std::string reference;
};

// Corpus: the dictations of TRANSCRIBE_BENCH_CORPUS (a folder written by make-corpus), in
// their order, recognised three ways, each on a model of its own per voice (the folder's
// thirds run side by side), each dictation after the ones before it as in a day's use:
// "wer_whole_pass" one pass over each normalised with its own means alone (as runs were before
// they were searched as they grew), "wer_at_once" one run over each, "wer_road" the segmented
// channel's runs with the audio in real time (see road); and the road's release to text
// ("release_*_p90_ms", "release_*_max_ms") by the dictation's length and by where the release
// falls against the marks, and "lag_max_ms", how far its partials fell behind the microphone.
void Corpus(benchmark::State& state) {
  const char* folder = std::getenv("TRANSCRIBE_BENCH_CORPUS");
  if (folder == nullptr || *folder == 0) {
    state.SkipWithError("TRANSCRIBE_BENCH_CORPUS names no corpus (bench/transcribe/make-corpus writes one)");
    return;
  }
  std::vector<fs::path> wavs;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().extension() == ".wav") wavs.push_back(e.path());
  std::sort(wavs.begin(), wavs.end());
  std::vector<CorpusItem> items;
  double words = 0;
  for (const auto& wav : wavs) {
    auto read = testsupport::read_wav_f32(wav);
    if (!read) fail(read.error());
    items.push_back({std::move(*read), sentences_of(fs::path(wav).replace_extension(".txt"))});
    words += double(testsupport::words_of(items.back().reference).size());
  }
  constexpr std::size_t kGroups = 3;
  enum Way { WholePass, AtOnce, Road };
  for (auto _ : state) {
    double errors[3] = {0, 0, 0};
    double lag_max = 0;
    std::map<std::string, std::vector<double>> releases;
    std::mutex mutex;
    for (const Way way : {WholePass, AtOnce, Road}) {
      if (way == WholePass) setenv("TRANSCRIBE_WHOLE_PASS", "1", 1);
      std::vector<std::thread> threads;
      for (std::size_t g = 0; g < kGroups; ++g) {
        threads.emplace_back([&, g] {
          transcribe_model* model = load(shipped_english_model());
          transcribe_session* session = session_of(model);
          // The model's spare decoder is loaded before the first dictation, as the program's is.
          std::this_thread::sleep_for(std::chrono::seconds(2));
          transcribe_run_params params;
          transcribe_run_params_init(&params);
          const std::size_t from = items.size() * g / kGroups, to = items.size() * (g + 1) / kGroups;
          for (std::size_t i = from; i < to; ++i) {
            const auto& item = items[i];
            std::string text;
            RoadRun r;
            if (way == Road) {
              r = road(session, item.audio);
              text = r.text;
            } else {
              if (transcribe_run(session, item.audio.data(), static_cast<int32_t>(item.audio.size()), &params) !=
                  TRANSCRIBE_STATUS_OK)
                fail("run failed");
              text = transcribe_full_text(session);
            }
            const double n = double(testsupport::words_of(item.reference).size());
            std::lock_guard lock(mutex);
            errors[way] += n * testsupport::word_error_rate(item.reference, text);
            if (way == Road) {
              const double seconds = double(item.audio.size()) / 16000.0;
              releases[length_bin(seconds)].push_back(r.release_ms);
              releases[release_place(seconds)].push_back(r.release_ms);
              releases["all"].push_back(r.release_ms);
              lag_max = std::max(lag_max, r.lag_max_ms);
            }
          }
          transcribe_session_free(session);
          transcribe_model_free(model);
        });
      }
      for (auto& t : threads) t.join();
      unsetenv("TRANSCRIBE_WHOLE_PASS");
    }
    state.counters["wer_whole_pass"] = errors[WholePass] / std::max(words, 1.0);
    state.counters["wer_at_once"] = errors[AtOnce] / std::max(words, 1.0);
    state.counters["wer_road"] = errors[Road] / std::max(words, 1.0);
    state.counters["words"] = words;
    state.counters["dictations"] = double(items.size());
    state.counters["lag_max_ms"] = lag_max;
    for (const auto& [name, v] : releases) {
      state.counters["release_" + name + "_n"] = double(v.size());
      state.counters["release_" + name + "_p90_ms"] = percentile(v, 0.9);
      state.counters["release_" + name + "_max_ms"] = percentile(v, 1.0);
    }
  }
}
BENCHMARK(Corpus)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// MarkRelease/N: a release just past the Nth mark (1, 2, 4, 5.5 s): the fixtures' continuous
// speech cut 0.05, 0.2, 0.35 and 0.5 s past the mark, each on the road with the audio in real
// time (see road). "release_max_ms" is the longest from the release to the final text,
// "final_max_ms" the longest final run's own time (the tail's search): a release waits for
// no search of audio heard before it when the two are alike.
void MarkRelease(benchmark::State& state) {
  const double mark = kMarksS[state.range(0)];
  transcribe_model* model = load(shipped_english_model());
  transcribe_session* session = session_of(model);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  std::vector<double> releases, finals;
  for (auto _ : state) {
    for (double past : {0.05, 0.2, 0.35, 0.5}) {
      const auto r = road(session, utterance_of(mark + past));
      releases.push_back(r.release_ms);
      finals.push_back(r.final_ms);
    }
  }
  state.counters["release_max_ms"] = percentile(releases, 1.0);
  state.counters["release_p90_ms"] = percentile(releases, 0.9);
  state.counters["final_max_ms"] = percentile(finals, 1.0);
  transcribe_session_free(session);
  transcribe_model_free(model);
}
BENCHMARK(MarkRelease)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
