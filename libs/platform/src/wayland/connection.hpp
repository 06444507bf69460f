// One connection to the Wayland compositor, shared by the parts of the wayland back end: the
// globals it offers, the seat, and a thread of its own that reads and dispatches its events.
//
// Every request and every listener runs under the connection's lock: a caller takes it with
// lock(), sends its requests, and waits on the same lock (wait_until) for what the listeners
// record; the reader thread dispatches with the lock held and wakes the waiters after each
// batch. Nothing waits without a deadline: a compositor that does not answer makes a call fail
// with "the compositor did not answer in time".
#pragma once

#include <wayland-client.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace pelzan::platform::wayland {

inline constexpr std::chrono::milliseconds kAnswerLimit{2000};

// A global the compositor offers: its name in the registry and the version it speaks.
struct Global {
  std::uint32_t name = 0;
  std::uint32_t version = 0;
  explicit operator bool() const { return name != 0; }
};

class Connection {
 public:
  // Connects to `socket` (empty: $WAYLAND_DISPLAY), learns the globals and binds the seat.
  static std::expected<std::unique_ptr<Connection>, std::string> open(std::string_view socket);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  std::unique_lock<std::mutex> lock() { return std::unique_lock(mu_); }
  // Sends what was queued (under the lock).
  void flush() { wl_display_flush(display_); }
  // Waits, lock held by `held`, until `done` holds or `limit` passes; answers whether it held.
  // False too once the connection broke.
  bool wait_until(std::unique_lock<std::mutex>& held, const std::function<bool()>& done,
                  std::chrono::milliseconds limit = kAnswerLimit);
  // Sends a sync and waits for its answer: every event the compositor sent before it has been
  // dispatched when this answers true.
  bool roundtrip(std::unique_lock<std::mutex>& held, std::chrono::milliseconds limit = kAnswerLimit);
  // Wakes the waiters (listeners that change state call it; the reader does after each batch).
  void notify() { cv_.notify_all(); }
  bool broken() const { return broken_.load(); }

  wl_display* display() const { return display_; }
  wl_registry* registry() const { return registry_; }
  wl_seat* seat() const { return seat_; }

  Global data_control;      // zwlr_data_control_manager_v1
  Global ext_data_control;  // ext_data_control_manager_v1
  Global virtual_keyboard;  // zwp_virtual_keyboard_manager_v1
  Global toplevels;         // zwlr_foreign_toplevel_manager_v1

  // Binds a global (under the lock) at the lower of its version and `version`.
  void* bind(const Global& global, const wl_interface* interface, std::uint32_t version);

 private:
  Connection() = default;
  void run();
  static void on_global(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
                        std::uint32_t version);
  static void on_global_remove(void*, wl_registry*, std::uint32_t) {}

  wl_display* display_ = nullptr;
  wl_registry* registry_ = nullptr;
  wl_seat* seat_ = nullptr;
  Global seat_global_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<bool> broken_{false};
  std::atomic<bool> quit_{false};
  int wake_fd_ = -1;
  std::thread reader_;
};

}  // namespace pelzan::platform::wayland
