// The entry points of the library: records, statuses, models, sessions, runs and streams.
//
// No exception leaves an entry point: a failed allocation answers OUT_OF_MEMORY and any
// other escape BACKEND_ERROR.

#include "transcribe.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "decoder_pool.hpp"
#include "engine.hpp"
#include "logging.hpp"
#include "model_file.hpp"
#include "switches.hpp"

#ifndef TRANSCRIBE_DEFAULT_MODEL_DIR
#define TRANSCRIBE_DEFAULT_MODEL_DIR "/usr/share/pocketsphinx/model/en-us"
#endif

namespace fs = std::filesystem;
using namespace transcribe_impl;

namespace {

constexpr const char* kArchitecture = "pocketsphinx";
constexpr std::size_t kBlock = 1600;  // 100 ms of 16 kHz audio
// Lengths of a growing utterance at which its search starts over (see run_utterance).
constexpr std::array<std::size_t, 4> kRestartMarks = {16000, 32000, 64000, 88000};

std::atomic<bool> g_backends_ready{false};

template <typename T>
bool size_ok(const T* record) {
  return record->struct_size == sizeof(T);
}

template <typename T>
void init_record(T* record) {
  if (record == nullptr) return;
  std::memset(static_cast<void*>(record), 0, sizeof(T));
  record->struct_size = sizeof(T);
}

template <typename F>
transcribe_status guarded(F&& body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    log_line(TRANSCRIBE_LOG_ERROR, "transcribe: out of memory");
    return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
  } catch (...) {
    log_line(TRANSCRIBE_LOG_ERROR, "transcribe: internal error");
    return TRANSCRIBE_STATUS_BACKEND_ERROR;
  }
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return s;
}

std::size_t device_count() {
  return g_backends_ready.load() && !stub_no_devices() ? 1 : 0;
}

struct ModelData {
  std::string path;
  std::string name;
  std::vector<std::string> languages;
  std::unique_ptr<DecoderPool> decoders;  // closed when the model is freed

  // The cepstral means of the last utterance heard on any session of the model: the next
  // utterance starts its normalisation from them (same microphone, same voice, most likely).
  Decoder::Means prior() {
    std::lock_guard lock(means_mutex);
    return last_means;
  }
  void remember(const Decoder::Means& means) {
    if (means.empty()) return;
    std::lock_guard lock(means_mutex);
    last_means = means;
  }

 private:
  std::mutex means_mutex;
  Decoder::Means last_means;
};

// A growing utterance searched again from its start, with the means of all of it so far, on a
// second decoder while the session's own goes on with the new audio. The runs that follow hand
// it their audio; once it has searched everything the session's decoder has, the session
// takes its decoder in place of its own (see run_utterance). A run that ends the utterance
// before then drops it. Ending a decoder's utterance costs its end-of-utterance search, so
// the decoders it drops or is given go back to the model's pool on its own thread, and the
// session joins that thread later, once it has ended (see transcribe_session::retire).
class Research {
 public:
  // Starts searching `samples` on `decoder`, normalised from `prior`.
  Research(std::unique_ptr<Decoder> decoder, const Decoder::Means& prior, std::vector<std::int16_t> samples,
           std::shared_ptr<ModelData> model)
      : decoder_(std::move(decoder)), model_(std::move(model)), samples_(std::move(samples)) {
    thread_ = std::thread([this, prior] { work(prior); });
  }
  ~Research() {
    stop_soon();
    if (thread_.joinable()) thread_.join();
  }
  Research(const Research&) = delete;
  Research& operator=(const Research&) = delete;

  // The audio the session's decoder was fed since the search began, or since the last extend.
  void extend(const std::int16_t* samples, std::size_t count) {
    std::lock_guard lock(mutex_);
    samples_.insert(samples_.end(), samples, samples + count);
    wake_.notify_all();
  }
  // Once it has searched all the audio handed to it: its decoder, holding the utterance
  // searched again, for the session's `replaced` one, which goes back to the pool; the search
  // ends. Nothing (and `replaced` stays) before then.
  std::unique_ptr<Decoder> take(std::unique_ptr<Decoder>& replaced) {
    std::lock_guard lock(mutex_);
    // The thread waits for audio whenever it has searched all it was given.
    if (failed_ || fed_ != samples_.size() || !decoder_) return nullptr;
    retiring_ = std::move(replaced);
    stop_.store(true);
    wake_.notify_all();
    return std::move(decoder_);
  }
  // Waits until it has searched all the audio handed to it (or failed).
  void wait_caught_up() {
    std::unique_lock lock(mutex_);
    wake_.wait(lock, [&] { return failed_ || fed_ == samples_.size(); });
  }
  // Stops the search within a block of audio; its decoder goes back to the pool.
  void stop_soon() {
    std::lock_guard lock(mutex_);
    stop_.store(true);
    wake_.notify_all();
  }
  // The thread has given back its decoders and ended.
  bool ended() const { return ended_.load(); }

 private:
  void work(const Decoder::Means& prior) {
    decoder_->live_begin(prior);
    std::vector<std::int16_t> piece;
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return stop_.load() || fed_ < samples_.size(); });
      if (stop_.load()) break;
      piece.assign(samples_.begin() + static_cast<std::ptrdiff_t>(fed_), samples_.end());
      lock.unlock();
      // Each piece is heard whole before it is searched, as the session's own feeds are: the
      // first piece, all the audio so far, is normalised with the means of all of it.
      const bool fed = decoder_->live_feed(piece.data(), piece.size(), [this] { return stop_.load(); });
      lock.lock();
      if (!fed) {
        failed_ = true;
        wake_.notify_all();
        break;
      }
      fed_ += piece.size();
      wake_.notify_all();
    }
    auto dropped = std::move(decoder_);
    auto replaced = std::move(retiring_);
    lock.unlock();
    if (model_ && model_->decoders) {
      model_->decoders->give_back(std::move(dropped));
      model_->decoders->give_back(std::move(replaced));
    }
    dropped.reset();
    replaced.reset();
    ended_.store(true);
  }

  std::unique_ptr<Decoder> decoder_;
  std::unique_ptr<Decoder> retiring_;
  std::shared_ptr<ModelData> model_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<std::int16_t> samples_;
  std::size_t fed_ = 0;
  bool failed_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<bool> ended_{false};
  std::thread thread_;
};

