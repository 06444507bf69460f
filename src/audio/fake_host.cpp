#include "audio/fake_host.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <numbers>

namespace pelzan::audio::fake {

// ---- StreamControl ----------------------------------------------------------------------------

StreamControl::StreamControl(StreamConfig config, DataCallback on_data, ErrorCallback on_error)
    : config_(config), on_data_(std::move(on_data)), on_error_(std::move(on_error)) {}

bool StreamControl::playing() const {
  std::lock_guard g(mutex_);
  return playing_ && !closed_;
}

bool StreamControl::closed() const {
  std::lock_guard g(mutex_);
  return closed_;
}

bool StreamControl::feed(const InputData& data) {
  std::lock_guard g(mutex_);
  if (!playing_ || closed_) return false;
  on_data_(data);
  delivered_.fetch_add(1);
  return true;
}

bool StreamControl::feed_f32(std::span<const float> samples) {
  return feed(InputData{SampleFormat::F32, samples.data(), samples.size()});
}
bool StreamControl::feed_i16(std::span<const std::int16_t> samples) {
  return feed(InputData{SampleFormat::I16, samples.data(), samples.size()});
}
bool StreamControl::feed_i32(std::span<const std::int32_t> samples) {
  return feed(InputData{SampleFormat::I32, samples.data(), samples.size()});
}

void StreamControl::inject_error(const std::string& error) {
  std::lock_guard g(mutex_);
  if (closed_) return;
  on_error_(error);
}

void StreamControl::stall() { stalled_.store(true); }

bool StreamControl::wait_closed(std::chrono::milliseconds timeout) const {
  std::unique_lock g(mutex_);
  return cv_.wait_for(g, timeout, [&] { return closed_; });
}

void StreamControl::set_playing() {
  std::lock_guard g(mutex_);
  playing_ = true;
}

void StreamControl::close() {
  std::lock_guard g(mutex_);
  closed_ = true;
  cv_.notify_all();
}

// ---- the stream object --------------------------------------------------------------------------

namespace {

// One buffer of `frames` frames of `signal` from `offset`, in the stream's format.
std::vector<std::byte> encode(const std::vector<float>& samples, std::size_t offset, std::size_t count,
                              SampleFormat format) {
  std::vector<std::byte> out;
  auto put = [&](auto v) {
    const auto* p = reinterpret_cast<const std::byte*>(&v);
    out.insert(out.end(), p, p + sizeof(v));
  };
  for (std::size_t i = offset; i < offset + count; ++i) {
    const double x = std::clamp(static_cast<double>(samples[i]), -1.0, 1.0);
    switch (format) {
      case SampleFormat::I16:
        put(static_cast<std::int16_t>(std::clamp(std::lround(x * 32768.0), -32768L, 32767L)));
        break;
      case SampleFormat::I32:
        put(static_cast<std::int32_t>(std::clamp<long long>(std::llround(x * 2147483648.0), -2147483648LL,
                                                            2147483647LL)));
        break;
      default:
        put(samples[i]);  // float input is passed unclamped
        break;
    }
  }
  return out;
}

}  // namespace

class FakeStream final : public InputStream {
 public:
  FakeStream(std::shared_ptr<StreamControl> control, std::optional<Signal> signal,
             std::shared_ptr<const core::Clock> clock, std::string play_error)
      : control_(std::move(control)), signal_(std::move(signal)), clock_(std::move(clock)),
        play_error_(std::move(play_error)) {}

  ~FakeStream() override {
    {
      std::lock_guard g(mutex_);
      stop_ = true;
      cv_.notify_all();
    }
    if (feeder_.joinable()) feeder_.join();
    control_->close();
  }

  std::expected<void, std::string> play() override {
    if (!play_error_.empty()) return std::unexpected(play_error_);
    control_->set_playing();
    if (signal_ && !feeder_.joinable()) feeder_ = std::thread([this] { run(); });
    return {};
  }

 private:
  void run() {
    const Signal& s = *signal_;
    const std::size_t channels = std::max<std::size_t>(1, control_->config().channels);
    const std::size_t per_buffer = std::max<std::size_t>(1, s.frames_per_buffer) * channels;
    const auto buffer_time = std::chrono::duration_cast<core::Millis>(std::chrono::duration<double, std::milli>(
        1000.0 * static_cast<double>(s.frames_per_buffer) / std::max<std::uint32_t>(1, control_->config().sample_rate)));
    std::size_t offset = 0;
    for (;;) {
      if (stopped()) return;
      if (offset + per_buffer > s.samples.size()) {
        if (s.at_end == Signal::End::Loop && !s.samples.empty()) {
          offset = 0;
        } else {
          if (s.at_end == Signal::End::Error) control_->inject_error(s.end_error);
          return;
        }
      }
      if (s.paced) {
        std::unique_lock g(mutex_);
        if (clock_->wait_until(g, cv_, clock_->now() + buffer_time, [&] { return stop_; })) return;
      }
      if (!control_->stalled_.load()) {
        auto bytes = encode(s.samples, offset, per_buffer, control_->config().format);
        control_->feed(InputData{control_->config().format, bytes.data(), per_buffer});
      }
      offset += per_buffer;
    }
  }

