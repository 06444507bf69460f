#include "audio/capture_loop.hpp"

#include <soxr.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <thread>

#include "audio/debug_forms.hpp"
#include "audio/log.hpp"

namespace pelzan::audio {
std::size_t resampler_block_size(std::uint32_t sample_rate) {
  return static_cast<std::size_t>(static_cast<double>(sample_rate) * 0.032);
}

std::size_t pre_roll_capacity(std::uint32_t sample_rate) {
  return static_cast<std::size_t>(static_cast<std::uint64_t>(sample_rate) * 400 / 1000);
}

struct Resampler::Impl {
  soxr_t soxr = nullptr;
  double ratio = 1.0;
  ~Impl() {
    if (soxr) soxr_delete(soxr);
  }
};

Resampler::Resampler(std::unique_ptr<Impl> impl, std::size_t block) : impl_(std::move(impl)), block_(block) {}
Resampler::Resampler(Resampler&&) noexcept = default;
Resampler& Resampler::operator=(Resampler&&) noexcept = default;
Resampler::~Resampler() = default;

std::expected<Resampler, std::string> Resampler::create(std::uint32_t sample_rate) {
  const std::size_t block = resampler_block_size(sample_rate);
  if (sample_rate == 0 || block == 0) return std::unexpected(std::string("unsupported sample rate"));
  soxr_error_t err = nullptr;
  soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ | SOXR_MINIMUM_PHASE, 0);
  soxr_t s = soxr_create(static_cast<double>(sample_rate), static_cast<double>(kTargetRate), 1, &err, &io, &q, nullptr);
  if (err || !s) return std::unexpected(std::string("resampler: ") + (err ? err : "creation failed"));
  auto impl = std::make_unique<Impl>();
  impl->soxr = s;
  impl->ratio = static_cast<double>(kTargetRate) / static_cast<double>(sample_rate);
  return Resampler(std::move(impl), block);
}

void Resampler::run_block(std::span<const float> block, const FrameSink& sink) {
  // Room for the block's share plus what the filter held back from earlier runs.
  const std::size_t room = static_cast<std::size_t>(std::ceil(static_cast<double>(block.size()) * impl_->ratio)) + 1024;
  output_.assign(room, 0.0f);
  std::size_t done_in = 0, done_out = 0;
  soxr_process(impl_->soxr, block.data(), block.size(), &done_in, output_.data(), room, &done_out);
  if (done_out > 0) sink(std::span<const float>(output_.data(), done_out));
}

void Resampler::push(std::span<const float> samples, const FrameSink& sink) {
  input_.insert(input_.end(), samples.begin(), samples.end());
  std::size_t at = 0;
  while (input_.size() - at >= block_) {
    run_block(std::span<const float>(input_.data() + at, block_), sink);
    at += block_;
  }
  if (at > 0) input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(at));
}

void Resampler::flush(const FrameSink& sink) {
  if (input_.empty()) return;
  input_.resize(block_, 0.0f);
  run_block(input_, sink);
  input_.clear();
}

void FrameBlocker::push(std::span<const float> samples, const FrameSink& sink) {
  if (pending_.empty()) {
    // Whole frames straight from the input; only a tail is copied.
    std::size_t at = 0;
    while (samples.size() - at >= frame_) {
      sink(samples.subspan(at, frame_));
      at += frame_;
    }
    pending_.assign(samples.begin() + static_cast<std::ptrdiff_t>(at), samples.end());
    return;
  }
  pending_.insert(pending_.end(), samples.begin(), samples.end());
  std::size_t at = 0;
  while (pending_.size() - at >= frame_) {
    std::vector<float> frame(pending_.begin() + static_cast<std::ptrdiff_t>(at),
                             pending_.begin() + static_cast<std::ptrdiff_t>(at + frame_));
    sink(frame);
    at += frame_;
  }
  if (at > 0) pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(at));
}

void FrameBlocker::flush(const FrameSink& sink) {
  if (pending_.empty()) return;
  std::vector<float> tail;
  tail.swap(pending_);
  sink(tail);
}

void PreRollRing::push(std::span<const float> samples) {
  if (capacity_ == 0) return;
  const std::size_t take = std::min(samples.size(), capacity_);
  const auto tail = samples.subspan(samples.size() - take);
  while (ring_.size() + take > capacity_) ring_.pop_front();
  ring_.insert(ring_.end(), tail.begin(), tail.end());
}

