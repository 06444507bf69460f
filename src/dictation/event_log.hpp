// The usage event log: "pelzan-events.jsonl" in the application data directory, one compact
// JSON object per line (members in ascending byte order of their names), only ever appended.
//
// Two writers: record_dictation_event (usage events of nine kinds with the session, scene,
// version and platform added) and append_event_log (free-form records of the front end,
// command pelzan_log). Lines reach the file whole even when many threads write at once: each
// line is one write of an append-only descriptor, and writes of this process are serialised.
// The file is opened under the rule of the data folders (core/data_file.hpp): a FIFO, device,
// socket or folder at its path, or another account's file, is refused without being opened for
// blocking I/O and left as it is; that costs the statistics only, and a lasting failure is
// logged once. The file is never truncated or rotated: once a line would take it past
// kEventLogMaxBytes nothing more is appended to it.
//
// Beside the file, the events state: the current dictation record, the instant at which the
// pick window was shown and the deadline of the keyboard-fallback watch, each behind its own
// mutex, none held together with another.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace pelzan::core {
class Clock;
}
namespace pelzan::framework {
class App;
}

namespace pelzan::dictation {

inline constexpr std::string_view kEventLogFileName = "pelzan-events.jsonl";
// The bound of the file: appends stop there, and readers read no further.
inline constexpr std::uintmax_t kEventLogMaxBytes = std::uintmax_t{64} << 20;

// The nine kinds of usage events.
bool is_usage_event_kind(std::string_view kind);

// The clock of the events state and the time stamps (the system clock unless set).
void set_event_clock(std::shared_ptr<const core::Clock> clock);
std::shared_ptr<const core::Clock> event_clock();

// The platform name written as `os` ("linux" here).
std::string_view event_os_name();

// Writes one usage event; every failure is logged and swallowed.
void record_dictation_event(std::string_view kind, const nlohmann::json& fields);
void record_dictation_event(std::string_view kind);  // no fields

// Writes one free-form line: `ts` and every member of an object value (nulls too).
std::expected<void, std::string> append_event_log(const framework::App& app, const nlohmann::json& event);
// The same into a known directory (created when missing).
std::expected<void, std::string> append_event_log_in(const std::filesystem::path& dir, const nlohmann::json& event);

// ---- the events state ----
// A new current record; answers its session id.
std::string begin_dictation_record(std::string_view scene_id, bool target_is_other, std::uint32_t target_pid);
void touch_dictation_record();
void mark_pick_shown();
std::optional<std::uint64_t> take_pick_shown_ms();
bool is_pick_shown();
void arm_fallback_watch(std::uint64_t ms);
bool fallback_watch_active();

// What the keyboard-fallback listener asks of the desktop: the process id of the foreground
// window when it belongs to another process than this one. Nothing installed: no answer,
// which a record with a target process never passes.

void set_foreground_query(std::function<std::optional<std::uint32_t>()> query);

// ---- commands ----
// pelzan_event {kind, fields}.
std::expected<void, std::string> pelzan_event(const std::string& kind, const std::optional<nlohmann::json>& fields);
// pelzan_log {event}.
std::expected<void, std::string> pelzan_log(const framework::App& app, const nlohmann::json& event);

// The listener of "keyhook:key-event": `payload` is the event's JSON text.
void on_key_event_fallback(std::string_view payload);

// Tests: the events state emptied, the clock and the foreground query back to their defaults.
void reset_event_state_for_tests();

}  // namespace pelzan::dictation
