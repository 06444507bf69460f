#include "config/log_settings.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <spdlog/spdlog.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "config/paths.hpp"
#include "config_base/test_env.hpp"
#include "support/hang_guard.hpp"

namespace fs = std::filesystem;
using namespace pelzan::config;
using pelzan::testenv::read_file;
using pelzan::testenv::write_file;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// "[dddd-dd-dd][dd:dd:dd][target][LEVEL] message"
bool has_layout(const std::string& line, const std::string& target) {
  const std::string stamp = "[dddd-dd-dd][dd:dd:dd]";
  if (line.size() < stamp.size()) return false;
  for (std::size_t i = 0; i < stamp.size(); ++i) {
    if (stamp[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(line[i])) : line[i] != stamp[i]) return false;
  }
  std::string_view rest = std::string_view(line).substr(stamp.size());
  const std::string head = "[" + target + "][";
  if (!rest.starts_with(head)) return false;
  rest.remove_prefix(head.size());
  for (std::string_view level : {"ERROR", "WARN", "INFO", "DEBUG", "TRACE"}) {
    if (rest.starts_with(std::string(level) + "] ")) return true;
  }
  return false;
}

class LogSettingsTest : public pelzan::testenv::TempProfile {
 protected:
  void SetUp() override {
    store_log_level(LogLevel::Info);
    set_config_file_secrets_hook(nullptr);
    ASSERT_TRUE(init_logging({.logs_dir = {}, .console_filter = std::nullopt, .console = false}));
  }
  void TearDown() override {
    shutdown_logging();
    set_config_file_secrets_hook(nullptr);
    store_log_level(LogLevel::Info);
    pelzan::testenv::TempProfile::TearDown();
  }
  fs::path log_file() const { return user_data() / "logs" / "pelzan.log"; }
  std::string log_text() const { return read_file(log_file()); }
  fs::path config_file() const { return user_data() / "config.json"; }
};

TEST(LogLevelWords, ParseIgnoresCaseOnlyAndNamesArePrinted) {
  struct Case {
    const char* word;
    std::optional<LogLevel> level;
  };
  for (const Case& c : {Case{"trace", LogLevel::Trace}, Case{"DEBUG", LogLevel::Debug}, Case{"Info", LogLevel::Info},
                        Case{"WARN", LogLevel::Warn}, Case{"error", LogLevel::Error}, Case{" warn", std::nullopt},
                        Case{"warn ", std::nullopt}, Case{"warning", std::nullopt}, Case{"verbose", std::nullopt},
                        Case{"", std::nullopt}, Case{"err", std::nullopt}}) {
    EXPECT_EQ(parse_log_level(c.word), c.level) << "'" << c.word << "'";
  }
  EXPECT_EQ(log_level_name(LogLevel::Warn), "Warn");
  EXPECT_EQ(log_level_word(LogLevel::Warn), "warn");
}

TEST(LogLevelWords, ConfiguredWordAppliesOnlyWhenItNamesALevel) {
  store_log_level(LogLevel::Info);
  for (std::optional<std::string> word : {std::optional<std::string>{}, std::optional<std::string>{"verbose"}}) {
    apply_configured_log_level(word);
    EXPECT_EQ(get_log_level(), "info");
  }
  apply_configured_log_level("warn");
  EXPECT_EQ(get_log_level(), "warn");
  store_log_level(LogLevel::Info);
}

TEST(LogLevelWords, FilterPassesRecordsAtLeastAsSevere) {
  using spdlog::level::level_enum;
  const level_enum all[] = {spdlog::level::trace, spdlog::level::debug, spdlog::level::info, spdlog::level::warn,
                            spdlog::level::err, spdlog::level::critical};
  for (LogLevel current : {LogLevel::Trace, LogLevel::Debug, LogLevel::Info, LogLevel::Warn, LogLevel::Error}) {
    store_log_level(current);
    for (level_enum record : all) {
      const bool expected = static_cast<int>(record) >= static_cast<int>(current);
      EXPECT_EQ(log_level_filter(record), expected) << log_level_word(current) << " vs " << static_cast<int>(record);
    }
  }
  store_log_level(LogLevel::Info);
}

