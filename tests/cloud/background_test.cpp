// The usage-event upload against the fake cloud's telemetry sink (the window, the cursor file,
// the key list, the skipped lines, the failures) and the background cloud task in virtual time.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "cloud/background.hpp"
#include "dictation/event_log.hpp"
#include "memory/memory.hpp"
#include "settings/settings.hpp"
#include "support.hpp"
#include "support/hang_guard.hpp"
#include "support/wait.hpp"

namespace pelzan::cloud::testing {
namespace {

using testsupport::ScriptedReply;

// A logged dictation event of about `size` bytes (the padding is in `text`, never uploaded).
std::string event_line(int n, std::size_t size = 0) {
  std::string line = R"({"id":"e)" + std::to_string(n) + R"(","ts":)" + std::to_string(1000 + n) +
                     R"(,"kind":"dictation","sessionId":"s1","selectionChars":5,"text":")";
  if (line.size() + 3 < size) line.append(size - line.size() - 3, 'x');
  return line + "\"}\n";
}

class Upload : public CloudTest {
 protected:
  void SetUp() override {
    CloudTest::SetUp();
    set_telemetry(true);
  }
  void set_telemetry(bool on) {
    auto s = settings::load_settings();
    s.telemetry_enabled = on;
    s.install_id = "install-1";
    ASSERT_TRUE(settings::save_settings(s));
  }
  fs::path log_file() const { return app_data_ / std::string(dictation::kEventLogFileName); }
  fs::path cursor_file() const { return app_data_ / std::string(kTelemetryCursorFileName); }
  void append(const std::string& text) {
    std::ofstream out(log_file(), std::ios::binary | std::ios::app);
    out << text;
  }
  std::uint64_t log_size() const { return fs::file_size(log_file()); }
  std::vector<std::string> sent_ids() const {
    std::vector<std::string> ids;
    for (const auto& e : cloud_.telemetry_events()) ids.push_back(e.value("id", std::string()));
    return ids;
  }
};

TEST_F(Upload, ATenMebibyteLogGoesFourMebibytesAtATime) {
  std::string text;
  int n = 0;
  while (text.size() < 10u * 1024 * 1024) text += event_line(n++, 2000);
  append(text);
  // The end of the last complete line within the first window.
  const std::uint64_t first_end = text.rfind('\n', kTelemetryWindowBytes - 1) + 1;
  const auto first_count = static_cast<std::size_t>(std::count(text.begin(), text.begin() + first_end, '\n'));

  auto sent = upload_usage_events(cloud_account());
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(*sent, first_count);
  EXPECT_EQ(read_telemetry_cursor(), first_end);
  EXPECT_EQ(read_file(cursor_file()), std::to_string(first_end));
  const auto batches = cloud_.requests_to(std::string(kTelemetryPath));
  EXPECT_EQ(batches.size(), (first_count + 199) / 200);
  EXPECT_EQ(nlohmann::json::parse(batches[0].body)["events"].size(), 200u);

  std::size_t total = *sent;
  for (int pass = 0; pass < 3 && read_telemetry_cursor() < log_size(); ++pass) {
    auto more = upload_usage_events(cloud_account());
    ASSERT_TRUE(more) << more.error();
    total += *more;
  }
  EXPECT_EQ(read_telemetry_cursor(), log_size());
  EXPECT_EQ(total, static_cast<std::size_t>(n));
  const auto ids = sent_ids();
  ASSERT_EQ(ids.size(), static_cast<std::size_t>(n));
  for (int i = 0; i < n; i += 997) EXPECT_EQ(ids[i], "e" + std::to_string(i));
  // Nothing new: nothing sent.
  cloud_.clear_requests();
  EXPECT_EQ(upload_usage_events(cloud_account()), 0u);
  EXPECT_TRUE(cloud_.requests().empty());
}

TEST_F(Upload, EventsAreCutToTheKeyListAndSkippedLinesAreStillPassed) {
  const std::string text =
      R"({"kind":"candidate_pick","candidateRank":2,"text":"secret words","noUpload":false})"
      "\n"
      R"({"kind":"dictation","text":"private","noUpload":true})"
      "\n"
      R"({"id":"no-kind","ts":1})"
      "\n"
      R"({"id":"num","kind":7})"
      "\n"
      "not json\n"
      "\n"
      R"([{"kind":"x"}])"
      "\r\n"
      R"({"id":"last","kind":"select","ts":5,"outcome":null,"appBundle":"gedit","latencyMs":12.5,"extra":{"a":1}})"
      "\r\n";
  append(text);
  auto sent = upload_usage_events(cloud_account());
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(*sent, 2u);
  const auto events = cloud_.telemetry_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], (nlohmann::json{{"kind", "candidate_pick"}, {"candidateRank", 2}}));
  EXPECT_EQ(events[1], (nlohmann::json{{"id", "last"}, {"kind", "select"}, {"ts", 5}, {"appBundle", "gedit"},
                                       {"latencyMs", 12.5}}));
  EXPECT_EQ(read_telemetry_cursor(), text.size());
}

