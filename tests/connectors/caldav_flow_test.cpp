// The CalDAV reader's flow against a scripted raw-socket server on 127.0.0.1 (cpp-httplib
// does not route PROPFIND or REPORT): discovery, the address checks before the password goes
// anywhere, redirects, the 15-calendar limit, failures, sorting and the cap.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <time.h>

#include <functional>
#include <map>
#include <mutex>

#include "connectors/caldav.hpp"
#include "connectors/caldav_text.hpp"
#include "connectors/service_http.hpp"
#include "support/env.hpp"
#include "support/scripted_http_server.hpp"
#include "unending_server.hpp"

using namespace pelzan;
using namespace pelzan::connectors;
using testsupport::RawHttpServer;
using testsupport::RecordedRequest;
using ::testing::ElementsAre;

namespace {

std::string answer(int status, const std::string& body, const std::string& extra = "") {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/xml\r\n" + extra +
         "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

std::string href_answer(const char* property, const std::string& href) {
  return answer(207, std::string("<d:multistatus xmlns:d=\"DAV:\"><d:response><d:href>/</d:href><d:propstat><d:prop><d:") +
                         property + "><d:href>" + href + "</d:href></d:" + property +
                         "></d:prop></d:propstat></d:response></d:multistatus>");
}

std::string calendar_list(int n, bool names = true) {
  std::string body = "<d:multistatus xmlns:d=\"DAV:\" xmlns:c=\"urn:ietf:params:xml:ns:caldav\">"
                     "<d:response><d:href>/cal/u/</d:href><d:propstat><d:prop><d:resourcetype><d:collection/>"
                     "</d:resourcetype></d:prop></d:propstat></d:response>";
  for (int i = 0; i < n; ++i) {
    body += "<d:response><d:href>/cal/u/c" + std::to_string(i) +
            "/</d:href><d:propstat><d:prop><d:resourcetype><d:collection/><c:calendar/></d:resourcetype>" +
            (names ? "<d:displayname>Cal" + std::to_string(i) + "</d:displayname>" : std::string()) +
            "</d:prop></d:propstat></d:response>";
  }
  return answer(207, body + "</d:multistatus>");
}

// calendar-data of the events (summary, DTSTART value, location or "").
std::string report(const std::vector<std::tuple<std::string, std::string, std::string>>& events) {
  std::string ics = "BEGIN:VCALENDAR\r\n";
  for (const auto& [summary, start, location] : events) {
    ics += "BEGIN:VEVENT\r\nSUMMARY:" + summary + "\r\nDTSTART:" + start + "\r\n";
    if (!location.empty()) ics += "LOCATION:" + location + "\r\n";
    ics += "END:VEVENT\r\n";
  }
  ics += "END:VCALENDAR\r\n";
  std::string escaped;
  for (char c : ics) escaped += c == '&' ? std::string("&amp;") : c == '<' ? std::string("&lt;") : std::string(1, c);
  return answer(207, "<d:multistatus xmlns:d=\"DAV:\" xmlns:c=\"urn:ietf:params:xml:ns:caldav\"><d:response><d:href>/e.ics"
                     "</d:href><d:propstat><d:prop><c:calendar-data>" +
                         escaped + "</c:calendar-data></d:prop></d:propstat></d:response></d:multistatus>");
}

// A server routed by "METHOD path".
class CaldavServer {
 public:
  using Route = std::function<std::string(const RecordedRequest&)>;
  CaldavServer()
      : server_([this](const RecordedRequest& r) {
          std::lock_guard g(mutex_);
          auto it = routes_.find(r.method + " " + r.path);
          if (it != routes_.end()) return it->second(r);
          return fallback_ ? fallback_(r) : answer(404, "");
        }) {}
  void on(const std::string& key, Route route) {
    std::lock_guard g(mutex_);
    routes_[key] = std::move(route);
  }
  void on(const std::string& key, std::string bytes) {
    on(key, [bytes](const RecordedRequest&) { return bytes; });
  }
  void fallback(Route route) {
    std::lock_guard g(mutex_);
    fallback_ = std::move(route);
  }
  std::string base() const { return server_.base(); }
  int port() const { return server_.port(); }
  std::vector<RecordedRequest> requests() const { return server_.requests(); }
  std::vector<std::string> sequence() const {
    std::vector<std::string> out;
    for (const auto& r : requests()) out.push_back(r.method + " " + r.path);
    return out;
  }
  // The usual discovery: principal at the address, home, list.
  void discovery(const std::string& list) {
    on("PROPFIND /dav/", href_answer("current-user-principal", "/principals/u/"));
    on("PROPFIND /principals/u/", href_answer("calendar-home-set", "/cal/u/"));
    on("PROPFIND /cal/u/", list);
  }

 private:
  std::mutex mutex_;
  std::map<std::string, Route> routes_;
  Route fallback_;
  RawHttpServer server_;
};

class CaldavFlowTest : public ::testing::Test {
 protected:
  testsupport::EnvVar tz_{"TZ", "UTC"};
  void SetUp() override { tzset(); }
  void TearDown() override { tzset(); }
  core::FakeClock clock_{core::WallTime{std::chrono::seconds(1740816000)}};  // 2025-03-01T08:00:00Z
  std::expected<FetchedContext, std::string> fetch(const CaldavServer& s) {
    return fetch_caldav(" " + s.base() + "/dav/ ", "alice", "s3cret", clock_);
  }
};

}  // namespace

TEST_F(CaldavFlowTest, DiscoveryRequestsAndItems) {
  CaldavServer s;
  s.discovery(calendar_list(2));
  s.on("REPORT /cal/u/c0/", report({{"Standup", "20250302T090000Z", ""}, {"Lunch", "20250302", "Cafe"}}));
  s.on("REPORT /cal/u/c1/", report({{"Review", "20250301T100000Z", ""}}));
  auto read = fetch(s);
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->account, "alice");
  std::vector<std::string> got;
  for (const auto& i : read->items) got.push_back(*i.start + " " + i.title + " | " + i.detail.value_or("-"));
  EXPECT_THAT(got, ElementsAre("2025-03-01T10:00:00+00:00 Review | Cal1", "2025-03-02 Lunch | Cafe",
                               "2025-03-02T09:00:00+00:00 Standup | Cal0"));
  EXPECT_THAT(s.sequence(), ElementsAre("PROPFIND /dav/", "PROPFIND /principals/u/", "PROPFIND /cal/u/",
                                        "REPORT /cal/u/c0/", "REPORT /cal/u/c1/"));
  const auto requests = s.requests();
  const std::string bodies[] = {std::string(caldav_principal_body()), std::string(caldav_home_body()),
                                std::string(caldav_list_body()),
                                calendar_query_body("20250228T080000Z", "20250315T080000Z")};
  EXPECT_EQ(bodies[0].size(), 122u);
  EXPECT_EQ(bodies[1].size(), 157u);
  EXPECT_EQ(bodies[2].size(), 205u);
  const char* depths[] = {"0", "0", "1", "1"};
  for (std::size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].body, bodies[std::min<std::size_t>(i, 3)]) << i;
    EXPECT_EQ(requests[i].header("depth"), depths[std::min<std::size_t>(i, 3)]) << i;
    EXPECT_EQ(requests[i].header("content-type"), "application/xml; charset=utf-8");
    EXPECT_EQ(requests[i].header("authorization"), "Basic YWxpY2U6czNjcmV0");
  }
}

