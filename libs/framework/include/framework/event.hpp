// Events: named JSON payloads published by the native side or a page and delivered to the
// subscribers their target selects.
//
// Delivery rule. An event emitted to every listener (target Any) reaches every subscriber of
// its name. An event emitted to the window label X (target AnyLabel X) reaches
//   - page subscribers in window X whose own target is Any or AnyLabel X,
//   - any subscriber whose own target is AnyLabel X (a page or the native side listening to
//     what is sent to X),
//   - native subscribers whose target is Any (they see everything).
// So a page listener in `main` never sees an event sent to `float-panel`, while a native
// listener with target Any sees both kinds.
//
// Native listeners run on the framework's event-delivery thread, one at a time in emit order;
// they never run on (and never block) the loop thread. Page listeners get their deliveries
// through the back end on the loop thread.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace pelzan::framework {

using EventId = std::uint32_t;

struct EventTarget {
  enum class Kind : std::uint8_t { Any, AnyLabel };
  Kind kind = Kind::Any;
  std::string label;  // for AnyLabel

  static EventTarget any() { return {}; }
  static EventTarget window(std::string label) { return {Kind::AnyLabel, std::move(label)}; }
  bool is_any() const { return kind == Kind::Any; }
  bool operator==(const EventTarget&) const = default;
};

// {"kind":"Any"} or {"kind":"AnyLabel","label":"..."}; anything else is refused with a reason.
std::expected<EventTarget, std::string> event_target_from_json(const nlohmann::ordered_json& value);
std::string event_target_json(const EventTarget& target);

// Event names: non-empty, letters, digits, '-', '/', ':' and '_' ("keyhook:key-event",
// "deep-link://new-url").
bool is_valid_event_name(std::string_view name);

// What a native listener receives.
struct Event {
  std::string name;
  EventId id = 0;           // the listener's id
  std::string payload;      // JSON text, "null" when none
  EventTarget target;       // the target the event was emitted to
  // The payload parsed (member order kept).
  std::expected<nlohmann::ordered_json, std::string> payload_json() const;
};

using EventHandler = std::function<void(const Event&)>;

// Every emit, as the framework saw it (for logs and tests).
struct EmittedEvent {
  EventTarget target;
  std::string name;
  std::string payload;                        // JSON text
  std::optional<std::string> source_window;   // the page's window when a page emitted it
};
using EmitObserver = std::function<void(const EmittedEvent&)>;

class EventBus;

// Owning handle of a native listener: dropping it (or unlisten()) removes the listener.
// detach() leaves it registered for the life of the application.
class EventListener {
 public:
  EventListener() = default;
  EventListener(std::weak_ptr<EventBus> bus, EventId id) : bus_(std::move(bus)), id_(id) {}
  EventListener(EventListener&& other) noexcept;
  EventListener& operator=(EventListener&& other) noexcept;
  EventListener(const EventListener&) = delete;
  EventListener& operator=(const EventListener&) = delete;
  ~EventListener();

  EventId id() const { return id_; }
  void unlisten();
  void detach();

 private:
  std::weak_ptr<EventBus> bus_;
  EventId id_ = 0;
};

}  // namespace pelzan::framework
