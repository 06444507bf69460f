// The Wayland back end against a real headless sway with Xwayland (one for the whole program):
// the session it reports, the clipboard and primary selection seen by Wayland clients
// (wl-copy / wl-paste) and by X11 ones through Xwayland (xclip), the read watch, keys through
// the virtual keyboard into a Wayland terminal (foot) and an X11 one (xterm), the focused
// window of each with its paste chord, and Right Ctrl bound through sway's IPC.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "e2e/support/sway_desktop.hpp"
#include "platform/testing/x_session.hpp"
#include "platform/wayland.hpp"
#include "wayland/parts.hpp"
#include "platform/wayland/key_edges.hpp"

namespace pelzan::platform {
namespace {

using namespace std::chrono_literals;
using e2e::fs::path;
using testing::eventually;

std::string file_text(const path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class WaylandPlatformTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (auto why = e2e::sway_unavailable()) {
      skip_ = *why;
      return;
    }
    auto desktop = e2e::SwayDesktop::start();
    if (!desktop) {
      failure_ = desktop.error();
      return;
    }
    desktop_ = std::move(*desktop);
    desktop_->enter();
    auto platform = open_wayland_platform();
    if (!platform) {
      failure_ = platform.error();
      return;
    }
    platform_ = std::move(*platform);
  }
  static void TearDownTestSuite() {
    idle_xterm_.reset();
    platform_.reset();
    desktop_.reset();
  }
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_TRUE(failure_.empty()) << failure_;
  }

  // Runs a client of the desktop to its end; answers its output.
  static std::string run(const std::vector<std::string>& argv) {
    const path out = desktop_->runtime_dir() / "client.out";
    std::error_code ec;
    e2e::fs::remove(out, ec);
    auto env = desktop_->client_env();
    auto r = e2e::run_program(argv, env, out, 5000ms);
    EXPECT_TRUE(r && *r == 0) << argv[0] << ": " << (r ? std::to_string(*r) : r.error()) << "\n" << file_text(out);
    return file_text(out);
  }

  // A client that stays (wl-copy serves its selection until another takes it).
  static std::unique_ptr<e2e::Process> start(const std::vector<std::string>& argv, const std::string& name) {
    auto p = desktop_->launch(argv, desktop_->runtime_dir() / (name + ".log"));
    EXPECT_TRUE(p.has_value()) << (p ? "" : p.error());
    return p ? std::move(*p) : nullptr;
  }

  // wlroots hands the Wayland selections to X11 clients only while an X11 window has the
  // focus (as when the user pastes into one): an xterm of the suite's own is focused for that.
  static void focus_x11_window() {
    if (!idle_xterm_) idle_xterm_ = start({"xterm", "-class", "PelzanIdle", "-e", "sleep", "600"}, "idle-xterm");
    ASSERT_TRUE(idle_xterm_);
    ASSERT_TRUE(eventually([&] {
      (void)desktop_->swaymsg({"[class=\"PelzanIdle\"] focus"});
      return desktop_->focused_app() == "PelzanIdle";
    }, 10s)) << "focused: " << desktop_->focused_app().value_or("?");
  }

  static inline std::string skip_, failure_;
  static inline std::unique_ptr<e2e::Process> idle_xterm_;
  static inline std::unique_ptr<e2e::SwayDesktop> desktop_;
  static inline std::unique_ptr<Platform> platform_;
};

TEST_F(WaylandPlatformTest, SessionNamesSwayAndTheWlrootsMechanisms) {
  const DesktopSession s = platform_->session();
  EXPECT_EQ(s.kind, SessionKind::Wayland);
  EXPECT_EQ(s.desktop, "sway");
  EXPECT_EQ(s.trigger, TriggerMechanism::SwayIpc);
  EXPECT_EQ(s.paste, PasteMechanism::VirtualKeyboard);
  EXPECT_EQ(s.limitation, "");
  EXPECT_EQ(platform_->backend_name(), "wayland");
  ASSERT_NE(platform_->desktop_keys(), nullptr);
}

