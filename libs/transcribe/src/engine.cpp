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
  fe_t* ahead = nullptr;  // computes an utterance's cepstra ahead of its search
  cmn_type_t cmn_type = CMN_BATCH;
  Decoder::Means initial_mean;
  int frame_rate = 100;
  bool in_utterance = false;
  std::chrono::steady_clock::time_point live_started;
  std::size_t live_samples = 0;

  // The normalisation of the open utterance: its prior and the sums of its cepstra so far.
  Decoder::Means prior;
  std::vector<double> heard_sum;
  double heard_frames = 0;
  Decoder::Means heard;
  std::vector<mfcc_t> cep_store;
  std::vector<mfcc_t*> cep_rows;

  ~Impl() {
    // An utterance still open (a stream freed without finalising) holds decoder memory that
    // only ending it gives back.
    if (ps != nullptr && in_utterance) ps_end_utt(ps);
    if (ahead != nullptr) fe_free(ahead);
    if (ps != nullptr) ps_free(ps);
    if (config != nullptr) cmd_ln_free_r(config);
  }

  // The cepstra of the next samples of the utterance, added to its sums. Frames of no energy
  // are left out, as the engine's own normalisation leaves them out.
  void hear(const std::int16_t* samples, std::size_t count) {
    if (ahead == nullptr || heard_sum.empty()) return;
    const std::size_t veclen = heard_sum.size();
    if (cep_rows.empty()) {
      cep_store.assign(veclen, 0);
      cep_rows.push_back(cep_store.data());
    }
    const int16* at = samples;
    std::size_t left = count;
    while (left > 0) {
      int32 frames = 1;
      const std::size_t before = left;
      if (fe_process_frames(ahead, &at, &left, cep_rows.data(), &frames, nullptr) < 0) return;
      if (frames == 1) {
        const mfcc_t* c = cep_rows[0];
        if (c[0] >= 0) {
          for (std::size_t j = 0; j < veclen; ++j) heard_sum[j] += double(c[j]);
          heard_frames += 1;
        }
      } else if (left == before) {
        break;
      }
    }
  }

  // The engine normalises the next frames with the prior weighed together with what the
  // utterance heard so far; the prior counts as this many frames.
  double prior_frames = 100;
  void apply_means() {
    feat_t* feat = ps_get_feat(ps);
    cmn_t* cmn = feat->cmn_struct;
    if (cmn == nullptr || prior.size() != std::size_t(cmn->veclen) || heard_sum.size() != prior.size()) return;
    const double weight = heard_frames + prior_frames;
    for (std::size_t j = 0; j < prior.size(); ++j) {
      auto m = static_cast<mfcc_t>((double(prior[j]) * prior_frames + heard_sum[j]) / weight);
      cmn->cmn_mean[j] = m;
      // The engine adds the frames it normalises to these sums and would move its means on its
      // own after some hundred frames; starting them over before each block keeps it from that.
      cmn->sum[j] = m;
    }
    cmn->nframe = 1;
  }

  void begin_hearing(const Decoder::Means& from) {
    feat_t* feat = ps_get_feat(ps);
    const std::size_t veclen = feat->cmn_struct != nullptr ? std::size_t(feat->cmn_struct->veclen) : 0;
    prior = from.size() == veclen ? from : initial_mean;
    // Another utterance of the same speaker counts as a second of audio; the load values,
    // which may be far from this microphone's, as a fifth of one.
    prior_frames = from.size() == veclen ? 100 : 20;
    heard_sum.assign(veclen, 0.0);
    heard_frames = 0;
    // A front end of its own for each utterance: one left in the middle of an utterance keeps
    // noise and voice statistics that starting it again does not clear.
    if (ahead != nullptr) fe_free(ahead);
    ahead = fe_init_auto_r(config);
    if (ahead != nullptr) fe_start_utt(ahead);
  }

  void end_hearing() {
    heard.clear();
    if (heard_frames > 0) {
      for (double v : heard_sum) heard.push_back(static_cast<float>(v / heard_frames));
    }
  }

  void restore_normalisation() {
    feat_t* feat = ps_get_feat(ps);
    feat->cmn = cmn_type;
    cmn_t* cmn = feat->cmn_struct;
    if (cmn != nullptr && initial_mean.size() == std::size_t(cmn->veclen)) {
      for (std::size_t j = 0; j < initial_mean.size(); ++j) cmn->cmn_mean[j] = cmn->sum[j] = initial_mean[j];
      cmn->nframe = 1;
    }
  }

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
    // The engine searches only the frames its voice detector lets through, and numbers them
    // from the latest start of speech it detected: times are counted from the first frame
    // searched, so they keep their order and lie inside the audio (pauses the detector took
    // out are not counted).
    int first_frame = -1;
    for (ps_seg_t* seg = ps_seg_iter(ps); seg != nullptr; seg = ps_seg_next(seg)) {
      TimedUnit unit;
      unit.text = without_alternate(ps_seg_word(seg));
      int start = 0, end = 0;
      ps_seg_frames(seg, &start, &end);
      if (first_frame < 0) first_frame = start;
      start = std::max(0, start - first_frame);
      end = std::max(start, end - first_frame);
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
  impl->ahead = fe_init_auto_r(impl->config);
  if (impl->ahead != nullptr && fe_get_output_size(impl->ahead) != static_cast<int>(impl->initial_mean.size())) {
    fe_free(impl->ahead);
    impl->ahead = nullptr;
  }
  int32 frate = cmd_ln_int32_r(impl->config, "-frate");
  if (frate > 0) impl->frame_rate = frate;
  return std::unique_ptr<Decoder>(new Decoder(std::move(impl), ms_since(started)));
}

