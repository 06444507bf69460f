// The JSON text parser and the record readers that take outside text: config.json (AppConfig),
// the preferences file (PelzanSettings) and history records as the page sends them. The same
// bytes go through the record toolkit's own text parser and, the way command arguments arrive
// from a page (members in the order of the text), through nlohmann's parser and the reader of
// parsed values. Checked besides "no crash":
// - a record read from text and from the parsed value is the same record;
// - a record that was read writes text that reads back to the same text.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "config/app_config.hpp"
#include "config/app_config_json.hpp"
#include "core/json/codec.hpp"
#include "framework/invoke.hpp"
#include "history/history.hpp"
#include "settings/settings.hpp"

namespace {

namespace json = pelzan::json;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "fuzz json_records: %s\n", what);
  std::abort();
}

template <class T>
void check_record(std::string_view text, const nlohmann::ordered_json* parsed) {
  auto from_text = json::from_text<T>(text);
  if (parsed) {
    auto from_value = json::from_value<T>(*parsed);
    if (from_text && !from_value) fail("read from text but not from the parsed value");
    if (from_text && from_value && json::to_text(*from_text) != json::to_text(*from_value))
      fail("text and parsed value read different records");
  }
  if (!from_text) {
    (void)from_text.error().text();
    return;
  }
  const std::string written = json::to_text(*from_text);
  auto again = json::from_text<T>(written);
  if (!again) fail("a written record does not read back");
  if (json::to_text(*again) != written) fail("a written record reads back different");
  (void)json::to_pretty(*from_text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto node = json::parse_text(text);
  if (!node) (void)node.error().text();

  // The page bridge's reading of arguments (which refuses what nests too deeply).
  auto payload = pelzan::framework::Payload::from_json_text(text);
  const nlohmann::ordered_json* value = payload && !payload->is_bytes() ? &payload->json() : nullptr;

  check_record<pelzan::config::AppConfig>(text, value);
  check_record<pelzan::settings::PelzanSettings>(text, value);
  check_record<pelzan::history::HistoryRecord>(text, value);
  check_record<std::vector<pelzan::history::HistoryRecord>>(text, value);

  // The readers the program calls by name.
  (void)pelzan::config::parse_app_config(text);
  (void)pelzan::settings::parse_settings(text);
  return 0;
}
