// The recorder store on a real recordings.db in a temporary user data directory: ids and
// path checks, opening and its migration, the revision rule, deletion under the summary lock,
// the settings rows, a busy database, local times and the recovery of interrupted rows.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <limits>
#include <thread>

#include "fixture.hpp"
#include "core/store_file.hpp"
#include "recorder/store.hpp"
#include "support/foreign_file.hpp"
#include "support/log_capture.hpp"

namespace pelzan::recorder {
namespace {

using testing::kA;
using testing::kB;
constexpr const char* kC = "2b8c7e2a-1f3d-4c5b-ba6e-7d8f9e0a1b2c";
using testing::make_record;
using testsupport::EnvVar;
namespace fs = std::filesystem;

// The shared recorder fixture, with the stored row's revision beside the record.
class RecorderStoreTest : public testing::RecorderTest {
 protected:
  fs::path recorder() const { return recorder_dir(); }
  fs::path db_file() const { return recorder_dir() / "recordings.db"; }
  std::int64_t query_int(const std::string& sql) { return count(sql); }
  std::pair<Record, std::int64_t> stored(const std::string& id) {
    auto s = open_recorder_store();
    EXPECT_TRUE(s) << s.error();
    auto r = get_recording_with_revision(*s, id);
    EXPECT_TRUE(r && *r);
    return **r;
  }
};

TEST(RecorderIds, TheIdRuleIsByBytes) {
  EXPECT_TRUE(is_recording_id(kA));
  EXPECT_TRUE(is_recording_id(kB));
  EXPECT_TRUE(is_recording_id(kC));
  for (const std::string bad : {"0B8C7E2A-1F3D-4C5B-9A6E-7D8F9E0A1B2C", "0b8c7e2a-1f3d-4c5b-9a6e-7d8f9e0a1b2",
                                "0b8c7e2a-1f3d-4c5b-9a6e-7d8f9e0a1b2cc", "0b8c7e2a-1f3d-5c5b-9a6e-7d8f9e0a1b2c",
                                "0b8c7e2a-1f3d-4c5b-ca6e-7d8f9e0a1b2c", "0b8c7e2a_1f3d-4c5b-9a6e-7d8f9e0a1b2c",
                                "0b8c7e2g-1f3d-4c5b-9a6e-7d8f9e0a1b2c", ""})
    EXPECT_FALSE(is_recording_id(bad)) << bad;
  EXPECT_EQ(load_recording("0B8C7E2A-1F3D-4C5B-9A6E-7D8F9E0A1B2C").error(), "RECORDER_INVALID_ID");
  EXPECT_EQ(delete_recording("x").error(), "RECORDER_INVALID_ID");
  EXPECT_EQ(save_recording(make_record("x", RecordStatus::Ready)).error(), "RECORDER_INVALID_ID");
}

TEST_F(RecorderStoreTest, LinksAndDirectoriesWhereFilesBelongAreRefused) {
  auto path = recording_audio_path(kA);
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, recorder() / "audio" / (std::string(kA) + ".wav"));
  EXPECT_TRUE(fs::is_directory(recorder() / "audio"));
  EXPECT_FALSE(fs::exists(db_file()));  // no database opened

