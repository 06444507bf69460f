// The native sources: the operating system's own calendar, reminders and location. This
// platform offers the program none of them, so every request for one fails with
// "当前系统不支持"; the records and settings are those the rest of the connectors expect from
// a platform that has them.
#pragma once

#include <expected>
#include <string>

#include "connectors/records.hpp"

namespace pelzan::connectors {

inline constexpr std::string_view kNotSupported = "当前系统不支持";
inline constexpr std::string_view kNativeRemindersAccount = "本机提醒事项";

// {route: "native", calendar: "1"/"0", reminders: "1"/"0"}.
TextMap native_connection_config(bool calendar, bool reminders);

// A wanted source fails with "当前系统不支持"; with neither wanted: the account
// "本机提醒事项" and no items.
std::expected<FetchedContext, std::string> fetch_native_sources(bool calendar, bool reminders);
// The same for a stored connection's settings: a source is wanted only when its value is "1".
std::expected<FetchedContext, std::string> fetch_native_sources(const TextMap& config);

// One location fix. Non-finite numbers are written as null.
struct LocationFix {
  double lat = 0;
  double lon = 0;
  double accuracy_m = 0;
  std::string timestamp;
};
std::string location_fix_to_json(const LocationFix& fix);

// The command bodies: the native connect checks the application data directory first (its
// error is the answer) and then answers "当前系统不支持", reading and writing nothing; the
// location command answers "当前系统不支持" at once.
std::expected<std::string, std::string> native_connect_command(bool calendar, bool reminders);
std::expected<std::string, std::string> location_once_command();

}  // namespace pelzan::connectors
