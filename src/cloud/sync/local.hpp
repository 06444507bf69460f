// The history sync's local side, all inside history.db: the state (ten keys), the outbox of
// changes waiting to be pushed, the tracked rows with their origin, the sync account key, the
// status shown to the user, the records of the wire, applying a pulled page, collecting and
// acknowledging a push, and the mode transitions. No network is used here.
//
// Every operation works on the connection it is given. The queue operations run inside the
// caller's (the history's) transaction; every other writing operation runs in one
// "BEGIN IMMEDIATE" transaction of its own: begin, read the state, change, save, commit.
#pragma once

#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json/codec.hpp"
#include "history/db.hpp"

namespace pelzan::cloud::sync {

using history::Connection;

inline constexpr std::string_view kSyncLogTarget = "pelzan::history::sync";
inline constexpr std::string_view kSyncChangedEvent = "history-sync-changed";
inline constexpr std::string_view kSyncStatusEvent = "history-sync-status";

// ---- errors ----

enum class SyncErrorKind { NoSession, SessionRejected, GenerationChanged, RateLimited, Network, ServerError, BadData };

// "auth", "conflict", "rateLimited", "network" or "server".
std::string_view sync_error_word(SyncErrorKind kind);
// "HISTORY_SYNC_" and the upper-cased word.
std::string sync_error_code(SyncErrorKind kind);

// ---- the state ----

struct HistorySyncState {
  bool enabled = false;
  std::optional<std::string> account;
  std::optional<std::string> generation;
  std::uint64_t cursor = 0;
  bool hidden = false;
  std::optional<std::string> pending_clear;
  std::optional<std::string> removal_account;
  std::optional<std::string> removal_generation;
  std::optional<std::string> last_error;
  std::uint64_t last_sync_at = 0;
  bool operator==(const HistorySyncState&) const = default;
};

// Digits with an optional leading "+", within 64 bits; anything else reads as 0.
std::uint64_t parse_state_number(std::string_view text);

std::expected<HistorySyncState, std::string> read_sync_state(Connection& db);
std::expected<void, std::string> save_sync_state(Connection& db, const HistorySyncState& state);
// In one transaction: last_error cleared, last_sync_at = now (Unix ms, 0 before the epoch).
std::expected<HistorySyncState, std::string> record_sync_success(Connection& db, std::int64_t now_ms);
std::expected<HistorySyncState, std::string> record_sync_error(Connection& db, std::string_view word);

// ---- the account ----

// SHA-256 (lower-case hex) of a fixed 20-character prefix and the trimmed, lower-cased
// address; none for an address without "@" or blank.
std::optional<std::string> sync_account_key(std::string_view email);
// The lower-case hex SHA-256 of a rejected token.
std::string rejected_token_fingerprint(std::string_view token);

// The memory of the last token the cloud rejected (never stored; empty at every launch).
class RejectedToken {
 public:
  void remember(std::string_view token);
  bool is_rejected(std::string_view token) const;
  // Forgets it when it is this token's fingerprint.
  void clear_if(std::string_view token);

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> fingerprint_;
};

// ---- the queue (inside the history's transactions) ----

std::expected<void, std::string> queue_outbox_change(Connection& db, std::string_view id, std::string_view generation,
                                                     std::string_view op);
std::expected<bool, std::string> queue_history_upsert(Connection& db, std::string_view id,
                                                      const std::optional<std::string>& account);
std::expected<bool, std::string> queue_history_delete(Connection& db, std::string_view id);
std::expected<bool, std::string> queue_history_clear(Connection& db, const std::optional<std::string>& account);
std::expected<void, std::string> prune_orphan_sync_rows(Connection& db);

// ---- status ----

struct HistorySyncStatus {
  std::string state;  // "off", "signedOut", "active", "otherAccount"
  bool signed_in = false;
  std::uint64_t pending = 0;
  bool removal_pending = false;
  bool removal_needs_other_account = false;
  std::optional<std::string> last_error;
  std::optional<std::uint64_t> last_sync_at;
  bool operator==(const HistorySyncStatus&) const = default;
};

// The status of the state in `db` for the signed-in user's key `current`.
std::expected<HistorySyncStatus, std::string> sync_status_of(Connection& db, const std::optional<std::string>& current);
// Whether a run has work: sync on, or a cloud removal pending.
bool work_pending_in(Connection& db);

// ---- the wire ----

struct WireRecord {
  std::uint64_t timestamp = 0;
  std::string content;
  std::uint32_t duration = 0;
  std::uint32_t word_count = 0;
  bool operator==(const WireRecord&) const = default;
};

struct PullChange {
  std::uint64_t seq = 0;
  std::string id;
  std::optional<WireRecord> record;  // none: deleted in the cloud
};

struct PullPage {
  std::string generation;
  std::uint64_t cursor = 0;
  bool more = false;
  std::vector<PullChange> changes;
};

struct PushChange {
  std::string id;
  std::optional<WireRecord> record;  // written as null for a deletion
};

struct PushAck {
  std::string id;
  std::int64_t ver = 0;
};

struct PushBatch {
  std::vector<PushChange> changes;
  std::vector<PushAck> acks;
};

inline constexpr std::size_t kMaxPulledChars = 100'000;
inline constexpr std::size_t kMaxPushedUtf16Units = 20'000;
inline constexpr std::uint64_t kLastPulledTimestamp = 32'503'679'999'999ULL;

// A page read from the answer's text (strict: duplicates, wrong types, negative or too large
// numbers make it unreadable); the error is the reader's text.
std::expected<PullPage, std::string> read_pull_page(std::string_view text);
std::expected<PullPage, std::string> read_pull_page(const json::Node& value);
// {"generation": …, "changes": [{"id", "record"}…]} as compact JSON.
std::string push_body(std::string_view generation, const std::vector<PushChange>& changes);

bool is_valid_pulled_id(std::string_view id);
bool is_valid_wire_record(const WireRecord& record);
std::size_t utf16_units(std::string_view text);
// A..Z a..z 0..9 - . _ ~ kept, every other byte %XX (upper-case hex).
std::string percent_encode_component(std::string_view text);

enum class GenerationRead { None, Text, Bad };
// The answer's "generation": absent or null → None; a non-empty text → Text; else Bad.
std::pair<GenerationRead, std::string> answer_generation(const json::Node& answer);

std::expected<std::string, std::string> local_date_of(Connection& db, std::int64_t ms);

// Applies a page for the expected generation; nothing when it no longer applies (sync off or
// hidden, another generation); else the number of history rows inserted, changed or deleted.
std::expected<std::optional<std::uint64_t>, std::string> apply_pull_page(Connection& db,
                                                                        std::string_view expected_generation,
                                                                        const PullPage& page);
std::expected<PushBatch, std::string> collect_push_batch(Connection& db, std::string_view generation, std::size_t limit);
std::expected<void, std::string> acknowledge_pushed_changes(Connection& db, std::string_view generation,
                                                            const std::vector<PushAck>& acks);

// ---- transitions ----

std::expected<std::uint64_t, std::string> remove_remote_rows(Connection& db);
std::expected<void, std::string> clear_sync_tracking(Connection& db);

struct RemovalTarget {
  std::string account;
  std::string generation;
  bool operator==(const RemovalTarget&) const = default;
};

std::expected<bool, std::string> activate_history_sync(Connection& db, std::string_view account,
                                                       std::string_view generation);
std::expected<std::pair<bool, std::optional<RemovalTarget>>, std::string> deactivate_history_sync(Connection& db);
std::expected<HistorySyncState, std::string> finish_cloud_removal(Connection& db, std::string_view account);
std::expected<bool, std::string> complete_pending_clear(Connection& db, std::string_view cleared,
                                                        std::string_view next);
std::expected<bool, std::string> apply_generation_change(Connection& db, std::string_view old_generation,
                                                         const std::optional<std::string>& next);
std::expected<bool, std::string> reconcile_sync_account(Connection& db, const std::optional<std::string>& account);

}  // namespace pelzan::cloud::sync

