#include "asr/model_manager.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "asr/asr_scanner.hpp"
#include "asr/catalog.hpp"
#include "asr/debug_forms.hpp"
#include "config/log_settings.hpp"
#include "config/paths.hpp"
#include "config/quant.hpp"

namespace pelzan::asr {

namespace fs = std::filesystem;

namespace {

const std::shared_ptr<spdlog::logger>& manager_log() {
  static const auto l = config::log_target("pelzan::model_manager");
  return l;
}

const std::shared_ptr<spdlog::logger>& command_log() {
  static const auto l = config::log_target("pelzan::commands::model");
  return l;
}

std::string opt_list_text(const std::optional<std::vector<std::string>>& v) {
  return v ? fmt::format("Some({})", *v) : "None";
}

std::string model_id_payload(std::string_view key, const std::string* error = nullptr) {
  json::Writer w;
  w.begin_object();
  w.key("modelId");
  w.string(key);
  if (error != nullptr) {
    w.key("error");
    w.string(*error);
  }
  w.end_object();
  return w.take();
}

void emit(const EventEmitter& app, std::string_view event, const std::string& payload) {
  if (!app) return;
  try {
    app(event, payload);
  } catch (...) {
    // A refused or failed event never fails the load.
  }
}

std::expected<std::string, std::string> default_get_model_path(std::string_view model_id) {
  auto dir = config::models_dir();
  if (!dir) return std::unexpected(dir.error());
  fs::path candidate = *dir / std::string(model_id);
  std::error_code ec;
  if (fs::exists(candidate, ec)) return candidate.string();
  return std::unexpected(fmt::format("Model not found: {}", model_id));
}

}  // namespace

// ---- records ------------------------------------------------------------------------------------

std::uint64_t unix_millis_or_zero(const core::Clock& clock) {
  const std::int64_t ms = clock.unix_millis();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

void LoadedModel::touch(const core::Clock& clock) { last_used_ms.store(unix_millis_or_zero(clock), std::memory_order_relaxed); }

struct ModelManager::InFlight {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  std::expected<LoadedModelRef, std::string> result;

  void finish(std::expected<LoadedModelRef, std::string> r) {
    {
      std::lock_guard lock(mutex);
      result = std::move(r);
      done = true;
    }
    cv.notify_all();
  }
  std::expected<LoadedModelRef, std::string> wait() {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return done; });
    return result;
  }
};

// ---- the manager ------------------------------------------------------------------------------

ModelManager::ModelManager(config::ConfigHandle config, ModelManagerOptions options)
    : config_(std::move(config)),
      clock_(options.clock ? std::move(options.clock) : core::system_clock()),
      scan_(options.scan ? std::move(options.scan) : std::function<std::vector<AsrModelEntry>()>([] {
        return scan_asr_model_dirs();
      })),
      get_model_path_(options.get_model_path ? std::move(options.get_model_path)
                                             : std::function<std::expected<std::string, std::string>(std::string_view)>(
                                                   &default_get_model_path)) {}

ModelManager::~ModelManager() = default;

std::expected<std::string, std::string> ModelManager::global_asr_model_key() const {
  auto cfg = config_->lock();
  if (!cfg) return std::unexpected(cfg.error());
  return model_key((*cfg)->global_model_config.asr_model);
}

LoadedModelRef ModelManager::find(std::string_view key) const {
  auto it = loaded_.find(std::string(key));
  return it == loaded_.end() ? nullptr : it->second;
}

std::vector<std::pair<std::string, LoadedModelRef>> ModelManager::loaded_models() const {
  return {loaded_.begin(), loaded_.end()};
}

std::expected<LoadedModelRef, std::string> ModelManager::get_global_asr_model(std::string_view scene_id) {
  auto key = global_asr_model_key();
  if (!key) return std::unexpected(key.error());
  manager_log()->debug("[ModelManager] 全局 ASR 模型: {} (场景: {})", *key, scene_id);
  if (auto found = find(*key)) {
    manager_log()->debug("[ModelManager] 模型 {} 已在内存中，返回共享引用", *key);
    return found;
  }
  manager_log()->info("[ModelManager] 模型 {} 未在内存中，开始加载...", *key);
  cleanup_unused_models();
  return load_model_backend(*key);
}

