// The usage event log: whole sorted lines under concurrent writers, the base members, the
// telemetry mark, pelzan_event's side effects, the blanks check and the keyboard-fallback rule.
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "dictation/metrics.hpp"
#include "support.hpp"
#include "support/hang_guard.hpp"

namespace pelzan::dictation::testing {
namespace {

class EventLogTest : public ReviewTest {
 protected:
  std::shared_ptr<core::FakeClock> clock_ = std::make_shared<core::FakeClock>();
  void SetUp() override {
    ReviewTest::SetUp();
    set_event_clock(clock_);
  }
  void advance(int ms) { clock_->advance(std::chrono::milliseconds(ms)); }
  std::vector<Json> lines() { return read_lines(events_file()); }
};

bool keys_sorted(const std::string& line) {
  // Compact objects with string keys: the keys in the text must be in ascending byte order.
  auto j = nlohmann::ordered_json::parse(line);
  std::string prev;
  for (auto& [k, v] : j.items()) {
    if (!prev.empty() && !(prev < k)) return false;
    prev = k;
  }
  return true;
}

TEST_F(EventLogTest, EightWritersGiveWholeSortedLines) {
  (void)begin_dictation_record("chat", false, 0);
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; ++t)
    writers.emplace_back([t] {
      const std::string pad(700 + t * 300, static_cast<char>('a' + t));  // long lines
      for (int i = 0; i < 150; ++i) {
        if (i % 2)
          record_dictation_event("dictation", Json{{"selectionChars", i}, {"zz", pad}});
        else
          (void)append_event_log_in(config::app_data_dir().value(), Json{{"type", "edit"}, {"pad", pad}, {"n", i}});
      }
    });
  for (auto& w : writers) w.join();
  std::istringstream in(read_file(events_file()));
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    ASSERT_TRUE(Json::accept(line)) << "a mixed line: " << line.substr(0, 80);
    EXPECT_TRUE(keys_sorted(line)) << line.substr(0, 120);
    EXPECT_EQ(line.find(' '), std::string::npos);
    ++count;
  }
  EXPECT_EQ(count, 8 * 150);
}

// What is not the user's regular file at the log's path costs the statistics only: every
// command answers, the thing at the path is left as it is, and the cause is logged once.
TEST_F(EventLogTest, WhatIsNotTheUsersFileAtThePathCostsTheStatisticsOnly) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "not a regular file"},
      {"a folder", [](const fs::path& p) { fs::create_directory(p); }, "Is a directory (os error 21)"},
      {"another account's file",
       [](const fs::path& p) {
         testsupport::write_file(p, "{\"kind\":\"dictation\"}\n");
         ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
       },
       "owned by another account"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(events_file());
    reset_event_state_for_tests();
    reset_metrics_cache_for_tests();
    set_event_clock(clock_);
    c.make(events_file());
    const auto type = fs::symlink_status(events_file()).type();
    testsupport::LogLines logged(review_log(), "pelzan::commands::pelzan");
    std::expected<void, std::string> event, log;
    std::expected<std::string, std::string> metrics;
    ASSERT_TRUE(testsupport::answers_within(
        [&] {
          event = pelzan_event("dictation", Json{{"selectionChars", 3}});
          (void)pelzan_event("select", std::nullopt);
          log = append_event_log_in(data_, Json{{"type", "edit"}});
          metrics = pelzan_metrics();
        },
        {events_file()}))
        << "a command blocked on " << c.what;
    EXPECT_TRUE(event);
    ASSERT_FALSE(log);
    EXPECT_EQ(log.error(), events_file().string() + ": " + c.cause);
    ASSERT_TRUE(metrics) << metrics.error();
    EXPECT_EQ(Json::parse(*metrics)["all"]["dictations"], 0);
    EXPECT_EQ(fs::symlink_status(events_file()).type(), type) << "left as it was";
    EXPECT_EQ(logged.all(), std::vector<std::string>{"[pelzan] event write failed: " + events_file().string() + ": " +
                                                     c.cause})
        << "logged once, not once per event";
  }
  // Once the path is free again, events are written.
  fs::remove_all(events_file());
  ASSERT_TRUE(pelzan_event("dictation", std::nullopt));
  EXPECT_EQ(lines().size(), 1u);
}

