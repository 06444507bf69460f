#include "config/paths.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/stat.h>

#include <functional>
#include <set>

#include "config_base/test_env.hpp"

namespace fs = std::filesystem;
using namespace pelzan::config;
using pelzan::testenv::EnvVar;
using pelzan::testenv::write_file;

namespace {

class PathsTest : public pelzan::testenv::TempProfile {};

TEST_F(PathsTest, UserDataDirAndSubFoldersAreCreatedOnDemand) {
  ASSERT_FALSE(fs::exists(data_home_));
  auto dir = user_data_dir();
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(*dir, user_data());
  EXPECT_TRUE(fs::is_directory(user_data()));

  struct Case {
    std::expected<Path, std::string> (*op)();
    const char* name;
  };
  for (const Case& c : {Case{models_dir, "models"}, Case{tmp_dir, "tmp"}, Case{logs_dir, "logs"},
                        Case{crash_reports_dir, "crash_reports"}}) {
    auto sub = c.op();
    ASSERT_TRUE(sub) << c.name << ": " << sub.error();
    EXPECT_EQ(*sub, user_data() / c.name);
    EXPECT_TRUE(fs::is_directory(*sub)) << c.name;
  }
  // local_data_dir creates nothing of its own and names the "pelzan" level.
  EXPECT_EQ(local_data_dir().value(), data_home_ / "pelzan");
}

TEST_F(PathsTest, LocalFolderFallsBackToHomeWhenXdgIsUnsetOrRelative) {
  for (std::optional<std::string> xdg : {std::optional<std::string>{}, std::optional<std::string>{"relative/dir"}}) {
    EnvVar v("XDG_DATA_HOME", xdg);
    EXPECT_EQ(local_data_dir().value(), root_ / "home" / ".local" / "share" / "pelzan");
  }
}

TEST_F(PathsTest, CreationFailureIsReported) {
  // The data folder is a regular file: nothing can be created below it.
  write_file(data_home_, "not a folder");
  auto dir = user_data_dir();
  ASSERT_FALSE(dir);
  EXPECT_THAT(dir.error(), ::testing::StartsWith("创建目录失败: "));
  EXPECT_GT(dir.error().size(), std::string("创建目录失败: ").size());

}

// What stands where a sub-folder is expected (a file, the user's own link to a folder since
// removed, a FIFO) never fails the folder: it goes aside under the damaged name, and a private
// folder takes its place; the user's own link to the user's own folder is answered as it is.
TEST_F(PathsTest, AnOddEntryAtASubFolderGoesAsideForAPrivateFolder) {
  struct Case {
    std::expected<Path, std::string> (*op)();
    const char* name;
    std::function<void(const fs::path&)> make;
    bool moved;
  };
  const fs::path mine = root_ / "home" / "my-models";
  fs::create_directories(mine);
  const Case cases[] = {
      {logs_dir, "logs", [](const fs::path& at) { write_file(at, "x"); }, true},
      {tmp_dir, "tmp", [this](const fs::path& at) { fs::create_symlink(root_ / "home" / "gone", at); }, true},
      {crash_reports_dir, "crash_reports", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }, true},
      {models_dir, "models", [&mine](const fs::path& at) { fs::create_symlink(mine, at); }, false},
  };
  fs::create_directories(user_data());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path at = user_data() / c.name;
    c.make(at);
    auto dir = c.op();
    ASSERT_TRUE(dir) << dir.error();
    EXPECT_EQ(*dir, at);
    EXPECT_TRUE(fs::is_directory(at));
    EXPECT_EQ(fs::is_symlink(at), !c.moved);
    std::size_t aside = 0;
    for (const auto& e : fs::directory_iterator(user_data()))
      if (e.path().filename().string().starts_with(std::string(c.name) + ".damaged-")) ++aside;
    EXPECT_EQ(aside, c.moved ? 1u : 0u);
    if (c.moved) {
      EXPECT_EQ(fs::status(at).permissions() & fs::perms::all, fs::perms::owner_all);
    }
  }
}