std::vector<float> PreRollRing::take() {
  std::vector<float> out(ring_.begin(), ring_.end());
  ring_.clear();
  return out;
}

std::vector<float> prepend_pre_roll(std::span<const float> pending, std::span<const float> chunk) {
  std::vector<float> out;
  out.reserve(pending.size() + chunk.size());
  out.insert(out.end(), pending.begin(), pending.end());
  out.insert(out.end(), chunk.begin(), chunk.end());
  return out;
}

AudioChunk split_chunk_at(AudioChunk& chunk, core::SteadyTime cut, std::uint32_t sample_rate) {
  AudioChunk tail{{}, chunk.arrival_ms, chunk.at};
  const std::size_t n = chunk.samples.size();
  if (n == 0 || sample_rate == 0) return tail;
  const auto span = std::chrono::duration_cast<core::SteadyTime::duration>(
      std::chrono::duration<double>(static_cast<double>(n) / static_cast<double>(sample_rate)));
  const core::SteadyTime begins = chunk.at - span;
  std::size_t from = 0;
  if (cut >= chunk.at) {
    from = n;
  } else if (cut > begins) {
    const double secs = std::chrono::duration<double>(cut - begins).count();
    from = std::min(n, static_cast<std::size_t>(secs * static_cast<double>(sample_rate)));
  }
  tail.samples.assign(chunk.samples.begin() + static_cast<std::ptrdiff_t>(from), chunk.samples.end());
  chunk.samples.resize(from);
  return tail;
}

std::expected<SixteenKhzPath, std::string> SixteenKhzPath::create(std::uint32_t sample_rate) {
  SixteenKhzPath path;
  if (sample_rate != kTargetRate) {
    auto r = Resampler::create(sample_rate);
    if (!r) return std::unexpected(r.error());
    path.resampler_ = std::make_unique<Resampler>(std::move(*r));
  }
  return path;
}

void SixteenKhzPath::push(std::span<const float> samples, const FrameSink& sink) {
  if (resampler_)
    resampler_->push(samples, sink);
  else
    blocker_.push(samples, sink);
}

void SixteenKhzPath::flush(const FrameSink& sink) {
  if (resampler_)
    resampler_->flush(sink);
  else
    blocker_.flush(sink);
}

// ---- the loop ----------------------------------------------------------------------------------

std::expected<std::unique_ptr<VadCaptureLoop>, std::string> VadCaptureLoop::create(CaptureLoopContext& ctx,
                                                                                   LoopServices services) {
  auto path = SixteenKhzPath::create(ctx.sample_rate);
  if (!path) return std::unexpected(path.error());
  return std::unique_ptr<VadCaptureLoop>(new VadCaptureLoop(ctx, std::move(services), std::move(*path)));
}

VadCaptureLoop::VadCaptureLoop(CaptureLoopContext& ctx, LoopServices services, SixteenKhzPath path)
    : ctx_(ctx),
      services_(std::move(services)),
      path_(std::move(path)),
      seg_(ctx.vad, ctx.events, ctx.clock),
      pre_roll_(pre_roll_capacity(ctx.sample_rate)) {}

// A recording still open when the loop ends (its audio ended, the microphone was closed) was
// never kept.
VadCaptureLoop::~VadCaptureLoop() {
  if (ledger_) ledger_->let_go();
}

std::optional<std::uint64_t> VadCaptureLoop::run() {
  for (;;) {
    if (auto done = pass()) {
      drop_unread_commands();
      return *done;
    }
  }
}

void VadCaptureLoop::drop_unread_commands() {
  // A command left in the channel would keep its reply channel open for as long as the capture
  // object holds the sending end: a Stop sent to a dead stream must see the loop gone at once.
  ctx_.commands.close();
  while (ctx_.commands.try_recv()) {
  }
}

void VadCaptureLoop::set_failure(CaptureFailure failure, bool only_when_none) {
  if (!ctx_.recording_draft) return;
  auto guard = ctx_.recording_draft->lock();
  if (!guard) return;
  if (only_when_none && (*guard)->failure) return;
  (*guard)->failure = failure;
}

