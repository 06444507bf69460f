// Test doubles of the audio side: a host with a configurable device list (awkward names,
// duplicates, unreadable names and configurations), streams that play a signal paced by a
// clock or as fast as possible, or that the test feeds buffer by buffer, with injected
// errors, stalls and failures; an event emitter that records what was emitted; and a small
// WAV reader for the test signals.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_host.hpp"
#include "audio/events.hpp"
#include "core/clock.hpp"

namespace pelzan::audio::fake {

// What a fake stream plays by itself once it is started.
struct Signal {
  enum class End { Stop, Loop, Error };
  std::vector<float> samples;      // interleaved, nominally in [-1, 1]
  std::size_t frames_per_buffer = 320;
  bool paced = true;               // one buffer per buffer duration on the clock; else at once
  End at_end = End::Stop;          // Stop: nothing more is delivered (a stalled stream)
  std::string end_error = "device unplugged";
};

struct DeviceSetup {
  std::expected<std::string, std::string> name = std::string("Fake Microphone");
  // Nothing: one configuration made from the default configuration.
  std::optional<std::expected<std::vector<SupportedInputConfig>, std::string>> configs;
  std::expected<StreamConfig, std::string> default_config = StreamConfig{1, 16'000, SampleFormat::F32};
  std::optional<std::string> build_error;
  std::optional<std::string> play_error;
  // build_input_stream blocks until release_hang() (a hung audio back end).
  bool hang_in_build = false;
  // Played by every stream of the device after play(); nothing: the test feeds it.
  std::optional<Signal> signal;
};

// The live part of one built stream, shared by the stream object and the test.
class StreamControl {
 public:
  StreamControl(StreamConfig config, DataCallback on_data, ErrorCallback on_error);

  const StreamConfig& config() const { return config_; }
  bool playing() const;
  bool closed() const;
  // Deliver one buffer now on the calling thread (ignored unless playing and not closed).
  // Answers whether it was delivered.
  bool feed(const InputData& data);
  bool feed_f32(std::span<const float> samples);
  bool feed_i16(std::span<const std::int16_t> samples);
  bool feed_i32(std::span<const std::int32_t> samples);
  // Reports an error through the error callback (unless closed).
  void inject_error(const std::string& error);
  // Stops a playing signal from delivering more (the stream stays open).
  void stall();
  // Buffers delivered so far.
  std::size_t delivered() const { return delivered_.load(); }
  // Blocks (really) until closed or `timeout` passed; answers closed().
  bool wait_closed(std::chrono::milliseconds timeout) const;

 private:
  friend class FakeStream;
  void set_playing();
  void close();

  StreamConfig config_;
  DataCallback on_data_;
  ErrorCallback on_error_;
  mutable std::mutex mutex_;  // held while a callback runs; close() waits for it
  mutable std::condition_variable cv_;
  bool playing_ = false;
  bool closed_ = false;
  std::atomic<bool> stalled_{false};
  std::atomic<std::size_t> delivered_{0};
};

class FakeDevice final : public AudioDevice, public std::enable_shared_from_this<FakeDevice> {
 public:
  FakeDevice(DeviceSetup setup, std::shared_ptr<const core::Clock> clock);

  std::expected<std::string, std::string> name() const override;
  std::expected<std::vector<SupportedInputConfig>, std::string> supported_input_configs() const override;
  std::expected<StreamConfig, std::string> default_input_config() const override;
  std::expected<std::unique_ptr<InputStream>, std::string> build_input_stream(const StreamConfig& config,
                                                                             DataCallback on_data,
                                                                             ErrorCallback on_error) override;

  // Changes apply to later calls.
  void update(const std::function<void(DeviceSetup&)>& change);
  void release_hang();
  // Streams built so far (the latest last), and a real wait for the n-th one.
  std::vector<std::shared_ptr<StreamControl>> streams() const;
  std::shared_ptr<StreamControl> wait_stream(std::size_t n, std::chrono::milliseconds timeout) const;
  // Threads blocked in build_input_stream by hang_in_build.
  int hung() const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  DeviceSetup setup_;
  std::shared_ptr<const core::Clock> clock_;
  std::vector<std::shared_ptr<StreamControl>> streams_;
  bool hang_released_ = false;
  int hung_ = 0;
};

class FakeHost final : public AudioHost {
 public:
  explicit FakeHost(std::shared_ptr<const core::Clock> clock = core::system_clock());

  std::shared_ptr<FakeDevice> add_device(DeviceSetup setup);
  // The default input device; nothing clears it.
  void set_default(std::shared_ptr<FakeDevice> device);
  // Makes input_devices fail with this text (nothing: succeed again).
  void fail_enumeration(std::optional<std::string> error);
  // The library's start: run once, by prepare() or by the first call that needs the library,
  // with the hook (a slow start: a test advances its clock there). starts() counts them.
  void on_start(std::function<void()> hook);
  int starts() const;

  std::expected<void, std::string> prepare() override;
  DeviceHandle default_input_device() override;
  std::expected<std::vector<DeviceHandle>, std::string> input_devices() override;

 private:
  std::shared_ptr<const core::Clock> clock_;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<FakeDevice>> devices_;
  std::shared_ptr<FakeDevice> default_;
  std::optional<std::string> enumeration_error_;
  std::function<void()> on_start_;
  int starts_ = 0;
  void ensure_started();  // mutex_ held
};

// Records every emit. Thread-safe.
class RecordingEmitter final : public EventEmitter {
 public:
  struct Event {
    std::optional<std::string> window;  // nothing: to every window
    std::string name;
    std::string payload;
  };
  std::expected<void, std::string> emit_to_all(std::string_view event, std::string payload_json) override;
  std::expected<void, std::string> emit_to_window(std::string_view label, std::string_view event,
                                                 std::string payload_json) override;

  std::vector<Event> events() const;
  std::vector<Event> named(std::string_view name) const;
  // Blocks (really) until `count` events of that name were emitted or `timeout` passed.
  bool wait_for(std::string_view name, std::size_t count, std::chrono::milliseconds timeout) const;
  // Makes later emits fail with this text (nothing: succeed).
  void fail_with(std::optional<std::string> error);

 private:
  std::expected<void, std::string> record(Event e);
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<Event> events_;
  std::optional<std::string> error_;
};

// A WAV file's audio: 16-bit PCM or 32-bit float, samples as floats (16-bit / 32768).
struct WavAudio {
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  std::vector<float> samples;  // interleaved
  std::vector<std::int16_t> pcm16;  // the 16-bit samples as stored (16-bit files only)
};
std::expected<WavAudio, std::string> read_wav(const std::filesystem::path& path);

// Test signals, mono: a square wave of ±amplitude, a sine.
std::vector<float> square_wave(std::size_t samples, std::size_t period, float amplitude = 1.0f);
std::vector<float> sine_wave(std::size_t samples, double frequency, double sample_rate, float amplitude = 0.5f);

}  // namespace pelzan::audio::fake
