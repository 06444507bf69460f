// Recording export: the HTML document against golden files, the proposed names, the checks of
// the destination and the atomic write (real files in temporary folders).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "fixture.hpp"
#include "support/foreign_file.hpp"
#include "recorder/export.hpp"

namespace pelzan::recorder {
namespace {

using namespace recorder::testing;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
void spit(const fs::path& p, std::string_view data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}
fs::path golden(const std::string& name) { return fs::path(PELZAN_SOURCE_DIR) / "tests/recorder/data" / name; }

// Compares with the golden file; PELZAN_UPDATE_GOLDEN=1 writes it instead.
void expect_golden(const std::string& name, const std::string& got) {
  if (std::getenv("PELZAN_UPDATE_GOLDEN")) spit(golden(name), got);
  EXPECT_EQ(got, slurp(golden(name))) << name;
}

Record full_record() {
  Record r = make_record(kA, RecordStatus::Ready, "line one\nline two");
  r.started_at = 1'700'000'000'000;
  r.duration_ms = 90'061'000;
  Summary s;
  s.title = "Weekly sync";
  s.overview = "We planned the release.";
  s.sections = {{"Plans", {"ship on friday", "write notes"}}, {"Risks", {"late review"}}};
  s.actions = {{"Send the draft", "Ann", "Monday"}, {"Book a room", std::nullopt, "Tuesday"}, {"Think", std::nullopt, std::nullopt}};
  s.flow = {"draft", "review", "ship"};
  r.summary = s;
  return r;
}

TEST(ExportHtml, GoldenDocuments) {
  expect_golden("export_full.html", recording_export_html(full_record()));
  Record plain = make_record(kA, RecordStatus::Empty, "");
  plain.duration_ms = 3'909'000;
  expect_golden("export_plain.html", recording_export_html(plain));
  Record hostile = full_record();
  hostile.summary->title = "<b>\"Q&A\"</b> it's &lt;";
  hostile.summary->sections = {{"S<1>", {"a > b & 'c'", "&lt;kept&gt;"}}};
  hostile.summary->actions = {{"<t>", "<o>", "<d>"}};
  hostile.transcript =
      "<script>window.__ran = true; console.log('ran')</script><img src=x onerror=\"window.__ran = true\"> &lt; \"x\" 'y'";
  expect_golden("export_escaped.html", recording_export_html(hostile));
}

TEST(ExportHtml, EscapeOrderAndDuration) {
  EXPECT_EQ(html_escape("&lt;<>\"'"), "&amp;lt;&lt;&gt;&quot;&#39;");
  const std::string html = recording_export_html(full_record());
  EXPECT_THAT(html, ::testing::HasSubstr("<div class=meta>2023-11-14 \xC2\xB7 22:13 UTC \xC2\xB7 25:01:01</div>"));
  EXPECT_NE(html.back(), '\n');
}

TEST(ExportNames, UtcWhateverTheZone) {
  for (const char* zone : {"UTC", "Asia/Shanghai"}) {
    EnvVar tz{"TZ", std::string(zone)};
    tzset();
    EXPECT_EQ(export_file_name(0, "txt"), "recording-1970-01-01T00-00-00.txt") << zone;
    EXPECT_EQ(export_file_name(-1, "wav"), "recording-1969-12-31T23-59-59.wav") << zone;
    EXPECT_EQ(export_file_name(1'700'000'000'000, "html"), "recording-2023-11-14T22-13-20.html") << zone;
  }
  tzset();
  EXPECT_EQ(export_file_name(-62'135'596'800'000, "txt"), "recording-0001-01-01T00-00-00.txt");
  EXPECT_EQ(export_file_name(253'402'300'799'000, "txt"), "recording-9999-12-31T23-59-59.txt");
  EXPECT_FALSE(export_file_name(253'402'300'800'000, "txt"));
  EXPECT_FALSE(export_file_name(-62'135'596'800'001, "txt"));
  EXPECT_FALSE(export_file_name(std::numeric_limits<std::int64_t>::min(), "txt"));
}

class ExportJobTest : public RecorderTest {
 protected:
  fs::path out_ = root_ / "out";
  void SetUp() override {
    fs::create_directories(out_);
    insert(full_record());
  }
  std::vector<std::string> leftovers() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(out_))
      if (e.path().filename().string().starts_with(".pelzan-export-")) names.push_back(e.path().filename());
    return names;
  }
  void put_audio(std::string_view bytes) {
    auto path = recording_audio_path(kA);
    ASSERT_TRUE(path);
    spit(*path, bytes);
    Record r = full_record();
    r.audio_available = true;
    ASSERT_TRUE(save_recording(r).value_or(false));
  }
};

