// What the pages get from the GTK back end beyond the command protocol: assets with their MIME
// types, navigation kept on the application's own origin, one website-data store for all
// windows, and downloads of the files a page generates through the save dialog.
#include <gtest/gtest.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <functional>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <unistd.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <sstream>
#include <string_view>

#include "gtk_env.hpp"
#include "support/processes.hpp"
#include "platform/testing/x_session.hpp"

namespace pelzan::framework::testing {
namespace {

using testsupport::web_processes_of;
using platform::testing::eventually;

// A page whose process dies does not stay on its last frame: it is loaded again and answers.
TEST(GtkPages, APageWhoseProcessDiedIsLoadedAgain) {
  auto env = GtkEnv::start(two_window_app(), allow_all_local());
  ASSERT_TRUE(env) << env.error();
  auto& main = (*env)->page("main");
  auto marked = main.run_js("(window.before = 1)").wait();
  ASSERT_TRUE(marked.ok) << marked.error();
  const auto pids = web_processes_of(::getpid());
  ASSERT_FALSE(pids.empty());
  for (pid_t pid : pids) ::kill(pid, SIGKILL);
  // A fresh page: what the old one held is gone, and its bridge answers.
  ASSERT_TRUE(eventually(
      [&] {
        auto fresh = main.run_js("typeof window.before").wait(std::chrono::milliseconds(500));
        return fresh.ok && fresh.value() == "undefined";
      },
      std::chrono::seconds(20)));
  auto still = main.invoke("echo", {{"alive", true}});
  ASSERT_TRUE(still.ok) << still.error();
  EXPECT_EQ(still.value(), (nlohmann::ordered_json{{"alive", true}}));
}

TEST(GtkPages, ModuleScriptsAreServedWithAJavaScriptType) {
  auto env = GtkEnv::start(two_window_app(), allow_all_local());
  ASSERT_TRUE(env) << env.error();
  auto& main = (*env)->page("main");

  // A module import fails outright when the type is not a JavaScript one.
  auto imported = main.run_js("import('/assets/probe.js').then((m) => m.value)").wait();
  ASSERT_TRUE(imported.ok) << imported.error();
  EXPECT_EQ(imported.value(), 42);

  auto type = main.run_js("fetch('/assets/probe.js').then((r) => r.headers.get('content-type'))").wait();
  ASSERT_TRUE(type.ok) << type.error();
  EXPECT_TRUE(type.value().get<std::string>().starts_with("text/javascript")) << type.value();

  // A path the store lacks falls back to the main page.
  auto fallback = main.run_js("fetch('/settings').then((r) => r.text())").wait();
  ASSERT_TRUE(fallback.ok) << fallback.error();
  EXPECT_NE(fallback.value().get<std::string>().find("<body>main</body>"), std::string::npos);
}

TEST(GtkPages, NavigationToAnotherOriginIsRefusedAndHandedToTheBrowser) {
  auto env = GtkEnv::start(two_window_app(), allow_all_local());
  ASSERT_TRUE(env) << env.error();
  auto& main = (*env)->page("main");
  const auto before = opened_by_xdg_open().size();

  (void)main.run_js("(location.href = 'http://example.invalid/elsewhere', null)").wait();
  ASSERT_TRUE(eventually([&] { return opened_by_xdg_open().size() > before; }));
  EXPECT_EQ(opened_by_xdg_open().back(), "http://example.invalid/elsewhere");

  // The page is still the application's own, with its bridge.
  auto window = (*env)->app().get_window("main");
  ASSERT_TRUE(window);
  EXPECT_EQ(window->url().value_or(""), "pelzan-app://localhost/index.html");
  auto still = main.invoke("echo", {{"alive", true}});
  ASSERT_TRUE(still.ok) << still.error();
  EXPECT_EQ(still.value(), (nlohmann::ordered_json{{"alive", true}}));
}

// A refused navigation is logged by its scheme and host alone, and says what became of it: only
// http, https and mailto go to the system browser.
TEST(GtkPages, ARefusedNavigationIsLoggedByItsSchemeAndHostAlone) {
  struct Case {
    std::string_view uri;
    std::string_view shown;
    bool browser;
  };
  for (const auto& c : {
           Case{"pelzan://auth?code=SECRET-CODE&state=s1", "pelzan://auth", false},
           Case{"PELZAN://Auth/callback?token=SECRET-TOKEN#frag", "pelzan://auth", false},
           Case{"pelzan:auth?code=SECRET-CODE", "pelzan:", false},
           Case{"https://user:SECRET-PASS@Example.COM:8443/cb?code=SECRET-CODE", "https://example.com", true},
           Case{"http://[::1]:8080/?token=SECRET-TOKEN", "http://[::1]", true},
           Case{"http://example.com\\evil?code=SECRET-CODE", "http://example.com", true},
           Case{"mailto:someone@example.com?subject=SECRET-CODE", "mailto:", true},
           Case{"file:///home/someone/SECRET-CODE.txt", "file://", false},
           Case{"javascript:fetch('/?code=SECRET-CODE')", "javascript:", false},
           Case{"data:text/html,SECRET-CODE", "data:", false},
           Case{"ftp://files.example.com/SECRET-CODE", "ftp://files.example.com", false},
           Case{"x-custom+app://host%0aline/SECRET-CODE", "x-custom+app://host?0aline", false},
           Case{"slack://open?team=SECRET-TOKEN", "slack://open", false},
           Case{"no scheme?code=SECRET-CODE", "an address without a scheme", false},
           Case{"https:SECRET-CODE", "https:", false},
       }) {
    SCOPED_TRACE(std::string(c.uri));
    EXPECT_EQ(navigation_log_address(c.uri), c.shown);
    EXPECT_EQ(opens_in_system_browser(c.uri), c.browser);
    for (const bool opened : {false, true}) {
      const std::string line = refused_navigation_text(c.uri, opened);
      EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
      EXPECT_EQ(line.find('?'), line.find("?0aline")) << line;
      EXPECT_EQ(line.find("opened in the system browser") != std::string::npos, opened) << line;
      EXPECT_EQ(line.find("opening"), std::string::npos) << line;
    }
  }
}

// The window's own log line of a refused sign-in address holds no code, and the address goes to
// no browser; an https one is handed to the browser and its line says so.
TEST(GtkPages, TheLogLineOfARefusedSignInAddressHoldsNoCode) {
  std::ostringstream lines;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(lines);
  auto logger = std::make_shared<spdlog::logger>("pelzan::framework", sink);
  spdlog::drop("pelzan::framework");
  spdlog::register_logger(logger);
  struct Drop {
    ~Drop() { spdlog::drop("pelzan::framework"); }
  } drop;
  auto env = GtkEnv::start(two_window_app(), allow_all_local());
  ASSERT_TRUE(env) << env.error();
  auto& main = (*env)->page("main");
  const auto before = opened_by_xdg_open().size();
  // One after the other: a navigation begun before the page's last one was decided replaces it,
  // and the one replaced is never asked about.
  (void)main.run_js("(location.href = 'pelzan://auth?code=SECRET-CODE-1', null)").wait();
  ASSERT_TRUE(eventually([&] {
    logger->flush();
    return lines.str().find("navigation to pelzan://auth refused") != std::string::npos;
  })) << lines.str();
  (void)main.run_js("(location.href = 'https://example.invalid/cb?code=SECRET-CODE-2', null)").wait();
  ASSERT_TRUE(eventually([&] { return opened_by_xdg_open().size() > before; }));
  ASSERT_TRUE(eventually([&] {
    logger->flush();
    return lines.str().find("navigation to https://example.invalid refused") != std::string::npos;
  }));
  const std::string text = lines.str();
  EXPECT_NE(text.find("main: navigation to pelzan://auth refused\n"), std::string::npos) << text;
  EXPECT_NE(text.find("main: navigation to https://example.invalid refused; opened in the system browser"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
  const auto opened = opened_by_xdg_open();
  EXPECT_EQ(opened.back(), "https://example.invalid/cb?code=SECRET-CODE-2");
  for (std::size_t i = before; i < opened.size(); ++i) EXPECT_FALSE(opened[i].starts_with("pelzan:")) << opened[i];
}

// Whether or not the panel asks for bounded script memory (a web context of its own then).
TEST(GtkPages, LocalStorageWrittenInOneWindowRaisesAStorageEventInTheOther) {
  for (const bool bounded_panel : {false, true}) {
    SCOPED_TRACE(bounded_panel ? "the panel with bounded script memory" : "both windows alike");
    const auto data = scratch_dir() / "webview-data";
    std::filesystem::remove_all(data);
    GtkEnv::Options options;
    options.data_directory = data.string();
    auto env = GtkEnv::start(two_window_app({}, bounded_panel), allow_all_local(), options);
    ASSERT_TRUE(env) << env.error();
    auto& main = (*env)->page("main");
    auto& panel = (*env)->page("float-panel");

    auto armed = panel.run_js(
        "(window.__seen = null, window.addEventListener('storage', (e) => { window.__seen = e.key + '=' + e.newValue; }), "
        "true)").wait();
    ASSERT_TRUE(armed.ok) << armed.error();
    auto written = main.run_js("(localStorage.setItem('greeting', 'hello'), true)").wait();
    ASSERT_TRUE(written.ok) << written.error();

    std::string seen;
    EXPECT_TRUE(eventually([&] {
      auto r = panel.run_js("window.__seen").wait();
      if (!r.ok || !r.value().is_string()) return false;
      seen = r.value().get<std::string>();
      return true;
    }));
    EXPECT_EQ(seen, "greeting=hello");
    auto read_back = panel.run_js("localStorage.getItem('greeting')").wait();
    ASSERT_TRUE(read_back.ok) << read_back.error();
    EXPECT_EQ(read_back.value(), "hello");
  }
}

using EngineOptions = std::map<std::string, bool>;

// What the page engine extension in the web process of the window's page tells of the script
// engine's options there, or WebKit's error when nothing in that process takes the message.
std::expected<EngineOptions, std::string> page_engine_options(App app, const std::string& label) {
  auto handle = app.get_window(label).value().native_handle();
  if (!handle) return std::unexpected(handle.error());
  using Told = std::promise<std::expected<EngineOptions, std::string>>;
  auto told = std::make_shared<Told>();
  auto f = told->get_future();
  auto posted = app.run_on_main_thread([told, xid = handle->id] {
    WebKitWebView* view = nullptr;
    GList* tops = gtk_window_list_toplevels();
    for (GList* l = tops; l && !view; l = l->next) {
      GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(l->data));
      GtkWidget* child = GTK_IS_BIN(l->data) ? gtk_bin_get_child(GTK_BIN(l->data)) : nullptr;
      if (gw && GDK_IS_X11_WINDOW(gw) && gdk_x11_window_get_xid(gw) == xid && WEBKIT_IS_WEB_VIEW(child))
        view = WEBKIT_WEB_VIEW(child);
    }
    g_list_free(tops);
    if (!view) return told->set_value(std::unexpected(std::string("no web view")));
    const auto answered = +[](GObject* source, GAsyncResult* result, gpointer data) {
      const std::unique_ptr<std::shared_ptr<Told>> waiting(static_cast<std::shared_ptr<Told>*>(data));
      GError* error = nullptr;
      WebKitUserMessage* reply = webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(source), result, &error);
      if (!reply) {
        (*waiting)->set_value(std::unexpected(std::string(error ? error->message : "no reply")));
        if (error) g_error_free(error);
        return;
      }
      EngineOptions options;
      GVariantIter iter;
      const char* name = nullptr;
      gboolean value = FALSE;
      g_variant_iter_init(&iter, webkit_user_message_get_parameters(reply));
      while (g_variant_iter_next(&iter, "{&sb}", &name, &value)) options[name] = value;
      g_object_unref(reply);
      (*waiting)->set_value(options);
    };
    webkit_web_view_send_message_to_page(view, webkit_user_message_new(kPageEngineMessage, nullptr), nullptr,
                                         answered, new std::shared_ptr<Told>(told));
  });
  if (!posted || f.wait_for(kWait) != std::future_status::ready)
    return std::unexpected(std::string("no answer in time"));
  return f.get();
}

// The panel's page runs in a process whose script engine collects its whole heap each time (every
// tier stays); the main window's process loads no extension and keeps the generations.
TEST(GtkPages, OnlyAWindowWithBoundedScriptMemoryCollectsItsWholeScriptHeapEachTime) {
  auto env = GtkEnv::start(two_window_app({}, true), allow_all_local());
  ASSERT_TRUE(env) << env.error();
  auto panel = page_engine_options((*env)->app(), "float-panel");
  ASSERT_TRUE(panel) << panel.error();
  EXPECT_EQ(*panel, (EngineOptions{{"useDFGJIT", true}, {"useGenerationalGC", false}, {"useJIT", true}}));
  auto main = page_engine_options((*env)->app(), "main");
  EXPECT_FALSE(main) << "the main window's process answered as the page engine";
  // So still in the new process of a page loaded again after its process died.
  const auto pids = web_processes_of(::getpid());
  ASSERT_FALSE(pids.empty());
  for (pid_t pid : pids) ::kill(pid, SIGKILL);
  ASSERT_TRUE(eventually([&] {
    auto again = page_engine_options((*env)->app(), "float-panel");
    return again && again->at("useGenerationalGC") == false;
  }));
}

// The extension's folder is used only when nobody else could have put a module in it.
TEST(GtkPages, ThePageEngineFolderIsRefusedWhenAnotherAccountCouldWriteIt) {
  const auto root = scratch_dir() / "page-engine";
  std::filesystem::remove_all(root);
  const auto module = std::filesystem::path(pelzan::testsupport::in_build(kPageEngineBuildFolder)) / kPageEngineModule;
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> make;
    const char* refusal;  // nullptr: the folder is taken
  };
  const std::vector<Case> cases = {
      {"the module alone", [&](const auto& dir) { std::filesystem::copy_file(module, dir / kPageEngineModule); },
       nullptr},
      {"a folder open to others",
       [&](const auto& dir) {
         std::filesystem::copy_file(module, dir / kPageEngineModule);
         std::filesystem::permissions(dir, std::filesystem::perms::all);
       },
       "is open to other users (mode 0777)"},
      {"a module open to others",
       [&](const auto& dir) {
         std::filesystem::copy_file(module, dir / kPageEngineModule);
         std::filesystem::permissions(dir / kPageEngineModule, std::filesystem::perms::others_write,
                                      std::filesystem::perm_options::add);
       },
       "is open to other users"},
      {"a link among the modules",
       [&](const auto& dir) {
         std::filesystem::copy_file(module, dir / kPageEngineModule);
         std::filesystem::create_symlink(module, dir / "other.so");
       },
       "is no plain file"},
      {"no module", [](const auto&) {}, "holds no pelzan-page-engine.so"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto dir = root / c.name;
    std::filesystem::create_directories(dir);
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
    c.make(dir);
    const auto folder = check_page_engine_folder(dir);
    if (!c.refusal) {
      ASSERT_TRUE(folder) << folder.error().why;
      EXPECT_EQ(*folder, std::filesystem::canonical(dir));
    } else {
      ASSERT_FALSE(folder);
      EXPECT_NE(folder.error().why.find(c.refusal), std::string::npos) << folder.error().why;
      // The refused folder is named, for the user to mend.
      EXPECT_EQ(folder.error().folder, dir);
      EXPECT_EQ(page_engine_folder(dir).error(), folder.error().why);
    }
  }
  // No folder at all is not one that failed its check: none is named.
  const auto missing = check_page_engine_folder(root / "missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().folder.empty());
  EXPECT_NE(missing.error().why.find("no pelzan-page-engine.so (looked in "), std::string::npos) << missing.error().why;
}

// Answers the save dialog that is up with a path to accept, or nothing to cancel, and answers
// "folder|name" as the dialog suggested them. Until its folder has loaded, the dialog may keep
// itself open on an accept: the answer is repeated until the dialog is gone.
std::optional<std::string> answer_save_dialog(App app, std::optional<std::filesystem::path> path) {
  std::optional<std::string> suggested;
  const bool gone = eventually([&] {
    auto answered = std::make_shared<std::promise<bool>>();
    auto f = answered->get_future();
    auto posted = app.run_on_main_thread([answered, path, &suggested] {
      GList* tops = gtk_window_list_toplevels();
      bool up = false;
      for (GList* l = tops; l && !up; l = l->next) {
        if (!GTK_IS_FILE_CHOOSER_DIALOG(l->data) || !gtk_widget_get_visible(GTK_WIDGET(l->data))) continue;
        up = true;
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(l->data);
        if (!suggested) {
          gchar* name = gtk_file_chooser_get_current_name(chooser);
          suggested = name ? name : "";
          g_free(name);
        }
        if (path) {
          gtk_file_chooser_set_current_folder(chooser, path->parent_path().c_str());
          gtk_file_chooser_set_current_name(chooser, path->filename().c_str());
        }
        gtk_dialog_response(GTK_DIALOG(l->data), path ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL);
      }
      g_list_free(tops);
      answered->set_value(up);
    });
    if (!posted || f.wait_for(kWait) != std::future_status::ready) return false;
    return !f.get() && suggested.has_value();
  });
  return gone ? suggested : std::nullopt;
}

// Whether a save dialog is up.
bool save_dialog_up(App app) {
  auto answered = std::make_shared<std::promise<bool>>();
  auto f = answered->get_future();
  auto posted = app.run_on_main_thread([answered] {
    GList* tops = gtk_window_list_toplevels();
    bool up = false;
    for (GList* l = tops; l && !up; l = l->next)
      up = GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data));
    g_list_free(tops);
    answered->set_value(up);
  });
  return posted && f.wait_for(kWait) == std::future_status::ready && f.get();
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Clicks a link with a download name in the main page; `href` is a script expression.
std::string click_download_to(const std::string& href, const std::string& name) {
  return "(() => { const a = document.createElement('a'); a.href = " + href + "; a.download = " +
         nlohmann::json(name).dump() + "; document.body.append(a); a.click(); a.remove(); return true; })()";
}
std::string click_download(const std::string& href, const std::string& name) {
  return click_download_to(nlohmann::json(href).dump(), name);
}

TEST(GtkPages, ABlobDownloadIsSavedWhereTheSaveDialogSaysWithExactlyItsBytes) {
  const auto folder = scratch_dir() / "downloads-blob";
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  auto env = GtkEnv::start(two_window_app(), allow_all_local());
  ASSERT_TRUE(env) << env.error();
  auto& main = (*env)->page("main");

  // Bytes that no text conversion would keep: a zero, invalid UTF-8, a CR LF.
  auto made = main.run_js(
      "(window.__blob = URL.createObjectURL(new Blob([new Uint8Array([0, 255, 254, 13, 10, 65, 0xe4, 0xb8])], "
      "{ type: 'text/plain;charset=utf-8' })), window.__blob)").wait();
  ASSERT_TRUE(made.ok) << made.error();
  EXPECT_TRUE(made.value().get<std::string>().starts_with("blob:pelzan-app://localhost/")) << made.value();
  ASSERT_TRUE(main.run_js(click_download_to("window.__blob", "pelzan-history-2026-03-15.txt")).wait().ok);

  std::optional<std::string> suggested;
  const auto target = folder / "saved.txt";
  ASSERT_TRUE((suggested = answer_save_dialog((*env)->app(), target)));
  EXPECT_EQ(*suggested, "pelzan-history-2026-03-15.txt");
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(target) && std::filesystem::file_size(target) == 8; }));
  EXPECT_EQ(read_file(target), std::string("\0\xff\xfe\r\nA\xe4\xb8", 8));

  // The page is still its own, and a cancelled dialog writes nothing.
  EXPECT_EQ((*env)->app().get_window("main")->url().value_or(""), "pelzan-app://localhost/index.html");
  ASSERT_TRUE(main.run_js(click_download("data:text/plain,dropped", "dropped.txt")).wait().ok);
  ASSERT_EQ(answer_save_dialog((*env)->app(), std::nullopt), "dropped.txt");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()), 1);
}

