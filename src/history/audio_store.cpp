// The kept audio of dictations: the tables history_audio and history_audio_prefs with the
// trigger that removes a record's audio with the record, the save_audio setting and its
// in-memory copy, and the stored WAV.
#include <spdlog/spdlog.h>

#include <atomic>
#include <limits>

#include "history/internal.hpp"

namespace pelzan::history {

namespace {

constexpr std::string_view kSaveAudioKey = "save_audio";

constexpr std::string_view kAudioSchema = R"sql(
CREATE TABLE IF NOT EXISTS history_audio (
  history_id TEXT PRIMARY KEY,
  wav BLOB NOT NULL,
  duration_ms INTEGER NOT NULL,
  created_at INTEGER NOT NULL,
  retry_text TEXT
);
CREATE TABLE IF NOT EXISTS history_audio_prefs (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TRIGGER IF NOT EXISTS history_audio_follow_history
AFTER DELETE ON history
FOR EACH ROW
BEGIN
  DELETE FROM history_audio WHERE history_id = OLD.id;
END;
DELETE FROM history_audio WHERE history_id NOT IN (SELECT id FROM history);
)sql";

// The save_audio setting as first read or last set in this process.
enum class Flag : int { Unread = 0, Off = 1, On = 2 };
std::atomic<Flag> g_flag{Flag::Unread};

void put_u32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v) {
  for (std::size_t i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void append_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void append_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void append_tag(std::vector<std::uint8_t>& out, const char (&tag)[5]) { out.insert(out.end(), tag, tag + 4); }

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> build_history_wav(std::span<const std::int16_t> samples) {
  constexpr std::uint64_t kMaxData = std::numeric_limits<std::uint32_t>::max() - 36;
  if (static_cast<std::uint64_t>(samples.size()) * 2 > kMaxData)
    return std::unexpected("WAV data too large: " + std::to_string(samples.size()) + " samples");
  std::vector<std::uint8_t> out;
  out.reserve(44 + samples.size() * 2);
  append_tag(out, "RIFF");
  append_u32(out, 0);  // RIFF size, filled in below
  append_tag(out, "WAVE");
  append_tag(out, "fmt ");
  append_u32(out, 16);
  append_u16(out, 1);  // PCM
  append_u16(out, 1);  // mono
  append_u32(out, detail::kSampleRate);
  append_u32(out, detail::kSampleRate * 2);
  append_u16(out, 2);   // block align
  append_u16(out, 16);  // bits per sample
  append_tag(out, "data");
  append_u32(out, 0);  // data size, filled in below
  for (const std::int16_t s : samples) append_u16(out, static_cast<std::uint16_t>(s));
  const auto data_size = static_cast<std::uint32_t>(samples.size() * 2);
  put_u32(out, 4, 36 + data_size);
  put_u32(out, 40, data_size);
  return out;
}

std::expected<Connection, std::string> open_history_audio_db() {
  auto db = open_history_db();
  if (!db) return std::unexpected(db.error());
  (void)db->exec("PRAGMA secure_delete = ON");
  // A file that can only be read keeps its schema; its reads work and its writes fail.
  if (db->read_only()) return std::move(*db);
  if (auto r = db->exec(kAudioSchema); !r) return std::unexpected("Failed to init recording history: " + r.error());
  return std::move(*db);
}

std::expected<std::vector<std::uint8_t>, std::string> read_history_audio_wav(Connection& db, std::string_view id) {
  auto q = db.prepare("SELECT wav FROM history_audio WHERE history_id = ?1");
  if (!q) return std::unexpected(q.error());
  if (auto b = q->bind(1, id); !b) return std::unexpected(b.error());
  auto row = q->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected("No recording for this history item");
  const auto bytes = q->column_blob(0);
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

std::expected<bool, std::string> detail::read_audio_history_pref(Connection& db) {
  auto q = db.prepare("SELECT value FROM history_audio_prefs WHERE key = ?1");
  if (!q) return std::unexpected(q.error());
  if (auto b = q->bind(1, kSaveAudioKey); !b) return std::unexpected(b.error());
  auto row = q->step();
  if (!row) return std::unexpected(row.error());
  return *row && q->column_type(0) == ColumnType::Text && q->column_text(0) == "1";
}

std::expected<void, std::string> detail::write_audio_history_pref(Connection& db, bool on) {
  auto q = db.prepare(
      "INSERT INTO history_audio_prefs (key, value) VALUES (?1, ?2) "
      "ON CONFLICT(key) DO UPDATE SET value = excluded.value");
  if (!q) return std::unexpected(q.error());
  if (auto b = q->bind(1, kSaveAudioKey); !b) return b;
  if (auto b = q->bind(2, std::string_view(on ? "1" : "0")); !b) return b;
  return q->run();
}

std::expected<records::AudioHistoryStatus, std::string> detail::history_audio_status(Connection& db) {
  auto q = db.prepare("SELECT COUNT(*), COALESCE(SUM(LENGTH(wav)), 0) FROM history_audio");
  if (!q) return std::unexpected(q.error());
  auto row = q->step();
  if (!row) return std::unexpected(row.error());
  records::AudioHistoryStatus status;
  if (*row) {
    status.count = static_cast<std::uint64_t>(std::max<std::int64_t>(q->column_int(0), 0));
    status.bytes = static_cast<std::uint64_t>(std::max<std::int64_t>(q->column_int(1), 0));
  }
  auto enabled = read_audio_history_pref(db);
  if (!enabled) return std::unexpected(enabled.error());
  status.enabled = *enabled;
  return status;
}

std::expected<bool, std::string> detail::history_record_exists(Connection& db, std::string_view id) {
  auto q = db.prepare("SELECT 1 FROM history WHERE id = ?1");
  if (!q) return std::unexpected(q.error());
  if (auto b = q->bind(1, id); !b) return std::unexpected(b.error());
  auto row = q->step();
  if (!row) return std::unexpected(row.error());
  return *row;
}

void detail::store_audio_history_flag(bool on) { g_flag.store(on ? Flag::On : Flag::Off); }

void audio_history_enabled(bool requested) {
  const auto tap = services().tap;
  if (!requested) {
    tap->arm(false);
    return;
  }
  const Flag flag = g_flag.load();
  if (flag != Flag::Unread) {
    tap->arm(flag == Flag::On);
    return;
  }
  // First dictation of the process: read the setting once; any failure counts as off.
  bool on = false;
  if (auto db = open_history_audio_db()) {
    auto pref = detail::read_audio_history_pref(*db);
    on = pref && *pref;
  }
  Flag unread = Flag::Unread;  // a switch made meanwhile wins over this read
  g_flag.compare_exchange_strong(unread, on ? Flag::On : Flag::Off);
  tap->arm(g_flag.load() == Flag::On);
}

void detail::forget_audio_history_flag() { g_flag.store(Flag::Unread); }

void reset_audio_history_flag_for_tests() { detail::forget_audio_history_flag(); }

std::filesystem::path detail::export_target(const std::filesystem::path& requested) {
  const std::string ext = requested.extension().string();
  bool is_wav = ext.size() == 4 && ext[0] == '.';
  for (std::size_t i = 1; is_wav && i < 4; ++i) {
    const char c = static_cast<char>(ext[i] >= 'A' && ext[i] <= 'Z' ? ext[i] + ('a' - 'A') : ext[i]);
    is_wav = c == "wav"[i - 1];
  }
  if (is_wav) return requested;
  std::filesystem::path target = requested;
  target.replace_extension("wav");
  return target;
}

}  // namespace pelzan::history
