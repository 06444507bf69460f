#include "updater/check.hpp"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>

#include "agent/json_items.hpp"
#include "config/http_client.hpp"
#include "core/json/nesting.hpp"
#include "settings/settings.hpp"
#include "text/text.hpp"
#include "updater/log.hpp"
#include "updater/state.hpp"

namespace pelzan::updater {

namespace {

// The value of an environment variable that is set and valid UTF-8.
std::optional<std::string> env_text(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr || !text::is_valid_utf8(raw)) return std::nullopt;
  return std::string(raw);
}

std::vector<std::uint32_t> version_numbers(std::string_view version) {
  std::vector<std::uint32_t> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = version.find('.', start);
    std::string_view piece = version.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
    std::uint32_t value = 0;
    if (!piece.empty() && piece.front() != '-' && piece.front() != '+') {
      auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
      if (ec == std::errc{} && end == piece.data() + piece.size()) out.push_back(value);
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

std::mutex hints_mutex;
std::map<std::string, UpdateDownloadHint>& hints() {
  static std::map<std::string, UpdateDownloadHint> registry;
  return registry;
}

std::string text_member(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::string_view current_version() { return PELZAN_APP_VERSION; }

std::string update_api_base() {
  if (auto env = env_text("PELZAN_API_BASE")) {
    std::string_view base = text::trim(*env);
    if (!base.empty()) {
      while (!base.empty() && base.back() == '/') base.remove_suffix(1);
      // Slashes only: the empty base, and the check then fails on the unusable URL.
      if (base.empty() || settings::is_allowed_cloud_base(base)) return std::string(base);
      updater_log()->warn(
          "[UpdaterV2] Ignoring PELZAN_API_BASE {}: it must be an https URL, or http on a loopback host", base);
    }
  }
  return std::string(settings::builtin_cloud_api_base());
}

std::string update_check_url() {
  if (auto env = env_text("PELZAN_UPDATE_URL"); env && !text::trim(*env).empty()) return *env;
  return fmt::format("{}/v1/updates/{}/{}/{}", update_api_base(), kUpdateTarget, kUpdateArch, current_version());
}

bool is_newer_version(std::string_view offered, std::string_view current) {
  const auto a = version_numbers(offered);
  const auto b = version_numbers(current);
  for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    const std::uint32_t x = i < a.size() ? a[i] : 0;
    const std::uint32_t y = i < b.size() ? b[i] : 0;
    if (x != y) return x > y;
  }
  return false;
}

std::vector<std::string> update_mirrors_from_json(const nlohmann::json& object) {
  if (!object.is_object()) return {};
  auto it = object.find("mirrors");
  if (it == object.end()) return {};
  return agent::json_string_items(*it);
}

std::optional<std::string> update_sha256_from_json(const nlohmann::json& object) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find("sha256");
  if (it == object.end() || !it->is_string()) return std::nullopt;
  const std::string raw = it->get<std::string>();
  const std::string_view trimmed = text::trim(raw);
  if (trimmed.size() != 64) return std::nullopt;
  std::string out;
  out.reserve(64);
  for (char c : trimmed) {
    if (c >= '0' && c <= '9')
      out.push_back(c);
    else if (c >= 'a' && c <= 'f')
      out.push_back(c);
    else if (c >= 'A' && c <= 'F')
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    else
      return std::nullopt;
  }
  return out;
}

std::expected<std::optional<UpdateInfo>, std::string> parse_update_response(const nlohmann::json& answer,
                                                                            std::string_view current) {
  if (!answer.is_object()) return std::unexpected(std::string("update response has no version"));
  auto version_it = answer.find("version");
  if (version_it == answer.end() || !version_it->is_string())
    return std::unexpected(std::string("update response has no version"));
  std::string_view version = version_it->get_ref<const std::string&>();
  while (!version.empty() && version.front() == 'v') version.remove_prefix(1);
  if (!is_newer_version(version, current)) return std::optional<UpdateInfo>{};

  UpdateInfo info;
  info.version = std::string(version);
  info.current_version = std::string(current);
  info.date = answer.contains("pub_date") ? text_member(answer, "pub_date") : text_member(answer, "date");
  if (auto notes = answer.find("notes"); notes != answer.end() && notes->is_string()) info.notes = notes->get<std::string>();

  auto url = answer.find("url");
  auto signature = answer.find("signature");
  if (url != answer.end() && url->is_string() && signature != answer.end() && signature->is_string()) {
    info.url = url->get<std::string>();
    info.signature = signature->get<std::string>();
    info.mirrors = update_mirrors_from_json(answer);
    info.sha256 = update_sha256_from_json(answer);
    return info;
  }

  auto platforms = answer.find("platforms");
  const nlohmann::json* member = nullptr;
  if (platforms != answer.end() && platforms->is_object()) {
    auto found = platforms->find(std::string(kUpdatePlatformKey));
    if (found != platforms->end()) member = &*found;
  }
  if (member == nullptr) return std::unexpected(fmt::format("Platform {} not found in update response", kUpdatePlatformKey));
  auto member_url = member->is_object() ? member->find("url") : member->end();
  if (!member->is_object() || member_url == member->end() || !member_url->is_string())
    return std::unexpected(std::string("platform entry has no url"));
  auto member_signature = member->find("signature");
  if (member_signature == member->end() || !member_signature->is_string())
    return std::unexpected(std::string("platform entry has no signature"));
  info.url = member_url->get<std::string>();
  info.signature = member_signature->get<std::string>();
  info.mirrors = update_mirrors_from_json(*member);
  if (info.mirrors.empty()) info.mirrors = update_mirrors_from_json(answer);
  info.sha256 = update_sha256_from_json(*member);
  if (!info.sha256) info.sha256 = update_sha256_from_json(answer);
  return info;
}

void set_update_download_hints(const std::optional<std::pair<std::string, UpdateDownloadHint>>& entry) {
  {
    std::lock_guard g(hints_mutex);
    hints().clear();
  }
  if (entry) {
    std::lock_guard g(hints_mutex);
    hints()[entry->first] = entry->second;
  }
}

std::optional<UpdateDownloadHint> update_download_hint(const std::string& url) {
  std::lock_guard g(hints_mutex);
  auto it = hints().find(url);
  if (it == hints().end()) return std::nullopt;
  return it->second;
}

std::size_t update_download_hint_count() {
  std::lock_guard g(hints_mutex);
  return hints().size();
}

std::expected<std::optional<UpdateInfo>, std::string> check_for_updates(std::string_view language) {
  updater_log()->info("[UpdaterV2] Checking for updates... language={}", language);
  const std::string url = update_check_url();
  updater_log()->info("[UpdaterV2] Update endpoint: {}", url);

  config::HttpClientOptions options;
  options.user_agent = std::string(kUpdaterUserAgent);
  options.timeout = std::chrono::seconds(15);
  auto client = config::HttpClient::build(options);
  if (!client) return std::unexpected(fmt::format("Failed to create HTTP client: {}", client.error()));

  config::HttpRequest request;
  request.url = url;
  auto response = client->send(request);
  if (!response) return std::unexpected(fmt::format("Failed to reach update server: {}", response.error().message));

  // Any answer stamps the check date; a new local day also starts a new reminder count.
  auto loaded = load_update_state();
  UpdateState state = loaded ? *loaded : UpdateState{};
  const std::string today = today_date_string();
  if (state.last_check_date != today) state.remind_count_today = 0;
  state.last_check_date = today;

  auto up_to_date = [&]() -> std::expected<std::optional<UpdateInfo>, std::string> {
    updater_log()->info("[UpdaterV2] Already on latest version");
    if (auto saved = save_update_state(state); !saved) return std::unexpected(saved.error());
    return std::optional<UpdateInfo>{};
  };

  if (response->status == 204) return up_to_date();
  if (response->status < 200 || response->status > 299)
    return std::unexpected(
        fmt::format("HTTP error from update server: {}", config::http_status_text(response->status)));

  nlohmann::json body;
  try {
    body = json::parse_outside(response->body);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(fmt::format("Failed to parse update response: {}", e.what()));
  }
  auto parsed = parse_update_response(body, current_version());
  if (!parsed) return std::unexpected(parsed.error());

  if (!*parsed) {
    set_update_download_hints(std::nullopt);
    return up_to_date();
  }
  const UpdateInfo& info = **parsed;
  set_update_download_hints(std::make_pair(info.url, UpdateDownloadHint{info.mirrors, info.sha256}));
  state.last_version_checked = info.version;
  updater_log()->info("[UpdaterV2] Update available: {} -> {} ({})", info.current_version, info.version, info.url);
  if (auto saved = save_update_state(state); !saved) return std::unexpected(saved.error());
  return *parsed;
}

}  // namespace pelzan::updater