std::optional<std::uint64_t> VadCaptureLoop::audio_ended() {
  if (stream_router_) {
    if (auto sender = stream_router_->detach()) (void)sender->send(StreamCancel{});
    stream_router_.reset();
  }
  seg_.router = nullptr;
  stream_worker_.reset();  // let go without waiting
  if (!recording_) return std::nullopt;
  set_failure(CaptureFailure::Microphone, false);
  return session_;
}

std::optional<std::optional<std::uint64_t>> VadCaptureLoop::pass() {
  if (ctx_.worker_given_up && ctx_.worker_given_up->load()) {
    capture_log()->warn("[Capture] this worker was given up on; ending it");
    return std::optional<std::uint64_t>{};
  }
  core::RecvError err{};
  auto message = ctx_.audio.recv_timeout(*ctx_.clock, kDeadStreamAfter, &err);
  if (!message) {
    if (err == core::RecvError::Disconnected)
      capture_log()->info("Audio stream disconnected");
    else
      capture_log()->error("Audio stream timeout after {}ms - stream may be dead", kDeadStreamAfter.count());
    return audio_ended();
  }
  if (std::holds_alternative<AudioStreamError>(*message)) return audio_ended();
  if (std::holds_alternative<AudioPaused>(*message)) return std::nullopt;
  handle_chunk(std::get<AudioChunk>(*message));
  take_results();
  while (auto command = ctx_.commands.try_recv()) {
    if (handle_command(*command)) return std::optional<std::uint64_t>{};
  }
  dispatch(false);
  return std::nullopt;
}

void VadCaptureLoop::handle_chunk(AudioChunk& chunk) {
  if (chunk.at == core::SteadyTime{}) chunk.at = ctx_.clock->now();
  last_chunk_at_ = chunk.at;
  if (!heard_yet_) log_first_audio(chunk);
  expire_press();
  if (recording_ && !first_audio_logged_) {
    first_audio_logged_ = true;
    capture_log()->info("[voice-timing] session={} event=first_audio at_ms={} received_ms={}", opt_text(session_),
                        ctx_.clock->unix_millis(), chunk.arrival_ms);
  }
  if (!recording_) {
    if (ctx_.preroll_enabled && ctx_.preroll_enabled->load())
      pre_roll_.push(chunk.samples);
    else
      pre_roll_.clear();
    carry(chunk);
    return;
  }
  if (auto newer = divert_point()) {
    AudioChunk tail = split_chunk_at(chunk, newer->ends, ctx_.sample_rate);
    remember(chunk);
    if (!tail.samples.empty()) {
      if (carried_.empty() && newer->ends > newer->from) keep_overlap(newer->from);
      keep_aside(std::move(tail));
    }
  } else {
    if (!carried_.empty()) {
      // The newer press came to nothing: what was kept aside for it was this recording's (but the
      // copies of what the recording has already).
      capture_log()->info("[Capture] the press during the recording started nothing; its audio goes back to the recording");
      std::deque<AudioChunk> back;
      back.swap(carried_);
      const std::size_t copies = std::exchange(carried_copies_, 0);
      carried_samples_ = 0;
      for (std::size_t i = copies; i < back.size(); ++i) record_samples(std::move(back[i].samples));
    }
    remember(chunk);
  }
  if (!chunk.samples.empty()) record_samples(std::move(chunk.samples));
}

// How long after the press the microphone opened for began to hear: what came before is lost.
// (A sound server under load starts a stream late; the figure tells that from the program's
// own delay, which the press's opening logs.)
void VadCaptureLoop::log_first_audio(const AudioChunk& chunk) {
  heard_yet_ = true;
  if (!ctx_.press || chunk.samples.empty() || ctx_.sample_rate == 0) return;
  const auto press = ctx_.press->newest(ctx_.clock->now());
  if (!press) return;
  const auto span = std::chrono::duration_cast<core::SteadyTime::duration>(std::chrono::duration<double>(
      static_cast<double>(chunk.samples.size()) / static_cast<double>(ctx_.sample_rate)));
  const auto began = std::chrono::duration_cast<core::Millis>(chunk.at - span - *press).count();
  capture_log()->info("[Capture] the microphone's first audio began {} ms after the press", began);
}

void VadCaptureLoop::remember(const AudioChunk& chunk) {
  if (chunk.samples.empty()) return;
  recent_.push_back(chunk);
  recent_samples_ += chunk.samples.size();
  while (recent_.size() > 1 && recent_samples_ > static_cast<std::size_t>(ctx_.sample_rate)) {
    recent_samples_ -= recent_.front().samples.size();
    recent_.pop_front();
  }
}