std::expected<std::variant<LoadedModelRef, ModelManager::LoadPlan>, std::string> ModelManager::prepare_load(
    const std::string& key) const {
  manager_log()->info("[ModelManager] 请求加载模型: {}", key);
  if (auto found = find(key)) {
    manager_log()->info("[ModelManager] 模型 {} 已在内存中，返回现有实例", key);
    return found;
  }
  auto model = get_model_config(key);
  if (!model) return std::unexpected(model.error());
  if (!model->path) return std::unexpected(fmt::format("Model path not set: {}", key));
  manager_log()->info("[ModelManager] 模型配置: backend={}, path={}", "TranscribeCpp", *model->path);
  manager_log()->info("[ModelManager] 创建 TranscribeCpp 后端...");
  fs::path path(*model->path);
  return LoadPlan{key, std::move(*model), std::move(path)};
}

std::expected<std::unique_ptr<TranscribeCppBackend>, std::string> create_planned_backend(
    const ModelManager::LoadPlan& plan) {
  std::error_code ec;
  const auto st = fs::status(plan.path, ec);
  if (ec || !fs::exists(st)) return std::unexpected(fmt::format("GGUF model file not found: {}", plan.path.string()));
  if (!fs::is_regular_file(st)) {
    return std::unexpected(fmt::format("GGUF model must be a file, not a directory: {}", plan.path.string()));
  }
  // Another account's file in the models folder is never run, whatever it claims to be.
  if (auto refused = foreign_model_refusal(plan.path)) return std::unexpected(std::move(*refused));
  manager_log()->debug(
      "[TranscribeCppBackend] Using Auto backend - will auto-detect best available device (GPU if available, fallback "
      "to CPU)");
  manager_log()->info("[ModelManager] GPU 设置: backend={}, device={}", "Auto", 0);
  auto backend = transcribe_cpp_create(plan.path, ComputeBackend::Auto, 0);
  if (!backend) {
    manager_log()->info("[ModelManager] TranscribeCpp 后端加载失败: {}", backend.error());
    return std::unexpected(backend.error());
  }
  return backend;
}

LoadedModelRef ModelManager::make_record(const LoadPlan& plan, std::unique_ptr<TranscribeCppBackend> backend,
                                         const core::Clock& clock) {
  manager_log()->info("[ModelManager] TranscribeCpp 后端创建成功");
  const GgufCapabilities caps = backend->capabilities();
  manager_log()->info("[ModelManager] 运行时验证 - 模型 {} 的能力: languages={}, streaming={}, detect={}, translate={}",
                      plan.key, opt_list_text(caps.languages), flag_text(caps.streaming), flag_text(caps.lang_detect),
                      flag_text(caps.translate));
  if (!plan.model.languages.empty() && caps.languages && *caps.languages != plan.model.languages) {
    manager_log()->warn("[ModelManager] 语言列表不一致: model_id={}, 扫描时={}, 运行时={}", plan.key,
                        list_text(plan.model.languages), list_text(*caps.languages));
  }
  const std::uint64_t memory = backend->estimated_memory_mb();
  return std::make_shared<LoadedModel>(BackendEnum(std::move(backend)), plan.model.path, caps, clock.now(),
                                       unix_millis_or_zero(clock), memory);
}

LoadedModelRef ModelManager::commit_load(const LoadPlan& plan, std::unique_ptr<TranscribeCppBackend> backend) {
  LoadedModelRef record = make_record(plan, std::move(backend), *clock_);
  loaded_[plan.key] = record;
  manager_log()->info("[ModelManager] ✓ 模型 {} 加载完成，内存占用: {} MB，当前已加载模型数: {}", plan.key,
                      record->memory_mb, loaded_.size());
  return record;
}

