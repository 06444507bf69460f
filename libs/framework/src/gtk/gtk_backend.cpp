#include "framework/gtk.hpp"
#include "gtk_internal.hpp"

#include <fmt/format.h>
#include <X11/Xatom.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/shape.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <nlohmann/json.hpp>

#include "../log.hpp"
#include "core/json/nesting.hpp"
#include "framework/app.hpp"
#include "framework/asset.hpp"
#include "framework/outline.hpp"

namespace pelzan::framework {

namespace {

constexpr const char* kOriginPrefix = "pelzan-app://localhost/";
constexpr const char* kHandlerName = "pelzan";
// The page's outline (see outline(pieces) in the bridge) arrives on a channel of its own.
constexpr const char* kOutlineHandlerName = "pelzanOutline";

std::string page_uri(const std::string& url) {
  if (url.find("://") != std::string::npos || url.starts_with("about:")) return url;
  std::string path = url;
  while (!path.empty() && path.front() == '/') path.erase(path.begin());
  return kOriginPrefix + path;
}

bool is_own_uri(std::string_view uri) { return uri.starts_with(kOriginPrefix) || uri == "about:blank"; }

// A file an own page generated: an object address of the application's origin or a data
// address. Only these may be downloaded, and only from an own page.
bool is_page_file_uri(std::string_view uri) {
  return uri.starts_with("data:") || (uri.starts_with("blob:") && uri.substr(5).starts_with(kOriginPrefix));
}

// The name the running window manager gives itself (EWMH: the window that root's
// _NET_SUPPORTING_WM_CHECK names, naming itself the same way, and its _NET_WM_NAME); empty
// without one that says so.
std::string window_manager_name(GdkDisplay* gd) {
  Display* dpy = gdk_x11_display_get_xdisplay(gd);
  auto window_property = [&](::Window w) -> std::optional<::Window> {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const Atom check = gdk_x11_get_xatom_by_name_for_display(gd, "_NET_SUPPORTING_WM_CHECK");
    std::optional<::Window> out;
    if (XGetWindowProperty(dpy, w, check, 0, 1, False, XA_WINDOW, &type, &format, &count, &after, &data) == Success &&
        type == XA_WINDOW && format == 32 && count == 1 && data)
      out = static_cast<::Window>(*reinterpret_cast<unsigned long*>(data));
    if (data) XFree(data);
    return out;
  };
  std::string name;
  gdk_x11_display_error_trap_push(gd);
  const auto wm = window_property(DefaultRootWindow(dpy));
  if (wm && window_property(*wm) == wm) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const Atom utf8 = gdk_x11_get_xatom_by_name_for_display(gd, "UTF8_STRING");
    if (XGetWindowProperty(dpy, *wm, gdk_x11_get_xatom_by_name_for_display(gd, "_NET_WM_NAME"), 0, 64, False, utf8,
                           &type, &format, &count, &after, &data) == Success &&
        type == utf8 && format == 8 && data)
      name.assign(reinterpret_cast<const char*>(data), count);
    if (data) XFree(data);
  }
  gdk_x11_display_error_trap_pop_ignored(gd);
  return name;
}

// A data address is logged by its scheme and type only: its text is the file itself.
std::string loggable_uri(std::string_view uri) {
  if (!uri.starts_with("data:")) return std::string(uri);
  return std::string(uri.substr(0, std::min(uri.find(','), std::min<std::size_t>(uri.size(), 48)))) + ",…";
}

// Where the save dialog of a download opens: the XDG Downloads folder, else the home folder.
std::filesystem::path downloads_folder() {
  if (const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD)) return dir;
  std::error_code ec;
  const std::filesystem::path home = g_get_home_dir();
  if (std::filesystem::is_directory(home / "Downloads", ec)) return home / "Downloads";
  return home;
}

// The script every page gets before its own scripts run. A call goes out as the JSON text of
// {page, id, cmd, args} (`page` a random token of this document, `id` its number in it; as text,
// so that the arguments keep the order of their keys) and its answer comes
// back as text through settle(page, id, text), which the native side calls with one fixed
// function body: the envelope {ok, value | error}, so that a rejection carries the native error
// value as it is. An answer for another document (one that came after a reload) is dropped.
// outline(pieces) tells the window what the page draws (rounded rectangles {x, y, width, height,
// radius} in the window's pixels): a see-through window that cannot be drawn see-through is cut
// to it.
std::string bridge_script(const std::string& label, bool composited) {
  return fmt::format(R"JS((() => {{
  const handlers = window.webkit.messageHandlers;
  const words = new Uint32Array(4);
  crypto.getRandomValues(words);
  const page = Array.from(words, (w) => w.toString(36)).join("-");
  const waiting = new Map();
  let next = 1;
  const call = (handler, message) => new Promise((resolve, reject) => {{
    const id = next++;
    waiting.set(id, {{ resolve, reject }});
    try {{
      handlers[handler].postMessage(JSON.stringify(Object.assign({{ page, id }}, message)));
    }} catch (error) {{
      waiting.delete(id);
      reject(error instanceof Error ? error.message : error);
    }}
  }});
  const settle = (to, id, text) => {{
    if (to !== page) return;
    const call = waiting.get(id);
    if (!call) return;
    waiting.delete(id);
    let answer;
    try {{
      answer = JSON.parse(text);
    }} catch (error) {{
      call.reject("the answer is not JSON");
      return;
    }}
    if (answer && answer.ok) call.resolve(answer.value);
    else call.reject(answer ? answer.error : "invoke failed");
  }};
  const bridge = {{
    label: {1},
    composited: {2},
    invoke(cmd, args) {{
      return call("{0}", {{ cmd: String(cmd), args: args === undefined ? {{}} : args }});
    }},
    outline(pieces) {{
      return call("{3}", {{ pieces }}).then(() => undefined);
    }},
  }};
  Object.defineProperty(bridge, "settle", {{ value: settle, writable: false, configurable: false, enumerable: false }});
  Object.defineProperty(window, "__PELZAN_BRIDGE__", {{ value: bridge, writable: false, configurable: false }});
}})();)JS",
                     kHandlerName, nlohmann::json(label).dump(), composited ? "true" : "false", kOutlineHandlerName);
}

// What the native side says to a page goes through a fixed function body, called with its
// arguments as data: WebKit carries them into the page's own JavaScriptCore machine, no script
// text is made per answer (every distinct script would be compiled and kept by the page), and no
// JavaScriptCore value or context is made in this process.
constexpr const char* kSettleBody =
    "const b = window.__PELZAN_BRIDGE__; if (b && typeof b.settle === 'function') b.settle(page, id, answer);";
constexpr const char* kCallbackBody =
    "const b = window.__PELZAN_BRIDGE__; if (b && typeof b.runCallback === 'function') "
    "b.runCallback(callback, JSON.parse(argument));";

// Calls `body` in the view's page with `arguments` (a{sv}, floating: taken). Nothing waits for
// its end.
void call_in_page(WebKitWebView* view, const char* body, GVariant* arguments) {
  webkit_web_view_call_async_javascript_function(view, body, -1, arguments, nullptr, nullptr, nullptr, nullptr,
                                                 nullptr);
}

// A window's road for answers to its page: the view while the window lives. Made, used and let go
// on the loop thread only; a reply function holds a weak reference to it with the page's token
// and the call's number, plain data, so that it may be copied and dropped on any thread.
class PageAnswers {
 public:
  explicit PageAnswers(WebKitWebView* view) : view_(view) {}
  PageAnswers(const PageAnswers&) = delete;
  PageAnswers& operator=(const PageAnswers&) = delete;

  // Settles the call `id` of the page `page` with the answer's envelope. A page that is gone
  // (reloaded, its window closed) ignores it.
  void settle(const std::string& page, double id, const std::string& envelope) {
    if (!view_) return;
    const bool text = g_utf8_validate(envelope.data(), static_cast<gssize>(envelope.size()), nullptr);
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&args, "{sv}", "page", g_variant_new_string(page.c_str()));
    g_variant_builder_add(&args, "{sv}", "id", g_variant_new_double(id));
    g_variant_builder_add(&args, "{sv}", "answer",
                          text ? g_variant_new_take_string(g_strndup(envelope.data(), envelope.size()))
                               : g_variant_new_string(R"({"ok":false,"error":"the answer is not UTF-8 text"})"));
    call_in_page(view_, kSettleBody, g_variant_builder_end(&args));
  }

  // Runs the page's callback `callback` with the JSON text `argument`.
  void run_callback(std::uint32_t callback, const std::string& argument) {
    if (!view_) return;
    if (!g_utf8_validate(argument.data(), static_cast<gssize>(argument.size()), nullptr)) {
      detail::log().warn("[framework] an event for callback {} is not UTF-8 text; not delivered", callback);
      return;
    }
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&args, "{sv}", "callback", g_variant_new_double(callback));
    g_variant_builder_add(&args, "{sv}", "argument", g_variant_new_take_string(g_strndup(argument.data(), argument.size())));
    call_in_page(view_, kCallbackBody, g_variant_builder_end(&args));
  }

  // The window goes: later answers go nowhere.
  void close() { view_ = nullptr; }

 private:
  WebKitWebView* view_;
};