void VadCaptureLoop::keep_overlap(core::SteadyTime from) {
  for (const AudioChunk& heard : recent_) {
    AudioChunk copy = heard;
    AudioChunk part = split_chunk_at(copy, from, ctx_.sample_rate);
    if (part.samples.empty()) continue;
    carried_samples_ += part.samples.size();
    carried_.push_back(std::move(part));
    ++carried_copies_;
  }
  recent_.clear();
  recent_samples_ = 0;
}

void VadCaptureLoop::pop_carried() {
  carried_samples_ -= carried_.front().samples.size();
  carried_.pop_front();
  if (carried_copies_ > 0) --carried_copies_;
}

void VadCaptureLoop::record_samples(std::vector<float> samples) {
  if (!pending_pre_roll_.empty()) {
    samples = prepend_pre_roll(pending_pre_roll_, samples);
    pending_pre_roll_.clear();
  }
  path_.push(samples, [&](std::span<const float> frame) { seg_.segment_speech(frame); });
}

std::optional<PressKeeper::Newer> VadCaptureLoop::divert_point() const {
  if (!ctx_.press || !recording_started_at_) return std::nullopt;
  auto newer = ctx_.press->newer_than(*recording_started_at_, ctx_.clock->now());
  if (!newer) return std::nullopt;
  newer->from = std::max(newer->from, *recording_started_at_);
  newer->ends = std::max(newer->ends, newer->from);
  return newer;
}

void VadCaptureLoop::keep_aside(AudioChunk chunk) {
  carried_samples_ += chunk.samples.size();
  carried_.push_back(std::move(chunk));
  const std::size_t limit = static_cast<std::size_t>(ctx_.sample_rate) * kCarriedAudioLimitSecs;
  while (carried_.size() > 1 && carried_samples_ > limit) pop_carried();
}

void VadCaptureLoop::expire_press() {
  if (!ctx_.press || !ctx_.press->expire(ctx_.clock->now())) return;
  capture_log()->info("[Capture] a press started no dictation in time; its audio is given back");
  if (!recording_) {
    const bool keep = (ctx_.starts_waiting && ctx_.starts_waiting->load() > 0) ||
                      (ctx_.preroll_enabled && ctx_.preroll_enabled->load());
    if (!keep) drop_carried();
  }
  if (ctx_.press_given_back) ctx_.press_given_back();
}

void VadCaptureLoop::carry(AudioChunk& chunk) {
  const bool start_waits = ctx_.starts_waiting && ctx_.starts_waiting->load() > 0;
  const bool preroll = ctx_.preroll_enabled && ctx_.preroll_enabled->load();
  const std::optional<core::SteadyTime> press = ctx_.press ? ctx_.press->newest(ctx_.clock->now()) : std::nullopt;
  if (!start_waits && !preroll && !press) {
    drop_carried();
    return;
  }
  carried_samples_ += chunk.samples.size();
  carried_.push_back(std::move(chunk));
  // With no start waiting, only the pre-roll's span is kept, as the ring keeps it, or what was
  // heard from the press on (and the pre-roll's span before it).
  const std::size_t limit = static_cast<std::size_t>(ctx_.sample_rate) * kCarriedAudioLimitSecs;
  const core::Millis before_press = preroll ? core::Millis{kPreRollMillis} : kPressLead;
  auto too_old = [&] {
    if (carried_.empty()) return false;
    if (carried_samples_ > limit && carried_.size() > 1) return true;
    if (start_waits) return false;
    if (press) return carried_.front().at <= *press - before_press;
    if (carried_.size() < 2) return false;
    return static_cast<std::int64_t>(carried_[1].arrival_ms) + kPreRollMillis <=
           static_cast<std::int64_t>(carried_.back().arrival_ms);
  };
  while (too_old()) pop_carried();
}

void VadCaptureLoop::take_queued_audio() {
  while (auto message = ctx_.audio.try_recv()) {
    if (std::holds_alternative<AudioPaused>(*message)) continue;
    if (std::holds_alternative<AudioStreamError>(*message)) {
      set_failure(CaptureFailure::Microphone, false);
      return;
    }
    auto& chunk = std::get<AudioChunk>(*message);
    if (chunk.at == core::SteadyTime{}) chunk.at = ctx_.clock->now();
    carry(chunk);
  }
}

