// Our Deflate64 inflater (ZIP method 9): the bytes are a member's raw stream. Checked besides
// "no crash": the stream handed over in small pieces decodes to the same output and the same
// outcome as when handed over whole, and an error has its text.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <string>
#include <string_view>

#include "models/inflate64.hpp"

namespace {

namespace models = pelzan::models;

// Output past this is refused by the sink (a bomb is not decoded to its end).
constexpr std::size_t kMaxOutput = 16 * 1024 * 1024;

struct Outcome {
  std::uint64_t digest = 1469598103934665603ull;  // FNV-1a of the output
  std::size_t size = 0;
  bool ok = false;
  std::string error;
};

Outcome decode(std::string_view input, std::size_t piece) {
  Outcome o;
  std::size_t at = 0;
  models::InflateSource source = [&](char* buffer, std::size_t capacity) -> std::expected<std::size_t, std::string> {
    const std::size_t n = std::min({capacity, piece, input.size() - at});
    std::memcpy(buffer, input.data() + at, n);
    at += n;
    return n;
  };
  models::InflateSink sink = [&](std::string_view bytes) -> std::expected<void, std::string> {
    if (bytes.size() > kMaxOutput - o.size) return std::unexpected(std::string("output limit"));
    for (unsigned char c : bytes) o.digest = (o.digest ^ c) * 1099511628211ull;
    o.size += bytes.size();
    return {};
  };
  auto done = models::inflate64(source, sink);
  o.ok = done.has_value();
  if (!done) o.error = done.error();
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const Outcome whole = decode(input, input.size() + 1);
  if (!whole.ok && whole.error.empty()) {
    std::fprintf(stderr, "fuzz inflate64: an error without its text\n");
    std::abort();
  }
  const Outcome pieces = decode(input, 1 + size % 7);
  if (pieces.ok != whole.ok || pieces.size != whole.size || pieces.digest != whole.digest || pieces.error != whole.error) {
    std::fprintf(stderr, "fuzz inflate64: pieces give %s (%zu bytes), the whole input %s (%zu bytes)\n",
                 pieces.ok ? "success" : pieces.error.c_str(), pieces.size, whole.ok ? "success" : whole.error.c_str(),
                 whole.size);
    std::abort();
  }
  return 0;
}
