// The PortAudio back end of the audio host: the default host API (ALSA on this platform, which
// reaches PulseAudio through ALSA's pulse device).
//
// PortAudio scans the devices once per initialisation (about 90 ms here, far more on a busy
// machine: ALSA opens each of its devices for a moment to read what it offers, and reads no
// audio), so the library is started once at the program's start (prepare) and scanned afresh
// only when the device list is asked for while no stream is open and the machine's sound cards
// are not those of the last scan: a card plugged in or out is then found or gone, and a press
// that opens the microphone otherwise pays nothing for the scan. The devices of this host are
// the cards' devices and those of ALSA's configuration (its pulse device, which follows the sound
// server's own default source and so its hot-plugged sources too); the cards' list is read from
// ALSA's control devices, which takes microseconds. Device handles of an older scan find their
// device again by name. Calls that touch the library's state are serialised by one mutex; the
// stream callback takes no lock.
//
// The default input configuration is the device's default rate, 32-bit float samples and at
// most two channels (ALSA's virtual devices report dozens of channels; the sound server mixes
// a mono source into both of two).
//
// PortAudio has no error callback. A stream that stops by itself (its finished callback runs
// while nobody stopped it) or that the library reports in an error state (watched four times a
// second) is reported once through the stream's error callback.
#include <alsa/asoundlib.h>
#include <fmt/format.h>
#include <portaudio.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <mutex>
#include <thread>

#include "audio/audio_host.hpp"
#include "config/log_settings.hpp"

namespace pelzan::audio {
namespace {

const std::shared_ptr<spdlog::logger>& portaudio_log() {
  static const auto l = config::log_target("pelzan::audio::portaudio");
  return l;
}

// ALSA's own complaints (unknown PCM names of the configuration and the like) go to the debug
// log instead of the terminal.
void alsa_error_handler(const char* file, int line, const char* function, int err, const char* fmt, ...) {
  char text[512];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  portaudio_log()->debug("ALSA {}:{} {} ({}): {}", file ? file : "", line, function ? function : "", err, text);
}

std::string pa_error(PaError e) { return Pa_GetErrorText(e); }

// The machine's sound cards as ALSA tells them: each card's number and long name (which names
// the port a USB card sits on), one line each.
std::string sound_cards() {
  std::string out;
  int card = -1;
  while (snd_card_next(&card) == 0 && card >= 0) {
    char* name = nullptr;
    out += std::to_string(card);
    out += ' ';
    if (snd_card_get_longname(card, &name) == 0 && name) {
      out += name;
      std::free(name);
    }
    out += '\n';
  }
  return out;
}

class Library {
 public:
  static Library& get() {
    static Library lib;
    return lib;
  }
  std::timed_mutex& mutex() { return mutex_; }

  // Both with mutex() held.
  std::expected<void, std::string> ensure_initialised() {
    if (initialised_) return {};
    snd_lib_error_set_handler(alsa_error_handler);
    std::string cards = sound_cards();
    if (PaError e = Pa_Initialize(); e != paNoError) return std::unexpected(pa_error(e));
    initialised_ = true;
    cards_ = std::move(cards);
    ++generation_;
    return {};
  }
  // Scans afresh when the sound cards changed since the last scan and no stream is open.
  std::expected<void, std::string> rescan() {
    if (initialised_ && open_streams_ == 0 && sound_cards() != cards_) {
      portaudio_log()->info("the sound cards changed; scanning the audio devices again");
      Pa_Terminate();
      initialised_ = false;
    }
    return ensure_initialised();
  }
  std::uint64_t generation() const { return generation_; }
  void stream_opened() { ++open_streams_; }
  void stream_closed() { --open_streams_; }

 private:
  std::timed_mutex mutex_;
  bool initialised_ = false;
  std::uint64_t generation_ = 0;
  int open_streams_ = 0;
  std::string cards_;  // sound_cards() at the last scan
};

constexpr SampleFormat kDefaultFormat = SampleFormat::F32;

std::optional<PaSampleFormat> pa_format(SampleFormat f) {
  switch (f) {
    case SampleFormat::F32:
      return paFloat32;
    case SampleFormat::I16:
      return paInt16;
    case SampleFormat::I32:
      return paInt32;
    case SampleFormat::I8:
      return paInt8;
    case SampleFormat::U8:
      return paUInt8;
    default:
      return std::nullopt;
  }
}

// Input devices of the default host API, in the library's order. Library mutex held.
std::vector<PaDeviceIndex> input_device_indices() {
  std::vector<PaDeviceIndex> out;
  const PaHostApiIndex api = Pa_GetDefaultHostApi();
  const PaHostApiInfo* info = api >= 0 ? Pa_GetHostApiInfo(api) : nullptr;
  if (!info) return out;
  for (int i = 0; i < info->deviceCount; ++i) {
    const PaDeviceIndex d = Pa_HostApiDeviceIndexToDeviceIndex(api, i);
    const PaDeviceInfo* di = d >= 0 ? Pa_GetDeviceInfo(d) : nullptr;
    if (di && di->maxInputChannels > 0) out.push_back(d);
  }
  return out;
}

class PaInputStream final : public InputStream {
 public:
  PaInputStream(DataCallback on_data, ErrorCallback on_error, SampleFormat format, int channels)
      : on_data_(std::move(on_data)), on_error_(std::move(on_error)), format_(format), channels_(channels) {}

