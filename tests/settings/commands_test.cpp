// The commands pelzan_get_settings and pelzan_set_settings: what the set command fixes,
// clamps, filters and keeps, what it announces, and what a failed save leaves behind.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "settings/settings.hpp"
#include "settings/support.hpp"
#include "support/faults.hpp"

namespace pelzan::settings {
namespace {

using testing::read_file;
using testing::StoreTest;
using testing::write_file;

class SetSettings : public StoreTest {
 protected:
  void SetUp() override {
    init_settings_store(app_);
    stored_ = load_settings();
    ASSERT_FALSE(stored_.install_id.empty());
    app_->hook.calls.clear();
  }

  // What the front end sends: the current record with some keys changed.
  PelzanSettings submission(const nlohmann::json& changes) {
    auto doc = nlohmann::json::parse(settings_to_json(*pelzan_get_settings(), JsonForm::Compact));
    doc.update(changes);
    auto read = settings_from_value(doc);
    EXPECT_TRUE(read) << doc.dump();
    return read.value_or(PelzanSettings{});
  }

  void expect_nothing_happened(const std::string& file_before) {
    EXPECT_TRUE(app_->events.empty());
    EXPECT_TRUE(app_->hook.calls.empty());
    EXPECT_TRUE(app_->low_latency_seen.empty());
    EXPECT_EQ(load_settings(), stored_);
    if (std::filesystem::is_directory(app_dir_)) {
      EXPECT_EQ(read_file(file_), file_before);
    }
  }

  PelzanSettings stored_;
};

TEST_F(SetSettings, GetAnswersTheCachedRecord) { EXPECT_EQ(pelzan_get_settings(), stored_); }

TEST_F(SetSettings, StoresSavesAppliesAndAnnounces) {
  auto answer = pelzan_set_settings(
      *app_, submission({{"installId", "chosen-by-a-page"},
                         {"reviewLongThreshold", 5},
                         {"leaveBlanksModes", {{"email", " FULL "}, {"chat", "nope"}, {"custom", "Fix"}, {"x", ""}}},
                         {"reviewBeforePaste", false},
                         {"reviewLongEnabled", true},
                         {"autoApproveTerms", true},
                         {"reviewOnBlanks", false},
                         {"leaveBlanksEnabled", false},
                         {"feedforwardEnabled", false},
                         {"cardEnterSends", false},
                         {"startCue", true},
                         {"nativeMicrophone", " \tUSB Mic "},
                         {"holdTrigger", "custom"},
                         {"customTrigger", {"KeyK", "ShiftLeft"}},
                         {"punctuationStyle", "FULL"},
                         {"lowLatencyPreroll", true}}));
  ASSERT_TRUE(answer) << answer.error();
  const PelzanSettings& s = *answer;

  EXPECT_EQ(s.install_id, stored_.install_id);
  EXPECT_EQ(s.review_long_threshold, 20u);
  EXPECT_EQ(s.leave_blanks_modes, (std::map<std::string, std::string>{{"custom", "Fix"}, {"email", " FULL "}}));
  EXPECT_TRUE(s.review_before_paste);
  EXPECT_FALSE(s.review_long_enabled);
  EXPECT_FALSE(s.auto_approve_terms);
  EXPECT_TRUE(s.review_on_blanks);
  EXPECT_TRUE(s.leave_blanks_enabled);
  EXPECT_TRUE(s.feedforward_enabled);
  EXPECT_FALSE(s.card_enter_sends);
  EXPECT_TRUE(s.start_cue);
  EXPECT_EQ(s.native_microphone, "USB Mic");
  EXPECT_EQ(s.hold_trigger, "custom");
  EXPECT_EQ(s.custom_trigger, (std::vector<std::string>{"ShiftLeft", "KeyK"}));
  EXPECT_EQ(s.punctuation_style, "full");

  EXPECT_EQ(read_file(file_), settings_to_json(s, JsonForm::Pretty));
  EXPECT_EQ(load_settings(), s);
  EXPECT_EQ(app_->hook.slot, (std::vector<std::string>{"ShiftLeft", "KeyK"}));
  EXPECT_EQ(app_->hook.hold, "custom");
  EXPECT_EQ(app_->low_latency_seen, std::vector<bool>{true}) << "the capture side reads the saved record";
  ASSERT_EQ(app_->events.size(), 1u);
  EXPECT_EQ(app_->events[0].event, "pelzan-settings-changed");
  EXPECT_EQ(app_->events[0].payload, settings_to_json(s, JsonForm::Compact));
}

TEST_F(SetSettings, ClampsTheLongReviewThreshold) {
  const std::pair<std::uint64_t, std::uint32_t> cases[] = {
      {0, 20}, {19, 20}, {20, 20}, {200, 200}, {100'000, 100'000}, {100'001, 100'000}, {250'000, 100'000},
      {4'294'967'295u, 100'000}};
  for (auto [given, want] : cases) {
    auto answer = pelzan_set_settings(*app_, submission({{"reviewLongThreshold", given}}));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->review_long_threshold, want) << given;
  }
}

TEST_F(SetSettings, InstallIdIsKeptAcrossSavesAndStarts) {
  for (const char* id : {"", "other-id"}) {
    auto answer = pelzan_set_settings(*app_, submission({{"installId", id}}));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->install_id, stored_.install_id);
  }
  reset_settings_store_for_tests();
  init_settings_store(std::make_shared<testing::FakeApp>(app_dir_));
  EXPECT_EQ(load_settings().install_id, stored_.install_id);
}