TEST_F(ExportJobTest, FormatsAndExtensions) {
  ASSERT_TRUE(export_recording_job(kA, (out_ / "a.TXT").string(), "txt"));
  EXPECT_EQ(slurp(out_ / "a.TXT"), "line one\nline two");
  ASSERT_TRUE(export_recording_job(kA, (out_ / "a.html").string(), "html"));
  EXPECT_EQ(slurp(out_ / "a.html"), recording_export_html(full_record()));
  for (auto [path, format] : std::vector<std::pair<std::string, std::string>>{{(out_ / "a.html").string(), "txt"},
                                                                              {(out_ / "noext").string(), "txt"},
                                                                              {"relative.txt", "txt"},
                                                                              {(out_ / ".txt").string(), "txt"}})
    EXPECT_EQ(export_recording_job(kA, path, format).error(), "RECORDER_BAD_EXPORT") << path;
  EXPECT_EQ(export_recording_job(kB, (out_ / "b.txt").string(), "txt").error(), "RECORDER_NOT_FOUND");
  EXPECT_EQ(export_recording_job("bad", (out_ / "b.txt").string(), "txt").error(), "RECORDER_INVALID_ID");
  EXPECT_EQ(export_recording_job(kA, (out_ / "missing" / "b.txt").string(), "txt").error(), "No such file or directory");
  EXPECT_TRUE(leftovers().empty());
}

// An export into a folder reached through a link another account made is not written (that
// account could read or change it there); under an open umask a new export is still not open to
// others' writes.
TEST_F(ExportJobTest, NothingIsExportedThroughAnotherAccountsLinkNorOpenToOthersWrites) {
  {
    const mode_t old = ::umask(0);
    auto exported = export_recording_job(kA, (out_ / "open.txt").string(), "txt");
    ::umask(old);
    ASSERT_TRUE(exported) << exported.error();
    struct stat st {};
    ASSERT_EQ(::stat((out_ / "open.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
  }
  if (testsupport::cannot_make_foreign_files()) return;
  const fs::path theirs = root_ / "theirs";
  testsupport::ForeignFolder folder(theirs);
  ASSERT_TRUE(folder.made());
  ASSERT_TRUE(testsupport::make_foreign_link(theirs, out_ / "shared"));
  EXPECT_EQ(export_recording_job(kA, (out_ / "shared" / "a.txt").string(), "txt").error(), "RECORDER_EXPORT_FAILED");
  EXPECT_TRUE(fs::is_empty(theirs));
  fs::remove(out_ / "shared");
}

TEST_F(ExportJobTest, StatusRules) {
  for (auto [status, ok] : std::vector<std::pair<RecordStatus, bool>>{
           {RecordStatus::Recording, false}, {RecordStatus::Failed, true}, {RecordStatus::Empty, true}}) {
    Record r = full_record();
    r.status = status;
    ASSERT_TRUE(open_recorder_store()->db.exec("DELETE FROM recordings"));
    insert(r);
    EXPECT_EQ(export_recording_job(kA, (out_ / "s.txt").string(), "txt").has_value(), ok);
  }
}

TEST_F(ExportJobTest, NeverIntoTheAudioFolderNorThroughALinkToIt) {
  auto audio = recording_audio_path(kA);
  ASSERT_TRUE(audio);
  EXPECT_EQ(export_recording_job(kA, (audio->parent_path() / "x.txt").string(), "txt").error(), "RECORDER_BAD_EXPORT");
  fs::create_directory_symlink(audio->parent_path(), out_ / "link");
  EXPECT_EQ(export_recording_job(kA, (out_ / "link" / "x.txt").string(), "txt").error(), "RECORDER_BAD_EXPORT");
  EXPECT_FALSE(fs::exists(audio->parent_path() / "x.txt"));
}

TEST_F(ExportJobTest, WavCopiesTheAudioOrFailsWithoutIt) {
  EXPECT_EQ(export_recording_job(kA, (out_ / "a.wav").string(), "wav").error(), "RECORDER_EXPORT_FAILED");
  EXPECT_FALSE(fs::exists(out_ / "a.wav"));
  EXPECT_TRUE(leftovers().empty());
  std::string bytes = "RIFF";
  for (int i = 0; i < 200'000; ++i) bytes.push_back(static_cast<char>(i * 7));
  put_audio(bytes);
  ASSERT_TRUE(export_recording_job(kA, (out_ / "a.WAV").string(), "wav"));
  EXPECT_EQ(slurp(out_ / "a.WAV"), bytes);
}

TEST_F(ExportJobTest, AFailedWriteLeavesTheOldFileAndNoTemporaryFile) {
  std::string big(1 << 20, 'x');
  Record r = full_record();
  r.transcript = big;
  ASSERT_TRUE(save_recording(r).value_or(false));
  spit(out_ / "old.txt", "old content");
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit{512 * 1024, 512 * 1024};
    setrlimit(RLIMIT_FSIZE, &limit);
    auto result = export_recording_job(kA, (out_ / "old.txt").string(), "txt");
    _exit(!result && result.error() == "RECORDER_EXPORT_FAILED" ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(slurp(out_ / "old.txt"), "old content");
  EXPECT_TRUE(leftovers().empty());
  ASSERT_TRUE(export_recording_job(kA, (out_ / "old.txt").string(), "txt"));
  EXPECT_EQ(slurp(out_ / "old.txt"), big);
}

}  // namespace
}  // namespace pelzan::recorder
