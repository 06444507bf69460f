#include "framework/event.hpp"

#include <fmt/format.h>

#include <cctype>
#include <chrono>
#include <nlohmann/json.hpp>

#include "event_bus.hpp"
#include "log.hpp"

namespace pelzan::framework {

std::expected<EventTarget, std::string> event_target_from_json(const nlohmann::ordered_json& value) {
  if (!value.is_object()) return std::unexpected(std::string("invalid type: expected an object with `kind`"));
  auto kind = value.find("kind");
  if (kind == value.end()) return std::unexpected(std::string("missing field `kind`"));
  if (!kind->is_string()) return std::unexpected(std::string("invalid type: `kind` must be a string"));
  const auto k = kind->get<std::string>();
  if (k == "Any") return EventTarget::any();
  if (k == "AnyLabel") {
    auto label = value.find("label");
    if (label == value.end()) return std::unexpected(std::string("missing field `label`"));
    if (!label->is_string()) return std::unexpected(std::string("invalid type: `label` must be a string"));
    return EventTarget::window(label->get<std::string>());
  }
  return std::unexpected(fmt::format("unknown variant `{}`, expected `Any` or `AnyLabel`", k));
}

std::string event_target_json(const EventTarget& target) {
  nlohmann::ordered_json j;
  if (target.is_any()) {
    j["kind"] = "Any";
  } else {
    j["kind"] = "AnyLabel";
    j["label"] = target.label;
  }
  return j.dump();
}

bool is_valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (!(std::isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_')) return false;
  return true;
}

std::expected<nlohmann::ordered_json, std::string> Event::payload_json() const {
  try {
    return nlohmann::ordered_json::parse(payload);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// ---------------------------------------------------------------------------------------------

EventListener::EventListener(EventListener&& other) noexcept
    : bus_(std::move(other.bus_)), id_(std::exchange(other.id_, 0)) {}

EventListener& EventListener::operator=(EventListener&& other) noexcept {
  if (this != &other) {
    unlisten();
    bus_ = std::move(other.bus_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

EventListener::~EventListener() { unlisten(); }

void EventListener::unlisten() {
  if (id_ == 0) return;
  if (auto bus = bus_.lock()) bus->remove(id_);
  id_ = 0;
  bus_.reset();
}

void EventListener::detach() {
  bus_.reset();
  id_ = 0;
}

// ---------------------------------------------------------------------------------------------

EventBus::EventBus() {
  thread_ = std::thread([this] { deliver_loop(); });
}

EventBus::~EventBus() { stop(); }

void EventBus::set_page_sink(PageSink sink) {
  std::lock_guard g(mutex_);
  page_sink_ = std::move(sink);
}

void EventBus::add_observer(EmitObserver observer) {
  std::lock_guard g(mutex_);
  observers_.push_back(std::move(observer));
}

EventId EventBus::add_native(std::string name, EventTarget target, EventHandler handler, bool once) {
  std::lock_guard g(mutex_);
  const EventId id = next_id_++;
  Listener l;
  l.name = std::move(name);
  l.target = std::move(target);
  l.handler = std::move(handler);
  l.once = once;
  listeners_.emplace(id, std::move(l));
  return id;
}

EventId EventBus::add_page(std::string name, EventTarget target, std::string window, std::uint32_t callback) {
  std::vector<std::pair<EventHandler, Event>> watchers;
  EventId id = 0;
  {
    std::lock_guard g(mutex_);
    id = next_id_++;
    const std::string payload = nlohmann::json{{"window", window}}.dump();
    for (const auto& [watch_id, w] : listeners_)
      if (w.watches_pages && w.name == name) watchers.emplace_back(w.handler, Event{name, watch_id, payload, {}});
    Listener l;
    l.name = std::move(name);
    l.target = std::move(target);
    l.page = true;
    l.window = std::move(window);
    l.callback = callback;
    listeners_.emplace(id, std::move(l));
  }
  queue_native(std::move(watchers));
  return id;
}

EventId EventBus::add_page_listen_watch(std::string name, EventHandler handler) {
  std::lock_guard g(mutex_);
  const EventId id = next_id_++;
  Listener l;
  l.name = std::move(name);
  l.handler = std::move(handler);
  l.watches_pages = true;
  listeners_.emplace(id, std::move(l));
  return id;
}

void EventBus::remove(EventId id) {
  EventHandler dropped;
  std::lock_guard g(mutex_);
  auto it = listeners_.find(id);
  if (it == listeners_.end()) return;
  dropped = std::move(it->second.handler);
  listeners_.erase(it);
}

void EventBus::remove_page(const std::string& window, EventId id) {
  std::lock_guard g(mutex_);
  auto it = listeners_.find(id);
  if (it != listeners_.end() && it->second.page && it->second.window == window) listeners_.erase(it);
}

void EventBus::remove_window(const std::string& window) {
  std::lock_guard g(mutex_);
  std::erase_if(listeners_, [&](const auto& kv) { return kv.second.page && kv.second.window == window; });
}

bool EventBus::matches(const Listener& l, const EventTarget& target) {
  if (target.is_any()) return true;
  if (!l.target.is_any()) return l.target.label == target.label;
  // A listener for everything: native ones see every event, page ones what reaches their window.
  return !l.page || l.window == target.label;
}

void EventBus::emit(const EventTarget& target, std::string name, std::string payload,
                    std::optional<std::string> source) {
  std::vector<std::pair<EventHandler, Event>> native;
  std::vector<std::tuple<std::string, std::uint32_t, std::string>> pages;
  std::vector<EmitObserver> observers;
  std::vector<EventHandler> dropped;  // destroyed outside the lock
  PageSink sink;
  {
    std::lock_guard g(mutex_);
    observers = observers_;
    sink = page_sink_;
    for (auto it = listeners_.begin(); it != listeners_.end();) {
      auto& l = it->second;
      if (l.watches_pages || l.name != name || !matches(l, target)) {
        ++it;
        continue;
      }
      if (l.page) {
        std::string arg = fmt::format("{{\"event\":{},\"id\":{},\"payload\":{}}}", nlohmann::json(name).dump(),
                                      it->first, payload);
        pages.emplace_back(l.window, l.callback, std::move(arg));
      } else {
        native.emplace_back(l.once ? std::move(l.handler) : l.handler, Event{name, it->first, payload, target});
      }
      if (l.once) {
        dropped.push_back(std::move(l.handler));
        it = listeners_.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (!observers.empty()) {
    EmittedEvent e{target, name, payload, source};
    for (auto& o : observers) o(e);
  }
  if (sink)
    for (auto& [window, callback, arg] : pages) sink(window, callback, std::move(arg));
  queue_native(std::move(native));
}

void EventBus::queue_native(std::vector<std::pair<EventHandler, Event>> deliveries) {
  if (deliveries.empty()) return;
  std::lock_guard g(queue_mutex_);
  if (stopping_) return;
  for (auto& n : deliveries) queue_.push_back(std::move(n));
  queue_cv_.notify_all();
}

void EventBus::deliver_loop() {
  std::unique_lock g(queue_mutex_);
  for (;;) {
    queue_cv_.wait(g, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) {
      if (stopping_) return;
      continue;
    }
    auto [handler, event] = std::move(queue_.front());
    queue_.pop_front();
    busy_ = true;
    g.unlock();
    try {
      if (handler) handler(event);
    } catch (const std::exception& e) {
      detail::log().error("[framework] listener of {} failed: {}", event.name, e.what());
    }
    handler = nullptr;
    g.lock();
    busy_ = false;
    queue_cv_.notify_all();
  }
}

bool EventBus::drain() {
  std::unique_lock g(queue_mutex_);
  if (std::this_thread::get_id() == thread_.get_id()) return queue_.empty();
  return queue_cv_.wait_for(g, std::chrono::seconds(10), [&] { return (queue_.empty() && !busy_) || stopping_; });
}

void EventBus::stop() {
  {
    std::lock_guard g(queue_mutex_);
    if (stopping_ && !thread_.joinable()) return;
    stopping_ = true;
    queue_cv_.notify_all();
  }
  if (thread_.joinable()) {
    if (std::this_thread::get_id() == thread_.get_id())
      thread_.detach();
    else
      thread_.join();
  }
  std::map<EventId, Listener> listeners;
  std::vector<EmitObserver> observers;
  PageSink sink;
  {
    std::lock_guard g(mutex_);
    listeners.swap(listeners_);
    observers.swap(observers_);
    sink.swap(page_sink_);
  }
}

std::size_t EventBus::listener_count() const {
  std::lock_guard g(mutex_);
  return listeners_.size();
}

}  // namespace pelzan::framework
