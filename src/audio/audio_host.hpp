// The audio input host: the few things the program asks of the machine's audio input library
// (the default input device, the list of input devices, their names and configurations, and
// input streams with a data and an error callback).
//
// Two back ends implement it: PortAudio (portaudio_host.cpp, the real program; it reaches
// PulseAudio through ALSA's pulse device) and the fake host of the tests (fake_host.hpp).
// Everything that opens a microphone (the capture object, the device selection, the level
// test) goes through an AudioHost it was handed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"

namespace pelzan::audio {

enum class SampleFormat : std::uint8_t { I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };

// "I8", "I16", … "F32", "F64".
std::string_view sample_format_name(SampleFormat format);

// One configuration to open an input stream with.
struct StreamConfig {
  std::uint16_t channels = 1;
  std::uint32_t sample_rate = 16'000;
  SampleFormat format = SampleFormat::F32;
};

// A range of configurations a device accepts.
struct SupportedInputConfig {
  std::uint16_t channels = 1;
  std::uint32_t min_sample_rate = 0;
  std::uint32_t max_sample_rate = 0;
  SampleFormat format = SampleFormat::F32;
};

// One buffer handed to a data callback: interleaved samples of the stream's format.
struct InputData {
  SampleFormat format = SampleFormat::F32;
  const void* data = nullptr;
  std::size_t samples = 0;  // all channels counted

  template <class T>
  std::span<const T> as() const {
    return {static_cast<const T*>(data), samples};
  }
};

// Both callbacks run on the library's own audio thread; they must not block.
using DataCallback = std::function<void(const InputData&)>;
using ErrorCallback = std::function<void(const std::string& error)>;

// A built input stream. It delivers nothing until play(); destroying it stops the stream, and
// once the destructor has returned no callback runs any more.
class InputStream {
 public:
  virtual ~InputStream() = default;
  virtual std::expected<void, std::string> play() = 0;
};

class AudioDevice {
 public:
  virtual ~AudioDevice() = default;
  virtual std::expected<std::string, std::string> name() const = 0;
  virtual std::expected<std::vector<SupportedInputConfig>, std::string> supported_input_configs() const = 0;
  virtual std::expected<StreamConfig, std::string> default_input_config() const = 0;
  // A stream with the configuration's channel count, rate and format and the library's default
  // buffer size.
  virtual std::expected<std::unique_ptr<InputStream>, std::string> build_input_stream(const StreamConfig& config,
                                                                                     DataCallback on_data,
                                                                                     ErrorCallback on_error) = 0;
};

// Device handles are shared: a thread that captures keeps its own copy.
using DeviceHandle = std::shared_ptr<AudioDevice>;

class AudioHost {
 public:
  virtual ~AudioHost() = default;
  // Starts the library and learns the machine's devices without opening any stream, so that
  // the first microphone opened later (at a Right Ctrl press) does not wait for it. Done once
  // at the program's start, off the loop thread; the calls below start the library themselves
  // when it was not. Answers why the library could not start.
  virtual std::expected<void, std::string> prepare() { return {}; }
  // Nothing when the system has no default input device.
  virtual DeviceHandle default_input_device() = 0;
  // The input devices in the library's order, as they are now: a device plugged in or out since
  // the last call is found or gone.
  virtual std::expected<std::vector<DeviceHandle>, std::string> input_devices() = 0;
};

// The PortAudio host of the real program (its default host API), created on first use.
std::shared_ptr<AudioHost> portaudio_host();

// Before the process ends at once: waits, up to `limit`, for a scan of the sound devices under way
// to end, and lets none begin after it. A scan opens every device ALSA knows, JACK's among them,
// and JACK's client keeps a lock in a database under /dev/shm meanwhile: a process that ends
// inside it leaves the lock taken, and every JACK client after it (this program's next start
// too) waits on it for good. False when the scan did not end in time.
bool settle_sound_library(core::Millis limit);

}  // namespace pelzan::audio
