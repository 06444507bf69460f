// Tray icon and its menu, as a model the back end shows: icon bytes, tooltip, items
// {id, text, enabled} and separators. Clicks on the icon go to the icon handler (with the
// menu on a left click only when asked), menu items to the menu handler; both run on the
// loop thread. set_menu swaps the menu later.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "framework/geometry.hpp"
#include "framework/image.hpp"

namespace pelzan::framework {

class App;
class TrayIcon;
namespace detail {
class AppCore;
struct TrayEntry;
}  // namespace detail

struct MenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
  std::optional<std::string> accelerator;
  bool operator==(const MenuItem&) const = default;
};
struct MenuSeparator {
  bool operator==(const MenuSeparator&) const = default;
};
using MenuEntry = std::variant<MenuItem, MenuSeparator>;

class Menu {
 public:
  Menu() = default;
  // Refuses an item without id or two items with the same id.
  static std::expected<Menu, std::string> build(std::vector<MenuEntry> entries);
  const std::vector<MenuEntry>& entries() const { return entries_; }
  const MenuItem* item(std::string_view id) const;
  bool operator==(const Menu&) const = default;

 private:
  std::vector<MenuEntry> entries_;
};

struct MenuEvent {
  std::string id;
};

struct TrayIconEvent {
  enum class Kind : std::uint8_t { Click, DoubleClick, Enter, Move, Leave };
  enum class Button : std::uint8_t { Left, Right, Middle };
  enum class ButtonState : std::uint8_t { Up, Down };
  Kind kind = Kind::Click;
  Button button = Button::Left;
  ButtonState state = ButtonState::Up;
  PhysicalPosition position;
};

struct TrayConfig {
  std::string id = "main";
  std::optional<Image> icon;
  std::optional<std::string> tooltip;
  std::optional<std::string> title;
  std::optional<Menu> menu;
  bool show_menu_on_left_click = true;
  std::function<void(const App&, const MenuEvent&)> on_menu_event;
  std::function<void(const TrayIcon&, const TrayIconEvent&)> on_tray_icon_event;
};

// Copyable handle of a tray icon; operations run on the loop thread.
class TrayIcon {
 public:
  const std::string& id() const;
  App app() const;
  std::expected<void, std::string> set_menu(std::optional<Menu> menu) const;
  std::expected<void, std::string> set_icon(std::optional<Image> icon) const;
  std::expected<void, std::string> set_tooltip(std::optional<std::string> tooltip) const;
  std::expected<void, std::string> set_title(std::optional<std::string> title) const;
  std::expected<void, std::string> set_visible(bool visible) const;
  std::expected<void, std::string> set_show_menu_on_left_click(bool show) const;
  // The model as last set.
  std::optional<Menu> menu() const;

  explicit TrayIcon(std::shared_ptr<detail::TrayEntry> entry);

 private:
  std::shared_ptr<detail::TrayEntry> entry_;
};

}  // namespace pelzan::framework
