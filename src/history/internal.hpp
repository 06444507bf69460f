// Operations shared by the history's own files (commands.cpp and the logic files); not for
// other modules.
#pragma once

#include <spdlog/fwd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "history/history.hpp"
#include "records/shared.hpp"

namespace pelzan::history::detail {

spdlog::logger& history_log();        // target pelzan::history

// A token held by every open history.db connection (reset_hold.cpp); refused with
// kHistoryClosedForReset while the reset holds the database.
std::expected<std::shared_ptr<void>, std::string> take_connection_token();
// The audio history setting read into memory is forgotten (read again on next use).
void forget_audio_history_flag();
spdlog::logger& history_audio_log();  // target pelzan::history_audio

// ---- records ---------------------------------------------------------------------------------

inline constexpr std::string_view kInsertRecordSql =
    "INSERT INTO history (id, timestamp, content, duration, word_count, raw_content) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6)";

// Runs the prepared kInsertRecordSql for one record (reset and bound anew). A timestamp
// beyond the signed 64-bit range is refused.
std::expected<void, std::string> insert_record(Statement& insert, const HistoryRecord& record);

// Reads the six columns id, timestamp, content, duration, word_count, raw_content of the
// current row; none when a value does not convert.
std::optional<HistoryRecord> read_record_row(const Statement& row);

// The search as one ordered pass over every row, comparing as it reads: the reference that the
// search over the texts kept in memory must agree with, and the path of an empty query.
std::expected<std::vector<HistoryRecord>, std::string> search_history_by_scan(std::string_view query,
                                                                              std::uint32_t limit);
// The search over texts read whole for this one call, leaving the kept ones as they are: what
// the kept texts, brought up to date change by change, must agree with.
std::expected<std::vector<HistoryRecord>, std::string> search_history_read_whole(std::string_view query,
                                                                                 std::uint32_t limit);
// How many times the kept texts were read whole, rather than brought up to date from the log
// of changed rows.
std::uint64_t search_texts_read_whole_count();

// ---- retention -------------------------------------------------------------------------------

inline constexpr std::string_view kRetentionKey = "history_retention_days";
inline constexpr std::int64_t kDayMs = 86'400'000;

// 7, 30, 90 or 365.
bool allowed_retention_days(std::uint32_t days);

struct Cutoff {
  std::string date;       // the first kept local date, "%Y-%m-%d"
  std::int64_t bound_ms;  // every record of an earlier local date is older than this
};
// The cutoff of a retention of `days`, from the installed clock's today.
Cutoff cutoff_for(std::uint32_t days);

// Records of local dates before the cutoff.
std::expected<std::uint64_t, std::string> count_records_before(Connection& db, const Cutoff& cutoff);
// All records.
std::expected<std::uint64_t, std::string> count_records(Connection& db);

// ---- audio -----------------------------------------------------------------------------------

inline constexpr auto kTicketMaxAge = std::chrono::seconds(300);
inline constexpr std::uint32_t kSampleRate = 16000;

// The save_audio setting: true only for a stored "1". Errors are the database's text.
std::expected<bool, std::string> read_audio_history_pref(Connection& db);
// Stores the setting ("1" or "0"); the in-memory copy is not changed.
std::expected<void, std::string> write_audio_history_pref(Connection& db, bool on);
std::expected<records::AudioHistoryStatus, std::string> history_audio_status(Connection& db);
std::expected<bool, std::string> history_record_exists(Connection& db, std::string_view id);

// The in-memory copy of the save_audio setting.
void store_audio_history_flag(bool on);

// The file an export writes: the path itself when its extension is "wav" in any letter
// case, otherwise the path with its extension made "wav".
std::filesystem::path export_target(const std::filesystem::path& requested);

// ---- small helpers ---------------------------------------------------------------------------

// Milliseconds since the Unix epoch of a wall-clock moment (0 before the epoch).
std::int64_t unix_millis(core::WallTime t);

// Unicode white space removed from both ends.
std::string_view trim_unicode_space(std::string_view text);
// Each code point lower-cased (simple Unicode mapping) into `out`, which is overwritten;
// invalid UTF-8 bytes are kept as they are.
void fold_case(std::string_view text, std::string& out);

// A search text, trimmed and lower-cased, found in texts compared after lower-casing. Two
// shortcuts spare lower-casing each text: a needle without cased letters (Chinese, digits,
// punctuation) is looked for in the text as it is, since lower-casing changes no such
// character; an ASCII needle is looked for ignoring ASCII case, since only two characters
// outside ASCII lower-case into it (U+0130 and U+212A), and only texts holding one of them
// are lower-cased.
class FoldedNeedle {
 public:
  explicit FoldedNeedle(std::string_view query);
  FoldedNeedle(const FoldedNeedle&) = delete;  // the searcher points into needle_
  FoldedNeedle& operator=(const FoldedNeedle&) = delete;
  bool empty() const { return needle_.empty(); }
  const std::string& text() const { return needle_; }
  bool found_in(std::string_view haystack);

 private:
  struct AsciiFoldHash {
    std::size_t operator()(char c) const;
  };
  struct AsciiFoldEqual {
    bool operator()(char a, char b) const;
  };
  std::string needle_;
  bool caseless_ = false;
  bool ascii_ = false;
  std::boyer_moore_horspool_searcher<std::string::const_iterator> searcher_;
  std::boyer_moore_horspool_searcher<std::string::const_iterator, AsciiFoldHash, AsciiFoldEqual> ascii_searcher_;
  std::string folded_;  // reused between calls
};

}  // namespace pelzan::history::detail
