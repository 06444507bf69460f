// Folders of the data that cannot be used: each named once per run, with what does not work
// because of it, in the log and as a notice for the main window.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "app/private_data.hpp"
#include "config/paths.hpp"
#include "core/store_file.hpp"
#include "support/env.hpp"
#include "support/foreign_file.hpp"
#include "support/log_capture.hpp"

namespace pelzan::app {
namespace {

namespace fs = std::filesystem;

TEST(UnusableFolderKind, EachKeptFolderSaysWhatDoesNotWork) {
  const fs::path root = testsupport::make_temp_dir("folder-kind");
  testsupport::EnvVar xdg{"XDG_DATA_HOME", (root / "data").string()};
  testsupport::EnvVar config{"XDG_CONFIG_HOME", (root / "config").string()};
  const fs::path local = root / "data" / "pelzan";
  const std::pair<fs::path, std::string_view> cases[] = {
      {local, "userData"},
      {local / "User Data", "userData"},
      {local / "User Data" / "tmp", "tmp"},
      {local / "User Data" / "models", "models"},
      {local / "User Data" / "models" / "unpacked", "models"},
      {local / "User Data" / "crash_reports", "crashReports"},
      {local / "User Data" / "logs", "logs"},
      {local / "User Data" / "recorder", "recorder"},
      {local / "User Data" / "recorder" / "audio", "recorderAudio"},
      {local / "Application" / "WebView", "webView"},
      {local / "User Data" / "tmpfoo", "other"},
      {root / "elsewhere", "other"},
      {root / "config" / "autostart", "autostart"},
      {root / "config", "urlScheme"},
      {root / "data" / "applications", "urlScheme"},
      {root / "config" / "pelzan", "other"},
  };
  for (const auto& [dir, key] : cases) {
    const auto kind = unusable_folder_kind(dir);
    EXPECT_EQ(kind.key, key) << dir;
    EXPECT_FALSE(kind.what.empty()) << dir;
  }
  fs::remove_all(root);
}

// Root may open any folder, whatever its mode: the folders of mode 000 are made for another
// account, which the check runs as, in a child process of its own.
TEST(UnusableFolders, AFolderOfModeZeroIsNamedOnceWithWhatDoesNotWork) {
  if (auto why = testsupport::cannot_make_foreign_files()) GTEST_SKIP() << *why << " (and a process of another account)";
  const fs::path root = testsupport::make_temp_dir("closed-folders");
  testsupport::EnvVar xdg{"XDG_DATA_HOME", (root / "data").string()};
  ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
  const fs::path local = root / "data" / "pelzan";
  const fs::path user = local / "User Data";
  const std::map<std::string, std::string> closed = {{"tmp", "tmp"},
                                                     {"recorder/audio", "recorderAudio"},
                                                     {"crash_reports", "crashReports"}};
  fs::create_directories(user / "recorder" / "audio");
  fs::create_directories(user / "tmp");
  fs::create_directories(user / "crash_reports");
  for (const auto& e : fs::recursive_directory_iterator(root))
    ASSERT_EQ(::lchown(e.path().c_str(), testsupport::kOtherAccount, testsupport::kOtherAccount), 0) << e.path();
  ASSERT_EQ(::chown(root.c_str(), testsupport::kOtherAccount, testsupport::kOtherAccount), 0);
  for (const auto& [name, key] : closed) ASSERT_EQ(::chmod((user / name).c_str(), 0), 0);

  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(out[0]);
    if (::setgid(testsupport::kOtherAccount) != 0 || ::setuid(testsupport::kOtherAccount) != 0) ::_exit(10);
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    ::setenv("HOME", root.c_str(), 1);
    testsupport::LogCapture log("pelzan::tests::closed_folders");
    spdlog::set_default_logger(config::log_target("pelzan::tests::closed_folders"));
    install_unusable_folder_notices();
    // The start's look at every kept folder, then what each use asks, twice over.
    for (int round = 0; round < 2; ++round) {
      keep_data_folders();
      (void)config::tmp_dir();
      (void)config::crash_reports_dir();
      (void)core::keep_private_folder(user / "recorder" / "audio");
    }
    nlohmann::json report = {{"notices", nlohmann::json::array()}, {"errors", nlohmann::json::array()}};
    while (auto notice = take_unusable_folder_notice()) report["notices"].push_back(nlohmann::json::parse(*notice));
    for (const auto& line : log.messages(spdlog::level::err)) report["errors"].push_back(line);
    const std::string text = report.dump();
    if (::write(out[1], text.data(), text.size()) != static_cast<ssize_t>(text.size())) ::_exit(11);
    ::_exit(0);
  }
  ::close(out[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  for (const auto& [name, key] : closed) ::chmod((user / name).c_str(), 0700);
  std::error_code ec;
  fs::remove_all(root, ec);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  const auto report = nlohmann::json::parse(text);

  std::map<std::string, std::string> told;  // path -> what
  for (const auto& n : report["notices"]) {
    const std::string path = n["path"];
    EXPECT_TRUE(told.emplace(path, n["what"]).second) << "told twice: " << path;
    EXPECT_NE(n["error"].get<std::string>().find("may not open (mode 0000)"), std::string::npos) << n.dump();
  }
  ASSERT_EQ(told.size(), closed.size()) << report.dump();
  for (const auto& [name, key] : closed) {
    SCOPED_TRACE(name);
    const std::string path = (user / name).string();
    EXPECT_EQ(told[path], key);
    std::size_t lines = 0;
    for (const auto& line : report["errors"]) {
      const std::string l = line;
      if (l.find(path + " is ") == std::string::npos) continue;
      ++lines;
      EXPECT_NE(l.find(unusable_folder_kind(user / name).what), std::string::npos) << l;
      EXPECT_EQ(l.find("Failed to create"), std::string::npos) << l;
    }
    EXPECT_EQ(lines, 1u) << report["errors"].dump();
  }
}

}  // namespace
}  // namespace pelzan::app
