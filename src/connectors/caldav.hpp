// The CalDAV calendar reader of the "caldav" and "appleCalendar" connectors: discovery of the
// principal (the address, then "/.well-known/caldav"), the calendar home and its calendars,
// then one calendar-query REPORT per calendar (the first 15) for the window now − 1 day to
// now + 14 days, asking the server to expand recurrences; the events become items (a series
// the server left unexpanded is expanded here, inside the window), sorted by start, without
// neighbouring duplicates, at most 300.
//
// A 2xx answer that could not be read whole is never taken as empty: where the flow would go
// on past a failure (the second principal candidate, the other calendars) and finds nothing
// else, the run fails with that answer's text.
//
// The password goes only to addresses that pass check_service_url: every principal, home and
// calendar address taken from an answer is checked before a request is sent to it. The
// connector client follows no redirect; a CalDAV request follows a 3xx itself, a few times
// and only within the same origin.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "config/http_client.hpp"
#include "connectors/records.hpp"
#include "core/clock.hpp"
#include "url/url.hpp"

namespace pelzan::connectors {

inline constexpr int kCaldavMaxRedirects = 5;
inline constexpr std::size_t kCaldavCalendarLimit = 15;
inline constexpr std::size_t kCaldavItemLimit = 300;

// The three PROPFIND bodies.
std::string_view caldav_principal_body();
std::string_view caldav_home_body();
std::string_view caldav_list_body();

// A failed WebDAV exchange: its user text, and whether the server did answer 2xx but its body
// could not be read whole (cut off, or past config::kMaxReplyBytes).
struct CaldavFailure {
  std::string text;
  bool unread_reply = false;
};

// One WebDAV exchange: the body of a 2xx answer, else the status or transport text. A body is
// read up to config::kMaxReplyBytes; a 2xx body that cannot be read whole is a failure with
// its cause (kReplyTooLargeMessage, or the transport's text), never an empty answer.
std::expected<std::string, CaldavFailure> caldav_request(const config::HttpClient& client, std::string_view method,
                                                       const url::Url& target, std::string_view depth,
                                                       std::string_view body, std::string_view user,
                                                       std::string_view password);

std::expected<FetchedContext, std::string> fetch_caldav(std::string_view server_url, const std::string& user,
                                                        const std::string& password,
                                                        const core::Clock& clock = *core::system_clock());

}  // namespace pelzan::connectors