std::expected<LoadedModelRef, std::string> ModelManager::load_model_backend(const std::string& key,
                                                                           bool /*skip_memory_check*/) {
  auto prepared = prepare_load(key);
  if (!prepared) return std::unexpected(prepared.error());
  if (auto* found = std::get_if<LoadedModelRef>(&*prepared)) return *found;
  auto& plan = std::get<LoadPlan>(*prepared);
  auto backend = create_planned_backend(plan);
  if (!backend) return std::unexpected(backend.error());
  return commit_load(plan, std::move(*backend));
}

bool ModelManager::unload_model_backend(const std::string& key) {
  manager_log()->info("[ModelManager] 请求卸载模型: {}", key);
  auto it = loaded_.find(key);
  if (it == loaded_.end()) {
    manager_log()->info("[ModelManager] 模型 {} 未在内存中，无需卸载", key);
    return false;
  }
  LoadedModelRef dropped = std::move(it->second);
  loaded_.erase(it);
  manager_log()->info("[ModelManager] ✓ 模型 {} 已从内存移除，释放 {} MB，剩余模型数: {}", key, dropped->memory_mb,
                      loaded_.size());
  return true;
}

std::vector<std::string> ModelManager::unload_idle_models(std::uint64_t timeout_secs) {
  std::vector<std::string> removed;
  if (timeout_secs == 0) return removed;
  const std::uint64_t now = unix_millis_or_zero(*clock_);
  std::vector<std::string> chosen;
  for (const auto& [key, record] : loaded_) {
    const std::uint64_t last = record->last_used_ms.load(std::memory_order_relaxed);
    const std::uint64_t idle_secs = now > last ? (now - last) / 1000 : 0;
    const long holders = record.use_count();
    if (holders == 1 && idle_secs > timeout_secs) {
      manager_log()->info("[ModelManager] 模型 {} 空闲 {} 秒（引用计数={}），超过阈值 {} 秒，标记清理", key, idle_secs,
                          holders, timeout_secs);
      chosen.push_back(key);
    }
  }
  if (!chosen.empty()) manager_log()->info("[ModelManager] 开始清理 {} 个空闲模型...", chosen.size());
  for (auto& key : chosen) {
    auto it = loaded_.find(key);
    LoadedModelRef dropped = std::move(it->second);
    loaded_.erase(it);
    manager_log()->info("[ModelManager] ✓ 空闲模型 {} 已清理，释放 {} MB", key, dropped->memory_mb);
    dropped.reset();
    removed.push_back(std::move(key));
  }
  if (!loaded_.empty()) manager_log()->info("[ModelManager] 清理完成，当前已加载模型数: {}", loaded_.size());
  return removed;
}

void ModelManager::cleanup_unused_models() {
  std::string in_use;
  if (auto key = global_asr_model_key(); key) in_use = std::move(*key);
  std::vector<std::string> chosen;
  for (const auto& [key, record] : loaded_) {
    if (in_use.empty() || key != in_use) chosen.push_back(key);
  }
  if (chosen.empty()) return;
  manager_log()->info("[ModelManager] 发现 {} 个模型不再被任何场景使用，准备清理", chosen.size());
  for (const auto& key : chosen) {
    auto it = loaded_.find(key);
    LoadedModelRef dropped = std::move(it->second);
    loaded_.erase(it);
    manager_log()->info("[ModelManager] ✓ 未使用模型 {} 已清理，释放 {} MB", key, dropped->memory_mb);
  }
}

