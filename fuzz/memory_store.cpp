// The reader of pelzan-memory.json (and of memory items from the cloud): the bytes are the
// file's whole content. Checked besides "no crash": a store that reads writes a file text that
// reads back to the same store and is written again byte for byte; every refusal has its text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "memory/memory.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto item = pelzan::memory::parse_memory_item(bytes);
  if (!item && item.error().empty()) std::abort();
  auto store = pelzan::memory::parse_memory_store(bytes);
  if (!store) {
    if (store.error().empty()) {
      std::fprintf(stderr, "fuzz memory_store: an error without its text\n");
      std::abort();
    }
    return 0;
  }
  const std::string text = pelzan::memory::memory_store_file_text(*store);
  auto again = pelzan::memory::parse_memory_store(text);
  if (!again || !(*again == *store) || pelzan::memory::memory_store_file_text(*again) != text) {
    std::fprintf(stderr, "fuzz memory_store: the file text does not read back\n");
    std::abort();
  }
  return 0;
}
