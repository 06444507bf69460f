#include "framework/plugins/global_shortcut.hpp"

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "../args.hpp"
#include "../core.hpp"
#include "../log.hpp"
#include "framework/app.hpp"

namespace pelzan::framework {

ShortcutRegistration::ShortcutRegistration(std::weak_ptr<GlobalShortcut> owner, Accelerator accelerator,
                                           std::uint64_t serial)
    : owner_(std::move(owner)), accelerator_(std::move(accelerator)), serial_(serial) {}
ShortcutRegistration::ShortcutRegistration(ShortcutRegistration&& o) noexcept
    : owner_(std::move(o.owner_)), accelerator_(std::move(o.accelerator_)), serial_(std::exchange(o.serial_, 0)) {}
ShortcutRegistration& ShortcutRegistration::operator=(ShortcutRegistration&& o) noexcept {
  if (this != &o) {
    unregister();
    owner_ = std::move(o.owner_);
    accelerator_ = std::move(o.accelerator_);
    serial_ = std::exchange(o.serial_, 0);
  }
  return *this;
}
ShortcutRegistration::~ShortcutRegistration() { unregister(); }
void ShortcutRegistration::unregister() {
  if (serial_ == 0) return;
  if (auto o = owner_.lock()) o->unregister_serial(accelerator_, serial_);
  serial_ = 0;
}
void ShortcutRegistration::detach() {
  serial_ = 0;
  owner_.reset();
}

namespace {

class GlobalShortcutImpl final : public GlobalShortcut, public std::enable_shared_from_this<GlobalShortcutImpl> {
 public:
  std::expected<void, std::string> setup(const App& app) override {
    auto* service = app.core() ? app.core()->backend->shortcuts() : nullptr;
    if (!service) return std::unexpected(std::string("global shortcuts are not available on this back end"));
    app_ = app.downgrade();
    service_ = service;
    std::weak_ptr<GlobalShortcutImpl> weak = weak_from_this();
    service->set_sink([weak](const Accelerator& acc, ShortcutState state) {
      if (auto self = weak.lock()) self->deliver(acc, state);
    });
    return {};
  }

  std::expected<ShortcutRegistration, std::string> register_shortcut(std::string_view text,
                                                                     ShortcutHandler handler) override {
    auto acc = parse_accelerator(text);
    if (!acc) return std::unexpected(acc.error());
    auto serial = add(*acc, std::move(handler), std::nullopt);
    if (!serial) return std::unexpected(serial.error());
    return ShortcutRegistration(std::static_pointer_cast<GlobalShortcut>(shared_from_this()), *acc, *serial);
  }

  std::expected<void, std::string> unregister(std::string_view text) override {
    auto acc = parse_accelerator(text);
    if (!acc) return std::unexpected(acc.error());
    Entry removed;
    {
      std::lock_guard g(mutex_);
      auto it = entries_.find(acc->text());
      if (it == entries_.end()) return std::unexpected(fmt::format("Shortcut {} is not registered", text));
      removed = std::move(it->second);
      entries_.erase(it);
    }
    ungrab(*acc);
    return {};
  }

  void unregister_serial(const Accelerator& acc, std::uint64_t serial) override {
    Entry removed;
    {
      std::lock_guard g(mutex_);
      auto it = entries_.find(acc.text());
      if (it == entries_.end() || it->second.serial != serial) return;
      removed = std::move(it->second);
      entries_.erase(it);
    }
    ungrab(acc);
  }

  void unregister_all() override {
    std::map<std::string, Entry> all;
    {
      std::lock_guard g(mutex_);
      all.swap(entries_);
    }
    for (auto& [key, e] : all) ungrab(e.accelerator);
  }

  bool is_registered(std::string_view text) const override {
    auto acc = parse_accelerator(text);
    if (!acc) return false;
    std::lock_guard g(mutex_);
    return entries_.contains(acc->text());
  }

  std::vector<Accelerator> registered() const override {
    std::lock_guard g(mutex_);
    std::vector<Accelerator> out;
    for (auto& [k, e] : entries_) out.push_back(e.accelerator);
    return out;
  }

