// The folder sync: the sync files and their checks, the store's merge rules, and whole passes
// between two machines (two data directories in one process, one shared folder).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <fstream>

#include "fixture.hpp"
#include "recorder/sync.hpp"

namespace pelzan::recorder {
namespace {

using namespace recorder::testing;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kC = "2b8c7e2a-1f3d-4c5b-ba6e-7d8f9e0a1b2c";

// The SHA-256 of any bytes, as a writer on another machine names its file.
std::string sha(const std::string& bytes) {
  unsigned char out[32];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), out, &len, EVP_sha256(), nullptr);
  std::string hex;
  static constexpr char kDigits[] = "0123456789abcdef";
  for (unsigned i = 0; i < len; ++i) {
    hex.push_back(kDigits[out[i] >> 4]);
    hex.push_back(kDigits[out[i] & 15]);
  }
  return hex;
}

void spit(const fs::path& p, std::string_view data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

Entry entry(std::string id, std::int64_t revision, std::string transcript = "words",
            RecordStatus status = RecordStatus::Ready) {
  Entry e;
  e.id = std::move(id);
  e.revision = revision;
  e.started_at = 5;
  e.duration_ms = 7;
  e.transcript = std::move(transcript);
  e.status = status;
  return e;
}

// ---- names and files -----------------------------------------------------------------------------

TEST(SyncNames, TheScanGrammar) {
  const std::string d(64, 'a');
  const std::string id = kA;
  const FolderIndex index = index_sync_names({
      id + ".5." + d + ".json",                  // revision 5
      id + ".05." + d + ".json",                 // leading zero
      id + ".+5." + d + ".json",                 // sign
      id + ".-3." + d + ".json",                 // negative
      id + ".0." + d + ".json",                  // zero
      id + ".6." + d.substr(1) + ".json",        // 63 digits
      id + ".7." + std::string(64, 'A') + ".json",  // upper-case digest
      "0B8C7E2A-1F3D-4C5B-9A6E-7D8F9E0A1B2C.8." + d + ".json",  // upper-case id
      "." + id + ".3." + d + ".json.icloud",     // placeholder of revision 3
      std::string(kB) + ".deleted.json",
      "." + std::string(kC) + ".deleted.json.icloud",
      "." + id + ".write-1-2-3.tmp",
      "." + id + ".write-" + std::string(64, '1') + ".tmp",
      "." + id + ".write-" + std::string(65, '1') + ".tmp",  // 65 characters
      "." + id + ".write-12a.tmp",                             // a letter
      ".." + id + ".write-9.tmp.icloud",                        // placeholder of a temporary file
      id + ".json", "notes.txt", "", ".icloud",
  });
  ASSERT_EQ(index.size(), 3u);
  const FolderItem& a = index.at(kA);
  EXPECT_EQ(a.revisions, (std::set<std::pair<std::int64_t, std::string>>{{3, d}, {5, d}}));
  EXPECT_EQ(a.temporaries, (std::set<std::string>{"." + id + ".write-1-2-3.tmp",
                                                  "." + id + ".write-" + std::string(64, '1') + ".tmp",
                                                  "." + id + ".write-9.tmp"}));
  EXPECT_EQ(a.placeholders, (std::set<std::string>{id + ".3." + d + ".json", "." + id + ".write-9.tmp"}));
  EXPECT_FALSE(a.tombstone);
  EXPECT_TRUE(index.at(kB).tombstone);
  EXPECT_TRUE(index.at(kC).tombstone);
  EXPECT_EQ(tombstone_text(kB), std::string("{\"version\":1,\"id\":\"") + kB + "\",\"deleted\":true}");
}

class SyncFilesTest : public RecorderTest {
 protected:
  fs::path folder_ = root_ / "shared";
  fs::path dir_;
  void SetUp() override {
    fs::create_directories(folder_);
    auto d = ensure_sync_dir(folder_, true);
    ASSERT_TRUE(d) << d.error().text;
    dir_ = *d;
  }
  // Writes the file of `e` and answers its digest.
  std::string put(const Entry& e) {
    auto enc = encode_sync_file(e);
    EXPECT_TRUE(enc);
    EXPECT_TRUE(write_sync_file(dir_, revision_file_name(e.id, e.revision, enc->second), enc->first));
    return enc->second;
  }
};

TEST_F(SyncFilesTest, TheRevisionCheck) {
  const std::string good = encode_sync_file(entry(kA, 2))->first;
  EXPECT_THAT(good, StartsWith(std::string("{\"version\":1,\"entry\":{\"id\":\"") + kA + "\",\"revision\":2,"));
  const std::string digest = put(entry(kA, 2));
  auto checked = check_revision_file(dir_, kA, 2, digest);
  ASSERT_TRUE(checked) << checked.error();
  EXPECT_EQ(checked->first.transcript, "words");

  struct Case {
    std::string bytes;
    std::string error;
  };
  std::string with_summary = encode_sync_file([] {
                               Entry e = entry(kA, 3);
                               e.summary = Summary{"T", "O", {}, {}, {}};
                               return e;
                             }())
                                 ->first;
  const std::vector<Case> cases = {
      {R"({"version":1,"extra":0,"entry":)" + good.substr(good.find("\"entry\":") + 8), "invalid revision JSON"},
      {std::string(good).insert(good.find("\"startedAt\""), "\"extra\":0,"), "invalid revision JSON"},
      {std::string(with_summary).insert(with_summary.find("\"title\""), "\"extra\":0,"),
       "revision content does not match its filename"},
      {std::string("{\"entry\":") + good.substr(good.find("\"entry\":") + 8, good.size() - good.find("\"entry\":") - 9) +
           ",\"version\":1}",
       "revision content does not match its filename"},
      {std::string(good).insert(1, " "), "revision content does not match its filename"},
      {encode_sync_file(entry(kA, 3, "x", RecordStatus::Transcribing))->first, "invalid revision metadata"},
      {encode_sync_file(entry(kB, 3))->first, "invalid revision metadata"},
  };
  for (const auto& c : cases) {
    // Revision 3 for the cases that carry it, 2 otherwise.
    const std::int64_t revision = c.bytes.find("\"revision\":3") != std::string::npos ? 3 : 2;
    const std::string d = sha(c.bytes);
    spit(dir_ / revision_file_name(kA, revision, d), c.bytes);
    auto r = check_revision_file(dir_, kA, revision, d);
    ASSERT_FALSE(r) << c.bytes;
    EXPECT_EQ(r.error(), c.error) << c.bytes;
  }
  // The digest of the name must be the file's.
  spit(dir_ / revision_file_name(kA, 2, std::string(64, 'f')), good);
  EXPECT_EQ(check_revision_file(dir_, kA, 2, std::string(64, 'f')).error(),
            "revision content does not match its filename");
}

TEST_F(SyncFilesTest, TombstonesAndPlaceholders) {
  ASSERT_TRUE(write_sync_file(dir_, tombstone_file_name(kA), tombstone_text(kA)));
  EXPECT_TRUE(check_tombstone_file(dir_, kA));
  ASSERT_TRUE(write_sync_file(dir_, tombstone_file_name(kA), tombstone_text(kA)));  // replaces
  spit(dir_ / tombstone_file_name(kB), tombstone_text(kB) + "\n");
  EXPECT_EQ(check_tombstone_file(dir_, kB).error(), "invalid tombstone");

  const std::string d(64, 'a');
  spit(dir_ / ("." + revision_file_name(kC, 3, d) + ".icloud"), "");
  std::optional<std::string> first;
  auto index = scan_sync_dir(dir_, first);
  ASSERT_TRUE(index);
  const FolderItem& item = index->at(kC);
  EXPECT_EQ(item.revisions.size(), 1u);
  EXPECT_EQ(check_revision_file(dir_, kC, 3, d).error(), "cannot read revision: No such file or directory");
  EXPECT_EQ(remove_sync_file(dir_, revision_file_name(kC, 3, d), item.placeholders).error().text,
            "an iCloud placeholder needs to be downloaded before deletion");
  EXPECT_TRUE(remove_sync_file(dir_, "gone.json", item.placeholders));  // not found is fine
}

TEST_F(SyncFilesTest, LimitsLinksAndFailedWrites) {
  const std::string exact(kMaxSyncFileBytes, 'x');
  const std::string name = std::string(kA) + ".big.json";
  ASSERT_TRUE(write_sync_file(dir_, name, exact));
  auto back = read_sync_file(dir_, name);
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(back->size(), kMaxSyncFileBytes);
  EXPECT_EQ(write_sync_file(dir_, name, exact + "x").error().text, "oversized sync file");
  spit(dir_ / name, exact + "x");
  EXPECT_EQ(read_sync_file(dir_, name).error().text, "unsafe or oversized sync file");
  EXPECT_EQ(write_sync_file(dir_, "not-an-id.json", "x").error().text, "invalid recorder sync filename");

  fs::create_symlink(dir_ / name, dir_ / (std::string(kA) + ".link.json"));
  EXPECT_EQ(read_sync_file(dir_, std::string(kA) + ".link.json").error().text, "not a regular sync file");

  // A directory where the file should go: the rename fails, no temporary file stays.
  fs::create_directory(dir_ / (std::string(kB) + ".blocked.json"));
  fs::create_directory(dir_ / (std::string(kB) + ".blocked.json") / "inside");
  EXPECT_FALSE(write_sync_file(dir_, std::string(kB) + ".blocked.json", "data"));
  for (const auto& n : names_in(dir_)) EXPECT_FALSE(n.ends_with(".tmp")) << n;

  // A sync directory that is a link, and a chosen folder that is one.
  const fs::path other = root_ / "other";
  fs::create_directories(other / "real");
  fs::create_directory_symlink(other / "real", other / std::string(kSyncDirName));
  EXPECT_EQ(ensure_sync_dir(other, false).error().kind, SyncIoError::Kind::NotADirectory);
  fs::create_directory_symlink(folder_, root_ / "folder-link");
  EXPECT_EQ(ensure_sync_dir(root_ / "folder-link", true).error().kind, SyncIoError::Kind::NotADirectory);
}

// ---- the store's merge rules ---------------------------------------------------------------------

class SyncMergeTest : public RecorderTest {
 protected:
  RecorderStore store() { return std::move(*open_recorder_store()); }
  std::int64_t revision_of(const std::string& id) {
    auto s = store();
    return (*get_recording_with_revision(s, id))->second;
  }
};

TEST_F(SyncMergeTest, EntryOutcomes) {
  auto s = store();
  // Unknown id: inserted without audio or error.
  auto e5 = entry(kA, 5, "remote");
  EXPECT_EQ(*apply_remote_entry(s, e5, encode_sync_file(e5)->second), EntryOutcome::Applied);
  EXPECT_EQ(stored(kA)->transcript, "remote");
  EXPECT_FALSE(stored(kA)->audio_available);
  EXPECT_EQ(revision_of(kA), 5);
  // The same file twice: kept.
  EXPECT_EQ(*apply_remote_entry(s, e5, encode_sync_file(e5)->second), EntryOutcome::Kept);
  // Lower revision: kept.
  auto e4 = entry(kA, 4, "older");
  EXPECT_EQ(*apply_remote_entry(s, e4, encode_sync_file(e4)->second), EntryOutcome::Kept);
  // Equal revision: only a greater digest wins.
  EXPECT_EQ(*apply_remote_entry(s, e5, std::string(64, '0')), EntryOutcome::Kept);
  EXPECT_EQ(*apply_remote_entry(s, entry(kA, 5, "greater"), std::string(64, 'f')), EntryOutcome::Applied);
  EXPECT_EQ(stored(kA)->transcript, "greater");
  const std::string mine = encode_sync_file(entry_from_recording(*stored(kA), 5))->second;
  EXPECT_EQ(*apply_remote_entry(s, entry(kA, 5, "prefix"), mine.substr(0, 63)), EntryOutcome::Kept);

  // Higher revision: audio kept, error only with the same status.
  Record local = make_record(kB, RecordStatus::Failed, "local");
  local.audio_available = true;
  local.error = "RECORDER_ASR_FAILED";
  insert(local, 2);
  auto same = entry(kB, 3, "again", RecordStatus::Failed);
  EXPECT_EQ(*apply_remote_entry(s, same, encode_sync_file(same)->second), EntryOutcome::Applied);
  EXPECT_TRUE(stored(kB)->audio_available);
  EXPECT_EQ(stored(kB)->error, "RECORDER_ASR_FAILED");
  auto ready = entry(kB, 4, "fixed", RecordStatus::Ready);
  EXPECT_EQ(*apply_remote_entry(s, ready, encode_sync_file(ready)->second), EntryOutcome::Applied);
  EXPECT_TRUE(stored(kB)->audio_available);
  EXPECT_FALSE(stored(kB)->error);

  // In progress: busy. Tombstoned: kept.
  insert(make_record(kC, RecordStatus::Summarizing), 1);
  auto busy = entry(kC, 9);
  EXPECT_EQ(*apply_remote_entry(s, busy, encode_sync_file(busy)->second), EntryOutcome::Busy);
  ASSERT_TRUE(delete_recording(kB));
  EXPECT_EQ(*apply_remote_entry(s, entry(kB, 99), std::string(64, 'f')), EntryOutcome::Kept);
  EXPECT_FALSE(stored(kB));
  EXPECT_EQ(apply_remote_entry(s, entry("bad", 1), "x").error(), "RECORDER_INVALID_ID");
}

TEST_F(SyncMergeTest, TombstoneOutcomes) {
  auto s = store();
  EXPECT_TRUE(list_tombstones(s)->empty());
  EXPECT_EQ(*apply_remote_tombstone(s, kA), TombstoneOutcome::Absent);
  EXPECT_EQ(*list_tombstones(s), (std::vector<std::pair<std::string, bool>>{{kA, false}}));
  insert(make_record(kB, RecordStatus::Recording), 1);
  EXPECT_EQ(*apply_remote_tombstone(s, kB), TombstoneOutcome::Busy);
  EXPECT_TRUE(stored(kB));
  insert(make_record(kC, RecordStatus::Summarizing), 1);
  const auto before = recorder_summary_signal().version();
  EXPECT_EQ(*apply_remote_tombstone(s, kC), TombstoneOutcome::Deleted);
  EXPECT_GT(recorder_summary_signal().version(), before);
  EXPECT_FALSE(stored(kC));
  EXPECT_EQ(count("SELECT purge_audio FROM recorder_tombstones WHERE id = '" + std::string(kC) + "'"), 1);
  recorder_summary_lock().set_poisoned(true);
  EXPECT_EQ(apply_remote_tombstone(s, kB).error(), "RECORDER_AI_FAILED");
}

// ---- whole passes --------------------------------------------------------------------------------

// Two machines: each its own data directory; the current one is chosen by XDG_DATA_HOME.
class SyncPassTest : public RecorderTest {
 protected:
  fs::path shared_ = root_ / "shared";
  fs::path a_ = root_ / "data";
  fs::path b_ = root_ / "data-b";
  void SetUp() override { fs::create_directories(shared_); }
  void on(const fs::path& machine) { xdg_.set(machine.string()); }
  fs::path sync_dir() const { return shared_ / std::string(kSyncDirName); }
  RecorderSyncResult run(std::optional<std::string> picked = std::nullopt) {
    auto r = run_recorder_sync(picked);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : RecorderSyncResult{};
  }
  void put(const Record& r, std::int64_t revision) {
    auto s = open_recorder_store();
    ASSERT_TRUE(s);
    auto st = s->db.prepare("INSERT OR REPLACE INTO recordings (id, body, revision) VALUES (?1, ?2, ?3)");
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->bind(1, std::string_view(r.id)));
    const std::string body = *recording_to_json(r);
    ASSERT_TRUE(st->bind(2, std::string_view(body)));
    ASSERT_TRUE(st->bind(3, revision));
    ASSERT_TRUE(st->run());
  }
  std::vector<std::string> files() { return names_in(sync_dir()); }
};

