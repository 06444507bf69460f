// The credential store: the file back end on real files, the choice of back end, and the
// Secret Service back end against a real keyring daemon on a private session bus.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <thread>

#include "config/credentials.hpp"
#include "config_test_env.hpp"
#include "support/faults.hpp"

namespace pc = pelzan::config;
using pelzan::cfgtest::EnvVar;
using pelzan::cfgtest::file_mode;
using pelzan::cfgtest::read_file;
using pelzan::cfgtest::write_file;
namespace fs = std::filesystem;

// GIO keeps a few bytes per D-Bus proxy that libsecret creates while it searches; they are
// the library's, not ours. GLib is built without frame pointers, so the sanitizer needs the
// slow unwinder to see libsecret in those stacks.
extern "C" const char* __lsan_default_suppressions() { return "leak:libsecret-1.so\n"; }
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }

namespace {

class FileStore : public pelzan::cfgtest::TempProfile {};

// A failed write names the system's own cause. Run in a child with a mount namespace of its own
// (a tmpfs that is filled up, then made read-only), so nothing else sees the mounts.
TEST(WriteFileReplacing, KeepsTheSystemsCauseOfAFailedWrite) {
  const fs::path dir = fs::temp_directory_path() / ("pelzan-write-cause-" + std::to_string(::getpid()));
  const auto run = pelzan::testsupport::run_on_private_tmpfs(dir, "64k", [&](const auto& say) {
    const fs::path file = dir / "config.json";
    if (!pc::write_file_replacing(file, "{}", 0600)) return 2;
    // Full: a text larger than the file system.
    auto full = pc::write_file_replacing(file, std::string(256 * 1024, 'x'), 0600);
    say((full ? std::string("written") : full.error()) + "\n");
    if (::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) return 3;
    auto read_only = pc::write_file_replacing(file, "{\"a\": 1}", 0600);
    say((read_only ? std::string("written") : read_only.error()) + "\n");
    return 0;
  });
  fs::remove_all(dir);
  if (!run.mounted) GTEST_SKIP() << "no private mount namespace here (CAP_SYS_ADMIN is needed)";
  ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.said;
  EXPECT_EQ(run.said, "No space left on device (os error 28)\nRead-only file system (os error 30)\n");
}

TEST_F(FileStore, SavesLoadsListsAndRemoves) {
  pc::FileCredentialStore store;
  EXPECT_EQ(*store.load("a/x"), std::nullopt);
  ASSERT_TRUE(store.save("a/x", "secret \"one\""));
  ASSERT_TRUE(store.save("a/y", "two"));
  ASSERT_TRUE(store.save("b/z", "three"));
  ASSERT_TRUE(store.save("a/y", "two again"));
  EXPECT_EQ(*store.load("a/x"), "secret \"one\"");
  EXPECT_EQ(*store.load("a/y"), "two again");
  EXPECT_EQ(*store.names("a/"), (std::vector<std::string>{"a/x", "a/y"}));
  EXPECT_EQ(file_mode(credentials_path()), 0600u);
  ASSERT_TRUE(store.remove("a/x"));
  ASSERT_TRUE(store.remove("never-stored"));
  EXPECT_EQ(*store.load("a/x"), std::nullopt);
  EXPECT_EQ(*store.load("b/z"), "three");
}

TEST_F(FileStore, AFileThatCannotBeReadIsNeverOverwritten) {
  fs::create_directories(credentials_path() / "kept");
  pc::FileCredentialStore store;
  EXPECT_EQ(store.load("a").error(), "cannot read the credential file: Is a directory (os error 21)");
  EXPECT_FALSE(store.save("a", "s"));
  EXPECT_FALSE(store.remove("a"));
  EXPECT_FALSE(store.names(""));
  EXPECT_TRUE(fs::is_directory(credentials_path() / "kept"));
}

TEST_F(FileStore, ChosenWhenNoKeyringAnswers) {
  pc::set_credential_store(nullptr);
  EnvVar bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (root_ / "no-such-bus").string());
  EnvVar runtime("XDG_RUNTIME_DIR", std::nullopt);
  EXPECT_FALSE(pc::SecretServiceStore::available());
  EXPECT_EQ(pc::credential_store()->kind(), "file");
}

