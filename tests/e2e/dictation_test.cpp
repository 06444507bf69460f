// One real dictation from key to text: the real program with its GTK windows and embedded
// pages on a private desktop, a private sound server whose pipe is the microphone, and a
// focused text window as the target application. The test holds Right Ctrl through XTest,
// plays the speech fixture into the pipe in real time, releases, and checks what a user would
// see: the text in the target, the dictation in history.db with its audio, the floating panel
// going "recording" → "transcribing" → hidden, and the clipboard as it was.
//
// Every step names its stage when it fails, with the end of the program's log, so that a
// broken road says where it breaks.
#include <X11/keysym.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <functional>
#include <numeric>

#include "e2e/support/road.hpp"
#include "platform/testing/clipboard_manager.hpp"
#include "support/env.hpp"
#include "support/foreign_file.hpp"
#include "support/processes.hpp"

namespace pelzan::e2e {
namespace {

// The panel's course within one dictation: recording, then transcribing, then hidden.
void expect_panel_course(LogWatch& log, std::size_t from) {
  const auto rec = log.index_of(line::kPanelRecording, from);
  ASSERT_TRUE(rec) << "no \"recording\" panel";
  const auto tr = log.index_of(line::kPanelTranscribing, *rec);
  ASSERT_TRUE(tr) << "no \"transcribing\" panel after \"recording\"\n" << log.tail(60);
  ASSERT_TRUE(log.wait_for(line::kPanelHidden, 5s, *tr)) << "the panel was not hidden after \"transcribing\"\n" << log.tail(60);
}

void expect_clipboard_kept(Road& road) {
  // The program puts the old content back 750 ms after its paste.
  std::optional<std::string> now;
  const bool kept = platform::testing::eventually([&] { return (now = road.clipboard()) == kClipboardText; }, 5s);
  EXPECT_TRUE(kept) << "clipboard: " << now.value_or("<unreadable>");
}

std::vector<StoredDictation> history_of(Road& road, std::size_t expected) {
  std::vector<StoredDictation> rows;
  // The front end stores the record and its audio after the delivery.
  platform::testing::eventually(
      [&] {
        auto h = read_history(road.sandbox().history_db());
        if (!h) return false;
        rows = *h;
        return rows.size() >= expected && std::all_of(rows.begin(), rows.end(), [](const auto& r) { return r.audio_bytes.has_value(); });
      },
      10s);
  return rows;
}

// The program's end: with no clipboard manager it ends at once, well within its bound; with
// one, the user's copy it owns after the restore goes to the manager and stays readable.
constexpr std::string_view kNoManagerLine = "[Clipboard] no clipboard manager runs";
constexpr std::string_view kHandedLine = "[Clipboard] clipboard content handed to the clipboard manager";

TEST(E2eDictation, HeldKeySpeechLandsInTheTargetAndTheHistory) {
  auto road = Road::open({.model = "grammar"});
  ASSERT_TRUE(road) << road.error();
  auto d = (*road)->dictate((*road)->speech());
  ASSERT_TRUE(d) << d.error();

  // The grammar accepts only the fixture's sentences: the words must be exactly them.
  EXPECT_EQ(normalise_words(d->text), fixture_text()) << "target received: " << d->text;
  std::printf("[e2e] release to text: %.0f ms\n", d->release_to_text_ms);

  expect_panel_course((*road)->log(), d->log_from);
  expect_clipboard_kept(**road);

  auto rows = history_of(**road, 1);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(normalise_words(rows[0].content), fixture_text()) << rows[0].content;
  ASSERT_TRUE(rows[0].audio_bytes) << "the record has no audio";
  // The kept audio covers the spoken part at 16 kHz, 16-bit (a 44-byte header before it).
  const auto spoken_ms = double((*road)->speech().size()) / 16.0;
  EXPECT_GE(double(*rows[0].audio_duration_ms), spoken_ms * 0.8);
  // The duration is whole milliseconds: a part of one (16 samples, 32 bytes) may lie beyond it.
  EXPECT_GE(*rows[0].audio_bytes, 44 + *rows[0].audio_duration_ms * 32);
  EXPECT_LT(*rows[0].audio_bytes, 44 + (*rows[0].audio_duration_ms + 1) * 32);

  // An X11 session: nothing is told of Wayland's limits.
  for (std::string_view wayland : {"[Platform] the main window tells what works on this Wayland session", "[Platform] Wayland session"})
    EXPECT_TRUE((*road)->log().lines_with(wayland).empty()) << (*road)->log().tail(40);

  // No clipboard manager runs here: the end is not held up.
  const auto ending = Steady::now();
  ASSERT_TRUE((*road)->end_program(Millis(5000))) << "the program did not end by itself\n" << (*road)->log().tail(40);
  EXPECT_LT(Steady::now() - ending, 4s);
  EXPECT_FALSE((*road)->log().lines_with(kNoManagerLine).empty()) << (*road)->log().tail(40);
}

TEST(E2eDictation, AtTheEndAClipboardManagerKeepsTheUsersCopy) {
  auto road = Road::open({.model = "grammar"});
  ASSERT_TRUE(road) << road.error();
  auto manager = platform::testing::ClipboardManager::start((*road)->display());
  ASSERT_TRUE(manager) << manager.error();
  auto d = (*road)->dictate((*road)->speech());
  ASSERT_TRUE(d) << d.error();
  expect_clipboard_kept(**road);

  ASSERT_TRUE((*road)->end_program(Millis(5000))) << "the program did not end by itself\n" << (*road)->log().tail(40);
  EXPECT_EQ((*manager)->requests(), 1);
  EXPECT_FALSE((*road)->log().lines_with(kHandedLine).empty()) << (*road)->log().tail(40);
  EXPECT_EQ((*road)->clipboard(), kClipboardText) << "the user's copy did not outlive the program";
}

// Terminals paste with Shift+Insert from PRIMARY (xterm and urxvt bind no other paste key; a
// VTE terminal takes it too): the words reach the program running in the terminal, and the
// user's clipboard is as it was.
void dictate_into_terminal(const std::vector<std::string>& command) {
  auto road = Road::open({.model = "grammar"}, std::nullopt, Target{Target::Kind::Terminal, command});
  ASSERT_TRUE(road) << road.error();
  auto speech = std::span((*road)->speech());
  auto d = (*road)->dictate(speech.first(std::min<std::size_t>(speech.size(), 16000 * 3)));
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(normalise_words(d->text), fixture_sentences().front()) << command.front() << " received: " << d->text;
  EXPECT_FALSE((*road)->log().lines_with("[is_terminal_window] Detected terminal by class: ", d->log_from).empty())
      << (*road)->log().tail(40);
  std::printf("[e2e] %s: release to the terminal's request %.0f ms\n", command.front().c_str(), d->release_to_text_ms);
  expect_clipboard_kept(**road);
}

TEST(E2eDictation, SpeechLandsInXterm) { dictate_into_terminal({"xterm", "-e"}); }
TEST(E2eDictation, SpeechLandsInUrxvt) { dictate_into_terminal({"urxvt", "-e"}); }
TEST(E2eDictation, SpeechLandsInAVteTerminal) { dictate_into_terminal({"xfce4-terminal", "--disable-server", "-x"}); }

// A window that takes no paste: the delivery answers its failure, the front end's failure path
// follows, and the dictated words stay on the clipboard for the user (no restore takes them).
// The floating panel tells so with its not-inserted notice and folds away only after it, with
// the notice's reason, whether the main window is in view or minimised (where its "Not
// delivered" card cannot be seen).
void dictate_where_nothing_takes_the_paste(bool main_window_minimised) {
  auto road = Road::open({.model = "grammar"}, std::nullopt, Target{Target::Kind::NoPasteWindow, {}});
  ASSERT_TRUE(road) << road.error();
  Road& r = **road;
  // Before the dictation the program shows its main window (no panel yet).
  const auto main_windows = r.program_windows();
  ASSERT_FALSE(main_windows.empty()) << r.log().tail(40);
  auto is_main = [&](unsigned long w) { return std::find(main_windows.begin(), main_windows.end(), w) != main_windows.end(); };
  auto main_in_view = [&] {
    return std::any_of(main_windows.begin(), main_windows.end(), [&](unsigned long w) { return window_viewable(r.display(), w); });
  };
  if (main_window_minimised) {
    for (unsigned long w : main_windows) ASSERT_TRUE(minimise_window(r.display(), w));
    ASSERT_TRUE(platform::testing::eventually([&] { return !main_in_view(); }, 5s))
        << "the window manager did not minimise the main window";
  }
  auto speech = std::span(r.speech());
  auto d = r.dictate(speech.first(std::min<std::size_t>(speech.size(), 16000 * 3)));
  ASSERT_TRUE(d) << d.error();
  EXPECT_TRUE(r.log().lines_with(line::kPasteSucceeded, d->log_from).empty()) << r.log().tail(40);
  ASSERT_FALSE(r.log().lines_with(line::kPasteFailed, d->log_from).empty()) << r.log().tail(40);
  EXPECT_TRUE(r.log().wait_for(line::kDeliverFailed, 10s, d->log_from)) << "the front end did not take the failure\n"
                                                                         << r.log().tail(40);
  EXPECT_EQ(r.target_text(), "");

  // The panel's page shows the notice while the panel is on screen, and the panel goes with it.
  ASSERT_TRUE(r.log().wait_for(line::kNotInsertedNotice, 10s, d->log_from)) << "the panel showed no not-inserted notice\n"
                                                                             << r.log().tail(60);
  bool panel_seen = false;
  const bool hidden = platform::testing::eventually(
      [&] {
        for (unsigned long w : r.program_windows())
          if (!is_main(w) && window_viewable(r.display(), w)) panel_seen = true;
        return r.log().index_of(line::kHiddenAfterNotice, d->log_from).has_value();
      },
      10s);
  EXPECT_TRUE(panel_seen) << "no panel was on screen with the notice";
  EXPECT_TRUE(hidden) << "the panel did not fold away after its notice\n" << r.log().tail(60);
  EXPECT_TRUE(r.log().lines_with(line::kHiddenAtOnce, d->log_from).empty()) << "the panel was hidden at once\n"
                                                                            << r.log().tail(60);
  if (main_window_minimised) {
    EXPECT_FALSE(main_in_view()) << "the main window came back";
  }

  // Past the restore's time the clipboard still holds the dictation.
  std::this_thread::sleep_for(1000ms);
  const auto held = r.clipboard();
  ASSERT_TRUE(held);
  EXPECT_EQ(normalise_words(*held), fixture_sentences().front()) << "clipboard: " << *held;
}

TEST(E2eDictation, APasteNoWindowTakesFailsAndTheClipboardKeepsTheText) { dictate_where_nothing_takes_the_paste(false); }
TEST(E2eDictation, APasteNothingTookIsToldOnThePanelWhileTheMainWindowIsMinimised) {
  dictate_where_nothing_takes_the_paste(true);
}

// The floating panel over the main window at a first start on a small screen: the main window
// has the focus when the user tries the hold key, and fills most of the screen. It opens within
// the work area, and the panel shows above it with openbox and with xfwm4.
TEST(E2eDictation, ThePanelShowsAboveTheFocusedMainWindow) {
  using WM = XSession::WindowManager;
  struct Case {
    const char* name;
    WM wm;
    int width, height;
    bool maximised = false;  // by the user, before the hold
  };
  const Case cases[] = {
      {"openbox, 1024x768", WM::Openbox, 1024, 768},
      {"openbox, 1440x900", WM::Openbox, 1440, 900},
      {"openbox, 1024x768, maximised", WM::Openbox, 1024, 768, true},
      {"xfwm4, 1024x768", WM::Xfwm4, 1024, 768},
      {"xfwm4, 1440x900", WM::Xfwm4, 1440, 900},
      {"xfwm4, 1024x768, maximised", WM::Xfwm4, 1024, 768, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    XSession::Options desktop;
    desktop.which = c.wm;
    desktop.width = c.width;
    desktop.height = c.height;
    auto road = Road::open({.model = "grammar"}, std::nullopt, Target{Target::Kind::None, {}}, desktop);
    ASSERT_TRUE(road) << road.error();
    Road& r = **road;
    const auto shown = client_windows_of(r.display(), r.program_pid());
    ASSERT_EQ(shown.size(), 1u) << "only the main window is shown before the hold";
    const unsigned long main = shown.front();
    ASSERT_TRUE(platform::testing::eventually([&] { return active_window(r.display()) == main; }, 10s))
        << r.failure("focus", "the main window did not become the active window");
    const auto g = platform::testing::window_geometry(r.display(), main);
    EXPECT_TRUE(g.x >= 0 && g.y >= 0 && g.x + g.width <= c.width && g.y + g.height <= c.height &&
                (g.width < c.width || g.height < c.height))
        << "main window: " << platform::testing::describe(g);
    if (c.maximised) {
      ASSERT_TRUE(maximise(r.display(), main));
      EXPECT_TRUE(platform::testing::eventually(
          [&] { return platform::testing::window_geometry(r.display(), main).width == c.width; }, 5s))
          << "main window: " << platform::testing::describe(platform::testing::window_geometry(r.display(), main));
    }

    const std::size_t from = r.log().mark();
    ASSERT_TRUE(r.keys().press(XK_Control_R));
    const bool recording = r.log().wait_for(line::kPanelRecording, 10s, from).has_value();
    unsigned long panel = 0;
    std::vector<unsigned long> stack;
    const bool above = recording && platform::testing::eventually(
                                        [&] {
                                          for (unsigned long w : client_windows_of(r.display(), r.program_pid()))
                                            if (w != main) panel = w;
                                          stack = stacking_order(r.display());
                                          const auto p = std::find(stack.begin(), stack.end(), panel);
                                          const auto m = std::find(stack.begin(), stack.end(), main);
                                          return panel != 0 && p != stack.end() && m != stack.end() && p > m;
                                        },
                                        10s);
    r.keys().release(XK_Control_R);
    ASSERT_TRUE(recording) << r.failure("panel", "the floating panel was not shown as \"recording\"");
    EXPECT_TRUE(above) << "panel 0x" << std::hex << panel << ", main 0x" << main << ", stacking (bottom to top):"
                       << ::testing::PrintToString(stack) << std::dec << "\n"
                       << r.log().tail(30);
  }
}

// A history.db that is not a database: the program keeps it aside, the main window's page says
// so when it is ready, and the dictation is recorded in a new history.db.
TEST(E2eDictation, ADictationOnADamagedHistoryIsRecordedInANewOne) {
  const std::string damaged = "these are notes, not a database\n" + std::string(8192, 'n');
  auto road = Road::open({.model = "grammar", .history_bytes = damaged});
  ASSERT_TRUE(road) << road.error();
  Road& r = **road;
  const fs::path folder = r.sandbox().user_data_dir();
  std::vector<fs::path> kept;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().filename().string().starts_with("history.db.damaged-")) kept.push_back(e.path());
  ASSERT_EQ(kept.size(), 1u) << r.log().tail(40);
  EXPECT_EQ(testsupport::read_file(kept[0]), damaged);
  // The page's own line, written when it showed the notice.
  EXPECT_TRUE(r.log().wait_for("it was kept as " + kept[0].string(), 10s)) << r.log().tail(40);

  auto speech = std::span(r.speech());
  auto d = r.dictate(speech.first(std::min<std::size_t>(speech.size(), 16000 * 3)));
  ASSERT_TRUE(d) << d.error();
  std::vector<StoredDictation> rows;
  platform::testing::eventually(
      [&] {
        auto h = read_history(r.sandbox().history_db());
        return h && !(rows = *h).empty();
      },
      10s);
  ASSERT_EQ(rows.size(), 1u) << r.log().tail(40);
  EXPECT_EQ(normalise_words(rows[0].content), fixture_sentences().front());
  // Told once: one line of the page on the console (the log file has its copy).
  const std::string output = testsupport::read_file(r.sandbox().program_output());
  std::size_t told = 0;
  for (std::size_t at = output.find("it was kept as "); at != std::string::npos; at = output.find("it was kept as ", at + 1))
    ++told;
  EXPECT_EQ(told, 1u) << r.log().tail(40);
}

// history.db and config.json as links to files of another account, and the log, the event log
// and the mute marker as links another account made to files of the user's own (stand-ins for
// ~/.bashrc and the like), as another user could plant them while an earlier version's data
// folder was open: the start moves the first two aside (the page tells that the history was begun
// anew) and names every link in one line, the configuration is the first run's, the dictation is
// recorded in a history of the user's own, nothing is written through the log's and the event
// log's links, and the other account's files and the user's files they lead to keep every byte,
// their owner and their mode.
TEST(E2eDictation, ADictationOverLinksToFilesOfAnotherAccountStaysTheUsersOwn) {
  if (auto why = testsupport::cannot_make_foreign_files()) GTEST_SKIP() << *why;
  struct Theirs {
    fs::path history, config;
    testsupport::FileState history_before, config_before;
  } theirs;
  // The links another account made, each to a file of the user's, with what that file was.
  struct Planted {
    fs::path link, users_file;
    testsupport::FileState before;
  };
  std::vector<Planted> planted;
  auto road = Road::open({.model = "grammar", .arrange = [&](const Sandbox& box) {
                            for (const auto& [link, name] :
                                 {std::pair{box.program_log(), ".bashrc"},
                                  std::pair{box.app_data_dir() / "pelzan-events.jsonl", ".profile"},
                                  std::pair{box.app_data_dir() / "muted-by-pelzan", ".bash_logout"}}) {
                              const fs::path users_file = box.home() / name;
                              testsupport::write_file(users_file, std::string("# the user's ") + name + "\n");
                              ::chmod(users_file.c_str(), 0644);
                              fs::create_directories(link.parent_path());
                              ASSERT_TRUE(testsupport::make_foreign_link(users_file, link));
                              planted.push_back({link, users_file, testsupport::file_state(users_file)});
                            }
                            const fs::path other = box.root() / "other-account";
                            fs::create_directories(other);
                            theirs.history = other / "history.db";
                            theirs.config = other / "config.json";
                            // Their own history and configuration: the ones prepared for the user, moved.
                            for (const auto& [mine, their] : {std::pair{box.history_db(), theirs.history},
                                                              std::pair{box.user_data_dir() / "config.json", theirs.config}}) {
                              ASSERT_TRUE(fs::exists(mine)) << mine;
                              ASSERT_TRUE(testsupport::write_foreign_file(their, testsupport::read_file(mine)));
                              fs::remove(mine);
                              fs::create_symlink(their, mine);
                            }
                            theirs.history_before = testsupport::file_state(theirs.history);
                            theirs.config_before = testsupport::file_state(theirs.config);
                          }});
  ASSERT_TRUE(road) << road.error();
  Road& r = **road;
  const fs::path folder = r.sandbox().user_data_dir();
  std::vector<fs::path> kept;
  for (const auto& e : fs::directory_iterator(folder)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("history.db.damaged-") || name.starts_with("config.json.damaged-")) kept.push_back(e.path());
  }
  ASSERT_EQ(kept.size(), 2u) << r.log().tail(40);
  for (const auto& k : kept) EXPECT_TRUE(fs::is_symlink(k)) << k << ": the link itself went aside";
  EXPECT_FALSE(r.log().lines_with("[Config] " + (folder / "config.json").string() + " is a link to a file of another account").empty())
      << r.log().tail(40);
  EXPECT_FALSE(r.log().lines_with(r.sandbox().history_db().string() + " is a link to a file of another account").empty())
      << r.log().tail(40);
  // The page's own line, written when it showed the notice.
  EXPECT_TRUE(r.log().wait_for("it was kept as ", 10s)) << r.log().tail(40);

