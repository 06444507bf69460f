#include "audio/mic_test.hpp"

#include <fmt/format.h>
#include <pthread.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <bit>
#include <cmath>

#include "audio/devices.hpp"
#include "audio/log.hpp"
#include "audio/start_reply.hpp"
#include "settings/settings.hpp"

namespace pelzan::audio {
namespace {

// Loudest levels since the last poll, as float bit patterns (both are never negative, so the
// integer order of the patterns is the order of the values).
struct Levels {
  std::atomic<std::uint32_t> peak{0};
  std::atomic<std::uint32_t> rms{0};
  std::atomic<bool> error{false};

  static void raise(std::atomic<std::uint32_t>& slot, float v) {
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(v);
    std::uint32_t cur = slot.load(std::memory_order_relaxed);
    while (std::bit_cast<float>(cur) < v && !slot.compare_exchange_weak(cur, bits, std::memory_order_relaxed)) {
    }
  }
  static float take(std::atomic<std::uint32_t>& slot) { return std::bit_cast<float>(slot.exchange(0)); }
};

float sane(float v) { return std::isfinite(v) ? std::min(v, 1.0f) : 0.0f; }

struct LevelCallback {
  std::shared_ptr<Levels> levels;
  std::uint16_t channels = 1;
  std::vector<float> mono;