void VadCaptureLoop::drop_carried() {
  carried_.clear();
  carried_samples_ = 0;
  carried_copies_ = 0;
}

void VadCaptureLoop::take_results() {
  while (auto outcome = results_.try_recv())
    handle_recognition_result(*outcome, recording_number_, active_threads_, ctx_.events.get(), ctx_.recording_draft,
                              session_);
}

void VadCaptureLoop::dispatch(bool from_stop) {
  while (active_threads_ == 0 && !seg_.queue.empty()) {
    auto task = seg_.queue.pop_front();
    spawn_recognition_task(results_, services_.recogniser, ctx_.clock, scene_id_, std::move(*task),
                           recording_number_, recording_cancel_.token(), ledger_);
    ++active_threads_;
    if (from_stop)
      capture_log()->info("[Stop] Started queued task, active_threads={}", active_threads_);
    else
      capture_log()->debug("[Queue] Started task from queue, active_threads={}, queue_size={}", active_threads_,
                           seg_.queue.size());
  }
}

bool VadCaptureLoop::handle_command(CaptureCommand& command) {
  if (auto* start = std::get_if<CaptureStart>(&command)) {
    handle_start(*start);
  } else if (auto* stop = std::get_if<CaptureStop>(&command)) {
    return handle_stop(*stop);
  } else if (std::holds_alternative<CaptureCancel>(command)) {
    handle_cancel();
  } else if (auto* set = std::get_if<CaptureSetStreaming>(&command)) {
    streaming_mode_ = set->enabled;
    capture_log()->info("Streaming mode set to: {}", streaming_mode_);
  } else if (std::holds_alternative<CaptureShutdown>(command)) {
    if (ctx_.capture_paused) ctx_.capture_paused->store(true);
    return true;
  }
  return false;
}

