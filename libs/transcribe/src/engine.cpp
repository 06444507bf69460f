#include "engine.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <pocketsphinx.h>
#include <sphinxbase/cmn.h>
#include <sphinxbase/feat.h>

#include "logging.hpp"

namespace transcribe_impl {

namespace {

bool is_filler(const std::string& word) {
  return !word.empty() && (word.front() == '<' || word.front() == '[' || word.front() == '+');
}

// "message(2)" names the second pronunciation of "message".
std::string without_alternate(const char* word) {
  std::string w = word != nullptr ? word : "";
  if (!w.empty() && w.back() == ')') {
    auto open = w.rfind('(');
    if (open != std::string::npos && open > 0 && open + 2 < w.size() &&
        std::all_of(w.begin() + static_cast<std::ptrdiff_t>(open) + 1, w.end() - 1,
                    [](char c) { return c >= '0' && c <= '9'; })) {
      w.resize(open);
    }
  }
  return w;
}

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

struct Decoder::Impl {
  cmd_ln_t* config = nullptr;
  ps_decoder_t* ps = nullptr;
  cmn_type_t cmn_type = CMN_BATCH;
  std::vector<mfcc_t> initial_mean;
  int frame_rate = 100;
  bool in_utterance = false;
  std::chrono::steady_clock::time_point live_started;
  std::size_t live_samples = 0;

  ~Impl() {
    // An utterance still open (a stream freed without finalising) holds decoder memory that
    // only ending it gives back.
    if (ps != nullptr && in_utterance) ps_end_utt(ps);
    if (ps != nullptr) ps_free(ps);
    if (config != nullptr) cmd_ln_free_r(config);
  }

  void restore_normalisation() {
    feat_t* feat = ps_get_feat(ps);
    feat->cmn = cmn_type;
    if (feat->cmn_struct != nullptr && !initial_mean.empty()) {
      cmn_live_set(feat->cmn_struct, initial_mean.data());
    }
  }

  // Every utterance starts from the normalisation the decoder was loaded with.
  void start_utterance() {
    restore_normalisation();
    ps_start_stream(ps);
    ps_start_utt(ps);
    in_utterance = true;
  }

