// The platform services of the GTK back end: global shortcuts (XGrabKey on the root window),
// notifications (org.freedesktop.Notifications over the session bus), the opener (the
// desktop's default handler, xdg-open, started with an argument vector, never a shell),
// dialogs (GTK's file chooser and message dialogs) and URL-scheme registration (a .desktop
// file with MimeType=x-scheme-handler/<scheme> and the user's mimeapps.list).
// The framework's headers come before X11's, whose macros (None, Status, …) would clash.
#include "gtk_internal.hpp"
#include "../log.hpp"
#include "core/data_file.hpp"
#include "core/files.hpp"
#include "core/store_file.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <fmt/format.h>
#include <gdk/gdkx.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace pelzan::framework::gtk_detail {

namespace {

std::string take_error(GError* e, std::string_view fallback = "unknown error") {
  std::string out = e ? e->message : std::string(fallback);
  if (e) g_error_free(e);
  return out;
}

// --- global shortcuts ------------------------------------------------------------------------

KeySym keysym_of(const std::string& key) {
  if (key.size() == 1) {
    const char c = key[0];
    if (c >= 'A' && c <= 'Z') return XK_a + (c - 'A');
    if (c >= '0' && c <= '9') return XK_0 + (c - '0');
  }
  if (key.size() >= 2 && key[0] == 'F') {
    const int n = std::atoi(key.c_str() + 1);
    if (n >= 1 && n <= 24) return XK_F1 + (n - 1);
  }
  static constexpr std::array<std::pair<std::string_view, KeySym>, 24> kKeys{{
      {"Escape", XK_Escape},   {"Space", XK_space},      {"Enter", XK_Return},       {"Tab", XK_Tab},
      {"Backspace", XK_BackSpace}, {"Delete", XK_Delete}, {"Insert", XK_Insert},     {"Home", XK_Home},
      {"End", XK_End},         {"PageUp", XK_Prior},     {"PageDown", XK_Next},      {"Up", XK_Up},
      {"Down", XK_Down},       {"Left", XK_Left},        {"Right", XK_Right},        {"Plus", XK_plus},
      {"Minus", XK_minus},     {"Comma", XK_comma},      {"Period", XK_period},      {"Slash", XK_slash},
      {"Backquote", XK_grave}, {"PrintScreen", XK_Print}, {"CapsLock", XK_Caps_Lock}, {"Equal", XK_equal},
  }};
  for (const auto& [name, sym] : kKeys)
    if (name == key) return sym;
  return NoSymbol;
}

constexpr unsigned kModMask = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;
// Num Lock (Mod2) and Caps Lock must not stop a shortcut: every combination of them is grabbed.
constexpr std::array<unsigned, 4> kLockVariants{0, LockMask, Mod2Mask, LockMask | Mod2Mask};

unsigned x_modifiers(std::uint8_t m) {
  unsigned out = 0;
  if (m & Accelerator::Shift) out |= ShiftMask;
  if (m & Accelerator::Control) out |= ControlMask;
  if (m & Accelerator::Alt) out |= Mod1Mask;
  if (m & Accelerator::Super) out |= Mod4Mask;
  return out;
}

class X11Shortcuts final : public ShortcutService {
 public:
  explicit X11Shortcuts(PostFn post) : post_(std::move(post)) {}
  ~X11Shortcuts() override {
    GdkDisplay* gd = gdk_display_get_default();
    if (gd && GDK_IS_X11_DISPLAY(gd)) {
      for (auto& g : grabs_) ungrab_variants(gd, g.code, g.mods);
      gdk_display_flush(gd);
    }
    if (filter_installed_) gdk_window_remove_filter(gdk_get_default_root_window(), &X11Shortcuts::filter, this);
  }

  void set_sink(std::function<void(const Accelerator&, ShortcutState)> sink) override { sink_ = std::move(sink); }

