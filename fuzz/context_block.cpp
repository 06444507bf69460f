// The connector context block over cached items from a peer: the dictated text and the items'
// titles, details and starts (RFC 3339, plain dates, anything). Lines separate the fields: the
// first line is the dictated text, then groups of three lines (title, detail, start) whose first
// byte picks the kind. The block is never longer than its limit and always valid UTF-8 when its
// inputs are.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "connectors/context_block.hpp"
#include "text/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pelzan::connectors;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> fields;
  while (!rest.empty() && fields.size() < 400) {
    const auto end = rest.find('\n');
    fields.push_back(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
  }
  if (fields.empty()) return 0;
  std::vector<Item> items;
  for (std::size_t i = 1; i + 2 < fields.size(); i += 3) {
    Item item;
    const std::string_view title = fields[i];
    item.kind = static_cast<ItemKind>((title.empty() ? 0 : static_cast<unsigned char>(title[0])) % 7);
    item.title = std::string(title);
    if (!fields[i + 1].empty()) item.detail = std::string(fields[i + 1]);
    item.start = std::string(fields[i + 2]);
    items.push_back(std::move(item));
  }
  const std::size_t half = items.size() / 2;
  const std::vector<Item> first(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(half));
  const std::vector<Item> second(items.begin() + static_cast<std::ptrdiff_t>(half), items.end());
  const std::vector<ContextSource> sources{
      {"GitHub", first, {}},
      {"Obsidian", second, [](const Item& i) -> std::optional<std::string> { return i.title + i.title; }}};
  const auto now = std::chrono::system_clock::time_point{std::chrono::seconds{1'777'600'000}};
  if (auto block = build_connector_context(fields[0], sources, now)) {
    if (pelzan::text::count_chars(*block) > kContextBlockLimit) std::abort();
    if (pelzan::text::is_valid_utf8(std::string_view(reinterpret_cast<const char*>(data), size)) &&
        !pelzan::text::is_valid_utf8(*block)) {
      std::abort();
    }
  }
  (void)parse_rfc3339(fields[0]);
  return 0;
}
