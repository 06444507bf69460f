// The two start-up threads: [AsyncInit] and [IdleChecker]. Plain system threads (not runtime
// tasks), never joined; every failure is logged and the next step runs.
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <fmt/ranges.h>

#include "app/log.hpp"
#include "app/shell.hpp"
#include "app/state.hpp"
#include "core/runtime.hpp"

namespace pelzan::app {

namespace fw = framework;

namespace {

long long ms_between(core::SteadyTime from, core::SteadyTime to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}
}  // namespace

void run_async_init(ReadyChannel ready, fw::WeakApp weak, ShellHooks hooks) {
  std::shared_ptr<const core::Clock> clock;
  {
    auto app = weak.upgrade();
    if (!app) return;
    clock = app->runtime().clock_ptr();
  }
  const auto start = clock->now();
  app_log()->info("[AsyncInit] 后台初始化线程启动，等待前端就绪...");
  if (ready.recv_timeout(*clock, kAppReadyWait))
    app_log()->info("[AsyncInit] 前端已就绪，开始预加载，等待耗时: {}ms", ms_between(start, clock->now()));
  else
    app_log()->warn("[AsyncInit] 未收到前端就绪事件（超时 5 秒），仍然开始预加载");

  auto app = weak.upgrade();
  if (!app) return;

  auto step = clock->now();
  app_log()->info("[AsyncInit] 预初始化音频捕获（VAD 模型）...");
  if (hooks.preload_audio_capture) {
    if (auto r = hooks.preload_audio_capture(*app))
      app_log()->info("[AsyncInit] 预初始化音频捕获完成, 耗时: {}ms", ms_between(step, clock->now()));
    else
      app_log()->warn("[AsyncInit] 预初始化音频捕获失败: {}", r.error());
  }

  step = clock->now();
  if (hooks.init_native_backends) hooks.init_native_backends();
  app_log()->info("[AsyncInit] TranscribeCpp 后端初始化完成, 耗时: {}ms", ms_between(step, clock->now()));

  // The resident model. The manager's own slot function takes the slot lock and releases it
  // while the model file loads, so recognitions of loaded models do not wait for the preload.
  auto services = app->try_state<config::AppServices>();
  bool have_manager = false;
  if (services && services->model_manager)
    if (auto guard = services->model_manager->lock(); guard && **guard) have_manager = true;
  if (have_manager) {
    step = clock->now();
    app_log()->info("[AsyncInit] 开始预加载常驻模型...");
    if (hooks.preload_global_asr_model) {
      auto r = hooks.preload_global_asr_model(*services->model_manager, *app);
      if (!r)
        app_log()->warn("[AsyncInit] 预加载失败: {}", r.error());
      else if (!r->empty())
        app_log()->info("[AsyncInit] 预加载成功: {}", *r);
    }
    app_log()->info("[AsyncInit] 预加载完成, 耗时: {}ms", ms_between(step, clock->now()));
    (void)app->emit("models-preloaded");
  }
  app_log()->info("[AsyncInit] ===== 后台初始化线程完成, 总耗时: {}ms =====", ms_between(start, clock->now()));
}

std::vector<std::string> idle_check_once(const fw::App& app, const ShellHooks& hooks) {
  auto services = app.try_state<config::AppServices>();
  if (!services || !services->config || !services->model_manager) return {};
  std::uint64_t timeout = 0;
  {
    auto config = services->config->lock();
    if (!config) return {};
    timeout = (*config)->asr_idle_timeout_seconds;
  }
  std::vector<std::string> loaded;
  {
    auto slot = services->model_manager->lock();
    if (slot && **slot && hooks.loaded_model_keys) loaded = hooks.loaded_model_keys(**slot);
  }
  app_log()->debug("[IdleChecker] ⏱️ 配置超时: {}秒 ({}分钟), 已加载模型: {}, 状态: [{}]", timeout,
                   timeout / 60, loaded.size(), fmt::join(loaded, ", "));
  if (timeout == 0) {
    app_log()->debug("[IdleChecker] 自动清理已禁用，跳过");
    return {};
  }
  std::vector<std::string> unloaded;
  {
    auto slot = services->model_manager->lock();
    if (slot && **slot && hooks.unload_idle_models) unloaded = hooks.unload_idle_models(**slot, timeout);
  }
  if (!unloaded.empty()) {
    app_log()->debug("[IdleChecker] ✅ 已卸载 {} 个模型: [{}]", unloaded.size(), fmt::join(unloaded, ", "));
    nlohmann::json keys = unloaded;
    if (auto r = app.emit("asr-models-unloaded", keys); !r)
      app_log()->error("[IdleChecker] 发送卸载通知失败: {}", r.error());
  }
  return unloaded;
}

void run_idle_checker(fw::WeakApp weak, ShellHooks hooks) {
  std::shared_ptr<const core::Clock> clock;
  std::shared_ptr<StopSignal> stop;
  {
    auto app = weak.upgrade();
    if (!app) return;
    clock = app->runtime().clock_ptr();
    auto state = app->try_state<AppState>();
    stop = state ? state->stop : std::make_shared<StopSignal>();
  }
  app_log()->debug("[IdleChecker] ASR 模型闲置检测定时器启动");
  for (;;) {
    {
      std::unique_lock l(stop->mutex);
      if (stop->stopped || clock->wait_until(l, stop->cv, clock->now() + kIdleCheckInterval, [&] { return stop->stopped; }))
        return;
    }
    auto app = weak.upgrade();
    if (!app) return;
    idle_check_once(*app, hooks);
  }
}

}  // namespace pelzan::app
