// Where the instance socket lives when the application names no folder: the session's runtime
// folder while it is fit, else a folder of this user's alone (the cache folder, or a folder made
// in /tmp and announced there), never a name in a shared folder that another account could take
// first. Run as root: "another account" is uid 65534.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>

#include "framework/plugins/single_instance.hpp"
#include "support/env.hpp"

namespace pelzan::framework {
namespace {

namespace fs = std::filesystem;
using testsupport::EnvVar;

// Not the identifier of any other test: the folders it names in /tmp are this test's alone.
constexpr const char* kId = "com.pelzan.placetest";
constexpr uid_t kOtherAccount = 65534;

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

bool private_folder_of_mine(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & 07777) == 0700;
}

class InstancePlace : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fixed name an earlier build used without a runtime folder, taken by another account.
    old_name_ = fs::path("/tmp") / fmt::format("{}-{}", kId, ::getuid());
    if (::mkdir(old_name_.c_str(), 0777) == 0) {
      made_old_name_ = true;
      ASSERT_EQ(::chown(old_name_.c_str(), kOtherAccount, kOtherAccount), 0);
    }
  }
  void TearDown() override {
    std::error_code ec;
    for (const auto& dir : in_tmp_) fs::remove_all(dir, ec);
    if (made_old_name_) fs::remove_all(old_name_, ec);
  }

  // A folder under /tmp that the code made: removed when the test ends.
  void made_in_tmp(const fs::path& dir) {
    if (dir.parent_path() == "/tmp") in_tmp_.insert(dir);
  }

  // A cache folder whose socket path is longer than a Unix socket address allows.
  fs::path long_cache() const {
    auto dir = root_.path() / std::string(60, 'c');
    fs::create_directories(dir);
    return dir;
  }

  testsupport::TempDir root_{"place"};
  EnvVar runtime_{"XDG_RUNTIME_DIR", std::nullopt};
  EnvVar cache_{"XDG_CACHE_HOME", std::nullopt};
  EnvVar home_{"HOME", root_.path().string()};
  fs::path old_name_;
  bool made_old_name_ = false;
  std::set<fs::path> in_tmp_;
};

TEST_F(InstancePlace, TheRuntimeFolderWhileItIsFitElseThePrivateCacheFolder) {
  const fs::path run = root_.path() / "run";
  const fs::path home_cache = root_.path() / ".cache" / kId;
  struct Case {
    const char* name;
    std::function<std::optional<std::string>()> runtime;  // the variable's value; nothing: unset
    fs::path expected;
  };
  const auto folder = [&](unsigned mode, uid_t owner) {
    fs::create_directories(run);
    ::chmod(run.c_str(), mode);
    EXPECT_EQ(::chown(run.c_str(), owner, owner), 0);
    return std::optional<std::string>(run.string());
  };
  const Case cases[] = {
      {"a usable runtime folder", [&] { return folder(0700, ::geteuid()); }, run},
      {"no runtime folder", [] { return std::nullopt; }, home_cache},
      {"an empty variable", [] { return std::string(); }, home_cache},
      {"a runtime folder of another account", [&] { return folder(0700, kOtherAccount); }, home_cache},
      {"a runtime folder open to others", [&] { return folder(0755, ::geteuid()); }, home_cache},
      {"a runtime folder everybody may write", [&] { return folder(01777, ::geteuid()); }, home_cache},
      {"a relative runtime path",
       [&] {
         folder(0700, ::geteuid());
         return std::string("run");
       },
       home_cache},
      {"a runtime path that is a file",
       [&] {
         testsupport::write_file(run, "x");
         return run.string();
       },
       home_cache},
      {"a runtime path that is missing", [&] { return (root_.path() / "missing").string(); }, home_cache},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(run, ec);
    fs::remove_all(root_.path() / ".cache", ec);
    runtime_.set(c.runtime());
    auto dir = instance_socket_dir(kId);
    ASSERT_TRUE(dir) << dir.error();
    EXPECT_EQ(*dir, c.expected);
    if (c.expected == home_cache) {
      EXPECT_TRUE(private_folder_of_mine(home_cache));
    }
    auto socket = instance_socket_path(kId);
    ASSERT_TRUE(socket) << socket.error();
    EXPECT_EQ(*socket, c.expected / fmt::format("{}.instance.sock", kId));
    EXPECT_NE(socket->parent_path(), old_name_);
  }

  // $XDG_CACHE_HOME before ~/.cache; a cache folder of this user found open to others is narrowed.
  runtime_.set(std::nullopt);
  const fs::path xdg_cache = root_.path() / "xdg-cache";
  fs::create_directories(xdg_cache / kId);
  ::chmod((xdg_cache / kId).c_str(), 0755);
  cache_.set(xdg_cache.string());
  auto dir = instance_socket_dir(kId);
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(*dir, xdg_cache / kId);
  EXPECT_EQ(mode_of(xdg_cache / kId), 0700u);
}

