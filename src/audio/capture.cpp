#include "audio/capture.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <thread>
#include <utility>

#include "audio/devices.hpp"
#include "audio/log.hpp"
#include "audio/mic_test.hpp"
#include "audio/silero.hpp"
#include "audio/start_reply.hpp"
#include "core/elapsed.hpp"
#include "settings/settings.hpp"

namespace pelzan::audio {
namespace {

constexpr const char* kClosedChannel = "sending on a closed channel";

std::uint64_t arrival_ms(const core::Clock& clock) {
  const std::int64_t ms = clock.unix_millis();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::string debug_optional(const std::optional<std::string>& v) {
  return v ? fmt::format("Some(\"{}\")", *v) : std::string("None");
}

std::string debug_result(const std::expected<std::string, std::string>& v) {
  return v ? fmt::format("Ok(\"{}\")", *v) : fmt::format("Err(\"{}\")", v.error());
}

// Scale factors of the integer formats.
constexpr float kScale16 = 1.0f / 32768.0f;
constexpr float kScale32 = 1.0f / 2147483648.0f;

template <class T>
float to_float(T v) {
  if constexpr (std::is_same_v<T, std::int16_t>) {
    return static_cast<float>(v) * kScale16;
  } else if constexpr (std::is_same_v<T, std::int32_t>) {
    return static_cast<float>(v) * kScale32;
  } else {
    return v;
  }
}

template <class T>
void mix_typed(std::span<const T> in, std::size_t channels, std::vector<float>& out) {
  out.clear();
  if (channels <= 1) {
    out.reserve(in.size());
    for (T v : in) out.push_back(to_float(v));
    return;
  }
  const std::size_t frames = in.size() / channels;
  out.reserve(frames);
  const float n = static_cast<float>(channels);
  for (std::size_t f = 0; f < frames; ++f) {
    float sum = 0.0f;
    for (std::size_t c = 0; c < channels; ++c) sum += to_float(in[f * channels + c]);
    out.push_back(sum / n);
  }
}

// One data callback's private state.
template <class T>
struct ChunkCallback {
  core::Channel<AudioMessage> audio;
  SharedFlag capture_paused;
  std::shared_ptr<const core::Clock> clock;
  std::size_t channels = 1;
  std::vector<float> scratch;
  bool paused_sent = false;

  void operator()(const InputData& data) {
    if (capture_paused->load(std::memory_order_acquire)) {
      if (!paused_sent) {
        audio.send(AudioPaused{});
        paused_sent = true;
      }
      return;
    }
    paused_sent = false;
    mix_typed(data.as<T>(), channels, scratch);
    AudioChunk chunk{std::vector<float>(scratch.begin(), scratch.end()), arrival_ms(*clock), clock->now()};
    if (!audio.send(std::move(chunk))) capture_log()->debug("Audio input chunk could not be queued");
  }
};

template <class T>
DataCallback chunk_callback(std::uint16_t channels, core::Channel<AudioMessage> audio, SharedFlag paused,
                            std::shared_ptr<const core::Clock> clock) {
  auto state = std::make_shared<ChunkCallback<T>>();
  state->audio = std::move(audio);
  state->capture_paused = std::move(paused);
  state->clock = std::move(clock);
  state->channels = channels == 0 ? 1 : channels;
  return [state](const InputData& data) { (*state)(data); };
}

struct Worker {
  std::thread thread;
  SharedFlag finished;
};

// Everything the microphone worker thread is handed.
struct WorkerArgs {
  DeviceHandle device;
  std::shared_ptr<StartReply> reply;
  core::Channel<AudioMessage> audio;
  core::Channel<CaptureCommand> commands;
  core::Channel<MicWorkerSignal> signals;
  SharedFlag preroll_enabled;
  SharedTranscript recording_draft;
  SharedFlag worker_given_up;
  SharedVad vad;
  std::shared_ptr<EventEmitter> events;
  std::shared_ptr<const core::Clock> clock;
  CaptureLoop loop;
  SharedFlag finished;
  SharedCount starts_waiting;
  std::shared_ptr<PressKeeper> press;
  std::function<void()> press_given_back;
};

void run_capture_loop_thread(CaptureLoopContext ctx, CaptureLoop loop, core::Channel<MicWorkerSignal> signals) {
  std::optional<std::uint64_t> session;
  try {
    if (loop) session = loop(ctx);
  } catch (const std::exception& e) {
    capture_log()->error("[Capture] capture loop failed: {}", e.what());
  } catch (...) {
    capture_log()->error("[Capture] capture loop failed");
  }
  // The loop is gone: later commands and audio are refused.
  ctx.commands.close();
  ctx.audio.close();
  signals.send(session ? MicWorkerSignal{MicWorkerSignal::Kind::Interrupted, *session} : MicWorkerSignal{});
}

// Answers the failure message, or nothing after the worker ran to its end.
std::optional<std::string> run_worker_body(WorkerArgs& a) {
  auto capture_paused = std::make_shared<std::atomic<bool>>(false);

  auto config = a.device->default_input_config();
  if (!config) return "Failed to fetch preferred config: " + config.error();

  capture_log()->info(
      "Using device: {}\nSample rate: {} (device native, no PulseAudio clock change)\nChannels: {}\nFormat: {}",
      debug_result(a.device->name()), config->sample_rate, config->channels, sample_format_name(config->format));

  auto on_data = make_chunk_callback(config->format, config->channels, a.audio, capture_paused, a.clock);
  if (!on_data) return fmt::format("Unsupported sample format: {}", sample_format_name(config->format));
  core::Channel<AudioMessage> error_audio = a.audio;
  ErrorCallback on_error = [error_audio](const std::string& error) {
    capture_log()->error("Stream error: {}", error);
    error_audio.send(AudioStreamError{});
  };

  auto stream = a.device->build_input_stream(*config, std::move(*on_data), std::move(on_error));
  if (!stream) return "Failed to build input stream: " + stream.error();
  if (auto played = (*stream)->play(); !played) return "Failed to start microphone stream: " + played.error();

  if (!a.reply->started()) {
    // The opener stopped waiting: nobody will ever talk to this stream.
    capture_log()->warn("[Capture] microphone started after its opener gave up; closing it");
    stream->reset();
    a.audio.close();
    return std::nullopt;
  }

  CaptureLoopContext ctx{config->sample_rate, a.vad,   a.audio,  a.commands, capture_paused, a.preroll_enabled,
                         a.recording_draft,   a.worker_given_up, a.events, a.clock, a.starts_waiting,
                         a.press,             a.press_given_back};
  std::thread(run_capture_loop_thread, std::move(ctx), a.loop, a.signals).detach();

  std::optional<MicWorkerSignal> signal = a.signals.recv();
  stream->reset();  // capture stops; the callbacks go with the stream
  a.audio.close();
  if (signal && signal->kind == MicWorkerSignal::Kind::Interrupted && a.events) {
    (void)a.events->emit_to_all(kCaptureInterruptedEvent, std::to_string(signal->session));
  }
  return std::nullopt;
}

void run_microphone_worker(WorkerArgs a) {
  try {
    if (auto failure = run_worker_body(a)) {
      capture_log()->error("{}", *failure);
      a.reply->failed(std::move(*failure));
    }
  } catch (const std::exception& e) {
    capture_log()->error("[Capture] microphone worker failed: {}", e.what());
  } catch (...) {
    capture_log()->error("[Capture] microphone worker failed");
  }
  a.reply->dropped();
  a.device.reset();
  a.finished->store(true, std::memory_order_release);
}

}  // namespace

// ---- state ----------------------------------------------------------------------------------------

struct AudioCapture::State {
  CaptureEnvironment env;
  std::optional<std::uint64_t> session;
  std::optional<std::int64_t> asked_at;
  std::shared_ptr<void> waiting;
  std::optional<core::SteadyTime> from_press;
  std::optional<core::Channel<CaptureCommand>> command_sender;
  std::optional<core::Channel<MicWorkerSignal>> worker_signal_sender;
  std::optional<std::string> device_name;
  DeviceHandle device;
  std::optional<Worker> worker;
  SharedFlag preroll_enabled = std::make_shared<std::atomic<bool>>(false);
  SharedTranscript recording_draft = std::make_shared<core::Poisonable<StreamingTranscript>>();
  SharedFlag worker_given_up = std::make_shared<std::atomic<bool>>(false);
  SharedVad vad;
  bool recording = false;
};

AudioCapture::AudioCapture(std::unique_ptr<State> state) : s_(std::move(state)) {}
AudioCapture::AudioCapture(AudioCapture&&) noexcept = default;
AudioCapture& AudioCapture::operator=(AudioCapture&& other) noexcept {
  if (this != &other) {
    if (s_) close_microphone();
    s_ = std::move(other.s_);
  }
  return *this;
}
AudioCapture::~AudioCapture() {
  if (s_) close_microphone();
}

std::expected<AudioCapture, std::string> AudioCapture::create(CaptureEnvironment env,
                                                              const std::filesystem::path& vad_model) {
  const core::Clock& clock = *env.clock;
  const auto t0 = clock.now();
  capture_log()->info("[TIMING] [Capture] AudioCapture::new() 入口 - at: {}ms (from start: 0ms)", clock.unix_millis());
  const auto vad_t0 = clock.now();
  auto silero = SileroVad::create(vad_model, SileroVad::kThreshold, SileroVad::kNegThreshold);
  if (!silero) return std::unexpected("Failed to create SileroVad: " + silero.error());
  capture_log()->info("[TIMING] [Capture] SileroVad::new() 完成 - elapsed: {}ms (vad初始化耗时: {}ms)",
                      core::millis_since(clock, t0), core::millis_since(clock, vad_t0));
  auto capture = with_vad(std::move(env), std::make_unique<VadLayer>(std::move(*silero)));
  capture_log()->info("[TIMING] [Capture] AudioCapture::new() 完成 - elapsed: {}ms", core::millis_since(clock, t0));
  return capture;
}

AudioCapture AudioCapture::with_vad(CaptureEnvironment env, std::unique_ptr<VadModel> vad) {
  auto s = std::make_unique<State>();
  if (!env.clock) env.clock = core::system_clock();
  if (!env.preferred_microphone) env.preferred_microphone = [] { return settings::load_settings().native_microphone; };
  if (!env.level_tests) env.level_tests = level_test_registry();
  s->env = std::move(env);
  s->vad = std::make_shared<core::Poisonable<std::unique_ptr<VadModel>>>(std::move(vad));
  return AudioCapture(std::move(s));
}

// ---- open -----------------------------------------------------------------------------------------

std::expected<void, std::string> AudioCapture::open() {
  State& s = *s_;
  const core::Clock& clock = *s.env.clock;
  const auto t0 = clock.now();
  capture_log()->info("[TIMING] [Capture] AudioCapture::open() 入口 - at: {}ms (from start: 0ms)", clock.unix_millis());

  auto selection = select_input_device(*s.env.host, s.env.preferred_microphone());
  if (!selection) {
    if (worker_running()) return {};
    return std::unexpected(selection.error());
  }

  if (s.worker) {
    if (s.worker->finished->load(std::memory_order_acquire)) {
      capture_log()->warn("[Capture] microphone worker had exited; reopening");
      close_microphone();
    } else if ((s.device_name && *s.device_name == selection->name) || s.recording) {
      capture_log()->info("[TIMING] [Capture] open() 已打开，跳过 - elapsed: 0ms");
      return {};
    } else {
      capture_log()->info("[Capture] input changed ({} -> {}); reopening", debug_optional(s.device_name),
                          selection->name);
      close_microphone();
    }
  }

  core::Channel<AudioMessage> audio;
  core::Channel<CaptureCommand> commands;
  core::Channel<MicWorkerSignal> signals;
  auto reply = std::make_shared<StartReply>();
  capture_log()->info("[TIMING] [Capture] 获取音频设备 {} (fell_back: {}) - elapsed: {}ms", selection->name,
                      selection->fell_back, core::millis_since(clock, t0));

  Worker worker{{}, std::make_shared<std::atomic<bool>>(false)};
  WorkerArgs args{selection->device, reply,         audio,           commands,          signals,
                  s.preroll_enabled, s.recording_draft, s.worker_given_up, s.vad,     s.env.events,
                  s.env.clock,       s.env.loop,    worker.finished, s.env.starts_waiting,
                  s.env.press,       s.env.press_given_back};
  try {
    worker.thread = std::thread(run_microphone_worker, std::move(args));
  } catch (const std::system_error& e) {
    return std::unexpected(fmt::format("Failed to initialize microphone worker: {}", e.what()));
  }

  std::string message;
  switch (reply->wait(clock, s.env.start_reply_limit, &message)) {
    case StartReply::Outcome::Started:
      s.device = std::move(selection->device);
      s.device_name = std::move(selection->name);
      s.command_sender = std::move(commands);
      s.worker_signal_sender = std::move(signals);
      s.worker = std::move(worker);
      capture_log()->info("[TIMING] [Capture] AudioCapture::open() 完成 - elapsed: {}ms",
                          core::millis_since(clock, t0));
      return {};
    case StartReply::Outcome::Failed:
      worker.thread.join();
      return std::unexpected(std::move(message));
    case StartReply::Outcome::Disconnected:
      worker.thread.join();
      return std::unexpected(std::string("Failed to initialize microphone worker: ") + kReplyChannelClosed);
    case StartReply::Outcome::TimedOut:
      break;
  }
  // The audio back end hangs: leave the worker to itself. Should it ever start, it finds its
  // reply refused and closes the stream.
  capture_log()->error("[Capture] microphone worker did not answer within {}ms; giving up on it",
                       s.env.start_reply_limit.count());
  commands.close();
  signals.close();
  worker.thread.detach();
  return std::unexpected(std::string("Failed to initialize microphone worker: ") + kReplyTimedOut);
}

// ---- close, start, send -----------------------------------------------------------------------------

void AudioCapture::close_microphone() {
  State& s = *s_;
  s.recording = false;
  if (s.command_sender) {
    s.command_sender->send(CaptureShutdown{});
    s.command_sender->close();
    s.command_sender.reset();
  }
  if (s.worker_signal_sender) {
    if (s.worker_given_up->load()) s.worker_signal_sender->send(MicWorkerSignal{});
    s.worker_signal_sender.reset();
  }
  if (s.worker) {
    if (s.worker->thread.joinable()) s.worker->thread.join();
    s.worker.reset();
  }
  s.device.reset();
  s.device_name.reset();
}

std::expected<void, std::string> AudioCapture::start(std::string_view scene_id) {
  State& s = *s_;
  const core::Clock& clock = *s.env.clock;
  const auto t0 = clock.now();
  capture_log()->info("[TIMING] [Capture] AudioCapture::start() 入口 - at: {}ms (from start: 0ms)",
                      clock.unix_millis());
  s.env.level_tests->stop_without_waiting();
  std::optional<std::int64_t> asked_at = std::exchange(s.asked_at, std::nullopt);
  std::shared_ptr<void> waiting = std::exchange(s.waiting, nullptr);
  std::optional<core::SteadyTime> from_press = std::exchange(s.from_press, std::nullopt);
  if (s.command_sender) {
    {
      auto draft = s.recording_draft->lock();
      if (!draft) return std::unexpected(std::string("Recording draft unavailable"));
      (*draft)->reset();
    }
    if (!s.command_sender->send(
            CaptureStart{s.session, std::string(scene_id), asked_at, std::move(waiting), from_press}))
      return std::unexpected(std::string(kClosedChannel));
    s.recording = true;
  }
  capture_log()->info("[TIMING] [Capture] AudioCapture::start() 完成 - elapsed: {}ms", core::millis_since(clock, t0));
  return {};
}

std::expected<void, std::string> AudioCapture::send(CaptureCommand command) {
  if (!s_->command_sender || !s_->command_sender->send(std::move(command)))
    return std::unexpected(std::string(kClosedChannel));
  return {};
}

std::optional<std::uint64_t> AudioCapture::session() const { return s_->session; }
void AudioCapture::set_session(std::optional<std::uint64_t> session) { s_->session = session; }
void AudioCapture::set_asked_at(std::optional<std::int64_t> unix_ms, std::shared_ptr<void> waiting) {
  s_->asked_at = unix_ms;
  s_->waiting = std::move(waiting);
}
void AudioCapture::set_from_press(std::optional<core::SteadyTime> at) { s_->from_press = at; }
bool AudioCapture::recording() const { return s_->recording; }
void AudioCapture::set_recording(bool recording) { s_->recording = recording; }
bool AudioCapture::has_worker() const { return s_->worker.has_value(); }
bool AudioCapture::worker_running() const {
  return s_->worker && !s_->worker->finished->load(std::memory_order_acquire);
}
bool AudioCapture::has_command_channel() const { return s_->command_sender.has_value(); }
std::optional<std::string> AudioCapture::device_name() const { return s_->device_name; }
const SharedFlag& AudioCapture::preroll_enabled() const { return s_->preroll_enabled; }
const SharedFlag& AudioCapture::worker_given_up() const { return s_->worker_given_up; }
const SharedTranscript& AudioCapture::recording_draft() const { return s_->recording_draft; }
const SharedVad& AudioCapture::vad() const { return s_->vad; }

// ---- the dictation start ------------------------------------------------------------------------------

std::expected<void, OpenStartFailure> open_and_start_capture(AudioCapture& capture, bool streaming,
                                                             std::string_view scene_id) {
  if (auto opened = capture.open(); !opened)
    return std::unexpected(OpenStartFailure{"Failed to open microphone: " + opened.error(), true});
  std::optional<std::string> failure;
  if (streaming && capture.has_command_channel()) {
    if (auto sent = capture.send(CaptureSetStreaming{true}); !sent)
      failure = "Failed to set streaming mode: " + sent.error();
  }
  if (!failure) {
    if (auto started = capture.start(scene_id); !started) failure = "Failed to start recording: " + started.error();
  }
  if (failure) {
    capture.close_microphone();
    return std::unexpected(OpenStartFailure{std::move(*failure), false});
  }
  return {};
}

// ---- conversion -----------------------------------------------------------------------------------------

void mix_to_mono(const InputData& data, std::uint16_t channels, std::vector<float>& out) {
  const std::size_t n = channels == 0 ? 1 : channels;
  switch (data.format) {
    case SampleFormat::I16:
      mix_typed(data.as<std::int16_t>(), n, out);
      break;
    case SampleFormat::I32:
      mix_typed(data.as<std::int32_t>(), n, out);
      break;
    case SampleFormat::F32:
      mix_typed(data.as<float>(), n, out);
      break;
    default:
      out.clear();
      break;
  }
}

std::optional<DataCallback> make_chunk_callback(SampleFormat format, std::uint16_t channels,
                                                core::Channel<AudioMessage> audio, SharedFlag capture_paused,
                                                std::shared_ptr<const core::Clock> clock) {
  switch (format) {
    case SampleFormat::I16:
      return chunk_callback<std::int16_t>(channels, std::move(audio), std::move(capture_paused), std::move(clock));
    case SampleFormat::I32:
      return chunk_callback<std::int32_t>(channels, std::move(audio), std::move(capture_paused), std::move(clock));
    case SampleFormat::F32:
      return chunk_callback<float>(channels, std::move(audio), std::move(capture_paused), std::move(clock));
    default:
      return std::nullopt;
  }
}

}  // namespace pelzan::audio