struct Segment {
  std::string text;
  std::int64_t start_ms = 0, end_ms = 0;
  std::int32_t first_word = 0, n_words = 0;
  float confidence = 0;
};
struct Word {
  std::string text;
  std::int64_t start_ms = 0, end_ms = 0;
  float probability = 0;
  std::int32_t segment = 0;
};

struct Result {
  std::string text;
  std::vector<Segment> segments;
  std::vector<Word> words;
  std::vector<TimedUnit> tokens;
  double audio_ms = 0, decode_ms = 0, cpu_ms = 0;
  std::optional<std::string> language;
  std::uint32_t timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
  bool truncated = false;  // cut to the run's max_text_bytes
};

// What a run asks for, checked against the model.
struct RunOptions {
  std::string language;
  std::uint32_t timestamps = TRANSCRIBE_TIMESTAMPS_DEFAULT;
  std::uint32_t max_text_bytes = 0;
};

struct StreamState {
  bool active = false;
  RunOptions options;
  std::uint32_t partial_interval_ms = 0;
  std::uint32_t max_duration_ms = 0;
  std::vector<std::int16_t> pending;  // less than one block not yet decoded
  std::vector<std::int16_t> head;     // the first seconds, searched again as the piece grows
  std::uint64_t fed = 0;
  std::uint64_t decoded = 0;
  // A long stream is searched as pieces cut at its pauses (see decode_blocks): the units of
  // the pieces ended so far, their times counted from the stream's start, and where the open
  // piece began.
  std::vector<TimedUnit> earlier;
  std::uint64_t piece_start = 0;
  double earlier_cpu_ms = 0;
  std::chrono::steady_clock::time_point began{};
  std::uint64_t since_refresh = 0;
  std::string committed, partial, full;
  std::string reported;               // `full` at the previous update
};

// Pauses at least this long end a segment.
constexpr std::int64_t kSegmentPauseMs = 250;

// A stream's piece ends at its first pause past 15 s, or at 25 s without one: the
// end-of-utterance search, whose lattice grows with the utterance, then covers one piece.
constexpr std::uint64_t kPieceAfter = 16000 * 15;
constexpr std::uint64_t kPieceAtMost = 16000 * 25;
constexpr std::int64_t kPieceCutPauseMs = 200;

bool cut_to(Result& r, std::uint32_t max_bytes) {
  if (max_bytes == 0 || r.text.size() <= max_bytes) return false;
  std::size_t keep = 0, length = 0;
  for (const auto& w : r.words) {
    std::size_t next = length + (length == 0 ? 0 : 1) + w.text.size();
    if (next > max_bytes) break;
    length = next;
    ++keep;
  }
  r.words.resize(keep);
  r.text.clear();
  for (const auto& w : r.words) {
    if (!r.text.empty()) r.text.push_back(' ');
    r.text += w.text;
  }
  std::vector<Segment> segments;
  for (auto s : r.segments) {
    if (s.first_word >= static_cast<std::int32_t>(keep)) break;
    s.n_words = std::min<std::int32_t>(s.n_words, static_cast<std::int32_t>(keep) - s.first_word);
    s.text.clear();
    for (std::int32_t i = s.first_word; i < s.first_word + s.n_words; ++i) {
      if (!s.text.empty()) s.text.push_back(' ');
      s.text += r.words[static_cast<std::size_t>(i)].text;
    }
    if (!r.words.empty()) s.end_ms = r.words[static_cast<std::size_t>(s.first_word + s.n_words - 1)].end_ms;
    segments.push_back(std::move(s));
  }
  r.segments = std::move(segments);
  return true;
}

Result build_result(Recognition rec, const RunOptions& options) {
  Result r;
  r.audio_ms = rec.audio_ms;
  r.decode_ms = rec.decode_ms;
  r.cpu_ms = rec.cpu_ms;
  r.language = options.language;
  r.timestamp_kind = options.timestamps == TRANSCRIBE_TIMESTAMPS_NONE ? TRANSCRIBE_TIMESTAMPS_NONE
                                                                     : TRANSCRIBE_TIMESTAMPS_WORD;
  if (options.timestamps == TRANSCRIBE_TIMESTAMPS_NONE) {
    for (auto& u : rec.units) u.start_ms = u.end_ms = 0;
  }
  bool open = false;
  for (const auto& u : rec.units) {
    if (u.special) {
      if (open && u.end_ms - u.start_ms >= kSegmentPauseMs) open = false;
      continue;
    }
    if (!open) {
      Segment s;
      s.start_ms = u.start_ms;
      s.first_word = static_cast<std::int32_t>(r.words.size());
      r.segments.push_back(std::move(s));
      open = true;
    }
    Segment& s = r.segments.back();
    if (!s.text.empty()) s.text.push_back(' ');
    s.text += u.text;
    s.end_ms = u.end_ms;
    s.confidence += u.probability;
    ++s.n_words;
    r.words.push_back(Word{u.text, u.start_ms, u.end_ms, u.probability,
                           static_cast<std::int32_t>(r.segments.size() - 1)});
    if (!r.text.empty()) r.text.push_back(' ');
    r.text += u.text;
  }
  for (auto& s : r.segments) s.confidence = s.n_words > 0 ? s.confidence / float(s.n_words) : 0.0f;
  r.tokens = std::move(rec.units);
  r.truncated = cut_to(r, options.max_text_bytes);
  return r;
}

std::vector<std::int16_t> to_pcm(const float* samples, std::size_t count) {
  std::vector<std::int16_t> out(count);
  for (std::size_t i = 0; i < count; ++i) {
    float s = samples[i];
    if (!std::isfinite(s)) s = 0.0f;
    s = std::clamp(s, -1.0f, 1.0f);
    out[i] = static_cast<std::int16_t>(std::lrint(s * 32767.0f));
  }
  return out;
}

// A non-null extension names a model family; this engine has none of its own.
transcribe_status check_extension(const void* extension) {
  if (extension == nullptr) return TRANSCRIBE_STATUS_OK;
  const auto* header = static_cast<const transcribe_extension_header*>(extension);
  if (header->family == TRANSCRIBE_FAMILY_WHISPER) {
    if (header->struct_size != sizeof(transcribe_whisper_run_ext)) {
      return TRANSCRIBE_STATUS_STRUCT_SIZE_MISMATCH;
    }
    log_line(TRANSCRIBE_LOG_ERROR, "transcribe: a whisper extension was passed to a pocketsphinx model");
    return TRANSCRIBE_STATUS_NOT_IMPLEMENTED;
  }
  return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
}

