// The updater's record across launches: the day of the last update check, the last offered
// version, the reminders counted that day and the two download fields, kept in
// "update_state.json" in the user data directory. Every operation loads the file, changes the
// record and saves it again; nothing is kept in memory between them.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/json/codec.hpp"

namespace pelzan::updater {

struct UpdateState {
  std::string last_check_date;       // local date "YYYY-MM-DD", empty before the first check
  std::string last_version_checked;  // the last version offered
  std::uint32_t remind_count_today = 0;
  std::optional<std::string> downloaded_file;
  bool download_complete = false;

  bool operator==(const UpdateState&) const = default;
};

inline constexpr std::string_view kUpdateStateFile = "update_state.json";

// The clock every "now" of the updater reads (the system clock unless a test sets one).
void set_updater_clock(std::shared_ptr<const core::Clock> clock);
const core::Clock& updater_clock();

// The local calendar date of the updater's clock, "%Y-%m-%d".
std::string today_date_string();

// The default record when there is no file; "Failed to read update state: …" or "Failed to
// parse update state: …" (the reader's message, which names a missing key) otherwise. A file
// that cannot be read (not a regular file, too large, no permission) is logged once and left as
// it is for the rest of the run (the store-file rule).
std::expected<UpdateState, std::string> load_update_state();
// The file replaced whole (written beside and renamed over, so a crash leaves the old or the new
// file), pretty-printed with two-space indentation; refused for a file found unreadable.
std::expected<void, std::string> save_update_state(const UpdateState& state);
// For tests: forgets the files found unreadable.
void reset_update_state_file_for_tests();
// The file form.
std::string update_state_file_text(const UpdateState& state);

// The commands.
std::expected<UpdateState, std::string> get_update_state();
std::expected<void, std::string> reset_remind_count();
std::expected<std::uint32_t, std::string> increment_remind_count();

}  // namespace pelzan::updater

template <>
struct pelzan::json::Record<pelzan::updater::UpdateState> {
  using S = pelzan::updater::UpdateState;
  static constexpr std::string_view name = "UpdateState";
  static constexpr auto fields = std::make_tuple(field("lastCheckDate", &S::last_check_date),
                                                 field("lastVersionChecked", &S::last_version_checked),
                                                 field("remindCountToday", &S::remind_count_today),
                                                 field("downloadedFile", &S::downloaded_file).optional(),
                                                 field("downloadComplete", &S::download_complete));
};
