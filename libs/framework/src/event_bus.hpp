// The listener registry and the delivery of events (see framework/event.hpp for the rule).
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "framework/event.hpp"

namespace pelzan::framework {

class EventBus : public std::enable_shared_from_this<EventBus> {
 public:
  // Delivers a page callback: window label, callback number, the JSON argument.
  using PageSink = std::function<void(std::string label, std::uint32_t callback, std::string argument)>;

  EventBus();
  ~EventBus();

  void set_page_sink(PageSink sink);
  void add_observer(EmitObserver observer);

  EventId add_native(std::string name, EventTarget target, EventHandler handler, bool once);
  EventId add_page(std::string name, EventTarget target, std::string window, std::uint32_t callback);
  // A native watcher told (on the delivery thread) each time a page starts listening to `name`;
  // its event's payload is {"window": label}. Removed with remove().
  EventId add_page_listen_watch(std::string name, EventHandler handler);
  void remove(EventId id);
  // Removes the page listener `id` of `window` (another window's listener stays).
  void remove_page(const std::string& window, EventId id);
  void remove_window(const std::string& window);

  void emit(const EventTarget& target, std::string name, std::string payload, std::optional<std::string> source);

  // Blocks until every native delivery queued so far has run (or 10 s passed).
  bool drain();
  // Runs what is queued, then stops the delivery thread. Later emits reach no native listener.
  void stop();
  std::size_t listener_count() const;

 private:
  struct Listener {
    std::string name;
    EventTarget target;
    bool page = false;
    std::string window;          // page listeners
    std::uint32_t callback = 0;  // page listeners
    EventHandler handler;        // native listeners
    bool once = false;
    bool watches_pages = false;  // told of page listeners of `name`, not of its emits
  };
  static bool matches(const Listener& l, const EventTarget& target);
  void deliver_loop();
  void queue_native(std::vector<std::pair<EventHandler, Event>> deliveries);

  mutable std::mutex mutex_;
  std::map<EventId, Listener> listeners_;
  EventId next_id_ = 1;
  std::vector<EmitObserver> observers_;
  PageSink page_sink_;

  std::mutex queue_mutex_;
  std::condition_variable queue_cv_;
  std::deque<std::pair<EventHandler, Event>> queue_;
  bool busy_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace pelzan::framework
