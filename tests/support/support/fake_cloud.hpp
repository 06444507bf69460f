// A fake of the cloud service for tests and for trying the program by hand (pelzan-fake-cloud):
// a real HTTP server on 127.0.0.1 (port chosen by the system) that plays the account endpoints
// of the service, a web site with the browser sign-in page, and the history sync.
//
// Built on the LoopbackHttpServer of support/scripted_http_server.hpp.
// Point the program at it with PELZAN_API_BASE=base() and PELZAN_WEB_BASE=base() (loopback
// http is an accepted cloud address). Every request is logged (requests()). A test can put
// scripted answers in front of the model for one method and path (script()); they are played
// once each, in order, before the model answers again.
//
// The model:
//   POST /v1/auth/email/start {email}        → {"ok":true,"devCode":dev_code}
//   POST /v1/auth/email/verify {email, code} → {"token","user":{"email","id"}}, 400 for a wrong code
//   GET  /v1/me (bearer)                     → {"user":{"email","id"},"quota":{…,"resetsAt"}}
//   POST /v1/auth/logout (bearer)            → {} (the token is revoked)
//   POST /v1/dictation/prewarm (bearer)      → {}
//   POST /v1/billing/portal, /v1/billing/checkout {plan} (bearer) → {"url"}
//   GET  /v1/invite (bearer)                 → {"code": invite_code}
//   POST /v1/asr/transcriptions (bearer)     → {"text": asr_text}
//   GET  /login?desktop=1&state=S            → 302 to pelzan://auth?token=T&state=S, T a new
//                                              session of browser_email
//   the six history endpoints                → a stateful history per account (below)
//   POST /v1/memory/items/batch {items} (bearer) → {"ok":true}; each item stored by id (newer
//                                              `updatedAt` wins) with a growing server seq
//   GET  /v1/memory/items?since=N (bearer)   → {"items":[the items whose seq > N, in seq
//                                              order],"cursor":the greatest seq (N when none)}
//   POST /v1/telemetry/corrections {events}  → telemetry_status with {}; the events of every
//                                              accepted request are kept (no token needed)
// An authorised endpoint answers 401 {"error":"unauthorized"} for a missing or unknown token.
//
// History: a generation per account (none until enabled), an append-only change log whose
// entries have a growing `seq`; GET /v1/history?generation&cursor&limit answers the entries
// after the cursor, at most `limit`, with `more`; a stale generation answers 409
// {"error":"history_generation_changed"}; clear answers a new generation (the log of the old one
// is dropped); disable makes the status answer null.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/scripted_http_server.hpp"

namespace pelzan::testsupport {

class FakeCloud : public LoopbackHttpServer {
 public:
  struct HistoryEntry {
    std::uint64_t seq = 0;
    std::string id;
    nlohmann::json record;  // null for a deletion
  };

  FakeCloud() {
    route("GET", ".*");
    route("POST", ".*");
    start([this](const RecordedRequest&, const httplib::Request& req, httplib::Response& res) { handle(req, res); });
  }
  ~FakeCloud() override { stop(); }

  // ---- what a test sets ----
  std::string dev_code = "123456";
  std::string invite_code = "INVITE1";
  std::string asr_text = "hello from the cloud";
  std::string browser_email = "browser@example.com";
  // The quota member of /v1/me.
  nlohmann::json quota = {{"limit", 2000}, {"remaining", 1500}, {"resetsAt", 1'700'000'000'000LL}, {"period", "day"}};

  // The status of the telemetry sink (200 by default).
  std::atomic<int> telemetry_status{200};

  // A scripted answer for `method` and `path` (without the query), played once before the model.
  void script(const std::string& method, const std::string& path, ScriptedReply reply) {
    std::lock_guard g(mutex_);
    scripted_[method + " " + path].push_back(std::move(reply));
  }

  // A valid session token for `email` (the account is made when new).
  std::string issue_token(const std::string& email) {
    std::lock_guard g(mutex_);
    return issue_locked(email);
  }
  void revoke_all_tokens() {
    std::lock_guard g(mutex_);
    tokens_.clear();
  }