TEST_F(WaylandPlatformTest, ClipboardTextReachesWaylandAndX11ClientsAndComesBack) {
  focus_x11_window();
  Clipboard& clip = platform_->clipboard();
  const std::uint32_t before = clip.change_count();
  auto set = clip.set_text("dictated über Wayland");
  ASSERT_TRUE(set.has_value()) << set.error();
  EXPECT_NE(*set, before);
  EXPECT_EQ(clip.change_count(), *set);  // the write is already counted
  EXPECT_EQ(run({"wl-paste", "--no-newline"}), "dictated über Wayland");
  EXPECT_EQ(run({"xclip", "-o", "-selection", "clipboard"}), "dictated über Wayland");
  auto own = clip.read_text();
  ASSERT_TRUE(own && *own);
  EXPECT_EQ(**own, "dictated über Wayland");

  // Another client's copy moves the counter and is read back, every type it offers.
  auto copier = start({"wl-copy", "--foreground", "--type", "text/html", "<b>theirs</b>"}, "wl-copy");
  ASSERT_TRUE(eventually([&] { return clip.change_count() != *set; }, 5s));
  auto snap = clip.snapshot();
  ASSERT_TRUE(snap.has_value()) << snap.error();
  const ClipboardFormat* html = snap->find("text/html");
  ASSERT_NE(html, nullptr);
  EXPECT_EQ(std::string(html->data.begin(), html->data.end()), "<b>theirs</b>");

  // Our text over it, then the snapshot back: the other client's type is offered again.
  ASSERT_TRUE(clip.set_text("for a moment"));
  auto restored = clip.restore(*snap);
  ASSERT_TRUE(restored.has_value()) << restored.error();
  EXPECT_EQ(run({"wl-paste", "--no-newline", "--type", "text/html"}), "<b>theirs</b>");
  copier->stop(1000ms);

  // An empty snapshot empties the clipboard.
  ASSERT_TRUE(clip.restore(ClipboardSnapshot{}));
  auto none = clip.read_text();
  ASSERT_TRUE(none.has_value()) << none.error();
  EXPECT_FALSE(none->has_value());
}

TEST_F(WaylandPlatformTest, PrimarySelectionReachesXwaylandAndIsGivenUp) {
  focus_x11_window();
  Clipboard& clip = platform_->clipboard();
  const std::uint32_t before = clip.primary_change_count();
  auto set = clip.set_primary_text("selected words");
  ASSERT_TRUE(set.has_value()) << set.error();
  EXPECT_NE(*set, before);
  EXPECT_EQ(run({"wl-paste", "--primary", "--no-newline"}), "selected words");
  EXPECT_EQ(run({"xclip", "-o", "-selection", "primary"}), "selected words");
  ASSERT_TRUE(clip.clear_primary());
  auto gone = clip.read_primary_text();
  ASSERT_TRUE(gone.has_value()) << gone.error();
  EXPECT_FALSE(gone->has_value());
}

TEST_F(WaylandPlatformTest, ReadWatchCountsPastesAfterTheKeysOnly) {
  focus_x11_window();
  Clipboard& clip = platform_->clipboard();
  ASSERT_TRUE(clip.set_text("watched"));
  ASSERT_TRUE(clip.set_read_watch(ReadWatch::Learning).has_value());
  // A reader while Learning (a clipboard manager's look) is not a paste.
  EXPECT_EQ(run({"wl-paste", "--no-newline"}), "watched");
  auto reads = clip.set_read_watch(ReadWatch::Counting);
  ASSERT_TRUE(reads.has_value());
  EXPECT_FALSE(clip.wait_for_read(*reads, 200ms));
  // An X11 application's paste reaches us through Xwayland and counts.
  EXPECT_EQ(run({"xclip", "-o", "-selection", "clipboard"}), "watched");
  EXPECT_TRUE(clip.wait_for_read(*reads, 2000ms));
  clip.set_read_watch(ReadWatch::Off);
}