// A FIFO or another account's file at the log's path has nothing to send: the upload answers
// at once and leaves it as it is.
TEST_F(Upload, WhatIsNotTheUsersLogFileSendsNothing) {
  for (const bool fifo : {true, false}) {
    SCOPED_TRACE(fifo ? "a FIFO" : "another account's file");
    fs::remove_all(log_file());
    if (fifo) {
      ASSERT_EQ(::mkfifo(log_file().c_str(), 0600), 0);
    } else {
      append(event_line(1));
      ASSERT_EQ(::chown(log_file().c_str(), 65534, 65534), 0);
    }
    cloud_.clear_requests();
    std::expected<std::size_t, std::string> sent = std::unexpected(std::string("not run"));
    ASSERT_TRUE(testsupport::answers_within([&] { sent = upload_usage_events(cloud_account()); }, {log_file()}))
        << "the upload blocked";
    ASSERT_TRUE(sent) << sent.error();
    EXPECT_EQ(*sent, 0u);
    EXPECT_TRUE(cloud_.requests_to(std::string(kTelemetryPath)).empty());
    EXPECT_EQ(fs::symlink_status(log_file()).type(), fifo ? fs::file_type::fifo : fs::file_type::regular);
  }
}

TEST_F(Upload, AGarbageOrTooLargeCursorStartsAtZero) {
  append(event_line(1) + event_line(2));
  for (const std::string cursor : {"garbage", "99999999", "-3", " +0 \n"}) {
    write_file(cursor_file(), cursor);
    cloud_.clear_requests();
    auto sent = upload_usage_events(cloud_account());
    ASSERT_TRUE(sent) << sent.error();
    EXPECT_EQ(*sent, 2u) << cursor;
    EXPECT_EQ(read_telemetry_cursor(), log_size()) << cursor;
  }
}

TEST_F(Upload, TelemetryOffStillMovesTheCursorAndSendsNothing) {
  set_telemetry(false);
  append(event_line(1) + event_line(2));
  ASSERT_EQ(upload_usage_events(cloud_account()), 0u);
  EXPECT_TRUE(cloud_.requests().empty());
  EXPECT_EQ(read_telemetry_cursor(), log_size());
  set_telemetry(true);
  append(event_line(3));
  ASSERT_EQ(upload_usage_events(cloud_account()), 1u);
  EXPECT_EQ(sent_ids(), std::vector<std::string>{"e3"});
}

TEST_F(Upload, FailuresKeepTheCursor) {
  append(event_line(1));
  write_file(cursor_file(), "0");
  cloud_.telemetry_status = 503;
  auto refused = upload_usage_events(cloud_account());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "telemetry upload failed: 503 Service Unavailable");
  EXPECT_EQ(read_file(cursor_file()), "0");

  // A 401 leaves the session alone.
  sign_in_as("me@example.com");
  cloud_.telemetry_status = 401;
  EXPECT_EQ(upload_usage_events(cloud_account()).error(), "telemetry upload failed: 401 Unauthorized");
  EXPECT_TRUE(load_cloud_session());
  EXPECT_TRUE(fs::exists(session_file()));

  // Nobody listens.
  CloudAccount unreachable(CloudAccount::Options{.api_base = [] { return std::string("http://127.0.0.1:9"); }});
  auto lost = upload_usage_events(unreachable);
  ASSERT_FALSE(lost);
  EXPECT_FALSE(lost.error().empty());
  EXPECT_EQ(read_file(cursor_file()), "0");

  cloud_.telemetry_status = 200;
  EXPECT_EQ(upload_usage_events(cloud_account()), 1u);
}

