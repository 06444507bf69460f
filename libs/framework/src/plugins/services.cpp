// The plugins over the back end's services: notification, opener, dialog, log, process.
#include <fmt/format.h>

#include <future>
#include <nlohmann/json.hpp>

#include "../args.hpp"
#include "../core.hpp"
#include "../log.hpp"
#include "framework/app.hpp"
#include "framework/plugins/dialog.hpp"
#include "framework/plugins/log.hpp"
#include "framework/plugins/notification.hpp"
#include "framework/plugins/opener.hpp"
#include "framework/plugins/process.hpp"

namespace pelzan::framework {

namespace {

template <class S, class F>
std::expected<void, std::string> on_service(const WeakApp& weak, S* service, F fn) {
  auto app = weak.upgrade();
  if (!app || !service) return std::unexpected(std::string("the application has ended"));
  return app->core()->template call<void>([service, fn = std::move(fn)]() { return fn(*service); });
}

// --- notification ------------------------------------------------------------------------------

class NotificationsImpl final : public Notifications {
 public:
  std::expected<void, std::string> setup(const App& app) override {
    service_ = app.core()->backend->notifications();
    if (!service_) return std::unexpected(std::string("notifications are not available on this back end"));
    app_ = app.downgrade();
    return {};
  }
  std::expected<void, std::string> show(const Notification& n) override {
    return on_service(app_, service_, [n](NotificationService& s) { return s.show(n); });
  }

 private:
  WeakApp app_;
  NotificationService* service_ = nullptr;
};

// --- opener ------------------------------------------------------------------------------------

std::expected<void, std::string> check_target(const std::string& what, const std::string& target) {
  if (target.empty()) return std::unexpected(fmt::format("cannot open an empty {}", what));
  if (target.front() == '-') return std::unexpected(fmt::format("refusing to open the {} {}: it reads as an option", what, target));
  return {};
}

class OpenerImpl final : public Opener {
 public:
  std::expected<void, std::string> setup(const App& app) override {
    service_ = app.core()->backend->opener();
    if (!service_) return std::unexpected(std::string("the opener is not available on this back end"));
    app_ = app.downgrade();
    return {};
  }
  std::expected<void, std::string> open_url(const std::string& url, const std::optional<std::string>& with) override {
    if (auto c = check_target("URL", url); !c) return c;
    return on_service(app_, service_, [url, with](OpenerService& s) { return s.open_url(url, with); });
  }
  std::expected<void, std::string> open_path(const std::string& path, const std::optional<std::string>& with) override {
    if (auto c = check_target("path", path); !c) return c;
    return on_service(app_, service_, [path, with](OpenerService& s) { return s.open_path(path, with); });
  }
  std::expected<void, std::string> reveal_item_in_dir(const std::string& path) override {
    if (auto c = check_target("path", path); !c) return c;
    return on_service(app_, service_, [path](OpenerService& s) { return s.reveal_item_in_dir(path); });
  }

  bool invoke(std::string_view cmd, Invocation& inv) override {
    detail::Args args(inv, cmd);
    auto& r = inv.responder;
    if (cmd == "open_url") {
      auto url = args.string("url");
      if (!url) return r.reject_message(url.error()), true;
      auto with = args.opt_string("with");
      if (!with) return r.reject_message(with.error()), true;
      if (!scope_admits(inv.access, "url", *url)) return r.reject_message("Not allowed to open url " + *url), true;
      auto done = open_url(*url, *with);
      return done ? r.resolve_json("null") : r.reject_message(done.error()), true;
    }
    if (cmd == "reveal_item_in_dir") {
      auto path = args.string("path");
      if (!path) return r.reject_message(path.error()), true;
      auto done = reveal_item_in_dir(*path);
      return done ? r.resolve_json("null") : r.reject_message(done.error()), true;
    }
    return false;
  }