template <>
struct pelzan::json::Record<pelzan::cloud::sync::HistorySyncStatus> {
  using S = pelzan::cloud::sync::HistorySyncStatus;
  static constexpr std::string_view name = "HistorySyncStatus";
  static constexpr auto fields = std::make_tuple(
      field("state", &S::state), field("signedIn", &S::signed_in), field("pending", &S::pending),
      field("removalPending", &S::removal_pending), field("removalNeedsOtherAccount", &S::removal_needs_other_account),
      field("lastError", &S::last_error), field("lastSyncAt", &S::last_sync_at));
};

template <>
struct pelzan::json::Record<pelzan::cloud::sync::WireRecord> {
  using W = pelzan::cloud::sync::WireRecord;
  static constexpr std::string_view name = "WireRecord";
  static constexpr auto fields = std::make_tuple(field("timestamp", &W::timestamp), field("content", &W::content),
                                                 field("duration", &W::duration), field("wordCount", &W::word_count));
};

template <>
struct pelzan::json::Record<pelzan::cloud::sync::PullChange> {
  using C = pelzan::cloud::sync::PullChange;
  static constexpr std::string_view name = "PullChange";
  static constexpr auto fields =
      std::make_tuple(field("seq", &C::seq), field("id", &C::id), field("record", &C::record).optional());
};

template <>
struct pelzan::json::Record<pelzan::cloud::sync::PullPage> {
  using P = pelzan::cloud::sync::PullPage;
  static constexpr std::string_view name = "PullPage";
  static constexpr auto fields = std::make_tuple(field("generation", &P::generation), field("cursor", &P::cursor),
                                                 field("more", &P::more), field("changes", &P::changes));
};

template <>
struct pelzan::json::Record<pelzan::cloud::sync::PushChange> {
  using C = pelzan::cloud::sync::PushChange;
  static constexpr std::string_view name = "PushChange";
  static constexpr auto fields = std::make_tuple(field("id", &C::id), field("record", &C::record));
};
