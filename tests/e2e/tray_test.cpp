// The way back to the program and out of it on desktops without a status-notifier host, with
// the real program on the GTK back end started as its login entry starts it (--autostart): with
// an XEmbed tray (tint2) the icon shows in it, brings the hidden main window back, and its menu
// quits; with no tray at all the main window is shown and its close button quits.
#include <gtest/gtest.h>

#include "e2e/support/sandbox.hpp"
#include "platform/testing/x_display.hpp"
#include "platform/testing/x_session.hpp"
#include "platform/testing/x_tray.hpp"

// Last: Xlib's macros (None, Bool, Status) would meet the names of the headers above.
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace pelzan::e2e {
namespace {

using namespace std::chrono_literals;
using platform::testing::close_test_display;
using platform::testing::eventually;
using platform::testing::open_test_display;
using platform::testing::XSession;

constexpr std::string_view kPageReady = "[AsyncInit] 收到前端 app-ready 事件";

// What a window manager's close button asks of a window (_NET_CLOSE_WINDOW).
bool ask_to_close(const std::string& display, unsigned long window) {
  Display* d = open_test_display(display);
  if (!d) return false;
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = window;
  e.xclient.message_type = XInternAtom(d, "_NET_CLOSE_WINDOW", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = CurrentTime;
  e.xclient.data.l[1] = 2;  // asked for by the user, through a pager or a panel
  XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
  XSync(d, False);
  close_test_display(d);
  return true;
}

// The program started by its login entry on a desktop of its own, without a session bus (so no
// status-notifier host answers).
class LoginStart {
 public:
  static std::expected<std::unique_ptr<LoginStart>, std::string> open(bool with_xembed_tray) {
    std::unique_ptr<LoginStart> s(new LoginStart());
    auto box = Sandbox::create({});
    if (!box) return std::unexpected(box.error());
    s->box_ = std::move(*box);
    auto desktop = XSession::start();
    if (!desktop) return std::unexpected(desktop.error());
    s->desktop_ = std::move(*desktop);
    if (with_xembed_tray) {
      auto tray = platform::testing::XEmbedTray::start(*s->desktop_);
      if (!tray) return std::unexpected(tray.error());
      s->tray_ = std::move(*tray);
    }
    auto env = s->box_->program_env(s->desktop_->display(), {});
    env.push_back("XDG_RUNTIME_DIR=" + s->box_->runtime_dir().string());
    auto p = Process::start({program_path().string(), "--autostart"}, env, s->box_->home(), s->box_->program_output());
    if (!p) return std::unexpected(p.error());
    s->program_ = std::move(*p);
    s->log_.add(s->box_->program_output());
    s->log_.add(s->box_->program_log());
    return s;
  }
  ~LoginStart() {
    if (program_) program_->stop(Millis(5000));
    program_.reset();
    tray_.reset();
  }

  const std::string& display() const { return desktop_->display(); }
  Process& program() { return *program_; }
  LogWatch& log() { return log_; }
  std::vector<unsigned long> shown_windows() { return client_windows_of(display(), program_->pid()); }
  bool ended_with(int code, Millis within) {
    const bool ended = eventually([&] { return !program_->running(); }, within);
    return ended && program_->exit_code() == code;
  }
  std::string failure(std::string_view what) {
    log_.poll();
    std::string out(what);
    if (!program_->running()) out += " (the program has ended, exit code " + std::to_string(program_->exit_code().value_or(-1)) + ")";
    return out + "\n--- end of the program's output and log ---\n" + log_.tail(40);
  }

 private:
  LoginStart() = default;
  std::unique_ptr<Sandbox> box_;
  std::unique_ptr<XSession> desktop_;
  std::unique_ptr<platform::testing::XEmbedTray> tray_;
  std::unique_ptr<Process> program_;
  LogWatch log_;
};

TEST(E2eTray, WithNoTrayALoginStartShowsTheMainWindowAndItsCloseButtonQuits) {
  auto start = LoginStart::open(/*with_xembed_tray=*/false);
  ASSERT_TRUE(start) << start.error();
  auto& s = **start;
  std::vector<unsigned long> shown;
  ASSERT_TRUE(eventually([&] {
    shown = s.shown_windows();
    return !shown.empty() || !s.program().running();
  }, 60s) && !shown.empty()) << s.failure("the main window never showed");
  EXPECT_TRUE(s.log().wait_for("no tray icon is shown", 5s)) << s.failure("no log of the missing tray");

  ASSERT_TRUE(ask_to_close(s.display(), shown.front()));
  EXPECT_TRUE(s.ended_with(0, 30s)) << s.failure("closing the main window did not end the program with 0");
  EXPECT_TRUE(s.log().wait_for("Quit requested by closing the main window", 1s)) << s.failure("no quit line");
}

TEST(E2eTray, AnXEmbedTrayShowsTheIconThatBringsTheMainWindowBackAndQuits) {
  auto start = LoginStart::open(/*with_xembed_tray=*/true);
  ASSERT_TRUE(start) << start.error();
  auto& s = **start;
  const std::string& display = s.display();
  ASSERT_TRUE(s.log().wait_for(kPageReady, 60s)) << s.failure("the main page never got ready");
  EXPECT_TRUE(s.shown_windows().empty()) << "a login start showed a window beside a tray icon";

  std::vector<std::uint64_t> icons;
  ASSERT_TRUE(eventually([&] {
    icons = platform::testing::embedded_icons(display);
    return icons.size() == 1 && platform::testing::window_centre(display, icons[0]).has_value();
  }, 15s)) << s.failure("no icon in the tray");
  const auto at = *platform::testing::window_centre(display, icons[0]);

  // A left click brings the main window; its close button hides it again, to the tray.
  ASSERT_TRUE(platform::testing::click_at(display, at, 1));
  std::vector<unsigned long> shown;
  ASSERT_TRUE(eventually([&] { return !(shown = s.shown_windows()).empty(); }, 15s)) << s.failure("the icon did not bring the window");
  ASSERT_TRUE(ask_to_close(display, shown.front()));
  EXPECT_TRUE(eventually([&] { return s.shown_windows().empty(); }, 15s)) << s.failure("the close button did not hide the window");
  EXPECT_TRUE(s.program().running());

  // The menu's last item quits.
  ASSERT_TRUE(platform::testing::click_at(display, at, 3));
  ASSERT_TRUE(eventually([&] {
    platform::testing::tap_key(display, XK_Up);
    platform::testing::tap_key(display, XK_Return);
    return eventually([&] { return !s.program().running(); }, 1s);
  }, 20s)) << s.failure("the tray menu's quit item did not end the program");
  EXPECT_EQ(s.program().exit_code(), 0) << s.failure("the quit item did not end the program with 0");
}

}  // namespace
}  // namespace pelzan::e2e
