// The opener of appended and in-place data files: what is at the path decides, before anything
// is opened, and nothing at the path is changed by a refusal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>

#include "core/data_file.hpp"
#include "support/env.hpp"
#include "support/foreign_file.hpp"
#include "support/hang_guard.hpp"

namespace pelzan::core {
namespace {

namespace fs = std::filesystem;
using testsupport::read_file;
using testsupport::write_file;

constexpr uid_t kNobody = 65534;

unsigned file_mode(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

void make_socket(const fs::path& p) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(p.string().size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, p.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  ::close(fd);  // the socket file stays
}

class DataFileTest : public ::testing::Test {
 public:
  testsupport::TempDir dir_{"data-file"};
  fs::path path_ = dir_.path() / "events.jsonl";
  fs::path other_ = dir_.path() / "other.txt";
  fs::path folder_ = dir_.path() / "folder";  // a folder of the user's
};

// The link another account made at the path, to the user's own `target`.
void their_link(const fs::path& target, const fs::path& at) { ASSERT_TRUE(testsupport::make_foreign_link(target, at)); }

TEST_F(DataFileTest, WhatIsAtThePathDecides) {
  struct Case {
    const char* what;
    std::function<void(DataFileTest&)> make;
    std::string refusal;  // empty: opened
    fs::file_type type;   // what is at the path afterwards (links not followed)
  };
  const std::vector<Case> cases = {
      {"a regular file of the user's", [](DataFileTest& t) { write_file(t.path_, "old\n"); }, "", fs::file_type::regular},
      {"the user's link to the user's file",
       [](DataFileTest& t) {
         write_file(t.other_, "old\n");
         fs::create_symlink(t.other_, t.path_);
       },
       "", fs::file_type::symlink},
      {"another account's file",
       [](DataFileTest& t) {
         write_file(t.path_, "old\n");
         ASSERT_EQ(::chown(t.path_.c_str(), kNobody, kNobody), 0);
       },
       "owned by another account", fs::file_type::regular},
      {"a link to another account's file",
       [](DataFileTest& t) {
         write_file(t.other_, "old\n");
         ASSERT_EQ(::chown(t.other_.c_str(), kNobody, kNobody), 0);
         fs::create_symlink(t.other_, t.path_);
       },
       "owned by another account", fs::file_type::symlink},
      {"a FIFO", [](DataFileTest& t) { ASSERT_EQ(::mkfifo(t.path_.c_str(), 0600), 0); }, "not a regular file",
       fs::file_type::fifo},
      {"a link to a FIFO",
       [](DataFileTest& t) {
         ASSERT_EQ(::mkfifo(t.other_.c_str(), 0600), 0);
         fs::create_symlink(t.other_, t.path_);
       },
       "not a regular file", fs::file_type::symlink},
      {"a folder", [](DataFileTest& t) { fs::create_directory(t.path_); }, "Is a directory (os error 21)",
       fs::file_type::directory},
      {"a socket", [](DataFileTest& t) { make_socket(t.path_); }, "not a regular file", fs::file_type::socket},
      {"a link to a device", [](DataFileTest& t) { fs::create_symlink("/dev/null", t.path_); }, "not a regular file",
       fs::file_type::symlink},
      {"a link that leads nowhere", [](DataFileTest& t) { fs::create_symlink(t.other_, t.path_); },
       "No such file or directory (os error 2)", fs::file_type::symlink},
      {"another account's link to the user's file",
       [](DataFileTest& t) {
         write_file(t.other_, "old\n");
         their_link(t.other_, t.path_);
       },
       "a link made by another account", fs::file_type::symlink},
      {"another account's link to a folder of the user's",
       [](DataFileTest& t) {
         fs::create_directory(t.folder_);
         their_link(t.folder_, t.path_);
       },
       "a link made by another account", fs::file_type::symlink},
      {"another account's link that leads nowhere", [](DataFileTest& t) { their_link(t.other_, t.path_); },
       "a link made by another account", fs::file_type::symlink},
      {"the user's link to another account's link to the user's file",
       [](DataFileTest& t) {
         write_file(t.other_, "old\n");
         their_link(t.other_, t.dir_.path() / "theirs");
         fs::create_symlink(t.dir_.path() / "theirs", t.path_);
       },
       "a link made by another account on the way: " + (dir_.path() / "theirs").string(),
       fs::file_type::symlink},
  };
  for (const DataFileWrite how : {DataFileWrite::Append, DataFileWrite::Truncate}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (how == DataFileWrite::Append ? ", append" : ", truncate"));
      for (const fs::path& p : {path_, other_, folder_, dir_.path() / "theirs"}) fs::remove_all(p);
      c.make(*this);
      // The target's bytes, to see that a refusal changes nothing.
      const fs::path target = fs::is_symlink(path_) ? other_ : path_;
      const bool has_bytes = fs::is_regular_file(fs::symlink_status(target));
      const bool had_other = fs::exists(fs::symlink_status(other_));
      const auto before = has_bytes ? testsupport::file_state(target) : testsupport::FileState{};
      std::expected<DataFile, DataFileFailure> opened = std::unexpected(DataFileFailure{});
      ASSERT_TRUE(testsupport::answers_within([&] { opened = open_data_file(path_, how); }, {target}))
          << "the open blocked";
      if (c.refusal.empty()) {
        ASSERT_TRUE(opened) << opened.error().text();
        EXPECT_EQ(opened->size(), how == DataFileWrite::Append ? 4u : 0u);
        ASSERT_EQ(::write(opened->fd(), "new\n", 4), 4);
        opened = std::unexpected(DataFileFailure{});  // closed
        EXPECT_EQ(read_file(target), how == DataFileWrite::Append ? "old\nnew\n" : "new\n");
      } else {
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().text(), c.refusal);
        if (has_bytes) {
          EXPECT_EQ(read_file(target), "old\n");
          EXPECT_EQ(testsupport::file_state(target), before) << "the file the link leads to was changed";
        }
      }
      EXPECT_EQ(fs::symlink_status(path_).type(), c.type);
      if (c.type == fs::file_type::symlink && !c.refusal.empty() && !had_other) {
        EXPECT_FALSE(fs::exists(fs::symlink_status(other_))) << "nothing made through the link";
      }
      if (fs::is_directory(fs::symlink_status(folder_))) {
        EXPECT_TRUE(fs::is_empty(folder_)) << "nothing made in the folder the link leads to";
      }
    }
  }
}

