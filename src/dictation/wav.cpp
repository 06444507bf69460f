#include "dictation/wav.hpp"

#include "core/files.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <system_error>

namespace pelzan::dictation {
namespace {

void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void put_u16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}

std::uint16_t get_u16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                    (static_cast<unsigned>(static_cast<unsigned char>(b[at + 1])) << 8));
}
std::uint32_t get_u32(std::string_view b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
  return v;
}

constexpr std::uint16_t kFormatPcm = 1;
constexpr std::uint16_t kFormatFloat = 3;
constexpr std::uint16_t kFormatExtensible = 0xFFFE;
// The lowest sample rate read (below telephone audio's 8 kHz, above anything that is not audio).
constexpr std::uint32_t kMinSampleRate = 1'000;

struct Chunk {
  std::size_t data_at = 0;   // first byte of the chunk's data
  std::uint64_t size = 0;    // as the header says
};

// Walks the chunks from offset 12 while a whole chunk header lies before the end: the first
// chunk named `id`.
std::optional<Chunk> find_chunk(std::string_view bytes, std::string_view id) {
  std::uint64_t p = 12;
  const std::uint64_t len = bytes.size();
  while (p + 8 < len) {
    const std::string_view name = bytes.substr(static_cast<std::size_t>(p), 4);
    const std::uint64_t size = get_u32(bytes, static_cast<std::size_t>(p + 4));
    if (name == id) return Chunk{static_cast<std::size_t>(p + 8), size};
    p += 8 + size + (size % 2);
  }
  return std::nullopt;
}

struct Format {
  std::uint16_t tag = kFormatPcm;
  std::uint16_t channels = 1;
  std::uint32_t rate = 16'000;
  std::uint16_t bits = 16;
};

std::string lower_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

std::int16_t upload_sample(float x) {
  if (!std::isfinite(x)) return 0;
  const double clamped = std::clamp(static_cast<double>(x), -1.0, 1.0);
  const double scaled = std::round(clamped * 32767.0);  // halves away from zero
  return static_cast<std::int16_t>(std::clamp(scaled, -32768.0, 32767.0));
}