  void operator()(const InputData& data) {
    mix_to_mono(data, channels, mono);
    if (mono.empty()) return;
    float peak = 0.0f;
    double sum = 0.0;
    for (float v : mono) {
      peak = std::max(peak, std::fabs(v));
      sum += static_cast<double>(v) * static_cast<double>(v);
    }
    const float rms = static_cast<float>(std::sqrt(sum / static_cast<double>(mono.size())));
    Levels::raise(levels->peak, sane(peak));
    Levels::raise(levels->rms, sane(rms));
  }
};

struct TestArgs {
  DeviceHandle device;
  std::uint64_t test_id = 0;
  std::shared_ptr<StopSignal> stop;
  std::shared_ptr<StartReply> reply;
  std::shared_ptr<EventEmitter> events;
  std::shared_ptr<const core::Clock> clock;
  std::shared_ptr<std::atomic<bool>> finished;
};

// Answers the failure of the stream's opening, or nothing once the test has run.
std::optional<std::string> run_level_test_body(TestArgs& a) {
  auto levels = std::make_shared<Levels>();
  auto config = a.device->default_input_config();
  if (!config) return config.error();
  switch (config->format) {
    case SampleFormat::I16:
    case SampleFormat::I32:
    case SampleFormat::F32:
      break;
    default:
      return fmt::format("Unsupported sample format: {}", sample_format_name(config->format));
  }
  auto cb = std::make_shared<LevelCallback>();
  cb->levels = levels;
  cb->channels = config->channels == 0 ? 1 : config->channels;
  auto stream = a.device->build_input_stream(
      *config, [cb](const InputData& d) { (*cb)(d); },
      [levels](const std::string& error) {
        devices_log()->error("[MicTest] stream error: {}", error);
        levels->error.store(true);
      });
  if (!stream) return stream.error();
  if (auto played = (*stream)->play(); !played) return played.error();
  if (!a.reply->started()) return std::nullopt;  // the command gave up waiting

  const core::Clock& clock = *a.clock;
  const auto started_at = clock.now();
  std::string reason;
  for (;;) {
    a.stop->wait_until(clock, clock.now() + kLevelTestPoll);
    if (a.stop->raised()) {
      reason = "stopped";
      break;
    }
    if (levels->error.load()) {
      reason = "error";
      break;
    }
    if (std::chrono::duration_cast<std::chrono::seconds>(clock.now() - started_at).count() >
        static_cast<std::int64_t>(kLevelTestMaxSecs) - 1) {
      reason = "timeout";
      break;
    }
    MicLevelSample sample{a.test_id, Levels::take(levels->rms), Levels::take(levels->peak), 0.0f};
    sample.rms_db = level_db(sample.rms);
    if (a.events) (void)a.events->emit_to_all(kMicLevelTestEvent, json::to_text(sample));
  }
  stream->reset();
  if (a.events) (void)a.events->emit_to_all(kMicLevelTestEndedEvent, json::to_text(MicLevelEnded{a.test_id, reason}));
  devices_log()->info("[MicTest] ended ({})", reason);
  return std::nullopt;
}

void run_level_test(TestArgs a) {
  pthread_setname_np(pthread_self(), "mic-level-test");
  try {
    if (auto failure = run_level_test_body(a)) a.reply->failed(std::move(*failure));
  } catch (const std::exception& e) {
    devices_log()->error("[MicTest] test thread failed: {}", e.what());
  } catch (...) {
    devices_log()->error("[MicTest] test thread failed");
  }
  a.reply->dropped();
  a.finished->store(true, std::memory_order_release);
}

}  // namespace

// ---- StopSignal and the registry ------------------------------------------------------------------

void StopSignal::raise() {
  std::lock_guard g(mutex_);
  flag_.store(true, std::memory_order_release);
  cv_.notify_all();
}

bool StopSignal::wait_until(const core::Clock& clock, core::SteadyTime deadline) {
  std::unique_lock g(mutex_);
  return clock.wait_until(g, cv_, deadline, [&] { return raised(); });
}

LevelTestRegistry::Entry& LevelTestRegistry::Entry::operator=(Entry&& o) noexcept {
  if (this != &o) {
    if (thread.joinable()) thread.detach();
    stop = std::move(o.stop);
    thread = std::move(o.thread);
    finished = std::move(o.finished);
  }
  return *this;
}

LevelTestRegistry::Entry::~Entry() {
  if (thread.joinable()) thread.detach();
}

LevelTestRegistry::~LevelTestRegistry() { stop_and_wait(); }

void LevelTestRegistry::register_test(Entry entry) {
  std::optional<Entry> old;
  {
    std::lock_guard g(mutex_);
    old = std::move(entry_);
    entry_ = std::move(entry);
  }
  if (old && old->stop) old->stop->raise();
}

void LevelTestRegistry::stop_and_wait() {
  std::optional<Entry> taken;
  {
    std::lock_guard g(mutex_);
    taken = std::move(entry_);
    entry_.reset();
  }
  if (!taken) return;
  if (taken->stop) taken->stop->raise();
  if (taken->thread.joinable()) taken->thread.join();
}

void LevelTestRegistry::stop_without_waiting() {
  std::lock_guard g(mutex_);
  if (entry_ && entry_->stop) entry_->stop->raise();
}

bool LevelTestRegistry::running() const {
  std::lock_guard g(mutex_);
  return entry_ && entry_->finished && !entry_->finished->load(std::memory_order_acquire);
}

std::shared_ptr<LevelTestRegistry> level_test_registry() {
  static const auto registry = std::make_shared<LevelTestRegistry>();
  return registry;
}

float level_db(float rms) {
  if (!(rms > 0.0f)) return kLevelFloorDb;
  return std::max(20.0f * std::log10(rms), kLevelFloorDb);
}

// ---- commands ---------------------------------------------------------------------------------------

std::expected<records::MicLevelTestStarted, std::string> start_mic_level_test(const MicrophoneServices& services) {
  if (!services.capture) return std::unexpected(std::string("capture state unavailable"));
  auto slot = services.capture->lock();
  if (!slot) return std::unexpected(slot.error());
  std::optional<AudioCapture>& capture = slot->get();
  const auto& tests = services.level_tests ? services.level_tests : level_test_registry();

  const bool recorder_busy = services.recorder_holds_microphone && services.recorder_holds_microphone();
  if (recorder_busy || (capture && capture->recording() && capture->worker_running()))
    return std::unexpected(std::string("RECORDER_MIC_BUSY"));

  tests->stop_and_wait();
  if (capture && capture->worker_running()) capture->close_microphone();

  const std::string preferred =
      services.preferred_microphone ? services.preferred_microphone() : settings::load_settings().native_microphone;
  auto selection = select_input_device(*services.host, preferred);
  if (!selection) return std::unexpected(selection.error());

  const std::uint64_t test_id = tests->next_test_id();
  auto stop = std::make_shared<StopSignal>();
  auto reply = std::make_shared<StartReply>();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto clock = services.clock ? services.clock : core::system_clock();

  std::thread thread;
  try {
    thread = std::thread(run_level_test,
                         TestArgs{selection->device, test_id, stop, reply, services.events, clock, finished});
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }

  std::string message;
  switch (reply->wait(*clock, services.start_reply_limit, &message)) {
    case StartReply::Outcome::Started: {
      LevelTestRegistry::Entry entry;
      entry.stop = stop;
      entry.thread = std::move(thread);
      entry.finished = finished;
      tests->register_test(std::move(entry));
      devices_log()->info("[MicTest] started on {} (fell_back: {})", selection->name, selection->fell_back);
      return records::MicLevelTestStarted{test_id, selection->name, selection->fell_back, kLevelTestMaxSecs};
    }
    case StartReply::Outcome::Failed:
      thread.join();
      return std::unexpected("Failed to open microphone: " + message);
    case StartReply::Outcome::Disconnected:
      thread.join();
      return std::unexpected(std::string("Microphone test thread failed: ") + kReplyChannelClosed);
    case StartReply::Outcome::TimedOut:
      break;
  }
  stop->raise();
  thread.detach();
  return std::unexpected(std::string("Microphone test thread failed: ") + kReplyTimedOut);
}

void stop_mic_level_test(const MicrophoneServices& services) {
  const auto& tests = services.level_tests ? services.level_tests : level_test_registry();
  if (services.capture) {
    // A poisoned capture lock still lets the test stop.
    auto slot = services.capture->lock_ignoring_poison();
    tests->stop_and_wait();
  } else {
    tests->stop_and_wait();
  }
  apply_low_latency_mode(services);
}

}  // namespace pelzan::audio
