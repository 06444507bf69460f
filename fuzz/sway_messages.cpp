// The readers of sway's IPC messages (answers and events) and of its loaded configuration: every
// payload is read or refused, never by an exception, and what is read holds what the program
// relies on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/src/wayland/sway_messages.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace sway = pelzan::platform::wayland::sway;
  const std::string_view payload(reinterpret_cast<const char*>(data), size);
  if (auto r = sway::read_command_result(payload); !r && r.error().empty()) std::abort();
  (void)sway::read_subscribed(payload);
  if (auto e = sway::read_binding_event(payload))
    for (const auto& m : e->modifiers)
      if (m.empty()) std::abort();
  (void)sway::read_window_event(payload);
  (void)sway::read_change(payload);
  (void)sway::read_focused_pid(payload);
  (void)sway::read_mode_name(payload);
  const auto config = sway::read_config_text(payload);
  const auto facts = sway::read_config_facts(config ? *config : payload);
  if (facts.repeat_delay_ms < 0 || facts.repeat_rate < 0) std::abort();
  for (const auto& b : facts.bound) {
    if (b.empty()) std::abort();
    (void)sway::user_binds(facts, b, 9);
  }
  (void)sway::normal_combo(payload.substr(0, 256));
  return 0;
}
