#include "app/program.hpp"

#include <nlohmann/json.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <atomic>

#include <cstdio>
#include <iostream>
#include <cstdlib>
#include <mutex>
#include <string_view>

#include <fcntl.h>
#include <signal.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "agent/mcp_server.hpp"
#include "app/anchor_hooks.hpp"
#include "app/crash_report.hpp"
#include "app/desktop_session.hpp"
#include "app/float_panel.hpp"
#include "app/private_data.hpp"
#include "app/small_commands.hpp"
#include "app/state.hpp"
#include "app/tool_server.hpp"
#include "audio/audio_host.hpp"
#include "audio/history_tap.hpp"
#include "cloud/account.hpp"
#include "cloud/background.hpp"
#include "cloud/commands.hpp"
#include "cloud/requests.hpp"
#include "cloud/sync/queue.hpp"
#include "cloud/sync/runner.hpp"
#include "core/runtime.hpp"
#include "config/log_settings.hpp"
#include "config/paths.hpp"
#include "connectors/commands.hpp"
#include "delivery/cursor_context.hpp"
#include "delivery/paste.hpp"
#include "delivery/pick.hpp"
#include "dictation/dictation.hpp"
#include "dictation/drafts.hpp"
#include "dictation/event_log.hpp"
#include "dictation/recording_commands.hpp"
#include "dictation/review.hpp"
#include "dictation/review_card.hpp"
#include "dispatch/dispatcher.hpp"
#include "dispatch/path_grants.hpp"
#include "dispatch/session.hpp"
#include "dispatch/settings_app.hpp"
#include "editing/anchor.hpp"
#include "editing/feedforward.hpp"
#include "editing/scene.hpp"
#include "polish/pipeline.hpp"
#include "framework/app.hpp"
#include "framework/gtk.hpp"
#include "framework/headless.hpp"
#include "framework/page_listens.hpp"
#include "framework/plugins/dialog.hpp"
#include "framework/plugins/single_instance.hpp"
#include "history/history.hpp"
#include "keyhook/plugin.hpp"
#include "llm/providers/openai_compatible.hpp"
#include "keyhook/trigger_spec.hpp"
#include "app/memory_ports.hpp"
#include "platform/platform.hpp"
#include "platform/portal.hpp"
#include "platform/wayland.hpp"
#include "platform/x11.hpp"
#include "polish/pipeline.hpp"
#include "recorder/commands.hpp"
#include "recorder/live.hpp"
#include "recorder/store.hpp"
#include "settings/settings.hpp"

namespace pelzan::app {

namespace fw = framework;

namespace {

bool display_named() {
  const char* display = std::getenv("DISPLAY");
  return display != nullptr && *display != '\0';
}

// The preferences store's view of the key hook: the trigger parser and the live switches.
class KeyhookTriggerHook final : public settings::TriggerHook {
 public:
  explicit KeyhookTriggerHook(std::shared_ptr<keyhook::KeyhookPlugin> plugin) : plugin_(std::move(plugin)) {}

  std::optional<std::vector<std::string>> parse_custom_trigger(const std::vector<std::string>& keys) const override {
    auto trigger = keyhook::parse_custom_trigger(keys);
    if (!trigger) return std::nullopt;
    return keyhook::custom_trigger_key_names(*trigger);
  }
  void store_custom_trigger(std::optional<std::vector<std::string>> canonical_keys) override {
    plugin_->set_custom_trigger(canonical_keys ? *canonical_keys : std::vector<std::string>{});
  }
  void set_hold_trigger(std::string_view setting) override { plugin_->set_hold_trigger(setting); }
  void set_three_finger_hold(bool on) override { plugin_->set_three_finger_hold(on); }