TEST_F(PathsTest, UserDataSubpathJoinsOrRefuses) {
  EXPECT_EQ(user_data_subpath("update_state.json").value(), user_data() / "update_state.json");
  EXPECT_EQ(user_data_subpath("recorder/audio").value(), user_data() / "recorder" / "audio");
  EXPECT_FALSE(fs::exists(user_data() / "update_state.json"));

  const std::string absolute = "不允许使用绝对路径";
  const std::string parent = "路径不允许包含父目录引用";
  struct Refusal {
    const char* text;
    const std::string& error;
  };
  for (const Refusal& r : {Refusal{"/etc/passwd", absolute}, Refusal{"\\share\\x", absolute},
                           Refusal{"C:\\Windows", absolute}, Refusal{"c:", absolute}, Refusal{"..", parent},
                           Refusal{"../config.json", parent}, Refusal{"a/../../b", parent},
                           Refusal{"models/..", parent}, Refusal{"name..json", parent}}) {
    auto p = user_data_subpath(r.text);
    ASSERT_FALSE(p) << r.text;
    EXPECT_EQ(p.error(), r.error) << r.text;
  }
}

class ResourceTest : public PathsTest {
 protected:
  void SetUp() override {
    old_cwd_ = fs::current_path();
    fs::create_directories(root_ / "cwd");
    fs::current_path(root_ / "cwd");
  }
  void TearDown() override {
    fs::current_path(old_cwd_);
    for (const auto& p : beside_exe_) fs::remove_all(p);
    PathsTest::TearDown();
  }
  // A file next to the running executable, removed after the test.
  fs::path put_beside_executable(const std::string& rel) {
    auto dir = executable_dir();
    EXPECT_TRUE(dir);
    const std::string top = "pelzan-res-" + std::to_string(::getpid());
    beside_exe_.push_back(*dir / top);
    write_file(*dir / top / rel, "exe");
    return *dir / top / rel;
  }
  fs::path old_cwd_;
  std::vector<fs::path> beside_exe_;
};

TEST_F(ResourceTest, SearchOrderIsWorkingDirThenApplicationThenExecutable) {
  const std::string top = "pelzan-res-" + std::to_string(::getpid());
  const std::string rel = top + "/resources/models/vad.onnx";
  const fs::path application = data_home_ / "pelzan" / "Application" / rel;

  // Nowhere: the path under "Application" is still answered.
  EXPECT_EQ(resolve_resource_path(rel).value(), application);

  const fs::path beside = put_beside_executable("resources/models/vad.onnx");
  EXPECT_EQ(resolve_resource_path(rel).value(), beside);

  write_file(application, "app");
  EXPECT_EQ(resolve_resource_path(rel).value(), application);

  write_file(root_ / "cwd" / rel, "cwd");
  EXPECT_EQ(resolve_resource_path(rel).value(), fs::path(rel));
}

TEST_F(ResourceTest, CandidatesEndWithTheExecutablesFolderAndItsShareFolder) {
  auto exe = executable_dir();
  ASSERT_TRUE(exe);
  EXPECT_THAT(resource_candidates("r/x"),
              ::testing::ElementsAre(fs::path("r/x"), data_home_ / "pelzan" / "Application" / "r" / "x", *exe / "r" / "x",
                                     exe->parent_path() / "share" / "pelzan" / "r" / "x"));
}

