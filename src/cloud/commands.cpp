// The account commands: sign-in by e-mail code and by browser, status, sign-out, links and the
// dictation checks.
#include "cloud/commands.hpp"

#include <curl/curl.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <memory>
#include <mutex>

#include "cloud/log.hpp"
#include "cloud/requests.hpp"
#include "config/config_file.hpp"
#include "config/paths.hpp"
#include "config/services.hpp"
#include "core/lock.hpp"
#include "core/runtime.hpp"
#include "core/staged.hpp"
#include "framework/app.hpp"
#include "framework/window.hpp"
#include "settings/settings.hpp"
#include "text/text.hpp"

namespace pelzan::cloud {

namespace {

std::string compact(const nlohmann::ordered_json& value) { return value.dump(); }

const json::Node* string_member(const json::Node& n, std::string_view key) {
  if (!n.is_object()) return nullptr;
  const json::Node* m = n.find(key);
  return m != nullptr && m->is_string() ? m : nullptr;
}

void emit(const framework::App& app, std::string_view event, std::string payload_json) {
  (void)app.emit_json(event, std::move(payload_json));
}

std::shared_ptr<config::AppServices> services_of(const framework::App& app) {
  auto services = app.try_state<config::AppServices>();
  if (!services || !services->config) return nullptr;
  return services;
}

// ---- the pending login state ----

std::mutex g_pending_mutex;
std::optional<std::string> g_pending_state;

struct CurlUrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlFree {
  void operator()(char* p) const { curl_free(p); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlFree>;

std::optional<std::string> url_part(CURLU* u, CURLUPart part) {
  char* raw = nullptr;
  if (curl_url_get(u, part, &raw, 0) != CURLUE_OK || raw == nullptr) return std::nullopt;
  std::unique_ptr<char, CurlFree> owned(raw);
  return std::string(raw);
}

// Parses an address of any scheme; "pelzan:auth" (no "//") is read as "pelzan:///auth".
CurlUrl parse_any_scheme(const std::string& url) {
  CurlUrl u(curl_url());
  if (!u || url.find('\0') != std::string::npos) return nullptr;
  if (curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) return u;
  const auto colon = url.find(':');
  if (colon == std::string::npos || url.compare(colon + 1, 2, "//") == 0) return nullptr;
  std::string rest = url.substr(colon + 1);
  while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
  const std::string retry = url.substr(0, colon) + ":///" + rest;
  CurlUrl again(curl_url());
  if (!again || curl_url_set(again.get(), CURLUPART_URL, retry.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return nullptr;
  return again;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One member of a form-encoded query: "+" is a blank, %XX a byte.
std::string form_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

void complete_browser_sign_in(const framework::App& app, const std::string& token) {
  if (auto main = app.get_window("main")) {
    (void)main->show();
    (void)main->set_focus();
  }
  auto done = finish_sign_in(app, token, json::Node());
  if (!done) emit(app, kAuthErrorEvent, compact(nlohmann::ordered_json(done.error())));
}

bool allowed_link(const std::string& url) { return settings::is_allowed_cloud_base(url); }

}  // namespace

// ---- sign-in, account, sign-out ----

std::expected<json::Node, std::string> pelzan_auth_start(const std::string& email) {
  const std::string trimmed(text::trim(email));
  if (trimmed.empty() || trimmed.find('@') == std::string::npos) return std::unexpected(std::string("邮箱格式不对"));
  auto answer = cloud_send(cloud_account(), "POST", "/v1/auth/email/start", std::nullopt,
                           compact({{"email", trimmed}}));
  if (!answer) return std::unexpected(answer.error());
  if (answer->status < 200 || answer->status > 299) return std::unexpected(cloud_error_message(answer->status, answer->body));
  return read_json_body(answer->body);
}

std::expected<CloudStatus, std::string> pelzan_auth_verify(const framework::App& app, const std::string& email,
                                                           const std::string& code) {
  auto answer = cloud_send(cloud_account(), "POST", "/v1/auth/email/verify", std::nullopt,
                           compact({{"email", std::string(text::trim(email))}, {"code", std::string(text::trim(code))}}));
  if (!answer) return std::unexpected(answer.error());
  if (answer->status < 200 || answer->status > 299) {
    std::string message = cloud_error_message(answer->status, answer->body);
    if (answer->status == 400 || answer->status == 401) message = "验证码不对或已过期";
    return std::unexpected(std::move(message));
  }
  auto body = read_json_body(answer->body);
  if (!body) return std::unexpected(body.error());
  const json::Node* token = string_member(*body, "token");
  if (token == nullptr) return std::unexpected(std::string("服务器没有返回 token"));
  const json::Node* user = body->is_object() ? body->find("user") : nullptr;
  return finish_sign_in(app, token->text, user != nullptr ? *user : json::Node());
}

std::expected<CloudStatus, std::string> finish_sign_in(const framework::App& app, const std::string& token,
                                                       const json::Node& user) {
  CloudAccount& account = cloud_account();
  Session session;
  session.token = token;
  if (const json::Node* e = string_member(user, "email")) session.email = e->text;
  if (const json::Node* id = string_member(user, "id")) session.user_id = id->text;
  if (auto saved = account.save_session(session); !saved) return std::unexpected(saved.error());
  (void)fetch_cloud_me(account);
  account.with_account_record([&](const std::optional<json::Node>& record) {
    if (!record || !record->is_object()) return;
    const json::Node* u = record->find("user");
    const json::Node* e = u != nullptr ? string_member(*u, "email") : nullptr;
    if (e == nullptr) return;
    auto current = account.load_session();
    if (current && current->email.empty()) {
      current->email = e->text;
      (void)account.save_session(*current);
    }
  });
  set_cloud_default_llm_provider(app);
  emit(app, kAuthChangedEvent, "true");
  cloud_log()->info("[pelzan] signed in");
  return account.status();
}

void set_cloud_default_llm_provider(const framework::App& app) {
  auto services = services_of(app);
  if (!services) return;
  {
    auto config = services->config->lock();
    if (!config) return;
    auto& llm = (*config)->global_model_config.llm;
    if (!llm.provider_id.empty() && !llm.model.empty()) return;
    llm.provider_id = std::string(kCloudProviderId);
    llm.model = std::string(kCloudDefaultModel);
  }
  if (auto saved = config::persist_config(*services); !saved)
    cloud_log()->warn("[pelzan] could not save config: {}", saved.error());
  emit(app, kConfigUpdatedEvent, "null");
  cloud_log()->info("[pelzan] pelzan Cloud set as default LLM provider");
}

void load_session_at_start(const framework::App& app) {
  if (cloud_account().load_session()) set_cloud_default_llm_provider(app);
}

CloudStatus pelzan_auth_status() { return cloud_account().status(); }

std::expected<CloudStatus, std::string> pelzan_me() {
  CloudAccount& account = cloud_account();
  if (account.load_session()) {
    if (auto me = fetch_cloud_me(account); !me) return std::unexpected(me.error());
  }
  return account.status();
}

std::expected<void, std::string> pelzan_logout(const framework::App& app) {
  CloudAccount& account = cloud_account();
  if (account.load_session()) {
    json::Node empty;
    empty.kind = json::Node::Kind::Object;
    (void)cloud_post(account, "/v1/auth/logout", empty);
  }
  if (auto removed = account.save_session(std::nullopt); !removed) return std::unexpected(removed.error());
  account.clear_account_record();
  bool changed = false;
  auto services = services_of(app);
  if (services) {
    auto config = services->config->lock();
    if (!config) return std::unexpected(config.error());
    // Changed on a copy and written under the lock: a failed write leaves the configuration as
    // the file has it.
    core::Staged<config::AppConfig> staged(**config);
    if (staged.current().global_model_config.llm.provider_id == kCloudProviderId) {
      auto& llm = staged.edit().global_model_config.llm;
      llm.provider_id.clear();
      llm.model.clear();
      if (auto saved = staged.commit(config::persist_held_config); !saved) return std::unexpected(saved.error());
      changed = true;
    }
  }
  if (changed) emit(app, kConfigUpdatedEvent, "null");
  emit(app, kAuthChangedEvent, "false");
  return {};
}

// ---- browser sign-in ----

std::string pelzan_desktop_login_url() {
  const std::string state = config::new_uuid();
  {
    std::lock_guard g(g_pending_mutex);
    g_pending_state = state;
  }
  return settings::cloud_web_base() + "/login?desktop=1&state=" + state;
}

void reset_pending_login_for_tests() {
  std::lock_guard g(g_pending_mutex);
  g_pending_state.reset();
}

std::optional<LoginLink> parse_login_deep_link(const std::string& url) {
  CurlUrl u = parse_any_scheme(url);
  if (!u) return std::nullopt;
  const auto scheme = url_part(u.get(), CURLUPART_SCHEME);
  if (!scheme || *scheme != "pelzan") return std::nullopt;
  std::string target = url_part(u.get(), CURLUPART_HOST).value_or("") + url_part(u.get(), CURLUPART_PATH).value_or("");
  while (!target.empty() && target.front() == '/') target.erase(0, 1);
  while (!target.empty() && target.back() == '/') target.pop_back();
  if (target != "auth") return std::nullopt;
  LoginLink link;
  const std::string query = url_part(u.get(), CURLUPART_QUERY).value_or("");
  for (std::size_t at = 0; at < query.size();) {
    std::size_t end = query.find('&', at);
    if (end == std::string::npos) end = query.size();
    const std::string_view pair(query.data() + at, end - at);
    const auto eq = pair.find('=');
    const std::string key = form_decode(pair.substr(0, eq));
    const std::string value = eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
    if (key == "token") link.token = value;
    if (key == "state") link.state = value;
    at = end + 1;
  }
  return link;
}

void handle_login_deep_link(const framework::App& app, const std::string& url) {
  const auto link = parse_login_deep_link(url);
  if (!link) return;
  const auto& token = link->token;
  const auto& state = link->state;
  // Any web page can send the browser to a pelzan:// link, so only the link with this sign-in's
  // state ends it; a link without a token or state, or with another state, leaves it waiting.
  if (!token || !state) return;
  bool matched = false;
  bool waiting = false;
  {
    std::lock_guard g(g_pending_mutex);
    waiting = g_pending_state.has_value();
    if (waiting && *g_pending_state == *state) {
      matched = true;
      g_pending_state.reset();
    }
  }
  if (matched) {
    emit(app, kAuthProcessingEvent, "null");
    app.runtime().spawn_blocking([app, t = *token] { complete_browser_sign_in(app, t); });
    return;
  }
  cloud_log()->warn("[pelzan] deep link state mismatch, ignoring");
  // While a sign-in waits the user is not told: the message asks for a new sign-in address,
  // which would spoil the genuine link still on its way.
  if (!waiting) emit(app, kAuthErrorEvent, compact(nlohmann::ordered_json(std::string(kStaleLoginLinkMessage))));
}

// ---- account links ----

std::expected<std::string, std::string> pelzan_billing_url(const std::string& kind,
                                                           const std::optional<std::string>& plan) {
  std::expected<json::Node, std::string> answer;
  if (kind == "portal") {
    answer = cloud_post("/v1/billing/portal", json::Node::from_nlohmann(nlohmann::ordered_json::object()));
  } else if (kind == "checkout") {
    const std::string chosen = plan.value_or("pro_month");
    if (chosen != "pro_month" && chosen != "pro_year") return std::unexpected(std::string("bad plan"));
    answer = cloud_post("/v1/billing/checkout", json::Node::from_nlohmann(nlohmann::ordered_json{{"plan", chosen}}));
  } else {
    return std::unexpected(std::string("bad kind"));
  }
  if (!answer) return std::unexpected(answer.error());
  const json::Node* url = string_member(*answer, "url");
  // The front end opens the link in the browser: only a web address of the kind the cloud
  // itself may have is passed on.
  if (url == nullptr || (!url->text.empty() && !allowed_link(url->text)))
    return std::unexpected(std::string("服务器没有返回链接"));
  return url->text;
}

std::expected<InviteLink, std::string> pelzan_invite_link(bool english) {
  auto answer = cloud_get("/v1/invite");
  if (!answer) return std::unexpected(answer.error());
  const json::Node* code = string_member(*answer, "code");
  if (code == nullptr || code->text.empty()) return std::unexpected(std::string("没有收到邀请码"));
  const std::string base = settings::cloud_web_base() + (english ? "/en/login/" : "/login/");
  CurlUrl u(curl_url());
  if (!u) return std::unexpected(std::string("out of memory"));
  if (auto rc = curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0); rc != CURLUE_OK)
    return std::unexpected(std::string(curl_url_strerror(rc)));
  const std::string pair = "invite=" + code->text;
  if (auto rc = curl_url_set(u.get(), CURLUPART_QUERY, pair.c_str(), CURLU_APPENDQUERY | CURLU_URLENCODE); rc != CURLUE_OK)
    return std::unexpected(std::string(curl_url_strerror(rc)));
  auto link = url_part(u.get(), CURLUPART_URL);
  if (!link) return std::unexpected(std::string("invalid URL"));
  return InviteLink{code->text, *link};
}

// ---- the dictation checks ----

void pelzan_dictation_decision(const std::string&, const std::string&,
                               const std::optional<std::vector<records::DictationHint>>&) {}

void pelzan_dictation_options(const std::string&, const std::string&, const std::vector<json::Node>&,
                              const std::optional<std::vector<json::Node>>&, const std::optional<bool>&) {}

}  // namespace pelzan::cloud
