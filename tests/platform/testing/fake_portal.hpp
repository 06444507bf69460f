// The tests' own desktop portal (tests/platform/portal/fake_portal.py) on a private session bus:
// a dbus-daemon of its own, the portal started on it with the answers a case asks for, and its
// control object (Activated/Deactivated on request, the calls it got).
#pragma once

#include <gio/gio.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/testing/x_session.hpp"

namespace pelzan::platform::testing {

// Why the portal cannot run here (no dbus-daemon or Python), or nothing.
std::optional<std::string> fake_portal_unavailable();

// A session bus of its own, listening on a socket in `dir` (which it does not remove).
class PrivateBus {
 public:
  static std::expected<std::unique_ptr<PrivateBus>, std::string> start(const std::filesystem::path& dir);
  ~PrivateBus();
  const std::string& address() const { return address_; }

 private:
  PrivateBus() = default;
  std::unique_ptr<Child> daemon_;
  std::string address_;
};

class FakePortal {
 public:
  // Starts the portal on `address` with its restore tokens in `state`; `args` choose how it
  // answers ("--shortcuts decline", "--keyboard missing", …). Its output goes to `log`.
  static std::expected<std::unique_ptr<FakePortal>, std::string> start(const std::string& address,
                                                                        const std::filesystem::path& state,
                                                                        const std::vector<std::string>& args,
                                                                        const std::filesystem::path& log);
  ~FakePortal();

  // Emits Activated or Deactivated for the shortcut `id` of the last shortcut session.
  bool activate(const std::string& id) { return control("Activate", id); }
  bool deactivate(const std::string& id) { return control("Deactivate", id); }
  // Every call the portal got, in order, and those of one method.
  nlohmann::json calls();
  nlohmann::json calls_of(std::string_view method);

 private:
  FakePortal() = default;
  bool control(const char* method, const std::string& id);
  std::unique_ptr<Child> child_;
  GDBusConnection* control_ = nullptr;
};

}  // namespace pelzan::platform::testing
