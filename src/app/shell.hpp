// The application shell: the setup routine, the two start-up threads, the tray and its menu,
// the window and run-event handlers and the exit path.
//
// What the shell needs of modules that are reached through their interfaces (the recorder,
// the recording cues, capture pre-initialisation, the model manager, the cloud account) comes
// in through ShellHooks, so the shell runs in tests on the headless back end with fakes.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/services.hpp"
#include "core/channel.hpp"
#include "framework/app.hpp"

namespace pelzan::app {

using ModelSlot = core::Poisonable<config::ModelManagerSlot>;

struct ShellHooks {
  // True while the recorder records (an exit is then refused).
  std::function<bool()> recorder_is_recording;
  // A window was destroyed: the recorder drops a web-microphone claim of that window.
  std::function<void(const framework::App&, std::string_view window_label)> release_web_mic_claim;
  // Undoes what the recording cues muted or ducked (final exit event).
  std::function<void()> restore_muted_audio;
  // Hands the clipboard this program owns to a clipboard manager (final exit event).
  std::function<void(const framework::App&)> keep_clipboard_at_exit;
  // Reads and removes a mute marker an earlier run left behind (setup).
  std::function<void()> recover_mute_marker;
  // Installs the services of other modules that need the running application (setup, first
  // step, before the preferences store).
  std::function<void(const framework::App&)> install_services;
  // The preferences store (setup, right after install_services).
  std::function<void(const framework::App&)> init_settings_store;
  // The capture pre-initialisation (the dictation session's): success or its error text.
  // Empty: nothing is pre-initialised.
  std::function<std::expected<void, std::string>(const framework::App&)> preload_audio_capture;
  // Starts the recognition library (once per process).
  std::function<void()> init_native_backends;
  // The keys of the loaded models of the manager in `slot` (caller holds the slot lock).
  std::function<std::vector<std::string>(config::ModelManagerSlot& slot)> loaded_model_keys;
  // Unloads models idle longer than the time-out and answers their keys (caller holds the lock).
  std::function<std::vector<std::string>(config::ModelManagerSlot& slot, std::uint64_t timeout_secs)>
      unload_idle_models;
  // Loads the resident model; takes the slot lock itself.
  std::function<std::expected<std::string, std::string>(ModelSlot& slot, const framework::App&)>
      preload_global_asr_model;
  // The floating panel's hide with a reason.
  std::function<std::expected<void, std::string>(const framework::App&, std::string_view reason)>
      emit_float_panel_hide;
  // A login URL from a deep link.
  std::function<void(const framework::App&, const std::string& url)> handle_login_deep_link;
  // The cloud session (setup, after the mute marker): loads it and, when signed in, makes the
  // cloud the default language model when none is chosen.
  std::function<void(const framework::App&)> load_cloud_session;
  // Stores the cloud language model's endpoint (API base + "/v1/llm", the session's token) in
  // the language-model layer's cell (setup, after the session).
  std::function<void()> store_cloud_llm_target;
  // The background cloud task (setup, once, not awaited): account refresh, usage-event upload,
  // memory sync.
  std::function<void(const framework::App&)> start_cloud_background_task;
  // The history sync worker (setup, once): started on the application's clock. With it, every
  // `pelzan-auth-changed` gives wake_history_sync.
  std::function<void(const framework::App&)> start_history_sync_worker;
  std::function<void()> wake_history_sync;
  // The key watcher of the usage-event log ("keyhook:key-event").
  std::function<void(const framework::App&, const framework::Event&)> on_key_event;
  // The webview data folder; empty: the local data folder's Application/WebView.
  std::filesystem::path webview_dir;
  // The tray icon image; nothing: the built-in icon.
  std::optional<framework::Image> tray_icon;
};

// Hooks over the modules that exist (audio, asr, settings); the rest answer "idle"/do nothing.
ShellHooks default_shell_hooks();

// ---- the tray -----------------------------------------------------------------------------------

struct TrayLabels {
  std::string show;
  std::string skills;
  std::string settings;
  std::string recorder;
  std::string hide;
  std::string quit;
};
TrayLabels default_tray_labels();
// Reads {show, skills, settings, recorder, hide, quit}; every key is required and a text.
std::expected<TrayLabels, std::string> tray_labels_from_json(std::string_view json);
std::expected<framework::Menu, std::string> build_tray_menu(const framework::App& app, const TrayLabels& labels);

// ---- windows and run events ---------------------------------------------------------------------

void restore_main_window(const framework::App& app, std::string_view reason);
void open_main_page(const framework::App& app, std::string_view reason);
// The main window's close request: it hides the window while the desktop shows the tray icon (the
// way back to it); without a shown icon it quits as the tray's quit item does, so that no
// program is left running with no window and no icon.
void hide_main_on_close(const framework::Window& window, const framework::WindowEvent& event, const ShellHooks& hooks);
// Whether the desktop shows the application's tray icon now; nothing while no tray is stored or
// it cannot tell.
std::optional<bool> tray_icon_shown(const framework::App& app);
// Every window's events: a destroyed window's web-microphone claim is released.
void handle_window_event(const framework::Window& window, const framework::WindowEvent& event, const ShellHooks& hooks);
void handle_app_menu_event(const framework::App& app, const framework::MenuEvent& event);
void handle_tray_click(const framework::App& app, const framework::TrayIconEvent& event);
void handle_tray_menu_event(const framework::App& app, const framework::MenuEvent& event, const ShellHooks& hooks);
void handle_run_event(const framework::App& app, const framework::RunEvent& event, const ShellHooks& hooks);
// The tray's quit item.
void quit_from_tray(const framework::App& app, const ShellHooks& hooks);
// The quit path: refused while the recorder records (the main window comes forward on the
// recorder page); otherwise logs `request`, releases the model manager and exits with code 0.
void quit_application(const framework::App& app, const ShellHooks& hooks, std::string_view request);

// Commands.
std::expected<void, std::string> update_tray_menu(const framework::App& app, const TrayLabels& labels);
std::expected<void, std::string> pelzan_open_signin(const framework::App& app, const ShellHooks& hooks);

// ---- setup and the start-up threads -------------------------------------------------------------

using ReadyChannel = core::Channel<std::monostate>;

inline constexpr std::chrono::milliseconds kAppReadyWait{5'000};
inline constexpr std::chrono::milliseconds kIdleCheckInterval{60'000};

// The main window's first inner size and its minimum (logical pixels) and where it opens
// (physical pixels) on `monitor`: 1200 x 820 and at least 880 x 620, each made smaller where
// the work area leaves less room (with a margin all round), centred on the work area.
struct MainWindowPlacement {
  framework::LogicalSize size;
  framework::LogicalSize min_size;
  framework::PhysicalPosition position;
  bool operator==(const MainWindowPlacement&) const = default;
};
MainWindowPlacement main_window_placement(const framework::Monitor& monitor);

// The setup routine: windows, tray, listeners, the two threads.
std::expected<void, std::string> setup_app(const framework::App& app, bool launched_by_autostart,
                                           const ShellHooks& hooks);

// [AsyncInit]: waits for one `app-ready` (at most 5 s on the application's clock), then the
// capture pre-initialisation, the recognition library, the resident model, `models-preloaded`.
void run_async_init(ReadyChannel ready, framework::WeakApp app, ShellHooks hooks);
// One [IdleChecker] pass (after its sleep): answers the unloaded keys.
std::vector<std::string> idle_check_once(const framework::App& app, const ShellHooks& hooks);
// [IdleChecker]: a pass every 60 s on the application's clock until the application is gone.
void run_idle_checker(framework::WeakApp app, ShellHooks hooks);

}  // namespace pelzan::app