TEST_F(DataFileTest, ANewFileIsTheUsersAloneWhateverTheUmask) {
  for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{0277}}) {
    SCOPED_TRACE(mask);
    fs::remove_all(path_);
    const mode_t old = ::umask(mask);
    auto opened = open_data_file(path_, DataFileWrite::Append);
    ::umask(old);
    ASSERT_TRUE(opened) << opened.error().text();
    EXPECT_EQ(opened->size(), 0u);
    EXPECT_EQ(file_mode(path_), 0600u);
    EXPECT_EQ(::fcntl(opened->fd(), F_GETFL) & O_NONBLOCK, 0) << "the descriptor blocks again once opened";
    EXPECT_NE(::fcntl(opened->fd(), F_GETFD) & FD_CLOEXEC, 0);
  }
  // An existing file keeps its bits.
  fs::remove_all(path_);
  write_file(path_, "x");
  fs::permissions(path_, fs::perms(0640));
  ASSERT_TRUE(open_data_file(path_, DataFileWrite::Append));
  EXPECT_EQ(file_mode(path_), 0640u);
  // No folder: the file system's error, nothing made.
  auto missing = open_data_file(dir_.path() / "no" / "file", DataFileWrite::Append);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(dir_.path() / "no"));
}

TEST_F(DataFileTest, TheReaderFollowsTheSameRule) {
  struct Case {
    const char* what;
    std::function<void(DataFileTest&)> make;
    std::string answer;  // the bytes read, or the refusal
  };
  const std::vector<Case> cases = {
      {"nothing", [](DataFileTest&) {}, "No such file or directory (os error 2)"},
      {"a regular file", [](DataFileTest& t) { write_file(t.path_, "old\n"); }, "old\n"},
      {"the user's link to the user's file",
       [](DataFileTest& t) {
         write_file(t.other_, "old\n");
         fs::create_symlink(t.other_, t.path_);
       },
       "old\n"},
      {"a link to another account's file",
       [](DataFileTest& t) {
         write_file(t.other_, "old\n");
         ASSERT_EQ(::chown(t.other_.c_str(), kNobody, kNobody), 0);
         fs::create_symlink(t.other_, t.path_);
       },
       "owned by another account"},
      {"a FIFO", [](DataFileTest& t) { ASSERT_EQ(::mkfifo(t.path_.c_str(), 0600), 0); }, "not a regular file"},
      {"a folder", [](DataFileTest& t) { fs::create_directory(t.path_); }, "Is a directory (os error 21)"},
      {"a link to a device", [](DataFileTest& t) { fs::create_symlink("/dev/zero", t.path_); }, "not a regular file"},
      {"another account's link to the user's file",
       [](DataFileTest& t) {
         write_file(t.other_, "old\n");
         their_link(t.other_, t.path_);
       },
       "a link made by another account"},
      {"another account's link to a folder of the user's",
       [](DataFileTest& t) {
         fs::create_directory(t.folder_);
         their_link(t.folder_, t.path_);
       },
       "a link made by another account"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const fs::path& p : {path_, other_, folder_}) fs::remove_all(p);
    c.make(*this);
    std::expected<DataFile, DataFileFailure> opened = std::unexpected(DataFileFailure{});
    ASSERT_TRUE(testsupport::answers_within([&] { opened = open_data_file_for_reading(path_); }, {path_}))
        << "the open blocked";
    if (!opened) {
      EXPECT_EQ(opened.error().text(), c.answer);
      continue;
    }
    std::string bytes(64, '\0');
    const ssize_t n = ::read(opened->fd(), bytes.data(), bytes.size());
    ASSERT_GE(n, 0);
    bytes.resize(static_cast<std::size_t>(n));
    EXPECT_EQ(bytes, c.answer);
    EXPECT_EQ(opened->size(), c.answer.size());
  }
}