TEST(LogLineLayout, DateAndTimeAreUtcInBrackets) {
  pelzan::testenv::EnvVar tz("TZ", "CST-8");
  tzset();
  const auto t = std::chrono::system_clock::from_time_t(86399);  // 1970-01-01 23:59:59 UTC
  EXPECT_EQ(format_log_line(t, "pelzan::config", spdlog::level::warn, "hi there"),
            "[1970-01-01][23:59:59][pelzan::config][WARN] hi there");
  EXPECT_EQ(format_log_line(t, "x", spdlog::level::critical, ""), "[1970-01-01][23:59:59][x][ERROR] ");
}

TEST_F(LogSettingsTest, FileLinesFollowTheLayoutAndTheCurrentLevel) {
  auto log = log_target("pelzan::audio");
  store_log_level(LogLevel::Warn);
  log->info("hidden info");
  log->warn("[Capture] shown warn");
  log->error("shown error");
  const auto lines = lines_of(log_text());
  ASSERT_EQ(lines.size(), 2u) << log_text();
  for (const auto& line : lines) EXPECT_TRUE(has_layout(line, "pelzan::audio")) << line;
  EXPECT_THAT(lines[0], HasSubstr("[pelzan::audio][WARN] [Capture] shown warn"));
  EXPECT_THAT(lines[1], HasSubstr("[ERROR] shown error"));
}

TEST_F(LogSettingsTest, RecordsBeforeSetUpAreDropped) {
  shutdown_logging();
  log_target("pelzan")->error("before set-up");
  ASSERT_TRUE(init_logging({.logs_dir = {}, .console_filter = std::nullopt, .console = false}));
  spdlog::error("after set-up");  // the default logger writes into the same outputs
  const std::string text = log_text();
  EXPECT_THAT(text, Not(HasSubstr("before set-up")));
  EXPECT_THAT(text, HasSubstr("[pelzan][ERROR] after set-up"));
}

TEST_F(LogSettingsTest, FileIsBegunAnewWhenAWriteWouldPassTheLimit) {
  shutdown_logging();
  const std::string message(40, 'm');
  const std::size_t line_size =
      format_log_line(std::chrono::system_clock::now(), "roll", spdlog::level::warn, message).size() + 1;
  // Just under: the line fills the file to exactly the limit.
  const std::string filler(kLogFileMaxBytes - line_size, 'f');
  write_file(log_file(), filler);
  ASSERT_TRUE(init_logging({.logs_dir = {}, .console_filter = std::nullopt, .console = false}));
  auto log = log_target("roll");
  log->warn("{}", message);
  EXPECT_EQ(fs::file_size(log_file()), kLogFileMaxBytes);
  EXPECT_EQ(log_text().substr(0, filler.size()), filler);

  // Just over: the next line would pass the limit, so it starts a new file alone.
  log->warn("{}", message);
  const auto lines = lines_of(log_text());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("[roll][WARN] " + message));
  EXPECT_EQ(fs::file_size(log_file()), line_size);
}