TEST_F(WaylandPlatformTest, KeysReachTheFocusedWindowWhicheverKindItIs) {
  struct Case {
    std::string name;
    std::vector<std::string> argv;  // the terminal up to the command it runs
    std::string app;                // its app id or X11 class in sway's tree
    bool wayland;
    PasteChord chord;
  };
  const std::vector<Case> cases = {
      {"foot", {"foot", "--app-id", "foot", "--"}, "foot", true, PasteChord{{vk::Control, vk::Shift}, U'v', 0}},
      {"xterm", {"xterm", "-e"}, "XTerm", false, paste_chord(true)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const path typed = desktop_->runtime_dir() / (c.name + ".typed");
    std::vector<std::string> argv = c.argv;
    argv.insert(argv.end(), {"sh", "-c", "cat > " + typed.string()});
    auto terminal = start(argv, c.name);
    ASSERT_TRUE(terminal);
    ASSERT_TRUE(desktop_->wait_focused(c.app, 10s)) << "focused: " << desktop_->focused_app().value_or("?");

    auto active = platform_->foreground().active_window();
    ASSERT_TRUE(active && *active) << (active ? "no active window" : active.error());
    EXPECT_EQ(wayland::is_wayland_window((*active)->id), c.wayland);
    if (c.wayland) {
      EXPECT_EQ((*active)->class_name, c.app);
      EXPECT_EQ((*active)->pid, static_cast<std::uint32_t>(terminal->pid()));  // from sway's tree
    } else {
      EXPECT_EQ((*active)->class_name, c.app);
    }
    EXPECT_EQ(platform_->foreground().paste_chord(*active), c.chord);
    auto described = platform_->foreground().describe((*active)->id);
    ASSERT_TRUE(described.has_value()) << described.error();
    EXPECT_EQ(described->class_name, c.app);

    auto keys = platform_->synthesizers().create();
    ASSERT_TRUE(keys.has_value()) << keys.error();
    ASSERT_TRUE((*keys)->type_text("Hello, world!\n"));
    EXPECT_TRUE(eventually([&] { return file_text(typed) == "Hello, world!\n"; }, 5s)) << file_text(typed);
    terminal->stop(2000ms);
  }
}

using testing::Edges;
using E = KeyEdge;

TEST_F(WaylandPlatformTest, RightCtrlBoundThroughSwayTellsPressReleaseAndChordsUntilDropped) {
  Edges edges;
  auto bound = platform_->desktop_keys()->bind("dictate", "Hold to dictate", KeyCombo{vk::RightCtrl, false, std::nullopt},
                                               edges.handler());
  ASSERT_TRUE(bound.has_value()) << bound.error();
  auto keys = platform_->synthesizers().create();
  ASSERT_TRUE(keys.has_value()) << keys.error();
  // A hold on its own, long enough for sway's key repeat: one press, one release.
  ASSERT_TRUE((*keys)->press(vk::RightCtrl));
  EXPECT_TRUE(eventually([&] { return edges.get() == std::vector<E>{E::Pressed}; }, 10s));
  std::this_thread::sleep_for(1500ms);
  ASSERT_TRUE((*keys)->release(vk::RightCtrl));
  EXPECT_TRUE(eventually([&] { return edges.get() == std::vector<E>{E::Pressed, E::Released}; }, 10s))
      << ::testing::PrintToString(edges.get());

  // A chord (another key down during the hold, which sway shows no one): the press is told
  // unheld (sway cannot tell it from a short press), soon after sway's repeat delay, whether the
  // key comes at once or after the hold began.
  for (auto after : {50ms, 300ms}) {
    SCOPED_TRACE(after.count());
    edges.seen.clear();
    ASSERT_TRUE((*keys)->press(vk::RightCtrl));
    std::this_thread::sleep_for(after);
    ASSERT_TRUE((*keys)->click_char(U'v'));
    ASSERT_TRUE((*keys)->release(vk::RightCtrl));
    EXPECT_TRUE(eventually([&] { return edges.get() == std::vector<E>{E::Pressed, E::Unheld}; }, 10s))
        << ::testing::PrintToString(edges.get());
  }
  // The next press is a fresh one; a tap that sway never repeated tells no hold.
  edges.seen.clear();
  ASSERT_TRUE((*keys)->click(vk::RightCtrl));
  EXPECT_TRUE(eventually([&] { return edges.get() == std::vector<E>{E::Pressed, E::Unheld}; }, 10s))
      << ::testing::PrintToString(edges.get());

  // sway's reload during a hold (sway 1.7 ran a release binding the reload had freed at the
  // key's release, and crashed): the hold ends as a release at the reload, sway runs on past
  // the key's release, and the program binds its key again.
  edges.seen.clear();
  ASSERT_TRUE((*keys)->press(vk::RightCtrl));
  std::this_thread::sleep_for(1000ms);
  ASSERT_TRUE(desktop_->swaymsg({"reload"}));
  EXPECT_TRUE(eventually([&] { return edges.get() == std::vector<E>{E::Pressed, E::Released}; }, 10s))
      << ::testing::PrintToString(edges.get());
  std::this_thread::sleep_for(2000ms);
  ASSERT_TRUE((*keys)->release(vk::RightCtrl));
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(desktop_->swaymsg({"nop still-running"})) << "sway ended at the key's release";
  EXPECT_EQ(edges.get(), (std::vector<E>{E::Pressed, E::Released}));
  edges.seen.clear();
  ASSERT_TRUE((*keys)->press(vk::RightCtrl));
  std::this_thread::sleep_for(1500ms);
  ASSERT_TRUE((*keys)->release(vk::RightCtrl));
  EXPECT_TRUE(eventually([&] { return edges.get() == std::vector<E>{E::Pressed, E::Released}; }, 10s))
      << ::testing::PrintToString(edges.get());
  EXPECT_EQ(platform_->desktop_keys()->lost(), "");

  // Escape taken during a recording is the program's own mode's: a binding of Escape the user
  // made at run time (which sway lists nowhere) is neither replaced nor removed, and Right Ctrl
  // still tells its hold while the mode is on.
  ASSERT_TRUE(desktop_->swaymsg({"bindsym Escape nop user-runtime-escape"}));
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    Edges cancel;
    auto escape = platform_->desktop_keys()->bind("cancel", "Cancel", KeyCombo{vk::Escape, false, Modifiers{0}}, cancel.handler());
    ASSERT_TRUE(escape.has_value()) << escape.error();
    edges.seen.clear();
    ASSERT_TRUE((*keys)->press(vk::RightCtrl));
    std::this_thread::sleep_for(1200ms);
    ASSERT_TRUE((*keys)->release(vk::RightCtrl));
    EXPECT_TRUE(eventually([&] { return edges.get() == std::vector<E>{E::Pressed, E::Released}; }, 10s))
        << ::testing::PrintToString(edges.get());
    e2e::SwayBindingLog during(*desktop_);
    ASSERT_TRUE((*keys)->click(vk::Escape));
    EXPECT_TRUE(eventually([&] { return cancel.get() == std::vector<E>{E::Pressed}; }, 10s));
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(during.saw("nop user-runtime-escape"));
    escape->reset();
    e2e::SwayBindingLog after(*desktop_);
    ASSERT_TRUE((*keys)->click(vk::Escape));
    EXPECT_TRUE(eventually([&] { return after.saw("nop user-runtime-escape"); }, 10s)) << "the user's Escape is gone";
  }
  ASSERT_TRUE(desktop_->swaymsg({"unbindsym Escape"}));

  // Dropped while its key is held, the binding waits for the key to come up (sway repeats it
  // through a pointer to it): sway runs on.
  ASSERT_TRUE((*keys)->press(vk::RightCtrl));
  std::this_thread::sleep_for(1000ms);
  std::thread up([&] {
    std::this_thread::sleep_for(500ms);
    (void)(*keys)->release(vk::RightCtrl);
  });
  bound->reset();
  up.join();
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(desktop_->swaymsg({"nop still-running"})) << "sway ended after the binding of a held key was dropped";
  // Dropped, the binding is gone from sway: the key tells nothing more.
  const auto before = edges.get();
  ASSERT_TRUE((*keys)->click(vk::RightCtrl));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(edges.get(), before);
}

