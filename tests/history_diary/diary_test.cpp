// The day diary against a real history.db in a fixed time zone, with a scripted provider for
// the settings of the request and a fake chat-completions server on 127.0.0.1 for its body.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/app_config.hpp"
#include "config/services.hpp"
#include "history/diary.hpp"
#include "history/fixture.hpp"
#include "llm/catalog.hpp"
#include "support/fake_llm_provider.hpp"
#include "support/scripted_http_server.hpp"

namespace pelzan::history::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

config::AppConfig configured(float temperature, const std::string& base_url = "http://127.0.0.1:9/v1") {
  config::AppConfig c;
  c.global_model_config.llm.provider_id = "ollama";
  c.global_model_config.llm.model = "diary-model";
  c.global_model_config.llm.temperature = temperature;
  config::LlmProviderInstance instance;
  instance.meta_id = "ollama";
  instance.enabled = true;
  instance.base_url = base_url;
  c.llm_providers["ollama"] = instance;
  return c;
}

class DiaryTest : public HistoryTest {
 protected:
  std::shared_ptr<testsupport::FakeLlmProvider> model_ = std::make_shared<testsupport::FakeLlmProvider>();
  config::AppServices services_ = config::make_app_services(config::make_config_handle(configured(0.9f)));
  DiaryEnv env_{[this](const llm::ResolvedLlm&) -> std::shared_ptr<const llm::LlmProvider> { return model_; },
                [] { return std::int64_t{1718440000000}; }};

  std::string add(const std::string& content, int hour, int minute = 0) {
    auto r = add_history_record({content, 1, 1, static_cast<std::uint64_t>(local_ms(2024, 6, 15, hour, minute)), std::nullopt});
    EXPECT_TRUE(r) << r.error();
    clock_->advance(std::chrono::milliseconds(1));
    return r ? r->id : std::string();
  }
  std::vector<DayRecord> records_of(const std::string& date) {
    auto db = open_history_db();
    EXPECT_TRUE(db);
    auto r = day_records(*db, date);
    EXPECT_TRUE(r) << r.error();
    return r.value_or(std::vector<DayRecord>{});
  }
  std::int64_t diary_rows() {
    auto db = raw();
    auto q = db.prepare("SELECT COUNT(*) FROM day_diary");
    EXPECT_TRUE(q && *q->step());
    return q->column_int(0);
  }
};

TEST(DiaryPieces, FingerprintDatesTranscriptAndTimeOut) {
  EXPECT_EQ(day_fingerprint({}), "cbf29ce484222325-0");
  EXPECT_EQ(day_fingerprint({{"a", "b", 5}, {"2", "你好", 1}}), "84f7d4219b4dd402-2");
  EXPECT_EQ(day_fingerprint({{"a", "b", 5}, {"2", "  ", 1}}).substr(17), "2");  // blank records count

  for (const char* good : {"2025-03-07", "2024-02-29", "2000-02-29"}) EXPECT_TRUE(valid_diary_date(good)) << good;
  for (const char* bad : {"2025-3-07", "2025-02-30", "2023-02-29", "1900-02-29", "2025-13-01", "2025-00-10", "2025/03/07",
                          "2025-03-07 ", "２０２５-03-07", ""})
    EXPECT_FALSE(valid_diary_date(bad)) << bad;

  auto t = build_diary_transcript({{"09:41", "  first \n\t line "}, {"10:00", " \u3000 "}, {"11:00", std::string(1000, 'x')}});
  EXPECT_EQ(t.lines, 2u);
  EXPECT_EQ(t.text, "[09:41] first line\n[11:00] " + std::string(599, 'x') + "…");

  std::vector<std::pair<std::string, std::string>> busy(20, {"08:00", std::string(600, 'y')});
  auto capped = build_diary_transcript(busy);
  EXPECT_EQ(capped.lines, 13u);  // 608 characters a line, 609 with its line feed: 7,916 in all
  EXPECT_EQ(diary_timeout_secs(0), 60u);
  EXPECT_EQ(diary_timeout_secs(100), 65u);
  EXPECT_EQ(diary_timeout_secs(1000), 130u);
  EXPECT_EQ(diary_timeout_secs(8000), 690u);
}

