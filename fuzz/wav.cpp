// The WAV reader of transcribe_audio: the bytes are a file's whole content. Checked besides
// "no crash": the upload the cloud recognition sends of the samples read reads back to as
// many samples.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "dictation/wav.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto samples = pelzan::dictation::decode_wav_bytes(bytes);
  if (!samples) {
    if (samples.error().empty()) {
      std::fprintf(stderr, "fuzz wav: an error without its text\n");
      std::abort();
    }
    return 0;
  }
  // What the cloud upload does with samples read from a file (an upload of none reads as a
  // file without audio data).
  if (samples->empty()) return 0;
  const std::string body = pelzan::dictation::encode_upload_wav(*samples);
  auto again = pelzan::dictation::decode_wav_bytes(body);
  if (!again || again->size() != samples->size()) {
    std::fprintf(stderr, "fuzz wav: the upload of %zu samples does not read back\n", samples->size());
    std::abort();
  }
  return 0;
}