// A page's message, read inside its handler: its JSON, the page's token and the call's number,
// and why it cannot be run, if it cannot.
struct PageCall {
  nlohmann::ordered_json message;
  std::string page;
  double id = 0;
  std::string refused;
};

// Nothing when the message names no page and call an answer could reach.
std::optional<PageCall> read_page_call(WebKitJavascriptResult* result) {
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  char* text = value && jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
  const std::string json = text ? text : "";
  g_free(text);
  PageCall call;
  // The envelope adds one level to the page's arguments. A message nested deeper is read only for
  // its top level, to answer it.
  if (json::nesting_within(json, json::kMaxNesting + 1)) {
    call.message = nlohmann::ordered_json::parse(json, nullptr, false);
  } else {
    using Event = nlohmann::ordered_json::parse_event_t;
    call.message = nlohmann::ordered_json::parse(
        json,
        [](int depth, Event event, nlohmann::ordered_json&) {
          return depth == 0 || (event != Event::object_start && event != Event::array_start);
        },
        false);
    call.refused = "invalid bridge message: nested deeper than " + std::to_string(json::kMaxNesting) + " levels";
  }
  if (call.message.is_discarded() || !call.message.is_object()) return std::nullopt;
  const auto page = call.message.find("page");
  const auto id = call.message.find("id");
  if (page == call.message.end() || !page->is_string() || id == call.message.end() || !id->is_number()) return std::nullopt;
  call.page = page->get<std::string>();
  call.id = id->get<double>();
  return call;
}

// The envelope of an error.
std::string error_envelope(std::string_view message) {
  return fmt::format(R"({{"ok":false,"error":{}}})", nlohmann::json(message).dump());
}

std::string envelope(const Answer& answer) {
  std::string body;
  if (answer.is_bytes()) {
    nlohmann::json arr = nlohmann::json::array();
    for (auto b : std::get<1>(answer.body)) arr.push_back(b);
    body = arr.dump();
  } else {
    body = answer.json().empty() ? "null" : answer.json();
  }
  return fmt::format(R"({{"ok":{},"{}":{}}})", answer.ok ? "true" : "false", answer.ok ? "value" : "error", body);
}

}  // namespace

struct GtkBackend::Impl {
  GtkOptions options;
  BackendHost* host = nullptr;
  std::shared_ptr<const AssetSource> assets;
  WebKitWebContext* web_context = nullptr;
  WebKitWebContext* bounded_context = nullptr;  // the windows' with bounded script memory
  WebKitWebsiteDataManager* website_data = nullptr;
  bool page_engine_looked_up = false;
  std::optional<std::filesystem::path> page_engine_dir;
  bool initialised = false;
  bool quit_requested = false;
  bool in_loop = false;
  std::atomic<bool> wake_pending{false};
  std::mutex wake_mutex;
  bool detached = false;
  std::string identifier;
  std::string product_name;
  // Live windows by label (dialog parents).
  std::map<std::string, GtkWindow*, std::less<>> windows;
  std::unique_ptr<ShortcutService> shortcuts;
  std::unique_ptr<NotificationService> notifications;
  std::unique_ptr<OpenerService> opener;
  std::unique_ptr<DialogService> dialogs;
  std::unique_ptr<DeepLinkService> deep_links;

  // Where work for the loop thread is posted: the host while one is attached. The services post
  // from other threads too (the tray's D-Bus filter runs on GDBus's worker), so what they hold is
  // this alone and never the back end: a back end whose last owner were such a thread would let
  // its GTK and WebKit objects go there.
  struct Outlet {
    std::mutex mutex;
    BackendHost* host = nullptr;
  };
  std::shared_ptr<Outlet> outlet = std::make_shared<Outlet>();

  static void post_to(Outlet& out, std::function<void(BackendHost&)> fn) {
    std::lock_guard lock(out.mutex);
    if (BackendHost* h = out.host) h->post([h, fn = std::move(fn)] { fn(*h); });
  }
  void post(std::function<void(BackendHost&)> fn) { post_to(*outlet, std::move(fn)); }

  // For the services: posts through whatever host is attached when the work is posted.
  gtk_detail::PostFn poster() {
    return [out = outlet](std::function<void(BackendHost&)> fn) { post_to(*out, std::move(fn)); };
  }

  bool composited() const {
    GdkScreen* screen = gdk_screen_get_default();
    return screen && gdk_screen_is_composited(screen);
  }

  static void serve(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const char* path = webkit_uri_scheme_request_get_path(request);
    std::optional<ResolvedAsset> asset;
    if (self->assets) asset = resolve_asset_request(*self->assets, path ? path : "/");
    if (!asset) {
      GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no page at %s", path ? path : "/");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    GBytes* bytes = g_bytes_new(asset->bytes.data(), asset->bytes.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->bytes.size()));
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, asset->mime_type.c_str());
    // Pages read the type from the headers too (fetch), not only the loader.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", asset->mime_type.c_str());
    soup_message_headers_append(headers, "Content-Length", std::to_string(asset->bytes.size()).c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  // A window's web context. Every window shares one, except those that ask for bounded script
  // memory: theirs is a context of its own whose web processes load the page engine extension.
  // Both have the same website data (local storage), scheme, security registrations, memory
  // limit, downloads and pages' language. Without the extension such a window shares the others'.
  WebKitWebContext* context_for(const WindowConfig& config) {
    const bool bounded = config.bounded_script_memory && page_engine();
    WebKitWebContext*& context = bounded ? bounded_context : web_context;
    if (!context) context = make_context(config.data_directory, bounded ? page_engine()->c_str() : nullptr);
    return context;
  }

  // The extension's folder, looked up once.
  const std::optional<std::filesystem::path>& page_engine() {
    if (!page_engine_looked_up) {
      page_engine_looked_up = true;
      if (auto folder = page_engine_folder(options.page_engine_directory)) {
        page_engine_dir = *folder;
      } else {
        detail::log().warn("[framework] the page engine extension is not loaded ({}): every page keeps the full "
                           "script engine",
                           folder.error());
      }
    }
    return page_engine_dir;
  }

  // The website data every context shares: in the back end's data folder, else in the first
  // window's, else in memory.
  WebKitWebsiteDataManager* website_data_for(const std::string& window_directory) {
    if (website_data) return website_data;
    const std::string dir = options.data_directory.empty() ? window_directory : options.data_directory;
    if (dir.empty()) {
      website_data = webkit_website_data_manager_new_ephemeral();
    } else {
      const std::string cache = dir + "/cache";
      website_data = webkit_website_data_manager_new("base-data-directory", dir.c_str(), "base-cache-directory",
                                                     cache.c_str(), nullptr);
    }
    return website_data;
  }

  WebKitWebContext* make_context(const std::string& window_directory, const char* extensions) {
    WebKitWebsiteDataManager* manager = website_data_for(window_directory);
    WebKitWebContext* context = nullptr;
    if (options.web_process_memory_limit_mb > 0) {
      WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
      webkit_memory_pressure_settings_set_memory_limit(pressure, options.web_process_memory_limit_mb);
      webkit_memory_pressure_settings_set_kill_threshold(pressure, 0);
      context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", manager,
                                                "memory-pressure-settings", pressure, nullptr));
      webkit_memory_pressure_settings_free(pressure);
    } else {
      context = webkit_web_context_new_with_website_data_manager(manager);
    }
    if (extensions) webkit_web_context_set_web_extensions_directory(context, extensions);
    // The pages are the application's own, served from memory: no cache of earlier pages or
    // their resources is worth the memory it holds for the whole run.
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    // The pages' language: WebKit's own reading of the locale hands them "C" under C.UTF-8.
    const std::string language = page_language_of_environment();
    const char* languages[] = {language.c_str(), nullptr};
    webkit_web_context_set_preferred_languages(context, languages);
    detail::log().debug("[framework] the pages' language: {}", language);
    webkit_web_context_register_uri_scheme(context, kAppScheme, &Impl::serve, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kAppScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAppScheme);
    g_signal_connect(context, "download-started", G_CALLBACK(&Impl::on_download_started), this);
    return context;
  }

  // The contexts and their website data go with the application.
  void drop_contexts() {
    for (WebKitWebContext** context : {&web_context, &bounded_context}) {
      if (!*context) continue;
      g_signal_handlers_disconnect_by_data(*context, this);
      g_object_unref(*context);
      *context = nullptr;
    }
    if (website_data) g_object_unref(website_data);
    website_data = nullptr;
  }