TEST_F(CaldavFlowTest, HrefsAbsoluteRelativeAndRefused) {
  CaldavServer s;
  s.on("PROPFIND /dav/", href_answer("current-user-principal", s.base() + "/principals/u/"));
  s.on("PROPFIND /principals/u/", href_answer("calendar-home-set", "../../cal/u/"));
  s.on("PROPFIND /cal/u/", calendar_list(0));
  auto empty = fetch(s);
  ASSERT_TRUE(empty.has_value()) << empty.error();
  EXPECT_TRUE(empty->items.empty());

  // An absolute http href on another host: refused before the password goes there.
  CaldavServer evil;
  evil.on("PROPFIND /dav/", href_answer("current-user-principal", "http://calendar.example.com/p/"));
  EXPECT_EQ(fetch(evil).error(), "只支持 https 地址");
  EXPECT_EQ(evil.requests().size(), 1u);
  CaldavServer bad_home;
  bad_home.discovery(calendar_list(1));
  bad_home.on("PROPFIND /principals/u/", href_answer("calendar-home-set", "http://calendar.example.com/h/"));
  EXPECT_EQ(fetch(bad_home).error(), "只支持 https 地址");
  EXPECT_EQ(bad_home.requests().size(), 2u);
}

TEST_F(CaldavFlowTest, CandidatesRedirectsAndDenials) {
  // The address answers 404; the well-known path redirects (same origin) to the principal.
  CaldavServer s;
  s.on("PROPFIND /.well-known/caldav", answer(301, "", "Location: /dav/root/\r\n"));
  s.on("PROPFIND /dav/root/", href_answer("current-user-principal", "/principals/u/"));
  s.on("PROPFIND /principals/u/", href_answer("calendar-home-set", "/cal/u/"));
  s.on("PROPFIND /cal/u/", calendar_list(0));
  ASSERT_TRUE(fetch(s).has_value());
  EXPECT_THAT(s.sequence(), ElementsAre("PROPFIND /dav/", "PROPFIND /.well-known/caldav", "PROPFIND /dav/root/",
                                        "PROPFIND /principals/u/", "PROPFIND /cal/u/"));

  // A redirect to another origin is not followed.
  CaldavServer other;
  CaldavServer mover;
  mover.fallback([&](const RecordedRequest&) { return answer(302, "", "Location: " + other.base() + "/dav/\r\n"); });
  EXPECT_EQ(fetch(mover).error(), "这个服务器没有返回 CalDAV 账户信息，请检查服务器地址");
  EXPECT_TRUE(other.requests().empty());
  EXPECT_EQ(mover.requests().size(), 2u);

  // A 401 on the first candidate ends at once.
  CaldavServer denied;
  denied.fallback([](const RecordedRequest&) { return answer(401, ""); });
  EXPECT_EQ(fetch(denied).error(), "凭据无效或已过期（HTTP 401）");
  EXPECT_EQ(denied.requests().size(), 1u);
}

