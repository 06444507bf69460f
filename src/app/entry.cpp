#include "app/entry.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "app/autostart.hpp"
#include "app/leftovers.hpp"
#include "app/private_data.hpp"
#include "app/state.hpp"
#include "config/config_file.hpp"
#include "config/log_settings.hpp"
#include "config/paths.hpp"
#include "config/services.hpp"
#include "asr/model_manager.hpp"
#include "context/framework_adapter.hpp"
#include "context/frontend_assets.hpp"
#include "context/launch.hpp"
#include "core/elapsed.hpp"
#include "framework/app.hpp"
#include "framework/fatal.hpp"
#include "framework/headless.hpp"
#include "framework/plugins/deep_link.hpp"
#include "framework/plugins/dialog.hpp"
#include "framework/plugins/global_shortcut.hpp"
#include "framework/plugins/log.hpp"
#include "framework/plugins/notification.hpp"
#include "framework/plugins/opener.hpp"
#include "framework/plugins/process.hpp"
#include "framework/plugins/single_instance.hpp"

namespace pelzan::app {

namespace fw = framework;

CommandLine parse_command_line(const std::vector<std::string>& args) {
  CommandLine out;
  if (args.size() > 1 && (args[1] == "mcp" || args[1] == "--mcp")) out.tool_server = true;
  for (auto& a : args)
    if (a == "--autostart") out.autostart = true;
  return out;
}

std::shared_ptr<fw::Backend> choose_backend() { return fw::make_headless_backend(); }

RunOptions default_run_options() {
  RunOptions o;
  o.tool_server = []() -> std::expected<void, std::string> {
    return std::unexpected(std::string("tool server not available in this build"));
  };
  o.backend = choose_backend;
  o.hooks = default_shell_hooks();
  return o;
}

namespace {
using Steady = std::chrono::steady_clock;

// Held by the primary in the user data directory.
constexpr const char* kPrimaryLockFile = "instance.lock";

std::string current_dir() {
  std::error_code ec;
  auto p = std::filesystem::current_path(ec);
  return ec ? std::string("/") : p.string();
}

// A start refused because another process is the primary of the data folder writes nothing
// there: its lines go to standard error and, as a log record, to the console only (the log
// file belongs to the running primary).
void refuse_second_primary(const std::string& data_dir, const std::string& why) {
  const std::string text = fmt::format(
      "another Pelzan runs on the data folder {} and this start cannot reach it ({}). Use that one, end it, or "
      "start this one with another data folder (XDG_DATA_HOME).",
      data_dir, why);
  std::fprintf(stderr, "Pelzan startup refused: %s\n", text.c_str());
  const std::string line =
      config::format_log_line(std::chrono::system_clock::now(), "pelzan", spdlog::level::err, "[STARTUP] " + text);
  std::fprintf(stdout, "%s\n", line.c_str());
  std::fflush(stdout);
}
}  // namespace

int run_main(const std::vector<std::string>& args, const RunOptions& options) {
  const CommandLine cl = parse_command_line(args);
  if (cl.tool_server) {
    auto r = options.tool_server ? options.tool_server() : std::expected<void, std::string>{};
    if (!r) {
      std::fprintf(stderr, "pelzan mcp error: %s\n", r.error().c_str());
      return 1;
    }
    return 0;
  }

  auto ctx = context::launch_app_context(context::frontend_assets(), config::kAppIdentifier);
  if (!ctx) {
    if (ctx.error().exit_code == 1)
      std::fprintf(stderr, "Pelzan startup refused: %s\n", ctx.error().message.c_str());
    else
      std::fprintf(stderr, "%s\n", ctx.error().message.c_str());
    return ctx.error().exit_code;
  }
  fw::Context fw_context = context::framework_context(*ctx);

  // A later launch hands its arguments to the running process before it touches config.json,
  // so two processes never load, migrate or write the configuration at the same time.
  const auto socket = fw::instance_socket_path(fw_context.identifier);
  const std::string cwd = current_dir();
  if (socket && fw::hand_over_to_instance(*socket, args, cwd)) return 0;

  // One data folder has one primary, also across sessions (each has its own socket): the lock
  // is taken before anything is written there, log file included, and held until the end.
  fw::PrimaryLock primary_lock;
  std::string unlocked;
  if (auto data = config::user_data_dir()) {
    fw::PrimaryClaimOptions claim_options;
    claim_options.lock_file = *data / kPrimaryLockFile;
    if (socket) claim_options.socket = *socket;
    claim_options.args = args;
    claim_options.cwd = cwd;
    auto claim = fw::claim_primary(claim_options);
    switch (claim.outcome) {
      case fw::PrimaryClaim::Outcome::Primary:
        primary_lock = std::move(claim.lock);
        break;
      case fw::PrimaryClaim::Outcome::HandedOver:
        return 0;
      case fw::PrimaryClaim::Outcome::Refused:
        refuse_second_primary(data->string(), claim.message);
        return 1;
      case fw::PrimaryClaim::Outcome::NoLock:
        unlocked = claim.message;
        break;
    }
  } else {
    unlocked = data.error();
  }

  // Logging first, so that every start-up line reaches its outputs.
  (void)config::init_logging();
  auto log = config::log_target("pelzan");
  for (const auto& line : options.startup_warnings) log->warn("{}", line);
  if (!unlocked.empty())
    log->warn("[STARTUP] the data folder is not locked for this process, so another start may write it too: {}",
              unlocked);
  if (unlocked.empty()) keep_data_folders();  // what another account left at a kept folder goes aside
  if (unlocked.empty()) (void)remove_store_write_leftovers();  // the primary alone clears what crashes left
  if (unlocked.empty()) (void)narrow_data_folders();  // and makes an earlier version's open files private
  const auto main_start = Steady::now();
  log->info("[STARTUP] ===== 应用启动开始 =====");
  log->info("[STARTUP] DPI 设置完成, 耗时: 0ms");

  auto step = Steady::now();
  if (const char* filter = std::getenv("SPDLOG_LEVEL")) {
    std::string_view f = filter;
    if (f.find_first_not_of(" \t\r\n") != std::string_view::npos)
      log->info("[STARTUP] 使用环境变量日志过滤器: {}", f);
  }
  log->debug("[STARTUP] 控制台日志过滤器构建完成, 耗时: {}ms", core::millis_since(step));

  step = Steady::now();
  auto loaded = config::load_config();
  config::AppConfig cfg = loaded ? loaded->config : config::default_app_config();
  log->debug("[STARTUP] 配置加载完成, 耗时: {}ms", core::millis_since(step));

  step = Steady::now();
  config::apply_configured_log_level(cfg.log_level);
  log->debug("[STARTUP] 日志级别设置完成, 耗时: {}ms", core::millis_since(step));

  sync_autostart(cfg.auto_start.value_or(true));

  step = Steady::now();
  auto config_handle = config::make_config_handle(config::clone_app_config(cfg));
  auto slot = asr::init_model_manager(config_handle);
  auto services = std::make_shared<config::AppServices>(config::make_app_services(config_handle));
  services->model_manager = slot;
  log->info("[STARTUP] Model Manager 初始化完成, 耗时: {}ms", core::millis_since(step));

  step = Steady::now();
  // A temp folder that cannot be used (another account's, which cannot be moved aside) keeps the
  // statistics in memory for the run: the start goes on.
  auto tmp = config::tmp_dir();
  if (!tmp) log->error("[STARTUP] the temp folder cannot be used: {}; the performance statistics are not kept", tmp.error());
  const std::filesystem::path perf_dir = tmp ? *tmp : std::filesystem::path();
  auto perf = std::make_shared<PerformanceState>(history::init_performance_tracker(perf_dir));
  auto llm_perf = std::make_shared<LlmPerformanceState>(history::init_llm_performance_tracker(perf_dir));
  log->debug("[STARTUP] 性能跟踪器初始化完成, 耗时: {}ms", core::millis_since(step));
  log->info("[STARTUP] 主函数初始化阶段总耗时: {}ms", core::millis_since(main_start));
  log->debug("[STARTUP] 由登录项启动: {}", cl.autostart);

  ShellHooks hooks = options.hooks;
  fw::Builder builder(options.backend ? options.backend() : choose_backend());
  builder.args(args);
  builder.manage(std::make_shared<AppState>());
  builder.manage(services);
  builder.manage(perf);
  builder.manage(llm_perf);

  fw::SingleInstanceOptions si;
  si.on_second_instance = [](const fw::App& app, std::vector<std::string> argv, std::string) {
    if (auto dl = app.plugin<fw::DeepLink>()) dl->handle_cli_arguments(argv);
    config::log_target("pelzan")->info("[SingleInstance] 检测到第二次启动请求，显示已有窗口");
    restore_main_window(app, "second-instance");
  };
  builder.plugin(fw::single_instance(std::move(si)));
  builder.plugin(fw::global_shortcut());
  if (options.keyhook) {
    if (auto keyhook = options.keyhook()) builder.plugin(std::move(keyhook));
  }
  builder.plugin(fw::process_plugin());
  builder.plugin(fw::notifications());
  builder.plugin(options.dialogs ? options.dialogs() : fw::dialogs());
  builder.plugin(fw::opener());
  builder.plugin(fw::deep_link());
  fw::LogPluginOptions log_options;
  log_options.install = []() -> std::expected<void, std::string> {
    return config::init_logging();
  };
  builder.plugin(fw::log_plugin(std::move(log_options)));
  if (options.configure) options.configure(builder);
  builder.on_menu_event(handle_app_menu_event);
  builder.on_window_event([hooks](const fw::Window& w, const fw::WindowEvent& e) { handle_window_event(w, e, hooks); });
  builder.setup([autostart = cl.autostart, hooks](const fw::App& app) { return setup_app(app, autostart, hooks); });

  auto app = builder.build(std::move(fw_context));
  if (!app) fw::fatal("error while building the Pelzan application: " + app.error());
  return app->run([hooks](const fw::App& a, const fw::RunEvent& e) { handle_run_event(a, e, hooks); });
}

int run_main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  return run_main(args, default_run_options());
}

}  // namespace pelzan::app