TEST(DiaryPieces, SystemPromptBytes) {
  const std::string en = testsupport::read_file(fs::path(PELZAN_SOURCE_DIR) / "tests/history_diary/data/diary_prompt_en.txt");
  const std::string zh = testsupport::read_file(fs::path(PELZAN_SOURCE_DIR) / "tests/history_diary/data/diary_prompt_zh.txt");
  ASSERT_FALSE(en.empty());
  for (const char* code : {"en-US", "EN", "en"}) EXPECT_EQ(diary_system_prompt(std::string(code)), en) << code;
  for (const char* code : {"fr", "zh", ""}) EXPECT_EQ(diary_system_prompt(std::string(code)), zh) << code;
  EXPECT_EQ(diary_system_prompt(std::nullopt), zh);
}

TEST_F(DiaryTest, TheCachedDiaryLivesAsLongAsTheRecordsStayTheSame) {
  EXPECT_EQ(get_day_diary("2025-3-07").error(), "DIARY_BAD_DATE");
  EXPECT_EQ(generate_day_diary(services_, "2025-02-30", std::nullopt, env_).error(), "DIARY_BAD_DATE");
  EXPECT_FALSE(std::filesystem::exists(db_path()));  // refused before the database is touched

  const std::string id = add("Met Anna about the launch", 9, 41);
  add("Wrote the release notes", 15, 5);
  model_->answer("I met Anna and wrote notes.");
  auto made = generate_day_diary(services_, "2024-06-15", "en", env_);
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(json::to_text(*made),
            R"({"date":"2024-06-15","count":2,"summary":"I met Anna and wrote notes.","stale":false,"createdAt":1718440000000})");
  EXPECT_EQ(*get_day_diary("2024-06-15"), *made);

  // A timestamp moved within the day, the order kept: the diary stays.
  raw().exec("UPDATE history SET timestamp = timestamp + 60000 WHERE id = '" + id + "'");
  EXPECT_EQ(get_day_diary("2024-06-15")->summary, made->summary);

  add("One more thing", 20);
  EXPECT_EQ(json::to_text(*get_day_diary("2024-06-15")),
            R"({"date":"2024-06-15","count":3,"summary":null,"stale":true,"createdAt":null})");
  EXPECT_FALSE(get_day_diary("2024-06-15")->stale);
  EXPECT_EQ(diary_rows(), 0);
}

TEST_F(DiaryTest, ADayWithoutTextHasNothingToWriteAbout) {
  add("  ", 9);
  add("\n\t", 10);
  EXPECT_EQ(json::to_text(*get_day_diary("2024-06-15")),
            R"({"date":"2024-06-15","count":0,"summary":null,"stale":false,"createdAt":null})");
  EXPECT_EQ(generate_day_diary(services_, "2024-06-15", std::nullopt, env_).error(), "DIARY_NO_RECORDS");
  EXPECT_TRUE(model_->seen().empty());
}

TEST_F(DiaryTest, TheRequestSettingsFollowTheTranscript) {
  add(std::string(100 - 8, 'a'), 9, 41);  // "[09:41] " and 92 characters
  model_->answer("Short day.");
  ASSERT_TRUE(generate_day_diary(services_, "2024-06-15", std::nullopt, env_));
  auto seen = model_->seen().at(0);
  EXPECT_EQ(seen.input, "[09:41] " + std::string(92, 'a'));
  EXPECT_EQ(seen.timeout_secs, 65u);
  EXPECT_FLOAT_EQ(seen.temperature, 0.5f);
  EXPECT_TRUE(seen.wrap_raw_transcript);
  EXPECT_FALSE(seen.has_schema);
  EXPECT_EQ(seen.system_prompt, diary_system_prompt(std::nullopt));

  add(std::string(500, 'b'), 10);  // "[10:00] " and 500: 508, and one line feed before it
  add(std::string(382, 'c'), 11);  // 390 and one line feed: 1,000 characters in all
  model_->answer("Busier day.");
  ASSERT_TRUE(generate_day_diary(services_, "2024-06-15", "en", env_));
  EXPECT_EQ(model_->seen().at(1).timeout_secs, 130u);
}

