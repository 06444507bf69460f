// The kept audio of dictations: tickets from the tap, the stored WAV, export, the setting
// and the rows that follow their history records.
#include <gmock/gmock.h>

#include <sys/stat.h>

#include <cstring>
#include <functional>

#include "fixture.hpp"
#include "support/foreign_file.hpp"

namespace pelzan::history::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::vector<std::int16_t> tone(std::size_t n) {
  std::vector<std::int16_t> s(n);
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<std::int16_t>((i * 2731) % 65536 - 32768);
  return s;
}

std::uint32_t u32_at(const std::vector<std::uint8_t>& b, std::size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

class AudioTest : public HistoryTest {
 protected:
  void SetUp() override {
    HistoryTest::SetUp();
    ASSERT_TRUE(set_audio_history_enabled(true));
    record_ = add(kT0, "spoken");
  }
  HistoryRecord record_;
};

TEST_F(AudioTest, ATicketIsStoredOnceAsTheWavOfItsRecord) {
  const auto samples = tone(16000);
  const auto ticket = tap_->file(samples);
  auto attached = attach_history_audio(record_.id, ticket);
  ASSERT_TRUE(attached) << attached.error();
  EXPECT_TRUE(*attached);
  EXPECT_FALSE(*attach_history_audio(record_.id, ticket));  // the tap handed it over already

  auto wav = get_history_audio(record_.id);
  ASSERT_TRUE(wav) << wav.error();
  ASSERT_EQ(wav->size(), 32044u);
  EXPECT_EQ(std::string(wav->begin(), wav->begin() + 4), "RIFF");
  EXPECT_EQ(u32_at(*wav, 4), 32036u);
  EXPECT_EQ(std::string(wav->begin() + 8, wav->begin() + 16), "WAVEfmt ");
  EXPECT_EQ(u32_at(*wav, 16), 16u);
  EXPECT_EQ(u32_at(*wav, 20), 0x00010001u);  // PCM, one channel
  EXPECT_EQ(u32_at(*wav, 24), 16000u);
  EXPECT_EQ(u32_at(*wav, 28), 32000u);
  EXPECT_EQ(u32_at(*wav, 32), 0x00100002u);  // block align 2, 16 bits
  EXPECT_EQ(std::string(wav->begin() + 36, wav->begin() + 40), "data");
  EXPECT_EQ(u32_at(*wav, 40), 32000u);
  EXPECT_EQ(std::memcmp(wav->data() + 44, samples.data(), 32000), 0);

  EXPECT_EQ(json::to_text(*list_history_audio()), R"([{"historyId":")" + record_.id + R"(","durationMs":1000,"retryText":null}])");
  EXPECT_EQ(json::to_text(*get_audio_history_status()), R"({"enabled":true,"count":1,"bytes":32044})");
  EXPECT_EQ(scalar("SELECT created_at FROM history_audio"), clock_->unix_millis());
}

TEST_F(AudioTest, TicketsExpireAfterFiveMinutes) {
  const auto old = tap_->file(tone(100));
  clock_->advance(std::chrono::seconds(301));
  EXPECT_FALSE(*attach_history_audio(record_.id, old));

  const auto fresh = tap_->file(tone(100));
  clock_->advance(std::chrono::seconds(299));
  EXPECT_TRUE(*attach_history_audio(record_.id, fresh));
}

TEST_F(AudioTest, AttachAnswersFalseAndDropsTheAudioWhenItCannotBeKept) {
  EXPECT_FALSE(*attach_history_audio(record_.id, std::nullopt));
  EXPECT_FALSE(*attach_history_audio(record_.id, 999));

  auto t1 = tap_->file(tone(10));
  EXPECT_FALSE(*attach_history_audio("no-such-record", t1));
  EXPECT_FALSE(*attach_history_audio(record_.id, t1));  // consumed by the failed attach

  auto t2 = tap_->file({});
  EXPECT_FALSE(*attach_history_audio(record_.id, t2));

  exec("UPDATE history_audio_prefs SET value = 'true'");  // only "1" means on
  auto t3 = tap_->file(tone(10));
  EXPECT_FALSE(*attach_history_audio(record_.id, t3));
  EXPECT_EQ(tap_->pending(), 0u);
  EXPECT_EQ(get_history_audio(record_.id).error(), "No recording for this history item");
  EXPECT_FALSE(get_audio_history_status()->enabled);
}

TEST_F(AudioTest, DurationIsTruncatedAndASecondAttachReplacesTheFirst) {
  ASSERT_TRUE(*attach_history_audio(record_.id, tap_->file(tone(15))));
  EXPECT_EQ(list_history_audio()->at(0).duration_ms, 0);
  exec("UPDATE history_audio SET retry_text = 'recognised again'");
  EXPECT_EQ(list_history_audio()->at(0).retry_text, "recognised again");

  ASSERT_TRUE(*attach_history_audio(record_.id, tap_->file(tone(16))));
  auto items = list_history_audio();
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ(items->at(0), (HistoryAudioItem{record_.id, 1, std::nullopt}));
  EXPECT_EQ(get_history_audio(record_.id)->size(), 44u + 32u);
}

TEST_F(AudioTest, ExportWritesTheStoredBytesUnderAWavName) {
  ASSERT_TRUE(*attach_history_audio(record_.id, tap_->file(tone(800))));
  const auto stored = *get_history_audio(record_.id);
  struct Case {
    const char* given;
    const char* written;
  };
  const Case cases[] = {{"take.WAV", "take.WAV"}, {"take.txt", "take.wav"}, {"take", "take.wav"},
                        {"a.b/c.mp3", "a.b/c.wav"}};
  std::filesystem::create_directories(root_ / "out" / "a.b");
  for (const auto& c : cases) {
    const auto given = (root_ / "out" / c.given).string();
    auto r = export_history_audio(record_.id, given);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, (root_ / "out" / c.written).string());
    const auto bytes = read_file(*r);
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), stored) << c.given;
  }
  auto missing_dir = export_history_audio(record_.id, (root_ / "nowhere" / "x.wav").string());
  ASSERT_FALSE(missing_dir);
  EXPECT_EQ(missing_dir.error(), "Failed to export recording: No such file or directory");
  EXPECT_EQ(export_history_audio("nobody", (root_ / "out" / "n.wav").string()).error(),
            "No recording for this history item");
}