 private:
  std::shared_ptr<keyhook::KeyhookPlugin> plugin_;
};

// The history's view of the capture's audio tap.
class CaptureAudioTap final : public history::AudioTap {
 public:
  void arm(bool armed) override { audio::history_tap_arm(armed); }
  std::optional<std::vector<std::int16_t>> take_pending(std::uint64_t ticket, std::chrono::seconds max_age) override {
    return audio::history_tap_take_pending(ticket, std::chrono::duration_cast<core::Millis>(max_age));
  }
  void reset() override { audio::history_tap_reset(); }
};

// SIGTERM, SIGINT and SIGHUP (the session ending, `kill`, Ctrl+C in a terminal) end the
// program through its ordinary exit, so that what the exit does (muted audio restored, the
// clipboard handed to a clipboard manager) is not skipped. The handler only writes to a pipe;
// a thread of its own asks the application to exit. A second signal ends the process at once.
int g_quit_pipe[2] = {-1, -1};

extern "C" void on_quit_signal(int sig) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(sig);
  if (g_quit_pipe[1] >= 0) (void)::write(g_quit_pipe[1], &byte, 1);
  std::signal(sig, SIG_DFL);
  errno = saved;
}

void quit_on_termination_signals(const fw::App& app) {
  if (g_quit_pipe[0] >= 0 || ::pipe2(g_quit_pipe, O_CLOEXEC) != 0) return;
  std::thread([weak = app.downgrade()] {
    unsigned char sig = 0;
    while (::read(g_quit_pipe[0], &sig, 1) < 0 && errno == EINTR) {
    }
    config::log_target("pelzan")->info("[Exit] signal {} received, exiting", static_cast<int>(sig));
    if (auto a = weak.upgrade()) a->exit(0);
  }).detach();
  struct sigaction sa {};
  sa.sa_handler = on_quit_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaction(sig, &sa, nullptr);
}

// A notice for the user that the main window's page shows: `take` answers the payload of each
// notice that waits (JSON text), and the returned function sends them as `event` once the main
// window's page listens to it, which it does on loading whether or not its first loads succeed.
// A notice goes out once; a page that loads again hears only what arose since.
std::function<void()> notice_for_main_page(const fw::App& app, AppState& state, std::string event,
                                           std::function<std::optional<std::string>()> take) {
  auto listening = std::make_shared<std::atomic<bool>>(false);
  auto tell = [weak = app.downgrade(), listening, event, take = std::move(take)] {
    if (!listening->load()) return;
    auto a = weak.upgrade();
    if (!a) return;
    while (auto payload = take()) (void)a->emit_json(event, std::move(*payload));
  };
  if (auto watch = fw::watch_page_listens(app, event, [listening, tell](const fw::Event& e) {
        auto payload = e.payload_json();
        if (!payload || !payload->is_object() || payload->value("window", std::string()) != "main") return;
        listening->store(true);
        tell();
      })) {
    state.listeners->lock_ignoring_poison()->push_back(std::move(*watch));
  }
  return tell;
}

std::string notice_json(const nlohmann::ordered_json& payload) {
  return payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Why the data folder has no room for a change, or nothing: less free space than a store's
// save needs (a few blocks) is a full folder, whatever the process may write besides.
std::optional<std::string> data_folder_full(const std::filesystem::path& folder) {
  struct statvfs st {};
  if (::statvfs(folder.c_str(), &st) != 0) return std::nullopt;
  const unsigned long long blocks = ::geteuid() == 0 ? st.f_bfree : st.f_bavail;
  const unsigned long long free_bytes = blocks * static_cast<unsigned long long>(st.f_frsize);
  constexpr unsigned long long kRoomNeeded = 64 * 1024;
  if (free_bytes >= kRoomNeeded) return std::nullopt;
  return fmt::format("{} bytes free", free_bytes);
}

// The floating panel tells the user, in the interface's language, that the window whose page
// held the dictation had to be loaded again and whether what was said is in the history
// ("PAGE_ENDED" on the panel's error pill, `kept` choosing its note), then goes after the
// pill's time unless a new dictation showed it meanwhile.
constexpr int kPageEndedNoticeMs = 4500;

void tell_page_ended(const fw::App& app, const dictation::OrphanedRecording& orphan) {
  const std::uint64_t shown = float_panel_show_generation();
  const nlohmann::ordered_json payload = {{"error", "PAGE_ENDED"},
                                          {"kept", orphan.history_id.has_value()},
                                          {"window", orphan.page.window}};
  if (auto sent = app.emit_json_to(fw::EventTarget::window(std::string(kFloatPanelLabel)), "llm-error", notice_json(payload));
      !sent) {
    config::log_target("pelzan")->warn("[Capture] the ended page's notice was not shown: {}", sent.error());
    return;
  }
  config::log_target("pelzan")->info("[Capture] the user was told that window {} was loaded again (kept: {})",
                                     orphan.page.window, orphan.history_id.has_value());
  app.runtime().spawn_blocking([app, shown] {
    std::this_thread::sleep_for(std::chrono::milliseconds(kPageEndedNoticeMs));
    if (float_panel_show_generation() == shown) (void)hide_float_panel(app, std::string("page-ended"));
  });
}

// A window whose page died again and again of late is left until it is shown again (see
// PageEnd::left); the user is told by the other page, in the interface's language, with the way
// back. The main window's by the floating panel's error pill ("PAGE_LEFT"), shown for the time
// it takes to read it unless a dictation shows the panel meanwhile; the panel's by the main
// window ("page-left" {window}), once its page listens.
constexpr int kPageLeftNoticeMs = 8000;

std::function<void(std::string_view)> page_left_teller(const fw::App& app, AppState& state) {
  auto left = std::make_shared<std::mutex>();
  auto pending = std::make_shared<std::optional<std::string>>();
  auto tell_main = notice_for_main_page(app, state, "page-left", [left, pending] {
    std::lock_guard g(*left);
    return std::exchange(*pending, std::nullopt);
  });
  return [weak = app.downgrade(), left, pending, tell_main](std::string_view window) {
    auto running = weak.upgrade();
    if (!running) return;
    if (window != kMainWindowLabel) {
      {
        std::lock_guard g(*left);
        *pending = notice_json({{"window", std::string(window)}});
      }
      tell_main();
      return;
    }
    FloatPanelState shown;
    shown.visible = true;
    shown.status = "idle";
    if (auto up = show_float_panel(*running, shown); !up) {
      config::log_target("pelzan")->warn("[Window] the main window's page was left and the panel cannot say so: {}",
                                         up.error());
      return;
    }
    const std::uint64_t generation = float_panel_show_generation();
    const nlohmann::ordered_json payload = {{"error", "PAGE_LEFT"}, {"window", std::string(window)}};
    if (auto sent = running->emit_json_to(fw::EventTarget::window(std::string(kFloatPanelLabel)), "llm-error",
                                      notice_json(payload));
        !sent) {
      config::log_target("pelzan")->warn("[Window] the main window's page was left and the panel cannot say so: {}",
                                         sent.error());
    }
    running->runtime().spawn_blocking([app = *running, generation] {
      std::this_thread::sleep_for(std::chrono::milliseconds(kPageLeftNoticeMs));
      if (float_panel_show_generation() == generation) (void)hide_float_panel(app, std::string("page-left"));
    });
  };
}

// The floating panel's script memory is kept in bounds by the page engine extension, which its
// web processes load only from a folder no other account can change (see
// framework::page_engine_folder). A folder that fails that check is told once by the main window
// as "page-engine-refused" {path, error}: the panel works with the full script engine, and its
// memory grows over a long run. A build without the extension has no such folder and tells nothing.
void tell_refused_page_engine(const fw::App& app, AppState& state) {
  auto refused = std::make_shared<std::optional<std::string>>();
  auto refused_mutex = std::make_shared<std::mutex>();
  auto tell = notice_for_main_page(app, state, "page-engine-refused", [refused, refused_mutex] {
    std::lock_guard g(*refused_mutex);
    return std::exchange(*refused, std::nullopt);
  });
  app.runtime().spawn_blocking([refused, refused_mutex, tell] {
    auto folder = fw::check_page_engine_folder({});
    if (folder || folder.error().folder.empty()) return;
    {
      std::lock_guard g(*refused_mutex);
      *refused = notice_json({{"path", folder.error().folder.string()}, {"error", folder.error().why}});
    }
    tell();
  });
}

// The modules that need the running application: the clipboard delivery over the desktop
// platform, the review card's ports and the floating panel's hooks into the review card.
void install_services(const fw::App& app) {
  auto state = app.state<AppState>();
  quit_on_termination_signals(app);
  history::Services history_services;
  history_services.tap = std::make_shared<CaptureAudioTap>();
  history_services.sync = cloud::sync::program_sync_queue();
  history_services.sync_changed = [weak = app.downgrade()] {
    if (auto a = weak.upgrade()) (void)a->emit_json("history-sync-changed", "null");
  };
  // A damaged history.db moved aside is told to the user once, by the main window's page: the
  // notice waits until the page has said it is ready (app-ready), then goes out as
  // "history-db-set-aside" {path, keptAs, error}.
  auto page_ready = std::make_shared<std::atomic<bool>>(false);
  auto tell_set_aside = [weak = app.downgrade(), page_ready] {
    if (!page_ready->load()) return;
    auto a = weak.upgrade();
    if (!a) return;
    while (auto notice = history::take_set_aside_notice()) {
      nlohmann::ordered_json payload = {
          {"path", notice->path.string()}, {"keptAs", notice->kept_as.string()}, {"error", notice->error}};
      (void)a->emit_json("history-db-set-aside", payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
  };
  history_services.set_aside = tell_set_aside;
  // A history.db that cannot be opened at all is told once per run as "history-db-unusable"
  // {path, error}: the page may not say it is ready then (its first history load fails).
  history_services.unusable = notice_for_main_page(app, *state, "history-db-unusable", [] {
    auto notice = history::take_unusable_notice();
    if (!notice) return std::optional<std::string>();
    return std::optional(notice_json({{"path", notice->path.string()}, {"error", notice->error}}));
  });
  history::install_services(std::move(history_services));
  if (auto listener = app.listen("app-ready", [page_ready, tell_set_aside](const fw::Event&) {
        page_ready->store(true);
        tell_set_aside();
      })) {
    state->listeners->lock_ignoring_poison()->push_back(std::move(*listener));
  }
  if (auto watch = tell_reloaded_float_panel(app)) state->listeners->lock_ignoring_poison()->push_back(std::move(*watch));
  // What a page started and left running when it ended (its web process died, it was loaded
  // again) ends with it: the dictation's recording (kept in the history, the user told), the
  // microphone level test, the recorder window's microphone claim.
  *state->page_end_listener->lock_ignoring_poison() = app.on_page_end([weak = app.downgrade(),
                                                                       tell_left = page_left_teller(app, *state)](
                                                                          const fw::PageEnd& end) {
    auto a = weak.upgrade();
    if (!a) return;
    if (end.left) tell_left(end.page.window);
    recorder::release_web_mic_claim(*a, end.page.window);
    a->runtime().spawn_blocking([app = *a, page = end.page] {
      dictation::end_mic_level_test_of_page(app, page);
      (void)dictation::end_recording_of_page(app, page);
    });
  });
  // The history is opened once at start, off the loop thread, so that a damaged file is found
  // and set aside before anything is written to it.
  app.runtime().spawn_blocking([] {
    if (auto db = history::open_history_db(); !db)
      config::log_target("pelzan::history")->warn("history.db could not be opened at start: {}", db.error());
  });
  // A data folder with no room is told once, at start, as "data-folder-full" {path, error}:
  // what is stored shows, and every change answers its error until there is room.
  auto full = std::make_shared<std::optional<std::string>>();
  auto full_mutex = std::make_shared<std::mutex>();
  auto tell_full = notice_for_main_page(app, *state, "data-folder-full", [full, full_mutex] {
    std::lock_guard g(*full_mutex);
    return std::exchange(*full, std::nullopt);
  });
  app.runtime().spawn_blocking([full, full_mutex, tell_full] {
    auto folder = config::user_data_dir();
    if (!folder) return;
    auto why = data_folder_full(*folder);
    if (!why) return;
    config::log_target("pelzan::app")
        ->warn("the data folder {} is full ({}); changes cannot be saved until there is room", folder->string(), *why);
    {
      std::lock_guard g(*full_mutex);
      *full = notice_json({{"path", folder->string()}, {"error", *why}});
    }
    tell_full();
  });
  if (backend_choice() == "gtk") tell_refused_page_engine(app, *state);
  // A folder of the data that cannot be used (what stands at it cannot be moved aside, or the
  // program may not open it) is told once per run and folder as "data-folder-unusable"
  // {path, error, what}.
  set_unusable_folder_teller(notice_for_main_page(app, *state, "data-folder-unusable", [] {
    return take_unusable_folder_notice();
  }));
  // The reset removes history.db: the history and its audio store close it first.
  update_shell_command_hooks([](ShellCommandHooks& h) {
    h.close_databases = [] { return history::close_history_stores(); };
    h.reopen_databases = [] { history::reopen_history_stores(); };
  });
  dispatch::session::set_history_ticket_reader([] { return audio::history_tap_last_ticket().value_or(0); });
  // Recordings a previous process left half-processed become retryable before any recorder command.
  recorder::recover_interrupted_recordings_once();

  if (auto platform = desktop_platform()) {
    delivery::ClipboardDelivery::Options o;
    o.platform = platform;
    o.clipboard_lock = state->clipboard_lock;
    auto clipboard = std::make_shared<delivery::ClipboardDelivery>(std::move(o));
    delivery::manage_clipboard_delivery(app, clipboard);
    delivery::PickService::Options pick;
    pick.delivery = clipboard;
    pick.environment.add_memory_correction = app::pick_learning_port(app);
    pick.environment.probe_anchor = [platform](const std::vector<fw::Monitor>& monitors) {
      const editing::AnchorProbe found = editing::probe_anchor(&platform->foreground(), monitors);
      auto rect = [](const std::optional<editing::ProbeRect>& r) -> std::optional<delivery::ProbeRect> {
        if (!r) return std::nullopt;
        return delivery::ProbeRect{r->x, r->y, r->width, r->height};
      };
      delivery::AnchorProbe probe{rect(found.caret), rect(found.field), rect(found.window), std::nullopt};
      if (found.pointer) probe.pointer = delivery::LogicalPoint{found.pointer->x, found.pointer->y};
      return std::optional(probe);
    };
    pick.environment.anchored_pill = []() -> std::optional<delivery::LogicalPoint> {
      auto placement = editing::current_anchor_placement();
      if (!placement) return std::nullopt;
      const auto* anchored = std::get_if<editing::Anchored>(&*placement);
      if (!anchored) return std::nullopt;
      return delivery::LogicalPoint{anchored->pill.x, anchored->pill.y};
    };
    delivery::manage_pick_service(app, std::make_shared<delivery::PickService>(std::move(pick)));
  }

  dictation::ReviewPorts ports;
  ports.paste_text = [](const fw::App& a, std::string_view text) { return delivery::paste_text_via_clipboard(a, text); };
  ports.set_clipboard_dropping_restore = [weak = app.downgrade()](std::string_view text) -> std::expected<void, std::string> {
    auto a = weak.upgrade();
    auto d = a ? delivery::clipboard_delivery(*a) : nullptr;
    if (!d) return std::unexpected(std::string("Clipboard unavailable"));
    return d->write_cancelling_restore(text);
  };
  ports.foreground_other_pid = []() -> std::optional<std::uint32_t> {
    auto platform = desktop_platform();
    if (!platform) return std::nullopt;
    return pelzan::platform::foreground_other_pid(platform->foreground(), static_cast<std::uint32_t>(::getpid()));
  };
  ports.panel_generation = [] { return float_panel_show_generation(); };
  ports.hide_float_panel = [](const fw::App& a, std::string_view reason) { return emit_float_panel_hide(a, reason); };
  ports.panel_display = [](const fw::App& a) { return editing::anchor_display(a); };
  ports.position_float_panel = [](const fw::App& a) { editing::position_float_panel(a); };
  dictation::install_review_ports(std::move(ports));
  // The learning commands, the review card's term gate and confirmed names reach the memory.
  app::install_memory_ports(app);

  update_float_panel_hooks([](FloatPanelHooks& h) {
    h.review_card_open = [] { return dictation::card_open(); };
    h.put_away_review_card = [](const fw::App& a) { dictation::put_away_confirm_card(a); };
    h.cancel_review_on_esc = [](const fw::App& a) { dictation::close_review_card_on_hide(a); };
    h.show_noactivate = [](const fw::App& a, const fw::Window& w) { return dictation::show_float_panel_noactivate(a, w); };
    h.preinit_audio_capture = [](const fw::App& a) { return dictation::preload_audio_capture(a); };
    h.close_pick_if_open = [](const fw::App& a) { delivery::close_pick_if_open(a); };
    h.end_ff_mode = [](const fw::App& a) { editing::cancel_ff(a); };
  });
  install_float_panel_anchor_hooks(desktop_platform());
  // On a Wayland session the main window says once what works on this desktop.
  install_desktop_session_notice(app, *state, desktop_platform());

  // The polishing pipeline reads the scene of the recording from voice editing, and a polished
  // dictation carries the reference block of the connected services.
  auto pipeline = polish::pipeline_hooks();
  pipeline.current_scene = [] { return editing::current_scene(); };
  pipeline.connector_context = [](std::string_view text) { return connectors::connector_context_for_dictation(text); };
  polish::set_pipeline_hooks(std::move(pipeline));
}

}  // namespace

std::string backend_choice() {
  const char* forced = std::getenv("PELZAN_BACKEND");
  if (forced != nullptr && std::string_view(forced) == "headless") return "headless";
  return display_named() ? "gtk" : "headless";
}

std::shared_ptr<platform::Platform> desktop_platform() {
  static std::once_flag once;
  static std::shared_ptr<platform::Platform> opened;
  std::call_once(once, [] {
    if (!display_named()) return;
    auto log = config::log_target("pelzan");
    if (platform::is_wayland_session()) {
      // The windows stay X11 ones through Xwayland; keys, the clipboard and the focused window
      // come from the compositor where it offers them.
      platform::WaylandOptions options;
      // The record of the program's sway bindings lives where the single-instance socket does.
      if (auto dir = fw::instance_socket_dir(config::kAppIdentifier)) options.sway_record_dir = dir->string();
      else log->warn("[Platform] no private folder for the record of the program's sway bindings: {}", dir.error());
      // Where the compositor offers no way of its own (KDE Plasma, GNOME 48+): the desktop
      // portal's. Opening its keyboard may wait for the user's answer in the desktop's dialog
      // (bounded by the portal options); the restore token makes that a first start's alone.
      options.portal_shortcuts = [] { return platform::open_portal_shortcuts(program_portal_options()); };
      options.portal_keyboard = [] { return platform::open_portal_keyboard(program_portal_options()); };
      auto wayland = platform::open_wayland_platform(std::move(options));
      if (wayland) {
        opened = std::shared_ptr<platform::Platform>(std::move(*wayland));
        const platform::DesktopSession s = opened->session();
        log->info("[Platform] Wayland session ({}): trigger {}, paste {}", s.desktop.empty() ? "unknown" : s.desktop,
                  platform::trigger_mechanism_name(s.trigger), platform::paste_mechanism_name(s.paste));
        if (!s.limitation.empty()) log->warn("[Platform] On this desktop {}", s.limitation);
        return;
      }
      log->warn("[Platform] Wayland desktop input is not available: {}", wayland.error());
      return;
    }
    auto x11 = platform::open_x11_platform();
    if (x11) {
      opened = std::shared_ptr<platform::Platform>(std::move(*x11));
    } else {
      log->warn("[Platform] X11 desktop input is not available: {}", x11.error());
    }
  });
  return opened;
}

std::expected<RunOptions, std::string> program_run_options() {
  RunOptions options = default_run_options();
  options.backend = []() -> std::shared_ptr<fw::Backend> {
    if (backend_choice() == "gtk") {
      fw::GtkOptions gtk;
      // The pages hold some 30-50 MB of their own while idle; past 50 MB a page gives back its
      // caches and garbage every half minute instead of keeping them all day.
      gtk.web_process_memory_limit_mb = 100;
      // On sway, which centres floating X11 windows, the floating panel is put in its place
      // through the compositor.
      if (platform::is_wayland_session())
        gtk.place_window = [](std::uint64_t window, int x, int y) {
          if (auto desktop = desktop_platform()) (void)desktop->place_window(window, x, y);
        };
      return std::make_shared<fw::GtkBackend>(std::move(gtk));
    }
    return fw::make_headless_backend();
  };
  options.keyhook = []() -> std::shared_ptr<fw::Plugin> {
    keyhook::KeyhookOptions keyhook_options;
    keyhook_options.platform = desktop_platform();
    // A hold the desktop found to be part of a chord once its recording had begun is cancelled
    // as Escape cancels: nothing of it is typed.
    keyhook_options.cancel_hold = [](const fw::App& app) { dictation::cancel_chord_hold(app); };
    // A press sway could not tell from a chord (let go before its key repeat's delay): the
    // capsule and the main window tell the user to hold longer.
    keyhook_options.unheld_hold = [](const fw::App& app, bool started) {
      dictation::cancel_unheld_hold(app, started);
      tell_unheld_hold(app, desktop_platform());
    };
    // The press reaches the dictation as it happens, so that the recording keeps what is said
    // from the press on, whatever the page's pace. PELZAN_START_AT_PAGE=1 keeps the older road
    // (the recording begins when the page's start arrives), for benchmarks that compare both.
    const char* at_page = std::getenv("PELZAN_START_AT_PAGE");
    if (at_page && std::string_view(at_page) == "1") {
      config::log_target("pelzan")->info("[Capture] PELZAN_START_AT_PAGE=1: a recording begins when the page's start arrives");
    } else {
      keyhook_options.press_news = [](const fw::App& app, keyhook::PressNews news, std::uint64_t press,
                                      core::SteadyTime at) {
        switch (news) {
          case keyhook::PressNews::Pressed: dictation::trigger_pressed(app, press, at); break;
          case keyhook::PressNews::Possible: dictation::trigger_possible(app, press, at); break;
          case keyhook::PressNews::Held: dictation::trigger_held(app, press); break;
          case keyhook::PressNews::CameToNothing: dictation::trigger_came_to_nothing(app, press); break;
        }
      };
    }
    return keyhook::keyhook_init(std::move(keyhook_options));
  };
  options.hooks.install_services = install_services;
  options.hooks.recorder_is_recording = [] { return recorder::recorder_is_recording(); };
  options.hooks.release_web_mic_claim = [](const fw::App& app, std::string_view label) {
    recorder::release_web_mic_claim(app, label);
  };
  options.hooks.keep_clipboard_at_exit = [](const fw::App& app) {
    // A paste moments ago: the user's copy goes back first, then to the clipboard manager.
    if (auto clipboard = delivery::clipboard_delivery(app)) clipboard->restore_pending_now();
    if (auto platform = desktop_platform()) (void)delivery::keep_clipboard_at_exit(platform->clipboard());
  };
  options.hooks.preload_audio_capture = [](const fw::App& app) { return dictation::preload_audio_capture(app); };
  options.hooks.emit_float_panel_hide = [](const fw::App& app, std::string_view reason) {
    return emit_float_panel_hide(app, reason);
  };
  options.hooks.on_key_event = [](const fw::App&, const fw::Event& event) {
    dictation::on_key_event_fallback(event.payload);
  };
  options.hooks.load_cloud_session = [](const fw::App& app) { cloud::load_session_at_start(app); };
  options.hooks.store_cloud_llm_target = [] {
    (void)llm::cloud_llm_target_hook().register_once([] {
      llm::CloudLlmTarget target;
      target.base_url = settings::cloud_api_base() + "/v1/llm";
      if (auto session = cloud::load_cloud_session()) target.token = session->token;
      return target;
    });
    llm::set_cloud_quota_error_hook([](std::string_view body) { return cloud::cloud_quota_error(body); });
  };
  options.hooks.start_cloud_background_task = [](const fw::App& app) { cloud::start_cloud_background_task(app); };
  options.hooks.start_history_sync_worker = [](const fw::App& app) {
    cloud::sync::history_sync_context().start_worker(app.runtime().clock_ptr());
  };
  options.hooks.wake_history_sync = [] { cloud::sync::wake_history_sync(); };
  options.hooks.handle_login_deep_link = [](const fw::App& app, const std::string& url) {
    cloud::handle_login_deep_link(app, url);
  };
  options.hooks.init_settings_store = [](const fw::App& app) {
    dispatch::FrameworkSettingsApp::Parts parts;
    if (auto plugin = app.plugin<keyhook::KeyhookPlugin>()) parts.key_hook = std::make_shared<KeyhookTriggerHook>(plugin);
    settings::init_settings_store(std::make_shared<dispatch::FrameworkSettingsApp>(app, std::move(parts)));
  };

  // The paths the user picks in a dialog are the ones a page may hand to the commands.
  auto grants = std::make_shared<dispatch::PathGrants>();
  options.dialogs = [grants]() -> std::shared_ptr<fw::Plugin> {
    return dispatch::remembering_dialogs(fw::dialogs(), grants);
  };
  auto dispatcher = dispatch::Dispatcher::create({.grants = grants});
  if (!dispatcher) return std::unexpected(dispatcher.error());
  options.configure = [d = *dispatcher](fw::Builder& builder) {
    // The recording commands cancel the open draft session of the review card.
    auto environment = std::make_shared<dictation::DictationEnvironment>();
    environment->hooks.request_dictation_cancel = [] { dictation::request_dictation_cancel(); };
    environment->hooks.bind_desktop_escape = [](std::function<void()> pressed) -> std::shared_ptr<void> {
      auto platform = desktop_platform();
      platform::DesktopKeys* keys = platform ? platform->desktop_keys() : nullptr;
      // Only sway's bindings are cheap and silent enough to come and go with each recording: the
      // portal would ask the user about every new binding and keep Escape from every window.
      if (!keys || keys->mechanism() != platform::TriggerMechanism::SwayIpc) return nullptr;
      // Escape alone, and Escape with the trigger still held (the desktop sees Ctrl then).
      auto bindings = std::make_shared<std::vector<std::unique_ptr<platform::DesktopKeyBinding>>>();
      for (auto [id, mods] : {std::pair{"cancel", platform::Modifiers{0}}, {"cancel-held", platform::Modifiers{platform::ModCtrl}}}) {
        auto bound = keys->bind(id, "Cancel the dictation", platform::KeyCombo{platform::vk::Escape, false, mods},
                                [pressed](platform::KeyEdge edge) {
                                  if (edge == platform::KeyEdge::Pressed) pressed();
                                });
        if (bound) bindings->push_back(std::move(*bound));
        else config::log_target("pelzan")->warn("[ESC] Escape could not be bound on the desktop: {}", bound.error());
      }
      if (bindings->empty()) return nullptr;
      return bindings;
    };
    environment->hooks.orphaned_recording_ended = [](const fw::App& app, const dictation::OrphanedRecording& orphan) {
      tell_page_ended(app, orphan);
    };
    environment->hooks.recorder_is_recording = [] { return recorder::recorder_is_recording(); };
    environment->hooks.web_mic_is_claimed = [] { return recorder::web_mic_is_claimed(); };
    // A recording start or cancel empties the pending cursor-context read.
    environment->hooks.clear_cursor_context = [] { delivery::clear_cursor_context(); };
    // The scene of each recording: the caller's word, or the foreground application's.
    environment->hooks.set_current_scene = [](std::string_view word) { editing::set_current_scene(word); };
    environment->hooks.detect_scene_async = [] {
      auto platform = desktop_platform();
      (void)editing::detect_scene_async(platform ? &platform->foreground() : nullptr,
                                        static_cast<std::uint32_t>(::getpid()));
    };
    builder.manage(std::move(environment));
    builder.invoke_handler(dispatch::make_invoke_handler(d));
  };
  return options;
}

namespace {

// The local tool server's methods and tools are the agent's.
class AgentToolServer final : public McpRequestHandler {
 public:
  std::optional<nlohmann::json> handle_mcp_request(const nlohmann::json& message) override {
    return agent::handle_mcp_request(message);
  }
};

// Ends the process once the application has ended. Work on threads of its own may still run
// (a model still loading at start, a sync waiting for its next round): ending through exit()
// would destroy the statics they use, the loggers first of all, under them, a crash at quit.
// Everything that must last was written and flushed when the application ended.
[[noreturn]] void end_process(int code) {
  // Not in the middle of the sound library's scan of the devices: JACK's part of it keeps a lock
  // that a process ending there leaves taken for every later start (see settle_sound_library).
  if (!audio::settle_sound_library(core::Millis{2000}))
    config::log_target("pelzan")->warn("[Exit] the scan of the sound devices did not end within 2 s; ending anyway");
#if defined(__SANITIZE_ADDRESS__)
  __lsan_do_leak_check();  // what exit() would have run
#endif
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace

int run_program(const std::vector<std::string>& args) {
  const auto command_line = parse_command_line(args);
  if (command_line.tool_server) {
    auto options = default_run_options();
    options.tool_server = []() -> std::expected<void, std::string> {
      // A client that stops reading is a write error of the loop (its text, exit code 1), not a
      // signal that ends the process without a word. Children start with default signals.
      std::signal(SIGPIPE, SIG_IGN);
      std::ios::sync_with_stdio(false);
      AgentToolServer handler;
      return run_mcp_stdio_server(std::cin, std::cout, handler);
    };
    return run_main(args, options);
  }
  // Before any thread starts (it may set the environment).
  std::optional<std::filesystem::path> shader_cache_full;
  if (backend_choice() == "gtk") {
    (void)fw::prepare_gtk_process();
    shader_cache_full = fw::keep_shader_cache_off_a_full_disk();
  }
  // A folder of the data that cannot be used is named once, with what does not work, in the log
  // and in the main window, from the first look at one (the crash reporter's folder).
  install_unusable_folder_notices();
  install_crash_reporter();
  auto options = program_run_options();
  if (!options) {
    std::fprintf(stderr, "Pelzan startup refused: %s\n", options.error().c_str());
    return 1;
  }
  // Told once the log is set up: nothing written before it reaches an output.
  if (shader_cache_full)
    options->startup_warnings.push_back(fmt::format(
        "[STARTUP] no room for the shader cache at {}; WebGL runs without it", shader_cache_full->string()));
  end_process(run_main(args, *options));
}

}  // namespace pelzan::app
