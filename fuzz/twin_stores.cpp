// The digital twin's readers of outside text: the profile file (pelzan-digital-twin.json), the
// language model's profile and draft answers (code fences, the object search), the context
// graph file (pelzan-context.json) and the strict Base64 decoder of the share card picture. Checked besides "no crash":
// - a profile or graph that was read writes text that reads back to the same record;
// - decoded Base64 encodes back to the very text it came from (one text per byte string).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/base64.hpp"
#include "core/json/codec.hpp"
#include "twin/model.hpp"
#include "twin/records.hpp"
#include "twin/twin.hpp"

namespace {

namespace twin = pelzan::twin;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "fuzz twin_stores: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto p = twin::parse_twin_profile_file(text)) {
    auto back = twin::parse_twin_profile_file(pelzan::json::to_pretty(*p));
    if (!back || !(*back == *p)) fail("a profile does not read back from its own text");
  }
  (void)twin::parse_raw_twin_profile(text);
  if (auto p = twin::parse_twin_profile(text, 1, 1, 1)) {
    if (p->purity != 0 && (p->purity < 68 || p->purity > 98)) fail("a purity outside 68..98 was kept");
  }
  if (auto d = twin::parse_twin_draft(text); d && d->draft.empty()) fail("an empty draft was answered");
  if (auto object = twin::find_json_object(text)) {
    if (object->front() != '{' || object->back() != '}') fail("the object found is not braced");
  }

  if (auto g = twin::parse_context_graph_file(text)) {
    const auto n = twin::normalize_context_graph(*g);
    auto back = twin::parse_context_graph_file(pelzan::json::to_pretty(n));
    if (!back || !(*back == n)) fail("a graph does not read back from its own text");
  }

  if (auto bytes = pelzan::core::base64_decode(text)) {
    const std::string raw(bytes->begin(), bytes->end());
    if (pelzan::core::base64_encode(raw) != text) fail("decoded Base64 does not encode back to its text");
  }
  return 0;
}
