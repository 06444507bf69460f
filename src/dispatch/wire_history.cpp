// The history's commands: records, retention and statistics, kept audio, speed statistics.
#include "dispatch/registry.hpp"
#include "history/commands.hpp"
#include "history/diary.hpp"
#include "history/performance_commands.hpp"

namespace pelzan::dispatch {

void wire_history(Registry& r) {
  using namespace pelzan::history;

  r.bind<"add_history_record">([](const std::string& content, std::uint32_t duration, std::uint32_t word_count,
                                   std::uint64_t timestamp, std::optional<std::string> raw_content) {
    return add_history_record(NewHistoryRecord{content, duration, word_count, timestamp, std::move(raw_content)});
  });
  r.bind<"load_history">(&load_history);
  r.bind<"load_history_paged">(&load_history_paged);
  r.bind<"save_history">(&save_history);
  r.bind<"delete_history_record">(&delete_history_record);
  r.bind<"clear_history">(&clear_history);

  r.bind<"get_history_retention">(&get_history_retention);
  r.bind<"set_history_retention">(&set_history_retention);
  r.bind<"preview_history_retention">(&preview_history_retention);
  r.bind<"get_full_stats">(&get_full_stats);
  r.bind<"rebuild_stats">(&rebuild_stats);
  r.bind<"get_history_count">(&get_history_count);
  r.bind<"get_archive_stats">(&get_archive_stats);
  r.bind<"get_daily_activity">(&get_daily_activity);

  r.bind<"attach_history_audio">(&attach_history_audio);
  r.bind<"get_history_audio">(&get_history_audio);
  r.bind<"list_history_audio">(&list_history_audio);
  r.bind<"delete_history_audio">(&delete_history_audio);
  r.bind<"clear_audio_history">(&clear_audio_history);
  r.bind<"export_history_audio">(&export_history_audio);
  r.bind<"set_audio_history_enabled">(&set_audio_history_enabled);
  r.bind<"get_audio_history_status">(&get_audio_history_status);

  r.bind<"get_day_diary">([](const std::string& date) { return get_day_diary(date); });
  r.bind<"generate_day_diary">([](AppServices& services, const std::string& date, const std::optional<std::string>& lang) {
    return generate_day_diary(services, date, lang);
  });
  r.bind<"retry_history_audio">(
      [](AppServices& services, const std::string& history_id, const std::optional<std::string>& scene_id) {
        return retry_history_audio(services, history_id, scene_id);
      });

  r.bind<"record_performance">(&record_performance);
  r.bind<"record_llm_performance">(&record_llm_performance);
  r.bind<"get_performance_stats">(&get_performance_stats);
  r.bind<"get_llm_performance_stats">(&get_llm_performance_stats);
  r.bind<"estimate_transcribe_time">(&estimate_transcribe_time);
  r.bind<"estimate_llm_time">(&estimate_llm_time);
}

}  // namespace pelzan::dispatch
