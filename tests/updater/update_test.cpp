// The update state file and its reminder count, the check's URL, the answer reader and the
// whole check against a scripted update server on 127.0.0.1.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>

#include "core/clock.hpp"
#include "settings/settings.hpp"
#include "support/env.hpp"
#include "support/log_capture.hpp"
#include "support/scripted_http_server.hpp"
#include "updater/check.hpp"
#include "updater/state.hpp"

namespace pelzan::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::EnvVar;
using testsupport::read_file;
using testsupport::write_file;
using Json = nlohmann::json;

// 2026-03-06 12:00 UTC, 21:00 in the test's zone (UTC+9).
constexpr std::chrono::sys_seconds kNoon = std::chrono::sys_days{std::chrono::year{2026} / 3 / 6} + 12h;

constexpr std::string_view kDefaultCompact =
    R"({"lastCheckDate":"","lastVersionChecked":"","remindCountToday":0,"downloadedFile":null,"downloadComplete":false})";

class UpdaterTest : public ::testing::Test {
 protected:
  fs::path root_ = testsupport::make_temp_dir("updater");
  EnvVar xdg_{"XDG_DATA_HOME", (root_ / "data").string()};
  EnvVar home_{"HOME", (root_ / "home").string()};
  EnvVar tz_{"TZ", "JST-9"};
  EnvVar update_url_{"PELZAN_UPDATE_URL", std::nullopt};
  EnvVar api_base_{"PELZAN_API_BASE", std::nullopt};
  std::shared_ptr<core::FakeClock> clock_ = std::make_shared<core::FakeClock>(kNoon);