  Recognition collect(double audio_ms, double wall_ms) {
    Recognition out;
    out.audio_ms = audio_ms;
    out.decode_ms = wall_ms;
    double speech = 0, cpu = 0, wall = 0;
    ps_get_utt_time(ps, &speech, &cpu, &wall);
    out.cpu_ms = cpu * 1000.0;
    logmath_t* lmath = ps_get_logmath(ps);
    for (ps_seg_t* seg = ps_seg_iter(ps); seg != nullptr; seg = ps_seg_next(seg)) {
      TimedUnit unit;
      unit.text = without_alternate(ps_seg_word(seg));
      int start = 0, end = 0;
      ps_seg_frames(seg, &start, &end);
      unit.start_ms = std::int64_t(start) * 1000 / frame_rate;
      unit.end_ms = std::int64_t(end + 1) * 1000 / frame_rate;
      int32 ascr = 0, lscr = 0, lback = 0;
      int32 post = ps_seg_prob(seg, &ascr, &lscr, &lback);
      double p = lmath != nullptr ? logmath_exp(lmath, post) : 1.0;
      unit.probability = std::isfinite(p) ? static_cast<float>(std::clamp(p, 0.0, 1.0)) : 0.0f;
      unit.special = is_filler(unit.text);
      // Grammar searches report their null transitions as "(NULL)".
      if (!unit.text.empty() && unit.text.front() != '(') out.units.push_back(std::move(unit));
    }
    return out;
  }
};

namespace {

// glibc raises its trim threshold to twice the largest block it handed back to the system, up
// to 64 MB, and a thread's arena gives back the free space at its end only past that threshold
// (malloc_trim does not shrink it). A model's load frees blocks of several megabytes, so the
// tens of megabytes its decoders freed at their arena's end stayed resident all day. A fixed
// threshold keeps glibc from moving it: what lies free past it goes back at the next free.
void keep_trim_threshold_fixed() {
#if defined(__GLIBC__)
  static std::once_flag once;
  std::call_once(once, [] { (void)mallopt(M_TRIM_THRESHOLD, 1 << 20); });
#endif
}

}  // namespace

Decoder::Decoder(std::unique_ptr<Impl> impl, double load_ms) : impl_(std::move(impl)), load_ms_(load_ms) {}

Decoder::~Decoder() {
  impl_.reset();
#if defined(__GLIBC__)
  // A decoder is some 90 MB of small blocks. glibc would keep their pages for the process's
  // later allocations, so a model let go after its idle time would go on counting against the
  // program all day: they go back to the system now (a few milliseconds; decoders are freed
  // seldom).
  (void)malloc_trim(0);
#endif
}

std::unique_ptr<Decoder> Decoder::create(const EngineConfig& config, std::string* error) {
  ensure_engine_log_hook();
  keep_trim_threshold_fixed();
  auto started = std::chrono::steady_clock::now();
  std::vector<std::string> args = {"transcribe", "-hmm", config.acoustic_model, "-dict", config.dictionary};
  if (!config.grammar.empty()) {
    args.insert(args.end(), {"-jsgf", config.grammar});
  } else {
    args.insert(args.end(), {"-lm", config.language_model});
    // The search of the language model: one pass over the lexicon tree and the best path
    // through its lattice (no second, flat-lexicon pass), at most 5000 HMMs a frame. On the
    // speech fixtures this decodes in about two thirds of the time of the engine's defaults
    // with the same words (bench/transcribe); tighter limits, or narrower beams, lose words.
    args.insert(args.end(), {"-fwdflat", "no", "-maxhmmpf", "5000"});
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  auto impl = std::make_unique<Impl>();
  impl->config = cmd_ln_parse_r(nullptr, ps_args(), static_cast<int32>(argv.size()), argv.data(), TRUE);
  if (impl->config == nullptr) {
    *error = "the engine refused its configuration";
    return nullptr;
  }
  impl->ps = ps_init(impl->config);
  if (impl->ps == nullptr) {
    *error = "the engine could not load the acoustic model, dictionary or " +
             std::string(config.grammar.empty() ? "language model" : "grammar");
    return nullptr;
  }
  feat_t* feat = ps_get_feat(impl->ps);
  impl->cmn_type = feat->cmn;
  if (feat->cmn_struct != nullptr && feat->cmn_struct->veclen > 0) {
    impl->initial_mean.resize(static_cast<std::size_t>(feat->cmn_struct->veclen));
    cmn_live_get(feat->cmn_struct, impl->initial_mean.data());
  }
  int32 frate = cmd_ln_int32_r(impl->config, "-frate");
  if (frate > 0) impl->frame_rate = frate;
  return std::unique_ptr<Decoder>(new Decoder(std::move(impl), ms_since(started)));
}

Recognition Decoder::decode(const std::int16_t* samples, std::size_t count) {
  live_abort();
  double audio_ms = double(count) / 16.0;
  if (count == 0) return Recognition{{}, 0, 0, 0};
  auto started = std::chrono::steady_clock::now();
  impl_->start_utterance();
  ps_process_raw(impl_->ps, samples, count, FALSE, TRUE);
  ps_end_utt(impl_->ps);
  impl_->in_utterance = false;
  return impl_->collect(audio_ms, ms_since(started));
}

void Decoder::live_begin() {
  live_abort();
  impl_->start_utterance();
  impl_->live_started = std::chrono::steady_clock::now();
  impl_->live_samples = 0;
}

void Decoder::live_feed(const std::int16_t* samples, std::size_t count) {
  if (!impl_->in_utterance || count == 0) return;
  ps_process_raw(impl_->ps, samples, count, FALSE, FALSE);
  impl_->live_samples += count;
}

std::string Decoder::live_hypothesis() {
  if (!impl_->in_utterance) return {};
  int32 score = 0;
  const char* hyp = ps_get_hyp(impl_->ps, &score);
  return hyp != nullptr ? hyp : "";
}

bool Decoder::live_in_speech() { return impl_->in_utterance && ps_get_in_speech(impl_->ps) != 0; }

Recognition Decoder::live_end() {
  if (!impl_->in_utterance) return {};
  ps_end_utt(impl_->ps);
  impl_->in_utterance = false;
  return impl_->collect(double(impl_->live_samples) / 16.0, ms_since(impl_->live_started));
}

void Decoder::live_abort() {
  if (!impl_->in_utterance) return;
  ps_end_utt(impl_->ps);
  impl_->in_utterance = false;
}

void Decoder::reset() {
  live_abort();
  impl_->restore_normalisation();
}

}  // namespace transcribe_impl