TEST_F(CaldavFlowTest, FifteenCalendarsAndTheirFailures) {
  CaldavServer s;
  s.discovery(calendar_list(20));
  s.fallback([](const RecordedRequest&) { return answer(500, "broken"); });
  EXPECT_EQ(fetch(s).error(), "日历列表可以读取，但读取日程失败");
  int reports = 0;
  for (const auto& r : s.requests()) reports += r.method == "REPORT" ? 1 : 0;
  EXPECT_EQ(reports, 15);

  CaldavServer some;
  some.discovery(calendar_list(3, false));
  some.on("REPORT /cal/u/c1/", report({{"Kept", "20250303", ""}}));
  some.fallback([](const RecordedRequest&) { return answer(503, ""); });
  auto read = fetch(some);
  ASSERT_TRUE(read.has_value()) << read.error();
  ASSERT_EQ(read->items.size(), 1u);
  EXPECT_EQ(read->items[0].detail, std::nullopt);  // no location, no calendar name
}

TEST_F(CaldavFlowTest, SortDedupAndCap) {
  CaldavServer s;
  s.discovery(calendar_list(2));
  std::vector<std::tuple<std::string, std::string, std::string>> many;
  for (int i = 0; i < 400; ++i) {
    char start[32];
    std::snprintf(start, sizeof start, "202503%02dT%02d%02d00Z", 2 + i / 96, (i / 4) % 24, (i % 4) * 15);
    many.emplace_back("E" + std::to_string(i), start, "");
  }
  many.emplace_back("Shared", "20250301T120000Z", "Room");
  s.on("REPORT /cal/u/c0/", report(many));
  s.on("REPORT /cal/u/c1/", report({{"Shared", "20250301T120000Z", "Room"}}));
  auto read = fetch(s);
  ASSERT_TRUE(read.has_value()) << read.error();
  ASSERT_EQ(read->items.size(), 300u);
  EXPECT_EQ(read->items[0].title, "Shared");  // the one occurrence in two calendars, once
  EXPECT_EQ(read->items[1].title, "E0");
  EXPECT_EQ(read->items[299].title, "E298");
}

