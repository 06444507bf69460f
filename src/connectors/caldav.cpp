#include "connectors/caldav.hpp"

#include <algorithm>
#include <chrono>
#include <optional>

#include "connectors/caldav_text.hpp"
#include "connectors/items.hpp"
#include "connectors/service_http.hpp"

namespace pelzan::connectors {

namespace {

constexpr std::string_view kPrincipalBody =
    R"(<?xml version="1.0" encoding="utf-8"?><d:propfind xmlns:d="DAV:"><d:prop><d:current-user-principal/></d:prop></d:propfind>)";
constexpr std::string_view kHomeBody =
    R"(<?xml version="1.0" encoding="utf-8"?><d:propfind xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:caldav"><d:prop><c:calendar-home-set/></d:prop></d:propfind>)";
constexpr std::string_view kListBody =
    R"(<?xml version="1.0" encoding="utf-8"?><d:propfind xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:caldav"><d:prop><d:resourcetype/><d:displayname/><c:supported-calendar-component-set/></d:prop></d:propfind>)";

bool same_origin(const url::Url& a, const url::Url& b) {
  return a.scheme == b.scheme && a.host == b.host && a.effective_port() == b.effective_port();
}

bool names_denial(const std::string& text) {
  return text.find("401") != std::string::npos || text.find("403") != std::string::npos;
}

// An href of an answer, resolved and checked before the password goes to it.
std::expected<url::Url, std::string> resolve_checked(const url::Url& base, std::string_view href) {
  auto resolved = url::resolve(base, href);
  if (!resolved) return std::unexpected(resolved.error());
  auto checked = check_service_url(resolved->serialize());
  if (!checked) return std::unexpected("只支持 https 地址");
  return checked;
}

}  // namespace

std::string_view caldav_principal_body() { return kPrincipalBody; }
std::string_view caldav_home_body() { return kHomeBody; }
std::string_view caldav_list_body() { return kListBody; }

std::expected<std::string, CaldavFailure> caldav_request(const config::HttpClient& client, std::string_view method,
                                                       const url::Url& target, std::string_view depth,
                                                       std::string_view body, std::string_view user,
                                                       std::string_view password) {
  url::Url current = target;
  for (int hop = 0;; ++hop) {
    config::HttpRequest request;
    request.method = std::string(method);
    request.url = current.serialize();
    request.headers = {{"Authorization", basic_credentials(user, password)},
                       {"Depth", std::string(depth)},
                       {"Content-Type", "application/xml; charset=utf-8"}};
    request.body = std::string(body);
    request.max_body_bytes = config::kMaxReplyBytes;
    std::optional<config::HttpResponseHead> head;
    std::string received;
    request.on_head = [&](const config::HttpResponseHead& h) {
      head = h;
      return true;
    };
    request.on_body = [&](std::string_view chunk) {
      received.append(chunk);
      return true;
    };
    auto sent = client.send(request);
    if (!head) return std::unexpected(CaldavFailure{request_error_message(sent ? config::HttpError{} : sent.error())});
    const bool complete = sent.has_value();
    const long status = head->status;
    if (status >= 200 && status <= 299) {
      if (complete) return received;
      return std::unexpected(CaldavFailure{request_error_message(sent.error()), true});
    }
    if (status >= 300 && status <= 399 && hop < kCaldavMaxRedirects) {
      if (auto location = head->header("location")) {
        auto next = url::resolve(current, *location);
        if (next && same_origin(*next, current)) {
          current = std::move(*next);
          continue;
        }
      }
    }
    return std::unexpected(
        CaldavFailure{http_status_message(static_cast<std::uint16_t>(status), complete ? received : "")});
  }
}

std::expected<FetchedContext, std::string> fetch_caldav(std::string_view server_url, const std::string& user,
                                                        const std::string& password, const core::Clock& clock) {
  auto server = check_service_url(server_url);
  if (!server) return std::unexpected(server.error());
  auto client = connector_rest_client();
  if (!client) return std::unexpected(client.error());
  auto request = [&](std::string_view method, const url::Url& target, std::string_view depth, std::string_view body) {
    return caldav_request(*client, method, target, depth, body, user, password);
  };

  // Principal: the address itself, then the well-known address of the same server.
  std::vector<url::Url> candidates{*server};
  if (auto well_known = url::resolve(*server, "/.well-known/caldav")) candidates.push_back(*well_known);
  std::optional<url::Url> principal;
  std::optional<std::string> unread;  // the text of the first 2xx answer that could not be read
  for (const auto& candidate : candidates) {
    auto answer = request("PROPFIND", candidate, "0", kPrincipalBody);
    if (!answer) {
      if (names_denial(answer.error().text)) return std::unexpected(answer.error().text);
      if (answer.error().unread_reply && !unread) unread = answer.error().text;
      continue;
    }
    auto href = find_nested_href(*answer, "current-user-principal");
    if (!href) continue;
    auto resolved = resolve_checked(candidate, *href);
    if (!resolved) return std::unexpected(resolved.error());
    principal = std::move(*resolved);
    break;
  }
  if (!principal) return std::unexpected(unread.value_or("这个服务器没有返回 CalDAV 账户信息，请检查服务器地址"));

  auto home_answer = request("PROPFIND", *principal, "0", kHomeBody);
  if (!home_answer) return std::unexpected(home_answer.error().text);
  auto home_href = find_nested_href(*home_answer, "calendar-home-set");
  if (!home_href) return std::unexpected("没有找到日历目录");
  auto home = resolve_checked(*principal, *home_href);
  if (!home) return std::unexpected(home.error());

  auto list_answer = request("PROPFIND", *home, "1", kListBody);
  if (!list_answer) return std::unexpected(list_answer.error().text);
  const std::vector<CalendarRef> calendars = parse_calendar_collections(*list_answer);

  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count();
  const IcsWindow window{now - 86'400, now + 1'209'600};
  const std::string query = calendar_query_body(caldav_utc_stamp(window.start), caldav_utc_stamp(window.end));

  std::vector<Item> items;
  const std::size_t asked = std::min(calendars.size(), kCaldavCalendarLimit);
  std::size_t failed = 0;
  std::optional<std::string> unread_report;
  for (std::size_t i = 0; i < asked; ++i) {
    const CalendarRef& calendar = calendars[i];
    auto target = resolve_checked(*home, calendar.href);
    if (!target) return std::unexpected(target.error());
    auto report = request("REPORT", *target, "1", query);
    if (!report) {
      ++failed;
      if (report.error().unread_reply && !unread_report) unread_report = report.error().text;
      continue;
    }
    for (auto data : find_xml_elements(*report, "calendar-data")) {
      for (auto& event : parse_ics_events(xml_text(data), window)) {
        Item item = new_item(ItemKind::Event, event.summary);
        item.start = std::move(event.start);
        items.push_back(with_detail(std::move(item), event.location ? event.location : calendar.display_name));
      }
    }
  }
  if (asked > 0 && failed == asked) return std::unexpected(unread_report.value_or("日历列表可以读取，但读取日程失败"));

  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.start < b.start; });
  dedup_items(items);
  if (items.size() > kCaldavItemLimit) items.resize(kCaldavItemLimit);
  return FetchedContext{user, std::move(items)};
}

}  // namespace pelzan::connectors
