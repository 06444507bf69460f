// The cloud service's addresses: the API base (where requests and the session token go) and
// the web site base (browser sign-in).
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>

#include <spdlog/spdlog.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>

#include "config/log_settings.hpp"
#include "core/json/format.hpp"
#include "settings/settings.hpp"
#include "settings/text.hpp"

namespace pelzan::settings {

namespace {

struct CurlUrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlFree {
  void operator()(char* p) const { curl_free(p); }
};

std::optional<std::string> url_part(CURLU* u, CURLUPart part) {
  char* raw = nullptr;
  if (curl_url_get(u, part, &raw, 0) != CURLUE_OK || raw == nullptr) return std::nullopt;
  std::unique_ptr<char, CurlFree> owned(raw);
  return std::string(raw);
}

bool is_loopback_host(std::string host) {
  host = text::ascii_lower(host);
  if (host == "localhost" || host == "localhost.") return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    const std::string inner = host.substr(1, host.size() - 2);
    in6_addr v6{};
    if (::inet_pton(AF_INET6, inner.c_str(), &v6) == 1) return std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
  }
  return false;
}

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
void warn_refused(std::string_view source, const std::string& value, std::string_view what = "cloud API base") {
  static std::mutex mutex;
  static std::set<std::string> warned;
  {
    std::lock_guard g(mutex);
    if (!warned.insert(std::string(source) + '\n' + value).second) return;
  }
  static auto log = config::log_target("pelzan::commands::pelzan_cloud");
  log->warn("[pelzan] ignoring {} {} from {}: it must be an https URL, or http on a loopback host", what,
            json::debug_quote(value), source);
}

}  // namespace

bool is_allowed_cloud_base(std::string_view url) {
  if (url.empty() || url.find('\0') != std::string_view::npos) return false;
  std::unique_ptr<CURLU, CurlUrlFree> u(curl_url());
  if (!u) return false;
  const std::string text(url);
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return false;
  auto scheme = url_part(u.get(), CURLUPART_SCHEME);
  auto host = url_part(u.get(), CURLUPART_HOST);
  if (!scheme || !host || host->empty()) return false;
  const std::string s = text::ascii_lower(*scheme);
  if (s == "https") return true;
  return s == "http" && is_loopback_host(*host);
}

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
  // The browser is sent there to sign in, and the invitation links point there: the same rule
  // as for the API base.
  if (auto env = env_candidate("PELZAN_WEB_BASE")) {
    std::string base = strip_trailing_slashes(*env);
    if (is_allowed_cloud_base(base)) return base;
    warn_refused("PELZAN_WEB_BASE", base, "cloud web base");
  }
  const std::string api = cloud_api_base();
  if (api.find("localhost") != std::string::npos || api.find("127.0.0.1") != std::string::npos)
    return std::string(local_dev_web_base());
  return std::string(builtin_cloud_web_base());
}

}  // namespace pelzan::settings
