// The test harness of the application framework: an application on the headless back end,
// its loop on a thread of its own, driven the way a page, a user or the system would.
//
//   auto h = Harness::start([](Builder& b) { b.invoke_handler(dispatch); });
//   ASSERT_TRUE(h) << h.error();
//   auto r = (*h)->invoke("get_settings", {{"key", 1}});          // from window "main"
//   EXPECT_TRUE(r.ok) << r.error();
//   (*h)->page("float-panel").listen("float-panel-update");
//   EXPECT_TRUE((*h)->wait_for_event("float-panel-update"));
//
// Other modules' tests link pelzan_framework_testing and include "framework/testing/harness.hpp".
#pragma once

#include <chrono>
#include <condition_variable>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/channel.hpp"
#include "core/clock.hpp"
#include "core/runtime.hpp"
#include "framework/app.hpp"
#include "framework/headless.hpp"

namespace pelzan::framework::testing {

using namespace std::chrono_literals;
inline constexpr std::chrono::milliseconds kWait = 10s;

struct InvokeResult {
  bool ok = false;
  bool timed_out = false;
  std::string json;                 // the answer's JSON text (value or error)
  std::vector<std::uint8_t> bytes;  // a raw-bytes answer
  bool is_bytes = false;

  nlohmann::ordered_json value() const;  // the parsed answer (null when it is not JSON)
  // A failure's text: the string it carries, else its JSON.
  std::string error() const;
};

class PendingInvoke {
 public:
  explicit PendingInvoke(core::OneShot<Answer>::Receiver receiver) : receiver_(std::move(receiver)) {}
  static PendingInvoke failed(std::string message);
  InvokeResult wait(std::chrono::milliseconds timeout = kWait);
  // True once the answer is there (it is kept for wait()).
  bool ready();

 private:
  PendingInvoke() = default;
  std::optional<core::OneShot<Answer>::Receiver> receiver_;
  std::optional<InvokeResult> result_;
};

struct PageDelivery {
  std::uint32_t callback = 0;
  std::string event;
  EventId id = 0;
  std::string payload;  // JSON text
  nlohmann::ordered_json payload_json() const;
};

// A page in one window, doing what the page bridge does. Back-end neutral: a back end
// supplies invoke_async and deliveries.
class PageDriver {
 public:
  virtual ~PageDriver() = default;
  virtual const std::string& label() const = 0;
  virtual PendingInvoke invoke_async(std::string command, nlohmann::ordered_json args) = 0;
  // Event deliveries to this page's callbacks, in order.
  virtual std::vector<PageDelivery> deliveries() const = 0;

  InvokeResult invoke(std::string command, nlohmann::ordered_json args = nlohmann::ordered_json::object(),
                      std::chrono::milliseconds timeout = kWait);
  // `plugin:event|listen` with a fresh callback number; answers the event id.
  std::expected<EventId, std::string> listen(std::string event, std::optional<EventTarget> target = std::nullopt);
  std::expected<void, std::string> unlisten(std::string event, EventId id);
  std::expected<void, std::string> emit(std::string event, nlohmann::ordered_json payload = nullptr);
  std::expected<void, std::string> emit_to(const EventTarget& target, std::string event,
                                           nlohmann::ordered_json payload = nullptr);
  std::vector<PageDelivery> deliveries(std::string_view event) const;
  // Waits until at least `count` deliveries of `event` reached this page.
  bool wait_for_delivery(std::string_view event, std::size_t count = 1, std::chrono::milliseconds timeout = kWait) const;

 protected:
  std::uint32_t next_callback_ = 1;
};

struct RunRecord {
  RunEvent::Kind kind = RunEvent::Kind::Ready;
  std::optional<int> code;
  bool prevented = false;
};

struct HarnessOptions {
  // An empty identifier becomes "com.pelzan.test"; no access check admits every plugin
  // command from local pages.
  Context context;
  HeadlessOptions headless;
  std::vector<std::string> args{"pelzan-test"};
  // Time of the application's runtime: a FakeClock driven by clock() (true) or the system's.
  bool fake_clock = true;
  // The run-event handler (the harness records each event after it).
  RunEventHandler on_run_event;
};

class Harness {
 public:
  using Configure = std::function<void(Builder&)>;
  static std::expected<std::unique_ptr<Harness>, std::string> start(Configure configure = {},
                                                                    HarnessOptions options = {});
  ~Harness();
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  App app() const { return *app_; }
  HeadlessBackend& backend() { return *backend_; }
  core::FakeClock& clock();
  core::Runtime& runtime() { return *runtime_; }