  BackendResult<void> grab(const Accelerator& accelerator) override {
    GdkDisplay* gd = gdk_display_get_default();
    if (!gd || !GDK_IS_X11_DISPLAY(gd)) return std::unexpected(std::string("global shortcuts need an X11 display"));
    Display* d = GDK_DISPLAY_XDISPLAY(gd);
    const KeySym sym = keysym_of(accelerator.key);
    if (sym == NoSymbol) return std::unexpected(fmt::format("the key {} has no X11 key", accelerator.key));
    const KeyCode code = XKeysymToKeycode(d, sym);
    if (code == 0) return std::unexpected(fmt::format("the key {} is not on this keyboard", accelerator.key));
    const unsigned mods = x_modifiers(accelerator.modifiers);
    for (const auto& g : grabs_)
      if (g.code == code && g.mods == mods) return {};
    const ::Window root = GDK_WINDOW_XID(gdk_get_default_root_window());
    gdk_x11_display_error_trap_push(gd);
    for (unsigned extra : kLockVariants) XGrabKey(d, code, mods | extra, root, False, GrabModeAsync, GrabModeAsync);
    if (gdk_x11_display_error_trap_pop(gd) != 0) {
      ungrab_variants(gd, code, mods);
      return std::unexpected(fmt::format("the shortcut {} is held by another application", accelerator.text()));
    }
    if (!filter_installed_) {
      gdk_window_add_filter(gdk_get_default_root_window(), &X11Shortcuts::filter, this);
      // One press, however long the key is held: no release/press pairs from auto-repeat.
      XkbSetDetectableAutoRepeat(d, True, nullptr);
      filter_installed_ = true;
    }
    grabs_.push_back({accelerator, code, mods, false});
    return {};
  }

  void ungrab(const Accelerator& accelerator) override {
    GdkDisplay* gd = gdk_display_get_default();
    auto it = std::find_if(grabs_.begin(), grabs_.end(), [&](const Grab& g) { return g.accelerator == accelerator; });
    if (it == grabs_.end()) return;
    if (gd && GDK_IS_X11_DISPLAY(gd)) ungrab_variants(gd, it->code, it->mods);
    grabs_.erase(it);
  }

 private:
  struct Grab {
    Accelerator accelerator;
    KeyCode code;
    unsigned mods;
    bool down;
  };

  static void ungrab_variants(GdkDisplay* gd, KeyCode code, unsigned mods) {
    Display* d = GDK_DISPLAY_XDISPLAY(gd);
    const ::Window root = GDK_WINDOW_XID(gdk_get_default_root_window());
    gdk_x11_display_error_trap_push(gd);
    for (unsigned extra : kLockVariants) XUngrabKey(d, code, mods | extra, root);
    gdk_x11_display_error_trap_pop_ignored(gd);
  }

  void deliver(const Accelerator& accelerator, ShortcutState state) {
    if (!sink_) return;
    post_([sink = sink_, accelerator, state](BackendHost&) { sink(accelerator, state); });
  }

  static GdkFilterReturn filter(GdkXEvent* native, GdkEvent*, gpointer data) {
    auto* self = static_cast<X11Shortcuts*>(data);
    const auto* e = static_cast<const XEvent*>(native);
    if (e->type != KeyPress && e->type != KeyRelease) return GDK_FILTER_CONTINUE;
    const auto code = static_cast<KeyCode>(e->xkey.keycode);
    if (e->type == KeyPress) {
      const unsigned mods = e->xkey.state & kModMask;
      for (auto& g : self->grabs_) {
        if (g.code != code || g.mods != mods) continue;
        if (!g.down) {
          g.down = true;
          self->deliver(g.accelerator, ShortcutState::Pressed);
        }
        return GDK_FILTER_REMOVE;
      }
      return GDK_FILTER_CONTINUE;
    }
    // A release belongs to the grab whose key went down, whatever modifiers are held now.
    for (auto& g : self->grabs_) {
      if (g.code != code || !g.down) continue;
      g.down = false;
      self->deliver(g.accelerator, ShortcutState::Released);
      return GDK_FILTER_REMOVE;
    }
    return GDK_FILTER_CONTINUE;
  }