// A cache folder that is not this user's alone is refused, and nothing is made in /tmp instead.
TEST_F(InstancePlace, ACacheFolderThatIsNotThisUsersIsRefused) {
  const fs::path own = root_.path() / ".cache" / kId;
  struct Case {
    const char* name;
    std::function<void()> make;
    const char* said;
  };
  const Case cases[] = {
      {"a folder of another account",
       [&] {
         fs::create_directories(own);
         ASSERT_EQ(::chown(own.c_str(), kOtherAccount, kOtherAccount), 0);
       },
       "belongs to another user (uid 65534)"},
      {"a link to a private folder",
       [&] {
         fs::create_directories(root_.path() / "elsewhere");
         ::chmod((root_.path() / "elsewhere").c_str(), 0700);
         fs::create_directories(own.parent_path());
         fs::create_directory_symlink(root_.path() / "elsewhere", own);
       },
       "is not a folder"},
      {"a file", [&] { testsupport::write_file(own, "x"); }, "cannot be made"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(root_.path() / ".cache", ec);
    c.make();
    auto dir = instance_socket_dir(kId);
    ASSERT_FALSE(dir) << dir->string();
    EXPECT_NE(dir.error().find("XDG_RUNTIME_DIR is not set, and "), std::string::npos) << dir.error();
    EXPECT_NE(dir.error().find(c.said), std::string::npos) << dir.error();
    EXPECT_FALSE(fs::exists(own / "instance-folder"));
  }
}

// Where a socket in the cache folder would be too long, a folder made by mkdtemp in /tmp, which
// the cache folder's "instance-folder" announces: every later start finds the same one, and one
// that is no longer fit is replaced by a new one.
TEST_F(InstancePlace, ATooLongCachePathGetsAnAnnouncedFolderInTmp) {
  cache_.set(long_cache().string());
  const fs::path own = long_cache() / kId;
  const fs::path announcement = own / "instance-folder";
  ASSERT_GE((own / fmt::format("{}.instance.sock", kId)).string().size(), 108u);

  auto first = instance_socket_dir(kId);
  ASSERT_TRUE(first) << first.error();
  made_in_tmp(*first);
  EXPECT_EQ(first->parent_path(), "/tmp");
  EXPECT_TRUE(first->filename().string().starts_with(std::string(kId) + "-")) << first->string();
  EXPECT_NE(*first, old_name_);
  EXPECT_TRUE(private_folder_of_mine(*first));
  EXPECT_EQ(testsupport::read_file(announcement), first->string() + "\n");
  EXPECT_EQ(mode_of(announcement), 0600u);
  EXPECT_TRUE(private_folder_of_mine(own));
  auto socket = instance_socket_path(kId);
  ASSERT_TRUE(socket) << socket.error();
  EXPECT_EQ(*socket, *first / fmt::format("{}.instance.sock", kId));
  auto again = instance_socket_dir(kId);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, *first);

  // What the file announces, and whether that is used.
  struct Case {
    const char* name;
    std::function<std::string()> announce;  // answers the file's content
    bool used;
  };
  const auto made_folder = [&](unsigned mode, uid_t owner) {
    std::string name = fmt::format("/tmp/{}-XXXXXX", kId);
    EXPECT_NE(::mkdtemp(name.data()), nullptr);
    made_in_tmp(name);
    ::chmod(name.c_str(), mode);
    EXPECT_EQ(::chown(name.c_str(), owner, owner), 0);
    return name;
  };
  const Case cases[] = {
      {"a private folder of this user", [&] { return made_folder(0700, ::geteuid()) + "\n"; }, true},
      {"a folder of another account", [&] { return made_folder(0700, kOtherAccount) + "\n"; }, false},
      {"a folder of this user open to others", [&] { return made_folder(0755, ::geteuid()) + "\n"; }, false},
      {"a link to a private folder of this user",
       [&] {
         const std::string target = made_folder(0700, ::geteuid());
         std::string link = fmt::format("/tmp/{}-XXXXXX", kId);
         EXPECT_NE(::mkdtemp(link.data()), nullptr);
         made_in_tmp(link);
         ::rmdir(link.c_str());
         fs::create_directory_symlink(target, link);
         return link + "\n";
       },
       false},
      {"a folder that is gone",
       [&] {
         const std::string gone = made_folder(0700, ::geteuid());
         ::rmdir(gone.c_str());
         return gone + "\n";
       },
       false},
      {"a private folder outside /tmp",
       [&] {
         const fs::path dir = root_.path() / fmt::format("{}-abcdef", kId);
         fs::create_directories(dir);
         ::chmod(dir.c_str(), 0700);
         return dir.string() + "\n";
       },
       false},
      {"a folder below /tmp by way of ..",
       [&] { return "/tmp/../tmp/" + made_folder(0700, ::geteuid()).substr(5) + "\n"; }, false},
      {"the old fixed name", [&] { return old_name_.string() + "\n"; }, false},
      {"a cut line", [&] { return made_folder(0700, ::geteuid()); }, false},
      {"two lines",
       [&] { return made_folder(0700, ::geteuid()) + "\n" + made_folder(0700, ::geteuid()) + "\n"; }, false},
      {"nothing", [] { return std::string(); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string content = c.announce();
    testsupport::write_file(announcement, content);
    auto dir = instance_socket_dir(kId);
    ASSERT_TRUE(dir) << dir.error();
    made_in_tmp(*dir);
    EXPECT_TRUE(private_folder_of_mine(*dir)) << dir->string();
    EXPECT_EQ(dir->parent_path(), "/tmp");
    if (c.used) {
      EXPECT_EQ(dir->string() + "\n", content);
    } else {
      EXPECT_NE(dir->string() + "\n", content);
      EXPECT_EQ(content.find(dir->string()), std::string::npos) << "a new folder has the old one's name";
    }
    EXPECT_EQ(testsupport::read_file(announcement), dir->string() + "\n");
    EXPECT_EQ(mode_of(announcement), 0600u);
  }

  // An announcement file that is a link is replaced, never followed: its target stays as it was.
  const fs::path target = root_.path() / "target";
  testsupport::write_file(target, "not to be written\n");
  fs::remove(announcement);
  fs::create_symlink(target, announcement);
  auto replaced = instance_socket_dir(kId);
  ASSERT_TRUE(replaced) << replaced.error();
  made_in_tmp(*replaced);
  EXPECT_TRUE(private_folder_of_mine(*replaced));
  EXPECT_FALSE(fs::is_symlink(announcement));
  EXPECT_EQ(testsupport::read_file(announcement), replaced->string() + "\n");
  EXPECT_EQ(testsupport::read_file(target), "not to be written\n");

  // So is one of another account.
  ASSERT_EQ(::chown(announcement.c_str(), kOtherAccount, kOtherAccount), 0);
  auto renewed = instance_socket_dir(kId);
  ASSERT_TRUE(renewed) << renewed.error();
  made_in_tmp(*renewed);
  struct stat st {};
  ASSERT_EQ(::lstat(announcement.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(testsupport::read_file(announcement), renewed->string() + "\n");
}

// Starts at the same time agree on one announced folder.
TEST_F(InstancePlace, StartsAtTheSameTimeAgreeOnOneAnnouncedFolder) {
  cache_.set(long_cache().string());
  constexpr int kStarts = 6;
  int pipes[kStarts][2];
  pid_t pids[kStarts];
  for (int i = 0; i < kStarts; ++i) {
    ASSERT_EQ(::pipe(pipes[i]), 0);
    pids[i] = ::fork();
    ASSERT_GE(pids[i], 0);
    if (pids[i] == 0) {
      auto dir = instance_socket_dir(kId);
      const std::string out = dir ? dir->string() : "error: " + dir.error();
      (void)!::write(pipes[i][1], out.data(), out.size());
      ::_exit(0);
    }
    ::close(pipes[i][1]);
  }
  std::set<std::string> seen;
  for (int i = 0; i < kStarts; ++i) {
    std::string out;
    char buf[512];
    for (ssize_t n; (n = ::read(pipes[i][0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(pipes[i][0]);
    int status = 0;
    ::waitpid(pids[i], &status, 0);
    made_in_tmp(out);
    seen.insert(out);
  }
  ASSERT_EQ(seen.size(), 1u) << *seen.begin() << " / " << *seen.rbegin();
  EXPECT_TRUE(private_folder_of_mine(*seen.begin())) << *seen.begin();
}

}  // namespace
}  // namespace pelzan::framework
