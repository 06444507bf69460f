// The GTK back end's platform services: global shortcuts grabbed on the X server, URL schemes
// registered with the desktop's files, the tray where no status-notifier host answers, and
// message dialogs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>

#include "framework/plugins/deep_link.hpp"
#include "framework/plugins/dialog.hpp"
#include "framework/plugins/global_shortcut.hpp"
#include "gtk_env.hpp"
#include "platform/testing/x_session.hpp"
#include "support/foreign_file.hpp"

// GTK and X11 last: X11's macros (None, Status, …) clash with names in the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gtk/gtk.h>

namespace pelzan::framework::testing {
namespace {

using platform::testing::eventually;

std::string read_file(const std::filesystem::path& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Mesa's shader cache goes off only where its folder's file system lacks the room, never against
// a value the user set; the folder is Mesa's: MESA_SHADER_CACHE_DIR, else XDG_CACHE_HOME, else
// ~/.cache. (The room asked for stands in for a full disk.)
TEST(GtkServices, TheShaderCacheGoesOffOnlyWhereItsFolderHasNoRoom) {
  constexpr const char* kSwitch = "MESA_SHADER_CACHE_DISABLE";
  const char* home = std::getenv("HOME");
  const std::string tmp = ::testing::TempDir();
  struct Case {
    const char* dir;
    const char* cache;
    const char* user_switch;
    std::uintmax_t room;
    std::optional<std::filesystem::path> off;
  };
  const std::uintmax_t none = 1, all = UINTMAX_MAX;
  const Case cases[] = {
      {nullptr, nullptr, nullptr, none, std::nullopt},
      {nullptr, tmp.c_str(), nullptr, all, std::filesystem::path(tmp) / "mesa_shader_cache"},
      {tmp.c_str(), "/nowhere", nullptr, all, std::filesystem::path(tmp) / "mesa_shader_cache"},
      {nullptr, nullptr, nullptr, all, std::filesystem::path(home ? home : "/") / ".cache" / "mesa_shader_cache"},
      {nullptr, tmp.c_str(), "false", all, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto put = [](const char* name, const char* value) { value ? ::setenv(name, value, 1) : ::unsetenv(name); };
    put("MESA_SHADER_CACHE_DIR", c.dir);
    put("XDG_CACHE_HOME", c.cache);
    put(kSwitch, c.user_switch);
    EXPECT_EQ(keep_shader_cache_off_a_full_disk(c.room), c.off) << (c.cache ? c.cache : "(no cache)");
    const char* now = std::getenv(kSwitch);
    EXPECT_EQ(std::string(now ? now : "(unset)"),
              c.user_switch ? c.user_switch : (c.off ? "true" : "(unset)"));
  }
  ::unsetenv(kSwitch);
  ::unsetenv("MESA_SHADER_CACHE_DIR");
}

// The DMA-BUF renderer goes off only on a screen without a compositor, and never against a value
// the user set. (Each case runs in a process of its own, so the environment is this test's.)
TEST(GtkServices, TheDmaBufRendererIsSwitchedOffOnlyWithoutACompositor) {
  std::string error;
  ASSERT_TRUE(desktop(&error)) << error;  // sets DISPLAY
  constexpr const char* kSwitch = "WEBKIT_DISABLE_DMABUF_RENDERER";
  auto value = [&]() -> std::string { return std::getenv(kSwitch) ? std::getenv(kSwitch) : "(unset)"; };

  ::unsetenv(kSwitch);
  EXPECT_TRUE(prepare_gtk_process());
  EXPECT_EQ(value(), "1");

  ::setenv(kSwitch, "0", 1);
  EXPECT_FALSE(prepare_gtk_process());
  EXPECT_EQ(value(), "0");

  // A compositing manager announces itself by owning _NET_WM_CM_S<screen>.
  ::unsetenv(kSwitch);
  Display* d = XOpenDisplay(desktop()->display().c_str());
  ASSERT_TRUE(d);
  const ::Window manager = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  const std::string selection = "_NET_WM_CM_S" + std::to_string(DefaultScreen(d));
  XSetSelectionOwner(d, XInternAtom(d, selection.c_str(), False), manager, CurrentTime);
  XSync(d, False);
  EXPECT_FALSE(prepare_gtk_process());
  EXPECT_EQ(value(), "(unset)");
  XCloseDisplay(d);
}

TEST(GtkServices, AGlobalShortcutSeesItsPressAndRelease) {
  auto env = GtkEnv::start(two_window_app([](Builder& b) { b.plugin(global_shortcut()); }), allow_all_local());
  ASSERT_TRUE(env) << env.error();
  auto shortcuts = (*env)->app().plugin<GlobalShortcut>();
  ASSERT_TRUE(shortcuts);

  std::mutex m;
  std::vector<std::pair<std::string, ShortcutState>> seen;
  bool on_loop = true;
  auto reg = shortcuts->register_shortcut("CommandOrControl+Shift+F7",
                                          [&](const App& app, const Accelerator& acc, ShortcutState state) {
                                            std::lock_guard g(m);
                                            on_loop = on_loop && app.on_main_thread();
                                            seen.emplace_back(acc.text(), state);
                                          });
  ASSERT_TRUE(reg) << reg.error();

  Display* d = XOpenDisplay(desktop()->display().c_str());
  ASSERT_TRUE(d);
  auto key = [d](KeySym sym, bool down) { XTestFakeKeyEvent(d, XKeysymToKeycode(d, sym), down, 0); };
  // F7 alone is not the shortcut; with Ctrl+Shift (and Num Lock's state aside) it is.
  key(XK_F7, true);
  key(XK_F7, false);
  key(XK_Control_L, true);
  key(XK_Shift_L, true);
  key(XK_F7, true);
  key(XK_F7, false);
  key(XK_Shift_L, false);
  key(XK_Control_L, false);
  XSync(d, False);

  EXPECT_TRUE(eventually([&] {
    std::lock_guard g(m);
    return seen.size() >= 2;
  }));
  {
    std::lock_guard g(m);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], (std::pair<std::string, ShortcutState>{"Ctrl+Shift+F7", ShortcutState::Pressed}));
    EXPECT_EQ(seen[1], (std::pair<std::string, ShortcutState>{"Ctrl+Shift+F7", ShortcutState::Released}));
    EXPECT_TRUE(on_loop);
  }

  // Unregistered, the keys go by.
  reg->unregister();
  EXPECT_FALSE(shortcuts->is_registered("Ctrl+Shift+F7"));
  key(XK_Control_L, true);
  key(XK_Shift_L, true);
  key(XK_F7, true);
  key(XK_F7, false);
  key(XK_Shift_L, false);
  key(XK_Control_L, false);
  XSync(d, False);
  ASSERT_TRUE((*env)->flush());
  {
    std::lock_guard g(m);
    EXPECT_EQ(seen.size(), 2u);
  }
  XCloseDisplay(d);
}

TEST(GtkServices, UrlSchemesAreRegisteredThroughADesktopEntryAndMimeappsList) {
  const auto home = scratch_dir() / "scheme-home";
  std::filesystem::remove_all(home);
  const auto data = home / "data", config = home / "config";
  std::filesystem::create_directories(config);
  ::setenv("XDG_DATA_HOME", data.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  // Someone else's associations stay as they are.
  {
    std::ofstream f(config / "mimeapps.list");
    f << "# the user's own\n[Default Applications]\ntext/html=firefox.desktop\n";
  }

  auto env = GtkEnv::start(two_window_app([](Builder& b) { b.plugin(deep_link(DeepLinkOptions{.schemes = {"pelzan"}})); }), allow_all_local());
  ASSERT_TRUE(env) << env.error();
  auto links = (*env)->app().plugin<DeepLink>();
  ASSERT_TRUE(links);
  EXPECT_FALSE(links->is_registered("pelzan").value_or(true));

  ASSERT_TRUE(links->register_all());
  EXPECT_TRUE(links->is_registered("pelzan").value_or(false));

  const std::string id = "com.pelzan.gtktest-handler.desktop";
  const auto entry = read_file(data / "applications" / id);
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  EXPECT_NE(entry.find("Exec=\"" + exe + "\" %u\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("MimeType=x-scheme-handler/pelzan;\n"), std::string::npos) << entry;
  const auto apps = read_file(config / "mimeapps.list");
  EXPECT_NE(apps.find("x-scheme-handler/pelzan=" + id), std::string::npos) << apps;
  EXPECT_NE(apps.find("text/html=firefox.desktop"), std::string::npos) << apps;
  EXPECT_NE(apps.find("# the user's own"), std::string::npos) << apps;

  // The desktop's own tool agrees.
  if (FILE* p = ::popen("xdg-mime query default x-scheme-handler/pelzan 2>/dev/null", "r")) {
    char line[512] = {};
    const bool got = std::fgets(line, sizeof line, p) != nullptr;
    ::pclose(p);
    if (got) {
      EXPECT_EQ(std::string(line), id + "\n");
    }
  }

  EXPECT_FALSE(links->register_scheme("bad scheme"));
  ASSERT_TRUE(links->unregister_scheme("pelzan"));
  EXPECT_FALSE(links->is_registered("pelzan").value_or(true));
  EXPECT_FALSE(std::filesystem::exists(data / "applications" / id));
  EXPECT_NE(read_file(config / "mimeapps.list").find("text/html=firefox.desktop"), std::string::npos);
}

// $XDG_CONFIG_HOME or $XDG_DATA_HOME inside a folder another account owns or can write: nothing
// is made or written there (the list, the entry, their folders), whether the folder is there
// already or not; the other one, in a folder of the user's own, is used as before.
TEST(GtkServices, NothingIsRegisteredInsideAFolderAnotherAccountOwnsOrCanWrite) {
  if (auto why = testsupport::cannot_make_foreign_files()) GTEST_SKIP() << *why;
  struct Case {
    const char* name;
    bool config_inside;  // else the data folder is the one inside
    uid_t owner;
    mode_t mode;
    bool there;  // the folder inside is there already, the user's own
  };
  const Case cases[] = {
      {"the configuration folder in another account's folder", true, testsupport::kOtherAccount, 0755, false},
      {"the configuration folder, there, in a folder open to all", true, 0, 0777, true},
      {"the data folder in another account's folder", false, testsupport::kOtherAccount, 0755, true},
      {"the data folder in a folder its group can write", false, 0, 0775, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto home = scratch_dir() / ("scheme-outer-" + std::to_string(n++));
    std::filesystem::remove_all(home);
    const auto outer = home / "outer";
    std::filesystem::create_directories(outer);
    const auto inside = outer / (c.config_inside ? "config" : "data");
    const auto data = c.config_inside ? home / "data" : inside, config = c.config_inside ? inside : home / "config";
    if (c.there) std::filesystem::create_directories(inside);
    ASSERT_EQ(::chown(outer.c_str(), c.owner, c.owner), 0);
    ASSERT_EQ(::chmod(outer.c_str(), c.mode), 0);
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    {
      auto env = GtkEnv::start(
          two_window_app([](Builder& b) { b.plugin(deep_link(DeepLinkOptions{.schemes = {"pelzan"}})); }),
          allow_all_local());
      ASSERT_TRUE(env) << env.error();
      auto links = (*env)->app().plugin<DeepLink>();
      ASSERT_TRUE(links);
      EXPECT_FALSE(links->register_all());
      EXPECT_FALSE(links->is_registered("pelzan").value_or(true));
    }
    EXPECT_EQ(std::filesystem::exists(inside), c.there);
    if (c.there) {
      EXPECT_TRUE(std::filesystem::is_empty(inside));
    }
    ::chmod(outer.c_str(), 0700);
    std::filesystem::remove_all(home);
  }
}

unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// The desktop runs what the handler entry and the list name as the user: whatever the umask, the
// folders made for them are 0700 (the configuration folder too, when missing), a new entry or
// list 0600, and the user's own list keeps its bits but for others' writes. What another account
// left is never used: its link at the list's name is neither read nor written through (it is
// replaced), and nothing is made through its link at the entries' folder.
TEST(GtkServices, TheHandlerEntryAndTheListAreTheUsersAloneWhateverTheUmask) {
  const auto home = scratch_dir() / "scheme-umask-home";
  std::filesystem::remove_all(home);
  std::filesystem::create_directories(home);
  const auto data = home / "data", config = home / "config";
  ::setenv("XDG_DATA_HOME", data.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  struct Umask {
    mode_t old = ::umask(0);
    ~Umask() { ::umask(old); }
  } open_umask;

  auto env = GtkEnv::start(two_window_app([](Builder& b) { b.plugin(deep_link(DeepLinkOptions{.schemes = {"pelzan"}})); }), allow_all_local());
  ASSERT_TRUE(env) << env.error();
  auto links = (*env)->app().plugin<DeepLink>();
  ASSERT_TRUE(links);
  ASSERT_TRUE(links->register_all());
  const auto entry = data / "applications" / "com.pelzan.gtktest-handler.desktop";
  for (const auto& folder : {data, data / "applications", config}) EXPECT_EQ(mode_of(folder), 0700u) << folder;
  EXPECT_EQ(mode_of(entry), 0600u);
  EXPECT_EQ(mode_of(config / "mimeapps.list"), 0600u);
  ::chmod((config / "mimeapps.list").c_str(), 0666);
  ASSERT_TRUE(links->register_all());
  EXPECT_EQ(mode_of(config / "mimeapps.list"), 0644u);

  if (testsupport::cannot_make_foreign_files()) return;
  const auto theirs = home / "theirs";
  testsupport::ForeignFolder folder(theirs);
  ASSERT_TRUE(folder.made());
  const auto list = theirs / "list";
  testsupport::write_foreign_file(list, "[Default Applications]\ntext/html=theirs.desktop\n");
  const auto planted = testsupport::file_state(list);
  std::filesystem::remove(config / "mimeapps.list");
  ASSERT_TRUE(testsupport::make_foreign_link(list, config / "mimeapps.list"));
  ASSERT_TRUE(links->register_all());
  EXPECT_FALSE(std::filesystem::is_symlink(config / "mimeapps.list"));
  EXPECT_EQ(mode_of(config / "mimeapps.list"), 0600u);
  EXPECT_EQ(read_file(config / "mimeapps.list").find("theirs.desktop"), std::string::npos);
  EXPECT_EQ(testsupport::file_state(list), planted);

  std::filesystem::remove_all(data / "applications");
  ASSERT_TRUE(testsupport::make_foreign_link(theirs, data / "applications"));
  EXPECT_FALSE(links->register_all());
  EXPECT_FALSE(std::filesystem::exists(theirs / entry.filename()));
  std::filesystem::remove(list);
  std::filesystem::remove(data / "applications");
}

TEST(GtkServices, WithoutAStatusNotifierHostTheTrayKeepsItsModelAndShowsNothing) {
  auto env = GtkEnv::start(two_window_app(), allow_all_local());
  ASSERT_TRUE(env) << env.error();
  TrayConfig config;
  config.id = "main";
  config.tooltip = "Pelzan";
  auto menu = Menu::build({MenuItem{"show", "Show"}, MenuSeparator{}, MenuItem{"quit", "Quit"}});
  ASSERT_TRUE(menu) << menu.error();
  config.menu = *menu;
  auto tray = (*env)->app().create_tray(config);
  ASSERT_TRUE(tray) << tray.error();
  auto other = Menu::build({MenuItem{"quit", "Quit now"}});
  ASSERT_TRUE(other);
  EXPECT_TRUE(tray->set_menu(*other));
  EXPECT_EQ(tray->menu(), *other);
  EXPECT_TRUE(tray->set_tooltip("Pelzan 2"));
}

// Finds the message dialog that is up, answers it with `response` (on the loop thread).
bool answer_message_dialog(App app, int response, std::string* text) {
  auto answered = std::make_shared<std::promise<bool>>();
  auto f = answered->get_future();
  auto posted = app.run_on_main_thread([answered, response, text] {
    GList* tops = gtk_window_list_toplevels();
    bool done = false;
    for (GList* l = tops; l && !done; l = l->next) {
      if (!GTK_IS_MESSAGE_DIALOG(l->data) || !gtk_widget_get_visible(GTK_WIDGET(l->data))) continue;
      gchar* t = nullptr;
      g_object_get(l->data, "text", &t, nullptr);
      if (text && t) *text = t;
      g_free(t);
      gtk_dialog_response(GTK_DIALOG(l->data), response);
      done = true;
    }
    g_list_free(tops);
    answered->set_value(done);
  });
  if (!posted || f.wait_for(kWait) != std::future_status::ready) return false;
  return f.get();
}

TEST(GtkServices, AskAndMessageDialogsAnswerWhatTheUserChose) {
  auto env = GtkEnv::start(two_window_app([](Builder& b) { b.plugin(dialogs()); }), allow_all_local());
  ASSERT_TRUE(env) << env.error();
  auto& main = (*env)->page("main");

  auto ask = main.invoke_async("plugin:dialog|ask", {{"message", "Delete it?"}, {"title", "Pelzan"}});
  std::string text;
  ASSERT_TRUE(eventually([&] { return answer_message_dialog((*env)->app(), GTK_RESPONSE_OK, &text); }));
  auto yes = ask.wait();
  ASSERT_TRUE(yes.ok) << yes.error();
  EXPECT_EQ(yes.value(), true);
  EXPECT_EQ(text, "Delete it?");

  auto confirm = main.invoke_async("plugin:dialog|confirm", {{"message", "Sure?"}});
  ASSERT_TRUE(eventually([&] { return answer_message_dialog((*env)->app(), GTK_RESPONSE_CANCEL, nullptr); }));
  auto no = confirm.wait();
  ASSERT_TRUE(no.ok) << no.error();
  EXPECT_EQ(no.value(), false);

  // Closing the dialog from its frame counts as no.
  auto closed = main.invoke_async("plugin:dialog|ask", {{"message", "Again?"}});
  ASSERT_TRUE(eventually([&] { return answer_message_dialog((*env)->app(), GTK_RESPONSE_DELETE_EVENT, nullptr); }));
  auto dismissed = closed.wait();
  ASSERT_TRUE(dismissed.ok) << dismissed.error();
  EXPECT_EQ(dismissed.value(), false);
}

}  // namespace
}  // namespace pelzan::framework::testing