  // Library mutex held.
  std::expected<void, std::string> open(PaDeviceIndex device, const StreamConfig& config, PaSampleFormat format) {
    const PaDeviceInfo* info = Pa_GetDeviceInfo(device);
    PaStreamParameters in{};
    in.device = device;
    in.channelCount = config.channels;
    in.sampleFormat = format;
    in.suggestedLatency = info ? info->defaultHighInputLatency : 0.1;
    in.hostApiSpecificStreamInfo = nullptr;
    PaError e = Pa_OpenStream(&stream_, &in, nullptr, static_cast<double>(config.sample_rate),
                              paFramesPerBufferUnspecified, paNoFlag, &PaInputStream::on_buffer, this);
    if (e != paNoError) {
      stream_ = nullptr;
      return std::unexpected(pa_error(e));
    }
    Pa_SetStreamFinishedCallback(stream_, &PaInputStream::on_finished);
    Library::get().stream_opened();
    return {};
  }

  ~PaInputStream() override {
    stopping_.store(true);
    {
      std::lock_guard g(watch_mutex_);
      watch_stop_ = true;
      watch_cv_.notify_all();
    }
    if (watchdog_.joinable()) watchdog_.join();
    if (!stream_) return;
    std::lock_guard g(Library::get().mutex());
    Pa_AbortStream(stream_);
    Pa_CloseStream(stream_);
    Library::get().stream_closed();
    if (const auto n = overflows_.load(std::memory_order_relaxed); n > 0)
      portaudio_log()->warn("the input overflowed {} times while the stream was open: audio of those moments is missing "
                            "(the processor was too busy to take it)", n);
  }

  std::expected<void, std::string> play() override {
    {
      std::lock_guard g(Library::get().mutex());
      if (PaError e = Pa_StartStream(stream_); e != paNoError) return std::unexpected(pa_error(e));
    }
    if (!watchdog_.joinable()) watchdog_ = std::thread([this] { watch(); });
    return {};
  }

 private:
  static int on_buffer(const void* input, void*, unsigned long frames, const PaStreamCallbackTimeInfo*,
                       PaStreamCallbackFlags flags, void* user) {
    auto* self = static_cast<PaInputStream*>(user);
    // Counted here, told when the stream closes: the callback must not wait on the log.
    if (flags & paInputOverflow) self->overflows_.fetch_add(1, std::memory_order_relaxed);
    if (input && frames > 0)
      self->on_data_(InputData{self->format_, input, static_cast<std::size_t>(frames) * self->channels_});
    return paContinue;
  }

  static void on_finished(void* user) {
    auto* self = static_cast<PaInputStream*>(user);
    if (!self->stopping_.load()) self->report("the input stream stopped unexpectedly");
  }

  void report(const std::string& error) {
    if (!reported_.exchange(true)) on_error_(error);
  }

  void watch() {
    std::unique_lock g(watch_mutex_);
    while (!watch_cv_.wait_for(g, std::chrono::milliseconds(250), [&] { return watch_stop_; })) {
      PaError state;
      {
        std::lock_guard lib(Library::get().mutex());
        state = Pa_IsStreamActive(stream_);
      }
      if (stopping_.load()) return;
      if (state < 0) {
        report(pa_error(state));
        return;
      }
      if (state == 0) {
        report("the input stream stopped unexpectedly");
        return;
      }
    }
  }

  DataCallback on_data_;
  ErrorCallback on_error_;
  SampleFormat format_;
  int channels_;
  PaStream* stream_ = nullptr;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> reported_{false};
  std::atomic<std::uint64_t> overflows_{0};
  std::mutex watch_mutex_;
  std::condition_variable watch_cv_;
  bool watch_stop_ = false;
  std::thread watchdog_;
};

class PaDevice final : public AudioDevice {
 public:
  PaDevice(PaDeviceIndex index, std::uint64_t generation, std::string name, int max_inputs, double default_rate)
      : index_(index), generation_(generation), name_(std::move(name)), max_inputs_(max_inputs),
        default_rate_(default_rate) {}

  std::expected<std::string, std::string> name() const override { return name_; }

