// Paths a page hands to a command: only those the user chose in a dialog of this session, or
// those inside the program's own folders (or handed out by it), as each command's rule says.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "dispatch/registry.hpp"
#include "fixture.hpp"

namespace pelzan::dispatch::testing {
namespace {

using table::PathAllow;
using ::testing::HasSubstr;

class Grants : public ::testing::Test {
 protected:
  fs::path root_ = make_temp_dir();
  fs::path own_ = root_ / "own";
  fs::path outside_ = root_ / "outside";
  PathGrants grants_{[this] { return std::vector<fs::path>{own_}; }};

  void SetUp() override {
    fs::create_directories(own_ / "sub");
    fs::create_directories(outside_);
    write_file(outside_ / "secret.txt", "x");
  }
  void TearDown() override { fs::remove_all(root_); }
  bool ok(const fs::path& p, PathAllow allow) const { return grants_.check(p.string(), allow).has_value(); }
};

TEST_F(Grants, OwnFoldersAdmitWhatLiesInsideThemAndNothingThatLeadsOut) {
  EXPECT_TRUE(ok(own_ / "sub" / "clip.wav", PathAllow::Own));         // need not exist yet
  EXPECT_FALSE(ok(own_, PathAllow::Own));                             // the folder itself is not a file in it
  EXPECT_FALSE(ok(own_ / ".." / "outside" / "secret.txt", PathAllow::Own));
  EXPECT_FALSE(ok(root_ / "own-not" / "x", PathAllow::Own));          // a name that only starts alike
  fs::create_directory_symlink(outside_, own_ / "link");
  EXPECT_FALSE(ok(own_ / "link" / "secret.txt", PathAllow::Own));     // a link out of the folder
  EXPECT_EQ(grants_.check("own/sub/clip.wav", PathAllow::Own).error(), "the path must be an absolute path");
  EXPECT_FALSE(ok(own_ / "sub" / "clip.wav", PathAllow::Chosen));
}

TEST_F(Grants, ChosenAndIssuedPathsMatchExactly) {
  grants_.grant_chosen(outside_ / "export.wav");
  grants_.grant_chosen(outside_);
  EXPECT_TRUE(ok(outside_ / "export.wav", PathAllow::Chosen));
  EXPECT_TRUE(ok(outside_ / "." / "export.wav", PathAllow::ChosenOrOwn));
  EXPECT_TRUE(ok(outside_, PathAllow::Chosen));                       // a chosen folder
  EXPECT_FALSE(ok(outside_ / "secret.txt", PathAllow::Chosen));       // but not what lies in it
  EXPECT_FALSE(ok(outside_ / "export.wav", PathAllow::Own));

  grants_.grant_issued(outside_ / "clip.wav");
  EXPECT_TRUE(ok(outside_ / "clip.wav", PathAllow::Own));
  EXPECT_FALSE(ok(outside_ / "clip.wav", PathAllow::Chosen));
  EXPECT_TRUE(ok(outside_ / "anything", PathAllow::Body));
}

class TestTap final : public history::AudioTap {
 public:
  void arm(bool) override {}
  std::optional<std::vector<std::int16_t>> take_pending(std::uint64_t ticket, std::chrono::seconds) override {
    if (ticket != 1) return std::nullopt;
    return std::vector<std::int16_t>(1600, 1000);
  }
  void reset() override {}
};

TEST_F(DispatchTest, ExportWritesOnlyWhereTheUserChoseInASaveDialog) {
  history::install_services({.tap = std::make_shared<TestTap>()});
  start();
  ASSERT_EQ(invoke("set_audio_history_enabled", {{"enabled", true}}).value()["enabled"], true);
  auto record = invoke("add_history_record", {{"content", "hello"}, {"duration", 1}, {"wordCount", 1}, {"timestamp", 1700000000000}});
  ASSERT_TRUE(record.ok) << record.error();
  const std::string id = record.value()["id"];
  ASSERT_EQ(invoke("attach_history_audio", {{"historyId", id}, {"ticket", 1}}).json, "true");

  const fs::path target = root_ / "Music" / "take.wav";
  fs::create_directories(target.parent_path());
  auto refused = invoke("export_history_audio", {{"historyId", id}, {"path", target.string()}});
  EXPECT_EQ(refused.error(),
            "invalid args `path` for command `export_history_audio`: the path was not chosen in a file dialog of this "
            "session");
  EXPECT_FALSE(fs::exists(target));

  // The page asks the dialog plugin, the user picks the file, the page exports there.
  auto pending = h().invoke_async("plugin:dialog|save", {{"options", {{"defaultPath", "take.wav"}}}});
  ASSERT_TRUE(h().next_dialog());
  ASSERT_TRUE(h().answer_dialog({.paths = {target.string()}}));
  ASSERT_EQ(pending.wait().value(), target.string());

  auto exported = invoke("export_history_audio", {{"historyId", id}, {"path", target.string()}});
  ASSERT_TRUE(exported.ok) << exported.error();
  EXPECT_EQ(exported.value(), target.string());
  EXPECT_EQ(read_file(target).substr(0, 4), "RIFF");

  // The raw-bytes answer is the same file.
  auto bytes = invoke("get_history_audio", {{"historyId", id}});
  ASSERT_TRUE(bytes.ok) << bytes.error();
  ASSERT_TRUE(bytes.is_bytes);
  EXPECT_EQ(std::string(bytes.bytes.begin(), bytes.bytes.end()), read_file(target));
}

TEST_F(DispatchTest, AClipTheProgramHandedOutMayBeRecognisedButNoOtherFile) {
  const fs::path clip = root_ / "tmp" / "pelzan-respeak-1.wav";
  std::vector<std::string> recognised;
  Registry r;
  r.bind_for_test<"pelzan_save_wav">([&](const std::vector<std::uint8_t>& data) {
    write_file(clip, std::string(data.begin(), data.end()));
    return clip.string();
  });
  r.bind_for_test<"transcribe_audio">([&](AppServices&, const records::TranscribeRequest& request) {
    recognised.push_back(request.audio_path);
    return std::string("ok");
  });
  start({.dispatcher = Dispatcher::from_registry(r, {.grants = grants_})});

  const Json request = {{"sceneId", "s"}, {"audioPath", clip.string()}};
  EXPECT_THAT(invoke("transcribe_audio", {{"request", request}}).error(),
              HasSubstr("invalid args `request` for command `transcribe_audio`: the path was neither chosen"));
  EXPECT_EQ(invoke("pelzan_save_wav", {{"data", {82, 73, 70, 70}}}).value(), clip.string());
  EXPECT_EQ(invoke("transcribe_audio", {{"request", request}}).json, "\"ok\"");
  EXPECT_EQ(recognised, std::vector<std::string>{clip.string()});

  // The array form of the record would hide the path from the check: refused.
  const Json as_array = {"s", clip.string(), nullptr, nullptr, nullptr};
  EXPECT_THAT(invoke("transcribe_audio", {{"request", as_array}}).error(),
              HasSubstr("`request.audioPath` names a path and must be sent as a member of an object"));
  EXPECT_FALSE(invoke("pelzan_save_wav", {{"data", {256}}}).ok);
}

TEST_F(DispatchTest, AModelFolderAddedByAPageSaveMustBeChosenOrOwn) {
  start();
  const fs::path stored = root_ / "kept-models";    // stored before this session
  const fs::path picked = root_ / "picked-models";  // chosen in a dialog below
  const fs::path typed = root_ / "etc";             // only typed into the page
  const fs::path own = user_data() / "more-models";
  for (const auto& d : {stored, picked, typed, own}) fs::create_directories(d);
  services_->config->lock().value()->custom_asr_model_dirs = {stored.string()};
  auto dirs_in_file = [&] {
    return Json::parse(read_file(user_data() / "config.json"))["customAsrModelDirs"];
  };

  Json config = invoke("load_config").value()["config"];
  config["tutorialCompleted"] = true;
  config["customAsrModelDirs"] = {stored.string(), typed.string()};
  auto refused = invoke("save_config", {{"config", config}});
  EXPECT_EQ(refused.error(), "CONFIG_MODEL_DIR_REFUSED: the model folder \"" + typed.string() +
                                 "\" was not added: the path was neither chosen in a file dialog of this session nor "
                                 "lies inside the program's own folders; the rest of the configuration was saved");
  EXPECT_EQ(dirs_in_file(), Json::array({stored.string()})) << "the stored folder stays";
  EXPECT_EQ(Json::parse(read_file(user_data() / "config.json"))["tutorialCompleted"], true) << "nothing else is lost";
  EXPECT_EQ(services_->config->lock().value()->custom_asr_model_dirs, std::vector<std::string>{stored.string()});

  // The page asks the dialog plugin for a folder; the user picks one; the save takes it, and a
  // folder under the program's own folders needs no dialog.
  auto pending = h().invoke_async("plugin:dialog|open", {{"options", {{"directory", true}}}});
  ASSERT_TRUE(h().next_dialog());
  ASSERT_TRUE(h().answer_dialog({.paths = {picked.string()}}));
  ASSERT_TRUE(pending.wait().ok);
  config["customAsrModelDirs"] = {stored.string(), picked.string(), own.string()};
  auto saved = invoke("save_config", {{"config", config}});
  ASSERT_TRUE(saved.ok) << saved.error();
  EXPECT_EQ(dirs_in_file(), Json::array({stored.string(), picked.string(), own.string()}));
}

}  // namespace
}  // namespace pelzan::dispatch::testing