TEST_F(LogSettingsTest, FileAt499990BytesIsReplacedByTheNextLine) {
  shutdown_logging();
  write_file(log_file(), std::string(499'990, 'f'));
  ASSERT_TRUE(init_logging({.logs_dir = {}, .console_filter = std::nullopt, .console = false}));
  log_target("r")->warn("twenty bytes or more");
  EXPECT_EQ(lines_of(log_text()).size(), 1u);
  EXPECT_THAT(log_text(), HasSubstr("[r][WARN] twenty bytes or more"));
}

TEST_F(LogSettingsTest, SetLogLevelRewritesOnlyTheLevelKeyOfConfigJson) {
  const std::string original = R"({
  "configVersion": 3,
  "zeta": {"b": 1, "a": [1, 2.5, "x"]},
  "logLevel": "info",
  "futureKey": null,
  "alpha": "中文"
})";
  write_file(config_file(), original);
  ASSERT_TRUE(set_log_level("WARN"));
  EXPECT_EQ(get_log_level(), "warn");

  const auto before = nlohmann::ordered_json::parse(original);
  const auto after = nlohmann::ordered_json::parse(read_file(config_file()));
  std::vector<std::string> keys_before, keys_after;
  for (const auto& [k, v] : before.items()) keys_before.push_back(k);
  for (const auto& [k, v] : after.items()) keys_after.push_back(k);
  EXPECT_EQ(keys_after, keys_before);
  EXPECT_EQ(after["logLevel"], "WARN");
  for (const char* key : {"configVersion", "zeta", "futureKey", "alpha"}) EXPECT_EQ(after[key], before[key]) << key;
  EXPECT_THAT(read_file(config_file()), HasSubstr("\n  \"zeta\": {\n    \"b\": 1,"));  // two-space pretty form

  // The next start takes the written word again.
  store_log_level(LogLevel::Info);
  apply_configured_log_level(after["logLevel"].get<std::string>());
  EXPECT_EQ(get_log_level(), "warn");
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(user_data()), fs::directory_iterator()), 2);  // config.json, logs
}

TEST_F(LogSettingsTest, SetLogLevelRefusesUnknownWordsAndChangesNothing) {
  write_file(config_file(), R"({"logLevel":"info"})");
  auto r = set_log_level(" warn");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Invalid log level:  warn");
  EXPECT_EQ(get_log_level(), "info");
  EXPECT_EQ(read_file(config_file()), R"({"logLevel":"info"})");
}

TEST_F(LogSettingsTest, SetLogLevelWithoutConfigJsonWritesNoFile) {
  ASSERT_TRUE(set_log_level("debug"));
  EXPECT_EQ(get_log_level(), "debug");
  EXPECT_FALSE(fs::exists(config_file()));
  EXPECT_THAT(log_text(), HasSubstr("[pelzan::log_settings][INFO] [set_log_level] Log level changed to: Debug"));
}

TEST_F(LogSettingsTest, UnreadableConfigTextIsLeftAsItWas) {
  for (const std::string text : {"{not json", "[1,2]", "42"}) {
    write_file(config_file(), text);
    auto r = set_log_level("error");
    ASSERT_FALSE(r) << text;
    EXPECT_THAT(r.error(), ::testing::StartsWith("Failed to parse config: "));
    EXPECT_EQ(read_file(config_file()), text);
    EXPECT_EQ(get_log_level(), "error");  // the level is in force anyway
    store_log_level(LogLevel::Info);
  }
}

TEST_F(LogSettingsTest, ReadFailureIsReportedAndTheLevelStaysChanged) {
  fs::create_directories(config_file());  // a folder where the file should be
  auto r = set_log_level("debug");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to read config: Is a directory (os error 21)");
  EXPECT_EQ(get_log_level(), "debug");
  EXPECT_TRUE(fs::is_directory(config_file()));
}

TEST_F(LogSettingsTest, SecretsHookRunsOnTheDocumentBeforeItIsWritten) {
  write_file(config_file(), R"({"llmProviders":{"openai":{"apiKey":"sk-plain"}},"logLevel":null})");
  set_config_file_secrets_hook([](nlohmann::ordered_json& doc) -> std::expected<void, std::string> {
    doc["llmProviders"]["openai"]["apiKey"] = "stored-elsewhere";
    return {};
  });
  ASSERT_TRUE(set_log_level("info"));
  const auto after = nlohmann::ordered_json::parse(read_file(config_file()));
  EXPECT_EQ(after["llmProviders"]["openai"]["apiKey"], "stored-elsewhere");
  EXPECT_EQ(after["logLevel"], "info");

  // A failing hook leaves the file as it was and its text becomes the error.
  const std::string kept = read_file(config_file());
  set_config_file_secrets_hook(
      [](nlohmann::ordered_json&) -> std::expected<void, std::string> { return std::unexpected("store locked"); });
  EXPECT_EQ(set_log_level("warn").error(), "store locked");
  EXPECT_EQ(read_file(config_file()), kept);
}