  // The requests with this path (query excluded).
  std::vector<RecordedRequest> requests_to(const std::string& path) const { return requests(path); }

  // ---- the memory model ----
  // The account's items in seq order.
  std::vector<nlohmann::json> memory_items(const std::string& email) const {
    std::lock_guard g(mutex_);
    std::vector<nlohmann::json> out;
    auto it = memory_.find(email);
    if (it == memory_.end()) return out;
    std::map<std::uint64_t, nlohmann::json> by_seq;
    for (const auto& [id, entry] : it->second.items) by_seq[entry.seq] = entry.item;
    for (auto& [seq, item] : by_seq) out.push_back(std::move(item));
    return out;
  }
  // The events the telemetry sink accepted, in arrival order.
  std::vector<nlohmann::json> telemetry_events() const {
    std::lock_guard g(mutex_);
    return telemetry_;
  }

  // ---- the history model ----
  std::optional<std::string> history_generation(const std::string& email) const {
    std::lock_guard g(mutex_);
    auto it = history_.find(email);
    if (it == history_.end()) return std::nullopt;
    return it->second.generation;
  }
  std::vector<HistoryEntry> history_log(const std::string& email) const {
    std::lock_guard g(mutex_);
    auto it = history_.find(email);
    return it == history_.end() ? std::vector<HistoryEntry>{} : it->second.log;
  }
  // Turns the account's sync off in the cloud, as another device would.
  void disable_history(const std::string& email) {
    std::lock_guard g(mutex_);
    history_.erase(email);
  }
  // Clears the account's cloud history, as another device would; answers the new generation.
  std::string clear_history(const std::string& email) {
    std::lock_guard g(mutex_);
    auto& h = history_[email];
    h.generation = next_generation();
    h.log.clear();
    return h.generation;
  }
  // Appends changes as another device would.
  void push_history(const std::string& email, const std::string& id, nlohmann::json record) {
    std::lock_guard g(mutex_);
    auto& h = history_[email];
    if (h.generation.empty()) h.generation = next_generation();
    h.log.push_back({++h.seq, id, std::move(record)});
  }

 private:
  struct Account {
    std::string id;
  };
  struct History {
    std::string generation;  // empty: sync off in the cloud
    std::uint64_t seq = 0;
    std::vector<HistoryEntry> log;
  };

  static void json_reply(httplib::Response& res, int status, const nlohmann::json& body) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
  }

  struct MemoryEntry {
    std::uint64_t seq = 0;
    nlohmann::json item;
  };
  struct Memory {
    std::uint64_t seq = 0;
    std::map<std::string, MemoryEntry> items;
  };

  void memory(const httplib::Request& req, httplib::Response& res, const std::string& email, const nlohmann::json& body) {
    auto& m = memory_[email];
    if (req.method == "POST" && req.path == "/v1/memory/items/batch") {
      if (!body.is_object() || !body.contains("items") || !body["items"].is_array())
        return json_reply(res, 400, {{"error", "bad_batch"}});
      for (const auto& item : body["items"]) {
        if (!item.is_object() || !item.contains("id") || !item["id"].is_string() || !item.contains("updatedAt") ||
            !item["updatedAt"].is_number_unsigned())
          return json_reply(res, 400, {{"error", "bad_item"}});
      }
      for (const auto& item : body["items"]) {
        auto& entry = m.items[item["id"].get<std::string>()];
        if (!entry.item.is_null() && entry.item["updatedAt"].get<std::uint64_t>() > item["updatedAt"].get<std::uint64_t>())
          continue;
        entry.item = item;
        entry.seq = ++m.seq;
      }
      return json_reply(res, 200, {{"ok", true}});
    }
    if (req.method == "GET" && req.path == "/v1/memory/items") {
      const std::string since_text = req.has_param("since") ? req.get_param_value("since") : "0";
      std::uint64_t since = 0;
      try {
        since = std::stoull(since_text);
      } catch (...) {
        return json_reply(res, 400, {{"error", "bad_since"}});
      }
      std::map<std::uint64_t, nlohmann::json> by_seq;
      for (const auto& [id, entry] : m.items)
        if (entry.seq > since) by_seq[entry.seq] = entry.item;
      nlohmann::json items = nlohmann::json::array();
      std::uint64_t cursor = since;
      for (auto& [seq, item] : by_seq) {
        items.push_back(std::move(item));
        cursor = seq;
      }
      return json_reply(res, 200, {{"items", items}, {"cursor", cursor}});
    }
    json_reply(res, 404, {{"error", "not_found"}});
  }