// A link another account made to a folder of the user's, on the way to the file: nothing is
// opened, made or emptied through it, for writing or reading.
TEST_F(DataFileTest, ALinkAnotherAccountMadeToAFolderOnTheWayIsNotFollowed) {
  fs::create_directory(folder_);
  their_link(folder_, dir_.path() / "logs");
  const fs::path through = dir_.path() / "logs" / "pelzan.log";
  const std::string refusal = "a link made by another account on the way: " + (dir_.path() / "logs").string();
  for (const bool exists : {false, true}) {
    SCOPED_TRACE(exists ? "a file of the user's in the folder" : "no file in the folder");
    fs::remove_all(folder_ / "pelzan.log");
    if (exists) write_file(folder_ / "pelzan.log", "old\n");
    const auto before = testsupport::file_state(folder_ / "pelzan.log");
    for (const DataFileWrite how : {DataFileWrite::Append, DataFileWrite::Truncate}) {
      auto opened = open_data_file(through, how);
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error().text(), refusal);
    }
    auto read = open_data_file_for_reading(through);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().text(), refusal);
    EXPECT_EQ(fs::exists(folder_ / "pelzan.log"), exists) << "nothing made through the link";
    EXPECT_EQ(testsupport::file_state(folder_ / "pelzan.log"), before);
  }
  // The user's own link to the same folder is followed as before.
  fs::remove(dir_.path() / "logs");
  fs::create_symlink(folder_, dir_.path() / "logs");
  auto opened = open_data_file(through, DataFileWrite::Append);
  ASSERT_TRUE(opened) << opened.error().text();
  ASSERT_EQ(::write(opened->fd(), "new\n", 4), 4);
  EXPECT_EQ(read_file(folder_ / "pelzan.log"), "old\nnew\n");
}

}  // namespace
}  // namespace pelzan::core