// ---- a real keyring -----------------------------------------------------------------------------

// A session bus without activation and a gnome-keyring daemon on it, both children of the test.
class PrivateKeyring {
 public:
  ~PrivateKeyring() {
    for (pid_t p : {keyring_, bus_})
      if (p > 0) {
        ::kill(p, SIGTERM);
        ::waitpid(p, nullptr, 0);
      }
  }

  // Answers the bus address, or a reason why nothing could start.
  std::expected<std::string, std::string> start(const fs::path& dir) {
    if (!on_path("dbus-daemon") || !on_path("gnome-keyring-daemon"))
      return std::unexpected(std::string("dbus-daemon or gnome-keyring-daemon is not installed"));
    const fs::path conf = dir / "bus.conf";
    write_file(conf,
               "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
               "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>session</type><listen>unix:path=" +
                   (dir / "bus").string() +
                   "</listen><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/>"
                   "</policy></busconfig>\n");
    int out[2];
    if (::pipe(out) != 0) return std::unexpected(std::string("pipe failed"));
    bus_ = ::fork();
    if (bus_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::execlp("dbus-daemon", "dbus-daemon", ("--config-file=" + conf.string()).c_str(), "--nofork",
               "--print-address=1", nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    std::string address;
    pollfd pfd{out[0], POLLIN, 0};
    char c;
    while (::poll(&pfd, 1, 5000) > 0 && ::read(out[0], &c, 1) == 1 && c != '\n') address.push_back(c);
    ::close(out[0]);
    if (address.empty()) return std::unexpected(std::string("the session bus did not start"));

    // The daemon keeps its control socket under $XDG_RUNTIME_DIR (or ~/.cache).
    const fs::path runtime = dir / "run";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    if (const char* home = std::getenv("HOME")) fs::create_directories(fs::path(home) / ".cache");
    int in[2];
    if (::pipe(in) != 0) return std::unexpected(std::string("pipe failed"));
    keyring_ = ::fork();
    if (keyring_ == 0) {
      ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
      ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
      ::dup2(in[0], 0);
      ::close(in[1]);
      ::execlp("gnome-keyring-daemon", "gnome-keyring-daemon", "--foreground", "--components=secrets", "--unlock",
               nullptr);
      ::_exit(127);
    }
    ::close(in[0]);
    (void)!::write(in[1], "test-password", 13);
    ::close(in[1]);
    return address;
  }

 private:
  static bool on_path(const char* tool) {
    return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
  }
  pid_t bus_ = -1;
  pid_t keyring_ = -1;
};

TEST_F(FileStore, SecretServiceStoreAgainstARealKeyring) {
  PrivateKeyring keyring;
  auto address = keyring.start(root_);
  if (!address) GTEST_SKIP() << address.error();
  EnvVar bus("DBUS_SESSION_BUS_ADDRESS", *address);
  bool up = false;
  for (int i = 0; i < 100 && !up; ++i) {
    up = pc::SecretServiceStore::available();
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the daemon starting
  }
  ASSERT_TRUE(up) << "the keyring daemon did not answer";

  pc::SecretServiceStore store;
  ASSERT_TRUE(store.save("config.json/llmProvider", "sk-ring")) << store.save("x", "y").error();
  ASSERT_TRUE(store.save("config.json/llmProviders/openai", "sk-two"));
  ASSERT_TRUE(store.save("other/name", "sk-three"));
  EXPECT_EQ(*store.load("config.json/llmProvider"), "sk-ring");
  auto names = store.names("config.json/");
  ASSERT_TRUE(names);
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"config.json/llmProvider", "config.json/llmProviders/openai"}));
  ASSERT_TRUE(store.remove("config.json/llmProvider"));
  EXPECT_EQ(*store.load("config.json/llmProvider"), std::nullopt);

  pc::set_credential_store(nullptr);
  EXPECT_EQ(pc::credential_store()->kind(), "secret-service");
  EXPECT_FALSE(fs::exists(credentials_path()));
}

}  // namespace
