// The setup routine: runs once while the application is built, on the loop thread.
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <thread>

#include "app/float_panel.hpp"
#include "app/log.hpp"
#include "app/shell.hpp"
#include "app/state.hpp"
#include "config/paths.hpp"
#include "core/elapsed.hpp"
#include "core/files.hpp"
#include "core/store_file.hpp"
#include "core/json/nesting.hpp"
#include "framework/fatal.hpp"
#include "framework/plugins/deep_link.hpp"

namespace pelzan::app {

namespace fw = framework;

namespace {

using Steady = std::chrono::steady_clock;

// The program's icon: a 32 × 32 round badge in the product colour.
fw::Image builtin_icon() {
  constexpr std::uint32_t n = 32;
  std::vector<std::uint8_t> rgba(n * n * 4, 0);
  for (std::uint32_t y = 0; y < n; ++y)
    for (std::uint32_t x = 0; x < n; ++x) {
      int dx = int(x) - 16, dy = int(y) - 16;
      if (dx * dx + dy * dy > 15 * 15) continue;
      std::uint8_t* p = &rgba[(y * n + x) * 4];
      p[0] = 0x3b, p[1] = 0x82, p[2] = 0xf6, p[3] = 0xff;
    }
  auto image = fw::Image::from_rgba(std::move(rgba), n, n);
  if (!image) fw::fatal("Failed to load tray icon");
  return *image;
}

void keep(const AppState& state, std::expected<fw::EventListener, std::string> listener) {
  if (!listener) {
    app_log()->warn("[pelzan] listener registration failed: {}", listener.error());
    return;
  }
  state.listeners->lock_ignoring_poison()->push_back(std::move(*listener));
}

void handle_deep_link_payload(const fw::App& app, const ShellHooks& hooks, const std::string& payload) {
  auto v = json::parse_outside_or_discarded(payload);
  if (!v.is_array()) return;
  for (auto& url : v)
    if (!url.is_string()) return;
  if (!hooks.handle_login_deep_link) return;
  for (auto& url : v) hooks.handle_login_deep_link(app, url.get<std::string>());
}

fw::Window make_window(const fw::App& app, fw::WindowConfig config, const char* fatal_text) {
  auto window = app.create_window(std::move(config));
  if (!window) fw::fatal(fatal_text);
  (void)window->set_background_color(fw::Color::transparent());
  return *window;
}
}  // namespace

MainWindowPlacement main_window_placement(const fw::Monitor& monitor) {
  constexpr double kWidth = 1200, kHeight = 820, kMinWidth = 880, kMinHeight = 620;
  // Never the whole monitor: openbox and xfwm4 take an undecorated window that covers its
  // monitor for a fullscreen one and, while it has the focus, stack it over every window kept
  // above, the floating panel included.
  constexpr double kMargin = 24;
  const bool has_work_area = monitor.work_area.size.width > 0 && monitor.work_area.size.height > 0;
  const fw::Rect& area = has_work_area ? monitor.work_area : monitor.area;
  const double s = monitor.scale_factor > 0 ? monitor.scale_factor : 1.0;
  auto fit = [&](double wanted, std::uint32_t room) {
    return std::max(1.0, std::min(wanted, std::floor(double(room) / s - 2 * kMargin)));
  };
  MainWindowPlacement p;
  p.size = {fit(kWidth, area.size.width), fit(kHeight, area.size.height)};
  p.min_size = {std::min(kMinWidth, p.size.width), std::min(kMinHeight, p.size.height)};
  const fw::PhysicalSize physical = fw::to_physical(p.size, s);
  auto centred = [](std::int32_t from, std::uint32_t room, std::uint32_t size) {
    const std::int64_t at = std::int64_t{from} + (std::int64_t{room} - std::int64_t{size}) / 2;
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(at, INT32_MIN, INT32_MAX));
  };
  p.position = {centred(area.position.x, area.size.width, physical.width),
                centred(area.position.y, area.size.height, physical.height)};
  return p;
}