// An export is never written through what another account left at the chosen path (in a shared
// folder open to all, a link of theirs, whatever it leads to, or a file of theirs): the user is
// told, and nothing changes there; the user's own link to the user's own file is written through,
// and a new file follows the user's umask.
TEST_F(AudioTest, ExportIsNeverWrittenThroughAnotherAccountsLink) {
  ASSERT_TRUE(*attach_history_audio(record_.id, tap_->file(tone(80))));
  const auto stored = *get_history_audio(record_.id);
  const std::filesystem::path shared = root_ / "shared";
  std::filesystem::create_directories(shared);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);

  const std::filesystem::path mine = root_ / "home" / "mine.wav";
  testsupport::write_file(mine, "mine");
  std::filesystem::create_symlink(mine, shared / "own-link.wav");
  auto through_own = export_history_audio(record_.id, (shared / "own-link.wav").string());
  ASSERT_TRUE(through_own) << through_own.error();
  const auto written = read_file(mine);
  EXPECT_EQ(std::vector<std::uint8_t>(written.begin(), written.end()), stored);
  EXPECT_TRUE(std::filesystem::is_symlink(shared / "own-link.wav"));

  const mode_t old_mask = ::umask(027);
  auto fresh = export_history_audio(record_.id, (shared / "new.wav").string());
  ::umask(old_mask);
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_EQ(std::filesystem::status(shared / "new.wav").permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0640));

  if (auto why = testsupport::cannot_make_foreign_files()) GTEST_SKIP() << *why;
  testsupport::write_file(mine, "mine");
  const auto mine_before = testsupport::file_state(mine);
  const std::filesystem::path theirs = root_ / "theirs.wav";
  ASSERT_TRUE(testsupport::write_foreign_file(theirs, "theirs"));
  const auto theirs_before = testsupport::file_state(theirs);
  struct Case {
    const char* name;
    std::function<bool(const std::filesystem::path&)> make;
    std::string cause;
  };
  const Case cases[] = {
      {"their-link-to-mine.wav", [&](const auto& at) { return testsupport::make_foreign_link(mine, at); },
       "a link made by another account"},
      {"their-link-to-theirs.wav", [&](const auto& at) { return testsupport::make_foreign_link(theirs, at); },
       "a link made by another account"},
      {"my-link-to-theirs.wav",
       [&](const auto& at) {
         std::filesystem::create_symlink(theirs, at);
         return true;
       },
       "owned by another account"},
      {"their-file.wav", [](const auto& at) { return testsupport::write_foreign_file(at, "theirs"); },
       "owned by another account"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path at = shared / c.name;
    ASSERT_TRUE(c.make(at));
    auto refused = export_history_audio(record_.id, at.string());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "Failed to export recording: " + at.string() + " is " + c.cause + "; nothing was written there");
  }
  EXPECT_EQ(testsupport::file_state(mine), mine_before);
  EXPECT_EQ(testsupport::file_state(theirs), theirs_before);
  EXPECT_EQ(testsupport::read_file(shared / "their-file.wav"), "theirs");
}

