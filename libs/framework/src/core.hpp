// The application core behind App: loop-thread queue, states, windows, trays, routing of
// page messages, run events and the exit path.
#pragma once

#include <atomic>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <typeindex>
#include <vector>

#include "event_bus.hpp"
#include "framework/app.hpp"
#include "framework/backend.hpp"
#include "framework/resources.hpp"

namespace pelzan::framework::detail {

inline constexpr const char* kLoopEnded = "the event loop has ended";
inline constexpr const char* kWindowGone = "window not found";

struct WindowEntry {
  std::weak_ptr<AppCore> core;
  std::string label;
  WindowConfig config;
  std::unique_ptr<WindowBackend> backend;  // loop thread only
  std::shared_ptr<ResourceTable> resources = std::make_shared<ResourceTable>();
  std::atomic<bool> destroyed{false};
  std::mutex mutex;
  std::vector<std::function<void(const WindowEvent&)>> handlers;
  // The document shown (under `mutex`): its serial, and whether it has ended without another
  // begun (its process died and no reload started yet).
  std::uint64_t page_serial = 0;
  bool page_ended = true;
};

struct TrayEntry {
  std::weak_ptr<AppCore> core;
  std::string id;
  std::unique_ptr<TrayBackend> backend;  // loop thread only
  std::function<void(const App&, const MenuEvent&)> on_menu_event;
  std::function<void(const TrayIcon&, const TrayIconEvent&)> on_tray_icon_event;
  mutable std::mutex mutex;
  std::optional<Menu> menu;
  std::atomic<bool> removed{false};
};

class AppCore final : public BackendHost, public std::enable_shared_from_this<AppCore> {
 public:
  AppCore(std::shared_ptr<Backend> backend, Context context, std::shared_ptr<core::Runtime> runtime,
          std::vector<std::string> args);
  ~AppCore() override;

  // --- the loop thread ---------------------------------------------------------------------
  bool on_loop_thread() const { return std::this_thread::get_id() == loop_thread_; }
  void set_loop_thread() { loop_thread_ = std::this_thread::get_id(); }
  bool post(std::function<void()> fn) override;
  bool post_front(std::function<void()> fn);
  void run_main_tasks() override;
  // Runs fn on the loop thread and waits for it (at once when already there). The queued task
  // alone owns the promise: when the loop ends without running it, dropping it wakes the caller
  // with kLoopEnded.
  template <class R, class F>
  std::expected<R, std::string> call(F&& fn) {
    if (on_loop_thread()) return guarded<R>(fn);
    auto promise = std::make_shared<std::promise<std::expected<R, std::string>>>();
    auto future = promise->get_future();
    if (!post([promise = std::move(promise), f = std::forward<F>(fn)]() mutable { promise->set_value(guarded<R>(f)); }))
      return std::unexpected(std::string(kLoopEnded));
    try {
      return future.get();
    } catch (const std::future_error&) {
      return std::unexpected(std::string(kLoopEnded));
    }
  }
  template <class R, class F>
  static std::expected<R, std::string> guarded(F& fn) {
    try {
      return fn();
    } catch (const std::exception& e) {
      return std::unexpected(std::string(e.what()));
    }
  }

  // --- BackendHost -----------------------------------------------------------------------
  void page_message(PageMessage message) override;
  void page_load(std::string_view label, const PageLoadEvent& event) override;
  void page_process_ended(std::string_view label, bool left) override;
  void close_requested(std::string_view label) override;
  void window_destroyed(std::string_view label) override;
  void window_event(std::string_view label, const WindowEvent& event) override;
  void tray_event(std::string_view tray_id, const TrayIconEvent& event) override;
  void menu_event(std::string_view tray_id, std::string_view item_id) override;
  void exit_requested(std::optional<int> code) override;

  // --- build and run ---------------------------------------------------------------------
  std::expected<void, std::string> attach();
  int run(RunEventHandler handler);
  void teardown();
  void request_exit(std::optional<int> code);  // loop thread
  void restart();                              // loop thread