TEST_F(SyncPassTest, TwoMachinesConvergeOnTheGreaterDigest) {
  on(a_);
  put(make_record(kA, RecordStatus::Ready, "start"), 4);
  run(shared_.string());
  on(b_);
  run(shared_.string());
  ASSERT_EQ(stored(kA)->transcript, "start");
  // Both change it: revision 5 on each side.
  on(a_);
  Record ra = *stored(kA);
  ra.transcript = "from a";
  ASSERT_TRUE(save_recording(ra).value_or(false));
  on(b_);
  Record rb = *stored(kA);
  rb.transcript = "from b";
  ASSERT_TRUE(save_recording(rb).value_or(false));
  const auto da = encode_sync_file(entry_from_recording(ra, 5))->second;
  const auto db = encode_sync_file(entry_from_recording(rb, 5))->second;
  const std::string winner = da > db ? "from a" : "from b";
  for (int round = 0; round < 2; ++round) {
    on(a_);
    auto r = run();
    EXPECT_FALSE(r.error) << *r.error;
    on(b_);
    r = run();
    EXPECT_FALSE(r.error) << *r.error;
  }
  on(a_);
  EXPECT_EQ(stored(kA)->transcript, winner);
  on(b_);
  EXPECT_EQ(stored(kA)->transcript, winner);
  EXPECT_EQ(files(), std::vector<std::string>{revision_file_name(kA, 5, std::max(da, db))});
}