  void SetUp() override {
    ::tzset();
    set_updater_clock(clock_);
    set_update_download_hints(std::nullopt);
  }
  void TearDown() override {
    set_updater_clock(nullptr);
    ::unsetenv("TZ");
    ::tzset();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  fs::path state_file() const { return root_ / "data" / "pelzan" / "User Data" / "update_state.json"; }
  void write_state(const std::string& text) { write_file(state_file(), text); }
  std::string state_text() const { return read_file(state_file()); }
  UpdateState state_on_disk() const {
    auto s = load_update_state();
    EXPECT_TRUE(s) << s.error();
    return s.value_or(UpdateState{});
  }
  static std::string record(std::string_view date, std::string_view version, int count) {
    return fmt::format(R"({{"lastCheckDate":"{}","lastVersionChecked":"{}","remindCountToday":{},"downloadedFile":null,"downloadComplete":false}})",
                       date, version, count);
  }
};

// ---- the state and the reminder count ------------------------------------------------------

TEST_F(UpdaterTest, NoFileAnswersTheDefaultAndTheFirstIncrementCreatesIt) {
  auto state = get_update_state();
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(json::to_text(*state), kDefaultCompact);
  EXPECT_FALSE(fs::exists(state_file()));

  EXPECT_EQ(increment_remind_count(), 1u);
  EXPECT_EQ(state_on_disk().last_check_date, "2026-03-06");
  EXPECT_EQ(state_on_disk().remind_count_today, 1u);
}

TEST_F(UpdaterTest, IncrementsCountWithinALocalDayAndRestartAfterLocalMidnight) {
  EXPECT_EQ(today_date_string(), "2026-03-06");
  EXPECT_EQ(increment_remind_count(), 1u);
  EXPECT_EQ(increment_remind_count(), 2u);
  // 23:59 local is still the same day; two minutes later it is the next one (14:01 UTC).
  clock_->set_wall(core::WallTime{kNoon + 2h + 59min});
  EXPECT_EQ(increment_remind_count(), 3u);
  clock_->set_wall(core::WallTime{kNoon + 3h + 1min});
  EXPECT_EQ(today_date_string(), "2026-03-07");
  EXPECT_EQ(increment_remind_count(), 1u);
  EXPECT_EQ(state_on_disk().last_check_date, "2026-03-07");
}

TEST_F(UpdaterTest, IncrementContinuesTheCountOfADayStampedByACheck) {
  write_state(record("2026-03-06", "0.3.0", 2));
  EXPECT_EQ(increment_remind_count(), 3u);
  EXPECT_EQ(state_on_disk().last_version_checked, "0.3.0");
}

TEST_F(UpdaterTest, ReaderRefusesBrokenFilesAndTheChangingCommandsStartFromTheDefault) {
  struct Case {
    const char* name;
    std::string text;
    const char* message_part;  // nothing: the file reads
  };
  const Case cases[] = {
      {"missing count", R"({"lastCheckDate":"","lastVersionChecked":"","downloadedFile":null,"downloadComplete":false})",
       "remindCountToday"},
      {"negative count", record("2026-03-06", "", -1), "integer `-1`, expected u32"},
      {"count above 32 bits", R"({"lastCheckDate":"","lastVersionChecked":"","remindCountToday":4294967296,"downloadComplete":false})",
       "expected u32"},
      {"repeated key", R"({"lastCheckDate":"a","lastCheckDate":"b","lastVersionChecked":"","remindCountToday":0,"downloadComplete":false})",
       "lastCheckDate"},
      {"not JSON", "{not json", ""},
      {"missing downloadedFile", R"({"lastCheckDate":"x","lastVersionChecked":"","remindCountToday":4294967295,"downloadComplete":true,"other":1})",
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_state(c.text);
    auto loaded = get_update_state();
    if (c.message_part == nullptr) {
      ASSERT_TRUE(loaded) << loaded.error();
      EXPECT_EQ(loaded->downloaded_file, std::nullopt);
      EXPECT_EQ(loaded->remind_count_today, 4294967295u);
      EXPECT_TRUE(loaded->download_complete);
      continue;
    }
    ASSERT_FALSE(loaded);
    EXPECT_TRUE(loaded.error().starts_with("Failed to parse update state: ")) << loaded.error();
    EXPECT_NE(loaded.error().find(c.message_part), std::string::npos) << loaded.error();
    ASSERT_TRUE(reset_remind_count());
    EXPECT_EQ(state_on_disk(), UpdateState{});
  }
}

TEST_F(UpdaterTest, FileFormIsTwoSpaceIndentedInTableOrder) {
  UpdateState state{"2026-03-06", "0.3.0", 2, std::nullopt, false};
  ASSERT_TRUE(save_update_state(state));
  EXPECT_EQ(state_text(),
            "{\n  \"lastCheckDate\": \"2026-03-06\",\n  \"lastVersionChecked\": \"0.3.0\",\n  \"remindCountToday\": 2,\n"
            "  \"downloadedFile\": null,\n  \"downloadComplete\": false\n}");
  state.downloaded_file = "/tmp/x";
  ASSERT_TRUE(save_update_state(state));
  EXPECT_NE(state_text().find("\"downloadedFile\": \"/tmp/x\""), std::string::npos);
  // Replaced whole, nothing left beside it.
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(state_file().parent_path())) ++files;
  EXPECT_EQ(files, 1u);
}

TEST_F(UpdaterTest, SaveReportsAFolderThatCannotBeMade) {
  // (A file at the data folder itself goes aside for a new folder: the folder above it is one
  // the program does not keep.)
  fs::remove_all(root_ / "data");
  write_file(root_ / "data", "a file where the folder should be");
  auto saved = save_update_state(UpdateState{});
  ASSERT_FALSE(saved);
  EXPECT_FALSE(saved.error().empty());
}

// ---- the check's address ---------------------------------------------------------------------

TEST_F(UpdaterTest, CheckUrlFromTheEnvironment) {
  const std::string builtin = std::string(settings::builtin_cloud_api_base());
  struct Case {
    std::optional<std::string> update_url, api_base;
    std::string url;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, builtin + "/v1/updates/linux/x86_64/0.2.55"},
      {"   ", "  https://api.example.test//  ", "https://api.example.test/v1/updates/linux/x86_64/0.2.55"},
      {std::nullopt, "http://127.0.0.1:9/base/", "http://127.0.0.1:9/base/v1/updates/linux/x86_64/0.2.55"},
      {std::nullopt, "http://updates.example.test", builtin + "/v1/updates/linux/x86_64/0.2.55"},
      {std::nullopt, "///", "/v1/updates/linux/x86_64/0.2.55"},
      {"http://127.0.0.1:9/check?x=1", "https://ignored.example.test", "http://127.0.0.1:9/check?x=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    update_url_.set(c.update_url);
    api_base_.set(c.api_base);
    EXPECT_EQ(update_check_url(), c.url);
  }
}

TEST_F(UpdaterTest, ABaseOfSlashesOnlyFailsToReachTheServerAndLeavesTheStateAlone) {
  api_base_.set("///");
  auto result = check_for_updates("en");
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("Failed to reach update server: ")) << result.error();
  EXPECT_FALSE(fs::exists(state_file()));
}

