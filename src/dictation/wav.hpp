// WAV files of the dictation side: the body of a cloud recognition request (16-bit PCM, mono,
// 16 kHz, 44-byte header) and the reader of the files `transcribe_audio` is given, which turns
// them into the 16 kHz mono float samples recognition takes.
//
// The reader handles 16-bit PCM and 32-bit IEEE float data, mono or stereo (averaged), at any
// rate (resampled to 16 kHz by picking samples). Anything else (8-, 24- or 32-bit integers,
// the extensible format, compressed encodings, more than two channels, a truncated "fmt "
// chunk, a rate of 0 or below 1,000 Hz) is refused with an error instead of being read as noise
// or silence.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pelzan::dictation {

// One float sample as the upload stores it: not finite → 0; else clamped to [-1, 1], × 32767,
// rounded half away from zero, clamped to the 16-bit range.
std::int16_t upload_sample(float x);

// The 44 header bytes for `sample_count` samples. A data size that does not fit (2^31 samples
// or more) is written 0xFFFFFFFF, and so is a RIFF size beyond 32 bits.
std::string upload_wav_header(std::uint64_t sample_count);

// The whole upload body: header and samples, built in one buffer of 44 + 2 × N bytes.
std::string encode_upload_wav(std::span<const float> samples);

// The format and the data chunk of a WAV file, from its first bytes (up to and including the
// data chunk's header). Refuses what decode_wav_bytes refuses, with the same texts.
struct WavLayout {
  bool is_float = false;  // 32-bit IEEE float; else 16-bit PCM
  std::uint16_t channels = 1;
  std::uint32_t rate = 16'000;
  std::uint16_t bits = 16;
  std::uint64_t data_offset = 0;  // the first byte of the samples
  std::uint64_t data_size = 0;    // as the header says (may run past the file's end)
};
std::expected<WavLayout, std::string> read_wav_header(std::string_view bytes);

// The samples of a WAV file held in memory. Errors: "Invalid WAV file: too small" (under 44
// bytes), "Invalid WAV file: missing RIFF/WAVE header", "Could not find audio data in WAV
// file", and the refusals of encodings this reader does not handle ("Unsupported WAV
// encoding: …", "Invalid WAV file: …").
std::expected<std::vector<float>, std::string> decode_wav_bytes(std::string_view bytes);

// The largest audio file decode_wav_file reads: over nine hours of 16 kHz mono 16-bit audio.
inline constexpr std::uintmax_t kMaxAudioFileBytes = std::uintmax_t{1} << 30;

// decode_wav_file: the file at `path`, a regular file of at most kMaxAudioFileBytes. Errors,
// checked in this order: "Audio file not found: {path}", "Failed to read audio file: {cause}"
// (also "not a regular file" and "larger than the limit of N bytes"), "Unsupported audio format:
// {extension}" (the extension lower-cased; only "wav" is taken), then those of decode_wav_bytes.
std::expected<std::vector<float>, std::string> decode_wav_file(const std::filesystem::path& path);

}  // namespace pelzan::dictation