  const fs::path elsewhere = root_ / "elsewhere";
  fs::create_directories(elsewhere);
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string open_error;   // of open_recorder_store, "" when it opens
    std::string audio_error;  // of recording_audio_path(kA), "" when it answers a path
  };
  const std::vector<Case> cases = {
      {"recordings.db a directory", [&] { fs::create_directories(db_file()); }, "RECORDER_STORE_PATH_UNSAFE", ""},
      {"recordings.db a link", [&] { fs::create_symlink(elsewhere / "x.db", db_file()); }, "RECORDER_STORE_PATH_UNSAFE",
       ""},
      {"recorder a link",
       [&] {
         fs::remove_all(recorder());
         fs::create_symlink(elsewhere, recorder());
       },
       "RECORDER_STORE_PATH_UNSAFE", "RECORDER_STORE_PATH_UNSAFE"},
      {"audio a link",
       [&] {
         fs::remove_all(recorder() / "audio");
         fs::create_symlink(elsewhere, recorder() / "audio");
       },
       "", "RECORDER_AUDIO_PATH_UNSAFE"},
      {"the WAV a directory", [&] { fs::create_directories(*path); }, "", "RECORDER_AUDIO_PATH_UNSAFE"},
      {"the WAV a link", [&] { fs::create_symlink(elsewhere / "a.wav", *path); }, "", "RECORDER_AUDIO_PATH_UNSAFE"},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    fs::remove_all(recorder(), ec);
    fs::create_directories(recorder() / "audio");
    c.arrange();
    auto opened = open_recorder_store();
    if (c.open_error.empty())
      EXPECT_TRUE(opened) << c.name << ": " << opened.error();
    else
      EXPECT_EQ(opened ? "" : opened.error(), c.open_error) << c.name;
    auto audio = recording_audio_path(kA);
    if (c.audio_error.empty())
      EXPECT_TRUE(audio) << c.name << ": " << audio.error();
    else
      EXPECT_EQ(audio ? "" : audio.error(), c.audio_error) << c.name;
  }
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST_F(RecorderStoreTest, AnOldDatabaseGainsTheIdentityColumnOnce) {
  fs::create_directories(recorder());
  {
    auto c = raw();
    ASSERT_TRUE(c.exec("CREATE TABLE recorder_sync_settings (singleton INTEGER PRIMARY KEY CHECK (singleton = 1), "
                       "folder TEXT NOT NULL, last_sync_at INTEGER, error TEXT);"
                       "INSERT INTO recorder_sync_settings (singleton, folder) VALUES (1, '/sync');"));
  }
  ASSERT_TRUE(open_recorder_store());
  ASSERT_TRUE(open_recorder_store());
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM pragma_table_info('recorder_sync_settings') WHERE name = 'identity'"), 1);

  auto s = open_recorder_store();
  auto settings = read_sync_settings(*s);
  ASSERT_TRUE(settings) << settings.error();
  EXPECT_EQ(settings->folder, "/sync");
  EXPECT_FALSE(settings->identity);
}

TEST_F(RecorderStoreTest, SyncSettingsAndAutoSummaryRows) {
  auto s = open_recorder_store();
  ASSERT_TRUE(s) << s.error();
  auto fresh = read_sync_settings(*s);
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(fresh->folder || fresh->last_sync_at || fresh->error || fresh->identity);
  EXPECT_EQ(*read_auto_summary(*s), std::nullopt);

  ASSERT_TRUE(write_sync_settings(*s, {"/home/u/Sync", 1700000000000, "offline", true}));
  auto back = read_sync_settings(*s);
  EXPECT_EQ(back->folder, "/home/u/Sync");
  EXPECT_EQ(back->last_sync_at, 1700000000000);
  EXPECT_EQ(back->error, "offline");
  EXPECT_TRUE(back->identity);
  for (const char* stored : {"5", "null", "[]", "{\"any\": 1}"}) {
    auto c = raw();
    auto st = c.prepare("UPDATE recorder_sync_settings SET identity = ?1");
    ASSERT_TRUE(st->bind(1, std::string_view(stored)));
    ASSERT_TRUE(st->run());
    EXPECT_EQ(read_sync_settings(*s)->identity, std::string_view(stored).starts_with("{")) << stored;
  }
  ASSERT_TRUE(write_sync_settings(*s, {}));
  EXPECT_FALSE(read_sync_settings(*s)->folder);

  ASSERT_TRUE(raw().exec("INSERT INTO recorder_auto_summary VALUES (1, 'g1', 'notes')"));
  EXPECT_EQ(*read_auto_summary(*s), (std::pair<std::string, std::string>{"g1", "notes"}));
}

TEST_F(RecorderStoreTest, TheRevisionRisesOnlyForSettledChanges) {
  struct Case {
    std::string name;
    Record before;
    std::int64_t revision;
    std::function<void(Record&)> change;
    std::int64_t revision_after;
  };
  const std::vector<Case> cases = {
      {"settled transcript change", make_record(kA, RecordStatus::Ready), 4, [](Record& r) { r.transcript = "other"; }, 5},
      {"unchanged", make_record(kA, RecordStatus::Ready), 4, [](Record&) {}, 4},
      {"audioAvailable only", make_record(kA, RecordStatus::Ready), 4, [](Record& r) { r.audio_available = true; }, 4},
      {"error only", make_record(kA, RecordStatus::Failed), 4, [](Record& r) { r.error = "again"; }, 4},
      {"transcribing", make_record(kA, RecordStatus::Ready), 4,
       [](Record& r) {
         r.status = RecordStatus::Transcribing;
         r.transcript = "x";
       },
       4},
      {"in progress to settled", make_record(kA, RecordStatus::Summarizing), 4, [](Record& r) { r.status = RecordStatus::Ready; },
       5},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    fs::remove_all(recorder(), ec);
    insert(c.before, c.revision);
    Record next = c.before;
    c.change(next);
    auto saved = save_recording(next);
    ASSERT_TRUE(saved) << c.name << ": " << saved.error();
    EXPECT_TRUE(*saved) << c.name;
    auto [record, revision] = stored(kA);
    EXPECT_EQ(revision, c.revision_after) << c.name;
    EXPECT_EQ(*recording_to_json(record), *recording_to_json(next)) << c.name;
  }

  // The largest revision cannot rise: the old body stays.
  std::error_code ec;
  fs::remove_all(recorder(), ec);
  insert(make_record(kA, RecordStatus::Ready), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(save_recording(make_record(kA, RecordStatus::Ready, "changed")).error(), "RECORDER_REVISION_OVERFLOW");
  EXPECT_EQ(stored(kA).first.transcript, "words");

  // An expected record differing only in `error`, and a missing row: false, nothing written.
  fs::remove_all(recorder(), ec);
  Record failed = make_record(kA, RecordStatus::Failed);
  failed.error = "first";
  insert(failed, 1);
  Record expected = failed;
  expected.error = "second";
  auto s = open_recorder_store();
  EXPECT_EQ(update_recording(*s, make_record(kA, RecordStatus::Ready, "new"), &expected), false);
  EXPECT_EQ(update_recording(*s, make_record(kB, RecordStatus::Ready)), false);
  EXPECT_EQ(update_recording(*s, make_record(kA, RecordStatus::Ready, "new"), &failed), true);
  EXPECT_FALSE(s->db.in_transaction());
  EXPECT_EQ(stored(kA).first.transcript, "new");
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM recordings"), 1);
}

TEST_F(RecorderStoreTest, ListingIsNewestFirstAndFailsOnADamagedBody) {
  Record a = make_record(kB, RecordStatus::Ready);
  Record b = make_record(kA, RecordStatus::Ready);  // same start, smaller id
  Record c = make_record(kC, RecordStatus::Ready);
  c.started_at = 2000;
  insert(a, 0);
  insert(b, 0);
  insert(c, 0);
  auto s = open_recorder_store();
  auto list = list_recordings(*s);
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].id, kC);
  EXPECT_EQ((*list)[1].id, kA);
  EXPECT_EQ((*list)[2].id, kB);