  // The window (label) showing a web view, when it is one of ours.
  std::optional<std::string> label_of(WebKitWebView* view) const {
    if (!view) return std::nullopt;
    GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
    for (const auto& [label, window] : windows)
      if (GTK_WIDGET(window) == top) return label;
    return std::nullopt;
  }

  // Every download starts here. A file an own page generated goes through the save dialog;
  // anything else is cancelled before it writes a byte.
  static void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const char* u = webkit_uri_request_get_uri(webkit_download_get_request(download));
    const std::string uri = u ? u : "";
    WebKitWebView* view = webkit_download_get_web_view(download);
    const char* page = view ? webkit_web_view_get_uri(view) : nullptr;
    const auto label = self->label_of(view);
    if (!label || !page || !is_own_uri(page) || !is_page_file_uri(uri) || !self->dialogs) {
      detail::log().warn("[window] download of {} refused", loggable_uri(uri));
      webkit_download_cancel(download);
      return;
    }
    auto* where = new std::pair<Impl*, std::string>(self, *label);
    g_signal_connect_data(download, "decide-destination", G_CALLBACK(&Impl::on_decide_destination), where,
                          [](gpointer p, GClosure*) { delete static_cast<std::pair<Impl*, std::string>*>(p); },
                          GConnectFlags{});
    g_signal_connect(download, "finished", G_CALLBACK(+[](WebKitDownload* d, gpointer) {
                       // A cancelled download finishes too, without a destination.
                       if (const char* dest = webkit_download_get_destination(d))
                         detail::log().info("[window] download saved to {}", dest);
                     }),
                     nullptr);
  }

  // Asks where to save with the save dialog (the suggested name in the Downloads folder); a
  // cancelled dialog drops the download.
  static gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer data) {
    auto* where = static_cast<std::pair<Impl*, std::string>*>(data);
    Impl* self = where->first;
    if (!self->dialogs) {
      webkit_download_cancel(download);
      return TRUE;
    }
    std::string name = suggested ? std::filesystem::path(suggested).filename().string() : "";
    if (name.empty() || name == "." || name == "..") name = "download";
    DialogRequest request;
    request.kind = DialogRequest::Kind::Save;
    request.default_path = (downloads_folder() / name).string();
    request.parent_window = where->second;
    g_object_ref(download);
    self->dialogs->show(request, [download](DialogAnswer answer) {
      if (answer.accepted && !answer.paths.empty()) {
        GError* error = nullptr;
        gchar* uri = g_filename_to_uri(answer.paths.front().c_str(), nullptr, &error);
        if (uri) {
          // The save dialog has already asked before replacing a file.
          webkit_download_set_allow_overwrite(download, TRUE);
          webkit_download_set_destination(download, uri);
          g_free(uri);
        } else {
          detail::log().warn("[window] cannot save a download to {}: {}", answer.paths.front(),
                             error ? error->message : "bad path");
          if (error) g_error_free(error);
          webkit_download_cancel(download);
        }
      } else {
        webkit_download_cancel(download);
      }
      g_object_unref(download);
    });
    return TRUE;
  }
};

namespace {

using Impl = GtkBackend::Impl;

class GtkWindowBackend;

struct Signals {
  GtkWindowBackend* self;
};

class GtkWindowBackend final : public WindowBackend {
 public:
  GtkWindowBackend(std::shared_ptr<Impl> impl, const WindowConfig& config) : impl_(std::move(impl)), label_(config.label) {
    window_ = GTK_WINDOW(gtk_window_new(unmanaged(config) ? GTK_WINDOW_POPUP : GTK_WINDOW_TOPLEVEL));
    g_object_ref_sink(window_);
    gtk_window_set_title(window_, config.title.c_str());
    // GTK sizes a window that is not resizable from its child's natural size and ignores
    // gtk_window_resize; the program's own resizes must hold, so the window stays resizable
    // for GTK and the window manager is told the size is fixed (minimum = maximum).
    gtk_window_set_resizable(window_, TRUE);
    fixed_size_ = !config.resizable;
    hint_size_ = {std::max(1, static_cast<int>(std::lround(config.inner_size.width))),
                  std::max(1, static_cast<int>(std::lround(config.inner_size.height)))};
    gtk_window_set_decorated(window_, config.decorations);
    gtk_window_set_keep_above(window_, config.always_on_top);
    always_on_top_ = config.always_on_top;
    gtk_window_set_skip_taskbar_hint(window_, config.skip_taskbar);
    gtk_window_set_skip_pager_hint(window_, config.skip_taskbar);
    gtk_window_set_accept_focus(window_, config.focusable);
    gtk_window_set_default_size(window_, static_cast<int>(std::lround(config.inner_size.width)),
                                static_cast<int>(std::lround(config.inner_size.height)));
    if (config.min_size) (void)set_min_size(Size{*config.min_size});
    else apply_size_hints();
    // Without a compositor an RGBA window shows whatever lay beneath it when it was mapped
    // (usually black): such a window is made solid instead.
    see_through_asked_ = config.transparent;
    transparent_ = config.transparent && impl_->composited();
    if (transparent_) {
      GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(window_));
      if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(GTK_WIDGET(window_), visual);
      gtk_widget_set_app_paintable(GTK_WIDGET(window_), TRUE);
    }