TEST(GtkPages, ADownloadFromAnotherOriginIsRefusedAndWritesNothing) {
  const auto folder = scratch_dir() / "downloads-refused";
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  GtkEnv::Options options;
  auto assets = test_pages();
  assets->files["/assets/report.bin"] = "not a page file";
  options.assets = assets;
  auto env = GtkEnv::start(two_window_app(), allow_all_local(), options);
  ASSERT_TRUE(env) << env.error();
  auto& main = (*env)->page("main");
  auto home_files = [] {
    std::vector<std::filesystem::path> found;
    for (const char* dir : {g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD), g_get_home_dir()}) {
      std::error_code ec;
      if (dir && std::filesystem::exists(std::filesystem::path(dir) / "report.bin", ec)) found.emplace_back(dir);
      if (dir && std::filesystem::exists(std::filesystem::path(dir) / "remote.txt", ec)) found.emplace_back(dir);
    }
    return found;
  };

  // A download link to another origin is a navigation off the own pages: refused, and handed to
  // the system browser.
  const auto before = opened_by_xdg_open().size();
  ASSERT_TRUE(main.run_js(click_download("http://127.0.0.1:59999/remote.txt", "remote.txt")).wait().ok);
  ASSERT_TRUE(eventually([&] { return opened_by_xdg_open().size() > before; }));
  EXPECT_EQ(opened_by_xdg_open().back(), "http://127.0.0.1:59999/remote.txt");

  // A download of a file the page did not generate (here a served one) is cancelled before any
  // dialog: the next dialog to come up is the one of a page's own file.
  ASSERT_TRUE(main.run_js(click_download("/assets/report.bin", "report.bin")).wait().ok);
  // Let through, its save dialog would be up well within this time.
  EXPECT_FALSE(eventually([&] { return save_dialog_up((*env)->app()); }, std::chrono::milliseconds(1500)));
  ASSERT_TRUE(main.run_js(click_download("data:text/plain,own", "own.txt")).wait().ok);
  ASSERT_EQ(answer_save_dialog((*env)->app(), folder / "own.txt"), "own.txt");
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(folder / "own.txt"); }));
  EXPECT_EQ(read_file(folder / "own.txt"), "own");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()), 1);
  EXPECT_TRUE(home_files().empty());
  EXPECT_EQ((*env)->app().get_window("main")->url().value_or(""), "pelzan-app://localhost/index.html");
}