TEST_F(SyncPassTest, ATombstoneDeletesEverywhereButWaitsForATranscription) {
  on(a_);
  put(make_record(kA, RecordStatus::Ready, "one"), 1);
  put(make_record(kB, RecordStatus::Ready, "two"), 1);
  EXPECT_EQ(run(shared_.string()).sent, 2u);
  on(b_);
  EXPECT_EQ(run(shared_.string()).received, 2u);
  // B is transcribing kB again when A deletes both.
  Record busy = *stored(kB);
  busy.status = RecordStatus::Transcribing;
  ASSERT_TRUE(save_recording(busy).value_or(false));
  on(a_);
  auto audio = recording_audio_path(kA);
  spit(*audio, "RIFF");
  ASSERT_TRUE(delete_recording(kA));
  ASSERT_TRUE(delete_recording(kB));
  auto r = run();
  EXPECT_EQ(r.sent, 2u);
  EXPECT_FALSE(fs::exists(*audio));
  EXPECT_EQ(count("SELECT COUNT(*) FROM recorder_tombstones WHERE purge_audio = 1"), 0);
  EXPECT_EQ(files(), (std::vector<std::string>{tombstone_file_name(kA), tombstone_file_name(kB)}));
  on(b_);
  r = run();
  EXPECT_EQ(r.received, 1u);
  EXPECT_EQ(r.pending, 1u);
  EXPECT_FALSE(stored(kA));
  EXPECT_TRUE(stored(kB));
  busy.status = RecordStatus::Ready;
  ASSERT_TRUE(save_recording(busy).value_or(false));
  r = run();
  EXPECT_EQ(r.received, 1u);
  EXPECT_EQ(r.pending, 0u);
  EXPECT_FALSE(stored(kB));
}

