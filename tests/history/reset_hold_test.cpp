// The application reset against the real history: history.db held open by an operation in
// progress, the reset's hooks filled as the program fills them, and the files removed.
#include <gmock/gmock.h>

#include <thread>

#include "app/small_commands.hpp"
#include "config/paths.hpp"
#include "fixture.hpp"
#include "framework/testing/harness.hpp"

namespace pelzan::history::test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

class ResetHold : public HistoryTest {
 protected:
  std::unique_ptr<framework::testing::Harness> harness_;
  fs::path app_data_ = root_ / "app-data";

  void SetUp() override {
    HistoryTest::SetUp();
    config::reset_app_data_dir_for_tests();
    app::reset_shell_commands_for_tests();
    install_hooks(kHistoryCloseWait);
    auto started = framework::testing::Harness::start([](framework::Builder&) {});
    ASSERT_TRUE(started) << started.error();
    harness_ = std::move(*started);
    fs::create_directories(app_data_);
  }
  void TearDown() override {
    harness_.reset();
    reopen_history_stores();
    app::reset_shell_commands_for_tests();
    config::reset_app_data_dir_for_tests();
    HistoryTest::TearDown();
  }

  // As the program installs them.
  static void install_hooks(std::chrono::milliseconds wait) {
    app::update_shell_command_hooks([wait](app::ShellCommandHooks& h) {
      h.close_databases = [wait] { return close_history_stores(wait); };
      h.reopen_databases = [] { reopen_history_stores(); };
    });
  }
  std::expected<void, std::string> reset() {
    return app::reset_app_data(harness_->app(), db_path().parent_path(), app_data_);
  }
};

TEST_F(ResetHold, AResetWaitsForTheOpenDatabaseThenLeavesNoFileThatIsOpenedAgain) {
  ASSERT_TRUE(set_audio_history_enabled(true));
  add(1'718'000'000'000, "before the reset");
  tap_->file(std::vector<std::int16_t>(1600, 7));  // a dictation's audio not yet stored
  auto held = open_history_db();
  ASSERT_TRUE(held) << held.error();
  ASSERT_EQ(open_history_connections(), 1u);
  // The operation in progress ends a little later, on its own thread.
  std::thread operation([c = std::move(*held)]() mutable {
    std::this_thread::sleep_for(200ms);
    (void)c.exec("SELECT count(*) FROM history");
  });

  auto r = reset();
  operation.join();
  ASSERT_TRUE(r) << r.error();
  for (auto name : {"history.db", "history.db-wal", "history.db-shm", "history.db-journal"})
    EXPECT_FALSE(fs::exists(db_path().parent_path() / name)) << name;
  EXPECT_EQ(tap_->pending(), 0u) << "the audio the tap held is dropped with the store";
  EXPECT_FALSE(tap_->armed());

  // Until the restart nothing opens the file again.
  auto later = add_history_record({"after the reset", 1, 1, 1'718'000'100'000, std::nullopt});
  ASSERT_FALSE(later);
  EXPECT_THAT(later.error(), HasSubstr(std::string(kHistoryClosedForReset)));
  audio_history_enabled(true);
  EXPECT_FALSE(tap_->armed());
  EXPECT_FALSE(fs::exists(db_path()));
  ASSERT_TRUE(harness_->wait_exit());
  EXPECT_TRUE(harness_->restarted());
}

TEST_F(ResetHold, ADatabaseStillInUseStopsTheResetAndTheHistoryWorksOn) {
  install_hooks(100ms);
  add(1'718'000'000'000, "kept");
  fs::create_directories(app_data_);
  testsupport::write_file(app_data_ / "pelzan-settings.json", "{}");
  {
    auto held = open_history_db();
    ASSERT_TRUE(held);
    EXPECT_EQ(reset().error(), std::string(kHistoryStillInUse));
  }
  EXPECT_TRUE(fs::exists(db_path()));
  EXPECT_TRUE(fs::exists(app_data_ / "pelzan-settings.json")) << "nothing is removed";
  EXPECT_EQ(get_history_count().value_or(0), 1u);
  add(1'718'000'000'001, "after");
  EXPECT_FALSE(harness_->restarted());
}

}  // namespace
}  // namespace pelzan::history::test