    ucm_ = webkit_user_content_manager_new();
    const std::string script = bridge_script(label_, impl_->composited());
    WebKitUserScript* user_script =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm_, user_script);
    webkit_user_script_unref(user_script);
    webkit_user_content_manager_register_script_message_handler(ucm_, kHandlerName);
    g_signal_connect(ucm_, "script-message-received::pelzan", G_CALLBACK(&on_message), this);
    webkit_user_content_manager_register_script_message_handler(ucm_, kOutlineHandlerName);
    g_signal_connect(ucm_, "script-message-received::pelzanOutline", G_CALLBACK(&on_outline), this);

    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl_->context_for(config),
                                         "user-content-manager", ucm_, nullptr));
    g_object_ref_sink(view_);
    answers_ = std::make_shared<PageAnswers>(view_);
    // Compositing keeps GL contexts and a buffer for each layer in the page's process, a
    // large share of its memory when GL is drawn in software. A window that asked to be
    // see-through but is drawn solid (no compositor on the screen) has no use for it: what it
    // draws over a solid backdrop is the same without it.
    const bool see_through_lost = config.transparent && !transparent_;
    if (!config.hardware_acceleration || see_through_lost)
      webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view_),
                                                       WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    if (transparent_) {
      GdkRGBA clear{0, 0, 0, 0};
      webkit_web_view_set_background_color(view_, &clear);
    } else if (config.background_color) {
      (void)set_background_color(config.background_color);
    }
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

    g_signal_connect(window_, "delete-event", G_CALLBACK(&on_delete), this);
    g_signal_connect(window_, "focus-in-event", G_CALLBACK(&on_focus_in), this);
    g_signal_connect(window_, "focus-out-event", G_CALLBACK(&on_focus_out), this);
    g_signal_connect(window_, "configure-event", G_CALLBACK(&on_configure), this);
    g_signal_connect(window_, "map-event", G_CALLBACK(&on_map), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(&on_load_changed), this);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&on_decide_policy), this);
    g_signal_connect(view_, "permission-request", G_CALLBACK(&on_permission), this);
    g_signal_connect(view_, "query-permission-state", G_CALLBACK(&on_query_permission), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&on_web_process_terminated), this);

    impl_->windows[label_] = window_;
    gtk_widget_realize(GTK_WIDGET(window_));
    focusable_ = config.focusable;
    apply_focus_protocol();
    // A compositing manager that starts or stops changes whether the window must be cut to its
    // outline.
    if (see_through_asked_) {
      screen_ = GDK_SCREEN(g_object_ref(gtk_widget_get_screen(GTK_WIDGET(window_))));
      g_signal_connect(screen_, "composited-changed", G_CALLBACK(&on_composited_changed), this);
    }
    if (config.position) (void)set_position(*config.position);
    else if (config.center) gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
    webkit_web_view_load_uri(view_, page_uri(config.url).c_str());
  }

  ~GtkWindowBackend() override { destroy(); }

  // --- visibility and focus
  BackendResult<void> show(bool take_focus) override {
    if (!window_) return gone();
    load_left_page("its window is shown");
    gtk_window_set_focus_on_map(window_, take_focus);
    gtk_widget_show_all(GTK_WIDGET(window_));
    // A window shown again maps where it stood before it was hidden, whatever move came in
    // between: the move is asked for again, now of the mapped window.
    if (pending_ && pending_->position) gtk_window_move(window_, pending_->position->first, pending_->position->second);
    if (take_focus) gtk_window_present(window_);
    return {};
  }
  BackendResult<void> hide() override {
    if (!window_) return gone();
    gtk_widget_hide(GTK_WIDGET(window_));
    return {};
  }
  void destroy() override {
    if (!window_) return;
    if (auto it = impl_->windows.find(label_); it != impl_->windows.end() && it->second == window_)
      impl_->windows.erase(it);
    g_signal_handlers_disconnect_by_data(window_, this);
    g_signal_handlers_disconnect_by_data(view_, this);
    g_signal_handlers_disconnect_by_data(ucm_, this);
    if (screen_) {
      g_signal_handlers_disconnect_by_data(screen_, this);
      g_object_unref(screen_);
      screen_ = nullptr;
    }
    webkit_user_content_manager_unregister_script_message_handler(ucm_, kHandlerName);
    webkit_user_content_manager_unregister_script_message_handler(ucm_, kOutlineHandlerName);
    answers_->close();
    gtk_widget_destroy(GTK_WIDGET(window_));
    g_object_unref(view_);
    g_object_unref(window_);
    g_object_unref(ucm_);
    window_ = nullptr;
    view_ = nullptr;
    ucm_ = nullptr;
  }
  BackendResult<void> set_focus() override {
    if (!window_) return gone();
    gtk_window_present(window_);
    return {};
  }
  BackendResult<void> set_focusable(bool focusable) override {
    if (!window_) return gone();
    gtk_window_set_accept_focus(window_, focusable);
    focusable_ = focusable;
    apply_focus_protocol();
    return {};
  }
  BackendResult<bool> is_visible() override {
    if (!window_) return gone();
    return static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(window_)));
  }
  BackendResult<bool> is_focused() override {
    if (!window_) return gone();
    return static_cast<bool>(gtk_window_is_active(window_));
  }
  BackendResult<bool> is_minimized() override { return state_has(GDK_WINDOW_STATE_ICONIFIED); }
  BackendResult<void> minimize() override { return with([](GtkWindow* w) { gtk_window_iconify(w); }); }
  BackendResult<void> unminimize() override { return with([](GtkWindow* w) { gtk_window_deiconify(w); }); }
  BackendResult<bool> is_maximized() override {
    if (!window_) return gone();
    return static_cast<bool>(gtk_window_is_maximized(window_));
  }
  BackendResult<void> maximize() override { return with([](GtkWindow* w) { gtk_window_maximize(w); }); }
  BackendResult<void> unmaximize() override { return with([](GtkWindow* w) { gtk_window_unmaximize(w); }); }
  BackendResult<bool> is_fullscreen() override { return state_has(GDK_WINDOW_STATE_FULLSCREEN); }
  BackendResult<void> set_fullscreen(bool on) override {
    return with([on](GtkWindow* w) { on ? gtk_window_fullscreen(w) : gtk_window_unfullscreen(w); });
  }
  BackendResult<bool> is_always_on_top() override {
    if (!window_) return gone();
    return always_on_top_;
  }
  BackendResult<void> set_always_on_top(bool on) override {
    always_on_top_ = on;
    return with([on](GtkWindow* w) { gtk_window_set_keep_above(w, on); });
  }
  BackendResult<void> set_skip_taskbar(bool skip) override {
    return with([skip](GtkWindow* w) {
      gtk_window_set_skip_taskbar_hint(w, skip);
      gtk_window_set_skip_pager_hint(w, skip);
    });
  }
  BackendResult<bool> is_decorated() override {
    if (!window_) return gone();
    return static_cast<bool>(gtk_window_get_decorated(window_));
  }
  BackendResult<void> set_decorations(bool on) override {
    return with([on](GtkWindow* w) { gtk_window_set_decorated(w, on); });
  }
  BackendResult<bool> is_resizable() override {
    if (!window_) return gone();
    return !fixed_size_;
  }
  BackendResult<void> set_resizable(bool on) override {
    if (!window_) return gone();
    if (!on) gtk_window_get_size(window_, &hint_size_.first, &hint_size_.second);
    fixed_size_ = !on;
    apply_size_hints();
    return {};
  }
  BackendResult<std::string> title() override {
    if (!window_) return gone();
    const char* t = gtk_window_get_title(window_);
    return std::string(t ? t : "");
  }
  BackendResult<void> set_title(const std::string& title) override {
    return with([&title](GtkWindow* w) { gtk_window_set_title(w, title.c_str()); });
  }

  // --- geometry: GTK works in application pixels, the interface in physical ones
  BackendResult<PhysicalSize> inner_size() override {
    if (!window_) return gone();
    int w = 0, h = 0;
    gtk_window_get_size(window_, &w, &h);
    return PhysicalSize{scaled_u(w), scaled_u(h)};
  }
  BackendResult<PhysicalSize> outer_size() override {
    if (!window_) return gone();
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window_));
    if (!gw) return inner_size();
    GdkRectangle r{};
    gdk_window_get_frame_extents(gw, &r);
    if (const auto pending = pending_part(&Pending::size)) {
      // The frame around the size asked for: what the window manager draws stays as it is.
      const auto [frame_w, frame_h] = frame_thickness(gw);
      return PhysicalSize{scaled_u(pending->first + frame_w), scaled_u(pending->second + frame_h)};
    }
    return PhysicalSize{scaled_u(r.width), scaled_u(r.height)};
  }
  BackendResult<void> set_size(const Size& size) override {
    if (!window_) return gone();
    const double s = scale();
    auto p = to_physical(size, s);
    const int w = std::max(1, static_cast<int>(std::lround(p.width / s)));
    const int h = std::max(1, static_cast<int>(std::lround(p.height / s)));
    // GTK holds a resize to the size hints: a fixed size moves with the program's request.
    if (fixed_size_) {
      hint_size_ = {w, h};
      apply_size_hints();
    }
    gtk_window_resize(window_, w, h);
    ask().size = std::pair{w, h};
    return {};
  }
  BackendResult<void> set_min_size(const std::optional<Size>& size) override {
    if (!window_) return gone();
    min_size_.reset();
    if (size) {
      const double s = scale();
      auto p = to_physical(*size, s);
      min_size_ = std::pair{static_cast<int>(std::lround(p.width / s)), static_cast<int>(std::lround(p.height / s))};
    }
    apply_size_hints();
    return {};
  }
  BackendResult<PhysicalPosition> inner_position() override {
    if (!window_) return gone();
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window_));
    if (!gw) return outer_position();
    int x = 0, y = 0;
    gdk_window_get_origin(gw, &x, &y);
    return PhysicalPosition{scaled(x), scaled(y)};
  }
  BackendResult<PhysicalPosition> outer_position() override {
    if (!window_) return gone();
    if (const auto pending = pending_part(&Pending::position))
      return PhysicalPosition{scaled(pending->first), scaled(pending->second)};
    int x = 0, y = 0;
    gtk_window_get_position(window_, &x, &y);
    return PhysicalPosition{scaled(x), scaled(y)};
  }
  BackendResult<void> set_position(const Position& position) override {
    if (!window_) return gone();
    const double s = scale();
    auto p = to_physical(position, s);
    const int x = static_cast<int>(std::lround(p.x / s)), y = static_cast<int>(std::lround(p.y / s));
    gtk_window_move(window_, x, y);
    ask().position = std::pair{x, y};
    placed_ = std::pair{static_cast<int>(std::lround(p.x)), static_cast<int>(std::lround(p.y))};
    if (gtk_widget_get_mapped(GTK_WIDGET(window_))) place_on_desktop();
    return {};
  }
  BackendResult<double> scale_factor() override {
    if (!window_) return gone();
    return scale();
  }
  BackendResult<void> start_dragging() override {
    if (!window_) return gone();
    GdkDisplay* display = gdk_display_get_default();
    GdkSeat* seat = gdk_display_get_default_seat(display);
    GdkDevice* pointer = gdk_seat_get_pointer(seat);
    int x = 0, y = 0;
    GdkModifierType mask{};
    gdk_window_get_device_position(gdk_get_default_root_window(), pointer, &x, &y, &mask);
    gtk_window_begin_move_drag(window_, 1, x, y, GDK_CURRENT_TIME);
    return {};
  }
  BackendResult<void> set_ignore_cursor_events(bool ignore) override {
    if (!window_) return gone();
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window_));
    if (!gw) return std::unexpected(std::string("window not realised"));
    if (ignore) {
      cairo_region_t* empty = cairo_region_create();
      gdk_window_input_shape_combine_region(gw, empty, 0, 0);
      cairo_region_destroy(empty);
    } else {
      gdk_window_input_shape_combine_region(gw, nullptr, 0, 0);
    }
    return {};
  }
  BackendResult<void> set_background_color(const std::optional<Color>& color) override {
    if (!view_) return gone();
    Color c = color.value_or(transparent_ ? Color::transparent() : Color{255, 255, 255, 255});
    // A see-through colour on a window that cannot be see-through: the solid default instead.
    if (!transparent_ && c.a < 255) c = Color{255, 255, 255, 255};
    GdkRGBA rgba{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0};
    webkit_web_view_set_background_color(view_, &rgba);
    return {};
  }
  BackendResult<NativeHandle> native_handle() override {
    if (!window_) return gone();
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window_));
    if (!gw || !GDK_IS_X11_WINDOW(gw)) return std::unexpected(std::string("no X11 window"));
    return NativeHandle{NativeHandle::Kind::X11, static_cast<std::uint64_t>(gdk_x11_window_get_xid(gw))};
  }

  // --- the page
  BackendResult<std::string> url() override {
    if (!view_) return gone();
    const char* u = webkit_web_view_get_uri(view_);
    return std::string(u ? u : "");
  }
  BackendResult<void> navigate(const std::string& url) override {
    if (!view_) return gone();
    forget_deaths();
    webkit_web_view_load_uri(view_, page_uri(url).c_str());
    return {};
  }
  BackendResult<void> reload() override {
    if (!view_) return gone();
    forget_deaths();
    webkit_web_view_reload(view_);
    return {};
  }
  BackendResult<void> eval(const std::string& script) override {
    if (!view_) return gone();
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
    return {};
  }
  void call_page_callback(std::uint32_t callback, const std::string& json_argument) override {
    if (answers_) answers_->run_callback(callback, json_argument);
  }

 private:
  static BackendResult<void> gone_void() { return std::unexpected(std::string("window destroyed")); }
  std::unexpected<std::string> gone() const { return std::unexpected(fmt::format("window {} destroyed", label_)); }

  template <class F>
  BackendResult<void> with(F&& f) {
    if (!window_) return gone();
    f(window_);
    return {};
  }
  BackendResult<bool> state_has(GdkWindowState flag) {
    if (!window_) return gone();
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window_));
    return gw && (gdk_window_get_state(gw) & flag) != 0;
  }
  double scale() const { return window_ ? static_cast<double>(gtk_widget_get_scale_factor(GTK_WIDGET(window_))) : 1.0; }

  // A size or position the program asked for reaches the X server only after GTK's next layout
  // and the window manager's answer; until the server has it (or for five seconds at most, in
  // case the window manager placed the window elsewhere) reads answer what was asked for, so that a
  // step right after a resize or move starts from there and not from the old geometry. Position
  // and size are asked for together and held together: GTK sends a move of a mapped window at
  // once and its resize later, so the server passes through the new position with the old size
  // (or the reverse), and a read that took one part from the server and the other as asked
  // would place a panel by its bottom edge wrongly.
  struct Pending {
    std::optional<std::pair<int, int>> position, size;
    std::chrono::steady_clock::time_point asked;
  };
  // Long enough for a loaded machine, whose X server and loop thread wait for the processor
  // too: a second was seen to run out between a shrink and the step after it.
  static constexpr auto kPendingAtMost = std::chrono::seconds(5);
  Pending& ask() {
    if (!pending_) pending_.emplace();
    pending_->asked = std::chrono::steady_clock::now();
    return *pending_;
  }
  std::optional<std::pair<int, int>> pending_part(std::optional<std::pair<int, int>> Pending::*part) {
    if (pending_ && std::chrono::steady_clock::now() - pending_->asked > kPendingAtMost) pending_.reset();
    if (!pending_) return std::nullopt;
    return (*pending_).*part;
  }
  // Done once the server has all that was asked, read from the server now: a configure event
  // may tell of a geometry the window had before the last request.
  void confirm_pending() {
    if (!pending_) return;
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window_));
    if (!gw) return;
    int x = 0, y = 0, w = 0, h = 0;
    gtk_window_get_position(window_, &x, &y);
    gdk_window_get_geometry(gw, nullptr, nullptr, &w, &h);
    const bool placed = !pending_->position || *pending_->position == std::pair{x, y};
    const bool sized = !pending_->size || *pending_->size == std::pair{w, h};
    if (placed && sized) pending_.reset();
  }

  // The window manager's frame (left + right, top + bottom) as it announces it in
  // _NET_FRAME_EXTENTS, none without it. Read on its own, not as the frame extents less GDK's
  // size of the window: GDK learns a new size only when it handles the configure event, while
  // the extents come from the server, which may already have the new size.
  std::pair<int, int> frame_thickness(GdkWindow* gw) const {
    Display* dpy = gdk_x11_display_get_xdisplay(gdk_window_get_display(gw));
    const Atom extents = gdk_x11_get_xatom_by_name_for_display(gdk_window_get_display(gw), "_NET_FRAME_EXTENTS");
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::pair<int, int> frame{0, 0};
    if (XGetWindowProperty(dpy, gdk_x11_window_get_xid(gw), extents, 0, 4, False, XA_CARDINAL, &type, &format, &count,
                           &after, &data) == Success &&
        type == XA_CARDINAL && format == 32 && count == 4) {
      const auto* v = reinterpret_cast<const long*>(data);
      const int s = std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(window_)));
      frame = {static_cast<int>((v[0] + v[1]) / s), static_cast<int>((v[2] + v[3]) / s)};
    }
    if (data) XFree(data);
    return frame;
  }

  // A fixed size: minimum = maximum = the size last asked for; otherwise the minimum size, if any.
  // Widened to hold a size the window manager imposed beyond them (see take_imposed_size).
  void apply_size_hints() {
    GdkGeometry g{};
    GdkWindowHints mask{};
    if (fixed_size_) {
      g.min_width = g.max_width = hint_size_.first;
      g.min_height = g.max_height = hint_size_.second;
      mask = static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE);
    } else if (min_size_) {
      g.min_width = min_size_->first;
      g.min_height = min_size_->second;
      mask = GDK_HINT_MIN_SIZE;
    }
    if (imposed_size_ && mask) {
      g.min_width = std::min(g.min_width, imposed_size_->first);
      g.min_height = std::min(g.min_height, imposed_size_->second);
      if (fixed_size_) {
        g.max_width = std::max(g.max_width, imposed_size_->first);
        g.max_height = std::max(g.max_height, imposed_size_->second);
      }
    }
    gtk_window_set_geometry_hints(window_, nullptr, &g, mask);
  }

  // Whether a size of the window lies outside the size hints the program set.
  bool outside_size_hints(int w, int h) const {
    if (fixed_size_) return std::pair{w, h} != hint_size_;
    return min_size_ && (w < min_size_->first || h < min_size_->second);
  }

  // A tiling window manager (sway, i3) gives a window the size of its tile whatever its size
  // hints say, and leaves GTK's request for a size within them unanswered, without even the
  // configure event a refused request should bring: GTK holds every redraw of the window until
  // that answer comes, so a window tiled narrower than its minimum when it is first shown stays
  // black until its size changes again. The size the window manager imposed stands: the hints
  // are widened to hold it before GTK lays the window out for it, so GTK asks for nothing; they
  // are whole again once the window manager gives a size within them.
  void take_imposed_size(int w, int h) {
    if (outside_size_hints(w, h)) {
      if (imposed_size_ == std::pair{w, h}) return;
      if (!imposed_size_)
        detail::log().info("[window] {}: the window manager sized it {}x{}, outside its size hints; that size stands",
                           label_, w, h);
      imposed_size_ = std::pair{w, h};
    } else if (imposed_size_) {
      imposed_size_.reset();
    } else {
      return;
    }
    apply_size_hints();
  }
  std::int32_t scaled(int v) const { return static_cast<std::int32_t>(std::lround(v * scale())); }
  std::uint32_t scaled_u(int v) const { return static_cast<std::uint32_t>(std::max(0L, std::lround(v * scale()))); }

  Origin origin() const {
    const char* u = view_ ? webkit_web_view_get_uri(view_) : nullptr;
    std::string uri = u ? u : "";
    if (uri.empty() || is_own_uri(uri)) return Origin{Origin::Kind::Local, uri};
    return Origin::remote(uri);
  }

  static void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* self = static_cast<GtkWindowBackend*>(data);
    auto call = read_page_call(result);
    if (!call) {
      detail::log().warn("[framework] {}: a page message without its call's number was dropped", self->label_);
      return;
    }
    auto fail = [&](const std::string& message) { self->answers_->settle(call->page, call->id, error_envelope(message)); };
    if (!call->refused.empty()) return fail(call->refused);
    nlohmann::ordered_json& message = call->message;
    if (!message.contains("cmd") || !message["cmd"].is_string()) return fail("invalid bridge message");
    nlohmann::ordered_json args = message.contains("args") ? message["args"] : nlohmann::ordered_json::object();
    if (args.is_null()) args = nlohmann::ordered_json::object();
    if (!self->impl_->host) return fail("the application is not running");
    // Nothing of WebKit's is kept: the message's value and its context are let go when this
    // handler returns. The host calls the reply function once on the loop thread, whatever thread
    // answered, and may drop its copies anywhere.
    PageMessage m;
    m.window_label = self->label_;
    m.webview_label = self->label_;
    m.origin = self->origin();
    m.command = message["cmd"].get<std::string>();
    m.payload = Payload::from_json(args);
    m.reply = [answers = std::weak_ptr<PageAnswers>(self->answers_), page = std::move(call->page),
               id = call->id](Answer answer) {
      if (auto road = answers.lock()) road->settle(page, id, envelope(answer));
    };
    self->impl_->host->page_message(std::move(m));
  }

  // The page's outline: kept, and the window cut to it when it must be.
  static void on_outline(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* self = static_cast<GtkWindowBackend*>(data);
    auto call = read_page_call(result);
    if (!call) return;
    auto answer = [&](const std::string& envelope) { self->answers_->settle(call->page, call->id, envelope); };
    if (!self->see_through_asked_) return answer(error_envelope("an opaque window has no outline"));
    if (!call->refused.empty()) return answer(error_envelope(call->refused));
    auto pieces = parse_outline(call->message.contains("pieces") ? call->message["pieces"].dump() : "null");
    if (!pieces) {
      detail::log().warn("[window] {}: outline refused: {}", self->label_, pieces.error());
      return answer(error_envelope(pieces.error()));
    }
    self->outline_ = std::move(*pieces);
    self->apply_outline();
    answer(R"({"ok":true,"value":null})");
  }
  // A window that must never take the keyboard focus says so in both ways ICCCM has: the input
  // hint false (GTK's accept-focus) and no WM_TAKE_FOCUS among its protocols. GDK offers
  // WM_TAKE_FOCUS on every toplevel, and a window with the input hint false that offers it is a
  // "locally active" one, which a window manager may still focus by that message: sway (and the
  // other wlroots compositors through Xwayland) focuses such a window when it maps and ignores
  // _NET_WM_USER_TIME 0, while a window with neither ("no input") is left unfocused. Openbox, xfwm4
  // and the others already leave it alone for the input hint. The protocols are rewritten on the
  // X window itself, before it is first mapped and whenever the window is made focusable again.
  void apply_focus_protocol() {
    if (!window_) return;
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window_));
    if (!gw || !GDK_IS_X11_WINDOW(gw)) return;
    GdkDisplay* gd = gdk_window_get_display(gw);
    Display* dpy = gdk_x11_display_get_xdisplay(gd);
    const ::Window xid = gdk_x11_window_get_xid(gw);
    const Atom take_focus = gdk_x11_get_xatom_by_name_for_display(gd, "WM_TAKE_FOCUS");
    Atom* current = nullptr;
    int count = 0;
    std::vector<Atom> protocols;
    if (XGetWMProtocols(dpy, xid, &current, &count) != 0 && current) {
      protocols.assign(current, current + count);
      XFree(current);
    }
    const auto found = std::find(protocols.begin(), protocols.end(), take_focus);
    if (focusable_ == (found != protocols.end())) return;
    if (focusable_) protocols.push_back(take_focus);
    else protocols.erase(found);
    XSetWMProtocols(dpy, xid, protocols.data(), static_cast<int>(protocols.size()));
    XFlush(dpy);
  }

  // Weston's window manager for Xwayland reads neither the input hint nor WM_TAKE_FOCUS: it
  // activates every window it manages when that window maps, and it tells a window it leaves
  // alone by the override-redirect attribute the window was created with. There a window that
  // must never take the focus is made unmanaged from the start (a GTK popup window), which no
  // window manager focuses and weston keeps above the managed ones. Everywhere else the hints of
  // apply_focus_protocol hold, and the window stays managed.
  static bool unmanaged(const WindowConfig& config) {
    if (config.focusable) return false;
    GdkDisplay* gd = gdk_display_get_default();
    if (!gd || !GDK_IS_X11_DISPLAY(gd)) return false;
    const std::string wm = window_manager_name(gd);
    if (wm != "Weston WM") return false;
    detail::log().info("[window] {}: left unmanaged, as {} would give it the focus", config.label, wm);
    return true;
  }

  // The desktop is asked to put the window where it was last moved (see GtkOptions).
  void place_on_desktop() {
    if (!placed_ || !impl_->options.place_window) return;
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window_));
    if (!gw || !GDK_IS_X11_WINDOW(gw)) return;
    impl_->options.place_window(gdk_x11_window_get_xid(gw), placed_->first, placed_->second);
  }
  static gboolean on_map(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<GtkWindowBackend*>(data)->place_on_desktop();
    return FALSE;
  }

  static void on_composited_changed(GdkScreen*, gpointer data) { static_cast<GtkWindowBackend*>(data)->apply_outline(); }

  // Without a compositor the window's pixels are opaque everywhere, so the window is cut to what
  // the page draws (the X Shape extension); drawn see-through, it is whole. A window that was made
  // solid stays cut after a compositor appears: it has no see-through pixels to show. The shape is
  // set on the X window itself: GDK's own shape of a toplevel that is already mapped does not
  // reach the server, and GDK leaves a shape it did not set alone.
  void apply_outline() {
    if (!window_) return;
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window_));
    if (!gw || !GDK_IS_X11_WINDOW(gw)) return;
    Display* dpy = gdk_x11_display_get_xdisplay(gdk_window_get_display(gw));
    const ::Window xid = gdk_x11_window_get_xid(gw);
    const bool cut = outline_ && !(transparent_ && impl_->composited());
    if (!cut) {
      if (shaped_) XShapeCombineMask(dpy, xid, ShapeBounding, 0, 0, 0, ShapeSet);
      shaped_ = false;
      return;
    }
    // The bands of overlapping pieces joined into one region, then in the server's pixels.
    cairo_region_t* region = cairo_region_create();
    for (const PixelRect& band : outline_rectangles(*outline_)) {
      const cairo_rectangle_int_t r{band.x, band.y, band.width, band.height};
      cairo_region_union_rectangle(region, &r);
    }
    const int s = std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(window_)));
    const auto to_short = [](long v) { return static_cast<short>(std::clamp<long>(v, -32768, 32767)); };
    std::vector<XRectangle> rects;
    for (int i = 0, n = cairo_region_num_rectangles(region); i < n; ++i) {
      cairo_rectangle_int_t r;
      cairo_region_get_rectangle(region, i, &r);
      const short x0 = to_short(long{r.x} * s), y0 = to_short(long{r.y} * s);
      const short x1 = to_short((long{r.x} + r.width) * s), y1 = to_short((long{r.y} + r.height) * s);
      if (x1 > x0 && y1 > y0)
        rects.push_back(XRectangle{x0, y0, static_cast<unsigned short>(x1 - x0), static_cast<unsigned short>(y1 - y0)});
    }
    cairo_region_destroy(region);
    XShapeCombineRectangles(dpy, xid, ShapeBounding, 0, 0, rects.data(), static_cast<int>(rects.size()), ShapeSet,
                            YXBanded);
    XFlush(dpy);
    shaped_ = true;
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<GtkWindowBackend*>(data);
    std::string label = self->label_;
    self->impl_->post([label](BackendHost& h) { h.close_requested(label); });
    return TRUE;
  }
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<GtkWindowBackend*>(data);
    std::string label = self->label_;
    self->impl_->post([label](BackendHost& h) { h.window_event(label, WindowEvent::focused(true)); });
    return FALSE;
  }
  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<GtkWindowBackend*>(data);
    std::string label = self->label_;
    self->impl_->post([label](BackendHost& h) { h.window_event(label, WindowEvent::focused(false)); });
    return FALSE;
  }
  // Runs before GTK's own handler, which lays the window out for the new size.
  static gboolean on_configure(GtkWidget*, GdkEventConfigure* e, gpointer data) {
    auto* self = static_cast<GtkWindowBackend*>(data);
    const PhysicalPosition pos{self->scaled(e->x), self->scaled(e->y)};
    const PhysicalSize size{self->scaled_u(e->width), self->scaled_u(e->height)};
    const std::string label = self->label_;
    self->confirm_pending();
    // While a size the program asked for is on its way, the window manager has not answered yet.
    if (!self->pending_part(&Pending::size)) self->take_imposed_size(e->width, e->height);
    if (!self->last_pos_ || !(*self->last_pos_ == pos)) {
      self->last_pos_ = pos;
      self->impl_->post([label, pos](BackendHost& h) { h.window_event(label, WindowEvent::moved(pos)); });
    }
    if (!self->last_size_ || !(*self->last_size_ == size)) {
      self->last_size_ = size;
      self->impl_->post([label, size](BackendHost& h) { h.window_event(label, WindowEvent::resized(size)); });
    }
    return FALSE;
  }
  // A page whose process died shows its last frame and answers nothing: it is loaded again.
  // Only a page that dies again and again (more than kDeathsLoadedAgain times within kDeathSpan:
  // a process that dies on every load) is left as it is, so that it cannot keep the window and
  // the machine busy; it is loaded again when the window is next shown.
  static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                        gpointer data) {
    auto* self = static_cast<GtkWindowBackend*>(data);
    const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "it crashed"
                      : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "it exceeded its memory limit"
                                                                           : "it was ended";
    const std::string label = self->label_;
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) {
      detail::log().info("[framework] the page of window {} ended: {}", self->label_, why);
      self->impl_->post([label](BackendHost& h) { h.page_process_ended(label, false); });
      return;
    }
    const auto now = std::chrono::steady_clock::now();
    self->deaths_.push_back(now);
    while (!self->deaths_.empty() && now - self->deaths_.front() > kDeathSpan) self->deaths_.pop_front();
    const bool load_again = self->deaths_.size() <= kDeathsLoadedAgain;
    // What the dead page had started is ended first, before anything reloads it.
    self->impl_->post([label, load_again](BackendHost& h) { h.page_process_ended(label, !load_again); });
    if (!load_again) {
      self->page_left_ = true;
      detail::log().error(
          "[framework] the page of window {} ended: {}; it ended {} times within {} s and is not loaded again until "
          "the window is shown again",
          self->label_, why, self->deaths_.size(), std::chrono::duration_cast<std::chrono::seconds>(kDeathSpan).count());
      return;
    }
    detail::log().error("[framework] the page of window {} ended: {}; loading it again", self->label_, why);
    webkit_web_view_reload(view);
  }

  // A page loaded anew (asked for, or after it was left) starts with a clean count of deaths.
  void forget_deaths() {
    page_left_ = false;
    deaths_.clear();
  }

  // A page left after it died again and again is loaded again, with a clean count.
  void load_left_page(std::string_view why) {
    if (!page_left_ || !view_) return;
    forget_deaths();
    detail::log().info("[framework] the page of window {} is loaded again: {}", label_, why);
    webkit_web_view_reload(view_);
  }

  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<GtkWindowBackend*>(data);
    if (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_FINISHED) return;
    const char* u = webkit_web_view_get_uri(view);
    PageLoadEvent e{event == WEBKIT_LOAD_STARTED ? PageLoadEvent::Phase::Started : PageLoadEvent::Phase::Finished,
                    u ? u : ""};
    const std::string label = self->label_;
    self->impl_->post([label, e](BackendHost& h) { h.page_load(label, e); });
    if (event == WEBKIT_LOAD_FINISHED && webkit_web_view_get_context(view) == self->impl_->bounded_context)
      log_page_engine(view, label);
  }
  // Logs whether the page's process collects its whole script heap each time, as the page engine
  // extension tells it.
  static void log_page_engine(WebKitWebView* view, const std::string& label) {
    const auto told = +[](GObject* source, GAsyncResult* result, gpointer data) {
      const std::unique_ptr<std::string> window(static_cast<std::string*>(data));
      GError* error = nullptr;
      WebKitUserMessage* reply = webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(source), result, &error);
      GVariant* options = reply ? webkit_user_message_get_parameters(reply) : nullptr;
      gboolean generations = TRUE;
      if (options && g_variant_is_of_type(options, G_VARIANT_TYPE("a{sb}")) &&
          g_variant_lookup(options, "useGenerationalGC", "b", &generations) && !generations)
        detail::log().info("[framework] {}: its page's script heap is collected whole each time", *window);
      else
        detail::log().warn("[framework] {}: its page's script heap is collected by generations ({})", *window,
                           error ? error->message : "the extension did not take");
      if (error) g_error_free(error);
      if (reply) g_object_unref(reply);
    };
    webkit_web_view_send_message_to_page(view, webkit_user_message_new(kPageEngineMessage, nullptr), nullptr, told,
                                         new std::string(label));
  }
  // Pages stay on the application's own origin; anything else is refused, and an http, https or
  // mailto address opens in the system browser. A file an own page generated (an object or data
  // address) becomes a download instead.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
    auto* self = static_cast<GtkWindowBackend*>(data);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
      return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* u = webkit_uri_request_get_uri(request);
    const std::string uri = u ? u : "";
    if (is_own_uri(uri) && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_page_file_uri(uri) && self->origin().is_local()) {
      detail::log().info("[window] {}: download of {}", self->label_, loggable_uri(uri));
      webkit_policy_decision_download(decision);
      return TRUE;
    }
    webkit_policy_decision_ignore(decision);
    // Logged by scheme and host alone: the rest of the address may carry a sign-in code.
    if (!opens_in_system_browser(uri) || !self->impl_->opener) {
      detail::log().info("[window] {}: {}", self->label_, refused_navigation_text(uri, false));
    } else if (auto opened = self->impl_->opener->open_url(uri, std::nullopt); opened) {
      detail::log().info("[window] {}: {}", self->label_, refused_navigation_text(uri, true));
    } else {
      detail::log().warn("[window] {}: {}; the system browser could not be started: {}", self->label_,
                         refused_navigation_text(uri, false), opened.error());
    }
    return TRUE;
  }
  // The microphone is granted to the application's own pages only.
  static PagePermission permission_kind(WebKitPermissionRequest* request) {
    if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
      auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
      const bool audio = webkit_user_media_permission_is_for_audio_device(media);
      const bool video = webkit_user_media_permission_is_for_video_device(media);
      if (audio && video) return PagePermission::MicrophoneAndCamera;
      if (audio) return PagePermission::Microphone;
      if (video) return PagePermission::Camera;
      return PagePermission::Other;
    }
    if (WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request)) return PagePermission::ClipboardRead;
    return PagePermission::Other;
  }

  // navigator.permissions.query() answers what a request would get: granted for what the own
  // pages are given, denied for the rest of what the prompt decides. Without it WebKit answers
  // "prompt", and a page would have to open the microphone to learn that it may.
  static gboolean on_query_permission(WebKitWebView*, WebKitPermissionStateQuery* query, gpointer data) {
    auto* self = static_cast<GtkWindowBackend*>(data);
    const char* name = webkit_permission_state_query_get_name(query);
    const std::string_view feature = name ? name : "";
    PagePermission kind = PagePermission::Other;
    if (feature == "microphone") kind = PagePermission::Microphone;
    else if (feature == "camera") kind = PagePermission::Camera;
    else if (feature == "clipboard-read") kind = PagePermission::ClipboardRead;
    else return FALSE;  // not one the prompt decides: WebKit's own answer
    webkit_permission_state_query_finish(query, grants_page_permission(self->origin().is_local(), kind)
                                                    ? WEBKIT_PERMISSION_STATE_GRANTED
                                                    : WEBKIT_PERMISSION_STATE_DENIED);
    return TRUE;
  }

  static gboolean on_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer data) {
    auto* self = static_cast<GtkWindowBackend*>(data);
    if (grants_page_permission(self->origin().is_local(), permission_kind(request))) {
      webkit_permission_request_allow(request);
    } else {
      webkit_permission_request_deny(request);
    }
    return TRUE;
  }

  std::shared_ptr<Impl> impl_;
  std::string label_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  // When the page's process died unasked, within the last kDeathSpan.
  static constexpr std::size_t kDeathsLoadedAgain = 4;
  static constexpr auto kDeathSpan = std::chrono::seconds(60);
  std::deque<std::chrono::steady_clock::time_point> deaths_;
  bool page_left_ = false;  // its page died too often and was not loaded again
  WebKitUserContentManager* ucm_ = nullptr;
  // Where the answers to the page's calls and its events go (the loop thread's alone).
  std::shared_ptr<PageAnswers> answers_;
  bool transparent_ = false;
  // Asked to be see-through: such a window may be cut to the outline of its page.
  bool see_through_asked_ = false;
  std::optional<std::vector<OutlinePiece>> outline_;
  GdkScreen* screen_ = nullptr;
  bool shaped_ = false;  // the X window has a shape of ours
  std::optional<std::pair<int, int>> placed_;  // the last move, in the screen's pixels
  bool focusable_ = true;  // offers WM_TAKE_FOCUS (a window that never takes the focus does not)
  bool always_on_top_ = false;
  // Not resizable by the user: the window manager sees minimum = maximum = hint_size_.
  bool fixed_size_ = false;
  std::pair<int, int> hint_size_{1, 1};
  std::optional<std::pair<int, int>> min_size_;
  // A size the window manager gave the window outside its hints, while it has it.
  std::optional<std::pair<int, int>> imposed_size_;
  std::optional<Pending> pending_;
  std::optional<PhysicalPosition> last_pos_;
  std::optional<PhysicalSize> last_size_;
};

