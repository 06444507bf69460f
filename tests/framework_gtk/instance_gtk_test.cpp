// Single instance on the GTK back end: a later process hands its arguments to the running one
// and ends; the running one gets them through the plugin's callback on its loop thread.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "framework/plugins/single_instance.hpp"
#include "gtk_env.hpp"
#include "platform/testing/x_session.hpp"

namespace pelzan::framework::testing {
namespace {

using platform::testing::eventually;

struct Received {
  std::mutex m;
  std::vector<std::string> args;
  std::string cwd;
  bool on_loop_thread = false;
  int calls = 0;
};

// Runs the helper to its end (at most 20 s) and answers its exit code, -1 when it hung.
int run_helper(const std::vector<std::string>& argv, const std::string& cwd) {
  std::vector<char*> raw;
  for (auto& a : argv) raw.push_back(const_cast<char*>(a.c_str()));
  raw.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::execv(raw[0], raw.data());
    ::_exit(127);
  }
  int status = 0;
  for (int i = 0; i < 2000; ++i) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return -1;
}

TEST(GtkSingleInstance, ASecondProcessHandsItsArgumentsToTheFirstAndEnds) {
  auto received = std::make_shared<Received>();
  const std::string identifier = "com.pelzan.gtktest.instance";
  auto env = GtkEnv::start(two_window_app([received](Builder& b) {
                             SingleInstanceOptions o;
                             o.on_second_instance = [received](const App& app, std::vector<std::string> args,
                                                               std::string cwd) {
                               std::lock_guard g(received->m);
                               received->args = std::move(args);
                               received->cwd = std::move(cwd);
                               received->on_loop_thread = app.on_main_thread();
                               ++received->calls;
                             };
                             b.plugin(single_instance(std::move(o)));
                           }),
                           allow_all_local(), GtkEnv::Options{.identifier = identifier});
  ASSERT_TRUE(env) << env.error();
  auto si = (*env)->app().plugin<SingleInstance>();
  ASSERT_TRUE(si && si->primary());
  EXPECT_EQ(si->socket_path(), scratch_dir() / (identifier + ".instance.sock"));

  const auto cwd = scratch_dir() / "launch-dir";
  std::filesystem::create_directories(cwd);
  const std::vector<std::string> argv{pelzan::testsupport::in_build(GTK_SECOND_INSTANCE_HELPER), identifier, "pelzan://login?code=1", "--flag"};
  EXPECT_EQ(run_helper(argv, cwd.string()), 0);

  ASSERT_TRUE(eventually([&] {
    std::lock_guard g(received->m);
    return received->calls > 0;
  }));
  std::lock_guard g(received->m);
  EXPECT_EQ(received->args, argv);
  EXPECT_EQ(std::filesystem::path(received->cwd), cwd);
  EXPECT_TRUE(received->on_loop_thread);
  EXPECT_EQ(received->calls, 1);
}

TEST(GtkSingleInstance, WithNobodyListeningTheLaterProcessBuildsItself) {
  std::string error;
  ASSERT_TRUE(desktop(&error)) << error;
  const std::vector<std::string> argv{pelzan::testsupport::in_build(GTK_SECOND_INSTANCE_HELPER), "com.pelzan.gtktest.alone"};
  EXPECT_EQ(run_helper(argv, scratch_dir().string()), 3);
}

}  // namespace
}  // namespace pelzan::framework::testing
