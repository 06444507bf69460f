// Deep links: the URL schemes of the application ("pelzan" from the plugin settings
// {"desktop":{"schemes":["pelzan"]}}), registered with the desktop; URLs of such a scheme on
// the command line of this process (get_current) or of a later one (handle_cli_arguments)
// are announced as the event "deep-link://new-url" with a JSON array of the URL texts.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/event.hpp"
#include "framework/plugin.hpp"

namespace pelzan::framework {

inline constexpr std::string_view kDeepLinkEvent = "deep-link://new-url";

struct DeepLinkOptions {
  // Empty: the schemes of the plugin settings "deep-link".
  std::vector<std::string> schemes;
};

class DeepLink : public Plugin {
 public:
  std::string_view name() const override { return "deep-link"; }
  virtual const std::vector<std::string>& schemes() const = 0;
  // Registers every scheme; the first failure is answered (the others are still tried).
  virtual std::expected<void, std::string> register_all() = 0;
  virtual std::expected<void, std::string> register_scheme(const std::string& scheme) = 0;
  virtual std::expected<void, std::string> unregister_scheme(const std::string& scheme) = 0;
  virtual std::expected<bool, std::string> is_registered(const std::string& scheme) const = 0;
  // The URLs of this process's command line with one of the schemes; nothing when none.
  virtual std::optional<std::vector<std::string>> get_current() const = 0;
  // Announces the URLs among `args` that have one of the schemes (nothing when none).
  virtual void handle_cli_arguments(const std::vector<std::string>& args) = 0;
};

std::shared_ptr<DeepLink> deep_link(DeepLinkOptions options = {});

// The URLs among `args` whose scheme (compared without case) is one of `schemes`. A byte that
// is not part of a UTF-8 sequence is written as %XX (upper-case hex), so every URL is UTF-8.
std::vector<std::string> deep_link_urls(const std::vector<std::string>& args, const std::vector<std::string>& schemes);

}  // namespace pelzan::framework