void VadCaptureLoop::handle_start(const CaptureStart& start) {
  if (ctx_.capture_paused) ctx_.capture_paused->store(false);
  session_ = start.session;
  const bool from_carried = !start.from_press && start.asked_at_ms && !carried_.empty();
  const bool preroll_on = ctx_.preroll_enabled && ctx_.preroll_enabled->load();
  if (start.from_press) {
    // Claimed for a Right Ctrl press: it begins with what was heard from that press on (and
    // the pre-roll's 400 ms before it when pre-roll is on), however late the start came. Audio
    // still queued (heard while the last recording's stop ran) is carried first, so that it is
    // cut at the press like the rest instead of reaching the recording whole after the start.
    take_queued_audio();
    const core::SteadyTime from =
        *start.from_press - (preroll_on ? core::Millis{kPreRollMillis} : kPressLead);
    pending_pre_roll_.clear();
    for (AudioChunk& chunk : carried_) {
      AudioChunk heard = split_chunk_at(chunk, from, ctx_.sample_rate);
      pending_pre_roll_.insert(pending_pre_roll_.end(), heard.samples.begin(), heard.samples.end());
    }
    pre_roll_.clear();
    const auto ago = std::chrono::duration_cast<core::Millis>(ctx_.clock->now() - *start.from_press).count();
    capture_log()->info("[Capture] {} samples heard since the start was asked for prepended: from its press, {} ms ago",
                        pending_pre_roll_.size(), ago);
  } else if (from_carried) {
    // What was heard since 400 ms before the start was asked for (the chunks' arrival stamps
    // tell) begins it: the pre-roll, or for a start that waited while the last recording
    // stopped, everything said after its press.
    const std::int64_t from = *start.asked_at_ms - kPreRollMillis;
    pending_pre_roll_.clear();
    for (const AudioChunk& chunk : carried_) {
      if (static_cast<std::int64_t>(chunk.arrival_ms) > from)
        pending_pre_roll_.insert(pending_pre_roll_.end(), chunk.samples.begin(), chunk.samples.end());
    }
    pre_roll_.clear();
    capture_log()->info("[Capture] {} samples heard since the start was asked for prepended", pending_pre_roll_.size());
  } else if (preroll_on) {
    pending_pre_roll_ = pre_roll_.take();
  } else {
    pre_roll_.clear();
    pending_pre_roll_.clear();
  }
  if (!pending_pre_roll_.empty() && !from_carried && !start.from_press)
    capture_log()->info("[Capture] pre-roll: {} samples prepended", pending_pre_roll_.size());
  drop_carried();
  recent_.clear();
  recent_samples_ = 0;
  seg_.speech_buffer.clear();
  seg_.segment_buffer.clear();
  recording_ = true;
  seg_.recording = true;
  seg_.vad_status_sent = false;
  seg_.in_speech_segment = false;
  scene_id_ = start.scene_id;
  recording_started_at_ = ctx_.clock->now();
  seg_.segment_audio->clear();
  if (ctx_.vad) {
    auto guard = ctx_.vad->lock_ignoring_poison();
    if (*guard) (*guard)->reset();
  }
  seg_.reset_counters();
  active_threads_ = 0;
  const bool was_preparing = model_preparing_->load();
  use_streaming_channel_ = false;
  if (services_.streaming_switch) {
    if (auto sw = services_.streaming_switch()) {
      streaming_mode_ = *sw;
      capture_log()->info("[Capture] streaming_mode from AppState: {}", streaming_mode_);
    }
  }
  ++recording_number_;
  recording_cancel_ = core::CancelSource{};
  if (ledger_) ledger_->let_go();
  ledger_ = std::make_shared<RunLedger>();

  bool start_ended = false;
  if (was_preparing) {
    capture_log()->info("[Capture] Model is still loading for the previous recording, using segmented channel");
  } else if (!services_.scene_model_streams) {
    capture_log()->warn("[Capture] AppServices not available, cannot detect model capabilities");
  } else if (auto streams = services_.scene_model_streams(scene_id_); !streams) {
    capture_log()->info("[Capture] No GGUF model path found for scene {}, using segmented channel", scene_id_);
  } else {
    use_streaming_channel_ = *streams;
    if (use_streaming_channel_) {
      capture_log()->info("[Capture] Model supports streaming, will use streaming channel");
      auto router = std::make_unique<StreamRouter>();
      StreamReceiver receiver = router->attach();
      bool started = false;
      if (services_.streaming_models) {
        StreamingWorkerArgs args{services_.streaming_models,
                                 std::move(receiver),
                                 ctx_.events,
                                 scene_id_,
                                 std::make_shared<std::atomic<bool>>(false),
                                 session_,
                                 ctx_.recording_draft,
                                 ctx_.clock};
        // A handle left from an earlier recording is let go without waiting.
        stream_worker_.emplace(spawn_streaming_worker(std::move(args)));
        started = true;
      } else if (services_.start_streaming_worker) {
        started = services_.start_streaming_worker(std::move(receiver), scene_id_, session_);
      }
      if (!started) {
        capture_log()->error("[Capture] AppServices not available for streaming");
        use_streaming_channel_ = false;
        start_ended = true;
      } else {
        stream_router_ = std::move(router);
        capture_log()->info("[Capture] StreamRouter created and worker thread started for scene: {}", scene_id_);
      }
    } else {
      capture_log()->info("[Capture] Model does not support streaming, using segmented channel");
      stream_router_.reset();
    }
  }
  seg_.streaming_channel = use_streaming_channel_;
  seg_.router = use_streaming_channel_ ? stream_router_.get() : nullptr;
  seg_.segmented = streaming_mode_ && !use_streaming_channel_;
  if (start_ended) return;

  if (streaming_mode_ && !use_streaming_channel_ && !model_preparing_->exchange(true)) {
    std::thread([prepare = services_.prepare_scene_model, scene = scene_id_, session = session_,
                 flag = model_preparing_] {
      if (prepare) prepare(scene, session);
      flag->store(false);
    }).detach();
  }
  capture_log()->info("[Capture] Recording started (streaming_mode: {}, use_streaming_channel: {}, scene: {})",
                      streaming_mode_, use_streaming_channel_, scene_id_);
  first_audio_logged_ = false;
}

CaptureLoop make_vad_capture_loop(LoopServices services) {
  return [services = std::move(services)](CaptureLoopContext& ctx) -> std::optional<std::uint64_t> {
    auto loop = VadCaptureLoop::create(ctx, services);
    if (!loop) {
      capture_log()->error("[Capture] resampler could not be built: {}", loop.error());
      return std::nullopt;
    }
    return (*loop)->run();
  };
}

}  // namespace pelzan::audio