// ---- the answer ------------------------------------------------------------------------------

TEST_F(UpdaterTest, VersionsAgainstTheRunningBuild) {
  const Json flat = {{"url", "https://dl.example.test/p.bin"}, {"signature", "c2ln"}};
  struct Case {
    Json version;
    bool with_url;
    std::string outcome;  // "update X", "none" or the error text
  };
  const Case cases[] = {
      {"v0.2.56", true, "update 0.2.56"},
      {"vv0.3", true, "update 0.3"},
      {"0.2.55.0", true, "none"},
      {"0.2.55", true, "none"},
      {"0.2.55-beta.1", true, "none"},
      {"+1.0", true, "update +1.0"},
      {"0.2.55.+1", true, "update 0.2.55.+1"},
      {"0.2.54", false, "none"},
      {"0.2.4294967296.1", true, "none"},  // the big piece is dropped: 0.2.1
      {"9.0", false, "Platform linux-x86_64 not found in update response"},
      {2, true, "update response has no version"},
      {"V1.0", true, "none"},  // only a lowercase "v" is removed: "V1" does not read, so 0 < 0.2.55
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version.dump());
    Json answer = c.with_url ? flat : Json::object();
    answer["version"] = c.version;
    auto parsed = parse_update_response(answer, "0.2.55");
    std::string outcome = !parsed ? parsed.error() : *parsed ? "update " + (*parsed)->version : "none";
    EXPECT_EQ(outcome, c.outcome);
  }
}