TEST_F(AudioTest, AudioFollowsItsRecordOutOfTheHistory) {
  const auto second = add(kT0 + 5, "second");
  ASSERT_TRUE(*attach_history_audio(record_.id, tap_->file(tone(10))));
  ASSERT_TRUE(*attach_history_audio(second.id, tap_->file(tone(10))));

  ASSERT_TRUE(delete_history_record(record_.id));
  EXPECT_THAT(*list_history_audio(), ElementsAre(HistoryAudioItem{second.id, 0, std::nullopt}));

  // Replacing the list deletes every row first, so audio goes even for ids inserted again.
  ASSERT_TRUE(save_history(*load_history()));
  EXPECT_TRUE(list_history_audio()->empty());

  // A row whose record went while the trigger was missing is removed at the next open.
  ASSERT_TRUE(*attach_history_audio(second.id, tap_->file(tone(10))));
  exec("DROP TRIGGER history_audio_follow_history; DELETE FROM history;");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM history_audio"), 1);
  EXPECT_TRUE(list_history_audio()->empty());
}

TEST_F(AudioTest, DeleteAndClearAnswerTheirStatus) {
  ASSERT_TRUE(*attach_history_audio(record_.id, tap_->file(tone(1000))));
  EXPECT_TRUE(delete_history_audio("no-audio-here"));
  EXPECT_EQ(get_audio_history_status()->count, 1u);
  ASSERT_TRUE(delete_history_audio(record_.id));
  EXPECT_EQ(get_audio_history_status()->count, 0u);

  ASSERT_TRUE(*attach_history_audio(record_.id, tap_->file(tone(1000))));
  auto cleared = clear_audio_history();
  ASSERT_TRUE(cleared) << cleared.error();
  EXPECT_EQ(json::to_text(*cleared), R"({"enabled":true,"count":0,"bytes":0})");
  EXPECT_EQ(*get_history_count(), 1u);
}

TEST_F(HistoryTest, TheSettingIsReadOnceAndSwitchingOffResetsTheTap) {
  // Stored on by another process run; this process has not read it yet.
  ASSERT_TRUE(get_audio_history_status());
  exec("INSERT INTO history_audio_prefs (key, value) VALUES ('save_audio', '1')");

  audio_history_enabled(false);  // a practice dictation: disarmed, nothing read
  EXPECT_FALSE(tap_->armed());
  audio_history_enabled(true);
  EXPECT_TRUE(tap_->armed());

  exec("UPDATE history_audio_prefs SET value = '0'");  // not read again
  audio_history_enabled(true);
  EXPECT_TRUE(tap_->armed());

  auto off = set_audio_history_enabled(false);
  ASSERT_TRUE(off) << off.error();
  EXPECT_EQ(json::to_text(*off), R"({"enabled":false,"count":0,"bytes":0})");
  EXPECT_EQ(tap_->resets(), 1);
  audio_history_enabled(true);
  EXPECT_FALSE(tap_->armed());

  ASSERT_TRUE(set_audio_history_enabled(true));
  EXPECT_EQ(tap_->resets(), 1);
  audio_history_enabled(true);
  EXPECT_TRUE(tap_->armed());
}

TEST_F(HistoryTest, AFailedFirstReadLeavesAudioHistoryOff) {
  // A folder at the path: the file cannot be opened at all.
  std::filesystem::create_directories(db_path());
  audio_history_enabled(true);
  EXPECT_FALSE(tap_->armed());
  auto status = get_audio_history_status();
  ASSERT_FALSE(status);
  EXPECT_THAT(status.error(), StartsWith("Failed to "));
  auto set = set_audio_history_enabled(true);
  ASSERT_FALSE(set);
  EXPECT_EQ(tap_->resets(), 0);
}

TEST(HistoryWav, HeaderSizesFollowTheSampleCount) {
  auto empty = build_history_wav({});
  ASSERT_TRUE(empty);
  ASSERT_EQ(empty->size(), 44u);
  EXPECT_EQ(u32_at(*empty, 4), 36u);
  EXPECT_EQ(u32_at(*empty, 40), 0u);
  const std::int16_t three[] = {-32768, 0, 32767};
  auto small = build_history_wav(three);
  ASSERT_TRUE(small);
  EXPECT_EQ(u32_at(*small, 4), 42u);
  EXPECT_EQ(u32_at(*small, 40), 6u);
  EXPECT_THAT(std::vector<std::uint8_t>(small->begin() + 44, small->end()),
              ElementsAre(0x00, 0x80, 0x00, 0x00, 0xFF, 0x7F));
}

}  // namespace
}  // namespace pelzan::history::test