namespace {

// The preload's steps around a load function.
template <class KeyFn, class LoadFn>
std::expected<std::string, std::string> run_preload(KeyFn&& global_key, LoadFn&& load, const EventEmitter& app) {
  manager_log()->info("[ModelManager] 开始预加载全局 ASR 模型...");
  auto key = global_key();
  if (!key) {
    manager_log()->info("[ModelManager] 获取全局 ASR 模型失败: {}", key.error());
    return std::unexpected(key.error());
  }
  if (key->empty()) {
    manager_log()->info("[ModelManager] 全局 ASR 模型未配置，跳过预加载");
    return std::string();
  }
  manager_log()->info("[ModelManager] 预加载全局 ASR 模型: {}", *key);
  emit(app, "asr-model-loading", model_id_payload(*key));
  std::expected<LoadedModelRef, std::string> loaded = load(*key);
  if (!loaded) {
    manager_log()->warn("[ModelManager] 全局 ASR 模型 {} 预加载失败: {}", *key, loaded.error());
    emit(app, "asr-model-load-failed", model_id_payload(*key, &loaded.error()));
    return std::unexpected(loaded.error());
  }
  manager_log()->info("[ModelManager] 全局 ASR 模型 {} 预加载成功", *key);
  emit(app, "asr-model-loaded", model_id_payload(*key));
  return *key;
}

}  // namespace

std::expected<std::string, std::string> ModelManager::preload_global_asr_model(const EventEmitter& app) {
  return run_preload([&] { return global_asr_model_key(); },
                     [&](const std::string& key) { return load_model_backend(key); }, app);
}

std::expected<Model, std::string> ModelManager::get_model_config(const std::string& key) const {
  const std::string base = config::model_base_id(key);
  const std::optional<std::string> quant = config::quant_from_filename(key);
  manager_log()->info("[ModelManager] get_model_config: model_id={}, base_id={}, quant={}", key, base, opt_text(quant));
  const std::string wanted = config::unicode_lower(base);

  for (const auto& entry : scan_()) {
    if (config::unicode_lower(entry.id) != wanted) continue;
    if (auto model = preset_to_model(entry, quant)) {
      manager_log()->info("[ModelManager] 从扫描结果找到模型: {} (路径: {})", key, opt_text(model->path));
      return std::move(*model);
    }
    break;
  }
  for (const auto& entry : builtin_presets()) {
    if (config::unicode_lower(entry.id) != wanted) continue;
    if (auto model = preset_to_model(entry, quant)) {
      manager_log()->info("[ModelManager] 从预设找到模型: {} (未下载)", key);
      return std::move(*model);
    }
    break;
  }
  // A model the user chose may be gone because the models folder's rule moved it aside: the
  // answer says so.
  return std::unexpected(fmt::format("Model not found: {}{}", key, unavailable_model_note()));
}

std::optional<Model> ModelManager::preset_to_model(const AsrModelEntry& entry,
                                                   const std::optional<std::string>& quant) const {
  static const auto preset_log = config::log_target("pelzan::presets");
  if (entry.model_type != ModelType::Asr) {
    preset_log->debug("[preset_to_model] 非ASR模型，跳过: {}", entry.id);
    return std::nullopt;
  }
  if (!entry.backend) return std::nullopt;
  preset_log->debug("[preset_to_model] 开始查找模型: id={}, backend={}, quant_override={}", entry.id, "transcribe_cpp",
                    opt_text(quant));

  std::string path;
  if (quant) {
    const std::string* found = quant_path(entry, *quant);
    if (found == nullptr) {
      preset_log->warn("[preset_to_model] 指定精度的模型文件不存在: {} ({})", entry.id, *quant);
      return std::nullopt;
    }
    preset_log->debug("[preset_to_model] 使用 quant_paths[{}]: {}", *quant, *found);
    path = *found;
  } else if (entry.path) {
    preset_log->debug("[find_model_path_fallback] 使用 preset.path: {}", *entry.path);
    path = *entry.path;
  } else if (entry.filename) {
    auto dir = config::models_dir();
    if (!dir) return std::nullopt;
    path = (*dir / *entry.filename).string();
    preset_log->debug("[find_model_path_fallback] 使用 preset.filename: {}", path);
  } else {
    auto found = get_model_path_(entry.id);
    preset_log->debug("[find_model_path_fallback] get_model_path 返回: {}",
                      found ? fmt::format("Ok({:?})", *found) : fmt::format("Err({:?})", found.error()));
    if (!found) return std::nullopt;
    path = std::move(*found);
  }

  std::error_code ec;
  const auto st = fs::status(path, ec);
  const bool exists = !ec && fs::exists(st);
  const bool is_file = exists && fs::is_regular_file(st);
  preset_log->debug("[preset_to_model] GGUF验证: path={}, exists={}, is_file={}", path, exists, is_file);
  if (!exists || !is_file) {
    preset_log->warn("[preset_to_model] 模型路径验证失败: id={}, path={}", entry.id, path);
    return std::nullopt;
  }
  preset_log->info("[preset_to_model] ✓ 找到有效模型: {} -> {}", entry.id, path);

  Model m;
  m.id = entry.id;
  m.name = entry.name;
  m.backend = BackendType::TranscribeCpp;
  m.size = entry.size;
  m.downloaded = true;
  m.path = std::move(path);
  m.download_urls = entry.download_urls;
  m.languages = entry.languages;
  m.description = entry.description;
  m.gguf_config = std::nullopt;
  m.supports_auto_detect = entry.supports_auto_detect.value_or(false);
  m.default_language = "auto";
  return m;
}

