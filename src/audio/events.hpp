// How the audio side sends events to the windows: a small emitter that the application shell
// implements over the framework (and the tests over a recorder). Payloads are compact JSON text.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace pelzan::audio {

class EventEmitter {
 public:
  virtual ~EventEmitter() = default;
  // To every window.
  virtual std::expected<void, std::string> emit_to_all(std::string_view event, std::string payload_json) = 0;
  // To the window with this label only.
  virtual std::expected<void, std::string> emit_to_window(std::string_view label, std::string_view event,
                                                         std::string payload_json) = 0;
};

// Events of this module.
inline constexpr std::string_view kCaptureInterruptedEvent = "pelzan-capture-interrupted";
inline constexpr std::string_view kMicLevelTestEvent = "mic-level-test";
inline constexpr std::string_view kMicLevelTestEndedEvent = "mic-level-test-ended";

}  // namespace pelzan::audio