TEST_F(Upload, TheBearerGoesOnlyWhileSignedIn) {
  append(event_line(1));
  ASSERT_EQ(upload_usage_events(cloud_account()), 1u);
  const std::string token = sign_in_as("me@example.com");
  append(event_line(2));
  ASSERT_EQ(upload_usage_events(cloud_account()), 1u);
  const auto requests = cloud_.requests_to(std::string(kTelemetryPath));
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("X-Pelzan-Install"), "install-1");
  EXPECT_FALSE(requests[0].has_header("Authorization"));
  EXPECT_EQ(requests[1].header("X-Pelzan-Install"), "install-1");
  EXPECT_EQ(requests[1].header("Authorization"), "Bearer " + token);
}

TEST_F(Upload, ALineLongerThanTheWindowIsPassedOnceComplete) {
  const std::string huge(5u * 1024 * 1024, 'y');
  append(event_line(1) + R"({"kind":"dictation","text":")" + huge.substr(0, huge.size() / 2));
  // Its "\n" is not written yet: the first event goes, the long line waits.
  ASSERT_EQ(upload_usage_events(cloud_account()), 1u);
  const auto after_first = read_telemetry_cursor();
  EXPECT_EQ(upload_usage_events(cloud_account()), 0u);
  EXPECT_EQ(read_telemetry_cursor(), after_first);
  append(huge.substr(huge.size() / 2) + "\"}\n" + event_line(2) + event_line(3));
  for (int pass = 0; pass < 3 && read_telemetry_cursor() < log_size(); ++pass)
    ASSERT_TRUE(upload_usage_events(cloud_account()));
  EXPECT_EQ(read_telemetry_cursor(), log_size());
  EXPECT_EQ(sent_ids(), (std::vector<std::string>{"e1", "e2", "e3"}));
}

TEST_F(Upload, AMissingLogSendsNothing) {
  EXPECT_EQ(upload_usage_events(cloud_account()), 0u);
  EXPECT_TRUE(cloud_.requests().empty());
  EXPECT_FALSE(fs::exists(cursor_file()));
}

// The account refresh of a cycle: on cycles 0, 8, 16, … and whenever no record is cached.
TEST_F(Upload, TheAccountIsRefreshedEveryEighthCycleOrWithoutARecord) {
  memory::reset_memory_store_for_tests();
  sign_in_as("me@example.com");
  auto me_requests = [&] { return cloud_.requests_to("/v1/me").size(); };
  std::vector<std::uint64_t> fetched;
  for (std::uint64_t cycle = 0; cycle <= 9; ++cycle) {
    const auto before = me_requests();
    run_cloud_cycle(h().app(), cloud_account(), cycle);
    if (me_requests() > before) fetched.push_back(cycle);
  }
  EXPECT_EQ(fetched, (std::vector<std::uint64_t>{0, 8}));
  cloud_account().clear_account_record();
  run_cloud_cycle(h().app(), cloud_account(), 3);
  EXPECT_EQ(me_requests(), 3u);
  memory::reset_memory_store_for_tests();
}

class CloudTask : public CloudTest {
 protected:
  bool with_shell() const override { return true; }
};

TEST_F(CloudTask, StartedBySetupItRunsAtTwentySecondsThenEveryFourMinutes) {
  memory::reset_memory_store_for_tests();
  // The task waits for its first cycle.
  ASSERT_TRUE(cloud_clock_->await_waiters(1));
  sign_in_as("me@example.com");
  cloud_clock_->advance(core::Millis{19'999});
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(cloud_task_->cycles(), 0u);
  cloud_clock_->advance(core::Millis{1});
  (void)pelzan::testsupport::wait_until_true([&] { return cloud_task_->cycles() >= 1; });
  ASSERT_EQ(cloud_task_->cycles(), 1u);
  EXPECT_EQ(cloud_.requests_to("/v1/me").size(), 1u);
  EXPECT_EQ(cloud_.requests_to("/v1/memory/items").size(), 0u);  // memory sync is off
  ASSERT_TRUE(cloud_clock_->await_waiters(1));
  cloud_clock_->advance(core::Millis{239'999});
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(cloud_task_->cycles(), 1u);
  cloud_clock_->advance(core::Millis{1});
  (void)pelzan::testsupport::wait_until_true([&] { return cloud_task_->cycles() >= 2; });
  EXPECT_EQ(cloud_task_->cycles(), 2u);
  // The record is cached: cycle 1 does not ask again.
  EXPECT_EQ(cloud_.requests_to("/v1/me").size(), 1u);
  memory::reset_memory_store_for_tests();
}

}  // namespace
}  // namespace pelzan::cloud::testing