TEST_F(SyncPassTest, FolderChoice) {
  on(a_);
  EXPECT_EQ(run_recorder_sync(std::nullopt).error(), "RECORDER_SYNC_NOT_CONFIGURED");
  ASSERT_TRUE(recording_audio_path(kA));  // makes the audio folder
  for (const std::string& bad : {std::string("relative/dir"), (shared_ / ".." / "shared").string(),
                                 recorder_dir().string(), (recorder_dir() / "audio").string()})
    EXPECT_EQ(run_recorder_sync(bad).error(), "RECORDER_SYNC_INVALID_FOLDER") << bad;
  EXPECT_THAT(run_recorder_sync((root_ / "missing").string()).error(), StartsWith("RECORDER_SYNC_FOLDER_UNAVAILABLE: "));
  // A folder that contains the recorder folder is allowed.
  auto containing = run_recorder_sync(recorder_dir().parent_path().string());
  ASSERT_TRUE(containing) << containing.error();
  // Picking the same folder again keeps the stored time and error.
  auto first = run(shared_.string());
  ASSERT_TRUE(first.last_sync_at);
  {
    auto s = open_recorder_store();
    auto settings = *read_sync_settings(*s);
    settings.error = "an older error";
    settings.last_sync_at = 42;
    ASSERT_TRUE(write_sync_settings(*s, settings));
  }
  // The run after the pick fails to write one recording's file, so it leaves the last sync time
  // as the pick left it: 42 when the row was kept, none when the pick had stored new settings.
  put(make_record(kA, RecordStatus::Ready), 1);
  const std::string blocked = revision_file_name(kA, 1, encode_sync_file(entry_from_recording(*stored(kA), 1))->second);
  fs::create_directories(sync_dir() / blocked / "inside");
  auto again = run(shared_.string());
  ASSERT_TRUE(again.error);
  EXPECT_THAT(*again.error, StartsWith(std::string("RECORDER_SYNC_FILE_FAILED (") + kA + "): "));
  EXPECT_EQ(again.last_sync_at, 42);
  EXPECT_EQ(recorder_sync_status().last_sync_at, 42);
  EXPECT_EQ(recorder_sync_status().folder, fs::canonical(shared_).string());
  // Then the run replaces the error and the time.
  fs::remove_all(sync_dir() / blocked);
  again = run(shared_.string());
  EXPECT_FALSE(again.error);
  EXPECT_NE(again.last_sync_at, 42);
}