  auto speech = std::span(r.speech());
  auto d = r.dictate(speech.first(std::min<std::size_t>(speech.size(), 16000 * 3)));
  ASSERT_TRUE(d) << d.error();
  std::vector<StoredDictation> rows;
  platform::testing::eventually(
      [&] {
        auto h = read_history(r.sandbox().history_db());
        return h && !(rows = *h).empty();
      },
      10s);
  ASSERT_EQ(rows.size(), 1u) << r.log().tail(40);
  EXPECT_FALSE(fs::is_symlink(r.sandbox().history_db()));
  EXPECT_EQ(testsupport::file_state(r.sandbox().history_db()).owner, ::geteuid());
  ASSERT_TRUE(r.end_program(Millis(5000))) << r.log().tail(40);
  EXPECT_EQ(testsupport::file_state(theirs.history), theirs.history_before) << "another account's history was changed";
  EXPECT_EQ(testsupport::file_state(theirs.config), theirs.config_before) << "another account's configuration was changed";
  const auto told = r.log().lines_with("[STARTUP] 5 links in the data folders were made by another account or lead to "
                                       "files of another account");
  ASSERT_EQ(told.size(), 1u) << r.log().tail(40);
  for (const fs::path& link : {r.sandbox().history_db(), folder / "config.json"})
    EXPECT_NE(told[0].find(link.string()), std::string::npos) << link << " is not named: " << told[0];
  for (const auto& p : planted) {
    EXPECT_NE(told[0].find(p.link.string()), std::string::npos) << p.link << " is not named: " << told[0];
    EXPECT_EQ(testsupport::file_state(p.users_file), p.before) << p.users_file << " was written through " << p.link;
  }
  EXPECT_FALSE(r.log().lines_with((r.sandbox().app_data_dir() / "pelzan-events.jsonl").string() +
                                  ": a link made by another account")
                   .empty())
      << "the dictation's event was not refused: " << r.log().tail(40);
}

// What is in a folder, by name, with each file's state: a folder left untouched lists the same.
std::vector<std::pair<std::string, testsupport::FileState>> folder_state(const fs::path& dir) {
  std::vector<std::pair<std::string, testsupport::FileState>> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    out.emplace_back(it->path().filename().string(), testsupport::file_state(it->path()));
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

// The folders the program keeps and a model file, as another account could have left them while
// an earlier version's data folder was open, all at once: the user's own link to nowhere at
// "tmp", another account's link to a folder of the user's at "crash_reports", a folder of
// another account (0777) at "logs", its link to a folder of its own at "recorder" and one to
// nowhere at the pages' data folder, its link at a partial download's name to a file of the
// user's (a stand-in for ~/.profile), and its copy of a catalogue model. The program starts and
// dictates; each planted name went aside (a link itself) for a private folder of the user's; the
// catalogue model is named and moved aside; the start's line names none of them; every planted
// target keeps every byte, owner and mode.
TEST(E2eDictation, ADictationOverFoldersAndAModelAnotherAccountLeftStaysTheUsersOwn) {
  if (auto why = testsupport::cannot_make_foreign_files()) GTEST_SKIP() << *why;
  struct Planted {
    fs::path at;
    fs::path target;  // what it leads to, to be left as it was; empty: what it holds itself
    std::vector<std::pair<std::string, testsupport::FileState>> before;
  };
  std::vector<Planted> folders;
  fs::path bait, their_model, their_model_copy;
  testsupport::FileState bait_before, model_before;
  auto give = [](const fs::path& p) {
    ASSERT_EQ(::chown(p.c_str(), testsupport::kOtherAccount, testsupport::kOtherAccount), 0) << p;
  };
  auto road = Road::open({.model = "grammar", .arrange = [&](const Sandbox& box) {
                            const fs::path user = box.user_data_dir();
                            const fs::path other = box.root() / "other-account";
                            const fs::path victim = box.home() / "victim-folder";
                            for (const char* name : {"tmp", "crash_reports", "logs", "recorder"}) fs::remove_all(user / name);
                            fs::remove_all(box.data_home() / "pelzan" / "Application" / "WebView");
                            fs::create_directories(box.data_home() / "pelzan" / "Application");
                            // The user's own link to a folder since removed.
                            fs::create_symlink(box.home() / "gone", user / "tmp");
                            folders.push_back({user / "tmp", box.home(), {}});
                            testsupport::write_file(victim / "crash_reports" / "crash_1.txt", "the user's report");
                            ASSERT_TRUE(testsupport::make_foreign_link(victim / "crash_reports", user / "crash_reports"));
                            folders.push_back({user / "crash_reports", victim / "crash_reports", {}});
                            testsupport::write_file(user / "logs" / "theirs.log", "theirs");
                            give(user / "logs" / "theirs.log");
                            give(user / "logs");
                            ::chmod((user / "logs").c_str(), 0777);
                            folders.push_back({user / "logs", {}, folder_state(user / "logs")});
                            testsupport::write_file(other / "recorder" / "theirs.txt", "theirs");
                            give(other / "recorder");
                            ASSERT_TRUE(testsupport::make_foreign_link(other / "recorder", user / "recorder"));
                            folders.push_back({user / "recorder", other / "recorder", {}});
                            const fs::path webview = box.data_home() / "pelzan" / "Application" / "WebView";
                            ASSERT_TRUE(testsupport::make_foreign_link(other / "nowhere", webview));
                            folders.push_back({webview, other, {}});
                            bait = box.home() / "bait-profile";
                            testsupport::write_file(bait, "# the user's own profile");
                            ::chmod(bait.c_str(), 0600);
                            bait_before = testsupport::file_state(bait);
                            ASSERT_TRUE(testsupport::make_foreign_link(bait, user / "models" / "my-model.pelzan-download.tmp"));
                            their_model = user / "models" / "sensevoice-small-Q8_0.gguf";
                            ASSERT_TRUE(testsupport::write_foreign_file(
                                their_model, testsupport::read_file(user / "models" / (box.model_key() + ".gguf"))));
                            model_before = testsupport::file_state(their_model);
                            for (auto& f : folders)
                              if (!f.target.empty()) f.before = folder_state(f.target);
                          }});
  ASSERT_TRUE(road) << road.error();
  Road& r = **road;
  auto speech = std::span(r.speech());
  auto d = r.dictate(speech.first(std::min<std::size_t>(speech.size(), 16000 * 3)));
  ASSERT_TRUE(d) << d.error() << r.log().tail(40);
  history_of(r, 1);
  ASSERT_TRUE(r.end_program(Millis(5000))) << r.log().tail(40);

  const auto set_aside = [](const fs::path& at) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(at.parent_path()))
      if (e.path().filename().string().starts_with(at.filename().string() + ".damaged-")) out.push_back(e.path());
    return out;
  };
  for (const auto& f : folders) {
    SCOPED_TRACE(f.at.string());
    struct stat st {};
    ASSERT_EQ(::lstat(f.at.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    const auto aside = set_aside(f.at);
    ASSERT_EQ(aside.size(), 1u) << r.log().tail(40);
    EXPECT_EQ(folder_state(f.target.empty() ? aside[0] : f.target), f.before) << "changed through " << f.at;
    EXPECT_FALSE(r.log().lines_with("[Store] " + f.at.string() + " is ").empty()) << r.log().tail(40);
  }
  EXPECT_EQ(testsupport::file_state(bait), bait_before) << "written through the partial download's link";
  const auto models_aside = set_aside(their_model);
  ASSERT_EQ(models_aside.size(), 1u) << r.log().tail(40);
  EXPECT_EQ(testsupport::file_state(models_aside[0]), model_before);
  EXPECT_FALSE(fs::exists(fs::symlink_status(their_model)));
  EXPECT_FALSE(r.log().lines_with("[Scanner] " + their_model.string() + " is a file of another account").empty())
      << r.log().tail(40);
  const auto names = [](const std::string& line, const fs::path& p) {
    return line.find(p.string() + ",") != std::string::npos || line.ends_with(p.string());
  };
  for (const auto& line : r.log().lines_with("nothing is read or written through them")) {
    for (const auto& f : folders) EXPECT_FALSE(names(line, f.at)) << line;
    EXPECT_FALSE(names(line, their_model.parent_path() / "my-model.pelzan-download.tmp")) << line;
  }
}

TEST(E2eDictation, OpenVocabularyStaysWithinTheWordErrorBound) {
  auto road = Road::open({.model = "open"});
  ASSERT_TRUE(road) << road.error();
  auto d = (*road)->dictate((*road)->speech());
  ASSERT_TRUE(d) << d.error();
  EXPECT_LE(word_error_rate(fixture_text(), d->text), 0.25) << "target received: " << d->text;
  auto rows = history_of(**road, 1);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(normalise_words(rows[0].content), normalise_words(d->text));
}

// A first start finds what the program ships beside itself wherever it is started: from the
// empty home folder, and from the source tree, whose own resources/models holds the
// voice-activity model only and must not hide the shipped recognition model.
TEST(E2eDictation, AFirstStartOnAnEmptyDataDirectoryDictatesWithTheShippedModel) {
  const fs::path shipped = fs::canonical(program_path()).parent_path() / "resources" / "models" / "pocketsphinx-en-us-F32.gguf";
  for (std::optional<fs::path> working_dir : {std::optional<fs::path>{}, std::optional<fs::path>{PELZAN_SOURCE_DIR}}) {
    SCOPED_TRACE("working folder: " + (working_dir ? working_dir->string() : std::string("the home folder")));
    auto road = Road::open({.empty_data = true}, working_dir);
    ASSERT_TRUE(road) << road.error();
    ASSERT_FALSE(fs::exists((*road)->sandbox().user_data_dir() / "config.json") &&
                 (*road)->log().lines_with("[Config] Config file not found").empty())
        << "the start was not a first start";
    auto d = (*road)->dictate((*road)->speech());
    ASSERT_TRUE(d) << d.error();
    EXPECT_LE(word_error_rate(fixture_text(), d->text), 0.25) << "target received: " << d->text;
    // The shipped model answered, and nothing was fetched: no download began.
    EXPECT_FALSE((*road)->log().lines_with("model_path: " + shipped.string()).empty()) << (*road)->log().tail(60);
    for (std::string_view download : {"Download model:", "download_model", "Download attempt", "Downloading model"})
      EXPECT_TRUE((*road)->log().lines_with(download).empty()) << download << "\n" << (*road)->log().tail(60);
  }
}

// The program installed as on a machine whose copy lacks the shipped recognition model: this
// build's executable with its resources folder beside it, the shipped model left out. Removed
// when dropped.
class InstallWithoutShippedModel {
 public:
  static std::expected<std::unique_ptr<InstallWithoutShippedModel>, std::string> create() {
    std::string pattern = (fs::temp_directory_path() / "pelzan-e2e-install-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(std::string("mkdtemp failed: ") + std::strerror(errno));
    std::unique_ptr<InstallWithoutShippedModel> install(new InstallWithoutShippedModel());
    install->root_ = pattern;
    const fs::path built = fs::canonical(program_path());
    std::error_code ec;
    fs::copy_file(built, install->program(), ec);
    if (ec) return std::unexpected("cannot copy " + built.string() + ": " + ec.message());
    const fs::path resources = built.parent_path() / "resources";
    for (auto it = fs::recursive_directory_iterator(resources, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      const fs::path to = install->root_ / "resources" / fs::relative(it->path(), resources);
      if (it->is_directory()) {
        fs::create_directories(to, ec);
      } else if (it->path().filename() != kShippedModelFile) {
        fs::create_directories(to.parent_path(), ec);
        if (!ec) fs::copy_file(it->path(), to, ec);
      }
      if (ec) return std::unexpected("cannot copy " + it->path().string() + ": " + ec.message());
    }
    if (ec) return std::unexpected("cannot read " + resources.string() + ": " + ec.message());
    if (!fs::exists(resources / "models" / kShippedModelFile)) return std::unexpected("the build ships no " + std::string(kShippedModelFile));
    return install;
  }
  ~InstallWithoutShippedModel() {
    std::error_code ec;
    if (!root_.empty() && std::getenv("PELZAN_E2E_KEEP") == nullptr) fs::remove_all(root_, ec);
  }
  fs::path program() const { return root_ / "pelzan"; }
  const fs::path& root() const { return root_; }

  static constexpr std::string_view kShippedModelFile = "pocketsphinx-en-us-F32.gguf";

 private:
  InstallWithoutShippedModel() = default;
  fs::path root_;
};

// A first start where the shipped model is missing and the catalogue's model cannot run on this
// build: nothing is downloaded, and each hold of the key tells that a reinstall brings the model
// back, never a download and never a sentence with an empty model name.
TEST(E2eDictation, AFirstStartWithoutTheShippedModelTellsThatAReinstallBringsItBack) {
  auto install = InstallWithoutShippedModel::create();
  ASSERT_TRUE(install) << install.error();
  auto road = Road::open({.empty_data = true}, std::nullopt, {.kind = Target::Kind::None}, {}, (*install)->program());
  ASSERT_TRUE(road) << road.error();
  auto& r = **road;
  ASSERT_FALSE(fs::exists((*install)->root() / "resources" / "models" / InstallWithoutShippedModel::kShippedModelFile));
  // The start found the shipped model missing and fetched nothing in its place.
  ASSERT_TRUE(r.log().wait_for("[ASR] The shipped model pocketsphinx-en-us-F32 is missing", 30s)) << r.log().tail(60);
  // The first run's flow covers the home page: the page tells it once, as a notice.
  const std::string reinstall = "The speech model that comes with Pelzan is missing. Reinstall Pelzan to bring it back.";
  ASSERT_TRUE(r.log().wait_for("[ASR] the shipped model is missing, told: " + reinstall, 30s)) << r.log().tail(60);

  constexpr std::string_view kTold = "model missing, told: ";
  for (int hold = 0; hold < 2; ++hold) {
    SCOPED_TRACE("hold " + std::to_string(hold + 1));
    const std::size_t from = r.log().mark();
    ASSERT_TRUE(r.keys().press(XK_Control_R));
    const bool held = r.log().wait_for(line::kHoldStarted, 5s, from).has_value();
    const auto told = r.log().wait_for(kTold, 20s, from);
    r.keys().release(XK_Control_R);
    ASSERT_TRUE(held) << r.failure("trigger", "the hold was not reported");
    ASSERT_TRUE(told) << r.failure("notice", "the page told nothing of the missing model");
    const std::string text = told->substr(told->find(kTold) + kTold.size());
    EXPECT_TRUE(text.starts_with(reinstall)) << *told;
    EXPECT_EQ(text.find("isn't downloaded"), std::string::npos) << *told;
    EXPECT_FALSE(text.starts_with(" ")) << *told;
    EXPECT_TRUE(r.log().wait_for("[HIDE] hide_float_panel called by: model-not-found", 5s, from)) << r.log().tail(40);
    // The dialog is closed with Escape, as a user would.
    std::this_thread::sleep_for(500ms);
    r.keys().tap(XK_Escape);
    std::this_thread::sleep_for(500ms);
  }
  EXPECT_TRUE(r.log().lines_with(line::kRecordingStarted).empty()) << r.log().tail(60);
  // Once: each line of the page reaches the program's console once (the log file has its own copy).
  const std::string output = testsupport::read_file(r.sandbox().program_output());
  const std::string_view start_notice = "[ASR] the shipped model is missing, told: ";
  std::size_t start_notices = 0;
  for (auto at = output.find(start_notice); at != std::string::npos; at = output.find(start_notice, at + 1)) ++start_notices;
  EXPECT_EQ(start_notices, 1u) << r.log().tail(60);
  for (std::string_view download : {"Download model:", "Download attempt", "Downloading model", "toast.asrModelDownloadStarted"})
    EXPECT_TRUE(r.log().lines_with(download).empty()) << download << "\n" << r.log().tail(60);
}

TEST(E2eDictation, EscapeWhileRecordingDeliversAndStoresNothing) {
  auto road = Road::open({.model = "grammar"});
  ASSERT_TRUE(road) << road.error();
  Road& r = **road;
  const std::size_t from = r.log().mark();
  ASSERT_TRUE(r.keys().press(XK_Control_R));
  ASSERT_TRUE(r.log().wait_for(line::kRecordingStarted, 15s, from)) << r.failure("recording", "no recording started");
  // The first sentence, then Escape while the key is still held.
  const std::size_t first_sentence = std::min<std::size_t>(r.speech().size(), 16000 * 3);
  r.mic().say(std::span(r.speech()).first(first_sentence));
  ASSERT_TRUE(r.mic().wait_spoken(10s));
  ASSERT_TRUE(r.keys().tap(XK_Escape));
  const bool cancelled = r.log().wait_for(line::kRecordingCancelled, 10s, from).has_value();
  r.keys().release(XK_Control_R);
  ASSERT_TRUE(cancelled) << r.failure("cancel", "Escape did not cancel the recording");
  // Whatever would still come has had its time: a stop answers within a few seconds.
  EXPECT_FALSE(r.log().wait_for(line::kRecordingStopped, 4s, from)) << "the cancelled recording was stopped and recognised";
  EXPECT_EQ(r.target_text(), "");
  auto rows = read_history(r.sandbox().history_db());
  ASSERT_TRUE(rows) << rows.error();
  EXPECT_TRUE(rows->empty()) << rows->front().content;
  EXPECT_TRUE(r.log().wait_for(line::kPanelHidden, 5s, from)) << "the panel was not hidden after the cancel";
  expect_clipboard_kept(r);
}

// Release to text over five one-sentence dictations with `model`, each text checked by `check`;
// answers the median and prints every run and the median.
struct Median {
  double median = 0, min = 0, max = 0;
};
std::expected<Median, std::string> release_to_text_median(const std::string& model,
                                                          const std::function<void(const std::string&, int)>& check) {
  constexpr int kRuns = 5;
  auto road = Road::open({.model = model});
  if (!road) return std::unexpected(road.error());
  // One sentence per run keeps the runs short; the time from release to text is what counts.
  auto speech = std::span((*road)->speech());
  const auto first = speech.first(std::min<std::size_t>(speech.size(), 16000 * 3));
  std::vector<double> times;
  for (int i = 0; i < kRuns; ++i) {
    auto d = (*road)->dictate(first);
    if (!d) return std::unexpected("run " + std::to_string(i + 1) + ": " + d.error());
    check(d->text, i + 1);
    times.push_back(d->release_to_text_ms);
    std::printf("[e2e] %s model, run %d: release to text %.0f ms\n", model.c_str(), i + 1, d->release_to_text_ms);
  }
  EXPECT_EQ(history_of(**road, kRuns).size(), std::size_t(kRuns)) << model << " model";
  std::sort(times.begin(), times.end());
  return Median{times[times.size() / 2], times.front(), times.back()};
}

TEST(E2eDictation, ReleaseToTextMedianOverRuns) {
  // The grammar model gives the sentence exactly; the open-vocabulary (shipped English) model
  // within the word-error bound.
  auto grammar = release_to_text_median("grammar", [](const std::string& text, int run) {
    EXPECT_EQ(normalise_words(text), fixture_sentences().front()) << "run " << run;
  });
  ASSERT_TRUE(grammar) << grammar.error();
  auto open = release_to_text_median("open", [](const std::string& text, int run) {
    EXPECT_LE(word_error_rate(fixture_sentences().front(), text), 0.25) << "run " << run << ": " << text;
  });
  ASSERT_TRUE(open) << open.error();
  for (const auto& [name, m] : {std::pair{"grammar", *grammar}, std::pair{"open-vocabulary", *open}}) {
    std::printf("[e2e] median release to text over 5 runs, %s model: %.0f ms (min %.0f, max %.0f)\n", name, m.median,
                m.min, m.max);
  }
  ::testing::Test::RecordProperty("release_to_text_median_ms", static_cast<int>(grammar->median));
  ::testing::Test::RecordProperty("release_to_text_median_open_ms", static_cast<int>(open->median));
}

// A short (3 s), a middle (7 s) and a long sentence spoken without a pause, each one segment
// of the recogniser:
// the time from release to text is printed (a benchmark line, not a bound), and the long
// sentence's text must be right. The long sentence is spoken by flite at test time.
TEST(E2eDictation, ReleaseToTextOfAShortAndALongContinuousSentence) {
  auto road = Road::open({.model = "open"});
  ASSERT_TRUE(road) << road.error();
  const std::string long_sentence =
      "please send the report to my manager before noon and remind the whole team that the meeting has been "
      "moved to thursday afternoon because the quarterly numbers are not ready yet so everyone should send "
      "their figures by wednesday evening";
  const fs::path work = (*road)->sandbox().work_dir();
  const fs::path wav = work / "long-sentence.wav";
  auto spoken = run_program({"flite", "-voice", "slt", "-t", long_sentence, "-o", wav.string()}, {},
                            work / "flite.out", Millis(30000));
  ASSERT_TRUE(spoken && *spoken == 0) << (spoken ? "flite failed" : spoken.error());
  auto long_speech = read_wav_s16(wav);
  ASSERT_TRUE(long_speech) << long_speech.error();

  auto speech = std::span((*road)->speech());
  const auto short_speech = speech.first(std::min<std::size_t>(speech.size(), 16000 * 3));
  // Seven seconds lie past the marks at which a growing utterance's start is searched again.
  const auto middle_speech = speech.first(std::min<std::size_t>(speech.size(), 16000 * 7));
  auto short_run = (*road)->dictate(short_speech);
  ASSERT_TRUE(short_run) << short_run.error();
  auto middle_run = (*road)->dictate(middle_speech);
  ASSERT_TRUE(middle_run) << middle_run.error();
  auto long_run = (*road)->dictate(*long_speech);
  ASSERT_TRUE(long_run) << long_run.error();
  EXPECT_LE(word_error_rate(long_sentence, long_run->text), 0.25) << "target received: " << long_run->text;
  std::printf(
      "[e2e] release to text, open-vocabulary model: %.1f s sentence %.0f ms, %.1f s sentence %.0f ms, %.1f s "
      "sentence %.0f ms\n",
      double(short_speech.size()) / 16000.0, short_run->release_to_text_ms, double(middle_speech.size()) / 16000.0,
      middle_run->release_to_text_ms, double(long_speech->size()) / 16000.0, long_run->release_to_text_ms);
  ::testing::Test::RecordProperty("release_to_text_short_ms", static_cast<int>(short_run->release_to_text_ms));
  ::testing::Test::RecordProperty("release_to_text_middle_ms", static_cast<int>(middle_run->release_to_text_ms));
  ::testing::Test::RecordProperty("release_to_text_long_ms", static_cast<int>(long_run->release_to_text_ms));
}

// ---- a page that ends during a dictation ---------------------------------------------------------

using testsupport::web_processes_of;

// The recording streams the private sound server serves (its source outputs).
std::optional<std::size_t> capture_streams(Road& road) {
  const fs::path out = road.root() / "source-outputs.txt";
  std::error_code ec;
  fs::remove(out, ec);
  auto ran = run_program({"/usr/bin/pactl", "list", "short", "source-outputs"}, road.sound_env(), out);
  if (!ran || *ran != 0) return std::nullopt;
  std::ifstream in(out);
  std::size_t n = 0;
  for (std::string l; std::getline(in, l);)
    if (!l.empty() && l.find("Connection") == std::string::npos) ++n;
  return n;
}

enum class PageEnd { MainKilled, PanelKilled };

// The page a user cannot see ends during a hold: its web process killed, the key then released.
// A recording whose page is gone is ended within a second (no stream reads the microphone),
// what it heard is in the history, nothing reaches the target; the panel's page ending takes
// nothing from the dictation, which the main window's page goes on with. Either way the next
// two holds each land their text.
void page_ends_during_a_hold(PageEnd which) {
  auto road = Road::open({.model = "grammar"});
  ASSERT_TRUE(road) << road.error();
  Road& r = **road;
  // The panel's page exists once the panel was first shown: a first dictation shows it.
  auto first = r.dictate(r.speech());
  ASSERT_TRUE(first) << first.error();
  const std::string before = r.target_text();
  auto web = web_processes_of(r.program_pid());
  ASSERT_GE(web.size(), 2u) << "the main window's and the panel's web processes";
  const std::string window = which == PageEnd::MainKilled ? "main" : "float-panel";

  const std::size_t from = r.log().mark();
  ASSERT_TRUE(r.keys().press(XK_Control_R));
  ASSERT_TRUE(r.log().wait_for(line::kRecordingStarted, 15s, from)) << r.failure("recording", "no recording");
  r.mic().say(r.speech());
  ASSERT_TRUE(r.mic().wait_spoken(Millis(r.speech().size() / 16 + 10000)));
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(capture_streams(r), std::optional<std::size_t>(1)) << "the recording reads the microphone";

  // The main window was made first, then the panel: their web processes came in that order.
  const pid_t victim = which == PageEnd::MainKilled ? web.front() : web[1];
  ASSERT_EQ(::kill(victim, SIGKILL), 0);
  const auto killed = Steady::now();
  ASSERT_TRUE(r.log().wait_for("of window " + window + " ended: its process ended", 5s, from))
      << r.failure("page end", "the framework did not report the end of " + window + "'s page");

  if (which == PageEnd::MainKilled) {
    bool closed = false;
    while (Steady::now() - killed < 1s && !closed) {
      closed = capture_streams(r) == std::optional<std::size_t>(0);
      if (!closed) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(closed) << r.failure("stop", "the microphone is still read a second after the page ended");
    std::printf("[e2e] the microphone was let go %.0f ms after the page's process was killed\n",
                std::chrono::duration<double, std::milli>(Steady::now() - killed).count());
    r.keys().release(XK_Control_R);
    ASSERT_TRUE(r.log().wait_for("the user was told that window main was loaded again (kept: true)", 10s, from))
        << r.failure("notice", "the user was not told");
    // The text went to the history only: nothing reached the target after the hold.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(r.target_text(), before);
    auto rows = history_of(r, 2);
    ASSERT_GE(rows.size(), 2u);
    const bool kept = std::any_of(rows.begin(), rows.end(), [&](const StoredDictation& d) {
      return d.id != rows.back().id && normalise_words(d.content) == fixture_text();
    });
    EXPECT_TRUE(kept) << "the first utterance is not in the history";
    ASSERT_TRUE(r.log().wait_for(line::kPageReady, 60s, from)) << r.failure("reload", "the main page did not come back");
  } else {
    // The panel's page loaded again is told what it shows: the pill is back during the hold.
    EXPECT_TRUE(r.log().wait_for("[show_float_panel] the panel's page listens again: it is sent the state it shows", 15s,
                                 from))
        << r.failure("reload", "the reloaded panel was not sent the recording state");
    std::printf("[e2e] the panel's pill was sent again %.0f ms after its page's process was killed\n",
                std::chrono::duration<double, std::milli>(Steady::now() - killed).count());
    // The dictation is the main window's: it goes on and lands.
    std::this_thread::sleep_for(200ms);
    r.keys().release(XK_Control_R);
    EXPECT_TRUE(platform::testing::eventually([&] { return r.target_text() != before; }, 45s))
        << r.failure("delivery", "the dictation did not land after the panel's page ended");
    EXPECT_TRUE(platform::testing::eventually([&] { return capture_streams(r) == std::optional<std::size_t>(0); }, 5s));
    EXPECT_TRUE(r.log().lines_with("the user was told that window", from).empty());
  }

  for (int hold = 0; hold < 2; ++hold) {
    auto next = r.dictate(r.speech());
    ASSERT_TRUE(next) << "hold " << hold + 1 << " after the page ended: " << next.error();
    EXPECT_EQ(normalise_words(next->text), fixture_text()) << next->text;
  }
  EXPECT_TRUE(r.log().lines_with("RECORDER_MIC_BUSY", from).empty()) << r.log().tail(60);
}

TEST(E2eDictation, TheMainPageKilledDuringAHoldEndsTheRecordingAndKeepsWhatWasSaid) {
  page_ends_during_a_hold(PageEnd::MainKilled);
}

TEST(E2eDictation, ThePanelPageKilledDuringAHoldTakesNothingFromTheDictation) {
  page_ends_during_a_hold(PageEnd::PanelKilled);
}

}  // namespace
}  // namespace pelzan::e2e