TEST_F(WaylandPlatformTest, TheUsersOwnBindingsAreLeftToThemAndSurviveTheProgram) {
  ASSERT_TRUE(desktop_->reload_with("bindsym Escape nop user-escape\nbindsym Ctrl+Escape nop user-ctrl-escape\n"
                                    "set $trigger Control_R\nbindsym --release $trigger nop user-trigger\n"));
  std::this_thread::sleep_for(500ms);
  DesktopKeys& desktop = *platform_->desktop_keys();
  struct Case {
    KeyCombo combo;
    std::string key;
  };
  for (const Case& c : {Case{KeyCombo{vk::Escape, false, Modifiers{0}}, "Escape"},
                        Case{KeyCombo{vk::Escape, false, Modifiers{ModCtrl}}, "Ctrl+Escape"}}) {
    auto bound = desktop.bind("cancel", "Cancel", c.combo, [](KeyEdge) {});
    ASSERT_FALSE(bound.has_value()) << c.key;
    EXPECT_EQ(bound.error(), "the user's sway configuration binds " + c.key + ": the program leaves that key to it");
  }
  // The trigger the configuration binds keeps its handler, told as left to the user; a reload
  // that frees the key binds it then, and the hold is told again.
  Edges trigger;
  auto held = desktop.bind("dictate", "Hold to dictate", KeyCombo{vk::RightCtrl, false, std::nullopt}, trigger.handler());
  ASSERT_TRUE(held.has_value()) << held.error();
  EXPECT_EQ(desktop.lost("dictate"), "the user's sway configuration binds Control_R: the program leaves that key to it");
  EXPECT_TRUE(desktop.lost_to_user("dictate"));
  EXPECT_EQ(platform_->session().trigger, TriggerMechanism::LeftToUser);
  e2e::SwayBindingLog log(*desktop_);
  auto keys = platform_->synthesizers().create();
  ASSERT_TRUE(keys.has_value()) << keys.error();
  ASSERT_TRUE((*keys)->click(vk::Escape));
  ASSERT_TRUE((*keys)->press(vk::Control));
  ASSERT_TRUE((*keys)->click(vk::Escape));
  ASSERT_TRUE((*keys)->release(vk::Control));
  ASSERT_TRUE((*keys)->click(vk::RightCtrl));
  EXPECT_TRUE(eventually([&] { return log.saw("nop user-escape") && log.saw("nop user-ctrl-escape") && log.saw("nop user-trigger"); }, 10s));
  EXPECT_TRUE(trigger.get().empty());
  ASSERT_TRUE(desktop_->reload_with(""));
  EXPECT_TRUE(eventually([&] { return desktop.lost("dictate").empty(); }, 10s));
  EXPECT_EQ(platform_->session().trigger, TriggerMechanism::SwayIpc);
  ASSERT_TRUE((*keys)->press(vk::RightCtrl));
  std::this_thread::sleep_for(1200ms);
  ASSERT_TRUE((*keys)->release(vk::RightCtrl));
  EXPECT_TRUE(eventually([&] { return trigger.get() == std::vector<KeyEdge>{KeyEdge::Pressed, KeyEdge::Released}; }, 10s))
      << ::testing::PrintToString(trigger.get());
  held->reset();

  // A binding the program holds that the user takes over later is theirs from then on: the
  // program's end leaves it, and a reload whose configuration binds the key is told as a loss.
  ASSERT_TRUE(desktop_->reload_with(""));
  std::this_thread::sleep_for(500ms);
  {
    auto bound = desktop.bind("dictate", "Hold to dictate", KeyCombo{vk::RightCtrl, false, std::nullopt}, [](KeyEdge) {});
    ASSERT_TRUE(bound.has_value()) << bound.error();
    ASSERT_TRUE(desktop_->swaymsg({"bindsym Control_R nop user-runtime-trigger"}));
    ASSERT_TRUE((*keys)->click(vk::RightCtrl));
    EXPECT_TRUE(eventually([&] { return desktop.lost("dictate") != ""; }, 10s));
    EXPECT_EQ(platform_->session().trigger, TriggerMechanism::LeftToUser);
  }
  e2e::SwayBindingLog after(*desktop_);
  ASSERT_TRUE((*keys)->click(vk::RightCtrl));
  EXPECT_TRUE(eventually([&] { return after.saw("nop user-runtime-trigger"); }, 10s));
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(after.saw_prefix("nop pelzan-"));  // the program's release half went with it
  ASSERT_TRUE(desktop_->swaymsg({"unbindsym Control_R"}));
  std::atomic<int> losses{0};
  desktop.watch_losses([&] { ++losses; });
  {
    auto bound = desktop.bind("dictate", "Hold to dictate", KeyCombo{vk::RightCtrl, false, std::nullopt}, [](KeyEdge) {});
    ASSERT_TRUE(bound.has_value()) << bound.error();
    ASSERT_TRUE(desktop_->reload_with("bindsym Control_R nop user-trigger-2\n"));
    EXPECT_TRUE(eventually([&] { return desktop.lost("dictate") != ""; }, 10s));
    EXPECT_EQ(desktop.lost("dictate"), "the user's sway configuration binds Control_R: the program leaves that key to it");
    // The loss is told to its watcher after it is recorded.
    EXPECT_TRUE(eventually([&] { return losses.load() >= 1; }, 5s));
    EXPECT_EQ(platform_->session().trigger, TriggerMechanism::LeftToUser);
  }
  ASSERT_TRUE((*keys)->click(vk::RightCtrl));
  EXPECT_TRUE(eventually([&] { return log.saw("nop user-trigger-2"); }, 10s));
  ASSERT_TRUE(desktop_->reload_with(""));
}