std::expected<void, std::string> setup_app(const fw::App& app, bool launched_by_autostart, const ShellHooks& hooks) {
  const auto setup_start = Steady::now();
  app_log()->info("[STARTUP] ===== Setup 阶段开始 =====");

  if (hooks.install_services) hooks.install_services(app);
  if (hooks.init_settings_store) hooks.init_settings_store(app);
  if (hooks.recover_mute_marker) hooks.recover_mute_marker();
  if (hooks.load_cloud_session) hooks.load_cloud_session(app);
  if (hooks.store_cloud_llm_target) hooks.store_cloud_llm_target();

  auto state = app.state<AppState>();

  if (hooks.on_key_event) {
    auto on_key = hooks.on_key_event;
    keep(*state, app.listen("keyhook:key-event", [app, on_key](const fw::Event& e) { on_key(app, e); }));
  }

  // The background cloud task.
  if (hooks.start_cloud_background_task) hooks.start_cloud_background_task(app);

  // The history sync worker, woken by every sign-in and sign-out.
  if (hooks.start_history_sync_worker) {
    if (auto wake = hooks.wake_history_sync)
      keep(*state, app.listen("pelzan-auth-changed", [wake](const fw::Event&) { wake(); }));
    hooks.start_history_sync_worker(app);
  }

  // Deep links.
  auto deep_link = app.plugin<fw::DeepLink>();
  if (!deep_link) fw::fatal("state not managed for field `deep_link`: the deep-link plugin is missing");
  keep(*state, app.listen(fw::kDeepLinkEvent, [app, hooks](const fw::Event& e) {
    handle_deep_link_payload(app, hooks, e.payload);
  }));
  if (auto r = deep_link->register_all(); !r) app_log()->warn("[pelzan] deep link registration failed: {}", r.error());
  if (auto current = deep_link->get_current(); current && hooks.handle_login_deep_link)
    for (auto& url : *current) hooks.handle_login_deep_link(app, url);

  // The webview data folder.
  auto step = Steady::now();
  std::filesystem::path webview_dir = hooks.webview_dir;
  if (webview_dir.empty()) {
    auto local = config::local_data_dir();
    if (!local) return std::unexpected("Failed to get Application directory: " + local.error());
    webview_dir = *local / "Application" / "WebView";
  }
  // The user's alone. On a data folder that cannot be written the pages run without it.
  // A folder there that is not the user's (another account's, or reached through its link) is
  // moved aside; one that cannot be moved, and one reached through the user's own link that
  // leads nowhere yet (a drive not mounted), are not used: the pages run without a folder of
  // their own and keep nothing.
  if (auto kept = core::keep_private_folder(webview_dir); !kept) {
    if (!kept.error().left_there && !core::refused_by_file_system(kept.error().error))
      return std::unexpected("Failed to create WebView directory: " + kept.error().text());
    // (What stands there was named, with what it costs, by the folder's own line.)
    if (!kept.error().left_there)
      app_log()->warn("[STARTUP] WebView data folder {} cannot be made: {}", webview_dir.string(), kept.error().text());
    else
      webview_dir.clear();
  }
  app_log()->debug("[STARTUP] WebView 数据目录配置完成, 耗时: {}ms", core::millis_since(step));

  // The main window: hidden until its page has loaded (and for an autostart launch, until the
  // user opens it).
  step = Steady::now();
  const std::string product = app.context().product_name.empty() ? "Pelzan" : app.context().product_name;
  fw::WindowConfig main_config;
  main_config.label = "main";
  main_config.url = "index.html";
  main_config.title = product;
  // On the monitor the floating panel shows on, so that the two meet the same desktop.
  if (auto monitor = float_panel_monitor(app)) {
    const MainWindowPlacement place = main_window_placement(*monitor);
    main_config.inner_size = place.size;
    main_config.min_size = place.min_size;
    main_config.position = fw::Position(place.position);
  } else {
    main_config.inner_size = {1200, 820};
    main_config.min_size = fw::LogicalSize{880, 620};
    main_config.center = true;
  }
  main_config.resizable = true;
  main_config.decorations = false;
  main_config.transparent = true;
  main_config.shadow = false;
  main_config.visible = false;
  main_config.background_throttling = false;
  main_config.hardware_acceleration = false;
  main_config.data_directory = webview_dir.string();
  main_config.on_page_load = [launched_by_autostart, shown = std::make_shared<std::atomic<bool>>(false)](
                                 const fw::Window& window, const fw::PageLoadEvent&) {
    if (launched_by_autostart) {
      // Hidden, it is reached through the tray icon; where the desktop shows none, it is shown
      // once, or the program would run with no window and no icon.
      if (tray_icon_shown(window.app()).value_or(true)) {
        app_log()->debug("[STARTUP] Main window page loaded, keeping hidden (launched by login item)");
        return;
      }
      if (shown->exchange(true)) return;
      app_log()->info(
          "[STARTUP] Main window page loaded, showing it: launched by login item, but no tray icon is shown");
      (void)window.show();
      (void)window.set_focus();
      return;
    }
    // Only the first load shows it: a page loaded again (after its process ended) leaves the
    // window, and the focus, as the user has them.
    if (shown->exchange(true)) return;
    app_log()->debug("[STARTUP] Main window page loaded, showing window");
    (void)window.show();
    (void)window.set_focus();
  };
  auto main_window = make_window(app, std::move(main_config), "Failed to create main window");
  app_log()->debug("[STARTUP] 主窗口创建完成 (初始隐藏, 页面加载后显示), 耗时: {}ms", core::millis_since(step));

  step = Steady::now();
  fw::WindowConfig panel_config = float_panel_window_config(webview_dir.string());
  make_window(app, std::move(panel_config), "Failed to create float panel window");
  app_log()->debug("[STARTUP] 悬浮窗口创建完成, 耗时: {}ms", core::millis_since(step));
  app_log()->debug("[STARTUP] WebView 窗口创建阶段总耗时: {}ms", core::millis_since(setup_start));

  // The tray.
  step = Steady::now();
  auto menu = build_tray_menu(app, default_tray_labels());
  if (!menu) fw::fatal("Failed to create tray menu");
  fw::TrayConfig tray_config;
  tray_config.id = "main";
  tray_config.icon = hooks.tray_icon ? *hooks.tray_icon : builtin_icon();
  tray_config.tooltip = product;
  tray_config.menu = std::move(*menu);
  tray_config.show_menu_on_left_click = false;
  tray_config.on_menu_event = [hooks](const fw::App& a, const fw::MenuEvent& e) { handle_tray_menu_event(a, e, hooks); };
  tray_config.on_tray_icon_event = [](const fw::TrayIcon& icon, const fw::TrayIconEvent& e) {
    handle_tray_click(icon.app(), e);
  };
  auto tray = app.create_tray(std::move(tray_config));
  if (!tray) return std::unexpected(tray.error());
  app_log()->debug("[STARTUP] 系统托盘创建完成, 耗时: {}ms", core::millis_since(step));
  step = Steady::now();
  if (auto guard = state->tray->lock(); !guard) {
    app_log()->error("[STARTUP] 托盘存储失败: 无法锁定 tray mutex: {}", guard.error());
  } else {
    **guard = *tray;
    app_log()->debug("[STARTUP] 托盘存储到 AppState 成功, 耗时: {}ms", core::millis_since(step));
  }

  step = Steady::now();
  main_window.on_window_event([main_window, hooks](const fw::WindowEvent& e) { hide_main_on_close(main_window, e, hooks); });
  app_log()->debug("[STARTUP] 窗口关闭事件处理设置完成, 耗时: {}ms", core::millis_since(step));
  app_log()->info("[STARTUP] ===== Setup 阶段完成, 总耗时: {}ms =====", core::millis_since(setup_start));
  app_log()->info("[STARTUP] 准备后台初始化线程（等待前端就绪）...");

  // The start-up channel and the two threads.
  step = Steady::now();
  ReadyChannel ready;
  keep(*state, app.listen("app-ready", [ready](const fw::Event&) {
    app_log()->info("[AsyncInit] 收到前端 app-ready 事件");
    (void)ready.send(std::monostate{});
  }));
  try {
    std::thread(run_async_init, ready, app.downgrade(), hooks).detach();
    app_log()->info("[STARTUP] 后台初始化线程已启动, 耗时: {}ms", core::millis_since(step));
    std::thread(run_idle_checker, app.downgrade(), hooks).detach();
  } catch (const std::system_error&) {
    fw::fatal("failed to spawn thread");
  }
  app_log()->debug("[STARTUP] ASR 模型闲置检测定时器已启动");
  return {};
}

}  // namespace pelzan::app