gboolean run_woken(gpointer data) {
  auto* impl = static_cast<std::shared_ptr<Impl>*>(data);
  (*impl)->wake_pending = false;
  if ((*impl)->host && !(*impl)->detached) (*impl)->host->run_main_tasks();
  return G_SOURCE_REMOVE;
}

void drop_woken(gpointer data) { delete static_cast<std::shared_ptr<Impl>*>(data); }

}  // namespace

bool prepare_gtk_process() {
  if (std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER") != nullptr) return false;
  const char* name = std::getenv("DISPLAY");
  if (name == nullptr || *name == '\0') return false;
  XInitThreads();
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  // A compositing manager owns the selection _NET_WM_CM_S<screen> while it runs.
  const std::string selection = fmt::format("_NET_WM_CM_S{}", DefaultScreen(display));
  const bool composited = XGetSelectionOwner(display, XInternAtom(display, selection.c_str(), False)) != None;
  XCloseDisplay(display);
  if (composited) return false;
  return ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0) == 0;
}

std::optional<std::filesystem::path> keep_shader_cache_off_a_full_disk(std::uintmax_t room) {
  if (std::getenv("MESA_SHADER_CACHE_DISABLE") != nullptr || std::getenv("MESA_GLSL_CACHE_DISABLE") != nullptr)
    return std::nullopt;
  const auto set = [](const char* name) -> std::optional<std::filesystem::path> {
    const char* value = std::getenv(name);
    if (value == nullptr || *value != '/') return std::nullopt;
    return std::filesystem::path(value);
  };
  std::filesystem::path folder;
  if (auto dir = set("MESA_SHADER_CACHE_DIR"))
    folder = *dir / "mesa_shader_cache";
  else if (auto cache = set("XDG_CACHE_HOME"))
    folder = *cache / "mesa_shader_cache";
  else if (auto home = set("HOME"))
    folder = *home / ".cache" / "mesa_shader_cache";
  else
    return std::nullopt;
  // The folder or the nearest folder above it that is there: that is where the cache would go.
  std::filesystem::path there = folder;
  std::error_code ec;
  while (!std::filesystem::is_directory(there, ec) && there.has_relative_path()) there = there.parent_path();
  const auto space = std::filesystem::space(there, ec);
  if (ec || space.available >= room) return std::nullopt;
  if (::setenv("MESA_SHADER_CACHE_DISABLE", "true", 0) != 0) return std::nullopt;
  return folder;
}