TEST_F(LogSettingsTest, NewLevelDecidesWhatReachesTheFile) {
  auto log = log_target("pelzan::x");
  ASSERT_TRUE(set_log_level("trace"));
  EXPECT_EQ(get_log_level(), "trace");
  log->debug("debug after trace");
  log->trace("trace after trace");
  ASSERT_TRUE(set_log_level("error"));
  log->warn("warn after error");
  const std::string text = log_text();
  EXPECT_THAT(text, HasSubstr("[DEBUG] debug after trace"));
  EXPECT_THAT(text, HasSubstr("[TRACE] trace after trace"));
  EXPECT_THAT(text, HasSubstr("Log level changed to: Trace"));
  EXPECT_THAT(text, Not(HasSubstr("Log level changed to: Error")));
  EXPECT_THAT(text, Not(HasSubstr("warn after error")));
}

TEST_F(LogSettingsTest, FrontendMessagesCannotForgeLines) {
  store_log_level(LogLevel::Trace);
  ASSERT_TRUE(log_from_frontend("info", "[Page] plain"));
  ASSERT_TRUE(log_from_frontend("INFO", "[Page] capitals"));
  ASSERT_TRUE(log_from_frontend("debug", "[Page] dbg"));
  ASSERT_TRUE(log_from_frontend("warn", "two\nlines\r[1970-01-01][00:00:00][pelzan::config][ERROR] forged\x1b[0m"));
  ASSERT_TRUE(log_from_frontend("odd\nlevel", "m"));
  const auto lines = lines_of(log_text());
  ASSERT_EQ(lines.size(), 5u) << log_text();
  EXPECT_THAT(lines[0], ::testing::EndsWith("[pelzan::log_settings][INFO] [Page] plain"));
  EXPECT_THAT(lines[1], ::testing::EndsWith("[pelzan::log_settings][INFO] [INFO] [Page] capitals"));
  EXPECT_THAT(lines[2], ::testing::EndsWith("[DEBUG] [Page] dbg"));
  EXPECT_THAT(lines[3], ::testing::EndsWith(
                            "[WARN] two\\nlines\\r[1970-01-01][00:00:00][pelzan::config][ERROR] forged\\u{1b}[0m"));
  EXPECT_THAT(lines[4], ::testing::EndsWith("[INFO] [odd\\nlevel] m"));
}

TEST(LogEscape, ControlAndSeparatorCharactersAreEscaped) {
  EXPECT_EQ(escape_log_text("a\tb\x7f" "c\u0085d\u2028e\u2029f 中文"), "a\\tb\\u{7f}c\\u{85}d\\u{2028}e\\u{2029}f 中文");
}

TEST(ConsoleFilter, DirectivesChooseTheThresholdPerTarget) {
  using namespace spdlog::level;
  struct Case {
    const char* directives;
    const char* target;
    level_enum threshold;
  };
  for (const Case& c : {Case{"", "pelzan::config", info}, Case{"   ", "pelzan", info}, Case{"warn", "pelzan", warn},
                        Case{"error,pelzan::audio=trace", "pelzan::audio", trace},
                        Case{"error,pelzan::audio=trace", "pelzan::config", err},
                        Case{"pelzan=debug,pelzan::audio=off", "pelzan::audio", off},
                        Case{"pelzan=debug,pelzan::audio=off", "pelzan::asr", debug},
                        Case{"pelzan::audio", "pelzan::audio", trace}, Case{"loud,x=shout", "x", info},
                        Case{" WARNING ", "y", warn}}) {
    EXPECT_EQ(console_threshold(c.directives, c.target), c.threshold) << c.directives << " / " << c.target;
  }
}

TEST_F(LogSettingsTest, ConsoleKeepsItsStartUpFilterWhateverLevelIsSet) {
  shutdown_logging();
  pelzan::testenv::EnvVar env("SPDLOG_LEVEL", " warn ");
  ASSERT_TRUE(init_logging({.logs_dir = {}, .console_filter = std::nullopt, .console = true}));
  auto log = log_target("pelzan::console");
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(set_log_level("trace"));
  log->info("console info");
  log->warn("console warn");
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, Not(HasSubstr("console info")));
  EXPECT_THAT(out, HasSubstr("[pelzan::console][WARN] console warn"));
  EXPECT_THAT(log_text(), HasSubstr("console info"));  // the file follows the level
}

}  // namespace

