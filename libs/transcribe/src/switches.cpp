#include "switches.hpp"

#include <charconv>
#include <cstdlib>

namespace transcribe_impl {

std::optional<std::string> stub_version() {
  const char* v = std::getenv("TRANSCRIBE_STUB_VERSION");
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::optional<transcribe_status> stub_failure(std::string_view call) {
  const char* v = std::getenv("TRANSCRIBE_STUB_FAIL");
  if (v == nullptr) return std::nullopt;
  std::string_view rest(v);
  while (!rest.empty()) {
    auto comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    auto eq = item.find('=');
    if (eq == std::string_view::npos || item.substr(0, eq) != call) continue;
    std::string_view number = item.substr(eq + 1);
    int status = 0;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), status);
    if (ec == std::errc{} && end == number.data() + number.size() && status > 0) return status;
  }
  return std::nullopt;
}

bool stub_no_devices() {
  const char* v = std::getenv("TRANSCRIBE_STUB_NO_DEVICES");
  return v != nullptr && *v != '\0' && std::string_view(v) != "0";
}

bool research_waits_switch() {
  const char* v = std::getenv("TRANSCRIBE_STUB_RESEARCH_WAITS");
  return v != nullptr && *v != '\0' && std::string_view(v) != "0";
}

unsigned end_delay_ms() {
  const char* v = std::getenv("TRANSCRIBE_STUB_END_DELAY_MS");
  if (v == nullptr) return 0;
  std::string_view text(v);
  unsigned ms = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
  if (ec != std::errc{} || end != text.data() + text.size()) return 0;
  return ms > 60'000 ? 60'000 : ms;
}

bool whole_pass_switch() {
  const char* v = std::getenv("TRANSCRIBE_WHOLE_PASS");
  return v != nullptr && *v != '\0' && std::string_view(v) != "0";
}

}  // namespace transcribe_impl
