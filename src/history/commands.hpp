// The front-end commands of the history: records, retention and statistics, kept audio.
// Each takes its arguments already read from the call and answers its value or the error
// text shown to the front end. All are synchronous: they open history.db, do their work and
// close it before answering.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "history/history.hpp"
#include "records/shared.hpp"

namespace pelzan::history {

template <class T>
using Answer = std::expected<T, std::string>;

// ---- records ----------------------------------------------------------------------------------

Answer<HistoryRecord> add_history_record(const NewHistoryRecord& record);
Answer<std::vector<HistoryRecord>> load_history();
// load_history_paged (history.hpp) is also the command of that name.
Answer<void> save_history(const std::vector<HistoryRecord>& history);
Answer<void> delete_history_record(const std::string& id);
Answer<void> clear_history();

// ---- retention and statistics -------------------------------------------------------------------

Answer<records::HistoryRetentionResult> get_history_retention();
Answer<records::HistoryRetentionResult> set_history_retention(std::optional<std::uint32_t> days);
Answer<std::uint64_t> preview_history_retention(std::optional<std::uint32_t> days);
Answer<HistoryStats> get_full_stats();
Answer<HistoryStats> rebuild_stats();
Answer<std::uint64_t> get_history_count();
Answer<records::ArchiveStats> get_archive_stats();
Answer<std::vector<DailyActivity>> get_daily_activity(std::optional<std::uint32_t> days);

// ---- kept audio -------------------------------------------------------------------------------

Answer<bool> attach_history_audio(const std::string& history_id, std::optional<std::uint64_t> ticket);
// The stored WAV file, answered as raw bytes (not JSON).
Answer<std::vector<std::uint8_t>> get_history_audio(const std::string& history_id);
Answer<std::vector<HistoryAudioItem>> list_history_audio();
Answer<void> delete_history_audio(const std::string& history_id);
Answer<records::AudioHistoryStatus> clear_audio_history();
// Answers the path written (the extension made "wav").
Answer<std::string> export_history_audio(const std::string& history_id, const std::string& path);
Answer<records::AudioHistoryStatus> set_audio_history_enabled(bool enabled);
Answer<records::AudioHistoryStatus> get_audio_history_status();

}  // namespace pelzan::history
