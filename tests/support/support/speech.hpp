// The speech fixtures of the tests and benchmarks: 16 kHz mono 16-bit PCM WAV files, and the
// word error rate that recognition results are measured by. Needs no test framework.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace pelzan::testsupport {

// The samples of a 16 kHz mono signed 16-bit PCM WAV file; any other file is refused with an
// error that names it.
inline std::expected<std::vector<std::int16_t>, std::string> read_wav_s16(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("cannot open " + path.string());
  const std::vector<unsigned char> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto u16 = [&](std::size_t at) { return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8); };
  auto u32 = [&](std::size_t at) { return std::uint32_t(u16(at)) | std::uint32_t(u16(at + 2)) << 16; };
  if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) != 0 || std::memcmp(b.data() + 8, "WAVE", 4) != 0)
    return std::unexpected(path.string() + ": not a WAV file");
  bool format_ok = false;
  for (std::size_t at = 12; at + 8 <= b.size();) {
    const std::uint32_t size = u32(at + 4);
    const std::size_t body = at + 8;
    if (body + size > b.size()) break;
    if (std::memcmp(b.data() + at, "fmt ", 4) == 0 && size >= 16) {
      format_ok = u16(body) == 1 && u16(body + 2) == 1 && u32(body + 4) == 16000 && u16(body + 14) == 16;
    } else if (std::memcmp(b.data() + at, "data", 4) == 0) {
      if (!format_ok) return std::unexpected(path.string() + ": not 16 kHz mono 16-bit PCM");
      std::vector<std::int16_t> out(size / 2);
      for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::int16_t>(u16(body + 2 * i));
      return out;
    }
    at = body + size + (size & 1);
  }
  return std::unexpected(path.string() + ": no data chunk");
}

// The same samples scaled into [-1, 1).
inline std::expected<std::vector<float>, std::string> read_wav_f32(const std::filesystem::path& path) {
  auto pcm = read_wav_s16(path);
  if (!pcm) return std::unexpected(pcm.error());
  std::vector<float> out(pcm->size());
  std::transform(pcm->begin(), pcm->end(), out.begin(), [](std::int16_t s) { return static_cast<float>(s) / 32768.0f; });
  return out;
}

inline std::vector<std::string> words_of(std::string_view text) {
  std::istringstream in{std::string(text)};
  return {std::istream_iterator<std::string>(in), std::istream_iterator<std::string>()};
}

// Word-level edit distance over the number of reference words (words split at white space).
inline double word_error_rate(std::string_view reference, std::string_view hypothesis) {
  const auto ref = words_of(reference), hyp = words_of(hypothesis);
  std::vector<std::size_t> row(hyp.size() + 1);
  for (std::size_t j = 0; j <= hyp.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= ref.size(); ++i) {
    std::size_t diag = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= hyp.size(); ++j) {
      const std::size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (ref[i - 1] == hyp[j - 1] ? 0 : 1)});
      diag = up;
    }
  }
  return ref.empty() ? double(hyp.size()) : double(row[hyp.size()]) / double(ref.size());
}

}  // namespace pelzan::testsupport
