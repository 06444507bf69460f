// The CalDAV reader against a real CalDAV server: Debian's radicale, started by the test on a
// free 127.0.0.1 port with htpasswd authentication and its storage in a temporary folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "connectors/caldav.hpp"
#include "connectors/context_block.hpp"
#include "connectors/service_http.hpp"
#include "platform/testing/x_session.hpp"
#include "support/env.hpp"
#include "support/wait.hpp"

using namespace pelzan;
using namespace pelzan::connectors;
using ::testing::ElementsAre;
namespace fs = std::filesystem;

namespace {

int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

class RadicaleTest : public ::testing::Test {
 protected:
  fs::path dir_ = testsupport::make_temp_dir("radicale");
  testsupport::EnvVar tz_{"TZ", "UTC"};
  int port_ = free_port();
  std::unique_ptr<platform::testing::Child> server_;
  config::HttpClient http_ = connector_rest_client().value();
  core::FakeClock clock_{core::WallTime{std::chrono::seconds(1740816000)}};  // 2025-03-01T08:00:00Z

  void SetUp() override {
    tzset();
    testsupport::write_file(dir_ / "users", "alice:s3cret\n");
    testsupport::write_file(dir_ / "config", "[server]\nhosts = 127.0.0.1:" + std::to_string(port_) +
                                                 "\n[auth]\ntype = htpasswd\nhtpasswd_filename = " +
                                                 (dir_ / "users").string() +
                                                 "\nhtpasswd_encryption = plain\n[storage]\nfilesystem_folder = " +
                                                 (dir_ / "collections").string() +
                                                 "\n[rights]\ntype = owner_only\n[logging]\nlevel = warning\n");
    auto child = platform::testing::Child::spawn({"/usr/bin/radicale", "--config", (dir_ / "config").string()}, {},
                                                 (dir_ / "radicale.log").string());
    ASSERT_TRUE(child.has_value()) << child.error();
    server_ = std::move(*child);
    (void)pelzan::testsupport::wait_until_true([&] { return accepts(port_); });
    ASSERT_TRUE(accepts(port_)) << testsupport::read_file(dir_ / "radicale.log");
  }
  void TearDown() override {
    server_.reset();
    tzset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  long send(const std::string& method, const std::string& path, const std::string& body, const std::string& type) {
    config::HttpRequest r;
    r.method = method;
    r.url = base() + path;
    r.body = body;
    r.headers = {{"Authorization", "Basic YWxpY2U6czNjcmV0"}, {"Content-Type", type}};
    auto reply = http_.send(r);
    return reply ? reply->status : -1;
  }
  // One calendar object: the components between BEGIN:VCALENDAR and END:VCALENDAR.
  void put_object(const std::string& calendar, const std::string& name, const std::string& components) {
    const std::string ics = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\n" + components + "END:VCALENDAR\r\n";
    ASSERT_EQ(send("PUT", "/alice/" + calendar + "/" + name + ".ics", ics, "text/calendar"), 201) << name;
  }
  void put_event(const std::string& calendar, const std::string& uid, const std::string& lines) {
    put_object(calendar, uid,
               "BEGIN:VEVENT\r\nUID:" + uid + "\r\nDTSTAMP:20250101T000000Z\r\n" + lines + "END:VEVENT\r\n");
  }
  void make_calendar(const std::string& name, const std::string& display) {
    ASSERT_EQ(send("MKCALENDAR", "/alice/" + name + "/",
                   "<?xml version=\"1.0\"?><C:mkcalendar xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\">"
                   "<D:set><D:prop><D:displayname>" + display + "</D:displayname></D:prop></D:set></C:mkcalendar>",
                   "application/xml"),
              201);
  }
};

}  // namespace

TEST_F(RadicaleTest, ReadsTheWindowFromDiscoveryAndRefusesAWrongPassword) {
  make_calendar("work", "Work");
  put_event("work", "a", "SUMMARY:Planning\r\nDTSTART:20250302T090000Z\r\nDTEND:20250302T100000Z\r\n");
  put_event("work", "b", "SUMMARY:Offsite\r\nLOCATION:Harbour Room\r\nDTSTART:20250305T130000Z\r\nDTEND:20250305T140000Z\r\n");
  put_event("work", "c", "SUMMARY:Holiday\r\nDTSTART;VALUE=DATE:20250303\r\nDTEND;VALUE=DATE:20250304\r\n");
  put_event("work", "d", "SUMMARY:Far away\r\nDTSTART:20250420T090000Z\r\nDTEND:20250420T100000Z\r\n");
  put_event("work", "e", "SUMMARY:Long ago\r\nDTSTART:20250201T090000Z\r\nDTEND:20250201T100000Z\r\n");

  const auto expected = ElementsAre("2025-03-02T09:00:00+00:00 Planning | Work", "2025-03-03 Holiday | Work",
                                    "2025-03-05T13:00:00+00:00 Offsite | Harbour Room");
  auto describe = [](const FetchedContext& c) {
    std::vector<std::string> out;
    for (const auto& i : c.items) out.push_back(*i.start + " " + i.title + " | " + i.detail.value_or("-"));
    return out;
  };
  // From the root.
  auto read = fetch_caldav(base() + "/", "alice", "s3cret", clock_);
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->account, "alice");
  EXPECT_THAT(describe(*read), expected);

