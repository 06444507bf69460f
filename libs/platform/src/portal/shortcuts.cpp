// GlobalShortcuts: one session per process, its shortcuts bound through BindShortcuts, their
// Activated and Deactivated signals handed to the bindings as press and release.
#include <spdlog/spdlog.h>

#include <map>
#include <mutex>

#include "platform/portal.hpp"
#include "event_time.hpp"
#include "portal/bus.hpp"

namespace pelzan::platform {

namespace {

using portal::Bus;
using portal::Variant;

constexpr const char* kShortcutsInterface = "org.freedesktop.portal.GlobalShortcuts";
constexpr std::size_t kIdLimit = 256;

// The shortcuts of the session, shared by the keys and their bindings.
struct ShortcutTable {
  std::string session;  // only this session's signals count
  std::mutex mutex;
  // id -> the binding's number and its handler: a binding dropped after the id was bound again
  // leaves the newer handler in place.
  std::map<std::string, std::pair<std::uint64_t, DesktopKeyHandler>, std::less<>> handlers;
  std::uint64_t next_binding = 0;
  // What was asked of the desktop for each id: BindShortcuts sends the whole set every time.
  std::map<std::string, std::pair<std::string, std::string>, std::less<>> asked;  // id -> description, trigger

  void deliver(GVariant* parameters, bool pressed) {
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(osta{sv})"))) return;
    const auto received = std::chrono::steady_clock::now();
    const char* from = nullptr;
    const char* id = nullptr;
    guint64 stamp = 0;
    g_variant_get(parameters, "(&o&st@a{sv})", &from, &id, &stamp, nullptr);
    if (session != from) return;
    DesktopKeyHandler handler;
    {
      std::lock_guard l(mutex);
      auto it = handlers.find(std::string_view(id));
      if (it == handlers.end()) return;
      handler = it->second.second;
    }
    handler(pressed ? KeyEdge::Pressed : KeyEdge::Released, detail::event_time(stamp, 64, received));
  }
};

class PortalBinding final : public DesktopKeyBinding {
 public:
  PortalBinding(std::shared_ptr<ShortcutTable> table, std::string id, std::uint64_t number)
      : table_(std::move(table)), id_(std::move(id)), number_(number) {}
  // The desktop keeps the shortcut until the session ends; its presses reach no one from now on.
  ~PortalBinding() override {
    std::lock_guard l(table_->mutex);
    if (auto it = table_->handlers.find(id_); it != table_->handlers.end() && it->second.first == number_)
      table_->handlers.erase(it);
  }

 private:
  std::shared_ptr<ShortcutTable> table_;
  std::string id_;
  std::uint64_t number_;
};

class PortalShortcuts final : public DesktopKeys {
 public:
  PortalShortcuts(std::shared_ptr<Bus> bus, PortalOptions options, std::string session)
      : bus_(std::move(bus)), options_(std::move(options)), session_(std::move(session)),
        table_(std::make_shared<ShortcutTable>()) {
    table_->session = session_;
    activated_ = bus_->subscribe(kShortcutsInterface, "Activated", portal::kPortalPath,
                                 [t = table_](GVariant* p) { t->deliver(p, true); });
    deactivated_ = bus_->subscribe(kShortcutsInterface, "Deactivated", portal::kPortalPath,
                                   [t = table_](GVariant* p) { t->deliver(p, false); });
    closed_ = bus_->subscribe(portal::kSessionInterface, "Closed", session_, [](GVariant*) {
      spdlog::warn("[platform] desktop portal: the desktop ended the shortcut session; the trigger is no longer bound");
    });
  }

  ~PortalShortcuts() override {
    bus_->unsubscribe(activated_);
    bus_->unsubscribe(deactivated_);
    bus_->unsubscribe(closed_);
    (void)bus_->call(session_.c_str(), portal::kSessionInterface, "Close", nullptr, nullptr, options_.call_timeout);
  }

  TriggerMechanism mechanism() const override { return TriggerMechanism::PortalShortcuts; }