  ASSERT_TRUE(raw().exec(std::string("UPDATE recordings SET body = '{\"id\":1}' WHERE id = '") + kB + "'"));
  auto broken = list_recordings(*s);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("RECORDER_STORE_FAILED: ")) << broken.error();
  EXPECT_TRUE(load_recording(kA).value());
  EXPECT_FALSE(load_recording(kB));
}

TEST_F(RecorderStoreTest, DeletionLeavesATombstoneAndWakesTheSummaryWatchers) {
  insert(make_record(kA, RecordStatus::Ready), 2);
  SummarySignalListener listener(recorder_summary_signal());

  EXPECT_EQ(delete_recording(kB), false);
  EXPECT_TRUE(listener.changed());
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM recorder_tombstones"), 0);

  std::atomic<bool> woke{false};
  SummarySignalListener mine(recorder_summary_signal());
  std::thread waiter([&] { woke = mine.wait(std::chrono::seconds(10)); });
  EXPECT_EQ(delete_recording(kA), true);
  waiter.join();
  EXPECT_TRUE(woke);
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM recordings"), 0);
  EXPECT_EQ(query_int(std::string("SELECT purge_audio FROM recorder_tombstones WHERE id = '") + kA + "'"), 1);
  EXPECT_TRUE(listener.changed());
  EXPECT_FALSE(listener.changed());

  insert(make_record(kB, RecordStatus::Ready), 0);
  recorder_summary_lock().set_poisoned(true);
  EXPECT_EQ(delete_recording(kB).error(), "RECORDER_AI_FAILED");
  recorder_summary_lock().set_poisoned(false);
  EXPECT_FALSE(listener.changed());
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM recordings"), 1);
}

TEST_F(RecorderStoreTest, AWriterWaitsForAnotherConnectionsTransaction) {
  insert(make_record(kA, RecordStatus::Ready), 0);
  auto other = raw();
  ASSERT_TRUE(other.exec("BEGIN IMMEDIATE"));
  // The other transaction ends a second later; the save, which waits for it, ends after the
  // commit began however the two threads are scheduled.
  std::atomic<std::chrono::steady_clock::rep> commit_began{0};
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    commit_began = std::chrono::steady_clock::now().time_since_epoch().count();
    (void)other.exec("COMMIT");
  });
  auto saved = save_recording(make_record(kA, RecordStatus::Ready, "after the wait"));
  const auto saved_at = std::chrono::steady_clock::now().time_since_epoch().count();
  const auto began = commit_began.load();
  release.join();
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_TRUE(*saved);
  EXPECT_NE(began, 0) << "the save ended before the other transaction did";
  EXPECT_GE(saved_at, began);
  EXPECT_EQ(stored(kA).second, 1);
}

