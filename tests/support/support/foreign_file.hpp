// Files of another account, for tests of the rule that nothing of another account's is read or
// written through the data folders. Tests run as root, so another account's file is one given
// to nobody (65534) with mode 0666, as another user could have left it while a data folder of an
// earlier version was open to others.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "support/env.hpp"

namespace pelzan::testsupport {

inline constexpr uid_t kOtherAccount = 65534;

// Writes `text` to `path` as a file of the other account; false (with the reason recorded as a
// failure) when it cannot be given away.
inline bool write_foreign_file(const fs::path& path, const std::string& text) {
  write_file(path, text);
  if (::chown(path.c_str(), kOtherAccount, kOtherAccount) != 0 || ::chmod(path.c_str(), 0666) != 0) {
    ADD_FAILURE() << "cannot give " << path << " to another account: " << std::strerror(errno);
    return false;
  }
  return true;
}

// A link at `at` to `target` that the other account made (lchown: the link itself is theirs,
// whatever it leads to); false (with the reason recorded as a failure) when it cannot be given
// away.
inline bool make_foreign_link(const fs::path& target, const fs::path& at) {
  std::error_code ec;
  fs::create_symlink(target, at, ec);
  if (ec) {
    ADD_FAILURE() << "cannot make the link " << at << ": " << ec.message();
    return false;
  }
  if (::lchown(at.c_str(), kOtherAccount, kOtherAccount) != 0) {
    ADD_FAILURE() << "cannot give the link " << at << " to another account: " << std::strerror(errno);
    return false;
  }
  return true;
}

// A folder of another account at `dir` (a fixed name in a shared folder that another account
// took first), made when nothing is there and removed again at the end; a folder already there
// is left as it is.
class ForeignFolder {
 public:
  explicit ForeignFolder(fs::path dir) : dir_(std::move(dir)) {
    if (::mkdir(dir_.c_str(), 0700) != 0) return;
    made_ = true;
    if (::chown(dir_.c_str(), kOtherAccount, kOtherAccount) != 0)
      ADD_FAILURE() << "cannot give " << dir_ << " to another account: " << std::strerror(errno);
  }
  ~ForeignFolder() {
    if (made_) ::rmdir(dir_.c_str());
  }
  ForeignFolder(const ForeignFolder&) = delete;
  ForeignFolder& operator=(const ForeignFolder&) = delete;

  // Whether this test made it (else something was there already).
  bool made() const { return made_; }

 private:
  fs::path dir_;
  bool made_ = false;
};

// Why this process cannot make files of another account (it is not root), or nothing.
inline std::optional<std::string> cannot_make_foreign_files() {
  if (::geteuid() != 0) return "a file of another account is made by chown, which needs root";
  return std::nullopt;
}

// What a file is, links followed: a file left untouched compares equal before and after.
struct FileState {
  std::string bytes;
  uid_t owner = 0;
  mode_t mode = 0;
  std::int64_t modified_ns = 0;
  bool operator==(const FileState&) const = default;
};
inline std::ostream& operator<<(std::ostream& out, const FileState& s) {
  return out << s.bytes.size() << " bytes, owner " << s.owner << ", mode " << std::oct << s.mode << std::dec
             << ", modified " << s.modified_ns;
}
inline FileState file_state(const fs::path& path) {
  struct stat st {};
  FileState out;
  if (::stat(path.c_str(), &st) != 0) return out;
  out.bytes = read_file(path);
  out.owner = st.st_uid;
  out.mode = st.st_mode & 07777;
  out.modified_ns = std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
  return out;
}

}  // namespace pelzan::testsupport