// Replies that never end or break off, at each step of the flow: the reader stops at the
// bound, having taken in no more than the bound and what the sockets hold, and ends with the
// reply's own text, never with an empty answer read as "no principal" or "no events".
TEST_F(CaldavFlowTest, RepliesThatNeverEndOrBreakOff) {
  using testsupport::UnendingServer;
  const std::string multistatus = "<d:multistatus xmlns:d=\"DAV:\">";
  const std::string response = "<d:response><d:href>/x/</d:href><d:propstat><d:prop/></d:propstat></d:response>";
  const std::string partial = "网络错误: Transferred a partial file";
  struct Case {
    const char* name;
    std::string misbehaving;  // "METHOD path" of the reply that misbehaves
    bool endless;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"endless principal answers at both candidates", "PROPFIND /dav/", true, std::string(kReplyTooLargeMessage)},
      {"principal answer cut off", "PROPFIND /dav/", false, partial},
      {"endless calendar home", "PROPFIND /principals/u/", true, std::string(kReplyTooLargeMessage)},
      {"calendar list cut off", "PROPFIND /cal/u/", false, partial},
      {"endless report of the only calendar", "REPORT /cal/u/c0/", true, std::string(kReplyTooLargeMessage)},
      {"report cut off", "REPORT /cal/u/c0/", false, partial},
  };
  for (const auto& c : cases) {
    UnendingServer server(
        [&](const std::string& method, const std::string& path) -> UnendingServer::Reply {
          const std::string key = method + " " + path;
          const bool principal_step = c.misbehaving == "PROPFIND /dav/" && method == "PROPFIND" &&
                                      (path == "/dav/" || path == "/.well-known/caldav");
          if (key == c.misbehaving || principal_step) {
            if (c.endless) return UnendingServer::endless(207, "application/xml");
            return UnendingServer::cut(207, "application/xml", multistatus + response, 4096);
          }
          if (key == "PROPFIND /dav/") return {UnendingServer::Tail::Whole, href_answer("current-user-principal", "/principals/u/")};
          if (key == "PROPFIND /principals/u/") return {UnendingServer::Tail::Whole, href_answer("calendar-home-set", "/cal/u/")};
          if (key == "PROPFIND /cal/u/") return {UnendingServer::Tail::Whole, calendar_list(1)};
          return {UnendingServer::Tail::Whole, answer(404, "")};
        },
        response);
    auto read = fetch_caldav(server.base() + "/dav/", "alice", "s3cret", clock_);
    ASSERT_FALSE(read.has_value()) << c.name;
    EXPECT_EQ(read.error(), c.text) << c.name;
    if (!c.endless) continue;
    const std::size_t endless_replies = c.misbehaving == "PROPFIND /dav/" ? 2 : 1;
    const auto sent = server.endless_bytes(endless_replies);
    EXPECT_EQ(sent.size(), endless_replies) << c.name;
    for (std::size_t bytes : sent) {
      EXPECT_GT(bytes, config::kMaxReplyBytes) << c.name;
      EXPECT_LT(bytes, config::kMaxReplyBytes + 32u * 1024 * 1024) << c.name;  // the bound and the socket buffers
    }
  }
}