  std::string issue_locked(const std::string& email) {
    auto& account = accounts_[email];
    if (account.id.empty()) account.id = "user-" + std::to_string(accounts_.size());
    const std::string token = "tok-" + std::to_string(++token_counter_) + "-" + std::to_string(port());
    tokens_[token] = email;
    return token;
  }

  std::string next_generation() { return "gen-" + std::to_string(++generation_counter_); }

  std::optional<std::string> bearer_email(const httplib::Request& req) const {
    const std::string auth = req.get_header_value("Authorization");
    if (auth.rfind("Bearer ", 0) != 0) return std::nullopt;
    auto it = tokens_.find(auth.substr(7));
    if (it == tokens_.end()) return std::nullopt;
    return it->second;
  }

  static void play(const ScriptedReply& reply, httplib::Response& res) {
    if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
    res.status = reply.status;
    for (const auto& [k, v] : reply.headers) res.set_header(k, v);
    res.set_content(reply.body, reply.content_type.c_str());
  }

  void handle(const httplib::Request& req, httplib::Response& res) {
    std::optional<ScriptedReply> scripted;
    {
      std::lock_guard g(mutex_);
      auto it = scripted_.find(req.method + " " + req.path);
      if (it != scripted_.end() && !it->second.empty()) {
        scripted = std::move(it->second.front());
        it->second.erase(it->second.begin());
      }
    }
    if (scripted) {
      play(*scripted, res);
      return;
    }
    std::lock_guard g(mutex_);
    model(req, res);
  }

  void model(const httplib::Request& req, httplib::Response& res) {
    const std::string& path = req.path;
    const auto body = nlohmann::json::parse(req.body, nullptr, false);
    auto text_member = [&](const char* key) {
      return body.is_object() && body.contains(key) && body[key].is_string() ? body[key].get<std::string>() : std::string();
    };
    if (req.method == "GET" && (path == "/login" || path == "/en/login")) {
      const std::string token = issue_locked(browser_email);
      res.status = 302;
      res.set_header("Location", "pelzan://auth?token=" + httplib::detail::encode_query_param(token) +
                                     "&state=" + httplib::detail::encode_query_param(req.get_param_value("state")));
      return;
    }
    if (path == "/v1/auth/email/start") {
      if (text_member("email").find('@') == std::string::npos) return json_reply(res, 400, {{"error", "invalid_email"}});
      return json_reply(res, 200, {{"ok", true}, {"devCode", dev_code}});
    }
    if (path == "/v1/auth/email/verify") {
      if (text_member("code") != dev_code) return json_reply(res, 400, {{"error", "invalid_code"}});
      const std::string email = text_member("email");
      const std::string token = issue_locked(email);
      return json_reply(res, 200, {{"token", token}, {"user", {{"email", email}, {"id", accounts_[email].id}}}});
    }
    if (req.method == "POST" && path == "/v1/telemetry/corrections") {
      const int status = telemetry_status.load();
      if (status >= 200 && status <= 299 && body.is_object() && body.contains("events") && body["events"].is_array())
        for (const auto& e : body["events"]) telemetry_.push_back(e);
      return json_reply(res, status, nlohmann::json::object());
    }
    const auto email = bearer_email(req);
    if (!email) return json_reply(res, 401, {{"error", "unauthorized"}});
    if (path == "/v1/me")
      return json_reply(res, 200, {{"user", {{"email", *email}, {"id", accounts_[*email].id}}}, {"quota", quota}});
    if (path == "/v1/auth/logout") {
      tokens_.erase(req.get_header_value("Authorization").substr(7));
      return json_reply(res, 200, nlohmann::json::object());
    }
    if (path == "/v1/dictation/prewarm") return json_reply(res, 200, nlohmann::json::object());
    if (path == "/v1/billing/portal") return json_reply(res, 200, {{"url", base() + "/billing/portal"}});
    if (path == "/v1/billing/checkout") return json_reply(res, 200, {{"url", base() + "/checkout/" + text_member("plan")}});
    if (path == "/v1/invite") return json_reply(res, 200, {{"code", invite_code}});
    if (path == "/v1/asr/transcriptions") return json_reply(res, 200, {{"text", asr_text}});
    if (path.rfind("/v1/history", 0) == 0) return history(req, res, *email, body);
    if (path.rfind("/v1/memory/", 0) == 0) return memory(req, res, *email, body);
    json_reply(res, 404, {{"error", "not_found"}});
  }