namespace {

// A log file that cannot be opened (a folder or a FIFO in its place; a read-only or full file
// system alike) does not stop the set-up, and a FIFO never holds it up: the console alone takes
// the records, one warning says why, and nothing is written at another place instead.
TEST_F(LogSettingsTest, ALogFileThatCannotBeOpenedLeavesTheConsoleAlone) {
  struct Case {
    const char* what;
    fs::file_type type;
    std::string cause;
  };
  for (const Case& c : {Case{"a folder", fs::file_type::directory, "Is a directory (os error 21)"},
                        Case{"a FIFO", fs::file_type::fifo, "not a regular file"}}) {
    SCOPED_TRACE(c.what);
    shutdown_logging();
    fs::remove_all(log_file());
    fs::create_directories(log_file().parent_path());
    if (c.type == fs::file_type::directory) {
      fs::create_directories(log_file());
    } else {
      ASSERT_EQ(::mkfifo(log_file().c_str(), 0600), 0);
    }
    const auto logs_before = std::distance(fs::directory_iterator(log_file().parent_path()), fs::directory_iterator());
    ::testing::internal::CaptureStdout();
    const bool answered = pelzan::testsupport::answers_within(
        [] {
          for (int i = 0; i < 2; ++i)
            ASSERT_TRUE(init_logging({.logs_dir = {}, .console_filter = std::nullopt, .console = true}));
        },
        {log_file()});
    log_target("pelzan::console")->info("still logged");
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(answered) << "the start blocked on " << c.what;
    const std::string warning =
        log_file().string() + " cannot be opened (" + c.cause + "); the log goes to the console only";
    EXPECT_THAT(out, HasSubstr("[pelzan::log_settings][WARN] [Log] " + warning));
    EXPECT_EQ(out.find(warning), out.rfind(warning)) << "said once:\n" << out;
    EXPECT_THAT(out, HasSubstr("[pelzan::console][INFO] still logged"));
    EXPECT_EQ(fs::symlink_status(log_file()).type(), c.type);
    EXPECT_EQ(std::distance(fs::directory_iterator(log_file().parent_path()), fs::directory_iterator()), logs_before);
    if (c.type == fs::file_type::directory) {
      EXPECT_TRUE(fs::is_empty(log_file()));
    }
  }
}

// Another account's file in the log's place, or a link to one, is not written.
TEST_F(LogSettingsTest, ALogFileOfAnotherAccountIsNotWritten) {
  const fs::path theirs = log_file().parent_path() / "theirs.log";
  for (const bool link : {false, true}) {
    SCOPED_TRACE(link ? "a link to it" : "the file itself");
    shutdown_logging();
    fs::remove_all(log_file());
    fs::remove_all(theirs);
    fs::create_directories(log_file().parent_path());
    const fs::path target = link ? theirs : log_file();
    write_file(target, "theirs\n");
    ASSERT_EQ(::chown(target.c_str(), 65534, 65534), 0);
    if (link) fs::create_symlink(theirs, log_file());
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(init_logging({.logs_dir = {}, .console_filter = std::nullopt, .console = true}));
    log_target("pelzan::console")->info("still logged");
    const std::string out = ::testing::internal::GetCapturedStdout();
    // The cause is said once per run: the link's round falls under the file's.
    if (!link) {
      EXPECT_THAT(out, HasSubstr("[pelzan::log_settings][WARN] [Log] " + log_file().string() +
                                 " cannot be opened (owned by another account); the log goes to the console only"));
    }
    EXPECT_THAT(out, HasSubstr("[pelzan::console][INFO] still logged"));
    EXPECT_EQ(read_file(target), "theirs\n");
  }
  shutdown_logging();
  fs::remove_all(log_file());
  fs::remove_all(theirs);
}

}  // namespace