TEST_F(EventLogTest, NothingIsAppendedPastTheBound) {
  {
    std::ofstream(events_file()) << "";
  }
  fs::resize_file(events_file(), kEventLogMaxBytes - 10);  // sparse
  testsupport::LogLines logged(review_log(), "pelzan::commands::pelzan");
  ASSERT_TRUE(pelzan_event("dictation", std::nullopt));
  ASSERT_TRUE(pelzan_event("dictation", std::nullopt));
  EXPECT_EQ(fs::file_size(events_file()), kEventLogMaxBytes - 10) << "never truncated, rotated or grown";
  EXPECT_EQ(logged.all(), std::vector<std::string>{"[pelzan] event write failed: " + events_file().string() +
                                                   ": larger than " + std::to_string(kEventLogMaxBytes) +
                                                   " bytes; nothing more is written to it"});
}

TEST_F(EventLogTest, BaseMembersAndTheTelemetryMark) {
  ASSERT_TRUE(pelzan_event("dictation", std::nullopt));
  auto e = lines().at(0);
  std::vector<std::string> keys;
  for (auto& [k, v] : e.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"appVersion", "id", "kind", "os", "sceneId", "sessionId", "ts"}));
  EXPECT_EQ(e["os"], "linux");
  EXPECT_EQ(e["appVersion"], "0.2.55");
  EXPECT_EQ(e["sessionId"], "");
  EXPECT_EQ(e["id"].get<std::string>().size(), 36u);
  EXPECT_EQ(e["ts"], clock_->unix_millis());

  write_settings(R"({"telemetryEnabled": false})");
  const auto session = begin_dictation_record("email", false, 0);
  ASSERT_TRUE(pelzan_event("select", Json{{"note", nullptr}, {"os", "mine"}}));
  ASSERT_TRUE(append_event_log_in(data_, Json{{"type", "tone"}, {"x", nullptr}, {"ts", 5}}));
  ASSERT_TRUE(append_event_log_in(data_, Json::array({1, 2})));
  auto all = lines();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[1]["noUpload"], true);
  EXPECT_EQ(all[1]["sessionId"], session);
  EXPECT_EQ(all[1]["sceneId"], "email");
  EXPECT_EQ(all[1]["os"], "mine");            // a caller's member replaces a base one
  EXPECT_FALSE(all[1].contains("note"));      // nulls of the fields are dropped
  EXPECT_EQ(all[2], (Json{{"ts", 5}, {"type", "tone"}, {"x", nullptr}}));  // free-form: nulls kept, no mark
  EXPECT_EQ(all[3], (Json{{"ts", clock_->unix_millis()}}));
}

TEST_F(EventLogTest, UnknownKindsWriteNothing) {
  auto r = pelzan_event("Select", Json::object());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "unknown kind Select");
  record_dictation_event("typo", Json::object());
  EXPECT_TRUE(logged("[pelzan] unknown event kind typo"));
  EXPECT_FALSE(fs::exists(events_file()));
}

TEST_F(EventLogTest, PickFixTimes) {
  ASSERT_TRUE(pelzan_event("select", std::nullopt));
  advance(2500);
  ASSERT_TRUE(pelzan_event("candidate_pick", Json{{"candidateRank", 0}, {"fixMs", 1}}));
  ASSERT_TRUE(pelzan_event("candidate_pick", Json{{"candidateRank", 1}}));
  ASSERT_TRUE(pelzan_event("candidate_pick", Json{{"fixMs", 7}}));
  auto all = lines();
  EXPECT_EQ(all[1]["fixMs"], 2500);
  EXPECT_FALSE(all[2].contains("fixMs"));
  EXPECT_EQ(all[3]["fixMs"], 7);
  EXPECT_FALSE(is_pick_shown());
}