TEST(GtkPages, OnlyTheOwnPagesGetTheMicrophoneAndClipboardReads) {
  struct Case {
    bool own;
    PagePermission kind;
    bool granted;
  };
  for (const auto& c : {
           Case{true, PagePermission::Microphone, true},
           Case{true, PagePermission::ClipboardRead, true},
           Case{true, PagePermission::Camera, false},
           Case{true, PagePermission::MicrophoneAndCamera, false},
           Case{true, PagePermission::Other, false},
           Case{false, PagePermission::Microphone, false},
           Case{false, PagePermission::ClipboardRead, false},
       }) {
    EXPECT_EQ(grants_page_permission(c.own, c.kind), c.granted) << c.own << " " << static_cast<int>(c.kind);
  }
}

TEST(GtkPages, AnOwnPageLearnsWhatItWouldBeGrantedWithoutAsking) {
  auto env = GtkEnv::start(two_window_app(), allow_all_local());
  ASSERT_TRUE(env) << env.error();
  auto& main = (*env)->page("main");
  // What a request would get, without opening the microphone to find out (WebKit itself says
  // "prompt").
  auto read = main.run_js("navigator.permissions.query({name: 'microphone'}).then((s) => s.state)").wait();
  ASSERT_TRUE(read.ok) << read.error();
  EXPECT_EQ(read.value(), "granted");
}

TEST(GtkPages, AnOwnPageReadsTheTextOnTheDesktopClipboard) {
  auto env = GtkEnv::start(two_window_app(), allow_all_local());
  ASSERT_TRUE(env) << env.error();
  auto& main = (*env)->page("main");
  const std::string text = "[PELZAN-PROFILE]\nPeople:\n- Dora\n[/PELZAN-PROFILE]";
  // The application's loop owns the display: the clipboard is set from an idle callback there.
  struct Job {
    std::string text;
    std::promise<void> done;
  } job{text, {}};
  g_idle_add(
      [](gpointer data) -> gboolean {
        auto* j = static_cast<Job*>(data);
        gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), j->text.c_str(), -1);
        j->done.set_value();
        return G_SOURCE_REMOVE;
      },
      &job);
  ASSERT_EQ(job.done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);

  // Text another program put there asks the webview's permission, which the own page gets.
  auto read = main
                  .run_js("Promise.race([navigator.clipboard.readText(), "
                          "new Promise((done) => setTimeout(() => done('no answer'), 3000))])")
                  .wait();
  ASSERT_TRUE(read.ok) << read.error();
  EXPECT_EQ(read.value(), text);
}

}  // namespace
}  // namespace pelzan::framework::testing