  std::expected<StreamConfig, std::string> default_input_config() const override {
    if (max_inputs_ <= 0) return std::unexpected(std::string("the device has no input channels"));
    return StreamConfig{static_cast<std::uint16_t>(std::min(max_inputs_, 2)),
                        static_cast<std::uint32_t>(default_rate_), kDefaultFormat};
  }

  std::expected<std::vector<SupportedInputConfig>, std::string> supported_input_configs() const override {
    auto config = default_input_config();
    if (!config) return std::unexpected(config.error());
    std::lock_guard g(Library::get().mutex());
    auto index = resolve();
    if (!index) return std::unexpected(index.error());
    PaStreamParameters in{};
    in.device = *index;
    in.channelCount = config->channels;
    in.sampleFormat = paFloat32;
    const PaDeviceInfo* info = Pa_GetDeviceInfo(*index);
    in.suggestedLatency = info ? info->defaultHighInputLatency : 0.1;
    if (PaError e = Pa_IsFormatSupported(&in, nullptr, default_rate_); e != paFormatIsSupported)
      return std::unexpected(pa_error(e));
    return std::vector<SupportedInputConfig>{{config->channels, config->sample_rate, config->sample_rate, kDefaultFormat}};
  }

  std::expected<std::unique_ptr<InputStream>, std::string> build_input_stream(const StreamConfig& config,
                                                                             DataCallback on_data,
                                                                             ErrorCallback on_error) override {
    auto format = pa_format(config.format);
    if (!format)
      return std::unexpected(fmt::format("sample format not supported by the host: {}", sample_format_name(config.format)));
    std::lock_guard g(Library::get().mutex());
    auto index = resolve();
    if (!index) return std::unexpected(index.error());
    auto stream = std::make_unique<PaInputStream>(std::move(on_data), std::move(on_error), config.format, config.channels);
    if (auto opened = stream->open(*index, config, *format); !opened) return std::unexpected(opened.error());
    return std::unique_ptr<InputStream>(std::move(stream));
  }

 private:
  // The device's index in the current scan. Library mutex held.
  std::expected<PaDeviceIndex, std::string> resolve() const {
    Library& lib = Library::get();
    if (auto ok = lib.ensure_initialised(); !ok) return std::unexpected(ok.error());
    if (lib.generation() == generation_) return index_;
    for (PaDeviceIndex d : input_device_indices()) {
      const PaDeviceInfo* di = Pa_GetDeviceInfo(d);
      if (di && di->name && name_ == di->name) return d;
    }
    return std::unexpected(fmt::format("the audio device is no longer available: {}", name_));
  }

  PaDeviceIndex index_;
  std::uint64_t generation_;
  std::string name_;
  int max_inputs_;
  double default_rate_;
};

// Library mutex held.
DeviceHandle make_device(PaDeviceIndex d) {
  const PaDeviceInfo* di = Pa_GetDeviceInfo(d);
  if (!di || di->maxInputChannels <= 0) return nullptr;
  return std::make_shared<PaDevice>(d, Library::get().generation(), di->name ? di->name : "", di->maxInputChannels,
                                    di->defaultSampleRate);
}

class PortAudioHost final : public AudioHost {
 public:
  std::expected<void, std::string> prepare() override {
    std::lock_guard g(Library::get().mutex());
    return Library::get().ensure_initialised();
  }

  DeviceHandle default_input_device() override {
    std::lock_guard g(Library::get().mutex());
    if (auto ok = Library::get().ensure_initialised(); !ok) {
      portaudio_log()->warn("PortAudio could not start: {}", ok.error());
      return nullptr;
    }
    const PaDeviceIndex d = Pa_GetDefaultInputDevice();
    if (d == paNoDevice) return nullptr;
    return make_device(d);
  }

  std::expected<std::vector<DeviceHandle>, std::string> input_devices() override {
    std::lock_guard g(Library::get().mutex());
    if (auto ok = Library::get().rescan(); !ok) return std::unexpected(ok.error());
    std::vector<DeviceHandle> out;
    for (PaDeviceIndex d : input_device_indices()) {
      if (auto dev = make_device(d)) out.push_back(std::move(dev));
    }
    return out;
  }
};

}  // namespace

std::shared_ptr<AudioHost> portaudio_host() {
  static const auto host = std::make_shared<PortAudioHost>();
  return host;
}

bool settle_sound_library(core::Millis limit) {
  // Held to the process's end: no scan begins after this one.
  static std::unique_lock<std::timed_mutex> held;
  if (held.owns_lock()) return true;
  std::unique_lock<std::timed_mutex> lock(Library::get().mutex(), std::defer_lock);
  if (!lock.try_lock_for(limit)) return false;
  held = std::move(lock);
  return true;
}

}  // namespace pelzan::audio