  PostFn post_;
  std::function<void(const Accelerator&, ShortcutState)> sink_;
  std::vector<Grab> grabs_;
  bool filter_installed_ = false;
};

// --- notifications ---------------------------------------------------------------------------

class BusNotifications final : public NotificationService {
 public:
  explicit BusNotifications(std::string app_name) : app_name_(std::move(app_name)) {}

  BackendResult<void> show(const Notification& n) override {
    GDBusConnection* bus = session_bus();
    if (!bus) return std::unexpected(std::string("notifications need a session bus, and this session has none"));
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_dbus_connection_call(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                           "org.freedesktop.Notifications", "Notify",
                           g_variant_new("(susssasa{sv}i)", app_name_.c_str(), 0u, n.icon.value_or("").c_str(),
                                         n.title.c_str(), n.body.value_or("").c_str(), &actions, &hints, -1),
                           G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &BusNotifications::done, nullptr);
    return {};
  }

 private:
  static void done(GObject* source, GAsyncResult* result, gpointer) {
    GError* e = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &e);
    if (reply) {
      g_variant_unref(reply);
      return;
    }
    detail::log().warn("[notification] not shown: {}", take_error(e));
  }

  std::string app_name_;
};

// --- opener ----------------------------------------------------------------------------------

// The programs a page may name to open an address with: web browsers, nothing else.
bool is_known_browser(const std::string& name) {
  static constexpr std::array<std::string_view, 16> kBrowsers{
      "firefox",       "firefox-esr",   "chromium",        "chromium-browser", "google-chrome", "google-chrome-stable",
      "chrome",        "brave",         "brave-browser",   "microsoft-edge",   "microsoft-edge-stable",
      "epiphany",      "epiphany-browser", "konqueror",    "opera",            "vivaldi"};
  return std::find(kBrowsers.begin(), kBrowsers.end(), name) != kBrowsers.end();
}

std::string as_uri(const std::string& path) {
  if (!g_path_is_absolute(path.c_str())) return path;
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  std::string out = uri ? uri : path;
  g_free(uri);
  return out;
}

class DesktopOpener final : public OpenerService {
 public:
  BackendResult<void> open_url(const std::string& url, const std::optional<std::string>& with) override {
    if (with) {
      if (!is_known_browser(*with))
        return std::unexpected(fmt::format("cannot open {} with {}: not a known web browser", url, *with));
      return spawn_detached({*with, url});
    }
    return spawn_detached({"xdg-open", url});
  }
  BackendResult<void> open_path(const std::string& path, const std::optional<std::string>& with) override {
    if (with) return spawn_detached({*with, path});
    return spawn_detached({"xdg-open", as_uri(path)});
  }
  // The file manager's ShowItems when one answers on the session bus; else the folder itself.
  BackendResult<void> reveal_item_in_dir(const std::string& path) override {
    std::error_code ec;
    const auto absolute = std::filesystem::absolute(path, ec);
    if (ec) return std::unexpected(fmt::format("cannot reveal {}: {}", path, ec.message()));
    if (!std::filesystem::exists(absolute, ec)) return std::unexpected(fmt::format("cannot reveal {}: no such file", path));
    GDBusConnection* bus = session_bus();
    if (!bus) return open_folder(absolute);
    GVariantBuilder uris;
    g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&uris, "s", as_uri(absolute.string()).c_str());
    auto* folder = new std::string(absolute.parent_path().string());
    g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                           "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &DesktopOpener::shown, folder);
    return {};
  }

 private:
  static BackendResult<void> open_folder(const std::filesystem::path& item) {
    return spawn_detached({"xdg-open", as_uri(item.parent_path().string())});
  }
  static void shown(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::string> folder(static_cast<std::string*>(data));
    GError* e = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &e);
    if (reply) {
      g_variant_unref(reply);
      return;
    }
    if (e) g_error_free(e);
    if (auto r = spawn_detached({"xdg-open", as_uri(*folder)}); !r)
      detail::log().warn("[opener] cannot show the folder {}: {}", *folder, r.error());
  }
};