  // Commands, as a page in `window` sends them.
  InvokeResult invoke(std::string command, nlohmann::ordered_json args = nlohmann::ordered_json::object(),
                      std::string window = "main", std::chrono::milliseconds timeout = kWait);
  PendingInvoke invoke_async(std::string command, nlohmann::ordered_json args = nlohmann::ordered_json::object(),
                             std::string window = "main");
  InvokeResult invoke_bytes(std::string command, std::vector<std::uint8_t> bytes, std::string window = "main");
  PendingInvoke invoke_from(std::string window, Origin origin, std::string command, Payload payload);
  PageDriver& page(const std::string& label);

  // Every emit, in order.
  std::vector<EmittedEvent> event_log() const;
  std::vector<EmittedEvent> events_named(std::string_view name) const;
  bool wait_for_event(std::string_view name, std::size_t count = 1, std::chrono::milliseconds timeout = kWait) const;
  void clear_event_log();
  // Waits until the loop thread and the native listeners have run what was queued.
  bool flush();

  // Run events and the exit.
  std::vector<RunRecord> run_events() const;
  // ExitRequested from the system (no code) or with a code.
  bool request_exit(std::optional<int> code = std::nullopt);
  // The exit code once the loop has ended.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = kWait);
  bool running() const;
  // A restart ends the loop and is recorded here instead of running the test program again:
  // the arguments it would have run with.
  std::optional<std::vector<std::string>> restarted() const;

  // Windows, tray and menus.
  std::optional<HeadlessWindowState> window(std::string_view label) const { return backend_->window(label); }
  bool request_close(std::string label) { return backend_->request_close(std::move(label)); }
  bool click_tray(TrayIconEvent::Button button = TrayIconEvent::Button::Left,
                  TrayIconEvent::ButtonState state = TrayIconEvent::ButtonState::Up, std::string id = "main",
                  TrayIconEvent::Kind kind = TrayIconEvent::Kind::Click);
  bool click_tray_menu(std::string item, std::string id = "main") { return backend_->click_tray_menu(std::move(id), std::move(item)); }
  bool click_app_menu(std::string item) { return backend_->click_app_menu(std::move(item)); }

  // Plugins.
  bool press_shortcut(std::string_view accelerator);  // pressed, then released
  bool shortcut_event(std::string_view accelerator, ShortcutState state);
  std::optional<DialogRequest> next_dialog(std::chrono::milliseconds timeout = kWait) const {
    return backend_->wait_dialog(timeout);
  }
  bool answer_dialog(DialogAnswer answer) { return backend_->answer_dialog(std::move(answer)); }
  bool drop_dialog() { return backend_->drop_dialog(); }
  // What a later process of the program does: hands `args` and `cwd` to this one through the
  // single-instance plugin's socket.
  std::expected<void, std::string> start_second_instance(std::vector<std::string> args, std::string cwd = "/");
  // Announces URLs as the deep-link plugin does for a later process's command line.
  std::expected<void, std::string> open_deep_links(std::vector<std::string> urls);

 private:
  Harness() = default;
  std::shared_ptr<HeadlessBackend> backend_;
  std::shared_ptr<core::FakeClock> clock_;
  std::shared_ptr<core::Runtime> runtime_;
  std::optional<App> app_;
  std::thread loop_;
  RunEventHandler user_run_handler_;

  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<EmittedEvent> log_;
  std::vector<RunRecord> runs_;
  std::optional<int> exit_code_;
  std::optional<std::vector<std::string>> restarted_;
  bool stopping_ = false;
  std::map<std::string, std::unique_ptr<PageDriver>> pages_;
  // Reached by the emit observer, which a thread of the program may call after the harness is
  // gone (a detached worker still holding the application): emits then go nowhere.
  struct EmitSink {
    std::mutex mutex;
    Harness* harness = nullptr;
  };
  std::shared_ptr<EmitSink> emit_sink_ = std::make_shared<EmitSink>();
};

}  // namespace pelzan::framework::testing
