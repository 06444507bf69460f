// The upload body of the cloud request and the reader of transcribe_audio's files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "dictation/wav.hpp"
#include "support.hpp"

namespace pelzan::dictation {
namespace {

using testing::TempDir;

std::uint32_t u32_at(const std::string& b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
  return v;
}
std::int16_t i16_at(const std::string& b, std::size_t at) {
  return static_cast<std::int16_t>(static_cast<unsigned char>(b[at]) | (static_cast<unsigned char>(b[at + 1]) << 8));
}

TEST(UploadWav, HeaderAndSampleBytes) {
  const std::vector<float> samples{1.5f, -1.5f, std::numeric_limits<float>::quiet_NaN(), 1.0f, -1.0f, 0.5f,
                                   std::numeric_limits<float>::infinity(), 0.0f};
  const std::string body = encode_upload_wav(samples);
  ASSERT_EQ(body.size(), 44u + 2 * samples.size());
  EXPECT_EQ(body.substr(0, 4), "RIFF");
  EXPECT_EQ(u32_at(body, 4), 36u + 16u);
  EXPECT_EQ(body.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(u32_at(body, 16), 16u);
  EXPECT_EQ(u32_at(body, 24), 16'000u);
  EXPECT_EQ(u32_at(body, 28), 32'000u);
  EXPECT_EQ(body.substr(36, 4), "data");
  EXPECT_EQ(u32_at(body, 40), 16u);
  const std::vector<std::int16_t> expected{32767, -32767, 0, 32767, -32767, 16384, 0, 0};
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(i16_at(body, 44 + 2 * i), expected[i]) << i;

  // No samples: the 44-byte header alone.
  const std::string empty = encode_upload_wav({});
  ASSERT_EQ(empty.size(), 44u);
  EXPECT_EQ(u32_at(empty, 4), 36u);
  EXPECT_EQ(u32_at(empty, 40), 0u);
  // The decoder of the same module reads the body back.
  auto back = decode_wav_bytes(body);
  ASSERT_TRUE(back) << back.error();
  EXPECT_FLOAT_EQ((*back)[0], 32767.0f / 32768.0f);
}

TEST(UploadWav, SizesBeyondThirtyTwoBits) {
  struct Row {
    std::uint64_t samples;
    std::uint32_t riff, data;
  };
  for (Row r : {Row{(1ull << 31) - 19, 0xFFFFFFFEu, 0xFFFFFFDAu},  // 36 + data still fits
                Row{(1ull << 31) - 18, 0xFFFFFFFFu, 0xFFFFFFDCu},
                Row{1ull << 31, 0xFFFFFFFFu, 0xFFFFFFFFu}}) {
    const std::string h = upload_wav_header(r.samples);
    EXPECT_EQ(u32_at(h, 4), r.riff) << r.samples;
    EXPECT_EQ(u32_at(h, 40), r.data) << r.samples;
  }
}

TEST(WavReader, DecodingTable) {
  using testing::WavBuilder;
  struct Row {
    const char* name;
    std::string bytes;
    std::vector<float> samples;  // expected when no error
    std::string error;           // expected prefix of the error
  };
  const std::vector<std::int16_t> pcm{16384, -16384, 8192, 0};
  const std::vector<Row> rows{
      {"mono 16-bit", WavBuilder().fmt(1, 1, 16'000, 16).data16(pcm).take(), {0.5f, -0.5f, 0.25f, 0.0f}, ""},
      {"odd LIST chunk and its pad byte skipped",
       WavBuilder().fmt(1, 1, 16'000, 16).chunk("LIST", std::string(3, 'x')).data16(pcm).take(),
       {0.5f, -0.5f, 0.25f, 0.0f}, ""},
      {"data before fmt", WavBuilder().data16(pcm).fmt(1, 1, 16'000, 16).take(), {0.5f, -0.5f, 0.25f, 0.0f}, ""},
      {"oversized data chunk read to the end", WavBuilder().fmt(1, 1, 16'000, 16).data16(pcm, 1000).take(),
       {0.5f, -0.5f, 0.25f, 0.0f}, ""},
      {"no fmt chunk: 16-bit mono 16 kHz", WavBuilder().chunk("junk", "abcdefgh").data16(pcm).take(),
       {0.5f, -0.5f, 0.25f, 0.0f}, ""},
      // Frames (L, R): (0.5, 0.25) (-0.5, 0) (0.25, 0.25) ... at 48 kHz keep every third mean.
      {"stereo 48 kHz averaged and picked",
       WavBuilder().fmt(1, 2, 48'000, 16)
           .data16({16384, 8192, -16384, 0, 8192, 8192, 0, 0, 0, 0, 0, 0, 16384, 16384, 0, 0, 0, 0})
           .take(),
       {0.375f, 0.0f, 0.5f}, ""},
      {"32-bit float", WavBuilder().fmt(3, 1, 16'000, 32).data_f32({0.75f, -2.0f}).take(), {0.75f, -2.0f}, ""},
      {"8 kHz repeats each sample", WavBuilder().fmt(1, 1, 8'000, 16).data16({16384, -16384}).take(),
       {0.5f, 0.5f, -0.5f, -0.5f}, ""},
      {"8-bit refused", WavBuilder().fmt(1, 1, 16'000, 8).data_raw(std::string(8, '\x80')).take(), {},
       "Unsupported WAV encoding: PCM with 8 bits per sample"},
      {"24-bit refused", WavBuilder().fmt(1, 1, 16'000, 24).data_raw(std::string(9, '\0')).take(), {},
       "Unsupported WAV encoding: PCM with 24 bits per sample"},
      {"32-bit integers refused", WavBuilder().fmt(1, 1, 16'000, 32).data_raw(std::string(8, '\1')).take(), {},
       "Unsupported WAV encoding: PCM with 32 bits per sample"},
      {"extensible format refused", WavBuilder().fmt(0xFFFE, 1, 16'000, 16).data16(pcm).take(), {},
       "Unsupported WAV encoding: extensible format"},
      {"three channels refused", WavBuilder().fmt(1, 3, 16'000, 16).data16(pcm).take(), {},
       "Unsupported WAV encoding: 3 channels"},
      {"rate 0 refused", WavBuilder().fmt(1, 1, 0, 16).data16(pcm).take(), {}, "Invalid WAV file: the sample rate is 0"},
      // A rate of 1 Hz would repeat every sample 16,000 times: 8 KB of data, 256 MB of samples.
      {"rate below 1000 Hz refused", WavBuilder().fmt(1, 1, 1, 16).data16(std::vector<std::int16_t>(4000, 1000)).take(), {},
       "Unsupported WAV encoding: a sample rate of 1 Hz (from 1000 Hz on are read)"},
      {"1000 Hz repeats each sample 16 times", WavBuilder().fmt(1, 1, 1'000, 16).data16({16384}).take(),
       std::vector<float>(16, 0.5f), ""},
      {"fmt chunk past the end", WavBuilder().data16({1, 2, 3, 4, 5, 6, 7, 8}).chunk_header("fmt ", 16).take() + std::string(4, '\0'), {},
       "Invalid WAV file: the fmt chunk is truncated"},
      {"missing RIFF", "RIFX" + WavBuilder().fmt(1, 1, 16'000, 16).data16(pcm).take().substr(4), {},
       "Invalid WAV file: missing RIFF/WAVE header"},
      {"too small", std::string("RIFF\0\0\0\0WAVE", 12), {}, "Invalid WAV file: too small"},
      // Header, a whole 16-byte fmt chunk and an empty data chunk: the data header ends at the
      // end of the file, so the walk never reads it.
      {"44-byte file", WavBuilder().fmt(1, 1, 16'000, 16).data16({}).take(), {},
       "Could not find audio data in WAV file"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = decode_wav_bytes(row.bytes);
    if (row.error.empty()) {
      ASSERT_TRUE(got) << got.error();
      ASSERT_EQ(got->size(), row.samples.size());
      for (std::size_t i = 0; i < row.samples.size(); ++i) EXPECT_FLOAT_EQ((*got)[i], row.samples[i]) << i;
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().starts_with(row.error)) << got.error();
    }
  }
}

TEST(WavReader, FileErrors) {
  TempDir dir;
  const std::string wav = testing::WavBuilder().fmt(1, 1, 16'000, 16).data16({100, 200}).take();
  testing::write_file(dir.path() / "upper.WAV", wav);
  testing::write_file(dir.path() / "named.wave", wav);
  testing::write_file(dir.path() / "none", wav);

  auto upper = decode_wav_file(dir.path() / "upper.WAV");
  ASSERT_TRUE(upper) << upper.error();
  EXPECT_EQ(upper->size(), 2u);
  EXPECT_EQ(decode_wav_file(dir.path() / "named.wave").error(), "Unsupported audio format: wave");
  EXPECT_EQ(decode_wav_file(dir.path() / "none").error(), "Unsupported audio format: ");
  const auto missing = dir.path() / "missing.wav";
  EXPECT_EQ(decode_wav_file(missing).error(), "Audio file not found: " + missing.string());

  // What is not a regular file is refused without being read: a FIFO that no one writes to never
  // blocks the command, and a folder is not taken for audio.
  const auto fifo = dir.path() / "fifo.wav";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(decode_wav_file(fifo).error(), "Failed to read audio file: not a regular file");
  const auto folder = dir.path() / "folder.wav";
  std::filesystem::create_directory(folder);
  EXPECT_TRUE(decode_wav_file(folder).error().starts_with("Failed to read audio file: ")) << decode_wav_file(folder).error();
  // A file past the bound is refused before more than the bound is read (a sparse file).
  const auto huge = dir.path() / "huge.wav";
  testing::write_file(huge, wav);
  std::filesystem::resize_file(huge, kMaxAudioFileBytes + 1);
  EXPECT_EQ(decode_wav_file(huge).error(),
            "Failed to read audio file: larger than the limit of " + std::to_string(kMaxAudioFileBytes) + " bytes");
}

}  // namespace
}  // namespace pelzan::dictation