// A working folder with a "resources/models" of its own (the source tree's, which holds the
// voice-activity model only) does not hide the delivered models of the later folders.
TEST_F(ResourceTest, EveryExistingModelsFolderIsSearchedOnce) {
  const fs::path cwd_models = root_ / "cwd" / "resources" / "models";
  const fs::path app_models = data_home_ / "pelzan" / "Application" / "resources" / "models";
  auto ours = [&] {
    std::vector<fs::path> out;
    for (const auto& d : resource_models_dirs())
      if (d == fs::path("resources/models") || d == app_models) out.push_back(d);
    return out;
  };
  EXPECT_THAT(ours(), ::testing::IsEmpty());

  write_file(cwd_models, "a file, not a folder");
  EXPECT_THAT(ours(), ::testing::IsEmpty());
  fs::remove(cwd_models);

  write_file(cwd_models / "silero_vad_v6.2.1_16k.onnx", "vad");
  write_file(app_models / "pelzan-test-shipped.gguf", "model");
  EXPECT_THAT(ours(), ::testing::ElementsAre(fs::path("resources/models"), app_models));
  EXPECT_EQ(find_resource_model("pelzan-test-shipped.gguf"), app_models / "pelzan-test-shipped.gguf");
  EXPECT_EQ(find_resource_model("silero_vad_v6.2.1_16k.onnx"), fs::path("resources/models/silero_vad_v6.2.1_16k.onnx"));
  EXPECT_EQ(find_resource_model("pelzan-test-missing.gguf"), std::nullopt);

  // The same folder reached twice counts once.
  fs::remove_all(app_models);
  fs::create_directory_symlink(cwd_models, app_models);
  EXPECT_THAT(ours(), ::testing::ElementsAre(fs::path("resources/models")));
}

class AppDataDirTest : public PathsTest {
 protected:
  void SetUp() override { reset_app_data_dir_for_tests(); }
  void TearDown() override {
    reset_app_data_dir_for_tests();
    PathsTest::TearDown();
  }
};

TEST_F(AppDataDirTest, FailsBeforeInitialisationThenAnswersTheCachedDirectory) {
  auto before = app_data_dir();
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error(), "app data dir not initialised");

  auto dir = init_app_data_dir();
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(*dir, data_home_ / std::string(kAppIdentifier));
  EXPECT_TRUE(fs::is_directory(*dir));

  // The cache holds even when the environment changes afterwards.
  EnvVar moved("XDG_DATA_HOME", (root_ / "elsewhere").string());
  EXPECT_EQ(app_data_dir().value(), *dir);
  EXPECT_EQ(app_data_dir().value(), *dir);
}

TEST_F(AppDataDirTest, InstalledResolverIsAskedOnEveryCallUntilTheDirectoryIsCached) {
  int calls = 0;
  const fs::path target = root_ / "roaming" / "app";
  ASSERT_TRUE(install_app_data_resolver([&]() -> std::expected<Path, std::string> {
    ++calls;
    return target;
  }));
  EXPECT_FALSE(install_app_data_resolver(default_app_data_location));  // the first one stays

  EXPECT_EQ(app_data_dir().value(), target);
  EXPECT_EQ(app_data_dir().value(), target);
  EXPECT_EQ(calls, 2);
  EXPECT_FALSE(fs::exists(target));  // resolving neither creates nor caches

  EXPECT_EQ(init_app_data_dir().value(), target);
  EXPECT_TRUE(fs::is_directory(target));
  EXPECT_EQ(app_data_dir().value(), target);
  EXPECT_EQ(calls, 3);
}

TEST_F(AppDataDirTest, ResolverErrorIsPassedOnAndNothingIsCached) {
  install_app_data_resolver([]() -> std::expected<Path, std::string> { return std::unexpected("no roaming folder"); });
  EXPECT_EQ(app_data_dir().error(), "no roaming folder");
  EXPECT_EQ(init_app_data_dir().error(), "no roaming folder");
  EXPECT_EQ(app_data_dir().error(), "no roaming folder");
}

TEST(NewUuid, IsAVersion4TextAndFresh) {
  // x = lower-case hex digit; 4 = the version; y = one of 8, 9, a, b (the variant).
  const std::string shape = "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx";
  auto fits = [&](const std::string& id) {
    if (id.size() != shape.size()) return false;
    for (std::size_t i = 0; i < id.size(); ++i) {
      const char c = id[i];
      const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
      if (shape[i] == 'x' && !hex) return false;
      if (shape[i] == 'y' && std::string_view("89ab").find(c) == std::string_view::npos) return false;
      if (shape[i] != 'x' && shape[i] != 'y' && c != shape[i]) return false;
    }
    return true;
  };
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string id = new_uuid();
    ASSERT_TRUE(fits(id)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