std::string upload_wav_header(std::uint64_t sample_count) {
  constexpr std::uint64_t kMax32 = 0xFFFFFFFFull;
  const std::uint64_t data = 2 * sample_count;
  const std::uint32_t data_field = sample_count >= (std::uint64_t{1} << 31) ? 0xFFFFFFFFu : static_cast<std::uint32_t>(data);
  const std::uint64_t riff = 36 + data;
  const std::uint32_t riff_field = riff > kMax32 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(riff);
  std::string h;
  h.reserve(44);
  h += "RIFF";
  put_u32(h, riff_field);
  h += "WAVEfmt ";
  put_u32(h, 16);
  put_u16(h, 1);       // PCM
  put_u16(h, 1);       // mono
  put_u32(h, 16'000);  // samples per second
  put_u32(h, 32'000);  // bytes per second
  put_u16(h, 2);       // block align
  put_u16(h, 16);      // bits per sample
  h += "data";
  put_u32(h, data_field);
  return h;
}

std::string encode_upload_wav(std::span<const float> samples) {
  std::string out;
  out.reserve(44 + 2 * samples.size());
  out += upload_wav_header(samples.size());
  for (float x : samples) put_u16(out, static_cast<std::uint16_t>(upload_sample(x)));
  return out;
}

std::expected<WavLayout, std::string> read_wav_header(std::string_view bytes) {
  if (bytes.size() < 44) return std::unexpected(std::string("Invalid WAV file: too small"));
  if (bytes.substr(0, 4) != "RIFF" || bytes.substr(8, 4) != "WAVE")
    return std::unexpected(std::string("Invalid WAV file: missing RIFF/WAVE header"));

  Format format;
  if (auto fmt_chunk = find_chunk(bytes, "fmt ")) {
    if (fmt_chunk->size < 16 || fmt_chunk->data_at + 16 > bytes.size())
      return std::unexpected(std::string("Invalid WAV file: the fmt chunk is truncated"));
    const std::size_t at = fmt_chunk->data_at;
    format.tag = get_u16(bytes, at);
    format.channels = get_u16(bytes, at + 2);
    format.rate = get_u32(bytes, at + 4);
    format.bits = get_u16(bytes, at + 14);
  }
  const auto data = find_chunk(bytes, "data");
  if (!data) return std::unexpected(std::string("Could not find audio data in WAV file"));

  const bool pcm16 = format.tag == kFormatPcm && format.bits == 16;
  const bool float32 = format.tag == kFormatFloat && format.bits == 32;
  if (!pcm16 && !float32) {
    const std::string kind = format.tag == kFormatPcm          ? "PCM"
                             : format.tag == kFormatFloat      ? "float"
                             : format.tag == kFormatExtensible ? "extensible format"
                                                               : fmt::format("format tag {}", format.tag);
    return std::unexpected(fmt::format(
        "Unsupported WAV encoding: {} with {} bits per sample (16-bit PCM and 32-bit float are read)", kind,
        format.bits));
  }
  if (format.channels == 0) return std::unexpected(std::string("Invalid WAV file: the channel count is 0"));
  if (format.channels > 2)
    return std::unexpected(
        fmt::format("Unsupported WAV encoding: {} channels (mono and stereo are read)", format.channels));
  if (format.rate == 0) return std::unexpected(std::string("Invalid WAV file: the sample rate is 0"));
  // Picking samples repeats each one 16,000 / rate times: a rate far below any audio's would
  // make a small file claim gigabytes of samples.
  if (format.rate < kMinSampleRate)
    return std::unexpected(fmt::format("Unsupported WAV encoding: a sample rate of {} Hz (from {} Hz on are read)",
                                       format.rate, kMinSampleRate));
  return WavLayout{format.tag == kFormatFloat, format.channels, format.rate, format.bits, data->data_at, data->size};
}

std::expected<std::vector<float>, std::string> decode_wav_bytes(std::string_view bytes) {
  auto layout = read_wav_header(bytes);
  if (!layout) return std::unexpected(layout.error());
  Format format{layout->is_float ? kFormatFloat : kFormatPcm, layout->channels, layout->rate, layout->bits};
  const bool pcm16 = !layout->is_float;
  const Chunk chunk{static_cast<std::size_t>(layout->data_offset), layout->data_size};
  const Chunk* data = &chunk;

  const std::size_t begin = data->data_at;
  const std::size_t end = static_cast<std::size_t>(std::min<std::uint64_t>(begin + data->size, bytes.size()));
  const std::size_t width = format.bits / 8;
  const std::size_t slots = (end - begin) / width;
  std::vector<float> samples;
  samples.reserve(slots);
  for (std::size_t i = 0; i < slots; ++i) {
    const std::size_t at = begin + i * width;
    if (pcm16) {
      samples.push_back(static_cast<float>(static_cast<std::int16_t>(get_u16(bytes, at))) / 32768.0f);
    } else {
      const std::uint32_t raw = get_u32(bytes, at);
      float v;
      std::memcpy(&v, &raw, sizeof v);
      samples.push_back(v);
    }
  }

  if (format.channels == 2) {
    std::vector<float> mono;
    mono.reserve(samples.size() / 2);
    for (std::size_t j = 0; j + 1 < samples.size(); j += 2) mono.push_back((samples[j] + samples[j + 1]) * 0.5f);
    samples.swap(mono);
  }

  if (format.rate != 16'000) {
    const float ratio = static_cast<float>(format.rate) / 16'000.0f;
    const float wanted = static_cast<float>(samples.size()) / ratio;
    std::uint64_t out_len = 0;
    if (wanted >= static_cast<float>(std::numeric_limits<std::uint64_t>::max()))
      out_len = std::numeric_limits<std::uint64_t>::max();
    else if (wanted > 0)
      out_len = static_cast<std::uint64_t>(wanted);
    std::vector<float> picked;
    picked.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(out_len, samples.size() * 2 + 1)));
    for (std::uint64_t k = 0; k < out_len; ++k) {
      const float at = std::floor(static_cast<float>(k) * ratio);
      const auto index = static_cast<std::size_t>(at);
      if (index >= samples.size()) break;  // every later index lies further out
      picked.push_back(samples[index]);
    }
    samples.swap(picked);
  }
  return samples;
}

std::expected<std::vector<float>, std::string> decode_wav_file(const std::filesystem::path& path) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(status)) return std::unexpected(fmt::format("Audio file not found: {}", path.string()));

  // Only a regular file is read (a FIFO or a device at the path never blocks the command), and
  // no more of it than an audio file of this program can hold.
  auto read = core::read_regular_file(path, kMaxAudioFileBytes);
  if (!read) {
    if (read.error().step == core::ReadFileFailure::Step::TooLarge)
      return std::unexpected(
          fmt::format("Failed to read audio file: larger than the limit of {} bytes", kMaxAudioFileBytes));
    return std::unexpected(fmt::format("Failed to read audio file: {}", read.error().text()));
  }
  const std::string bytes = std::move(*read);

  std::string ext = path.extension().string();
  if (!ext.empty() && ext.front() == '.') ext.erase(0, 1);
  ext = lower_ascii(std::move(ext));
  if (ext != "wav") return std::unexpected(fmt::format("Unsupported audio format: {}", ext));
  return decode_wav_bytes(bytes);
}

}  // namespace pelzan::dictation