TEST_F(EventLogTest, BlanksEventsAreCheckedAndReduced) {
  struct Case {
    Json fields;
    bool written;
  } cases[] = {
      {{{"blanksProduced", 3}, {"blanksShown", 3}, {"blanksChanged", 0}, {"outcome", "confirm"}}, false},
      {{{"blanksProduced", 2}, {"blanksShown", 1}, {"blanksChanged", 2}, {"outcome", "cancel"}}, false},
      {{{"blanksProduced", 1}, {"blanksShown", 2}, {"blanksChanged", 0}, {"outcome", "cancel"}}, false},
      {{{"blanksProduced", 2}, {"blanksShown", 1}, {"blanksChanged", 1}, {"outcome", "maybe"}}, false},
      {{{"blanksProduced", -1}, {"blanksShown", 0}, {"blanksChanged", 0}, {"outcome", "cancel"}}, false},
      {{{"blanksProduced", 4}, {"blanksShown", 2}, {"blanksChanged", 1}, {"outcome", "confirm"}, {"extra", 1}}, true},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    fs::remove(events_file(), ec);
    record_dictation_event("blanks", c.fields);
    EXPECT_EQ(fs::exists(events_file()), c.written) << c.fields.dump();
  }
  auto e = lines().at(0);
  EXPECT_FALSE(e.contains("extra"));
  EXPECT_EQ(e["blanksProduced"], 4);
  EXPECT_EQ(e["outcome"], "confirm");
}

std::string key(int raw, const char* type = "down") {
  return Json{{"keycode", "Backspace"}, {"rawCode", raw}, {"eventType", type}}.dump();
}

TEST_F(EventLogTest, KeyboardFallbackRule) {
  auto fallbacks = [&] {
    if (!fs::exists(events_file())) return 0;
    int n = 0;
    for (auto& e : lines()) n += e["kind"] == "keyboard_fallback";
    return n;
  };
  // A delivery: a new record and the 1500 ms watch.
  (void)begin_dictation_record("default", false, 0);
  arm_fallback_watch(1500);
  advance(1000);
  on_key_event_fallback(key(8));
  EXPECT_EQ(fallbacks(), 0) << "inside the watch";
  advance(1000);
  on_key_event_fallback(key(8, "up"));
  on_key_event_fallback(key(13));
  on_key_event_fallback("not json");
  EXPECT_EQ(fallbacks(), 0);
  on_key_event_fallback(key(46));
  EXPECT_EQ(fallbacks(), 1);
  EXPECT_TRUE(logged("[pelzan] keyboard fallback detected"));
  on_key_event_fallback(key(8));
  EXPECT_EQ(fallbacks(), 1) << "once per record";

  // 30.000 s after the last activity still counts; 31 s does not.
  (void)begin_dictation_record("default", false, 0);
  advance(30'000);
  on_key_event_fallback(key(8));
  EXPECT_EQ(fallbacks(), 2);
  (void)begin_dictation_record("default", false, 0);
  advance(31'000);
  on_key_event_fallback(key(8));
  EXPECT_EQ(fallbacks(), 2);

  // With the pick shown it is a pick fix, not a fallback.
  (void)begin_dictation_record("default", false, 0);
  mark_pick_shown();
  on_key_event_fallback(key(8));
  EXPECT_EQ(fallbacks(), 2);
  (void)take_pick_shown_ms();

  // Delivered into process 4242: only keys while that process has the foreground count.
  (void)begin_dictation_record("default", true, 4242);
  desk_->foreground = std::nullopt;  // our own window
  on_key_event_fallback(key(8));
  desk_->foreground = 17;
  on_key_event_fallback(key(8));
  EXPECT_EQ(fallbacks(), 2);
  desk_->foreground = 4242;
  on_key_event_fallback(key(8));
  EXPECT_EQ(fallbacks(), 3);
}

}  // namespace
}  // namespace pelzan::dictation::testing
