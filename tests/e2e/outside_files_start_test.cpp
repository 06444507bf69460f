// The real program's first start on its desktop (GTK windows with their pages, on a private Xvfb)
// under an open umask (000): what it makes outside its data folders (the configuration folder,
// missing before, the autostart entry and its folder, the URL-scheme handler entry and its
// folder, mimeapps.list) is the user's alone, none of it writable by another account; and another
// account's link at the autostart folder is not written through.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <map>

#include "e2e/support/desktop_start.hpp"
#include "e2e/support/sandbox.hpp"
#include "support/env.hpp"
#include "support/foreign_file.hpp"

namespace pelzan::e2e {
namespace {

using namespace std::chrono_literals;

// Every folder and file below `root` but for those below `skip`, with its mode (links not
// followed).
std::map<fs::path, unsigned> modes_below(const fs::path& root, const std::vector<fs::path>& skip) {
  std::map<fs::path, unsigned> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (std::find(skip.begin(), skip.end(), it->path()) != skip.end()) {
      it.disable_recursion_pending();
      continue;
    }
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
    out[it->path()] = st.st_mode & 07777;
  }
  return out;
}

class OutsideFilesStart : public DesktopStart {
 protected:
  // Starts the program under the umask 000, as a user's shell may set it, and waits for its page.
  std::expected<std::unique_ptr<Process>, std::string> start_open(Sandbox& box, LogWatch& log,
                                                                   const std::vector<std::string>& overrides) {
    const mode_t old = ::umask(0);
    auto program = launch(box, log, overrides);
    ::umask(old);
    if (!program) return program;
    if (auto up = shown(**program, log); !up) return std::unexpected(up.error());
    return program;
  }
};

TEST_F(OutsideFilesStart, AFirstStartUnderAnOpenUmaskMakesNothingAnotherAccountMayWrite) {
  auto sandbox = Sandbox::create({.empty_data = true});
  ASSERT_TRUE(sandbox) << sandbox.error();
  auto& box = **sandbox;
  // No XDG_CONFIG_HOME: the configuration folder is ~/.config, not there yet.
  const std::vector<std::string> overrides = {"XDG_CONFIG_HOME="};
  const fs::path config = box.home() / ".config";
  ASSERT_FALSE(fs::exists(config));
  const fs::path autostart = config / "autostart", entry = autostart / "pelzan.desktop";
  const fs::path applications = box.data_home() / "applications";
  const fs::path handler = applications / "com.pelzan.desktop-handler.desktop";
  {
    LogWatch log;
    auto program = start_open(box, log, overrides);
    ASSERT_TRUE(program) << program.error();
    EXPECT_TRUE((*program)->stop(Millis(10000))) << "the program did not end by itself\n" << log.tail();
  }
  const std::map<fs::path, unsigned> expected = {
      {config, 0700}, {autostart, 0700}, {entry, 0600}, {config / "mimeapps.list", 0600},
      {applications, 0700}, {handler, 0600},
  };
  for (const auto& [path, mode] : expected) {
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path << " was not made";
    EXPECT_EQ(st.st_mode & 07777, mode) << path;
  }
  // Nothing else the start made there is open to another account's writes.
  const std::vector<fs::path> data = {box.data_home() / "pelzan", box.app_data_dir()};
  for (const fs::path& root : {box.home(), box.data_home(), box.runtime_dir()})
    for (const auto& [path, mode] : modes_below(root, data)) EXPECT_EQ(mode & 022, 0u) << path << " " << std::oct << mode;

  // Another account's link at the autostart folder: nothing is made through it, it stays, and
  // the start goes on and says why there is no entry.
  const fs::path theirs = box.root() / "theirs";
  testsupport::ForeignFolder folder(theirs);
  ASSERT_TRUE(folder.made());
  fs::remove_all(autostart);
  ASSERT_TRUE(testsupport::make_foreign_link(theirs, autostart));
  fs::remove(box.program_output());
  LogWatch log;
  auto program = start_open(box, log, overrides);
  ASSERT_TRUE(program) << program.error();
  EXPECT_TRUE((*program)->stop(Millis(10000))) << "the program did not end by itself\n" << log.tail();
  EXPECT_TRUE(fs::is_empty(theirs)) << "the entry was written through the other account's link";
  EXPECT_TRUE(fs::is_symlink(autostart));
  EXPECT_FALSE(log.lines_with("Failed to open autostart directory: Operation not permitted").empty()) << log.tail();
}

// $XDG_CONFIG_HOME inside a folder of another account's: the start goes on with its window,
// nothing is made there (no configuration folder, no autostart entry, no mimeapps.list), and the
// main window says once which folder stands in the way and that the program does not start with
// the desktop session because of it.
TEST_F(OutsideFilesStart, AConfigurationFolderInsideAnotherAccountsFolderGetsNothingAndIsToldOnce) {
  auto sandbox = Sandbox::create({.empty_data = true});
  ASSERT_TRUE(sandbox) << sandbox.error();
  auto& box = **sandbox;
  const fs::path theirs = box.root() / "theirs", config = theirs / "config";
  testsupport::ForeignFolder folder(theirs);
  ASSERT_TRUE(folder.made());
  ::chmod(theirs.c_str(), 0755);
  LogWatch log;
  auto program = start_open(box, log, {"XDG_CONFIG_HOME=" + config.string()});
  ASSERT_TRUE(program) << program.error();
  // The page's own line, written when it showed the notice.
  EXPECT_TRUE(log.wait_for("[Storage] " + theirs.string() + " cannot be used", 60s)) << log.tail();
  EXPECT_TRUE((*program)->running()) << log.tail();
  EXPECT_TRUE((*program)->stop(Millis(10000))) << "the program did not end by itself\n" << log.tail();
  EXPECT_TRUE(fs::is_empty(theirs)) << "something was made in the other account's folder";
  const std::string output = testsupport::read_file(box.program_output());
  std::size_t told = 0;
  for (auto at = output.find("[Storage] "); at != std::string::npos; at = output.find("[Storage] ", at + 1)) ++told;
  EXPECT_EQ(told, 1u) << log.tail();
  EXPECT_NE(output.find("autostart does not work until it is fixed"), std::string::npos) << log.tail();
  EXPECT_FALSE(log.lines_with("Failed to open autostart directory: Operation not permitted").empty()) << log.tail();
}

}  // namespace
}  // namespace pelzan::e2e