TEST_F(SyncPassTest, FoldersThatMustBeChosenAgain) {
  on(a_);
  put(make_record(kA, RecordStatus::Ready), 1);
  put(make_record(kB, RecordStatus::Transcribing), 1);
  ASSERT_TRUE(delete_recording(kB));
  run(shared_.string());
  auto expect_reselect = [&](const char* why) {
    const auto last = recorder_sync_status().last_sync_at;
    ASSERT_TRUE(last);
    auto r = run();
    EXPECT_EQ(r.error, "RECORDER_SYNC_RESELECT_FOLDER") << why;
    EXPECT_EQ(r.pending, 2u) << why;  // one finished recording, one tombstone
    EXPECT_EQ(r.last_sync_at, last) << why;
    EXPECT_TRUE(recorder_sync_status().requires_reselect) << why;
  };
  // A row without identity.
  {
    auto s = open_recorder_store();
    auto settings = *read_sync_settings(*s);
    settings.identity = false;
    ASSERT_TRUE(write_sync_settings(*s, settings));
  }
  expect_reselect("no identity");
  run(shared_.string());
  EXPECT_FALSE(recorder_sync_status().requires_reselect);
  // The sync directory deleted.
  fs::remove_all(sync_dir());
  expect_reselect("sync directory gone");
  EXPECT_FALSE(fs::exists(sync_dir()));
  run(shared_.string());
  // The folder swapped for a link to another place.
  const fs::path elsewhere = root_ / "elsewhere";
  fs::create_directories(elsewhere / std::string(kSyncDirName));
  fs::rename(shared_, root_ / "shared-old");
  fs::create_directory_symlink(elsewhere, shared_);
  expect_reselect("folder swapped");
}