TEST_F(DiaryTest, AnOverBudgetDayKeepsItsEarliestLinesAndTheFingerprintOfAll) {
  for (int i = 0; i < 20; ++i) add(std::string(700, static_cast<char>('a' + i)), 8 + i / 4, (i % 4) * 10);
  model_->answer("A long day.");
  auto made = generate_day_diary(services_, "2024-06-15", "en", env_);
  ASSERT_TRUE(made) << made.error();
  const std::string input = model_->seen().at(0).input;
  EXPECT_EQ(std::count(input.begin(), input.end(), '\n'), 12);
  EXPECT_TRUE(input.starts_with("[08:00] " + std::string(599, 'a') + "…\n"));
  EXPECT_EQ(made->count, 20u);
  const std::string all = day_fingerprint(records_of("2024-06-15"));
  auto db = raw();
  auto q = db.prepare("SELECT fingerprint FROM day_diary WHERE date = '2024-06-15'");
  ASSERT_TRUE(q && *q->step());
  EXPECT_EQ(q->column_text(0), all);
}

TEST_F(DiaryTest, ARecordAddedWhileTheModelWritesThrowsTheTextAway) {
  add("Morning notes", 9);
  model_->answer("Old diary.");
  ASSERT_TRUE(generate_day_diary(services_, "2024-06-15", "en", env_));

  model_->during_request = [this] { add("Said while the model wrote", 21); };
  model_->answer("New diary.");
  EXPECT_EQ(generate_day_diary(services_, "2024-06-15", "en", env_).error(), "DIARY_CHANGED");
  model_->during_request = nullptr;
  auto after = get_day_diary("2024-06-15");
  EXPECT_EQ(after->summary, std::nullopt);
  EXPECT_TRUE(after->stale);  // the old diary no longer matches either
  EXPECT_EQ(diary_rows(), 0);
}

TEST_F(DiaryTest, ModelFailuresStoreNothing) {
  add("Something", 9);
  config::AppServices none = config::make_app_services(config::make_config_handle(config::AppConfig{}));
  EXPECT_EQ(generate_day_diary(none, "2024-06-15", "en", env_).error(), "DIARY_LLM_UNCONFIGURED");
  EXPECT_TRUE(model_->seen().empty());

  model_->answer("   ");
  EXPECT_EQ(generate_day_diary(services_, "2024-06-15", "en", env_).error(), "DIARY_EMPTY_OUTPUT");
  model_->push(llm::LlmOutcome{"", std::string("模型拒绝回答"), std::nullopt, false});
  EXPECT_EQ(generate_day_diary(services_, "2024-06-15", "en", env_).error(), "模型拒绝回答");
  model_->push(llm::LlmOutcome{"", std::nullopt, std::nullopt, false});
  EXPECT_EQ(generate_day_diary(services_, "2024-06-15", "en", env_).error(), "DIARY_EMPTY_OUTPUT");
  model_->push(std::unexpected(std::string("LLM request failed: refused")));
  EXPECT_EQ(generate_day_diary(services_, "2024-06-15", "en", env_).error(), "LLM request failed: refused");
  EXPECT_EQ(diary_rows(), 0);
}

TEST_F(DiaryTest, TheRequestBodyCarriesTheTranscriptAsData) {
  testsupport::FakeLlmServer server;
  server.push(200, testsupport::FakeLlmServer::answer("**Today** I planned the launch."));
  config::AppServices real = config::make_app_services(config::make_config_handle(configured(0.3f, server.base() + "/v1")));
  add("Plan the launch <b>now</b>", 9, 41);
  auto made = generate_day_diary(real, "2024-06-15", "EN", {});
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(made->summary, "Today I planned the launch.");
  ASSERT_EQ(server.requests().size(), 1u);
  const auto body = nlohmann::json::parse(server.requests()[0].body);
  EXPECT_EQ(body["model"], "diary-model");
  EXPECT_NEAR(body["temperature"].get<double>(), 0.3, 1e-6);
  EXPECT_THAT(body.dump(), HasSubstr("<raw_transcript>"));
  EXPECT_THAT(body.dump(), HasSubstr("[09:41] Plan the launch"));
  EXPECT_THAT(body.dump(), HasSubstr("判断不出来时用English。"));
}

}  // namespace
}  // namespace pelzan::history::test