// --- dialogs ---------------------------------------------------------------------------------

class GtkDialogs final : public DialogService {
 public:
  explicit GtkDialogs(std::function<GtkWindow*(const std::string&)> window_of) : window_of_(std::move(window_of)) {}

  void show(const DialogRequest& request, std::function<void(DialogAnswer)> done) override {
    GtkWindow* parent = request.parent_window ? window_of_(*request.parent_window) : nullptr;
    if (request.kind == DialogRequest::Kind::Open || request.kind == DialogRequest::Kind::Save)
      show_chooser(request, parent, std::move(done));
    else
      show_message(request, parent, std::move(done));
  }

 private:
  struct Pending {
    std::function<void(DialogAnswer)> done;
    DialogRequest::Kind kind;
  };

  static void show_chooser(const DialogRequest& r, GtkWindow* parent, std::function<void(DialogAnswer)> done) {
    const bool save = r.kind == DialogRequest::Kind::Save;
    const GtkFileChooserAction action = save ? GTK_FILE_CHOOSER_ACTION_SAVE
                                             : (r.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                            : GTK_FILE_CHOOSER_ACTION_OPEN);
    const std::string title = r.title.value_or(save ? "Save" : (r.directory ? "Choose a folder" : "Open"));
    GtkFileChooserNative* chooser =
        gtk_file_chooser_native_new(title.c_str(), parent, action, nullptr, nullptr);
    GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
    gtk_file_chooser_set_select_multiple(fc, !save && r.multiple);
    if (save) gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
    if (!r.directory) {
      for (const auto& f : r.filters) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, f.name.c_str());
        for (const auto& ext : f.extensions) {
          if (ext == "*") {
            gtk_file_filter_add_pattern(filter, "*");
            continue;
          }
          // Patterns are case-sensitive: both spellings of the extension.
          gchar* lower = g_ascii_strdown(ext.c_str(), -1);
          gchar* upper = g_ascii_strup(ext.c_str(), -1);
          gtk_file_filter_add_pattern(filter, fmt::format("*.{}", lower).c_str());
          gtk_file_filter_add_pattern(filter, fmt::format("*.{}", upper).c_str());
          g_free(lower);
          g_free(upper);
        }
        gtk_file_chooser_add_filter(fc, filter);
      }
    }
    if (r.default_path && !r.default_path->empty()) {
      std::error_code ec;
      const std::filesystem::path p(*r.default_path);
      if (std::filesystem::is_directory(p, ec)) {
        gtk_file_chooser_set_current_folder(fc, p.c_str());
      } else {
        if (p.has_parent_path()) gtk_file_chooser_set_current_folder(fc, p.parent_path().c_str());
        if (save) gtk_file_chooser_set_current_name(fc, p.filename().c_str());
        else if (std::filesystem::exists(p, ec)) gtk_file_chooser_set_filename(fc, p.c_str());
      }
    }
    auto* pending = new Pending{std::move(done), r.kind};
    g_signal_connect(chooser, "response", G_CALLBACK(&GtkDialogs::on_chooser), pending);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), parent != nullptr);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  }

  static void on_chooser(GtkNativeDialog* dialog, gint response, gpointer data) {
    std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
    DialogAnswer answer;
    if (response == GTK_RESPONSE_ACCEPT) {
      GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
      for (GSList* n = names; n; n = n->next) {
        answer.paths.emplace_back(static_cast<const char*>(n->data));
        g_free(n->data);
      }
      g_slist_free(names);
      answer.accepted = !answer.paths.empty();
    }
    g_signal_handlers_disconnect_by_data(dialog, data);
    g_object_unref(dialog);
    pending->done(std::move(answer));
  }

  static void show_message(const DialogRequest& r, GtkWindow* parent, std::function<void(DialogAnswer)> done) {
    const bool question = r.kind != DialogRequest::Kind::Message;
    GtkWidget* dialog = gtk_message_dialog_new(parent, parent ? GTK_DIALOG_DESTROY_WITH_PARENT : GtkDialogFlags{},
                                               question ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO, GTK_BUTTONS_NONE,
                                               "%s", r.message.c_str());
    if (r.title) gtk_window_set_title(GTK_WINDOW(dialog), r.title->c_str());
    if (r.kind == DialogRequest::Kind::Message) {
      gtk_dialog_add_button(GTK_DIALOG(dialog), r.ok_label.value_or("OK").c_str(), GTK_RESPONSE_OK);
    } else {
      const bool ask = r.kind == DialogRequest::Kind::Ask;
      gtk_dialog_add_button(GTK_DIALOG(dialog), r.cancel_label.value_or(ask ? "No" : "Cancel").c_str(),
                            GTK_RESPONSE_CANCEL);
      gtk_dialog_add_button(GTK_DIALOG(dialog), r.ok_label.value_or(ask ? "Yes" : "OK").c_str(), GTK_RESPONSE_OK);
    }
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    gtk_window_set_modal(GTK_WINDOW(dialog), parent != nullptr);
    auto* pending = new Pending{std::move(done), r.kind};
    g_signal_connect(dialog, "response", G_CALLBACK(&GtkDialogs::on_message), pending);
    gtk_widget_show_all(dialog);
    gtk_window_present(GTK_WINDOW(dialog));
  }

  static void on_message(GtkDialog* dialog, gint response, gpointer data) {
    std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
    g_signal_handlers_disconnect_by_data(dialog, data);
    gtk_widget_destroy(GTK_WIDGET(dialog));
    DialogAnswer answer;
    answer.accepted = response == GTK_RESPONSE_OK;
    pending->done(std::move(answer));
  }

  std::function<GtkWindow*(const std::string&)> window_of_;
};

