// Pieces of the GTK back end shared by its source files: the tray and the platform services
// are made here and owned by the back end. Everything runs on the loop thread (the GTK main
// loop) unless a comment says otherwise.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <string>

#include "framework/backend.hpp"

namespace pelzan::framework::gtk_detail {

// Posts work to the loop thread through the core's queue (dropped once the loop has ended).
using PostFn = std::function<void(std::function<void(BackendHost&)>)>;

// The session bus, when this process has one (never started on demand).
GDBusConnection* session_bus();

// What the desktop offers for a status-notifier tray.
enum class TrayHost { NoBus, NoHost, Host };
TrayHost status_notifier_host();

// The tray: an Ayatana AppIndicator when a status-notifier host answers; otherwise, on X11, an
// XEmbed icon for the desktop's system tray (shown once one runs); without X11 a tray that keeps
// its model and shows nothing. Either moves to a status-notifier host that starts later.
BackendResult<std::unique_ptr<TrayBackend>> make_tray(const TrayConfig& config, const std::string& identifier,
                                                      PostFn post);

std::unique_ptr<ShortcutService> make_shortcut_service(PostFn post);
std::unique_ptr<NotificationService> make_notification_service(std::string app_name);
std::unique_ptr<OpenerService> make_opener_service();
// `window_of` finds a window by label for a dialog's parent (nullptr when none).
std::unique_ptr<DialogService> make_dialog_service(std::function<GtkWindow*(const std::string&)> window_of);
std::unique_ptr<DeepLinkService> make_deep_link_service(std::string identifier, std::string product_name);

// Runs `argv` as a child of its own (no shell); the program is looked up on PATH.
BackendResult<void> spawn_detached(const std::vector<std::string>& argv);

}  // namespace pelzan::framework::gtk_detail
