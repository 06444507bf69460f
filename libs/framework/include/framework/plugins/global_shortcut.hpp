// Global shortcuts: an accelerator grabbed for the whole desktop, with a handler for its
// presses and releases (run on the loop thread). Registrations are owning handles; the
// accelerator can also be unregistered by name.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/accelerator.hpp"
#include "framework/backend.hpp"
#include "framework/plugin.hpp"

namespace pelzan::framework {

class App;
using ShortcutHandler = std::function<void(const App&, const Accelerator&, ShortcutState)>;

class GlobalShortcut;

// Dropping it unregisters the accelerator (unless it was unregistered by name meanwhile).
class ShortcutRegistration {
 public:
  ShortcutRegistration() = default;
  ShortcutRegistration(std::weak_ptr<GlobalShortcut> owner, Accelerator accelerator, std::uint64_t serial);
  ShortcutRegistration(ShortcutRegistration&&) noexcept;
  ShortcutRegistration& operator=(ShortcutRegistration&&) noexcept;
  ~ShortcutRegistration();
  const Accelerator& accelerator() const { return accelerator_; }
  void unregister();
  void detach();

 private:
  std::weak_ptr<GlobalShortcut> owner_;
  Accelerator accelerator_;
  std::uint64_t serial_ = 0;
};

class GlobalShortcut : public Plugin {
 public:
  std::string_view name() const override { return "global-shortcut"; }
  // "Shortcut {accelerator} is already registered" for a second registration.
  [[nodiscard]] virtual std::expected<ShortcutRegistration, std::string> register_shortcut(
      std::string_view accelerator, ShortcutHandler handler) = 0;
  virtual std::expected<void, std::string> unregister(std::string_view accelerator) = 0;
  virtual void unregister_all() = 0;
  virtual bool is_registered(std::string_view accelerator) const = 0;
  virtual std::vector<Accelerator> registered() const = 0;
  // Used by ShortcutRegistration: unregisters only the registration with this serial.
  virtual void unregister_serial(const Accelerator& accelerator, std::uint64_t serial) = 0;
};

std::shared_ptr<GlobalShortcut> global_shortcut();

}  // namespace pelzan::framework