// A JSGF grammar begins with its "#JSGF" header. The engine's grammar reader echoes text it
// cannot read to standard output, so anything else is refused before it gets there.
bool looks_like_jsgf(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  char head[64] = {};
  std::size_t n = std::fread(head, 1, sizeof head - 1, f);
  std::fclose(f);
  std::string_view text(head, n);
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\r' || text.front() == '\n')) {
    text.remove_prefix(1);
  }
  return text.starts_with("#JSGF");
}

}  // namespace

struct transcribe_model {
  std::shared_ptr<ModelData> data;

  ~transcribe_model() {
    if (data && data->decoders) data->decoders->close();
  }
};

struct transcribe_session {
  std::shared_ptr<ModelData> model;
  std::unique_ptr<Decoder> decoder;

  transcribe_session() = default;
  transcribe_session(const transcribe_session&) = delete;
  transcribe_session& operator=(const transcribe_session&) = delete;
  ~transcribe_session() {
    try {
      if (research) research->stop_soon();
      research.reset();
      retired.clear();
      if (model && model->decoders) model->decoders->give_back(std::move(decoder));
    } catch (...) {
      // The decoder is freed with the session instead.
    }
  }
  mutable std::mutex mutex;
  Result result;
  StreamState stream;
  // The audio fed to the utterance that runs keep open (partial runs), while one is open.
  std::vector<std::int16_t> open_run;
  // The open utterance searched again from its start on a second decoder, while that goes on,
  // and the utterance's length when the latest such search began.
  std::unique_ptr<Research> research;
  std::size_t searched_at = 0;
  // Searches again that were dropped or taken, until their threads have ended.
  std::vector<std::unique_ptr<Research>> retired;

  // The search again under way, once it has caught up, in place of the session's decoder.
  void take_research() {
    if (!research) return;
    if (auto searched = research->take(decoder)) {
      decoder = std::move(searched);
      drop_research();
    }
  }
  // The model's spare decoder for a search again. Without one ready: when a search again of
  // this session is still giving its decoders back, nothing (the search waits for a later run,
  // by when they are back); else the session's decoder is to search the start again itself
  // (`in_place`: another session holds the spare), and that run takes as long as the search.
  std::unique_ptr<Decoder> borrow_second(bool* in_place) {
    *in_place = false;
    if (auto second = model->decoders->borrow()) return second;
    std::erase_if(retired, [](const std::unique_ptr<Research>& r) { return r->ended(); });
    *in_place = retired.empty();
    return nullptr;
  }
  // Drops the search again under way, if any, without waiting for it.
  void drop_research() {
    std::erase_if(retired, [](const std::unique_ptr<Research>& r) { return r->ended(); });
    if (!research) return;
    research->stop_soon();
    // Under the test switch the decoders it lets go are back in the pool before the run goes
    // on, so that the next mark finds them as a machine that ended them at once would.
    if (research_waits_switch()) {
      research.reset();
      return;
    }
    retired.push_back(std::move(research));
  }
  // Raised by transcribe_session_cancel; a run stops when it changes under it.
  std::atomic<std::uint64_t> cancels{0};