  void history(const httplib::Request& req, httplib::Response& res, const std::string& email,
               const nlohmann::json& body) {
    const std::string& path = req.path;
    auto& h = history_[email];
    auto stale = [&](const std::string& generation) {
      return h.generation.empty() || generation != h.generation;
    };
    auto body_generation = [&]() {
      return body.is_object() && body.contains("generation") && body["generation"].is_string()
                 ? body["generation"].get<std::string>()
                 : std::string();
    };
    auto conflict = [&] { json_reply(res, 409, {{"error", "history_generation_changed"}}); };
    if (path == "/v1/history/enable") {
      if (h.generation.empty()) h.generation = next_generation();
      return json_reply(res, 200, {{"generation", h.generation}});
    }
    if (path == "/v1/history/status") {
      if (h.generation.empty()) return json_reply(res, 200, {{"generation", nullptr}});
      return json_reply(res, 200, {{"generation", h.generation}});
    }
    if (path == "/v1/history/disable") {
      if (stale(body_generation())) return conflict();
      history_.erase(email);
      return json_reply(res, 200, {{"ok", true}});
    }
    if (path == "/v1/history/clear") {
      if (stale(body_generation())) return conflict();
      h.generation = next_generation();
      h.log.clear();
      return json_reply(res, 200, {{"generation", h.generation}});
    }
    if (path == "/v1/history/batch") {
      if (stale(body_generation())) return conflict();
      if (!body.contains("changes") || !body["changes"].is_array()) return json_reply(res, 400, {{"error", "bad_batch"}});
      for (const auto& change : body["changes"]) {
        if (!change.is_object() || !change.contains("id") || !change["id"].is_string())
          return json_reply(res, 400, {{"error", "bad_change"}});
        h.log.push_back({++h.seq, change["id"].get<std::string>(), change.value("record", nlohmann::json())});
      }
      return json_reply(res, 200, {{"ok", true}, {"accepted", body["changes"].size()}});
    }
    if (path == "/v1/history" && req.method == "GET") {
      if (stale(req.get_param_value("generation"))) return conflict();
      const std::uint64_t cursor = std::stoull(req.has_param("cursor") ? req.get_param_value("cursor") : "0");
      const std::size_t limit = std::stoul(req.has_param("limit") ? req.get_param_value("limit") : "200");
      nlohmann::json changes = nlohmann::json::array();
      std::uint64_t last = cursor;
      bool more = false;
      for (const auto& e : h.log) {
        if (e.seq <= cursor) continue;
        if (changes.size() == limit) {
          more = true;
          break;
        }
        changes.push_back({{"seq", e.seq}, {"id", e.id}, {"record", e.record}});
        last = e.seq;
      }
      return json_reply(res, 200, {{"generation", h.generation}, {"cursor", last}, {"more", more}, {"changes", changes}});
    }
    json_reply(res, 404, {{"error", "not_found"}});
  }

  mutable std::mutex mutex_;
  std::map<std::string, std::vector<ScriptedReply>> scripted_;
  std::map<std::string, Account> accounts_;
  std::map<std::string, std::string> tokens_;
  std::map<std::string, History> history_;
  std::map<std::string, Memory> memory_;
  std::vector<nlohmann::json> telemetry_;
  std::uint64_t token_counter_ = 0;
  std::uint64_t generation_counter_ = 0;
};

}  // namespace pelzan::testsupport