// --- URL schemes -----------------------------------------------------------------------------

std::filesystem::path xdg_dir(const char* variable, const char* fallback) {
  if (const char* v = std::getenv(variable); v && *v && g_path_is_absolute(v)) return v;
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home && *home ? home : g_get_home_dir()) / fallback;
}

bool valid_scheme(const std::string& s) {
  if (s.empty() || !g_ascii_isalpha(s[0])) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return g_ascii_isalnum(c) || c == '+' || c == '-' || c == '.'; });
}

// One argument of an Exec key: quoted, with the characters the desktop-entry format reserves
// inside quotes escaped ("%" doubled as a field code would read it).
std::string exec_argument(const std::string& arg) {
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  return out + "\"";
}

std::vector<std::string> string_list(GKeyFile* kf, const char* group, const char* key) {
  std::vector<std::string> out;
  gsize n = 0;
  gchar** list = g_key_file_get_string_list(kf, group, key, &n, nullptr);
  for (gsize i = 0; i < n; ++i)
    if (list[i] && *list[i]) out.emplace_back(list[i]);
  g_strfreev(list);
  return out;
}

void set_list(GKeyFile* kf, const char* group, const char* key, const std::vector<std::string>& values) {
  if (values.empty()) {
    g_key_file_remove_key(kf, group, key, nullptr);
    return;
  }
  std::vector<const gchar*> raw;
  for (auto& v : values) raw.push_back(v.c_str());
  g_key_file_set_string_list(kf, group, key, raw.data(), raw.size());
}