// ---- the slot ---------------------------------------------------------------------------------

ModelManager* model_manager_in(const config::ModelManagerSlot& slot) {
  return dynamic_cast<ModelManager*>(slot.get());
}

std::shared_ptr<ModelManagerSlot> init_model_manager(config::ConfigHandle config, ModelManagerOptions options) {
  return std::make_shared<ModelManagerSlot>(
      config::ModelManagerSlot(std::make_unique<ModelManager>(std::move(config), std::move(options))));
}

struct SlotError {
  enum class Kind : std::uint8_t { Slot, Load };
  Kind kind;
  std::string text;
};

// The steps of a load with the slot lock released around the backend creation.
struct SlotAccess {
  static std::expected<LoadedModelRef, SlotError> load(ModelManagerSlot& slot, const std::string& key) {
    std::shared_ptr<ModelManager::InFlight> flight;
    std::optional<ModelManager::LoadPlan> plan;
    std::shared_ptr<const core::Clock> clock;
    {
      auto guard = slot.lock();
      if (!guard) return std::unexpected(SlotError{SlotError::Kind::Slot, "Failed to lock model manager: " + guard.error()});
      ModelManager* manager = model_manager_in(**guard);
      if (manager == nullptr) return std::unexpected(SlotError{SlotError::Kind::Slot, "Model manager not initialized"});
      if (auto it = manager->in_flight_.find(key); it != manager->in_flight_.end()) {
        flight = it->second;
      } else {
        auto prepared = manager->prepare_load(key);
        if (!prepared) return std::unexpected(SlotError{SlotError::Kind::Load, prepared.error()});
        if (auto* found = std::get_if<LoadedModelRef>(&*prepared)) return *found;
        plan = std::move(std::get<ModelManager::LoadPlan>(*prepared));
        clock = manager->clock_;
        flight = std::make_shared<ModelManager::InFlight>();
        manager->in_flight_.emplace(key, flight);
      }
    }

    if (!plan) {
      manager_log()->info("[ModelManager] 模型 {} 正在加载，等待加载完成", key);
      auto r = flight->wait();
      if (!r) return std::unexpected(SlotError{SlotError::Kind::Load, r.error()});
      return *r;
    }

    auto backend = create_planned_backend(*plan);
    std::expected<LoadedModelRef, std::string> result = std::unexpected(std::string());
    {
      auto guard = slot.lock();
      ModelManager* manager = guard ? model_manager_in(**guard) : nullptr;
      bool ours = false;
      if (manager != nullptr) {
        auto it = manager->in_flight_.find(key);
        ours = it != manager->in_flight_.end() && it->second == flight;
        if (ours) manager->in_flight_.erase(it);
      }
      if (!backend) {
        result = std::unexpected(backend.error());
      } else if (ours) {
        result = manager->commit_load(*plan, std::move(*backend));
      } else if (!guard) {
        result = std::unexpected("Failed to lock model manager: " + guard.error());
      } else {
        // The manager this load began in is gone: the caller gets the model, nothing keeps it.
        result = ModelManager::make_record(*plan, std::move(*backend), *clock);
      }
    }
    flight->finish(result);
    if (!result) return std::unexpected(SlotError{SlotError::Kind::Load, result.error()});
    return *result;
  }
};