GtkBackend::GtkBackend(GtkOptions options) : impl_(std::make_shared<Impl>()) { impl_->options = std::move(options); }

GtkBackend::~GtkBackend() = default;

BackendResult<void> GtkBackend::attach(BackendHost& host, const Context& context) {
  gdk_set_allowed_backends("x11");
  if (!impl_->initialised) {
    if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(std::string("cannot open the X11 display"));
    impl_->initialised = true;
    // The shared session-bus connection (GTK's file dialogs take it too) must not end the
    // program when the bus goes away.
    (void)gtk_detail::session_bus();
  }
  impl_->host = &host;
  {
    std::lock_guard lock(impl_->outlet->mutex);
    impl_->outlet->host = &host;
  }
  impl_->assets = context.assets;
  impl_->detached = false;
  impl_->identifier = context.identifier;
  impl_->product_name = context.product_name;
  if (!impl_->shortcuts) {
    impl_->shortcuts = gtk_detail::make_shortcut_service(impl_->poster());
    impl_->notifications =
        gtk_detail::make_notification_service(context.product_name.empty() ? context.identifier : context.product_name);
    impl_->opener = gtk_detail::make_opener_service();
    std::weak_ptr<Impl> weak = impl_;
    impl_->dialogs = gtk_detail::make_dialog_service([weak](const std::string& label) -> GtkWindow* {
      auto self = weak.lock();
      if (!self) return nullptr;
      auto it = self->windows.find(label);
      return it == self->windows.end() ? nullptr : it->second;
    });
    impl_->deep_links = gtk_detail::make_deep_link_service(context.identifier, context.product_name);
  }
  return {};
}