  // --- states and plugins ----------------------------------------------------------------
  void manage(std::type_index type, std::shared_ptr<void> value);
  std::shared_ptr<void> state(std::type_index type) const;
  void add_plugin(std::shared_ptr<Plugin> plugin);
  std::vector<std::shared_ptr<Plugin>> plugins() const;

  // --- windows and trays (loop thread) ---------------------------------------------------
  std::expected<Window, std::string> create_window(WindowConfig config);
  std::shared_ptr<WindowEntry> find_window(std::string_view label) const;
  std::vector<std::shared_ptr<WindowEntry>> window_entries() const;
  void close_window(const std::shared_ptr<WindowEntry>& entry);
  void destroy_window(const std::shared_ptr<WindowEntry>& entry, bool backend_gone);
  std::vector<Monitor> monitors();
  std::optional<Monitor> current_monitor(WindowEntry& entry);
  std::expected<TrayIcon, std::string> create_tray(TrayConfig config);
  std::shared_ptr<TrayEntry> find_tray(std::string_view id) const;

  // --- events ----------------------------------------------------------------------------
  std::expected<void, std::string> emit(const EventTarget& target, std::string_view name, std::string payload,
                                        std::optional<std::string> source);
  const std::shared_ptr<EventBus>& bus() const { return bus_; }

  // --- pages -----------------------------------------------------------------------------
  std::uint64_t current_page(std::string_view label) const;
  bool page_alive(const PageRef& page) const;
  std::uint64_t add_page_end_handler(PageEndHandler handler);
  void remove_page_end_handler(std::uint64_t id);

  // --- what the builder hands over -------------------------------------------------------
  Context context;
  PathResolver paths;
  std::vector<std::string> args;
  std::string executable;
  InvokeHandler invoke_handler;
  WindowEventHandler window_handler;
  MenuEventHandler menu_handler;
  RunEventHandler run_handler;
  std::function<void(const std::string&, const std::vector<std::string>&)> restart_handler;
  std::shared_ptr<core::Runtime> runtime;
  std::shared_ptr<Backend> backend;

 private:
  void route(Invocation& invocation);
  bool core_module(std::string_view module, std::string_view command, Invocation& invocation, bool& handled);
  void dispatch_run_event(const RunEvent& event);
  void begin_exit(int code, bool restart);
  void deliver_window_event(const std::shared_ptr<WindowEntry>& entry, const WindowEvent& event);
  void exec_self();
  // Marks the entry's page ended (when it has not already) and tells the page-end handlers.
  void end_page(const std::shared_ptr<WindowEntry>& entry, PageEnd::Reason reason, bool left = false);

  std::thread::id loop_thread_;
  mutable std::mutex queue_mutex_;
  std::deque<std::function<void()>> queue_;
  enum class LoopState : std::uint8_t { NotStarted, Running, Ended };
  LoopState loop_state_ = LoopState::NotStarted;
  std::atomic<bool> wake_pending_{false};

  mutable std::mutex state_mutex_;
  std::map<std::type_index, std::shared_ptr<void>> states_;
  std::vector<std::type_index> state_order_;
  std::vector<std::shared_ptr<Plugin>> plugins_;

  mutable std::mutex windows_mutex_;
  std::map<std::string, std::shared_ptr<WindowEntry>, std::less<>> windows_;
  bool had_window_ = false;
  std::map<std::string, std::shared_ptr<TrayEntry>, std::less<>> trays_;

  std::shared_ptr<EventBus> bus_;
  mutable std::mutex page_handlers_mutex_;
  std::map<std::uint64_t, std::shared_ptr<const PageEndHandler>> page_end_handlers_;
  std::uint64_t next_page_handler_ = 1;
  bool exiting_ = false;
  bool restart_ = false;
  int exit_code_ = 0;
  bool torn_down_ = false;
  bool plugins_shut_down_ = false;
};

}  // namespace pelzan::framework::detail
