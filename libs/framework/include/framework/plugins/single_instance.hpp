// Single instance: the first process listens on a Unix socket in a folder of this user alone
// (instance_socket_dir); a later process that finds it there hands over its arguments and
// working directory and ends (during its build, before any window exists). The first process
// runs the callback on its loop thread. Only peers of the same user are heard, and a later
// process hands over to a listener of its own user alone.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/plugin.hpp"

namespace pelzan::framework {

class App;

struct SingleInstanceOptions {
  std::function<void(const App&, std::vector<std::string> args, std::string cwd)> on_second_instance;
  // The socket's folder; empty: instance_socket_dir().
  std::filesystem::path socket_dir;
  // Runs in the later process after the hand-over; by default it ends the process (code 0).
  std::function<void()> on_handed_over;
};

class SingleInstance : public Plugin {
 public:
  std::string_view name() const override { return "single-instance"; }
  // The socket this process listens on (or handed over through).
  virtual std::filesystem::path socket_path() const = 0;
  // True when this process is the first one and listens.
  virtual bool primary() const = 0;
};

std::shared_ptr<SingleInstance> single_instance(SingleInstanceOptions options);

// The socket's folder when none is given, the same for the first process and every later one of
// this user and session, and never a name in a shared folder that another account could take
// first:
// - $XDG_RUNTIME_DIR where it is usable: an absolute path to a folder of this user with nothing
//   for group or others (0700, as the XDG base directory rules ask);
// - else the application's cache folder, $XDG_CACHE_HOME (or ~/.cache) / identifier, made 0700
//   when missing (a folder of this user found open to others is narrowed to 0700; a link or a
//   folder of another account is refused);
// - where the socket there would be too long for a Unix socket address (107 bytes), a folder
//   "/tmp/<identifier>-XXXXXX" made by mkdtemp and announced to the later starts by the file
//   "instance-folder" (0600) in the cache folder. An announced folder is used while it is a
//   folder of this user with mode 0700 (a link is not); otherwise a new one is made and
//   announced. The file is locked while it is read and written, so starts at the same time
//   agree on one folder.
// Fails, saying why, when none of them can be had.
std::expected<std::filesystem::path, std::string> instance_socket_dir(std::string_view identifier);

// "<dir>/<identifier>.instance.sock" with dir as in SingleInstanceOptions::socket_dir.
std::expected<std::filesystem::path, std::string> instance_socket_path(std::string_view identifier,
                                                                       const std::filesystem::path& dir = {});

// The later process's side: connects, sends the arguments and the working directory, waits
// for the acknowledgement. Fails when nobody listens there, and hands nothing to a listener
// that is not a process of this user.
std::expected<void, std::string> hand_over_to_instance(const std::filesystem::path& socket,
                                                       const std::vector<std::string>& args, const std::string& cwd);

// One primary per data folder. The socket lives in the session's runtime folder (or, without
// one, in a folder of this user's), so it alone keeps one process per session; a process of
// another session (another runtime folder) on the same data folder is kept out by an advisory
// lock (flock) on a file in that folder, held for the life of the primary. The kernel lets it
// go when the process ends in any way, and a started program does not inherit it (the file is
// opened close-on-exec).
class PrimaryLock {
 public:
  PrimaryLock() = default;
  PrimaryLock(PrimaryLock&& other) noexcept;
  PrimaryLock& operator=(PrimaryLock&& other) noexcept;
  PrimaryLock(const PrimaryLock&) = delete;
  PrimaryLock& operator=(const PrimaryLock&) = delete;
  ~PrimaryLock();
  bool held() const { return fd_ >= 0; }
  const std::filesystem::path& file() const { return file_; }

 private:
  friend struct PrimaryLockAccess;
  int fd_ = -1;
  std::filesystem::path file_;
};

struct PrimaryClaimOptions {
  // The lock file in the data folder; created when missing.
  std::filesystem::path lock_file;
  // This process's instance socket (instance_socket_path); empty: it has none.
  std::filesystem::path socket;
  // What a hand-over sends to the holder.
  std::vector<std::string> args;
  std::string cwd;
  // How long a holder that runs in this session (its socket is this process's socket) may take
  // to start listening, before the start is refused.
  std::chrono::milliseconds wait{10000};
};

struct PrimaryClaim {
  enum class Outcome {
    Primary,     // the lock is taken: `lock` holds it, and the file names this process and its socket
    HandedOver,  // another process holds it and took the arguments through this session's socket
    Refused,     // another process holds it and cannot be reached; `message` says which and why
    NoLock,      // no lock could be had (a read-only folder without the file, …); `message` says why
  };
  Outcome outcome = Outcome::NoLock;
  PrimaryLock lock;
  std::string message;
};

// Takes the lock, or finds its holder. Nothing in the folder is changed unless the lock is taken
// (a missing lock file is created). A holder that names another socket runs in another session
// and is refused at once; one that names this process's socket is still starting, and gets
// `wait` to listen. Whatever another account left at the lock's name (a file, a link, a folder,
// a FIFO, a device) is moved aside first and the lock is taken in a new file; the user's own
// entry there that is no regular file is left as it is and named (NoLock).
PrimaryClaim claim_primary(const PrimaryClaimOptions& options);

}  // namespace pelzan::framework