void GtkBackend::run() {
  if (impl_->quit_requested) return;
  impl_->in_loop = true;
  gtk_main();
  impl_->in_loop = false;
}

void GtkBackend::quit() {
  impl_->quit_requested = true;
  if (impl_->in_loop) gtk_main_quit();
}

void GtkBackend::wake() {
  if (impl_->wake_pending.exchange(true)) return;
  g_idle_add_full(G_PRIORITY_DEFAULT, &run_woken, new std::shared_ptr<Impl>(impl_), &drop_woken);
}

void GtkBackend::detach() {
  impl_->detached = true;
  impl_->host = nullptr;
  {
    std::lock_guard lock(impl_->outlet->mutex);
    impl_->outlet->host = nullptr;
  }
  // The grabs end with the application.
  impl_->shortcuts.reset();
  impl_->drop_contexts();
}

BackendResult<std::unique_ptr<WindowBackend>> GtkBackend::create_window(const WindowConfig& config) {
  if (!impl_->initialised) return std::unexpected(std::string("the back end is not attached"));
  return std::unique_ptr<WindowBackend>(std::make_unique<GtkWindowBackend>(impl_, config));
}

namespace {

// The X server's RandR monitors, physical pixels. GDK lists only monitors that own an output,
// so a screen split with `xrandr --setmonitor` (one wide panel used as two) would count as
// one; the server's own list is taken instead, each with the work area of the GDK monitor
// under its centre cut to it. Empty when RandR 1.5 is missing or lists nothing.
std::vector<Monitor> randr_monitors(GdkDisplay* display) {
  std::vector<Monitor> out;
  if (!GDK_IS_X11_DISPLAY(display)) return out;
  Display* dpy = gdk_x11_display_get_xdisplay(display);
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XRRQueryExtension(dpy, &event_base, &error_base) || !XRRQueryVersion(dpy, &major, &minor) ||
      (major == 1 && minor < 5))
    return out;
  int n = 0;
  XRRMonitorInfo* list = XRRGetMonitors(dpy, gdk_x11_get_default_root_xwindow(), True, &n);
  if (!list) return out;
  for (int i = 0; i < n; ++i) {
    const XRRMonitorInfo& m = list[i];
    if (m.width <= 0 || m.height <= 0) continue;
    GdkMonitor* under = gdk_display_get_monitor_at_point(display, m.x + m.width / 2, m.y + m.height / 2);
    const int s = under ? gdk_monitor_get_scale_factor(under) : 1;
    GdkRectangle work{m.x / s, m.y / s, m.width / s, m.height / s};
    if (under) {
      GdkRectangle gw{}, cut{};
      gdk_monitor_get_workarea(under, &gw);
      if (gdk_rectangle_intersect(&gw, &work, &cut)) work = cut;
    }
    Monitor mon;
    char* name = XGetAtomName(dpy, m.name);
    mon.name = name ? name : fmt::format("monitor-{}", i + 1);
    if (name) XFree(name);
    mon.area = Rect{{m.x, m.y}, {static_cast<std::uint32_t>(m.width), static_cast<std::uint32_t>(m.height)}};
    mon.work_area = Rect{{work.x * s, work.y * s}, {static_cast<std::uint32_t>(work.width * s), static_cast<std::uint32_t>(work.height * s)}};
    mon.scale_factor = s;
    mon.primary = m.primary != 0;
    out.push_back(std::move(mon));
  }
  XRRFreeMonitors(list);
  return out;
}

}  // namespace

