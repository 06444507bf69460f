// The cloud service's addresses: the API base (where requests and the session token go) and
// the web site base (browser sign-in).
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <mutex>
#include <set>

#include "config/log_settings.hpp"
#include "core/json/format.hpp"
#include "settings/settings.hpp"
#include "settings/text.hpp"
#include "url/url.hpp"

namespace pelzan::settings {

namespace {

std::string strip_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// The trimmed value of an environment variable that is set, valid UTF-8 and not blank.
std::optional<std::string> env_candidate(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr || !text::is_valid_utf8(raw)) return std::nullopt;
  std::string_view trimmed = text::trim(raw);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Warns once per refused value, so a request loop does not repeat the line.
void warn_refused(std::string_view source, const std::string& value) {
  static std::mutex mutex;
  static std::set<std::string> warned;
  {
    std::lock_guard g(mutex);
    if (!warned.insert(std::string(source) + '\n' + value).second) return;
  }
  static auto log = config::log_target("pelzan::commands::pelzan_cloud");
  log->warn("[pelzan] ignoring cloud API base {} from {}: it must be an https URL, or http on a loopback host",
            json::debug_quote(value), source);
}

}  // namespace

bool is_allowed_cloud_base(std::string_view url) { return url::is_secure_or_loopback(url); }

std::string cloud_api_base() {
  if (auto env = env_candidate("PELZAN_API_BASE")) {
    std::string base = strip_trailing_slashes(*env);
    if (is_allowed_cloud_base(base)) return base;
    warn_refused("PELZAN_API_BASE", base);
  }
  const PelzanSettings prefs = load_settings();
  const std::string_view stored = text::trim(prefs.cloud.api_base);
  if (!stored.empty()) {
    std::string base = strip_trailing_slashes(stored);
    if (is_allowed_cloud_base(base)) return base;
    warn_refused("the preferences", base);
  }
  return strip_trailing_slashes(builtin_cloud_api_base());
}

std::string cloud_web_base() {
  if (auto env = env_candidate("PELZAN_WEB_BASE")) return strip_trailing_slashes(*env);
  const std::string api = cloud_api_base();
  if (api.find("localhost") != std::string::npos || api.find("127.0.0.1") != std::string::npos)
    return std::string(local_dev_web_base());
  return std::string(builtin_cloud_web_base());
}

}  // namespace pelzan::settings