  transcribe_status run_options(const transcribe_run_params* params, RunOptions* out) const {
    if (params == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    if (!size_ok(params)) return TRANSCRIBE_STATUS_STRUCT_SIZE_MISMATCH;
    if (auto st = check_extension(params->extension); st != TRANSCRIBE_STATUS_OK) return st;
    if (params->translate != 0) return TRANSCRIBE_STATUS_TRANSLATION_NOT_SUPPORTED;
    if (params->timestamps > TRANSCRIBE_TIMESTAMPS_WORD) return TRANSCRIBE_STATUS_UNSUPPORTED_TIMESTAMPS;
    if (params->itn > TRANSCRIBE_ITN_ON) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    out->timestamps = params->timestamps;
    out->max_text_bytes = params->max_text_bytes;
    out->language = model->languages.empty() ? "en" : model->languages.front();
    std::string wanted = params->language != nullptr ? lower(params->language) : "";
    if (!wanted.empty() && wanted != "auto") {
      std::string primary = wanted.substr(0, wanted.find_first_of("-_"));
      auto it = std::find_if(model->languages.begin(), model->languages.end(), [&](const std::string& l) {
        return lower(l) == wanted || lower(l) == primary;
      });
      if (it == model->languages.end()) {
        log_line(TRANSCRIBE_LOG_ERROR, "transcribe: language '" + wanted + "' is not recognised by this model");
        return TRANSCRIBE_STATUS_UNSUPPORTED_LANGUAGE;
      }
      out->language = *it;
    }
    return TRANSCRIBE_STATUS_OK;
  }

  void refresh_texts() {
    stream.full = stream.committed;
    if (!stream.partial.empty()) {
      if (!stream.full.empty()) stream.full.push_back(' ');
      stream.full += stream.partial;
    }
  }

  void fill_update(transcribe_stream_update* update, bool final) {
    update->text_changed = stream.full != stream.reported ? 1 : 0;
    stream.reported = stream.full;
    update->in_speech = !final && decoder->live_in_speech() ? 1 : 0;
    update->is_final = final ? 1 : 0;
    update->audio_ms = stream.fed / 16;
    update->decoded_ms = stream.decoded / 16;
  }

  void decode_blocks(bool flush) {
    std::size_t whole = flush ? stream.pending.size() : stream.pending.size() / kBlock * kBlock;
    for (std::size_t at = 0; at < whole; at += kBlock) {
      std::size_t n = std::min(kBlock, whole - at);
      const std::int16_t* block = stream.pending.data() + at;
      if (stream.head.size() < kRestartMarks.back()) {
        const std::size_t keep = std::min(n, kRestartMarks.back() - stream.head.size());
        stream.head.insert(stream.head.end(), block, block + keep);
      }
      const std::uint64_t before = stream.decoded - stream.piece_start;
      // As for runs (run_utterance): past 1, 2, 4 and 5.5 seconds the piece's start is
      // searched again with the means of all of it so far, on a second decoder beside the
      // feeds when the model has one ready, and the piece goes on with it once it caught up.
      take_research();
      bool restart = false;
      for (std::size_t mark : kRestartMarks) {
        if (!research && searched_at < mark && before + n >= mark && before + n <= stream.head.size()) restart = true;
      }
      std::unique_ptr<Decoder> second;
      bool in_place = false;
      if (restart) {
        second = borrow_second(&in_place);
        if (second || in_place) searched_at = static_cast<std::size_t>(before + n);
      }
      if (in_place) {
        decoder->live_begin(model->prior());
        decoder->live_feed(stream.head.data(), static_cast<std::size_t>(before + n));
      } else {
        decoder->live_feed(block, n);
        if (research) research->extend(block, n);
      }
      if (second) {
        research = std::make_unique<Research>(
            std::move(second), model->prior(),
            std::vector<std::int16_t>(stream.head.begin(), stream.head.begin() + static_cast<std::ptrdiff_t>(before + n)),
            model);
      }
      if (research && research_waits_switch()) {
        research->wait_caught_up();
        take_research();
      }
      stream.decoded += n;
      stream.since_refresh += n;
      if (!flush || at + kBlock < whole) cut_at_pause();
    }
    stream.pending.erase(stream.pending.begin(), stream.pending.begin() + static_cast<std::ptrdiff_t>(whole));
  }

  // Ends the open piece when it is long enough and the speech pauses: its words are committed
  // and the stream goes on in a new piece, normalised from the means of this one.
  void cut_at_pause() {
    const std::uint64_t length = stream.decoded - stream.piece_start;
    if (length < kPieceAfter) return;
    if (length < kPieceAtMost && decoder->live_in_speech()) {
      const Recognition so_far = decoder->live_partial();
      if (so_far.units.empty() || !so_far.units.back().special ||
          so_far.units.back().end_ms - so_far.units.back().start_ms < kPieceCutPauseMs) {
        return;
      }
    }
    take_research();
    drop_research();
    take_piece(decoder->live_end());
    model->remember(decoder->heard_means());
    stream.committed.clear();
    for (const auto& u : stream.earlier) {
      if (u.special) continue;
      if (!stream.committed.empty()) stream.committed.push_back(' ');
      stream.committed += u.text;
    }
    stream.partial.clear();
    refresh_texts();
    stream.piece_start = stream.decoded;
    stream.head.clear();
    searched_at = 0;
    decoder->live_begin(model->prior());
  }

  // The units of an ended piece, their times moved to the stream's.
  void take_piece(Recognition piece) {
    const auto offset = static_cast<std::int64_t>(stream.piece_start / 16);
    for (auto& u : piece.units) {
      u.start_ms += offset;
      u.end_ms += offset;
      stream.earlier.push_back(std::move(u));
    }
    stream.earlier_cpu_ms += piece.cpu_ms;
  }
};

// ---- statuses, version -------------------------------------------------------------------

extern "C" TRANSCRIBE_API const char* transcribe_status_string(transcribe_status status) {
  static const char* const kNames[] = {
      "success",
      "invalid argument",
      "not implemented by this model",
      "model file not found",
      "invalid model file",
      "unsupported model file version",
      "model load failed",
      "out of memory",
      "backend error",
      "invalid state",
      "unsupported language",
      "unsupported compute backend",
      "unsupported option",
      "operation aborted",
      "structure size mismatch",
      "unsupported timestamp kind",
      "translation not supported",
      "input too long",
      "output truncated",
  };
  if (status < 0 || status >= static_cast<transcribe_status>(std::size(kNames))) return nullptr;
  return kNames[status];
}

extern "C" TRANSCRIBE_API int32_t transcribe_architecture_supported(const char* architecture) {
  return architecture != nullptr && std::string_view(architecture) == kArchitecture ? 1 : 0;
}

extern "C" TRANSCRIBE_API const char* transcribe_version(void) {
  try {
    auto stub = stub_version();
    if (!stub) return TRANSCRIBE_VERSION_STRING;
    // Every text handed out stays valid for the life of the process.
    static std::mutex mutex;
    static std::deque<std::string> seen;
    std::lock_guard lock(mutex);
    auto it = std::find(seen.begin(), seen.end(), *stub);
    if (it != seen.end()) return it->c_str();
    return seen.emplace_back(std::move(*stub)).c_str();
  } catch (...) {
    return TRANSCRIBE_VERSION_STRING;
  }
}

// ---- back ends and devices ---------------------------------------------------------------

extern "C" TRANSCRIBE_API transcribe_status transcribe_init_backends_default(void) {
  return guarded([]() -> transcribe_status {
    ensure_engine_log_hook();
    if (auto st = stub_failure("init_backends")) return *st;
    if (!g_backends_ready.exchange(true)) {
      log_line(TRANSCRIBE_LOG_INFO, "transcribe: CPU backend ready (PocketSphinx decoder)");
    }
    return TRANSCRIBE_STATUS_OK;
  });
}

extern "C" TRANSCRIBE_API size_t transcribe_backend_device_count(void) { return device_count(); }

extern "C" TRANSCRIBE_API void transcribe_backend_device_init(transcribe_backend_device* device) {
  init_record(device);
}

extern "C" TRANSCRIBE_API transcribe_status transcribe_get_backend_device(size_t index,
                                                                         transcribe_backend_device* device) {
  return guarded([&]() -> transcribe_status {
    if (device == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    if (!size_ok(device)) return TRANSCRIBE_STATUS_STRUCT_SIZE_MISMATCH;
    if (auto st = stub_failure("get_device")) return *st;
    if (index >= device_count()) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    long pages = sysconf(_SC_PHYS_PAGES);
    long free_pages = sysconf(_SC_AVPHYS_PAGES);
    long page = sysconf(_SC_PAGESIZE);
    device->name = "CPU";
    device->description = "PocketSphinx decoder on the CPU";
    device->type = "CPU";
    device->extra = nullptr;
    device->memory_total = pages > 0 && page > 0 ? std::uint64_t(pages) * std::uint64_t(page) : 0;
    device->memory_free = free_pages > 0 && page > 0 ? std::uint64_t(free_pages) * std::uint64_t(page) : 0;
    device->kind = TRANSCRIBE_DEVICE_KIND_CPU;
    return TRANSCRIBE_STATUS_OK;
  });
}

// ---- models ------------------------------------------------------------------------------

extern "C" TRANSCRIBE_API void transcribe_model_load_params_init(transcribe_model_load_params* params) {
  init_record(params);
  if (params == nullptr) return;
  params->compute_backend = TRANSCRIBE_COMPUTE_AUTO;
  params->gpu_device = 0;
}

namespace {

transcribe_status load_model(const char* path, const transcribe_model_load_params* params,
                             transcribe_model** out_model) {
  if (path == nullptr || params == nullptr || out_model == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  *out_model = nullptr;
  if (!size_ok(params)) return TRANSCRIBE_STATUS_STRUCT_SIZE_MISMATCH;
  ensure_engine_log_hook();
  if (auto st = stub_failure("model_load")) return *st;
  if (params->compute_backend > TRANSCRIBE_COMPUTE_CUDA) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  std::size_t devices = device_count();
  if (devices == 0) {
    log_line(TRANSCRIBE_LOG_ERROR,
             "transcribe: no compute device is registered; call transcribe_init_backends_default first");
    return TRANSCRIBE_STATUS_BACKEND_ERROR;
  }
  if (params->compute_backend == TRANSCRIBE_COMPUTE_METAL || params->compute_backend == TRANSCRIBE_COMPUTE_VULKAN ||
      params->compute_backend == TRANSCRIBE_COMPUTE_CUDA) {
    log_line(TRANSCRIBE_LOG_ERROR, "transcribe: only the CPU backend is available");
    return TRANSCRIBE_STATUS_UNSUPPORTED_COMPUTE_BACKEND;
  }
  if (params->gpu_device < -1 || params->gpu_device >= static_cast<std::int64_t>(devices)) {
    return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  }

  fs::path file(path);
  auto read = read_model_file(file);
  if (auto* error = std::get_if<ModelFileError>(&read)) {
    log_line(TRANSCRIBE_LOG_ERROR, "transcribe: " + error->message);
    return error->status;
  }
  const ModelFile& meta = std::get<ModelFile>(read);
  auto architecture = meta.string("general.architecture");
  if (!architecture) {
    log_line(TRANSCRIBE_LOG_ERROR, "transcribe: the model names no architecture: " + file.string());
    return TRANSCRIBE_STATUS_INVALID_MODEL_FILE;
  }
  if (*architecture != kArchitecture) {
    log_line(TRANSCRIBE_LOG_ERROR, "transcribe: architecture '" + *architecture + "' is not implemented");
    return TRANSCRIBE_STATUS_NOT_IMPLEMENTED;
  }

  auto data = std::make_shared<ModelData>();
  data->path = file.string();
  data->name = meta.string("general.name").value_or(file.filename().string());
  data->languages = meta.strings("general.languages").value_or(std::vector<std::string>{"en"});
  if (data->languages.empty()) data->languages = {"en"};

  // Engine files: absolute, or relative to the model file's folder; defaults are the
  // system's US English model.
  fs::path base = file.parent_path();
  const fs::path defaults(TRANSCRIBE_DEFAULT_MODEL_DIR);
  bool bad_type = false;
  auto engine_path = [&](const char* key, const fs::path& fallback) -> std::string {
    auto it = meta.metadata.find(key);
    if (it == meta.metadata.end()) return fallback.string();
    auto* value = std::get_if<std::string>(&it->second);
    if (value == nullptr) {
      bad_type = true;
      return {};
    }
    fs::path p(*value);
    return (p.is_absolute() || value->empty() ? p : base / p).string();
  };
  EngineConfig config;
  config.acoustic_model = engine_path("pocketsphinx.acoustic_model", defaults / "en-us");
  config.dictionary = engine_path("pocketsphinx.dictionary", defaults / "cmudict-en-us.dict");
  config.language_model = engine_path("pocketsphinx.language_model", defaults / "en-us.lm.bin");
  config.grammar = engine_path("pocketsphinx.grammar", fs::path());
  if (bad_type) {
    log_line(TRANSCRIBE_LOG_ERROR, "transcribe: a pocketsphinx.* metadata value is not a string");
    return TRANSCRIBE_STATUS_INVALID_MODEL_FILE;
  }
  const std::string needed[] = {
      (fs::path(config.acoustic_model) / "mdef").string(), config.dictionary,
      config.grammar.empty() ? config.language_model : config.grammar};
  for (const auto& needed_file : needed) {
    std::error_code ec;
    if (!fs::is_regular_file(needed_file, ec)) {
      log_line(TRANSCRIBE_LOG_ERROR, "transcribe: engine file missing: " + needed_file);
      return TRANSCRIBE_STATUS_MODEL_LOAD_FAILED;
    }
  }
  if (!config.grammar.empty() && !looks_like_jsgf(config.grammar)) {
    log_line(TRANSCRIBE_LOG_ERROR, "transcribe: not a JSGF grammar: " + config.grammar);
    return TRANSCRIBE_STATUS_MODEL_LOAD_FAILED;
  }

  std::string error;
  auto first = Decoder::create(config, &error);
  if (!first) {
    log_line(TRANSCRIBE_LOG_ERROR, "transcribe: " + error + " (" + data->path + ")");
    return TRANSCRIBE_STATUS_MODEL_LOAD_FAILED;
  }
  const auto load_ms = static_cast<long long>(first->load_ms());
  const bool grammar = !config.grammar.empty();
  data->decoders = std::make_unique<DecoderPool>(std::move(config), std::move(first));
  log_line(TRANSCRIBE_LOG_INFO, "transcribe: loaded model '" + data->name + "' (" + kArchitecture + ", " +
                                    (grammar ? "grammar" : "language model") + ") in " +
                                    std::to_string(load_ms) + " ms");
  *out_model = new transcribe_model{std::move(data)};
  return TRANSCRIBE_STATUS_OK;
}

}  // namespace

extern "C" TRANSCRIBE_API transcribe_status transcribe_model_load_file(const char* path,
                                                                      const transcribe_model_load_params* params,
                                                                      transcribe_model** out_model) {
  return guarded([&]() -> transcribe_status { return load_model(path, params, out_model); });
}

extern "C" TRANSCRIBE_API void transcribe_model_free(transcribe_model* model) { delete model; }

// ---- sessions ----------------------------------------------------------------------------

extern "C" TRANSCRIBE_API void transcribe_session_params_init(transcribe_session_params* params) {
  init_record(params);
}

extern "C" TRANSCRIBE_API transcribe_status transcribe_session_init(transcribe_model* model,
                                                                   const transcribe_session_params* params,
                                                                   transcribe_session** out_session) {
  return guarded([&]() -> transcribe_status {
    if (model == nullptr || params == nullptr || out_session == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    *out_session = nullptr;
    if (!size_ok(params)) return TRANSCRIBE_STATUS_STRUCT_SIZE_MISMATCH;
    if (params->flags != 0) return TRANSCRIBE_STATUS_UNSUPPORTED_OPTION;
    if (params->n_threads < 0) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    if (auto st = stub_failure("session_init")) return *st;
    auto session = std::make_unique<transcribe_session>();
    session->model = model->data;
    std::string error;
    session->decoder = model->data->decoders->take(&error);
    if (!session->decoder) {
      log_line(TRANSCRIBE_LOG_ERROR, "transcribe: session: " + error);
      return TRANSCRIBE_STATUS_BACKEND_ERROR;
    }
    *out_session = session.release();
    return TRANSCRIBE_STATUS_OK;
  });
}

extern "C" TRANSCRIBE_API void transcribe_session_free(transcribe_session* session) { delete session; }

// ---- whole utterances --------------------------------------------------------------------

extern "C" TRANSCRIBE_API void transcribe_run_params_init(transcribe_run_params* params) {
  init_record(params);
  if (params == nullptr) return;
  params->timestamps = TRANSCRIBE_TIMESTAMPS_DEFAULT;
  params->n_best = 1;
  params->itn = TRANSCRIBE_ITN_DEFAULT;
  params->n_threads = -1;
}

extern "C" TRANSCRIBE_API void transcribe_whisper_run_ext_init(transcribe_whisper_run_ext* ext) {
  init_record(ext);
  if (ext == nullptr) return;
  ext->family = TRANSCRIBE_FAMILY_WHISPER;
}

namespace {

// The test switch's slow end of an utterance (see switches.hpp).
void stub_end_delay() {
  if (const unsigned ms = end_delay_ms(); ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// A run, whole or partial. Audio that begins with the audio of the utterance a partial run
// left open continues that utterance: only the new samples are searched. Any other audio
// starts a new utterance. A whole run ends the utterance with its end-of-utterance search; a
// partial run answers the best path so far and leaves the utterance open.
transcribe_status run_utterance(transcribe_session* session, const float* samples, int32_t n_samples,
                                const transcribe_run_params* params, bool goes_on) {
  if (session == nullptr || n_samples < 0 || (samples == nullptr && n_samples > 0)) {
    return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  }
  const std::uint64_t cancels_at_start = session->cancels.load();
  std::lock_guard lock(session->mutex);
  RunOptions options;
  if (auto st = session->run_options(params, &options); st != TRANSCRIBE_STATUS_OK) return st;
  if (session->stream.active) {
    log_line(TRANSCRIBE_LOG_ERROR, "transcribe: a stream is open on this session");
    return TRANSCRIBE_STATUS_INVALID_STATE;
  }
  session->result = Result{};
  auto stub = stub_failure("run");
  if (stub && *stub != TRANSCRIBE_STATUS_ABORTED && *stub != TRANSCRIBE_STATUS_OUTPUT_TRUNCATED) return *stub;
  auto pcm = to_pcm(samples, static_cast<std::size_t>(n_samples));
  auto& open = session->open_run;
  const bool extends = session->decoder->live_open() && open.size() <= pcm.size() &&
                       std::equal(open.begin(), open.end(), pcm.begin());
  auto& research = session->research;
  if (research) {
    // The search again has caught up with the utterance: its decoder, whose frames were all
    // normalised with the means of the audio up to its mark, goes on in place of the session's.
    // A run that ends the utterance before then, or starts another, drops it: the release
    // never waits for a search of audio already heard.
    if (extends) session->take_research();
    if (!extends || !goes_on) session->drop_research();
  }
  Decoder& decoder = *session->decoder;
  // The reference the road is measured against: the utterance's whole audio in one pass at its
  // end, whatever partial runs searched of it before (the open search is ended unread).
  if (!goes_on && whole_pass_switch()) {
    open.clear();
    session->result = build_result(decoder.whole_pass(pcm.data(), pcm.size()), options);
    return TRANSCRIBE_STATUS_OK;
  }
  // The frames searched first were normalised with the means of little audio. When a partial
  // run takes the utterance past 1, 2, 4 and 5.5 seconds, it is searched again from its start
  // with the means of all of it so far, on a second decoder (one the model's pool has ready)
  // while the runs go on with the session's: at most 12.5 seconds of audio in all, whatever
  // the utterance's length, and no run waits for it. A sentence's first word can turn on its
  // means (two words of the speech fixtures do: the means of their first 4 seconds hear "belt
  // and" for "open").
  // A mark passed while an earlier search again still runs is searched at the next run after
  // that one caught up.
  if (!extends) session->searched_at = 0;
  bool research_now = false;
  for (std::size_t mark : kRestartMarks) {
    if (extends && goes_on && !research && session->searched_at < mark && pcm.size() >= mark) research_now = true;
  }
  std::unique_ptr<Decoder> second;
  bool in_place = false;
  if (research_now) {
    second = session->borrow_second(&in_place);
    if (second || in_place) session->searched_at = pcm.size();
  }
  if (!extends || in_place) {
    decoder.live_begin(session->model->prior());
    open.clear();
  }
  const std::size_t fed = open.size();
  auto stop = [&] { return session->cancels.load() != cancels_at_start; };
  if (!decoder.live_feed(pcm.data() + fed, pcm.size() - fed, stop)) {
    open.clear();
    session->drop_research();
    return TRANSCRIBE_STATUS_ABORTED;
  }
  if (research && goes_on) research->extend(pcm.data() + fed, pcm.size() - fed);
  if (second) research = std::make_unique<Research>(std::move(second), session->model->prior(), pcm, session->model);
  if (research && goes_on && research_waits_switch()) {
    research->wait_caught_up();
    session->take_research();
  }
  Decoder& ended_on = *session->decoder;
  Recognition recognised;
  if (goes_on) {
    open = std::move(pcm);
    recognised = ended_on.live_partial();
  } else {
    open.clear();
    open.shrink_to_fit();
    recognised = ended_on.live_end();
    session->model->remember(ended_on.heard_means());
  }
  session->result = build_result(std::move(recognised), options);
  if (stub) return *stub;
  return session->result.truncated ? TRANSCRIBE_STATUS_OUTPUT_TRUNCATED : TRANSCRIBE_STATUS_OK;
}

}  // namespace

extern "C" TRANSCRIBE_API transcribe_status transcribe_run(transcribe_session* session, const float* samples,
                                                          int32_t n_samples, const transcribe_run_params* params) {
  return guarded([&]() -> transcribe_status {
    stub_end_delay();
    return run_utterance(session, samples, n_samples, params, false);
  });
}

extern "C" TRANSCRIBE_API transcribe_status transcribe_run_partial(transcribe_session* session, const float* samples,
                                                                  int32_t n_samples,
                                                                  const transcribe_run_params* params) {
  return guarded([&]() -> transcribe_status { return run_utterance(session, samples, n_samples, params, true); });
}

extern "C" TRANSCRIBE_API void transcribe_session_cancel(transcribe_session* session) {
  if (session != nullptr) session->cancels.fetch_add(1);
}

extern "C" TRANSCRIBE_API const char* transcribe_full_text(const transcribe_session* session) {
  if (session == nullptr) return "";
  std::lock_guard lock(session->mutex);
  return session->result.text.c_str();
}

extern "C" TRANSCRIBE_API void transcribe_segment_init(transcribe_segment* segment) { init_record(segment); }
extern "C" TRANSCRIBE_API void transcribe_word_init(transcribe_word* word) { init_record(word); }
extern "C" TRANSCRIBE_API void transcribe_token_init(transcribe_token* token) { init_record(token); }
extern "C" TRANSCRIBE_API void transcribe_timings_init(transcribe_timings* timings) { init_record(timings); }

extern "C" TRANSCRIBE_API int32_t transcribe_n_segments(const transcribe_session* session) {
  if (session == nullptr) return 0;
  std::lock_guard lock(session->mutex);
  return static_cast<int32_t>(session->result.segments.size());
}

extern "C" TRANSCRIBE_API transcribe_status transcribe_get_segment(const transcribe_session* session, int32_t index,
                                                                  transcribe_segment* segment) {
  if (session == nullptr || segment == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  if (!size_ok(segment)) return TRANSCRIBE_STATUS_STRUCT_SIZE_MISMATCH;
  std::lock_guard lock(session->mutex);
  const auto& all = session->result.segments;
  if (index < 0 || static_cast<std::size_t>(index) >= all.size()) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  const Segment& s = all[static_cast<std::size_t>(index)];
  segment->text = s.text.c_str();
  segment->start_ms = s.start_ms;
  segment->end_ms = s.end_ms;
  segment->first_word = s.first_word;
  segment->n_words = s.n_words;
  segment->confidence = s.confidence;
  return TRANSCRIBE_STATUS_OK;
}

extern "C" TRANSCRIBE_API int32_t transcribe_n_words(const transcribe_session* session) {
  if (session == nullptr) return 0;
  std::lock_guard lock(session->mutex);
  return static_cast<int32_t>(session->result.words.size());
}

extern "C" TRANSCRIBE_API transcribe_status transcribe_get_word(const transcribe_session* session, int32_t index,
                                                               transcribe_word* word) {
  if (session == nullptr || word == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  if (!size_ok(word)) return TRANSCRIBE_STATUS_STRUCT_SIZE_MISMATCH;
  std::lock_guard lock(session->mutex);
  const auto& all = session->result.words;
  if (index < 0 || static_cast<std::size_t>(index) >= all.size()) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  const Word& w = all[static_cast<std::size_t>(index)];
  word->text = w.text.c_str();
  word->start_ms = w.start_ms;
  word->end_ms = w.end_ms;
  word->probability = w.probability;
  word->segment = w.segment;
  return TRANSCRIBE_STATUS_OK;
}

extern "C" TRANSCRIBE_API int32_t transcribe_n_tokens(const transcribe_session* session) {
  if (session == nullptr) return 0;
  std::lock_guard lock(session->mutex);
  return static_cast<int32_t>(session->result.tokens.size());
}

extern "C" TRANSCRIBE_API transcribe_status transcribe_get_token(const transcribe_session* session, int32_t index,
                                                                transcribe_token* token) {
  if (session == nullptr || token == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  if (!size_ok(token)) return TRANSCRIBE_STATUS_STRUCT_SIZE_MISMATCH;
  std::lock_guard lock(session->mutex);
  const auto& all = session->result.tokens;
  if (index < 0 || static_cast<std::size_t>(index) >= all.size()) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  const TimedUnit& t = all[static_cast<std::size_t>(index)];
  token->text = t.text.c_str();
  token->start_ms = t.start_ms;
  token->end_ms = t.end_ms;
  token->probability = t.probability;
  token->is_special = t.special ? 1 : 0;
  return TRANSCRIBE_STATUS_OK;
}

extern "C" TRANSCRIBE_API transcribe_status transcribe_get_timings(const transcribe_session* session,
                                                                  transcribe_timings* timings) {
  if (session == nullptr || timings == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  if (!size_ok(timings)) return TRANSCRIBE_STATUS_STRUCT_SIZE_MISMATCH;
  std::lock_guard lock(session->mutex);
  timings->audio_ms = session->result.audio_ms;
  timings->decode_ms = session->result.decode_ms;
  timings->cpu_ms = session->result.cpu_ms;
  timings->load_ms = session->decoder->load_ms();
  return TRANSCRIBE_STATUS_OK;
}

extern "C" TRANSCRIBE_API const char* transcribe_detected_language(const transcribe_session* session) {
  if (session == nullptr) return nullptr;
  std::lock_guard lock(session->mutex);
  return session->result.language ? session->result.language->c_str() : nullptr;
}

extern "C" TRANSCRIBE_API uint32_t transcribe_returned_timestamp_kind(const transcribe_session* session) {
  if (session == nullptr) return TRANSCRIBE_TIMESTAMPS_NONE;
  std::lock_guard lock(session->mutex);
  return session->result.timestamp_kind;
}

// ---- streams -----------------------------------------------------------------------------

extern "C" TRANSCRIBE_API void transcribe_stream_params_init(transcribe_stream_params* params) {
  init_record(params);
}
extern "C" TRANSCRIBE_API void transcribe_stream_update_init(transcribe_stream_update* update) {
  init_record(update);
}
extern "C" TRANSCRIBE_API void transcribe_stream_text_init(transcribe_stream_text* text) {
  init_record(text);
  if (text == nullptr) return;
  text->committed = text->partial = text->full = "";
}

extern "C" TRANSCRIBE_API transcribe_status transcribe_stream_begin(transcribe_session* session,
                                                                   const transcribe_run_params* run_params,
                                                                   const transcribe_stream_params* params) {
  return guarded([&]() -> transcribe_status {
    if (session == nullptr || params == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    if (!size_ok(params)) return TRANSCRIBE_STATUS_STRUCT_SIZE_MISMATCH;
    std::lock_guard lock(session->mutex);
    RunOptions options;
    if (auto st = session->run_options(run_params, &options); st != TRANSCRIBE_STATUS_OK) return st;
    if (auto st = check_extension(params->extension); st != TRANSCRIBE_STATUS_OK) return st;
    if (session->stream.active) {
      log_line(TRANSCRIBE_LOG_ERROR, "transcribe: a stream is already open on this session");
      return TRANSCRIBE_STATUS_INVALID_STATE;
    }
    if (auto st = stub_failure("stream_begin")) return *st;
    session->stream = StreamState{};
    session->stream.active = true;
    session->stream.options = options;
    session->stream.partial_interval_ms = params->partial_interval_ms;
    session->stream.max_duration_ms = params->max_duration_ms;
    session->stream.began = std::chrono::steady_clock::now();
    session->open_run.clear();
    session->drop_research();
    session->searched_at = 0;
    session->decoder->live_begin(session->model->prior());
    return TRANSCRIBE_STATUS_OK;
  });
}

extern "C" TRANSCRIBE_API transcribe_status transcribe_stream_feed(transcribe_session* session, const float* samples,
                                                                  int32_t n_samples,
                                                                  transcribe_stream_update* update) {
  return guarded([&]() -> transcribe_status {
    if (session == nullptr || update == nullptr || n_samples < 0 || (samples == nullptr && n_samples > 0)) {
      return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    }
    if (!size_ok(update)) return TRANSCRIBE_STATUS_STRUCT_SIZE_MISMATCH;
    std::lock_guard lock(session->mutex);
    StreamState& s = session->stream;
    if (!s.active) return TRANSCRIBE_STATUS_INVALID_STATE;
    if (auto st = stub_failure("stream_feed")) return *st;
    auto count = static_cast<std::uint64_t>(n_samples);
    if (s.max_duration_ms != 0 && (s.fed + count) > std::uint64_t(s.max_duration_ms) * 16) {
      return TRANSCRIBE_STATUS_INPUT_TOO_LONG;
    }
    auto pcm = to_pcm(samples, static_cast<std::size_t>(n_samples));
    s.pending.insert(s.pending.end(), pcm.begin(), pcm.end());
    s.fed += count;
    session->decode_blocks(false);
    if (s.since_refresh > 0 && s.since_refresh >= std::uint64_t(s.partial_interval_ms) * 16) {
      s.partial = session->decoder->live_hypothesis();
      s.since_refresh = 0;
      session->refresh_texts();
    }
    session->fill_update(update, false);
    return TRANSCRIBE_STATUS_OK;
  });
}

extern "C" TRANSCRIBE_API transcribe_status transcribe_stream_get_text(transcribe_session* session,
                                                                      transcribe_stream_text* text) {
  return guarded([&]() -> transcribe_status {
    if (session == nullptr || text == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    if (!size_ok(text)) return TRANSCRIBE_STATUS_STRUCT_SIZE_MISMATCH;
    std::lock_guard lock(session->mutex);
    text->committed = session->stream.committed.c_str();
    text->partial = session->stream.partial.c_str();
    text->full = session->stream.full.c_str();
    return TRANSCRIBE_STATUS_OK;
  });
}

extern "C" TRANSCRIBE_API transcribe_status transcribe_stream_reset(transcribe_session* session) {
  return guarded([&]() -> transcribe_status {
    if (session == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    std::lock_guard lock(session->mutex);
    session->decoder->live_abort();
    session->open_run.clear();
    session->drop_research();
    session->stream = StreamState{};
    return TRANSCRIBE_STATUS_OK;
  });
}

extern "C" TRANSCRIBE_API transcribe_status transcribe_stream_finalize(transcribe_session* session,
                                                                      transcribe_stream_update* update) {
  return guarded([&]() -> transcribe_status {
    if (session == nullptr || update == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    if (!size_ok(update)) return TRANSCRIBE_STATUS_STRUCT_SIZE_MISMATCH;
    stub_end_delay();
    std::lock_guard lock(session->mutex);
    StreamState& s = session->stream;
    if (!s.active) return TRANSCRIBE_STATUS_INVALID_STATE;
    auto stub = stub_failure("stream_finalize");
    if (stub && *stub != TRANSCRIBE_STATUS_ABORTED && *stub != TRANSCRIBE_STATUS_OUTPUT_TRUNCATED) return *stub;
    session->decode_blocks(true);
    // The utterance was searched as it was fed: what is left is its last block and the
    // end-of-utterance search. A search again of the piece's start that has not caught up
    // is dropped, as at the end of a run.
    session->take_research();
    session->drop_research();
    Recognition last = session->decoder->live_end();
    session->model->remember(session->decoder->heard_means());
    const double cpu_ms = s.earlier_cpu_ms + last.cpu_ms;
    session->take_piece(std::move(last));
    Recognition all;
    all.units = std::move(s.earlier);
    all.audio_ms = double(s.decoded) / 16.0;
    all.cpu_ms = cpu_ms;
    all.decode_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - s.began).count();
    session->result = build_result(std::move(all), s.options);
    s.active = false;
    s.committed = session->result.text;
    s.partial.clear();
    session->refresh_texts();
    session->fill_update(update, true);
    if (stub) return *stub;
    return session->result.truncated ? TRANSCRIBE_STATUS_OUTPUT_TRUNCATED : TRANSCRIBE_STATUS_OK;
  });
}