// The desktop runs what these files name as the user: they are the user's alone whatever the
// umask. A new file is 0600; the user's own file keeps its bits but for others' and the group's
// write and every execute bit. The folders made for them are 0700, and nothing is written in a
// folder of another account's, inside a folder another account owns or can write, or through a
// link another account made on the way (core::make_own_folder, which tells the user once; what is
// at the file's name is replaced by the rename, never written through).
BackendResult<void> save(GKeyFile* kf, const std::filesystem::path& file) {
  if (const int err = core::make_own_folder(file.parent_path()); err != 0)
    return std::unexpected(fmt::format("cannot create {}: {}", file.parent_path().string(), std::strerror(err)));
  gsize size = 0;
  gchar* text = g_key_file_to_data(kf, &size, nullptr);
  const std::string data(text ? text : "", text ? size : 0);
  g_free(text);
  unsigned mode = core::kPrivateFileMode;
  if (struct stat st{}; ::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid())
    mode = st.st_mode & 0644;
  // Written whole through a temporary file and a rename.
  if (auto written = core::write_file_atomically(file, data, {.mode = mode}); !written)
    return std::unexpected(fmt::format("cannot write {}: {}", file.string(), std::strerror(written.error())));
  return {};
}

// The largest list or entry read: far above any real one.
constexpr std::uintmax_t kKeyFileLimit = std::uintmax_t{1} << 20;

struct KeyFile {
  GKeyFile* kf = g_key_file_new();
  KeyFile() = default;
  KeyFile(const KeyFile&) = delete;
  KeyFile& operator=(const KeyFile&) = delete;
  ~KeyFile() { g_key_file_free(kf); }
  // A missing file reads as empty; an unreadable one too (it is rewritten on the next save), and
  // so does what another account put there (its file, or a link it made): nothing of it is kept.
  bool load(const std::filesystem::path& file) {
    if (core::foreign_file_cause(file) || core::foreign_link_on_the_way(file)) return false;
    auto text = core::read_regular_file(file, kKeyFileLimit);
    if (!text) return false;
    return g_key_file_load_from_data(kf, text->data(), text->size(),
                                     static_cast<GKeyFileFlags>(G_KEY_FILE_KEEP_COMMENTS | G_KEY_FILE_KEEP_TRANSLATIONS),
                                     nullptr);
  }
};

constexpr const char* kEntry = "Desktop Entry";
constexpr const char* kDefaults = "Default Applications";
constexpr const char* kAdded = "Added Associations";

class DesktopSchemes final : public DeepLinkService {
 public:
  DesktopSchemes(std::string identifier, std::string product_name)
      : desktop_id_(identifier + "-handler.desktop"),
        name_(product_name.empty() ? identifier : std::move(product_name)) {}

  BackendResult<void> register_scheme(const std::string& scheme) override {
    if (!valid_scheme(scheme)) return std::unexpected(fmt::format("invalid URL scheme `{}`", scheme));
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected(fmt::format("cannot find the program's path: {}", ec.message()));
    if (exe.string().find_first_of("\n\r") != std::string::npos)
      return std::unexpected(std::string("the program's path cannot stand in a desktop entry"));
    const std::string mime = "x-scheme-handler/" + scheme;

    KeyFile entry;
    entry.load(entry_file());
    auto types = string_list(entry.kf, kEntry, "MimeType");
    if (std::find(types.begin(), types.end(), mime) == types.end()) types.push_back(mime);
    g_key_file_set_string(entry.kf, kEntry, "Type", "Application");
    g_key_file_set_string(entry.kf, kEntry, "Name", name_.c_str());
    g_key_file_set_string(entry.kf, kEntry, "Exec", (exec_argument(exe.string()) + " %u").c_str());
    g_key_file_set_boolean(entry.kf, kEntry, "Terminal", FALSE);
    g_key_file_set_boolean(entry.kf, kEntry, "NoDisplay", TRUE);
    set_list(entry.kf, kEntry, "MimeType", types);
    if (auto r = save(entry.kf, entry_file()); !r) return r;

    KeyFile apps;
    apps.load(mimeapps_file());
    for (const char* group : {kDefaults, kAdded}) {
      auto ids = string_list(apps.kf, group, mime.c_str());
      ids.erase(std::remove(ids.begin(), ids.end(), desktop_id_), ids.end());
      ids.insert(ids.begin(), desktop_id_);
      set_list(apps.kf, group, mime.c_str(), ids);
    }
    return save(apps.kf, mimeapps_file());
  }

