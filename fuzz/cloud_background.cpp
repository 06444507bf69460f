// The readers of the background cloud task: a logged usage-event line cut down for upload, and
// the memory pull answer's `items` and `cursor`. The first byte chooses the reader; the rest is
// its input.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "cloud/background.hpp"
#include "cloud/memory_sync.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    auto event = pelzan::cloud::uploaded_event(input);
    if (!event) return 0;
    // What goes out is a JSON object holding only listed keys, with a text `kind`.
    const auto v = nlohmann::json::parse(*event, nullptr, false);
    if (!v.is_object() || !v.contains("kind") || !v["kind"].is_string()) std::abort();
    for (const auto& [key, value] : v.items()) {
      const auto& keys = pelzan::cloud::kUploadedEventKeys;
      if (std::find(keys.begin(), keys.end(), key) == keys.end() || value.is_null()) std::abort();
    }
    return 0;
  }
  auto answer = pelzan::json::parse_text(input);
  if (!answer || !answer->is_object()) return 0;
  (void)pelzan::cloud::read_pulled_memory_items(answer->find("items"));
  if (auto cursor = pelzan::cloud::read_pull_cursor(answer->find("cursor")); cursor && answer->find("cursor") == nullptr)
    std::abort();
  return 0;
}
