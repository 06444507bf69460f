#include "config/download_cancel.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/log_settings.hpp"
#include "config/signature.hpp"
#include "config_base/test_env.hpp"

using namespace pelzan::config;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

namespace {

class RegistryTest : public pelzan::testenv::TempProfile {
 protected:
  void SetUp() override {
    store_log_level(LogLevel::Info);
    ASSERT_TRUE(init_logging({.logs_dir = root_ / "logs", .console_filter = std::nullopt, .console = false}));
  }
  void TearDown() override {
    shutdown_logging();
    pelzan::testenv::TempProfile::TearDown();
  }
  std::string log_text() const { return pelzan::testenv::read_file(root_ / "logs" / "pelzan.log"); }
  DownloadCancelRegistry registry_;
};

TEST_F(RegistryTest, EmptyRegistryListsNothingAndCancelsNothing) {
  EXPECT_TRUE(get_downloading_model_ids(registry_).empty());
  EXPECT_FALSE(registry_.cancel_download("sensevoice-small"));
  registry_.cleanup_download_task("sensevoice-small");
  EXPECT_EQ(log_text().find("Cleaned up"), std::string::npos);
  EXPECT_THAT(log_text(), HasSubstr("[pelzan::config][WARN] [DownloadCancel] No download task found for: sensevoice-small"));
}

TEST_F(RegistryTest, CancelRaisesTheFlagAndTheIdStaysUntilCleanup) {
  auto a = registry_.register_download_task("model-a");
  auto b = registry_.register_download_task("model-b");
  EXPECT_THAT(registry_.downloading_ids(), UnorderedElementsAre("model-a", "model-b"));

  EXPECT_TRUE(registry_.cancel_download("model-a"));
  EXPECT_TRUE(a->cancelled());
  EXPECT_FALSE(b->cancelled());
  EXPECT_THAT(registry_.downloading_ids(), UnorderedElementsAre("model-a", "model-b"));
  EXPECT_TRUE(registry_.cancel_download("model-a"));  // again: no further effect

  registry_.cleanup_download_task("model-a");
  EXPECT_THAT(registry_.downloading_ids(), UnorderedElementsAre("model-b"));
  EXPECT_FALSE(registry_.cancel_download("model-a"));

  const std::string text = log_text();
  EXPECT_THAT(text, HasSubstr("[pelzan::config][INFO] [DownloadCancel] Registered download task: model-a"));
  EXPECT_THAT(text, HasSubstr("[pelzan::config][INFO] [DownloadCancel] Cancel signal set for: model-a"));
  EXPECT_THAT(text, HasSubstr("[pelzan::config][INFO] [DownloadCancel] Cleaned up download task: model-a"));
}

TEST_F(RegistryTest, SecondRegistrationIsRefusedAndTheFirstKeepsItsFlag) {
  auto first = registry_.register_download_task("m");
  ASSERT_TRUE(first);
  EXPECT_FALSE(registry_.register_download_task("m"));
  EXPECT_THAT(log_text(), HasSubstr("[pelzan::config][WARN] [DownloadCancel] Download already registered: m"));
  EXPECT_EQ(registry_.downloading_ids().size(), 1u);
  EXPECT_TRUE(registry_.cancel_download("m"));
  EXPECT_TRUE(first->cancelled());
  registry_.cleanup_download_task("m");
  EXPECT_TRUE(registry_.register_download_task("m"));  // free again after the cleanup
  registry_.cleanup_download_task("m");
  EXPECT_TRUE(registry_.downloading_ids().empty());
  EXPECT_FALSE(registry_.cancel_download("m"));
}

TEST_F(RegistryTest, SignatureCheckAnswersTheFixedRecordAndWarnsOnEveryCall) {
  for (int i = 0; i < 2; ++i) {
    const SignatureCheck check = check_signature_changed();
    EXPECT_FALSE(check.regrant);
    EXPECT_EQ(signature_check_json(check), R"({"decision":null,"cleared":false,"regrant":false})");
  }
  const std::string line = "[pelzan::permissions][WARN] [Signature] Could not read the current signature, skip";
  const std::string text = log_text();
  const auto first = text.find(line);
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(text.find(line, first + 1), std::string::npos);

  // The words the front end may receive.
  EXPECT_EQ(signature_check_json({SignatureDecision::SameTeamUpdate, true, true}),
            R"({"decision":"same_team_update","cleared":true,"regrant":true})");
  EXPECT_EQ(signature_decision_word(SignatureDecision::TeamToAdHoc), "team_to_ad_hoc");
}

}  // namespace
