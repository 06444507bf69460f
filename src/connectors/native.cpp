#include "connectors/native.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

#include "config/paths.hpp"

namespace pelzan::connectors {

namespace {
nlohmann::ordered_json finite_or_null(double v) { return std::isfinite(v) ? nlohmann::ordered_json(v) : nullptr; }
}  // namespace

TextMap native_connection_config(bool calendar, bool reminders) {
  return TextMap{{"route", "native"}, {"calendar", calendar ? "1" : "0"}, {"reminders", reminders ? "1" : "0"}};
}

std::expected<FetchedContext, std::string> fetch_native_sources(bool calendar, bool reminders) {
  if (calendar || reminders) return std::unexpected(std::string(kNotSupported));
  return FetchedContext{std::string(kNativeRemindersAccount), {}};
}

std::expected<FetchedContext, std::string> fetch_native_sources(const TextMap& config) {
  auto wanted = [&](const char* key) {
    auto it = config.find(key);
    return it != config.end() && it->second == "1";
  };
  return fetch_native_sources(wanted("calendar"), wanted("reminders"));
}

std::string location_fix_to_json(const LocationFix& fix) {
  nlohmann::ordered_json out{{"lat", finite_or_null(fix.lat)},
                             {"lon", finite_or_null(fix.lon)},
                             {"accuracyM", finite_or_null(fix.accuracy_m)},
                             {"timestamp", fix.timestamp}};
  return out.dump();
}

std::expected<std::string, std::string> native_connect_command(bool calendar, bool reminders) {
  (void)calendar;
  (void)reminders;
  if (auto dir = config::app_data_dir(); !dir) return std::unexpected(dir.error());
  // No system calendar or reminders here: a working CalDAV connection of "appleCalendar" is
  // left exactly as it is.
  return std::unexpected(std::string(kNotSupported));
}

std::expected<std::string, std::string> location_once_command() { return std::unexpected(std::string(kNotSupported)); }

}  // namespace pelzan::connectors