// Another account's file at recordings.db or at one of its journal names (a link to it, a hard
// link, or a file it left): the store is refused rather than read or written through it, the
// first refusal names the file and the cause, and the other file keeps every byte, its owner
// and its mode.
TEST_F(RecorderStoreTest, AFileOfAnotherAccountIsNeverOpened) {
  if (auto why = testsupport::cannot_make_foreign_files()) GTEST_SKIP() << *why;
  struct Case {
    std::string name;
    std::string suffix;
    std::function<void(const fs::path& at, const fs::path& theirs)> make;
    std::string_view cause;
  };
  const auto link = [](const fs::path& at, const fs::path& theirs) { fs::create_symlink(theirs, at); };
  const auto hard_link = [](const fs::path& at, const fs::path& theirs) { fs::create_hard_link(theirs, at); };
  const std::vector<Case> cases = {
      {"recordings.db a link", "", link, core::kForeignLinkCause},
      {"recordings.db a hard link", "", hard_link, core::kForeignFileCause},
      {"recordings.db-wal a link", "-wal", link, core::kForeignLinkCause},
      {"recordings.db-journal a link", "-journal", link, core::kForeignLinkCause},
  };
  const fs::path other = root_ / "other-account";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(recorder(), ec);
    fs::remove_all(other, ec);
    // The user's own store with a recording, beside their file at a journal name.
    insert(make_record(kA, RecordStatus::Ready));
    if (c.suffix.empty()) fs::remove(db_file());
    const fs::path theirs = other / ("recordings.db" + c.suffix);
    ASSERT_TRUE(testsupport::write_foreign_file(theirs, "their recordings, not a database of the user's"));
    const auto before = testsupport::file_state(theirs);
    const fs::path at = db_file().string() + c.suffix;
    c.make(at, theirs);

    testsupport::LogCapture log("pelzan::recorder");
    for (int i = 0; i < 2; ++i) {
      auto opened = open_recorder_store();
      EXPECT_EQ(opened ? "" : opened.error(), "RECORDER_STORE_PATH_UNSAFE");
      EXPECT_FALSE(save_recording(make_record(kA, RecordStatus::Ready, "changed")));
    }
    const auto errors = log.messages(spdlog::level::err);
    ASSERT_EQ(errors.size(), 1u) << "told once";
    EXPECT_TRUE(errors[0].starts_with("[Recorder] " + at.string() + " is " + std::string(c.cause))) << errors[0];
    EXPECT_EQ(testsupport::file_state(theirs), before) << "another account's file was changed";
    EXPECT_TRUE(fs::exists(fs::symlink_status(at))) << "left where it is";

    // Once it is gone the user's store opens again, with what it held.
    fs::remove(at);
    auto reopened = open_recorder_store();
    ASSERT_TRUE(reopened) << reopened.error();
    if (!c.suffix.empty()) {
      EXPECT_EQ(stored(kA).first.transcript, "words");
    }
  }
}

TEST(RecorderTime, LocalHoursAndMinutes) {
  EnvVar tz("TZ", "Asia/Shanghai");
  auto out = format_local_hhmm({{"epoch", 0}, {"late", std::numeric_limits<std::int64_t>::max()}, {"before", -60000}});
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0], (std::pair<std::string, std::string>{"08:00", "epoch"}));
  EXPECT_EQ(out[1], (std::pair<std::string, std::string>{"--:--", "late"}));
  EXPECT_EQ(out[2], (std::pair<std::string, std::string>{"07:59", "before"}));
}

TEST_F(RecorderStoreTest, InterruptedRecordingsBecomeFailedAndRetryable) {
  Record t = make_record(kA, RecordStatus::Transcribing);
  Record s = make_record(kB, RecordStatus::Summarizing);
  s.summary = Summary{"T", "O", {}, {}, {}};
  Record r = make_record(kC, RecordStatus::Ready);
  insert(t, 0);
  insert(s, 3);
  insert(r, 7);
  auto changed = recover_interrupted_recordings();
  ASSERT_TRUE(changed) << changed.error();
  EXPECT_EQ(*changed, 2u);
  for (const char* id : {kA, kB}) {
    auto [record, revision] = stored(id);
    EXPECT_EQ(record.status, RecordStatus::Failed) << id;
    EXPECT_EQ(record.error, "RECORDER_INTERRUPTED") << id;
    EXPECT_EQ(record.transcript, "words");
  }
  EXPECT_TRUE(stored(kB).first.summary);
  EXPECT_EQ(stored(kB).second, 4);  // left progress: settled now
  EXPECT_EQ(stored(kC).first.status, RecordStatus::Ready);
  EXPECT_EQ(stored(kC).second, 7);
  EXPECT_EQ(*recover_interrupted_recordings(), 0u);
}

}  // namespace
}  // namespace pelzan::recorder