  BackendResult<void> unregister_scheme(const std::string& scheme) override {
    if (!valid_scheme(scheme)) return std::unexpected(fmt::format("invalid URL scheme `{}`", scheme));
    const std::string mime = "x-scheme-handler/" + scheme;
    KeyFile apps;
    if (apps.load(mimeapps_file())) {
      for (const char* group : {kDefaults, kAdded}) {
        auto ids = string_list(apps.kf, group, mime.c_str());
        ids.erase(std::remove(ids.begin(), ids.end(), desktop_id_), ids.end());
        set_list(apps.kf, group, mime.c_str(), ids);
      }
      if (auto r = save(apps.kf, mimeapps_file()); !r) return r;
    }
    KeyFile entry;
    if (!entry.load(entry_file())) return {};
    auto types = string_list(entry.kf, kEntry, "MimeType");
    types.erase(std::remove(types.begin(), types.end(), mime), types.end());
    if (types.empty()) {
      if (const int err = core::remove_own_file(entry_file()); err != 0 && err != ENOENT)
        return std::unexpected(fmt::format("cannot remove {}: {}", entry_file().string(), std::strerror(err)));
      return {};
    }
    set_list(entry.kf, kEntry, "MimeType", types);
    return save(entry.kf, entry_file());
  }

  BackendResult<bool> is_registered(const std::string& scheme) override {
    if (!valid_scheme(scheme)) return std::unexpected(fmt::format("invalid URL scheme `{}`", scheme));
    const std::string mime = "x-scheme-handler/" + scheme;
    KeyFile entry;
    if (!entry.load(entry_file())) return false;
    auto types = string_list(entry.kf, kEntry, "MimeType");
    if (std::find(types.begin(), types.end(), mime) == types.end()) return false;
    KeyFile apps;
    if (!apps.load(mimeapps_file())) return false;
    auto ids = string_list(apps.kf, kDefaults, mime.c_str());
    return !ids.empty() && ids.front() == desktop_id_;
  }

 private:
  std::filesystem::path entry_file() const {
    return xdg_dir("XDG_DATA_HOME", ".local/share") / "applications" / desktop_id_;
  }
  static std::filesystem::path mimeapps_file() { return xdg_dir("XDG_CONFIG_HOME", ".config") / "mimeapps.list"; }

  std::string desktop_id_;
  std::string name_;
};

}  // namespace

BackendResult<void> spawn_detached(const std::vector<std::string>& argv) {
  if (argv.empty() || argv.front().empty()) return std::unexpected(std::string("nothing to start"));
  std::vector<gchar*> raw;
  for (auto& a : argv) raw.push_back(const_cast<gchar*>(a.c_str()));
  raw.push_back(nullptr);
  GError* e = nullptr;
  if (!g_spawn_async(nullptr, raw.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, &e))
    return std::unexpected(fmt::format("cannot start {}: {}", argv.front(), take_error(e)));
  return {};
}

std::unique_ptr<ShortcutService> make_shortcut_service(PostFn post) {
  return std::make_unique<X11Shortcuts>(std::move(post));
}
std::unique_ptr<NotificationService> make_notification_service(std::string app_name) {
  return std::make_unique<BusNotifications>(std::move(app_name));
}
std::unique_ptr<OpenerService> make_opener_service() { return std::make_unique<DesktopOpener>(); }
std::unique_ptr<DialogService> make_dialog_service(std::function<GtkWindow*(const std::string&)> window_of) {
  return std::make_unique<GtkDialogs>(std::move(window_of));
}
std::unique_ptr<DeepLinkService> make_deep_link_service(std::string identifier, std::string product_name) {
  return std::make_unique<DesktopSchemes>(std::move(identifier), std::move(product_name));
}

}  // namespace pelzan::framework::gtk_detail