  std::expected<std::unique_ptr<DesktopKeyBinding>, std::string> bind(std::string_view id, std::string_view description,
                                                                      const KeyCombo& combo,
                                                                      DesktopKeyHandler handler) override {
    if (id.empty() || id.size() > kIdLimit) return std::unexpected(std::string("a shortcut needs an id of 1 to 256 bytes"));
    auto trigger = portal_trigger_text(combo);
    if (!trigger) return std::unexpected("the desktop portal has no name for the key " + describe_key(combo.key));
    std::lock_guard binding(bind_mutex_);
    std::map<std::string, std::pair<std::string, std::string>, std::less<>> asked;
    {
      std::lock_guard l(table_->mutex);
      asked = table_->asked;
    }
    asked[std::string(id)] = {std::string(description), *trigger};
    auto results = bus_->request(
        kShortcutsInterface, "BindShortcuts",
        [&](const std::string& token) {
          GVariantBuilder shortcuts;
          g_variant_builder_init(&shortcuts, G_VARIANT_TYPE("a(sa{sv})"));
          for (const auto& [name, what] : asked) {
            GVariantBuilder props;
            g_variant_builder_init(&props, G_VARIANT_TYPE_VARDICT);
            g_variant_builder_add(&props, "{sv}", "description", g_variant_new_string(what.first.c_str()));
            g_variant_builder_add(&props, "{sv}", "preferred_trigger", g_variant_new_string(what.second.c_str()));
            g_variant_builder_add(&shortcuts, "(sa{sv})", name.c_str(), &props);
          }
          GVariantBuilder opts;
          g_variant_builder_init(&opts, G_VARIANT_TYPE_VARDICT);
          g_variant_builder_add(&opts, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
          return g_variant_new("(oa(sa{sv})sa{sv})", session_.c_str(), &shortcuts, "", &opts);
        },
        options_.call_timeout, options_.answer_timeout, "the request to bind the shortcut");
    if (!results) return std::unexpected(results.error());

    // The desktop answers the shortcuts it bound; one the user left out is not bound.
    std::optional<std::string> shown;
    bool bound = false;
    if (Variant list{g_variant_lookup_value(results->get(), "shortcuts", G_VARIANT_TYPE("a(sa{sv})"))}) {
      GVariantIter iter;
      g_variant_iter_init(&iter, list.get());
      const char* name = nullptr;
      GVariant* props = nullptr;
      while (g_variant_iter_next(&iter, "(&s@a{sv})", &name, &props)) {
        Variant owned(props);
        if (std::string_view(name) != id) continue;
        bound = true;
        shown = portal::lookup_string(props, "trigger_description", 200);
      }
    }
    if (!bound) return std::unexpected(std::string("the desktop did not bind the shortcut (left out by the user)"));
    spdlog::info("[platform] desktop portal: shortcut {} bound ({})", id, shown ? *shown : *trigger);
    std::uint64_t number = 0;
    {
      std::lock_guard l(table_->mutex);
      table_->asked = std::move(asked);
      number = ++table_->next_binding;
      table_->handlers[std::string(id)] = {number, std::move(handler)};
    }
    return std::make_unique<PortalBinding>(table_, std::string(id), number);
  }

 private:
  std::shared_ptr<Bus> bus_;
  PortalOptions options_;
  std::string session_;
  std::shared_ptr<ShortcutTable> table_;
  std::mutex bind_mutex_;
  unsigned activated_ = 0, deactivated_ = 0, closed_ = 0;
};

// XDG shortcut names of the keys a trigger may use (keysym names).
std::optional<std::string> key_trigger_name(VirtualKey key) {
  if (key >= 'A' && key <= 'Z') return std::string(1, static_cast<char>(key - 'A' + 'a'));
  if (key >= '0' && key <= '9') return std::string(1, static_cast<char>(key));
  if (key >= vk::F1 && key < vk::F1 + 24) return "F" + std::to_string(key - vk::F1 + 1);
  static constexpr std::pair<VirtualKey, std::string_view> kNames[] = {
      {vk::RightCtrl, "Control_R"}, {vk::LeftCtrl, "Control_L"},  {vk::RightShift, "Shift_R"},
      {vk::LeftShift, "Shift_L"},   {vk::RightAlt, "Alt_R"},      {vk::LeftAlt, "Alt_L"},
      {vk::RightWindows, "Super_R"}, {vk::LeftWindows, "Super_L"}, {vk::Control, "Control_L"},
      {vk::Shift, "Shift_L"},       {vk::Alt, "Alt_L"},           {vk::Escape, "Escape"},
      {vk::Space, "space"},         {vk::Enter, "Return"},        {vk::Tab, "Tab"},
      {vk::Backspace, "BackSpace"}, {vk::Insert, "Insert"},       {vk::Delete, "Delete"},
      {vk::Home, "Home"},           {vk::End, "End"},             {vk::PageUp, "Page_Up"},
      {vk::PageDown, "Page_Down"},  {vk::Left, "Left"},           {vk::Up, "Up"},
      {vk::Right, "Right"},         {vk::Down, "Down"},           {vk::Pause, "Pause"},
      {vk::PrintScreen, "Print"},   {vk::Menu, "Menu"},           {vk::CapsLock, "Caps_Lock"},
      {vk::ScrollLock, "Scroll_Lock"},
  };
  for (const auto& [k, name] : kNames)
    if (k == key) return std::string(name);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> portal_trigger_text(const KeyCombo& combo) {
  if (combo.every_unnamed_key) return std::nullopt;
  auto key = key_trigger_name(combo.key);
  if (!key) return std::nullopt;
  std::string text;
  const Modifiers mods = combo.modifiers.value_or(0);
  for (auto [bit, word] : {std::pair{ModCtrl, "CTRL"}, {ModAlt, "ALT"}, {ModShift, "SHIFT"}, {ModSuper, "LOGO"}})
    if ((mods & bit) != 0) text += std::string(word) + "+";
  return text + *key;
}

std::expected<std::unique_ptr<DesktopKeys>, std::string> open_portal_shortcuts(const PortalOptions& options) {
  auto bus = Bus::open(options.bus_address, options.call_timeout);
  if (!bus) return std::unexpected(bus.error());
  auto version = (*bus)->u32_property(kShortcutsInterface, "version", options.call_timeout);
  if (!version) return std::unexpected(version.error());
  if (*version < 1) return std::unexpected(fmt::format("the desktop portal's GlobalShortcuts is version {}", *version));
  const std::string session_token = (*bus)->next_token();
  auto results = (*bus)->request(
      kShortcutsInterface, "CreateSession",
      [&](const std::string& token) {
        GVariantBuilder opts;
        g_variant_builder_init(&opts, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&opts, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
        g_variant_builder_add(&opts, "{sv}", "session_handle_token", g_variant_new_string(session_token.c_str()));
        return g_variant_new("(a{sv})", &opts);
      },
      options.call_timeout, options.call_timeout, "the request for a shortcut session");
  if (!results) return std::unexpected(results.error());
  auto session = portal::lookup_string(results->get(), "session_handle", 1024);
  if (!session || !g_variant_is_object_path(session->c_str()))
    return std::unexpected(std::string("the desktop portal answered no shortcut session"));
  spdlog::info("[platform] desktop portal: GlobalShortcuts version {}, session made", *version);
  return std::make_unique<PortalShortcuts>(std::move(*bus), options, std::move(*session));
}

}  // namespace pelzan::platform
