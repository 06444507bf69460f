#include "framework/tray.hpp"
#include "framework/tray_presence.hpp"

#include <fmt/format.h>

#include <set>

#include "core.hpp"
#include "framework/app.hpp"

namespace pelzan::framework {

using detail::TrayEntry;

std::expected<Menu, std::string> Menu::build(std::vector<MenuEntry> entries) {
  std::set<std::string> ids;
  for (const auto& e : entries) {
    if (auto* item = std::get_if<MenuItem>(&e)) {
      if (item->id.empty()) return std::unexpected(std::string("a menu item needs an id"));
      if (!ids.insert(item->id).second) return std::unexpected(fmt::format("duplicate menu item id {}", item->id));
    }
  }
  Menu m;
  m.entries_ = std::move(entries);
  return m;
}

const MenuItem* Menu::item(std::string_view id) const {
  for (const auto& e : entries_)
    if (auto* item = std::get_if<MenuItem>(&e); item && item->id == id) return item;
  return nullptr;
}

TrayIcon::TrayIcon(std::shared_ptr<TrayEntry> entry) : entry_(std::move(entry)) {}

const std::string& TrayIcon::id() const { return entry_->id; }

App TrayIcon::app() const { return App(entry_->core.lock()); }

namespace {

template <class F>
std::expected<void, std::string> on_tray(const std::shared_ptr<TrayEntry>& e, F fn) {
  auto core = e->core.lock();
  if (!core) return std::unexpected(std::string("tray icon not found"));
  return core->call<void>([e, fn = std::move(fn)]() -> std::expected<void, std::string> {
    if (e->removed.load() || !e->backend) return std::unexpected(std::string("tray icon not found"));
    return fn(*e->backend);
  });
}

}  // namespace

std::expected<void, std::string> TrayIcon::set_menu(std::optional<Menu> menu) const {
  auto e = entry_;
  return on_tray(entry_, [e, menu = std::move(menu)](TrayBackend& b) -> std::expected<void, std::string> {
    auto r = b.set_menu(menu);
    if (r) {
      std::lock_guard g(e->mutex);
      e->menu = menu;
    }
    return r;
  });
}
std::expected<void, std::string> TrayIcon::set_icon(std::optional<Image> icon) const {
  return on_tray(entry_, [icon = std::move(icon)](TrayBackend& b) { return b.set_icon(icon); });
}
std::expected<void, std::string> TrayIcon::set_tooltip(std::optional<std::string> t) const {
  return on_tray(entry_, [t = std::move(t)](TrayBackend& b) { return b.set_tooltip(t); });
}
std::expected<void, std::string> TrayIcon::set_title(std::optional<std::string> t) const {
  return on_tray(entry_, [t = std::move(t)](TrayBackend& b) { return b.set_title(t); });
}
std::expected<void, std::string> TrayIcon::set_visible(bool v) const {
  return on_tray(entry_, [v](TrayBackend& b) { return b.set_visible(v); });
}
std::expected<void, std::string> TrayIcon::set_show_menu_on_left_click(bool v) const {
  return on_tray(entry_, [v](TrayBackend& b) { return b.set_show_menu_on_left_click(v); });
}
std::expected<bool, std::string> tray_icon_shown(const App& app, std::string_view tray_id) {
  const auto& core = app.core();
  if (!core) return std::unexpected(std::string("tray icon not found"));
  auto entry = core->find_tray(tray_id);
  if (!entry) return std::unexpected(std::string("tray icon not found"));
  return core->call<bool>([entry]() -> std::expected<bool, std::string> {
    if (entry->removed.load() || !entry->backend) return std::unexpected(std::string("tray icon not found"));
    auto* presence = dynamic_cast<TrayPresence*>(entry->backend.get());
    return presence ? presence->is_shown() : std::expected<bool, std::string>(true);
  });
}

std::optional<Menu> TrayIcon::menu() const {
  std::lock_guard g(entry_->mutex);
  return entry_->menu;
}

}  // namespace pelzan::framework