  // From an address it answers 404: through the well-known path and its redirect.
  auto through = fetch_caldav(base() + "/alice/missing/", "alice", "s3cret", clock_);
  ASSERT_TRUE(through.has_value()) << through.error();
  EXPECT_THAT(describe(*through), expected);

  EXPECT_EQ(fetch_caldav(base() + "/", "alice", "wrong", clock_).error(), "凭据无效或已过期（HTTP 401）");
}

// Calendars as people keep them: a weekly series in Berlin with one date left out and one
// instance moved, which this server stores and answers unexpanded; a single event in Berlin; a
// start written with VALUE=DATE-TIME; an all-day event. The items and the dictation block's
// schedule lines for a fixed window, in Shanghai.
TEST_F(RadicaleTest, SeriesZonesAndValueTypesAsItemsAndScheduleLines) {
  testsupport::EnvVar shanghai("TZ", "Asia/Shanghai");
  tzset();
  const std::string berlin =
      "BEGIN:VTIMEZONE\r\nTZID:Europe/Berlin\r\nBEGIN:DAYLIGHT\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\n"
      "TZNAME:CEST\r\nDTSTART:19700329T020000\r\nRRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU\r\nEND:DAYLIGHT\r\n"
      "BEGIN:STANDARD\r\nTZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\nTZNAME:CET\r\nDTSTART:19701025T030000\r\n"
      "RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n";
  make_calendar("work", "Work");
  put_object("work", "standup",
             berlin +
                 "BEGIN:VEVENT\r\nUID:standup\r\nDTSTAMP:20250101T000000Z\r\nSUMMARY:Standup\r\n"
                 "DTSTART;TZID=Europe/Berlin:20250203T100000\r\nDTEND;TZID=Europe/Berlin:20250203T103000\r\n"
                 "RRULE:FREQ=WEEKLY;BYDAY=MO,TU\r\nEXDATE;TZID=Europe/Berlin:20250311T100000\r\nEND:VEVENT\r\n"
                 "BEGIN:VEVENT\r\nUID:standup\r\nDTSTAMP:20250101T000000Z\r\nSUMMARY:Standup moved\r\n"
                 "LOCATION:Room 2\r\nRECURRENCE-ID;TZID=Europe/Berlin:20250310T100000\r\n"
                 "DTSTART;TZID=Europe/Berlin:20250310T160000\r\nDTEND;TZID=Europe/Berlin:20250310T163000\r\n"
                 "END:VEVENT\r\n");
  put_object("work", "review",
             berlin +
                 "BEGIN:VEVENT\r\nUID:review\r\nDTSTAMP:20250101T000000Z\r\nSUMMARY:Review\r\n"
                 "DTSTART;TZID=Europe/Berlin:20250311T110000\r\nDTEND;TZID=Europe/Berlin:20250311T120000\r\n"
                 "END:VEVENT\r\n");
  put_event("work", "launch",
            "SUMMARY:Launch\r\nDTSTART;VALUE=DATE-TIME:20250310T020000Z\r\nDTEND;VALUE=DATE-TIME:20250310T030000Z\r\n");
  put_event("work", "holiday", "SUMMARY:Holiday\r\nDTSTART;VALUE=DATE:20250311\r\nDTEND;VALUE=DATE:20250312\r\n");
  put_event("work", "later", "SUMMARY:Later\r\nDTSTART:20250420T090000Z\r\nDTEND:20250420T100000Z\r\n");

  const core::FakeClock monday{core::WallTime{std::chrono::seconds(1741564800)}};  // 2025-03-10T00:00:00Z
  auto read = fetch_caldav(base() + "/", "alice", "s3cret", monday);
  ASSERT_TRUE(read.has_value()) << read.error();
  std::vector<std::string> items;
  for (const auto& i : read->items) items.push_back(*i.start + " " + i.title + " | " + i.detail.value_or("-"));
  EXPECT_THAT(items, ElementsAre("2025-03-10T10:00:00+08:00 Launch | Work",
                                 "2025-03-10T23:00:00+08:00 Standup moved | Room 2", "2025-03-11 Holiday | Work",
                                 "2025-03-11T18:00:00+08:00 Review | Work", "2025-03-17T17:00:00+08:00 Standup | Work",
                                 "2025-03-18T17:00:00+08:00 Standup | Work"));

  const std::vector<ContextSource> sources{{"CalDAV", read->items, {}}};
  const auto block = build_connector_context("x", sources, monday.wall_now());
  ASSERT_TRUE(block.has_value());
  std::vector<std::string> schedule;
  std::size_t at = block->find("近期日程：\n");
  ASSERT_NE(at, std::string::npos) << *block;
  at += std::string_view("近期日程：\n").size();
  while (at < block->size() && block->compare(at, 2, "- ") == 0) {
    const std::size_t end = std::min(block->find('\n', at), block->size());
    schedule.push_back(block->substr(at, end - at));
    at = end + 1;
  }
  EXPECT_THAT(schedule, ElementsAre("- 03-10 10:00 Launch（Work）", "- 03-10 23:00 Standup moved（Room 2）",
                                    "- 03-11 全天 Holiday（Work）", "- 03-11 18:00 Review（Work）"));
}
