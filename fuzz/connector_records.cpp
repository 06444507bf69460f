// The readers of the connector files: the connections file and the cache file. A file that
// reads is written back in the canonical form, which reads again as the same records.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "connectors/records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace pelzan::connectors;
  if (auto connections = read_connections_text(text)) {
    auto again = read_connections_text(write_connections_text(*connections));
    if (!again || *again != *connections) std::abort();
  }
  if (auto cache = read_cache_text(text)) {
    auto again = read_cache_text(write_cache_text(*cache));
    if (!again || *again != *cache) std::abort();
  }
  return 0;
}
