// The tray, the window handlers, run events and the exit path.
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "app/log.hpp"
#include "app/shell.hpp"
#include "app/state.hpp"
#include "framework/event.hpp"
#include "framework/tray_presence.hpp"

namespace pelzan::app {

namespace fw = framework;

namespace {

void navigate(const fw::App& app, std::optional<std::string> window, const char* page) {
  nlohmann::json payload = page;
  if (window)
    (void)app.emit_to(fw::EventTarget::window(*window), "navigate-to", payload);
  else
    (void)app.emit("navigate-to", payload);
}
}  // namespace

TrayLabels default_tray_labels() {
  return TrayLabels{"打开 Pelzan", "Skills\u2026", "设置\u2026", "录音机\u2026", "隐藏窗口", "退出 Pelzan"};
}

std::expected<TrayLabels, std::string> tray_labels_from_json(std::string_view json) {
  auto v = nlohmann::json::parse(json, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return std::unexpected(std::string("invalid type: expected struct TrayLabels"));
  TrayLabels out;
  const std::pair<const char*, std::string*> fields[] = {{"show", &out.show},     {"skills", &out.skills},
                                                         {"settings", &out.settings}, {"recorder", &out.recorder},
                                                         {"hide", &out.hide},     {"quit", &out.quit}};
  for (auto& [key, dst] : fields) {
    auto it = v.find(key);
    if (it == v.end()) return std::unexpected(fmt::format("missing field `{}`", key));
    if (!it->is_string()) return std::unexpected(fmt::format("invalid type: {}, expected a string", it->type_name()));
    *dst = it->get<std::string>();
  }
  return out;
}

std::expected<fw::Menu, std::string> build_tray_menu(const fw::App&, const TrayLabels& labels) {
  return fw::Menu::build({fw::MenuItem{"show", labels.show}, fw::MenuItem{"skills", labels.skills},
                          fw::MenuItem{"settings", labels.settings}, fw::MenuItem{"hide", labels.hide},
                          fw::MenuSeparator{}, fw::MenuItem{"quit", labels.quit}});
}

void restore_main_window(const fw::App& app, std::string_view reason) {
  auto window = app.get_window("main");
  if (!window) {
    app_log()->warn("[Window] main window missing, cannot restore ({})", reason);
    return;
  }
  auto fail = [&](const std::string& error) {
    app_log()->error("[Window] failed to restore main ({}): {}", reason, error);
  };
  if (window->is_minimized().value_or(false)) {
    if (auto r = window->unminimize(); !r) return fail(r.error());
  }
  if (auto r = window->show(); !r) return fail(r.error());
  if (auto r = window->set_focus(); !r) return fail(r.error());
  app_log()->info("[Window] main restored ({})", reason);
}

void open_main_page(const fw::App& app, std::string_view reason) {
  restore_main_window(app, reason);
  navigate(app, "main", "recorder");
}

std::optional<bool> tray_icon_shown(const fw::App& app) {
  auto state = app.try_state<AppState>();
  if (!state) return std::nullopt;
  std::optional<fw::TrayIcon> tray;
  {
    auto guard = state->tray->lock();
    if (!guard || !**guard) return std::nullopt;
    tray = **guard;
  }
  auto shown = fw::tray_icon_shown(app, tray->id());
  if (!shown) {
    app_log()->warn("[Window] cannot tell whether the tray icon is shown: {}", shown.error());
    return std::nullopt;
  }
  return *shown;
}

void hide_main_on_close(const fw::Window& window, const fw::WindowEvent& event, const ShellHooks& hooks) {
  if (event.kind() != fw::WindowEvent::Kind::CloseRequested) return;
  event.prevent_close();
  const fw::App app = window.app();
  if (!tray_icon_shown(app).value_or(false)) {
    // Hidden, the window would have no way back and the program no way out.
    app_log()->info("[Window] no tray icon is shown: closing the main window quits");
    quit_application(app, hooks, "Quit requested by closing the main window");
    return;
  }
  (void)window.hide();
  app_log()->debug("Window hidden to tray on close request");
}

void handle_window_event(const fw::Window& window, const fw::WindowEvent& event, const ShellHooks& hooks) {
  if (event.kind() != fw::WindowEvent::Kind::Destroyed) return;
  if (hooks.release_web_mic_claim) hooks.release_web_mic_claim(window.app(), window.label());
}

void handle_app_menu_event(const fw::App& app, const fw::MenuEvent& event) {
  if (event.id != "app_close_window") return;
  if (auto window = app.get_window("main")) {
    (void)window->hide();
    app_log()->debug("Window hidden on Cmd+W app menu event");
  }
}

void handle_tray_click(const fw::App& app, const fw::TrayIconEvent& event) {
  if (event.kind != fw::TrayIconEvent::Kind::Click || event.button != fw::TrayIconEvent::Button::Left ||
      event.state != fw::TrayIconEvent::ButtonState::Up)
    return;
  auto window = app.get_window("main");
  if (!window) return;
  bool visible = window->is_visible().value_or(false);
  bool minimized = window->is_minimized().value_or(false);
  if (visible && !minimized)
    (void)window->hide();
  else
    restore_main_window(app, "tray-click");
}

void quit_from_tray(const fw::App& app, const ShellHooks& hooks) {
  quit_application(app, hooks, "Quit requested from tray menu");
}

void quit_application(const fw::App& app, const ShellHooks& hooks, std::string_view request) {
  if (hooks.recorder_is_recording && hooks.recorder_is_recording()) {
    open_main_page(app, "quit-while-recording");
    return;
  }
  app_log()->info("{}", request);
  if (auto services = app.try_state<config::AppServices>(); services && services->model_manager) {
    if (auto slot = services->model_manager->lock()) {
      config::ModelManagerSlot manager = std::move(**slot);
      **slot = nullptr;
      if (manager) {
        app_log()->info("[Quit] 清理 ModelManager...");
        manager.reset();
        app_log()->info("[Quit] ModelManager 已清理");
      }
    }
  }
  app_log()->info("[Quit] 所有资源清理完成，退出应用");
  app.exit(0);
}

void handle_tray_menu_event(const fw::App& app, const fw::MenuEvent& event, const ShellHooks& hooks) {
  const std::string& id = event.id;
  bool has_main = app.get_window("main").has_value();
  if (id == "show") {
    restore_main_window(app, "tray-menu-show");
  } else if (id == "skills") {
    if (!has_main) return;
    restore_main_window(app, "tray-menu-skills");
    navigate(app, "main", "skills");
  } else if (id == "settings") {
    if (!has_main) return;
    restore_main_window(app, "tray-menu-settings");
    navigate(app, std::nullopt, "settings");
  } else if (id == "recorder") {
    if (!has_main) return;
    restore_main_window(app, "tray-menu-recorder");
    navigate(app, "main", "recorder");
  } else if (id == "hide") {
    if (auto window = app.get_window("main")) (void)window->hide();
  } else if (id == "quit") {
    quit_from_tray(app, hooks);
  }
}

void handle_run_event(const fw::App& app, const fw::RunEvent& event, const ShellHooks& hooks) {
  switch (event.kind()) {
    case fw::RunEvent::Kind::ExitRequested:
      if (!event.code() && hooks.recorder_is_recording && hooks.recorder_is_recording()) {
        event.prevent();
        restore_main_window(app, "quit-while-recording");
        navigate(app, "main", "recorder");
      }
      break;
    case fw::RunEvent::Kind::Exit:
      if (auto state = app.try_state<AppState>()) state->stop->stop();
      if (hooks.restore_muted_audio) hooks.restore_muted_audio();
      if (hooks.keep_clipboard_at_exit) hooks.keep_clipboard_at_exit(app);
      break;
    default:
      break;
  }
}

std::expected<void, std::string> update_tray_menu(const fw::App& app, const TrayLabels& labels) {
  auto state = app.try_state<AppState>();
  if (!state) return std::unexpected(std::string("App state not found"));
  std::optional<fw::TrayIcon> tray;
  {
    auto guard = state->tray->lock();
    if (!guard) return std::unexpected("Failed to lock tray: " + guard.error());
    if (!**guard) return std::unexpected(std::string("Tray not initialized"));
    tray = **guard;
  }
  auto menu = build_tray_menu(app, labels);
  if (!menu) return std::unexpected("Failed to build tray menu: " + menu.error());
  if (auto r = tray->set_menu(std::move(*menu)); !r) return std::unexpected("Failed to set tray menu: " + r.error());
  return {};
}

std::expected<void, std::string> pelzan_open_signin(const fw::App& app, const ShellHooks& hooks) {
  restore_main_window(app, "signin-pill");
  navigate(app, std::nullopt, "account");
  if (hooks.emit_float_panel_hide) return hooks.emit_float_panel_hide(app, "signin");
  return {};
}

}  // namespace pelzan::app