TEST_F(SetSettings, FailedSaveChangesNothingAndAnnouncesNothing) {
  const std::string before = read_file(file_);
  struct Fault {
    const char* name;
    std::function<std::shared_ptr<void>()> make;  // the fault lasts while its answer lives
    const char* error;
  };
  const Fault faults[] = {
      {"the data cannot be written (a file size limit)",
       [] { return std::make_shared<testsupport::FileSizeLimit>(64); }, "File too large"},
      {"directory replaced by a file",
       [&] {
         std::filesystem::remove_all(app_dir_);
         write_file(app_dir_, "not a directory");
         return std::shared_ptr<void>();
       },
       "Not a directory"},
  };
  for (const auto& f : faults) {
    auto fault = f.make();
    auto answer = pelzan_set_settings(*app_, submission({{"startCue", true}, {"holdTrigger", "rightOption"}}));
    fault.reset();
    ASSERT_FALSE(answer) << f.name;
    EXPECT_EQ(answer.error(), f.error) << f.name;
    expect_nothing_happened(before);
  }
}

TEST_F(SetSettings, CloudAddressMustBeHttpsOrLoopback) {
  const std::string before = read_file(file_);
  for (const char* refused : {"http://cloud.example.com", "ftp://cloud.example.com", "http://127.0.0.1@evil.example",
                              "cloud.example.com", "javascript:alert(1)"}) {
    auto answer = pelzan_set_settings(*app_, submission({{"cloud", {{"apiBase", refused}}}}));
    ASSERT_FALSE(answer) << refused;
    EXPECT_EQ(answer.error(), kInvalidCloudBaseError);
    expect_nothing_happened(before);
  }
  for (const char* accepted : {"https://cloud.example.com/", "http://127.0.0.1:8787", "http://localhost:8787", "  "}) {
    auto answer = pelzan_set_settings(*app_, submission({{"cloud", {{"apiBase", accepted}}}}));
    ASSERT_TRUE(answer) << accepted;
    EXPECT_EQ(answer->cloud.api_base, accepted) << "stored as submitted";
  }
}

TEST_F(SetSettings, AStoredAddressMayBeSentBackUnchanged) {
  // A hand-edited file holds an address the set command would refuse; the page still saves
  // other changes, and the address is never used (cloud_api_base skips it).
  PelzanSettings edited = stored_;
  edited.cloud.api_base = "http://cloud.example.com";
  write_file(file_, settings_to_json(edited, JsonForm::Pretty));
  reset_settings_store_for_tests();
  init_settings_store(app_);
  auto answer = pelzan_set_settings(*app_, submission({{"startCue", true}}));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->cloud.api_base, "http://cloud.example.com");
  EXPECT_EQ(cloud_api_base(), builtin_cloud_api_base());
}

}  // namespace
}  // namespace pelzan::settings