TEST_F(UpdaterTest, ManifestMembersAndTheirFallbacks) {
  const std::string digest(64, 'a');
  struct Case {
    const char* name;
    Json answer;
    std::string outcome;  // the UpdateInfo's compact form or the error
  };
  const Case cases[] = {
      {"member mirrors and digest win",
       {{"version", "0.3.0"},
        {"mirrors", {"https://top.test/a"}},
        {"sha256", std::string(64, 'b')},
        {"platforms",
         {{"linux-x86_64",
           {{"url", "https://m.test/i"}, {"signature", "s"}, {"mirrors", {" https://m2.test/i ", 3, ""}}, {"sha256", digest}}}}}},
       R"({"version":"0.3.0","currentVersion":"0.2.55","date":"","notes":null,"url":"https://m.test/i","signature":"s","mirrors":["https://m2.test/i"],"sha256":")" +
           digest + "\"}"},
      {"empty member list takes the top level",
       {{"version", "v0.3.0"},
        {"date", "2026-03-01"},
        {"notes", "zh\n---\nen"},
        {"mirrors", {"https://top.test/a"}},
        {"platforms", {{"linux-x86_64", {{"url", "https://m.test/i"}, {"signature", "s"}, {"mirrors", Json::array()}}}}}},
       R"({"version":"0.3.0","currentVersion":"0.2.55","date":"2026-03-01","notes":"zh\n---\nen","url":"https://m.test/i","signature":"s","mirrors":["https://top.test/a"]})"},
      {"pub_date wins even when not text",
       {{"version", "1"}, {"pub_date", 5}, {"date", "d"}, {"url", "u"}, {"signature", "s"}, {"sha256", "xyz"}},
       R"({"version":"1","currentVersion":"0.2.55","date":"","notes":null,"url":"u","signature":"s"})"},
      {"other platform only", {{"version", "1"}, {"platforms", {{"windows-x86_64", {{"url", "u"}, {"signature", "s"}}}}}},
       "Platform linux-x86_64 not found in update response"},
      {"member without url", {{"version", "1"}, {"platforms", {{"linux-x86_64", {{"signature", "s"}}}}}},
       "platform entry has no url"},
      {"member without signature", {{"version", "1"}, {"platforms", {{"linux-x86_64", {{"url", "u"}}}}}},
       "platform entry has no signature"},
      {"flat url without signature falls to the manifest", {{"version", "1"}, {"url", "u"}}, "Platform linux-x86_64 not found in update response"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_update_response(c.answer, "0.2.55");
    std::string outcome = !parsed ? parsed.error() : *parsed ? json::to_text(**parsed) : "none";
    EXPECT_EQ(outcome, c.outcome);
  }
}

TEST_F(UpdaterTest, DigestsMustBeSixtyFourHexDigits) {
  const std::string upper = "ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789";
  std::string lower = upper;
  for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  EXPECT_EQ(update_sha256_from_json(Json{{"sha256", "  " + upper + "\t"}}), lower);
  EXPECT_EQ(update_sha256_from_json(Json{{"sha256", upper.substr(1)}}), std::nullopt);
  EXPECT_EQ(update_sha256_from_json(Json{{"sha256", upper.substr(1) + "g"}}), std::nullopt);
  EXPECT_EQ(update_sha256_from_json(Json{{"sha256", 7}}), std::nullopt);
  EXPECT_EQ(update_mirrors_from_json(Json{{"mirrors", "https://one.test"}}), std::vector<std::string>{});
}

// ---- the whole check -----------------------------------------------------------------------

class UpdateCheckTest : public UpdaterTest {
 protected:
  testsupport::ScriptedHttpServer server_{{}, {".*"}};
  void SetUp() override {
    UpdaterTest::SetUp();
    update_url_.set(server_.base() + "/v1/updates/linux/x86_64/0.2.55");
  }
  std::expected<std::optional<UpdateInfo>, std::string> check() { return check_for_updates("zh-CN"); }
};

TEST_F(UpdateCheckTest, FlatAnswerOffersTheUpdateAndKeepsItsHints) {
  static testsupport::LogCapture& capture = testsupport::process_log_capture({"pelzan::updater"});
  testsupport::LogLines lines(capture, "pelzan::updater");
  const std::string upper(64, 'C');
  server_.push(200, Json{{"version", "v0.2.56"},
                         {"url", "https://dl.test/pelzan.bin"},
                         {"signature", "c2ln"},
                         {"mirrors", {"https://m1.test/pelzan.bin", "  "}},
                         {"sha256", upper}}
                        .dump());
  write_state(record("2026-03-06", "", 2));
  auto result = check();
  ASSERT_TRUE(result) << result.error();
  ASSERT_TRUE(*result);
  EXPECT_EQ((*result)->version, "0.2.56");
  EXPECT_EQ((*result)->sha256, std::string(64, 'c'));

  auto hint = update_download_hint("https://dl.test/pelzan.bin");
  ASSERT_TRUE(hint);
  EXPECT_EQ(hint->mirrors, std::vector<std::string>{"https://m1.test/pelzan.bin"});
  EXPECT_EQ(hint->sha256, std::string(64, 'c'));
  EXPECT_EQ(update_download_hint_count(), 1u);

  const UpdateState state = state_on_disk();
  EXPECT_EQ(state.last_check_date, "2026-03-06");
  EXPECT_EQ(state.last_version_checked, "0.2.56");
  EXPECT_EQ(state.remind_count_today, 2u);  // same day: the count stays

  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/v1/updates/linux/x86_64/0.2.55");
  auto agent = requests[0].headers.find("user-agent");
  ASSERT_NE(agent, requests[0].headers.end());
  EXPECT_EQ(agent->second, "pelzan-Updater");

  EXPECT_TRUE(lines.has("[UpdaterV2] Checking for updates... language=zh-CN"));
  EXPECT_TRUE(lines.has("[UpdaterV2] Update endpoint: " + server_.base() + "/v1/updates/linux/x86_64/0.2.55"));
  EXPECT_TRUE(lines.has("[UpdaterV2] Update available: 0.2.55 -> 0.2.56 (https://dl.test/pelzan.bin)"));
}

TEST_F(UpdateCheckTest, ANewDayCheckStartsANewReminderCount) {
  write_state(record("2026-03-05", "0.2.56", 3));
  server_.push(204, "");
  auto result = check();
  ASSERT_TRUE(result) << result.error();
  EXPECT_FALSE(*result);
  EXPECT_EQ(state_on_disk(), (UpdateState{"2026-03-06", "0.2.56", 0, std::nullopt, false}));
  EXPECT_EQ(increment_remind_count(), 1u);
}

TEST_F(UpdateCheckTest, AnswersAndWhatTheyLeaveBehind) {
  const std::string offer =
      Json{{"version", "0.3.0"}, {"platforms", {{"linux-x86_64", {{"url", "https://dl.test/a"}, {"signature", "s"}}}}}}.dump();
  const std::string stale = record("2026-03-01", "0.2.9", 1);
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string before;    // state file before ("" none)
    std::string outcome;   // "update", "none" or the error text (a prefix)
    bool saved;            // the file changed, stamped with today's date
    std::size_t hints;     // entries of the registry afterwards (it held one before)
  };
  const Case cases[] = {
      {"manifest offer", 200, offer, stale, "update", true, 1},
      {"204", 204, "", stale, "none", true, 1},
      {"204 over a corrupt file", 204, "", "{corrupt", "none", true, 1},
      {"same version", 200, R"({"version":"0.2.55","url":"u","signature":"s"})", stale, "none", true, 0},
      {"404", 404, "missing", stale, "HTTP error from update server: 404 Not Found", false, 1},
      {"599", 599, "", stale, "HTTP error from update server: 599 <unknown status code>", false, 1},
      {"not JSON", 200, "<html>", stale, "Failed to parse update response: ", false, 1},
      {"no version", 200, R"({"url":"u"})", stale, "update response has no version", false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_update_download_hints(std::make_pair(std::string("https://old.test/x"), UpdateDownloadHint{}));
    write_state(c.before);
    testsupport::ScriptedHttpServer server({}, {".*"});  // a script of its own: one reply
    server.push(c.status, c.body);
    update_url_.set(server.base() + "/check");
    auto result = check();
    std::string outcome = !result ? result.error() : *result ? "update" : "none";
    EXPECT_TRUE(outcome.starts_with(c.outcome)) << outcome;
    if (c.saved) {
      const UpdateState state = state_on_disk();
      EXPECT_EQ(state.last_check_date, "2026-03-06");
      if (c.before == "{corrupt") {
        EXPECT_EQ(state, (UpdateState{"2026-03-06", "", 0, std::nullopt, false}));
      }
      if (outcome == "update") {
        EXPECT_EQ(state.last_version_checked, "0.3.0");
      }
    } else {
      EXPECT_EQ(state_text(), c.before);
    }
    EXPECT_EQ(update_download_hint_count(), c.hints);
    if (outcome == "update") {
      EXPECT_TRUE(update_download_hint("https://dl.test/a"));
    }
  }
}

TEST_F(UpdateCheckTest, UnreachableServerLeavesTheStateUntouched) {
  const std::string before = record("2026-03-01", "", 1);
  write_state(before);
  update_url_.set("http://127.0.0.1:1/v1/updates");
  auto result = check();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("Failed to reach update server: ")) << result.error();
  EXPECT_EQ(state_text(), before);
}

}  // namespace
}  // namespace pelzan::updater
