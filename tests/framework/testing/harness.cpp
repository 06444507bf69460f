#include "framework/testing/harness.hpp"

#include <future>

#include "framework/plugins/deep_link.hpp"
#include "framework/plugins/single_instance.hpp"

namespace pelzan::framework::testing {

// --- results -----------------------------------------------------------------------------------

nlohmann::ordered_json InvokeResult::value() const {
  if (is_bytes || json.empty()) return nullptr;
  auto v = nlohmann::ordered_json::parse(json, nullptr, false);
  return v.is_discarded() ? nlohmann::ordered_json(nullptr) : v;
}

std::string InvokeResult::error() const {
  auto v = value();
  if (v.is_string()) return v.get<std::string>();
  return json;
}

PendingInvoke PendingInvoke::failed(std::string message) {
  PendingInvoke p;
  InvokeResult r;
  r.json = nlohmann::json(message).dump();
  p.result_ = std::move(r);
  return p;
}

namespace {
InvokeResult to_result(Answer a) {
  InvokeResult r;
  r.ok = a.ok;
  if (a.is_bytes()) {
    r.is_bytes = true;
    r.bytes = std::move(std::get<std::vector<std::uint8_t>>(a.body));
  } else {
    r.json = std::move(std::get<std::string>(a.body));
  }
  return r;
}
}  // namespace

InvokeResult PendingInvoke::wait(std::chrono::milliseconds timeout) {
  if (result_) return *result_;
  if (!receiver_) return PendingInvoke::failed("no invocation").wait();
  core::RecvError err{};
  auto a = receiver_->recv_timeout(*core::system_clock(), timeout, &err);
  if (!a) {
    InvokeResult r;
    r.timed_out = err == core::RecvError::Timeout;
    r.json = nlohmann::json(r.timed_out ? "timed out waiting for the answer" : "the answer was dropped").dump();
    return r;  // not kept: a later wait may still see the answer
  }
  result_ = to_result(std::move(*a));
  return *result_;
}

bool PendingInvoke::ready() {
  if (result_) return true;
  if (!receiver_) return false;
  auto a = receiver_->try_recv();
  if (!a) return false;
  result_ = to_result(std::move(*a));
  return true;
}

nlohmann::ordered_json PageDelivery::payload_json() const {
  auto v = nlohmann::ordered_json::parse(payload, nullptr, false);
  return v.is_discarded() ? nlohmann::ordered_json(nullptr) : v;
}

// --- PageDriver --------------------------------------------------------------------------------

InvokeResult PageDriver::invoke(std::string command, nlohmann::ordered_json args, std::chrono::milliseconds timeout) {
  return invoke_async(std::move(command), std::move(args)).wait(timeout);
}

std::expected<EventId, std::string> PageDriver::listen(std::string event, std::optional<EventTarget> target) {
  nlohmann::ordered_json args{{"event", event}};
  if (target) args["target"] = nlohmann::ordered_json::parse(event_target_json(*target));
  else args["target"] = {{"kind", "Any"}};
  args["handler"] = next_callback_++;
  auto r = invoke("plugin:event|listen", std::move(args));
  if (!r.ok) return std::unexpected(r.error());
  return r.value().get<EventId>();
}

std::expected<void, std::string> PageDriver::unlisten(std::string event, EventId id) {
  auto r = invoke("plugin:event|unlisten", {{"event", event}, {"eventId", id}});
  if (!r.ok) return std::unexpected(r.error());
  return {};
}

std::expected<void, std::string> PageDriver::emit(std::string event, nlohmann::ordered_json payload) {
  auto r = invoke("plugin:event|emit", {{"event", event}, {"payload", std::move(payload)}});
  if (!r.ok) return std::unexpected(r.error());
  return {};
}

std::expected<void, std::string> PageDriver::emit_to(const EventTarget& target, std::string event,
                                                     nlohmann::ordered_json payload) {
  auto r = invoke("plugin:event|emit_to", {{"target", nlohmann::ordered_json::parse(event_target_json(target))},
                                           {"event", event},
                                           {"payload", std::move(payload)}});
  if (!r.ok) return std::unexpected(r.error());
  return {};
}

std::vector<PageDelivery> PageDriver::deliveries(std::string_view event) const {
  std::vector<PageDelivery> out;
  for (auto& d : deliveries())
    if (d.event == event) out.push_back(d);
  return out;
}

bool PageDriver::wait_for_delivery(std::string_view event, std::size_t count, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (deliveries(event).size() >= count) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
}

namespace {

class HeadlessPage final : public PageDriver {
 public:
  HeadlessPage(Harness& h, std::string label) : h_(h), label_(std::move(label)) {}
  const std::string& label() const override { return label_; }
  PendingInvoke invoke_async(std::string command, nlohmann::ordered_json args) override {
    return h_.invoke_from(label_, Origin::local(), std::move(command), Payload::from_json(args));
  }
  std::vector<PageDelivery> deliveries() const override {
    std::vector<PageDelivery> out;
    for (auto& call : h_.backend().page_calls(label_)) {
      auto j = nlohmann::ordered_json::parse(call.argument, nullptr, false);
      if (j.is_discarded() || !j.is_object() || !j.contains("event")) continue;
      PageDelivery d;
      d.callback = call.callback;
      d.event = j["event"].get<std::string>();
      d.id = j.value("id", EventId{0});
      d.payload = j.contains("payload") ? j["payload"].dump() : "null";
      out.push_back(std::move(d));
    }
    return out;
  }