  // Pages: register {shortcuts:[…], handler} (the handler gets {shortcut, id, state}),
  // unregister {shortcuts:[…]}, is_registered {shortcut}, unregister_all.
  bool invoke(std::string_view cmd, Invocation& inv) override {
    detail::Args args(inv, cmd);
    auto& r = inv.responder;
    auto list = [&]() -> std::expected<std::vector<std::string>, std::string> {
      auto m = args.required("shortcuts");
      if (!m) return std::unexpected(m.error());
      if (!(*m)->is_array()) return std::unexpected(args.fail("shortcuts", "invalid type, expected a sequence"));
      std::vector<std::string> out;
      for (auto& v : **m) {
        if (!v.is_string()) return std::unexpected(args.fail("shortcuts", "invalid type, expected a string"));
        out.push_back(v.get<std::string>());
      }
      return out;
    };
    if (cmd == "register") {
      auto shortcuts = list();
      if (!shortcuts) return r.reject_message(shortcuts.error()), true;
      auto handler = args.u32("handler");
      if (!handler) return r.reject_message(handler.error()), true;
      for (auto& s : *shortcuts) {
        auto acc = parse_accelerator(s);
        if (!acc) return r.reject_message(acc.error()), true;
        auto added = add(*acc, {}, PageTarget{inv.window_label, *handler, s});
        if (!added) return r.reject_message(added.error()), true;
      }
      return r.resolve_json("null"), true;
    }
    if (cmd == "unregister") {
      auto shortcuts = list();
      if (!shortcuts) return r.reject_message(shortcuts.error()), true;
      for (auto& s : *shortcuts)
        if (auto u = unregister(s); !u) return r.reject_message(u.error()), true;
      return r.resolve_json("null"), true;
    }
    if (cmd == "is_registered") {
      auto s = args.string("shortcut");
      if (!s) return r.reject_message(s.error()), true;
      return r.resolve_json(is_registered(*s) ? "true" : "false"), true;
    }
    if (cmd == "unregister_all") {
      unregister_all();
      return r.resolve_json("null"), true;
    }
    return false;
  }

  void shutdown() override { unregister_all(); }

 private:
  struct PageTarget {
    std::string window;
    std::uint32_t callback = 0;
    std::string text;
  };
  struct Entry {
    Accelerator accelerator;
    ShortcutHandler handler;
    std::optional<PageTarget> page;
    std::uint64_t serial = 0;
  };

  std::expected<std::uint64_t, std::string> add(const Accelerator& acc, ShortcutHandler handler,
                                                std::optional<PageTarget> page) {
    if (!service_) return std::unexpected(std::string("global shortcuts are not set up"));
    const std::string key = acc.text();
    std::uint64_t serial = 0;
    {
      std::lock_guard g(mutex_);
      if (entries_.contains(key)) return std::unexpected(fmt::format("Shortcut {} is already registered", key));
      serial = next_serial_++;
      entries_.emplace(key, Entry{acc, std::move(handler), std::move(page), serial});
    }
    auto grabbed = grab(acc);
    if (!grabbed) {
      std::lock_guard g(mutex_);
      entries_.erase(key);
      return std::unexpected(grabbed.error());
    }
    return serial;
  }

  // The service runs on the loop thread.
  std::expected<void, std::string> grab(const Accelerator& acc) {
    auto app = app_.upgrade();
    if (!app) return std::unexpected(std::string("the application has ended"));
    auto* service = service_;
    return app->core()->call<void>([service, acc] { return service->grab(acc); });
  }
  void ungrab(const Accelerator& acc) {
    auto app = app_.upgrade();
    if (!app) return;
    auto* service = service_;
    [[maybe_unused]] auto r = app->core()->call<void>([service, acc]() -> std::expected<void, std::string> {
      service->ungrab(acc);
      return {};
    });
  }

  void deliver(const Accelerator& acc, ShortcutState state) {
    ShortcutHandler handler;
    std::optional<PageTarget> page;
    {
      std::lock_guard g(mutex_);
      auto it = entries_.find(acc.text());
      if (it == entries_.end()) return;
      handler = it->second.handler;
      page = it->second.page;
    }
    auto app = app_.upgrade();
    if (!app) return;
    if (handler) handler(*app, acc, state);
    if (page) {
      auto entry = app->core()->find_window(page->window);
      if (entry && !entry->destroyed.load() && entry->backend) {
        nlohmann::ordered_json j{{"shortcut", page->text}, {"id", 0}, {"state", state == ShortcutState::Pressed ? "Pressed" : "Released"}};
        entry->backend->call_page_callback(page->callback, j.dump());
      }
    }
  }

  WeakApp app_;
  ShortcutService* service_ = nullptr;
  mutable std::mutex mutex_;
  std::map<std::string, Entry> entries_;
  std::uint64_t next_serial_ = 1;
};

}  // namespace

std::shared_ptr<GlobalShortcut> global_shortcut() { return std::make_shared<GlobalShortcutImpl>(); }

}  // namespace pelzan::framework