  bool stopped() {
    std::lock_guard g(mutex_);
    return stop_;
  }

  std::shared_ptr<StreamControl> control_;
  std::optional<Signal> signal_;
  std::shared_ptr<const core::Clock> clock_;
  std::string play_error_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread feeder_;
};

// ---- FakeDevice -------------------------------------------------------------------------------

FakeDevice::FakeDevice(DeviceSetup setup, std::shared_ptr<const core::Clock> clock)
    : setup_(std::move(setup)), clock_(std::move(clock)) {}

std::expected<std::string, std::string> FakeDevice::name() const {
  std::lock_guard g(mutex_);
  return setup_.name;
}

std::expected<std::vector<SupportedInputConfig>, std::string> FakeDevice::supported_input_configs() const {
  std::lock_guard g(mutex_);
  if (setup_.configs) return *setup_.configs;
  if (!setup_.default_config) return std::unexpected(setup_.default_config.error());
  const StreamConfig& c = *setup_.default_config;
  return std::vector<SupportedInputConfig>{{c.channels, c.sample_rate, c.sample_rate, c.format}};
}

std::expected<StreamConfig, std::string> FakeDevice::default_input_config() const {
  std::lock_guard g(mutex_);
  return setup_.default_config;
}

std::expected<std::unique_ptr<InputStream>, std::string> FakeDevice::build_input_stream(const StreamConfig& config,
                                                                                       DataCallback on_data,
                                                                                       ErrorCallback on_error) {
  std::unique_lock g(mutex_);
  if (setup_.hang_in_build && !hang_released_) {
    ++hung_;
    cv_.notify_all();
    cv_.wait(g, [&] { return hang_released_; });
    --hung_;
  }
  if (setup_.build_error) return std::unexpected(*setup_.build_error);
  auto control = std::make_shared<StreamControl>(config, std::move(on_data), std::move(on_error));
  streams_.push_back(control);
  cv_.notify_all();
  return std::make_unique<FakeStream>(control, setup_.signal, clock_, setup_.play_error.value_or(std::string()));
}

void FakeDevice::update(const std::function<void(DeviceSetup&)>& change) {
  std::lock_guard g(mutex_);
  change(setup_);
}

void FakeDevice::release_hang() {
  std::lock_guard g(mutex_);
  hang_released_ = true;
  cv_.notify_all();
}

std::vector<std::shared_ptr<StreamControl>> FakeDevice::streams() const {
  std::lock_guard g(mutex_);
  return streams_;
}

std::shared_ptr<StreamControl> FakeDevice::wait_stream(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock g(mutex_);
  if (!cv_.wait_for(g, timeout, [&] { return streams_.size() >= n; })) return nullptr;
  return streams_[n - 1];
}

int FakeDevice::hung() const {
  std::lock_guard g(mutex_);
  return hung_;
}

// ---- FakeHost ---------------------------------------------------------------------------------

FakeHost::FakeHost(std::shared_ptr<const core::Clock> clock) : clock_(std::move(clock)) {}

std::shared_ptr<FakeDevice> FakeHost::add_device(DeviceSetup setup) {
  auto d = std::make_shared<FakeDevice>(std::move(setup), clock_);
  std::lock_guard g(mutex_);
  devices_.push_back(d);
  return d;
}

void FakeHost::set_default(std::shared_ptr<FakeDevice> device) {
  std::lock_guard g(mutex_);
  default_ = std::move(device);
}

void FakeHost::fail_enumeration(std::optional<std::string> error) {
  std::lock_guard g(mutex_);
  enumeration_error_ = std::move(error);
}

void FakeHost::on_start(std::function<void()> hook) {
  std::lock_guard g(mutex_);
  on_start_ = std::move(hook);
}

int FakeHost::starts() const {
  std::lock_guard g(mutex_);
  return starts_;
}

void FakeHost::ensure_started() {
  if (starts_ > 0) return;
  ++starts_;
  if (on_start_) on_start_();
}

std::expected<void, std::string> FakeHost::prepare() {
  std::lock_guard g(mutex_);
  ensure_started();
  return {};
}

DeviceHandle FakeHost::default_input_device() {
  std::lock_guard g(mutex_);
  ensure_started();
  return default_;
}

std::expected<std::vector<DeviceHandle>, std::string> FakeHost::input_devices() {
  std::lock_guard g(mutex_);
  ensure_started();
  if (enumeration_error_) return std::unexpected(*enumeration_error_);
  return std::vector<DeviceHandle>(devices_.begin(), devices_.end());
}

// ---- RecordingEmitter -------------------------------------------------------------------------

std::expected<void, std::string> RecordingEmitter::emit_to_all(std::string_view event, std::string payload_json) {
  return record({std::nullopt, std::string(event), std::move(payload_json)});
}

std::expected<void, std::string> RecordingEmitter::emit_to_window(std::string_view label, std::string_view event,
                                                                 std::string payload_json) {
  return record({std::string(label), std::string(event), std::move(payload_json)});
}

std::expected<void, std::string> RecordingEmitter::record(Event e) {
  std::lock_guard g(mutex_);
  if (error_) return std::unexpected(*error_);
  events_.push_back(std::move(e));
  cv_.notify_all();
  return {};
}

std::vector<RecordingEmitter::Event> RecordingEmitter::events() const {
  std::lock_guard g(mutex_);
  return events_;
}

std::vector<RecordingEmitter::Event> RecordingEmitter::named(std::string_view name) const {
  std::lock_guard g(mutex_);
  std::vector<Event> out;
  for (const auto& e : events_)
    if (e.name == name) out.push_back(e);
  return out;
}

bool RecordingEmitter::wait_for(std::string_view name, std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock g(mutex_);
  return cv_.wait_for(g, timeout, [&] {
    return static_cast<std::size_t>(std::count_if(events_.begin(), events_.end(),
                                                  [&](const Event& e) { return e.name == name; })) >= count;
  });
}

void RecordingEmitter::fail_with(std::optional<std::string> error) {
  std::lock_guard g(mutex_);
  error_ = std::move(error);
}

// ---- WAV and signals --------------------------------------------------------------------------

namespace {
std::uint32_t le32(const unsigned char* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
}  // namespace

std::expected<WavAudio, std::string> read_wav(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("cannot open " + path.string());
  std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0)
    return std::unexpected(std::string("not a WAV file"));
  WavAudio out;
  std::uint16_t format = 0;
  std::uint16_t bits = 0;
  bool have_fmt = false;
  std::size_t pos = 12;
  while (pos + 8 <= bytes.size()) {
    const std::uint32_t size = le32(&bytes[pos + 4]);
    const std::size_t body = pos + 8;
    if (body + size > bytes.size()) return std::unexpected(std::string("truncated WAV chunk"));
    if (std::memcmp(&bytes[pos], "fmt ", 4) == 0 && size >= 16) {
      format = le16(&bytes[body]);
      out.channels = le16(&bytes[body + 2]);
      out.sample_rate = le32(&bytes[body + 4]);
      bits = le16(&bytes[body + 14]);
      have_fmt = true;
    } else if (std::memcmp(&bytes[pos], "data", 4) == 0) {
      if (!have_fmt) return std::unexpected(std::string("data before fmt"));
      if (format == 1 && bits == 16) {
        for (std::size_t i = body; i + 1 < body + size; i += 2) {
          const auto v = static_cast<std::int16_t>(le16(&bytes[i]));
          out.pcm16.push_back(v);
          out.samples.push_back(static_cast<float>(v) / 32768.0f);
        }
      } else if (format == 3 && bits == 32) {
        for (std::size_t i = body; i + 3 < body + size; i += 4) {
          const std::uint32_t u = le32(&bytes[i]);
          float f;
          std::memcpy(&f, &u, 4);
          out.samples.push_back(f);
        }
      } else {
        return std::unexpected(std::string("unsupported WAV sample format"));
      }
      return out;
    }
    pos = body + size + (size & 1);
  }
  return std::unexpected(std::string("WAV file has no data"));
}

std::vector<float> square_wave(std::size_t samples, std::size_t period, float amplitude) {
  std::vector<float> out(samples);
  const std::size_t half = std::max<std::size_t>(1, period / 2);
  for (std::size_t i = 0; i < samples; ++i) out[i] = ((i / half) % 2 == 0) ? amplitude : -amplitude;
  return out;
}

std::vector<float> sine_wave(std::size_t samples, double frequency, double sample_rate, float amplitude) {
  std::vector<float> out(samples);
  for (std::size_t i = 0; i < samples; ++i)
    out[i] = amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * frequency * static_cast<double>(i) / sample_rate));
  return out;
}

}  // namespace pelzan::audio::fake
