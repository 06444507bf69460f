// The sync protocol's requests, the run, the worker and the commands.
#include "cloud/log.hpp"
#include "cloud/sync/runner.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "cloud/requests.hpp"
#include "cloud/sync/queue.hpp"
#include "config/http_client.hpp"
#include "core/runtime.hpp"
#include "history/history.hpp"
#include "settings/settings.hpp"

namespace pelzan::cloud::sync {

namespace {

std::unexpected<SyncError> fail(SyncErrorKind kind) { return std::unexpected(SyncError{kind}); }

config::HttpClientOptions sync_client_options() {
  config::HttpClientOptions o;
  o.user_agent = std::string(config::kCloudUserAgent);
  o.timeout = cloud_request_timeout();
  return o;
}

// A database step of the sync: its failure is BadData.
template <class T>
std::expected<T, SyncError> db_step(std::expected<T, std::string> r) {
  if (!r) return fail(SyncErrorKind::BadData);
  return std::move(*r);
}

std::expected<void, SyncError> db_step(std::expected<void, std::string> r) {
  if (!r) return fail(SyncErrorKind::BadData);
  return {};
}

std::expected<Connection, SyncError> open(SyncContext& ctx) { return db_step(ctx.open_db()); }

std::string generation_body(std::string_view generation) {
  return "{\"generation\":" + json::to_text(std::string(generation)) + "}";
}

// After the lock is held: the body on the context's pool, its answer through the reply.
void with_lock(SyncContext& ctx, StatusReply reply,
               std::function<std::expected<HistorySyncStatus, std::string>(SyncContext&)> body) {
  ctx.lock.acquire([&ctx, reply = std::move(reply), body = std::move(body)](core::AsyncFifoLock::Held held) {
    ctx.spawn([&ctx, reply, body, held]() mutable {
      auto answer = body(ctx);
      // Answered before the next taker starts.
      reply(std::move(answer));
      held.release();
    });
  });
}

void clear_rejection_of_current_token(SyncContext& ctx) {
  if (auto session = ctx.account().load_session()) ctx.rejected.clear_if(session->token);
}

}  // namespace

// ---- the context ----

SyncContext::SyncContext() : SyncContext(Options{}) {}

SyncContext::SyncContext(Options options)
    : options_(std::move(options)), account_(options_.account ? options_.account : &cloud_account()) {}

SyncContext::~SyncContext() {
  {
    std::lock_guard g(stop_mutex_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  wakeup.interrupt();
  if (worker_.joinable()) worker_.join();
}

bool SyncContext::pause(const core::Clock& clock, core::Millis d) {
  std::unique_lock l(stop_mutex_);
  (void)clock.wait_until(l, stop_cv_, clock.now() + d, [this] { return stopping_.load(); });
  return !stopping_;
}

std::expected<Connection, std::string> SyncContext::open_db() const {
  return options_.open_db ? options_.open_db() : history::open_history_db();
}

void SyncContext::emit(std::string_view event, std::string payload_json) const {
  if (options_.emit) {
    options_.emit(event, std::move(payload_json));
    return;
  }
  if (auto app = settings::stored_app_handle()) (void)app->emit_to_all(event, std::move(payload_json));
}

void SyncContext::spawn(std::function<void()> fn) const {
  if (options_.spawn)
    options_.spawn(std::move(fn));
  else
    core::Runtime::global().spawn_blocking(std::move(fn));
}

void SyncContext::start_worker(std::shared_ptr<const core::Clock> clock) {
  if (started_.exchange(true)) return;
  worker_ = std::thread([this, clock = std::move(clock)] { history_sync_worker(*this, *clock); });
}

SyncContext& history_sync_context() {
  // Never destroyed: the worker runs until the process ends.
  static SyncContext* context = new SyncContext();
  return *context;
}

void wake_history_sync() { history_sync_context().wakeup.give(); }

// ---- the protocol ----

std::expected<json::Node, SyncError> history_sync_request(SyncContext& ctx, Method method, std::string_view path,
                                                         const std::string& account,
                                                         const std::optional<std::string>& json_body) {
  auto token = session_token_for_account(ctx.account(), account);
  if (!token) return fail(SyncErrorKind::NoSession);
  auto client = config::HttpClient::build(sync_client_options());
  if (!client) return fail(SyncErrorKind::Network);
  config::HttpRequest request;
  request.method = method == Method::Get ? "GET" : "POST";
  request.url = ctx.account().api_base() + std::string(path);
  request.headers.push_back({"Authorization", "Bearer " + *token});
  if (json_body) {
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = *json_body;
  }
  auto response = client->send(request);
  if (!response) return fail(SyncErrorKind::Network);
  const long status = response->status;
  if (status == 429) return fail(SyncErrorKind::RateLimited);
  if (status == 409) {
    auto body = json::parse_text(response->body);
    const json::Node* error = body && body->is_object() ? body->find("error") : nullptr;
    if (error != nullptr && error->is_string() && error->text == "history_generation_changed")
      return fail(SyncErrorKind::GenerationChanged);
    return fail(SyncErrorKind::ServerError);
  }
  if (status == 401) {
    ctx.rejected.remember(*token);
    return fail(SyncErrorKind::SessionRejected);
  }
  if (status < 200 || status > 299) return fail(SyncErrorKind::ServerError);
  auto body = json::parse_text(response->body);
  if (!body) return fail(SyncErrorKind::BadData);
  return std::move(*body);
}

std::expected<std::optional<std::string>, SyncError> fetch_history_status(SyncContext& ctx, const std::string& account) {
  auto answer = history_sync_request(ctx, Method::Get, "/v1/history/status", account, std::nullopt);
  if (!answer) return std::unexpected(answer.error());
  auto [read, generation] = answer_generation(*answer);
  if (read == GenerationRead::Bad) return fail(SyncErrorKind::BadData);
  if (read == GenerationRead::None) return std::optional<std::string>{};
  return std::optional<std::string>(generation);
}

std::expected<void, SyncError> disable_cloud_history(SyncContext& ctx) {
  auto db = open(ctx);
  if (!db) return std::unexpected(db.error());
  auto state = db_step(read_sync_state(*db));
  if (!state) return std::unexpected(state.error());
  if (!state->removal_account || !state->removal_generation) return {};
  const std::string account = *state->removal_account;
  std::string generation = *state->removal_generation;
  bool finished = false;
  for (int attempt = 0; attempt < 3 && !finished; ++attempt) {
    auto answer = history_sync_request(ctx, Method::Post, "/v1/history/disable", account, generation_body(generation));
    if (answer) {
      finished = true;
      break;
    }
    if (answer.error().kind != SyncErrorKind::GenerationChanged) return std::unexpected(answer.error());
    auto current = fetch_history_status(ctx, account);
    if (!current) return std::unexpected(current.error());
    if (!*current) {
      finished = true;
      break;
    }
    generation = **current;
  }
  if (!finished) return fail(SyncErrorKind::GenerationChanged);
  auto again = open(ctx);
  if (!again) return std::unexpected(again.error());
  if (auto r = db_step(finish_cloud_removal(*again, account)); !r) return std::unexpected(r.error());
  sync_log()->info("[history-sync] cloud history removed");
  return {};
}

std::expected<void, SyncError> handle_generation_change(SyncContext& ctx, const std::string& account,
                                                        const std::string& old_generation, bool& history_changed) {
  auto current = fetch_history_status(ctx, account);
  if (!current) return std::unexpected(current.error());
  auto db = open(ctx);
  if (!db) return std::unexpected(db.error());
  auto removed = db_step(apply_generation_change(*db, old_generation, *current));
  if (!removed) return std::unexpected(removed.error());
  if (*removed) history_changed = true;
  sync_log()->info("[history-sync] generation changed on server (still enabled: {})", current->has_value());
  return {};
}

std::string pull_path(std::string_view generation, std::uint64_t cursor) {
  return fmt::format("/v1/history?generation={}&cursor={}&limit={}", percent_encode_component(generation), cursor,
                     kPullLimit);
}

// ---- the run ----

bool sync_enabled_for(const HistorySyncState& s, const std::optional<std::string>& account) {
  return account && s.enabled && s.account && s.generation && *s.account == *account;
}

namespace {

std::expected<void, SyncError> run_steps(SyncContext& ctx, bool& changed) {
  // 1-2: the signed-in account, reconciled.
  const auto current = current_sync_account(ctx.account());
  {
    auto db = open(ctx);
    if (!db) return std::unexpected(db.error());
    auto removed = db_step(reconcile_sync_account(*db, current));
    if (!removed) return std::unexpected(removed.error());
    if (*removed) changed = true;
  }
  // 3: a token the cloud rejected is not sent again.
  if (auto session = ctx.account().load_session(); session && ctx.rejected.is_rejected(session->token))
    return fail(SyncErrorKind::SessionRejected);
  // 4: a pending removal of this account's cloud copy.
  {
    auto db = open(ctx);
    if (!db) return std::unexpected(db.error());
    auto state = db_step(read_sync_state(*db));
    if (!state) return std::unexpected(state.error());
    if (state->removal_account && state->removal_generation && current && *state->removal_account == *current) {
      if (auto r = disable_cloud_history(ctx); !r) return r;
    }
  }
  // 5-6
  auto db = open(ctx);
  if (!db) return std::unexpected(db.error());
  auto state = db_step(read_sync_state(*db));
  if (!state) return std::unexpected(state.error());
  if (!sync_enabled_for(*state, current)) return {};
  const std::string account = *state->account;
  std::string generation = *state->generation;

  // 7: a pending clear.
  if (state->pending_clear) {
    const std::string cleared = *state->pending_clear;
    auto answer = history_sync_request(ctx, Method::Post, "/v1/history/clear", account, generation_body(cleared));
    if (!answer) {
      if (answer.error().kind == SyncErrorKind::GenerationChanged)
        return handle_generation_change(ctx, account, cleared, changed);
      return std::unexpected(answer.error());
    }
    auto [read, next] = answer_generation(*answer);
    if (read != GenerationRead::Text) return fail(SyncErrorKind::BadData);
    if (auto r = db_step(complete_pending_clear(*db, cleared, next)); !r) return std::unexpected(r.error());
    generation = next;
  }

  // 8: push.
  for (int push = 0; push < kMaxPushes; ++push) {
    auto batch = db_step(collect_push_batch(*db, generation, kPushBatchSize));
    if (!batch) return std::unexpected(batch.error());
    if (batch->changes.empty()) break;
    auto answer =
        history_sync_request(ctx, Method::Post, "/v1/history/batch", account, push_body(generation, batch->changes));
    if (!answer) {
      if (answer.error().kind == SyncErrorKind::GenerationChanged)
        return handle_generation_change(ctx, account, generation, changed);
      return std::unexpected(answer.error());
    }
    if (auto r = db_step(acknowledge_pushed_changes(*db, generation, batch->acks)); !r)
      return std::unexpected(r.error());
    if (batch->changes.size() < kPushBatchSize) break;
  }

  // 9: pull.
  for (int pull = 0; pull < kMaxPulls; ++pull) {
    auto now = db_step(read_sync_state(*db));
    if (!now) return std::unexpected(now.error());
    const std::uint64_t cursor = now->cursor;
    auto answer = history_sync_request(ctx, Method::Get, pull_path(generation, cursor), account, std::nullopt);
    if (!answer) {
      if (answer.error().kind == SyncErrorKind::GenerationChanged)
        return handle_generation_change(ctx, account, generation, changed);
      return std::unexpected(answer.error());
    }
    auto page = read_pull_page(*answer);
    if (!page) return fail(SyncErrorKind::BadData);
    if (page->generation != generation) return handle_generation_change(ctx, account, generation, changed);
    const auto still = current_sync_account(ctx.account());
    if (!still || *still != account) return {};
    auto applied = db_step(apply_pull_page(*db, generation, *page));
    if (!applied) return std::unexpected(applied.error());
    if (!*applied) return {};
    if (**applied > 0) changed = true;
    if (!page->more || page->cursor <= cursor) break;
  }

  // 10
  const std::int64_t now_ms = core::system_clock()->unix_millis();
  if (auto r = db_step(record_sync_success(*db, now_ms)); !r) return std::unexpected(r.error());
  return {};
}

}  // namespace

std::expected<bool, SyncError> run_history_sync(SyncContext& ctx) {
  bool changed = false;
  auto result = run_steps(ctx, changed);
  if (!result) {
    const auto kind = result.error().kind;
    if (kind != SyncErrorKind::NoSession) {
      if (auto db = ctx.open_db()) (void)record_sync_error(*db, sync_error_word(kind));
    }
    sync_log()->info("[history-sync] sync stopped: {}", sync_error_word(kind));
  }
  emit_history_sync_events(ctx, changed);
  if (!result) return std::unexpected(result.error());
  return changed;
}

bool history_sync_work_pending(SyncContext& ctx) {
  auto db = ctx.open_db();
  return db && work_pending_in(*db);
}

std::expected<HistorySyncStatus, std::string> history_sync_status_object(SyncContext& ctx) {
  auto db = ctx.open_db();
  if (!db) return std::unexpected(db.error());
  return sync_status_of(*db, current_sync_account(ctx.account()));
}

void emit_history_sync_events(SyncContext& ctx, bool changed) {
  if (changed) ctx.emit(kSyncChangedEvent, "null");
  if (auto status = history_sync_status_object(ctx)) ctx.emit(kSyncStatusEvent, json::to_text(*status));
}

void history_sync_worker(SyncContext& ctx, const core::Clock& clock) {
  if (!ctx.pause(clock, kFirstCheck)) return;
  while (!ctx.stopping()) {
    if (history_sync_work_pending(ctx)) {
      auto held = ctx.lock.lock();
      (void)run_history_sync(ctx);
    }
    (void)ctx.wakeup.wait_for(clock, kLongestWait);
    if (!ctx.pause(clock, kAfterWait)) return;
  }
}

// ---- the commands ----

void history_sync_enable(SyncContext& ctx, StatusReply reply) {
  with_lock(ctx, std::move(reply), [](SyncContext& c) -> std::expected<HistorySyncStatus, std::string> {
    const auto account = current_sync_account(c.account());
    if (!account) return std::unexpected(sync_error_code(SyncErrorKind::NoSession));
    clear_rejection_of_current_token(c);
    {
      auto db = c.open_db();
      if (!db) return std::unexpected(db.error());
      auto state = read_sync_state(*db);
      if (!state) return std::unexpected(state.error());
      if (state->removal_account == account) {
        if (auto r = disable_cloud_history(c); !r) return std::unexpected(sync_error_code(r.error().kind));
      }
    }
    auto answer = history_sync_request(c, Method::Post, "/v1/history/enable", *account, std::string("{}"));
    if (!answer) return std::unexpected(sync_error_code(answer.error().kind));
    auto [read, generation] = answer_generation(*answer);
    if (read != GenerationRead::Text) return std::unexpected(sync_error_code(SyncErrorKind::ServerError));
    bool removed = false;
    {
      auto db = c.open_db();
      if (!db) return std::unexpected(db.error());
      auto activated = activate_history_sync(*db, *account, generation);
      if (!activated) return std::unexpected(activated.error());
      removed = *activated;
    }
    sync_log()->info("[history-sync] enabled");
    (void)run_history_sync(c);
    if (removed) emit_history_sync_events(c, true);
    return history_sync_status_object(c);
  });
}

void history_sync_disable(SyncContext& ctx, StatusReply reply) {
  with_lock(ctx, std::move(reply), [](SyncContext& c) -> std::expected<HistorySyncStatus, std::string> {
    std::pair<bool, std::optional<RemovalTarget>> off;
    {
      auto db = c.open_db();
      if (!db) return std::unexpected(db.error());
      auto r = deactivate_history_sync(*db);
      if (!r) return std::unexpected(r.error());
      off = std::move(*r);
    }
    sync_log()->info("[history-sync] disabled by user, cloud removal pending: {}", off.second.has_value());
    const auto current = current_sync_account(c.account());
    if (off.second && current && *current == off.second->account) {
      if (auto r = disable_cloud_history(c); !r) {
        const auto word = sync_error_word(r.error().kind);
        sync_log()->warn("[history-sync] cloud removal will be retried: {}", word);
        if (auto db = c.open_db()) (void)record_sync_error(*db, word);
      }
    }
    emit_history_sync_events(c, off.first);
    return history_sync_status_object(c);
  });
}

void history_sync_now(SyncContext& ctx, StatusReply reply) {
  with_lock(ctx, std::move(reply), [](SyncContext& c) -> std::expected<HistorySyncStatus, std::string> {
    clear_rejection_of_current_token(c);
    if (auto r = run_history_sync(c); !r) return std::unexpected(sync_error_code(r.error().kind));
    return history_sync_status_object(c);
  });
}

std::expected<HistorySyncStatus, std::string> history_sync_status(SyncContext& ctx) {
  return history_sync_status_object(ctx);
}

}  // namespace pelzan::cloud::sync