void Decoder::live_begin(const Means& prior) {
  live_abort();
  impl_->start_utterance();
  impl_->begin_hearing(prior);
  impl_->live_started = std::chrono::steady_clock::now();
  impl_->live_samples = 0;
}

bool Decoder::live_feed(const std::int16_t* samples, std::size_t count, const std::function<bool()>& stop) {
  if (!impl_->in_utterance || count == 0) return true;
  constexpr std::size_t kBlock = 1600;  // 100 ms
  // The whole piece is heard first: its own frames count in the means they are normalised with.
  for (std::size_t at = 0; at < count; at += kBlock) {
    if (stop && stop()) {
      live_abort();
      return false;
    }
    impl_->hear(samples + at, std::min(kBlock, count - at));
  }
  for (std::size_t at = 0; at < count; at += kBlock) {
    if (stop && stop()) {
      live_abort();
      return false;
    }
    const std::size_t n = std::min(kBlock, count - at);
    impl_->apply_means();
    ps_process_raw(impl_->ps, samples + at, n, FALSE, FALSE);
    impl_->live_samples += n;
  }
  return true;
}

Recognition Decoder::live_partial() {
  if (!impl_->in_utterance) return {};
  return impl_->collect(double(impl_->live_samples) / 16.0, ms_since(impl_->live_started));
}

std::string Decoder::live_hypothesis() {
  if (!impl_->in_utterance) return {};
  int32 score = 0;
  const char* hyp = ps_get_hyp(impl_->ps, &score);
  return hyp != nullptr ? hyp : "";
}

bool Decoder::live_in_speech() { return impl_->in_utterance && ps_get_in_speech(impl_->ps) != 0; }

bool Decoder::live_open() const { return impl_->in_utterance; }

Recognition Decoder::live_end() {
  if (!impl_->in_utterance) return {};
  impl_->apply_means();
  ps_end_utt(impl_->ps);
  impl_->in_utterance = false;
  impl_->end_hearing();
  return impl_->collect(double(impl_->live_samples) / 16.0, ms_since(impl_->live_started));
}

void Decoder::live_abort() {
  if (!impl_->in_utterance) return;
  ps_end_utt(impl_->ps);
  impl_->in_utterance = false;
}

Recognition Decoder::whole_pass(const std::int16_t* samples, std::size_t count) {
  live_abort();
  const auto started = std::chrono::steady_clock::now();
  impl_->start_utterance();
  if (count > 0) ps_process_raw(impl_->ps, samples, count, FALSE, TRUE);
  ps_end_utt(impl_->ps);
  impl_->in_utterance = false;
  return impl_->collect(double(count) / 16.0, ms_since(started));
}

const Decoder::Means& Decoder::heard_means() const { return impl_->heard; }
const Decoder::Means& Decoder::loaded_means() const { return impl_->initial_mean; }

void Decoder::reset() {
  live_abort();
  impl_->restore_normalisation();
}

}  // namespace transcribe_impl