namespace {
std::expected<LoadedModelRef, std::string> plain(std::expected<LoadedModelRef, SlotError> r) {
  if (!r) return std::unexpected(std::move(r.error().text));
  return std::move(*r);
}
}  // namespace

std::expected<LoadedModelRef, std::string> load_model_in_slot(ModelManagerSlot& slot, const std::string& key,
                                                             bool /*skip_memory_check*/) {
  return plain(SlotAccess::load(slot, key));
}

std::expected<LoadedModelRef, std::string> get_global_asr_model_in_slot(ModelManagerSlot& slot,
                                                                       std::string_view scene_id) {
  std::string key;
  {
    auto guard = slot.lock();
    if (!guard) return std::unexpected("Failed to lock model manager: " + guard.error());
    ModelManager* manager = model_manager_in(**guard);
    if (manager == nullptr) return std::unexpected(std::string("Model manager not initialized"));
    auto global = manager->global_asr_model_key();
    if (!global) return std::unexpected(global.error());
    key = std::move(*global);
    manager_log()->debug("[ModelManager] 全局 ASR 模型: {} (场景: {})", key, scene_id);
    if (auto found = manager->find(key)) {
      manager_log()->debug("[ModelManager] 模型 {} 已在内存中，返回共享引用", key);
      return found;
    }
    manager_log()->info("[ModelManager] 模型 {} 未在内存中，开始加载...", key);
    manager->cleanup_unused_models();
  }
  return plain(SlotAccess::load(slot, key));
}

std::expected<std::string, std::string> preload_global_asr_model_in_slot(ModelManagerSlot& slot,
                                                                        const EventEmitter& app) {
  auto global_key = [&]() -> std::expected<std::string, std::string> {
    auto guard = slot.lock();
    if (!guard) return std::unexpected("Failed to lock model manager: " + guard.error());
    ModelManager* manager = model_manager_in(**guard);
    if (manager == nullptr) return std::unexpected(std::string("Model manager not initialized"));
    return manager->global_asr_model_key();
  };
  return run_preload(global_key, [&](const std::string& key) { return plain(SlotAccess::load(slot, key)); }, app);
}

// ---- load_model_by_id -----------------------------------------------------------------------

std::expected<ModelLoadResult, std::string> load_model_by_id(const config::AppServices& services,
                                                             const std::string& model_id,
                                                             std::optional<bool> skip_memory_check,
                                                             const ModelLoadedHook& on_loaded) {
  command_log()->info("Loading model: {}", model_id);
  if (!services.model_manager) return std::unexpected(std::string("Model manager not initialized"));
  auto loaded = SlotAccess::load(*services.model_manager, model_id);
  (void)skip_memory_check;  // accepted; no load is refused for lack of memory
  if (!loaded) {
    if (loaded.error().kind == SlotError::Kind::Slot) return std::unexpected(loaded.error().text);
    command_log()->error("Failed to load model {}: {}", model_id, loaded.error().text);
    return ModelLoadResult{false, model_id, loaded.error().text};
  }
  command_log()->info("Model loaded successfully: {}", model_id);
  if (on_loaded) on_loaded(model_id, **loaded);
  return ModelLoadResult{true, model_id, std::nullopt};
}

std::string to_json(const ModelLoadResult& result) { return json::to_text(result); }

// ---- helpers ----------------------------------------------------------------------------------

std::uint64_t dir_size_recursive(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return 0;
  std::uint64_t total = 0;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code entry_ec;
    const auto st = it->symlink_status(entry_ec);
    if (entry_ec) continue;
    if (fs::is_regular_file(st)) {
      auto size = fs::file_size(it->path(), entry_ec);
      total += entry_ec ? 0 : size;
    } else if (fs::is_directory(st)) {
      total += dir_size_recursive(it->path());
    }
  }
  return total;
}

}  // namespace pelzan::asr