 private:
  WeakApp app_;
  OpenerService* service_ = nullptr;
};

// --- dialog ------------------------------------------------------------------------------------

class DialogsImpl final : public Dialogs {
 public:
  std::expected<void, std::string> setup(const App& app) override {
    service_ = app.core()->backend->dialogs();
    if (!service_) return std::unexpected(std::string("dialogs are not available on this back end"));
    app_ = app.downgrade();
    return {};
  }

  void show(DialogRequest request, std::function<void(DialogAnswer)> done) override {
    auto app = app_.upgrade();
    if (!app) return;
    auto* service = service_;
    std::weak_ptr<detail::AppCore> weak = app->core();
    // The answer comes back on the loop thread, whichever thread the service answers on.
    auto once = std::make_shared<std::atomic<bool>>(false);
    auto deliver = [weak, done = std::move(done), once](DialogAnswer answer) {
      if (once->exchange(true)) return;
      auto core = weak.lock();
      if (!core) return;
      if (core->on_loop_thread()) {
        done(std::move(answer));
      } else {
        core->post([done, answer = std::move(answer)]() mutable { done(std::move(answer)); });
      }
    };
    [[maybe_unused]] auto r = app->core()->call<void>([service, request = std::move(request), deliver]() -> std::expected<void, std::string> {
      service->show(request, deliver);
      return {};
    });
  }

  std::expected<DialogAnswer, std::string> blocking_show(DialogRequest request) override {
    auto app = app_.upgrade();
    if (!app) return std::unexpected(std::string("the application has ended"));
    if (app->on_main_thread()) return std::unexpected(std::string("a blocking dialog cannot wait on the loop thread"));
    auto promise = std::make_shared<std::promise<DialogAnswer>>();
    auto future = promise->get_future();
    auto* service = service_;
    // Only the service's callback keeps the promise: a dialog dropped unanswered breaks it.
    auto posted = app->core()->call<void>(
        [service, request = std::move(request), p = std::move(promise)]() mutable -> std::expected<void, std::string> {
          auto once = std::make_shared<std::atomic<bool>>(false);
          service->show(request, [p, once](DialogAnswer answer) {
            if (!once->exchange(true)) p->set_value(std::move(answer));
          });
          p.reset();
          return {};
        });
    if (!posted) return std::unexpected(posted.error());
    try {
      return future.get();
    } catch (const std::future_error&) {
      return std::unexpected(std::string("the dialog was dropped"));
    }
  }

  // Pages: open / save {options:{title, defaultPath, filters:[{name, extensions}], multiple,
  // directory}}; message / ask / confirm {message, title, kind, okLabel, cancelLabel}.
  bool invoke(std::string_view cmd, Invocation& inv) override {
    detail::Args args(inv, cmd);
    DialogRequest request;
    request.parent_window = inv.window_label;
    if (cmd == "open" || cmd == "save") {
      request.kind = cmd == "open" ? DialogRequest::Kind::Open : DialogRequest::Kind::Save;
      auto options = args.member("options");
      if (!options) return inv.responder.reject_message(options.error()), true;
      if (*options) {
        const auto& o = **options;
        if (!o.is_object()) return inv.responder.reject_message(args.fail("options", "invalid type, expected a map")), true;
        try {
          if (o.contains("title") && !o["title"].is_null()) request.title = o["title"].get<std::string>();
          if (o.contains("defaultPath") && !o["defaultPath"].is_null()) request.default_path = o["defaultPath"].get<std::string>();
          request.multiple = o.value("multiple", false);
          request.directory = o.value("directory", false);
          if (o.contains("filters") && o["filters"].is_array())
            for (auto& f : o["filters"])
              request.filters.push_back({f.value("name", std::string()), f.value("extensions", std::vector<std::string>{})});
        } catch (const nlohmann::json::exception& e) {
          return inv.responder.reject_message(args.fail("options", e.what())), true;
        }
      }
    } else if (cmd == "message" || cmd == "ask" || cmd == "confirm") {
      request.kind = cmd == "message" ? DialogRequest::Kind::Message
                                      : (cmd == "ask" ? DialogRequest::Kind::Ask : DialogRequest::Kind::Confirm);
      auto message = args.string("message");
      if (!message) return inv.responder.reject_message(message.error()), true;
      request.message = *message;
      auto title = args.opt_string("title");
      auto ok = args.opt_string("okLabel");
      auto cancel = args.opt_string("cancelLabel");
      if (!title || !ok || !cancel)
        return inv.responder.reject_message(!title ? title.error() : (!ok ? ok.error() : cancel.error())), true;
      request.title = *title;
      request.ok_label = *ok;
      request.cancel_label = *cancel;
    } else {
      return false;
    }
    auto responder = std::make_shared<Responder>(std::move(inv.responder));
    const auto kind = request.kind;
    const bool multiple = request.multiple;
    show(std::move(request), [responder, kind, multiple](DialogAnswer answer) {
      nlohmann::ordered_json j;
      switch (kind) {
        case DialogRequest::Kind::Open:
          if (answer.paths.empty()) j = nullptr;
          else if (multiple) j = answer.paths;
          else j = answer.paths.front();
          break;
        case DialogRequest::Kind::Save:
          j = answer.paths.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(answer.paths.front());
          break;
        case DialogRequest::Kind::Message:
          j = nullptr;
          break;
        case DialogRequest::Kind::Ask:
        case DialogRequest::Kind::Confirm:
          j = answer.accepted;
          break;
      }
      responder->resolve(j);
    });
    return true;
  }