std::vector<Monitor> GtkBackend::monitors() {
  std::vector<Monitor> out;
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return out;
  out = randr_monitors(display);
  if (!out.empty()) {
    if (std::none_of(out.begin(), out.end(), [](const Monitor& m) { return m.primary; })) out.front().primary = true;
    return out;
  }
  const int n = gdk_display_get_n_monitors(display);
  for (int i = 0; i < n; ++i) {
    GdkMonitor* m = gdk_display_get_monitor(display, i);
    const int s = gdk_monitor_get_scale_factor(m);
    GdkRectangle g{}, w{};
    gdk_monitor_get_geometry(m, &g);
    gdk_monitor_get_workarea(m, &w);
    auto rect = [s](const GdkRectangle& r) {
      return Rect{{r.x * s, r.y * s}, {static_cast<std::uint32_t>(r.width * s), static_cast<std::uint32_t>(r.height * s)}};
    };
    Monitor mon;
    const char* model = gdk_monitor_get_model(m);
    mon.name = model ? model : fmt::format("monitor-{}", i + 1);
    mon.area = rect(g);
    mon.work_area = rect(w);
    mon.scale_factor = s;
    mon.primary = gdk_monitor_is_primary(m);
    out.push_back(std::move(mon));
  }
  if (!out.empty() && std::none_of(out.begin(), out.end(), [](const Monitor& m) { return m.primary; }))
    out.front().primary = true;
  return out;
}

BackendResult<std::unique_ptr<TrayBackend>> GtkBackend::create_tray(const TrayConfig& config) {
  if (!impl_->initialised) return std::unexpected(std::string("the back end is not attached"));
  return gtk_detail::make_tray(config, impl_->identifier, impl_->poster());
}

ShortcutService* GtkBackend::shortcuts() { return impl_->shortcuts.get(); }
NotificationService* GtkBackend::notifications() { return impl_->notifications.get(); }
OpenerService* GtkBackend::opener() { return impl_->opener.get(); }
DialogService* GtkBackend::dialogs() { return impl_->dialogs.get(); }
DeepLinkService* GtkBackend::deep_links() { return impl_->deep_links.get(); }

}  // namespace pelzan::framework
