// The history sync with the cloud: the requests of the sync protocol, a run (pending removal,
// pending clear, push, pull), the background worker and the four commands.
//
// What a process keeps for the sync (the account it reads, the rejected token, the one lock of
// runs and commands, the worker's wake-up) lives in one SyncContext. The program uses the
// process-wide one; a test can hold two devices with their own data in one process.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "cloud/account.hpp"
#include "cloud/sync/local.hpp"
#include "core/async_lock.hpp"
#include "core/clock.hpp"

namespace pelzan::cloud::sync {

struct SyncError {
  SyncErrorKind kind;
};

class SyncContext {
 public:
  struct Options {
    CloudAccount* account = nullptr;  // the process-wide account when null
    // Opens this device's history.db; empty: history::open_history_db.
    std::function<std::expected<Connection, std::string>()> open_db;
    // Emits an event to every window; empty: through the preferences store's handle.
    std::function<void(std::string_view event, std::string payload_json)> emit;
    // Where a command's work runs once it holds the lock; empty: the global runtime's blocking pool.
    std::function<void(std::function<void()>)> spawn;
  };

  SyncContext();
  explicit SyncContext(Options options);
  ~SyncContext();
  SyncContext(const SyncContext&) = delete;
  SyncContext& operator=(const SyncContext&) = delete;

  CloudAccount& account() const { return *account_; }
  std::expected<Connection, std::string> open_db() const;
  void emit(std::string_view event, std::string payload_json) const;
  void spawn(std::function<void()> fn) const;

  RejectedToken rejected;
  core::AsyncFifoLock lock;
  core::WakeSignal wakeup;

  // The worker on `clock` (once; later calls do nothing). Stopped and joined when the context
  // goes away.
  void start_worker(std::shared_ptr<const core::Clock> clock);
  bool stopping() const { return stopping_; }
  // Waits `d` on `clock`; false when the context stops meanwhile.
  bool pause(const core::Clock& clock, core::Millis d);

 private:
  std::mutex stop_mutex_;
  std::condition_variable stop_cv_;
  Options options_;
  CloudAccount* account_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> started_{false};
  std::thread worker_;
};

// The process-wide context.
SyncContext& history_sync_context();
// The process-wide worker's wake-up (the history after a queued change, every sign-in change).
void wake_history_sync();

// ---- the protocol ----

enum class Method { Get, Post };

// One request for the sync account `account` (its token only; nothing sent otherwise).
std::expected<json::Node, SyncError> history_sync_request(SyncContext& ctx, Method method, std::string_view path,
                                                         const std::string& account,
                                                         const std::optional<std::string>& json_body);
std::expected<std::optional<std::string>, SyncError> fetch_history_status(SyncContext& ctx, const std::string& account);
std::expected<void, SyncError> disable_cloud_history(SyncContext& ctx);
std::expected<void, SyncError> handle_generation_change(SyncContext& ctx, const std::string& account,
                                                        const std::string& old_generation, bool& history_changed);
std::string pull_path(std::string_view generation, std::uint64_t cursor);

// ---- the run, the status, the worker ----

inline constexpr std::size_t kPushBatchSize = 50;
inline constexpr int kMaxPushes = 20;
inline constexpr std::uint64_t kPullLimit = 200;
inline constexpr int kMaxPulls = 50;
inline constexpr core::Millis kFirstCheck{15'000};
inline constexpr core::Millis kLongestWait{300'000};
inline constexpr core::Millis kAfterWait{4'000};

// One run; the caller holds ctx.lock. Records, logs and announces its end.
std::expected<bool, SyncError> run_history_sync(SyncContext& ctx);
bool sync_enabled_for(const HistorySyncState& state, const std::optional<std::string>& account);
bool history_sync_work_pending(SyncContext& ctx);
std::expected<HistorySyncStatus, std::string> history_sync_status_object(SyncContext& ctx);
void emit_history_sync_events(SyncContext& ctx, bool changed);
// The worker's loop until the context stops: 15 s, then runs while work is pending, waits for
// a wake-up or 300 s, then 4 s more.
void history_sync_worker(SyncContext& ctx, const core::Clock& clock);

// ---- the commands ----

using StatusReply = std::function<void(std::expected<HistorySyncStatus, std::string>)>;
// Each takes the lock without holding a thread while it waits, then answers through `reply`.
void history_sync_enable(SyncContext& ctx, StatusReply reply);
void history_sync_disable(SyncContext& ctx, StatusReply reply);
void history_sync_now(SyncContext& ctx, StatusReply reply);
std::expected<HistorySyncStatus, std::string> history_sync_status(SyncContext& ctx);

}  // namespace pelzan::cloud::sync