 private:
  WeakApp app_;
  DialogService* service_ = nullptr;
};

// --- log ---------------------------------------------------------------------------------------

class LogPluginImpl final : public Plugin {
 public:
  explicit LogPluginImpl(LogPluginOptions o) : options_(std::move(o)) {}
  std::string_view name() const override { return "log"; }
  std::expected<void, std::string> setup(const App&) override {
    return options_.install ? options_.install() : std::expected<void, std::string>{};
  }
  bool invoke(std::string_view cmd, Invocation& inv) override {
    if (cmd != "log") return false;
    detail::Args args(inv, cmd);
    auto level = args.string("level");
    auto message = args.string("message");
    if (!level) return inv.responder.reject_message(level.error()), true;
    if (!message) return inv.responder.reject_message(message.error()), true;
    auto logger = spdlog::get(options_.page_target);
    auto& l = logger ? *logger : *spdlog::default_logger_raw();
    const auto lvl = spdlog::level::from_str(*level);
    std::string text = *message;
    for (auto& c : text)
      if (c == '\n' || c == '\r') c = ' ';
    l.log(lvl == spdlog::level::off ? spdlog::level::info : lvl, "[{}] {}", inv.window_label, text);
    inv.responder.resolve_json("null");
    return true;
  }

 private:
  LogPluginOptions options_;
};

// --- process -----------------------------------------------------------------------------------

class ProcessPluginImpl final : public Plugin {
 public:
  std::string_view name() const override { return "process"; }
  bool invoke(std::string_view cmd, Invocation& inv) override {
    if (cmd == "restart") {
      inv.responder.resolve_json("null");
      inv.app().restart();
      return true;
    }
    if (cmd == "exit") {
      detail::Args args(inv, cmd);
      auto code = args.opt_int("code", std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max());
      if (!code) return inv.responder.reject_message(code.error()), true;
      inv.responder.resolve_json("null");
      inv.app().exit(static_cast<int>(code->value_or(0)));
      return true;
    }
    return false;
  }
};

}  // namespace

std::shared_ptr<Notifications> notifications() { return std::make_shared<NotificationsImpl>(); }
std::shared_ptr<Opener> opener() { return std::make_shared<OpenerImpl>(); }
std::shared_ptr<Dialogs> dialogs() { return std::make_shared<DialogsImpl>(); }
std::shared_ptr<Plugin> log_plugin(LogPluginOptions options) { return std::make_shared<LogPluginImpl>(std::move(options)); }
std::shared_ptr<Plugin> process_plugin() { return std::make_shared<ProcessPluginImpl>(); }

}  // namespace pelzan::framework