TEST_F(WaylandPlatformTest, ALaterStartRemovesTheBindingsAKilledRunLeftWhileTheyAreItsOwn) {
  // What a run killed while the trigger was bound leaves: its binding of Right Ctrl, tagged with
  // its pid, and its record in the runtime folder; with it a line an older version wrote for
  // Escape, which the user has bound at run time since.
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  const std::string tag = fmt::format("pelzan-{}-0badf00d", gone);
  ASSERT_TRUE(desktop_->swaymsg({"bindsym Control_R nop " + tag + "-7 down"}));
  ASSERT_TRUE(desktop_->swaymsg({"bindsym Escape nop user-runtime-escape"}));
  {
    std::ofstream record(desktop_->runtime_dir() / "pelzan-sway-bindings", std::ios::app);
    record << gone << "\t" << desktop_->sway_socket() << "\tControl_R\t" << tag << "\n"
           << gone << "\t" << desktop_->sway_socket() << "\tEscape\t" << tag << "\n";
  }
  auto later = open_wayland_platform();
  ASSERT_TRUE(later.has_value()) << later.error();
  ASSERT_EQ((*later)->session().trigger, TriggerMechanism::SwayIpc) << (*later)->session().limitation;
  e2e::SwayBindingLog log(*desktop_);
  auto keys = platform_->synthesizers().create();
  ASSERT_TRUE(keys.has_value()) << keys.error();
  // The user's Escape is theirs still.
  ASSERT_TRUE((*keys)->click(vk::Escape));
  EXPECT_TRUE(eventually([&] { return log.saw("nop user-runtime-escape"); }, 10s));
  // The killed run's Right Ctrl runs once more, shows it is still that run's, and goes.
  ASSERT_TRUE((*keys)->click(vk::RightCtrl));
  EXPECT_TRUE(eventually([&] { return log.saw("nop " + tag + "-7 down"); }, 10s));
  EXPECT_TRUE(eventually([&] { return !desktop_->swaymsg({"unbindsym Control_R"}); }, 10s)) << "still bound";
  EXPECT_TRUE(desktop_->swaymsg({"unbindsym Escape"}));
}

}  // namespace
}  // namespace pelzan::platform

int main(int argc, char** argv) {
  // Before any thread: the namespace of the whole process.
  (void)pelzan::e2e::enter_private_desktop_namespace();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
