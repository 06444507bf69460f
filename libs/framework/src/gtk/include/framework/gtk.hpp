// The desktop back end: GTK 3 windows with WebKitGTK 4.1 webviews on the X11 GDK back end.
//
// Pages are served from the context's asset store under "pelzan-app://localhost/"; every page
// gets window.__PELZAN_BRIDGE__ (label, composited, invoke) injected at document start, talking
// through the script-message handler "pelzan": calls go out as JSON text, answers and events come
// back as text through fixed function bodies, so that the program makes no JavaScriptCore value,
// context or machine of its own. The native side names the calling window from
// the webview that sent the message, never from the message. Transparent windows are only
// transparent while a compositor runs; without one they get a solid background.
//
// Services: the tray through Ayatana AppIndicator where a status-notifier host answers, else
// through an XEmbed icon for the desktop's system tray (tray_icon_shown() tells whether a tray took
// it), global shortcuts through XGrabKey, notifications over the
// session bus, the opener through xdg-open, GTK's file chooser and message dialogs, URL schemes
// through a .desktop file and mimeapps.list. Single instance is the framework's own socket.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "framework/backend.hpp"

namespace pelzan::framework {

struct GtkOptions {
  // The website-data folder shared by every window (local storage); empty: the first
  // window's data_directory, else data kept in memory only.
  std::string data_directory;
  // The memory a web process may hold of its own before it gives back what it can (caches, code
  // it can compile again, garbage): above a third of it now and then, above half at every
  // check, about every 30 seconds. A process is never ended for it. 0: WebKit's own limit (the
  // machine's memory, at most 3 GB).
  unsigned web_process_memory_limit_mb = 0;
  // Where the window manager does not take a window's own moves (sway centres every floating
  // X11 window of Xwayland), each move is also asked of the desktop through this: the X11
  // window and where it goes, in the screen's pixels. Called once the window is mapped, and
  // again each time it maps. Empty: the window's own move is enough.
  std::function<void(std::uint64_t window, int x, int y)> place_window;
  // The folder of the page engine extension that the windows asking for bounded script memory
  // load (WindowConfig::bounded_script_memory); empty: the program's own, beside its executable
  // (see page_engine_folder).
  std::filesystem::path page_engine_directory;
};

inline constexpr const char* kAppScheme = "pelzan-app";
// The room Mesa's shader cache needs to start: its index is 1.25 MiB, and a few shaders.
inline constexpr std::uintmax_t kShaderCacheRoom = 4u << 20;

// Process-wide set-up of the web views, for a program that will use this back end. Call it first
// in main, before any thread starts: it may set an environment variable, which other threads
// read without a lock.
//
// On a screen without a compositor no window is see-through (see above), and WebKit's DMA-BUF
// renderer then only costs: it hands every page's frames to this process as buffers that it
// draws through GL, which loads a GL driver here too (in software on a machine without a GPU,
// some 4 MB). There it is switched off (WEBKIT_DISABLE_DMABUF_RENDERER); a value the user set
// stands. With a compositor it stays: the floating panel's translucent glow needs it.
// Answers whether it switched the renderer off.
bool prepare_gtk_process();

// Mesa keeps its shader cache in $MESA_SHADER_CACHE_DIR, else $XDG_CACHE_HOME, else ~/.cache
// (in a folder mesa_shader_cache); a page's WebGL (the first run's intro) fills it. Its index is a
// sparse file written through a shared mapping, and on a file system with no room left that write
// kills the writing process (SIGBUS): the page's web process dies and its window keeps the last
// frame it drew. Where the cache's file system has less than `room` bytes free, the cache is off
// for this run (MESA_SHADER_CACHE_DISABLE); a value the user set stands. Call it with
// prepare_gtk_process. Answers the cache folder it found without room, if it switched the cache off.
std::optional<std::filesystem::path> keep_shader_cache_off_a_full_disk(std::uintmax_t room = kShaderCacheRoom);

// The language the pages get as navigator.language, from the locale of messages as the C library
// picks it: LC_ALL, else LC_MESSAGES, else LANG, the first one set and not empty (an argument is
// null when the variable is not set). The C and POSIX locales, with or without a codeset
// (C.UTF-8), no locale at all and a value that is no locale name are English: "en-US". Any other
// locale gives its language tag: de_DE.UTF-8 "de-DE", zh_CN.GB18030 "zh-CN", sr_RS@latin
// "sr-Latn-RS", ca_ES@valencia "ca-ES-valencia", de_DE@euro "de-DE".
std::string page_language(const char* lc_all, const char* lc_messages, const char* lang);
// The same for this process's environment.
std::string page_language_of_environment();

// The web process extension of the windows that ask for bounded script memory: their web
// processes' JavaScriptCore collects its whole heap at every collection (no generations). It
// answers the page message kPageEngineMessage with the engine's options in force in its process
// (a{sb}: "useGenerationalGC", "useJIT", "useDFGJIT").
inline constexpr const char* kPageEngineModule = "pelzan-page-engine.so";
inline constexpr const char* kPageEngineMessage = "pelzan-page-engine";

// The folder WebKit may load the extension from: `configured`, else the program's own beside
// its executable: "web-extensions" in the build folder, "../lib/pelzan/web-extensions" of an
// installed program, the first that is there. WebKit loads every module of it, so the folder, its
// entries and every folder above it must be the user's own or root's, writable by no one else (a
// folder above may be root's sticky one, /tmp), its entries plain files, the module among them.
// Otherwise why not, as a clause.
std::expected<std::filesystem::path, std::string> page_engine_folder(const std::filesystem::path& configured);

// Why page_engine_folder found no folder to load: `folder` is the one that failed its check (the
// configured one, else the first of the program's own that is there), empty when none is there
// at all (a build without the extension); `why` as there.
struct PageEngineRefusal {
  std::filesystem::path folder;
  std::string why;
};
// The same look-up, telling a folder that failed its check from one that is not there.
std::expected<std::filesystem::path, PageEngineRefusal> check_page_engine_folder(const std::filesystem::path& configured);

// What a page asks of the webview's permission prompt.
enum class PagePermission { Microphone, Camera, MicrophoneAndCamera, ClipboardRead, Other };

// The application's own pages get the microphone and clipboard reads (the profile import reads an
// assistant's answer from it); every other request, and every request of another origin, is refused.
constexpr bool grants_page_permission(bool own_origin, PagePermission kind) {
  return own_origin && (kind == PagePermission::Microphone || kind == PagePermission::ClipboardRead);
}

// A navigation off the application's own pages is refused; the system browser gets it only when
// it is an http, https or mailto address (opens_in_system_browser). The log names it by scheme and
// host alone (navigation_log_address: "pelzan://auth", "https://example.com", "mailto:"), since the
// rest may carry a sign-in code or a token, and says what became of it (refused_navigation_text:
// "navigation to ADDRESS refused", then "; opened in the system browser" when it was).
std::string navigation_log_address(std::string_view uri);
bool opens_in_system_browser(std::string_view uri);
std::string refused_navigation_text(std::string_view uri, bool opened);

class GtkBackend final : public Backend {
 public:
  explicit GtkBackend(GtkOptions options = {});
  ~GtkBackend() override;
  std::string_view name() const override { return "gtk"; }
  BackendResult<void> attach(BackendHost& host, const Context& context) override;
  void run() override;
  void quit() override;
  void wake() override;
  void detach() override;
  BackendResult<std::unique_ptr<WindowBackend>> create_window(const WindowConfig& config) override;
  std::vector<Monitor> monitors() override;
  BackendResult<std::unique_ptr<TrayBackend>> create_tray(const TrayConfig& config) override;
  ShortcutService* shortcuts() override;
  NotificationService* notifications() override;
  OpenerService* opener() override;
  DialogService* dialogs() override;
  DeepLinkService* deep_links() override;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace pelzan::framework
