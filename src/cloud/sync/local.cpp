// The history sync's state, queue, status, wire records, pages, push bookkeeping and
// transitions in history.db.
#include "cloud/log.hpp"
#include "cloud/sync/local.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <spdlog/spdlog.h>

#include <array>
#include <limits>

#include "history/history.hpp"
#include "text/text.hpp"

namespace pelzan::cloud::sync {

using history::WriteTransaction;

namespace {

// Chosen once; changing it would orphan every device's sync state.
constexpr std::string_view kAccountKeyPrefix = "pelzan-history-sync:";
static_assert(kAccountKeyPrefix.size() == 20);

std::string sha256_hex(std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

std::optional<std::string> non_empty(std::string_view v) {
  if (v.empty()) return std::nullopt;
  return std::string(v);
}

std::string prefixed(std::string_view prefix, const std::string& error) { return std::string(prefix) + error; }

// One statement with text parameters, run to its end.
std::expected<void, std::string> run(Connection& db, std::string_view sql, std::initializer_list<std::string_view> args) {
  auto st = db.prepare(sql);
  if (!st) return std::unexpected(st.error());
  int i = 1;
  for (auto a : args)
    if (auto b = st->bind(i++, a); !b) return std::unexpected(b.error());
  return st->run();
}

// The text of the first column of the first row, or none.
std::expected<std::optional<std::string>, std::string> first_text(Connection& db, std::string_view sql,
                                                                  std::string_view arg) {
  auto st = db.prepare(sql);
  if (!st) return std::unexpected(st.error());
  if (auto b = st->bind(1, arg); !b) return std::unexpected(b.error());
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<std::string>{};
  return std::optional<std::string>(std::string(st->column_text(0)));
}

std::expected<bool, std::string> exists(Connection& db, std::string_view sql, std::string_view arg) {
  auto st = db.prepare(sql);
  if (!st) return std::unexpected(st.error());
  if (auto b = st->bind(1, arg); !b) return std::unexpected(b.error());
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  return *row;
}

bool sync_on_for(const HistorySyncState& s, const std::optional<std::string>& account) {
  return s.enabled && s.generation && s.account && account && *account == *s.account;
}

// Runs `change` on the state in a transaction of its own; the answer of `change` is the answer.
template <class F>
auto in_transaction(Connection& db, F change) -> decltype(change(std::declval<HistorySyncState&>())) {
  auto tx = WriteTransaction::begin(db);
  if (!tx) return std::unexpected(tx.error());
  auto state = read_sync_state(db);
  if (!state) return std::unexpected(state.error());
  auto answer = change(*state);
  if (!answer) return answer;
  if (auto c = tx->commit(); !c) return std::unexpected(c.error());
  return answer;
}

}  // namespace

// ---- errors ----

std::string_view sync_error_word(SyncErrorKind kind) {
  switch (kind) {
    case SyncErrorKind::NoSession:
    case SyncErrorKind::SessionRejected:
      return "auth";
    case SyncErrorKind::GenerationChanged:
      return "conflict";
    case SyncErrorKind::RateLimited:
      return "rateLimited";
    case SyncErrorKind::Network:
      return "network";
    case SyncErrorKind::ServerError:
    case SyncErrorKind::BadData:
      return "server";
  }
  return "server";
}

std::string sync_error_code(SyncErrorKind kind) { return "HISTORY_SYNC_" + text::ascii_upper(sync_error_word(kind)); }

// ---- the state ----

std::uint64_t parse_state_number(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

std::expected<HistorySyncState, std::string> read_sync_state(Connection& db) {
  constexpr std::string_view kPrefix = "Failed to read history sync state: ";
  auto st = db.prepare("SELECT key, value FROM history_sync_state");
  if (!st) return std::unexpected(prefixed(kPrefix, st.error()));
  HistorySyncState s;
  while (true) {
    auto row = st->step();
    if (!row) return std::unexpected(prefixed(kPrefix, row.error()));
    if (!*row) break;
    const std::string_view key = st->column_text(0);
    const std::string_view value = st->column_text(1);
    if (key == "enabled") s.enabled = value == "1";
    else if (key == "account") s.account = non_empty(value);
    else if (key == "generation") s.generation = non_empty(value);
    else if (key == "cursor") s.cursor = parse_state_number(value);
    else if (key == "hidden") s.hidden = value == "1";
    else if (key == "pending_clear") s.pending_clear = non_empty(value);
    else if (key == "removal_account") s.removal_account = non_empty(value);
    else if (key == "removal_generation") s.removal_generation = non_empty(value);
    else if (key == "last_error") s.last_error = non_empty(value);
    else if (key == "last_sync_at") s.last_sync_at = parse_state_number(value);
  }
  if (!s.account || !s.generation) s.enabled = false;
  return s;
}

std::expected<void, std::string> save_sync_state(Connection& db, const HistorySyncState& s) {
  constexpr std::string_view kPrefix = "Failed to save history sync state: ";
  auto st = db.prepare("INSERT OR REPLACE INTO history_sync_state (key, value) VALUES (?1, ?2)");
  if (!st) return std::unexpected(prefixed(kPrefix, st.error()));
  const std::pair<std::string_view, std::string> rows[] = {
      {"enabled", s.enabled ? "1" : "0"},
      {"account", s.account.value_or("")},
      {"generation", s.generation.value_or("")},
      {"cursor", std::to_string(s.cursor)},
      {"hidden", s.hidden ? "1" : "0"},
      {"pending_clear", s.pending_clear.value_or("")},
      {"removal_account", s.removal_account.value_or("")},
      {"removal_generation", s.removal_generation.value_or("")},
      {"last_error", s.last_error.value_or("")},
      {"last_sync_at", std::to_string(s.last_sync_at)},
  };
  for (const auto& [key, value] : rows) {
    st->reset();
    if (auto b = st->bind(1, key); !b) return std::unexpected(prefixed(kPrefix, b.error()));
    if (auto b = st->bind(2, std::string_view(value)); !b) return std::unexpected(prefixed(kPrefix, b.error()));
    if (auto r = st->run(); !r) return std::unexpected(prefixed(kPrefix, r.error()));
  }
  return {};
}

std::expected<HistorySyncState, std::string> record_sync_success(Connection& db, std::int64_t now_ms) {
  return in_transaction(db, [&](HistorySyncState& s) -> std::expected<HistorySyncState, std::string> {
    s.last_error.reset();
    s.last_sync_at = now_ms > 0 ? static_cast<std::uint64_t>(now_ms) : 0;
    if (auto r = save_sync_state(db, s); !r) return std::unexpected(r.error());
    return s;
  });
}

std::expected<HistorySyncState, std::string> record_sync_error(Connection& db, std::string_view word) {
  return in_transaction(db, [&](HistorySyncState& s) -> std::expected<HistorySyncState, std::string> {
    s.last_error = std::string(word);
    if (auto r = save_sync_state(db, s); !r) return std::unexpected(r.error());
    return s;
  });
}

// ---- the account ----

std::optional<std::string> sync_account_key(std::string_view email) {
  const std::string_view trimmed = text::trim(email);
  if (trimmed.empty() || trimmed.find('@') == std::string_view::npos) return std::nullopt;
  return sha256_hex(std::string(kAccountKeyPrefix) + text::lower(trimmed));
}

std::string rejected_token_fingerprint(std::string_view token) { return sha256_hex(token); }

void RejectedToken::remember(std::string_view token) {
  std::lock_guard g(mutex_);
  fingerprint_ = rejected_token_fingerprint(token);
}

bool RejectedToken::is_rejected(std::string_view token) const {
  const std::string f = rejected_token_fingerprint(token);
  std::lock_guard g(mutex_);
  return fingerprint_ && *fingerprint_ == f;
}

void RejectedToken::clear_if(std::string_view token) {
  const std::string f = rejected_token_fingerprint(token);
  std::lock_guard g(mutex_);
  if (fingerprint_ && *fingerprint_ == f) fingerprint_.reset();
}

// ---- the queue ----

std::expected<void, std::string> queue_outbox_change(Connection& db, std::string_view id, std::string_view generation,
                                                     std::string_view op) {
  auto r = run(db,
               "INSERT INTO history_sync_outbox (id, generation, op, ver) VALUES (?1, ?2, ?3, 1) "
               "ON CONFLICT(id) DO UPDATE SET generation = excluded.generation, op = excluded.op, "
               "ver = history_sync_outbox.ver + 1",
               {id, generation, op});
  if (!r) return std::unexpected(prefixed("Failed to queue history sync change: ", r.error()));
  return {};
}

std::expected<bool, std::string> queue_history_upsert(Connection& db, std::string_view id,
                                                      const std::optional<std::string>& account) {
  auto s = read_sync_state(db);
  if (!s) return std::unexpected(s.error());
  if (!sync_on_for(*s, account)) return false;
  if (auto r = queue_outbox_change(db, id, *s->generation, "upsert"); !r) return std::unexpected(r.error());
  if (auto r = run(db, "INSERT OR REPLACE INTO history_sync_rows (id, generation, origin) VALUES (?1, ?2, 'local')",
                   {id, *s->generation});
      !r)
    return std::unexpected(prefixed("Failed to track synced record: ", r.error()));
  return true;
}

std::expected<bool, std::string> queue_history_delete(Connection& db, std::string_view id) {
  auto s = read_sync_state(db);
  if (!s) return std::unexpected(s.error());
  if (!s->enabled || !s->generation) return false;
  auto tracked = first_text(db, "SELECT generation FROM history_sync_rows WHERE id = ?1", id);
  if (!tracked) return std::unexpected(tracked.error());
  if (auto r = run(db, "DELETE FROM history_sync_rows WHERE id = ?1", {id}); !r) return std::unexpected(r.error());
  if (*tracked && **tracked == *s->generation) {
    if (auto r = queue_outbox_change(db, id, *s->generation, "delete"); !r) return std::unexpected(r.error());
    return true;
  }
  if (auto r = run(db, "DELETE FROM history_sync_outbox WHERE id = ?1", {id}); !r) return std::unexpected(r.error());
  return false;
}

std::expected<bool, std::string> queue_history_clear(Connection& db, const std::optional<std::string>& account) {
  auto s = read_sync_state(db);
  if (!s) return std::unexpected(s.error());
  if (!sync_on_for(*s, account)) return false;
  if (auto r = clear_sync_tracking(db); !r) return std::unexpected(r.error());
  if (!s->pending_clear) {
    s->pending_clear = s->generation;
    if (auto r = save_sync_state(db, *s); !r) return std::unexpected(r.error());
  }
  return true;
}

std::expected<void, std::string> prune_orphan_sync_rows(Connection& db) {
  return db.exec(
      "DELETE FROM history_sync_rows WHERE id NOT IN (SELECT id FROM history); "
      "DELETE FROM history_sync_outbox WHERE id NOT IN (SELECT id FROM history);");
}

// ---- status ----

std::expected<HistorySyncStatus, std::string> sync_status_of(Connection& db, const std::optional<std::string>& current) {
  auto s = read_sync_state(db);
  if (!s) return std::unexpected(s.error());
  HistorySyncStatus status;
  if (auto st = db.prepare("SELECT COUNT(*) FROM history_sync_outbox")) {
    if (auto row = st->step(); row && *row) status.pending = static_cast<std::uint64_t>(st->column_int(0));
  }
  if (!s->enabled) status.state = "off";
  else if (!current) status.state = "signedOut";
  else if (s->account == current) status.state = "active";
  else status.state = "otherAccount";
  status.signed_in = current.has_value();
  status.removal_pending = s->removal_generation.has_value();
  status.removal_needs_other_account = status.removal_pending && s->removal_account != current;
  status.last_error = s->last_error;
  if (s->last_sync_at != 0) status.last_sync_at = s->last_sync_at;
  return status;
}

bool work_pending_in(Connection& db) {
  auto s = read_sync_state(db);
  return s && (s->enabled || s->removal_generation);
}

// ---- the wire ----

std::expected<PullPage, std::string> read_pull_page(std::string_view text) {
  auto page = json::from_text<PullPage>(text);
  if (!page) return std::unexpected(page.error().text());
  return std::move(*page);
}

std::expected<PullPage, std::string> read_pull_page(const json::Node& value) {
  auto page = json::read<PullPage>(value);
  if (!page) return std::unexpected(page.error().text());
  return std::move(*page);
}

std::string push_body(std::string_view generation, const std::vector<PushChange>& changes) {
  return "{\"generation\":" + json::to_text(std::string(generation)) + ",\"changes\":" + json::to_text(changes) + "}";
}

bool is_valid_pulled_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool is_valid_wire_record(const WireRecord& r) {
  return r.timestamp >= 1 && r.timestamp <= kLastPulledTimestamp && text::count_chars(r.content) <= kMaxPulledChars;
}

std::size_t utf16_units(std::string_view s) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < s.size();) {
    const char32_t c = text::next_char(s, i);
    units += c > 0xFFFF ? 2 : 1;
  }
  return units;
}

std::string percent_encode_component(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::pair<GenerationRead, std::string> answer_generation(const json::Node& answer) {
  const json::Node* g = answer.is_object() ? answer.find("generation") : nullptr;
  if (g == nullptr || g->is_null()) return {GenerationRead::None, {}};
  if (g->is_string() && !g->text.empty()) return {GenerationRead::Text, g->text};
  return {GenerationRead::Bad, {}};
}

std::expected<std::string, std::string> local_date_of(Connection& db, std::int64_t ms) {
  auto st = db.prepare("SELECT DATE(?1/1000, 'unixepoch', 'localtime')");
  if (!st) return std::unexpected(st.error());
  if (auto b = st->bind(1, ms); !b) return std::unexpected(b.error());
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(std::string("no date"));
  return std::string(st->column_text(0));
}

// ---- the pull ----

std::expected<std::optional<std::uint64_t>, std::string> apply_pull_page(Connection& db,
                                                                        std::string_view expected_generation,
                                                                        const PullPage& page) {
  auto retention = history::read_history_retention_days(db);
  if (!retention) return std::unexpected(retention.error());
  std::optional<std::string> cutoff;
  if (*retention) cutoff = history::retention_cutoff_date(**retention);

  auto tx = WriteTransaction::begin(db);
  if (!tx) return std::unexpected(tx.error());
  auto s = read_sync_state(db);
  if (!s) return std::unexpected(s.error());
  if (!s->enabled || s->hidden || s->generation != expected_generation || page.generation != expected_generation)
    return std::optional<std::uint64_t>{};

  std::uint64_t count = 0;
  const std::string generation(expected_generation);
  for (const auto& change : page.changes) {
    if (!is_valid_pulled_id(change.id)) continue;
    auto pending = exists(db, "SELECT 1 FROM history_sync_outbox WHERE id = ?1", change.id);
    if (!pending) return std::unexpected(pending.error());
    if (*pending) continue;
    auto origin = first_text(db, "SELECT origin FROM history_sync_rows WHERE id = ?1", change.id);
    if (!origin) return std::unexpected(origin.error());
    if (!change.record) {
      if (!*origin) continue;
      auto deleted = history::delete_history_row(db, change.id);
      if (!deleted) return std::unexpected(deleted.error());
      count += static_cast<std::uint64_t>(*deleted);
      if (auto r = run(db, "DELETE FROM history_sync_rows WHERE id = ?1", {change.id}); !r)
        return std::unexpected(r.error());
      continue;
    }
    const WireRecord& rec = *change.record;
    if (!is_valid_wire_record(rec)) continue;
    auto present = exists(db, "SELECT 1 FROM history WHERE id = ?1", change.id);
    if (!present) return std::unexpected(present.error());
    if (*present && !*origin) continue;
    if (cutoff) {
      auto date = local_date_of(db, static_cast<std::int64_t>(rec.timestamp));
      if (!date) return std::unexpected(date.error());
      if (*date < *cutoff) {
        if (*present) {
          auto deleted = history::delete_history_row(db, change.id);
          if (!deleted) return std::unexpected(deleted.error());
          count += static_cast<std::uint64_t>(*deleted);
        }
        if (auto r = run(db, "DELETE FROM history_sync_rows WHERE id = ?1", {change.id}); !r)
          return std::unexpected(r.error());
        continue;
      }
    }
    auto write = [&](std::string_view sql, std::string_view prefix) -> std::expected<void, std::string> {
      auto st = db.prepare(sql);
      if (!st) return std::unexpected(prefixed(prefix, st.error()));
      auto bound = [&]() -> std::expected<void, std::string> {
        if (auto b = st->bind(1, std::string_view(change.id)); !b) return b;
        if (auto b = st->bind(2, static_cast<std::int64_t>(rec.timestamp)); !b) return b;
        if (auto b = st->bind(3, std::string_view(rec.content)); !b) return b;
        if (auto b = st->bind(4, static_cast<std::int64_t>(rec.duration)); !b) return b;
        return st->bind(5, static_cast<std::int64_t>(rec.word_count));
      }();
      if (!bound) return std::unexpected(prefixed(prefix, bound.error()));
      if (auto r = st->run(); !r) return std::unexpected(prefixed(prefix, r.error()));
      return {};
    };
    if (*present) {
      if (auto r = write("UPDATE history SET timestamp = ?2, content = ?3, duration = ?4, word_count = ?5 WHERE id = ?1 "
                         "AND (timestamp != ?2 OR content != ?3 OR duration != ?4 OR word_count != ?5)",
                         "Failed to update synced record: ");
          !r)
        return std::unexpected(r.error());
      count += static_cast<std::uint64_t>(db.changes());
    } else {
      if (auto r = write("INSERT INTO history (id, timestamp, content, duration, word_count, raw_content) "
                         "VALUES (?1, ?2, ?3, ?4, ?5, NULL)",
                         "Failed to insert synced record: ");
          !r)
        return std::unexpected(r.error());
      count += 1;
    }
    const std::string origin_text = origin->value_or("remote");
    if (auto r = run(db, "INSERT OR REPLACE INTO history_sync_rows (id, generation, origin) VALUES (?1, ?2, ?3)",
                     {change.id, generation, origin_text});
        !r)
      return std::unexpected(r.error());
  }
  s->cursor = std::max(s->cursor, page.cursor);
  if (auto r = save_sync_state(db, *s); !r) return std::unexpected(r.error());
  if (auto c = tx->commit(); !c) return std::unexpected(c.error());
  return std::optional<std::uint64_t>(count);
}

// ---- the push ----

std::expected<PushBatch, std::string> collect_push_batch(Connection& db, std::string_view generation, std::size_t limit) {
  auto tx = WriteTransaction::begin(db);
  if (!tx) return std::unexpected(tx.error());
  struct Entry {
    std::string id, op;
    std::int64_t ver;
  };
  std::vector<Entry> entries;
  {
    auto st = db.prepare("SELECT id, op, ver FROM history_sync_outbox WHERE generation = ?1 ORDER BY rowid LIMIT ?2");
    if (!st) return std::unexpected(st.error());
    if (auto b = st->bind(1, generation); !b) return std::unexpected(b.error());
    if (auto b = st->bind(2, static_cast<std::int64_t>(limit)); !b) return std::unexpected(b.error());
    while (true) {
      auto row = st->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      entries.push_back({std::string(st->column_text(0)), std::string(st->column_text(1)), st->column_int(2)});
    }
  }
  PushBatch batch;
  auto drop = [&](const Entry& e) -> std::expected<void, std::string> {
    auto st = db.prepare("DELETE FROM history_sync_outbox WHERE id = ?1 AND ver = ?2");
    if (!st) return std::unexpected(st.error());
    if (auto b = st->bind(1, std::string_view(e.id)); !b) return b;
    if (auto b = st->bind(2, e.ver); !b) return b;
    if (auto r = st->run(); !r) return r;
    return run(db, "DELETE FROM history_sync_rows WHERE id = ?1", {e.id});
  };
  for (const auto& e : entries) {
    if (e.op == "delete") {
      batch.changes.push_back({e.id, std::nullopt});
      batch.acks.push_back({e.id, e.ver});
      continue;
    }
    auto st = db.prepare("SELECT timestamp, content, duration, word_count FROM history WHERE id = ?1");
    if (!st) return std::unexpected(st.error());
    if (auto b = st->bind(1, std::string_view(e.id)); !b) return std::unexpected(b.error());
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    bool keep = false;
    WireRecord rec;
    if (*row) {
      const std::int64_t ts = st->column_int(0), dur = st->column_int(2), words = st->column_int(3);
      constexpr std::int64_t kU32 = 4'294'967'295LL;
      // A row an outside tool wrote with values no record can carry is dropped like an
      // over-long one; it would otherwise fail every later push.
      const bool representable = st->column_type(0) == history::ColumnType::Integer && ts >= 0 && dur >= 0 &&
                                 dur <= kU32 && words >= 0 && words <= kU32;
      rec.content = std::string(st->column_text(1));
      if (representable && utf16_units(rec.content) <= kMaxPushedUtf16Units) {
        rec.timestamp = static_cast<std::uint64_t>(ts);
        rec.duration = static_cast<std::uint32_t>(dur);
        rec.word_count = static_cast<std::uint32_t>(words);
        keep = true;
      }
    }
    if (keep) {
      batch.changes.push_back({e.id, std::move(rec)});
      batch.acks.push_back({e.id, e.ver});
    } else if (auto r = drop(e); !r) {
      return std::unexpected(r.error());
    }
  }
  if (auto c = tx->commit(); !c) return std::unexpected(c.error());
  return batch;
}

std::expected<void, std::string> acknowledge_pushed_changes(Connection& db, std::string_view generation,
                                                            const std::vector<PushAck>& acks) {
  auto tx = WriteTransaction::begin(db);
  if (!tx) return std::unexpected(tx.error());
  auto st = db.prepare("DELETE FROM history_sync_outbox WHERE id = ?1 AND ver = ?2 AND generation = ?3");
  if (!st) return std::unexpected(st.error());
  for (const auto& a : acks) {
    st->reset();
    if (auto b = st->bind(1, std::string_view(a.id)); !b) return std::unexpected(b.error());
    if (auto b = st->bind(2, a.ver); !b) return std::unexpected(b.error());
    if (auto b = st->bind(3, generation); !b) return std::unexpected(b.error());
    if (auto r = st->run(); !r) return std::unexpected(r.error());
  }
  return tx->commit();
}

// ---- transitions ----

std::expected<std::uint64_t, std::string> remove_remote_rows(Connection& db) {
  std::vector<std::string> ids;
  {
    auto st = db.prepare("SELECT id FROM history_sync_rows WHERE origin = 'remote'");
    if (!st) return std::unexpected(st.error());
    while (true) {
      auto row = st->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      ids.emplace_back(st->column_text(0));
    }
  }
  std::uint64_t removed = 0;
  for (const auto& id : ids) {
    auto n = history::delete_history_row(db, id);
    if (!n) return std::unexpected(n.error());
    removed += static_cast<std::uint64_t>(*n);
  }
  if (auto r = db.exec("DELETE FROM history_sync_rows WHERE origin = 'remote'"); !r) return std::unexpected(r.error());
  return removed;
}

std::expected<void, std::string> clear_sync_tracking(Connection& db) {
  return db.exec("DELETE FROM history_sync_outbox; DELETE FROM history_sync_rows;");
}

std::expected<bool, std::string> activate_history_sync(Connection& db, std::string_view account,
                                                       std::string_view generation) {
  return in_transaction(db, [&](HistorySyncState& s) -> std::expected<bool, std::string> {
    if (s.enabled && s.account == account && s.generation == generation && !s.hidden) return false;
    auto n = remove_remote_rows(db);
    if (!n) return std::unexpected(n.error());
    if (auto r = clear_sync_tracking(db); !r) return std::unexpected(r.error());
    s.enabled = true;
    s.account = std::string(account);
    s.generation = std::string(generation);
    s.cursor = 0;
    s.hidden = false;
    s.pending_clear.reset();
    s.last_error.reset();
    if (auto r = save_sync_state(db, s); !r) return std::unexpected(r.error());
    return *n > 0;
  });
}

std::expected<std::pair<bool, std::optional<RemovalTarget>>, std::string> deactivate_history_sync(Connection& db) {
  using Answer = std::expected<std::pair<bool, std::optional<RemovalTarget>>, std::string>;
  return in_transaction(db, [&](HistorySyncState& s) -> Answer {
    auto n = remove_remote_rows(db);
    if (!n) return std::unexpected(n.error());
    if (auto r = clear_sync_tracking(db); !r) return std::unexpected(r.error());
    if (s.enabled && s.account && s.generation) {
      s.removal_account = s.account;
      s.removal_generation = s.generation;
    }
    s.enabled = false;
    s.account.reset();
    s.generation.reset();
    s.pending_clear.reset();
    s.last_error.reset();
    s.cursor = 0;
    s.hidden = false;
    if (auto r = save_sync_state(db, s); !r) return std::unexpected(r.error());
    std::optional<RemovalTarget> target;
    if (s.removal_account && s.removal_generation) target = RemovalTarget{*s.removal_account, *s.removal_generation};
    return std::pair{*n > 0, target};
  });
}

std::expected<HistorySyncState, std::string> finish_cloud_removal(Connection& db, std::string_view account) {
  return in_transaction(db, [&](HistorySyncState& s) -> std::expected<HistorySyncState, std::string> {
    if (s.removal_account && *s.removal_account == account) {
      s.removal_account.reset();
      s.removal_generation.reset();
    }
    if (auto r = save_sync_state(db, s); !r) return std::unexpected(r.error());
    return s;
  });
}

std::expected<bool, std::string> complete_pending_clear(Connection& db, std::string_view cleared,
                                                        std::string_view next) {
  return in_transaction(db, [&](HistorySyncState& s) -> std::expected<bool, std::string> {
    if (!s.pending_clear || *s.pending_clear != cleared) return false;
    s.pending_clear.reset();
    if (s.generation == cleared) {
      s.generation = std::string(next);
      s.cursor = 0;
      for (auto sql : {"UPDATE history_sync_outbox SET generation = ?2 WHERE generation = ?1",
                       "UPDATE history_sync_rows SET generation = ?2 WHERE generation = ?1"})
        if (auto r = run(db, sql, {cleared, next}); !r) return std::unexpected(r.error());
    }
    if (auto r = save_sync_state(db, s); !r) return std::unexpected(r.error());
    return true;
  });
}

std::expected<bool, std::string> apply_generation_change(Connection& db, std::string_view old_generation,
                                                         const std::optional<std::string>& next) {
  return in_transaction(db, [&](HistorySyncState& s) -> std::expected<bool, std::string> {
    if (!s.generation || *s.generation != old_generation) return false;
    auto n = remove_remote_rows(db);
    if (!n) return std::unexpected(n.error());
    if (auto r = clear_sync_tracking(db); !r) return std::unexpected(r.error());
    s.pending_clear.reset();
    s.cursor = 0;
    if (!next) {
      s.enabled = false;
      s.account.reset();
      s.generation.reset();
      s.hidden = false;
      s.last_error = "disabledElsewhere";
    } else if (*next != old_generation) {
      s.generation = *next;
      s.last_error = "resetElsewhere";
    } else {
      s.last_error = "conflict";
    }
    if (auto r = save_sync_state(db, s); !r) return std::unexpected(r.error());
    return *n > 0;
  });
}

std::expected<bool, std::string> reconcile_sync_account(Connection& db, const std::optional<std::string>& account) {
  return in_transaction(db, [&](HistorySyncState& s) -> std::expected<bool, std::string> {
    if (!s.enabled) return false;
    if (account && s.account == account) {
      if (s.hidden) {
        s.hidden = false;
        s.cursor = 0;
        if (auto r = save_sync_state(db, s); !r) return std::unexpected(r.error());
      }
      return false;
    }
    if (s.hidden) return false;
    auto n = remove_remote_rows(db);
    if (!n) return std::unexpected(n.error());
    s.hidden = true;
    s.cursor = 0;
    if (auto r = save_sync_state(db, s); !r) return std::unexpected(r.error());
    sync_log()->info("[history-sync] account not active, hid {} pulled records", *n);
    return *n > 0;
  });
}

}  // namespace pelzan::cloud::sync