TEST_F(SyncPassTest, OneFailedWriteStillSendsTheOthers) {
  on(a_);
  put(make_record(kA, RecordStatus::Ready, "a"), 1);
  put(make_record(kB, RecordStatus::Ready, "b"), 1);
  run(shared_.string());
  const auto last = recorder_sync_status().last_sync_at;
  Record a = *stored(kA), b = *stored(kB);
  a.transcript = "a2";
  b.transcript = "b2";
  ASSERT_TRUE(save_recording(a).value_or(false));
  ASSERT_TRUE(save_recording(b).value_or(false));
  const std::string blocked = revision_file_name(kA, 2, encode_sync_file(entry_from_recording(a, 2))->second);
  fs::create_directories(sync_dir() / blocked / "inside");
  auto r = run();
  EXPECT_EQ(r.sent, 1u);
  EXPECT_EQ(r.pending, 1u);
  ASSERT_TRUE(r.error);
  EXPECT_THAT(*r.error, StartsWith(std::string("RECORDER_SYNC_FILE_FAILED (") + kA + "): "));
  EXPECT_EQ(r.last_sync_at, last);
  EXPECT_EQ(recorder_sync_status().error, r.error);
  // The unchanged recording is not written again on the next run.
  fs::remove_all(sync_dir() / blocked);
  r = run();
  EXPECT_EQ(r.sent, 1u);
  EXPECT_FALSE(r.error);
  EXPECT_EQ(run().sent, 0u);
}

TEST_F(SyncPassTest, StatusAndDisconnect) {
  on(a_);
  auto st = recorder_sync_status();
  EXPECT_FALSE(st.folder);
  EXPECT_FALSE(st.requires_reselect);
  run(shared_.string());
  EXPECT_TRUE(recorder_sync_status().folder);
  ASSERT_TRUE(recorder_sync_disconnect_job());
  EXPECT_FALSE(recorder_sync_status().folder);
  EXPECT_TRUE(fs::exists(sync_dir()));
  recorder_sync_lock().set_poisoned(true);
  EXPECT_EQ(recorder_sync_disconnect_job().error(), "poisoned lock: another task failed inside");
  EXPECT_EQ(run_recorder_sync(std::nullopt).error(), "poisoned lock: another task failed inside");
  recorder_sync_lock().set_poisoned(false);
}

}  // namespace
}  // namespace pelzan::recorder
