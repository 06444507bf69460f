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
#include "connectors/service_http.hpp"
#include "platform/testing/x_session.hpp"
#include "support/env.hpp"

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
    for (int i = 0; i < 200 && !accepts(port_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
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
  void put_event(const std::string& calendar, const std::string& uid, const std::string& lines) {
    const std::string ics = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\nBEGIN:VEVENT\r\nUID:" + uid +
                            "\r\nDTSTAMP:20250101T000000Z\r\n" + lines + "END:VEVENT\r\nEND:VCALENDAR\r\n";
    ASSERT_EQ(send("PUT", "/alice/" + calendar + "/" + uid + ".ics", ics, "text/calendar"), 201) << uid;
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