 private:
  Harness& h_;
  std::string label_;
};

}  // namespace

// --- Harness -----------------------------------------------------------------------------------

std::expected<std::unique_ptr<Harness>, std::string> Harness::start(Configure configure, HarnessOptions options) {
  std::unique_ptr<Harness> h(new Harness());
  h->backend_ = make_headless_backend(options.headless);
  if (options.fake_clock) {
    h->clock_ = std::make_shared<core::FakeClock>();
    h->runtime_ = std::make_shared<core::Runtime>(core::Runtime::Options{4, 8, h->clock_});
  } else {
    h->runtime_ = std::make_shared<core::Runtime>();
  }
  h->user_run_handler_ = std::move(options.on_run_event);
  if (options.context.identifier.empty()) options.context.identifier = "com.pelzan.test";
  if (!options.context.access) options.context.access = allow_all_local();

  auto built = std::make_shared<std::promise<std::expected<App, std::string>>>();
  auto built_future = built->get_future();
  Harness* self = h.get();
  h->emit_sink_->harness = self;
  h->loop_ = std::thread([self, built, configure = std::move(configure), options = std::move(options)]() mutable {
    Builder builder(self->backend_);
    builder.runtime(self->runtime_).args(options.args).observe_emits([sink = self->emit_sink_](const EmittedEvent& e) {
      std::lock_guard s(sink->mutex);
      if (!sink->harness) return;
      std::lock_guard g(sink->harness->mutex_);
      sink->harness->log_.push_back(e);
      sink->harness->cv_.notify_all();
    });
    builder.on_restart([self](const std::string&, const std::vector<std::string>& args) {
      std::lock_guard g(self->mutex_);
      self->restarted_ = args;
    });
    if (configure) configure(builder);
    auto app = builder.build(std::move(options.context));
    if (!app) {
      built->set_value(std::unexpected(app.error()));
      return;
    }
    built->set_value(app->handle());
    const int code = app->run([self](const App& a, const RunEvent& e) {
      bool stopping = false;
      {
        std::lock_guard g(self->mutex_);
        stopping = self->stopping_;
      }
      if (self->user_run_handler_ && !stopping) self->user_run_handler_(a, e);
      std::lock_guard g(self->mutex_);
      self->runs_.push_back({e.kind(), e.code(), e.prevented()});
      self->cv_.notify_all();
    });
    std::lock_guard g(self->mutex_);
    self->exit_code_ = code;
    self->cv_.notify_all();
  });
  auto result = built_future.get();
  if (!result) {
    h->loop_.join();
    return std::unexpected(result.error());
  }
  h->app_ = *result;
  return h;
}

Harness::~Harness() {
  {
    std::lock_guard s(emit_sink_->mutex);
    emit_sink_->harness = nullptr;
  }
  {
    std::lock_guard g(mutex_);
    stopping_ = true;
  }
  if (app_) app_->exit(0);
  if (loop_.joinable()) loop_.join();
  pages_.clear();
  // Work a test started ends here, not while the process exits: a worker can hold the last
  // handle of the application (and so of the runtime), and nothing would join it.
  runtime_->shutdown();
  app_.reset();
  runtime_.reset();
}

core::FakeClock& Harness::clock() {
  if (!clock_) throw std::logic_error("the harness runs on the system clock");
  return *clock_;
}

PendingInvoke Harness::invoke_from(std::string window, Origin origin, std::string command, Payload payload) {
  auto [sender, receiver] = core::OneShot<Answer>::make();
  auto shared_sender = std::make_shared<core::OneShot<Answer>::Sender>(std::move(sender));
  PageMessage m;
  m.window_label = window;
  m.webview_label = std::move(window);
  m.origin = std::move(origin);
  m.command = std::move(command);
  m.payload = std::move(payload);
  m.reply = [shared_sender](Answer a) { shared_sender->send(std::move(a)); };
  if (!backend_->send_page_message(std::move(m))) return PendingInvoke::failed("the event loop has ended");
  return PendingInvoke(std::move(receiver));
}

InvokeResult Harness::invoke(std::string command, nlohmann::ordered_json args, std::string window,
                             std::chrono::milliseconds timeout) {
  return invoke_async(std::move(command), std::move(args), std::move(window)).wait(timeout);
}

PendingInvoke Harness::invoke_async(std::string command, nlohmann::ordered_json args, std::string window) {
  return invoke_from(std::move(window), Origin::local(), std::move(command), Payload::from_json(args));
}

InvokeResult Harness::invoke_bytes(std::string command, std::vector<std::uint8_t> bytes, std::string window) {
  return invoke_from(std::move(window), Origin::local(), std::move(command), Payload::from_bytes(std::move(bytes))).wait();
}

PageDriver& Harness::page(const std::string& label) {
  std::lock_guard g(mutex_);
  auto& p = pages_[label];
  if (!p) p = std::make_unique<HeadlessPage>(*this, label);
  return *p;
}

std::vector<EmittedEvent> Harness::event_log() const {
  std::lock_guard g(mutex_);
  return log_;
}

std::vector<EmittedEvent> Harness::events_named(std::string_view name) const {
  std::lock_guard g(mutex_);
  std::vector<EmittedEvent> out;
  for (auto& e : log_)
    if (e.name == name) out.push_back(e);
  return out;
}

bool Harness::wait_for_event(std::string_view name, std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock g(mutex_);
  return cv_.wait_for(g, timeout, [&] {
    std::size_t n = 0;
    for (auto& e : log_)
      if (e.name == name) ++n;
    return n >= count;
  });
}

void Harness::clear_event_log() {
  std::lock_guard g(mutex_);
  log_.clear();
}

bool Harness::flush() {
  for (int round = 0; round < 3; ++round) {
    auto done = std::make_shared<std::promise<void>>();
    auto f = done->get_future();
    if (!app_->run_on_main_thread([done] { done->set_value(); })) return false;
    if (f.wait_for(kWait) != std::future_status::ready) return false;
    if (!app_->wait_for_listeners()) return false;
  }
  return true;
}

std::vector<RunRecord> Harness::run_events() const {
  std::lock_guard g(mutex_);
  return runs_;
}

bool Harness::request_exit(std::optional<int> code) { return backend_->request_exit(code); }

std::optional<int> Harness::wait_exit(std::chrono::milliseconds timeout) {
  std::unique_lock g(mutex_);
  cv_.wait_for(g, timeout, [&] { return exit_code_.has_value(); });
  return exit_code_;
}

std::optional<std::vector<std::string>> Harness::restarted() const {
  std::lock_guard g(mutex_);
  return restarted_;
}

bool Harness::running() const {
  std::lock_guard g(mutex_);
  return !exit_code_.has_value();
}

bool Harness::click_tray(TrayIconEvent::Button button, TrayIconEvent::ButtonState state, std::string id,
                         TrayIconEvent::Kind kind) {
  TrayIconEvent e;
  e.kind = kind;
  e.button = button;
  e.state = state;
  return backend_->click_tray(std::move(id), e);
}

bool Harness::shortcut_event(std::string_view accelerator, ShortcutState state) {
  auto acc = parse_accelerator(accelerator);
  return acc && backend_->shortcut(*acc, state);
}

bool Harness::press_shortcut(std::string_view accelerator) {
  return shortcut_event(accelerator, ShortcutState::Pressed) && shortcut_event(accelerator, ShortcutState::Released);
}

std::expected<void, std::string> Harness::start_second_instance(std::vector<std::string> args, std::string cwd) {
  auto plugin = app_->plugin<SingleInstance>();
  if (!plugin) return std::unexpected(std::string("the single-instance plugin is not registered"));
  return hand_over_to_instance(plugin->socket_path(), args, cwd);
}

std::expected<void, std::string> Harness::open_deep_links(std::vector<std::string> urls) {
  auto plugin = app_->plugin<DeepLink>();
  if (!plugin) return std::unexpected(std::string("the deep-link plugin is not registered"));
  plugin->handle_cli_arguments(urls);
  return {};
}

}  // namespace pelzan::framework::testing
