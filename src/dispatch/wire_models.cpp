// The speech-model commands: the model list and its cache, model paths and availability,
// custom model folders, load, switch and unload, and the model downloads.
#include "asr/asr_scanner.hpp"
#include "asr/model_manager.hpp"
#include "config/app_config_json.hpp"
#include "dispatch/registry.hpp"
#include "models/custom_dirs.hpp"
#include "models/download.hpp"
#include "models/model_list.hpp"
#include "models/model_load.hpp"
#include "models/model_paths.hpp"

namespace pelzan::dispatch {

namespace {

// A text answer that is already JSON goes out as it is.
template <class E>
std::expected<RawJson, std::string> raw(std::expected<std::string, E> text) {
  if (!text) return std::unexpected(std::string(text.error()));
  return RawJson{std::move(*text)};
}

template <class T>
std::expected<RawJson, std::string> raw_record(std::expected<T, std::string> value) {
  if (!value) return std::unexpected(value.error());
  return RawJson{models::to_json(*value)};
}

asr::EventEmitter emitter_of(const framework::App& app) {
  framework::WeakApp weak = app.downgrade();
  return [weak](std::string_view event, const std::string& payload) {
    if (auto a = weak.upgrade()) (void)a->emit_json(event, payload);
  };
}

// Downloads emit to every window while the application lives and pause on its runtime's clock.
models::DownloadContext download_context(const framework::App& app) {
  framework::WeakApp weak = app.downgrade();
  models::DownloadContext context;
  context.emit = [weak](std::string_view event, const std::string& payload) -> std::expected<void, std::string> {
    auto a = weak.upgrade();
    if (!a) return std::unexpected(std::string("the application has ended"));
    return a->emit_json(event, payload);
  };
  context.pause = [clock = app.runtime().clock_ptr()](std::chrono::milliseconds pause) { clock->sleep_for(pause); };
  return context;
}

template <class T>
std::expected<RawJson, std::string> download_answer(std::expected<T, std::string> result) {
  if (!result) return std::unexpected(result.error());
  return RawJson{models::to_json(*result)};
}

}  // namespace

void wire_models(Registry& r) {
  r.bind<"get_asr_model_list">([](AppServices& services) { return raw(models::get_asr_model_list(services)); });
  r.bind<"scan_asr_models">([] { return RawJson{models::scan_asr_models()}; });
  r.bind<"invalidate_asr_models_cache">(&models::invalidate_asr_models_cache);
  r.bind<"check_model_exists_cmd">(&models::check_model_exists_cmd);
  r.bind<"get_model_storage_path_cmd">(&models::get_model_storage_path_cmd);

  r.bind<"get_custom_asr_model_dirs">([](AppServices& services) { return models::get_custom_asr_model_dirs(services); });
  r.bind<"add_custom_asr_model_dir">([](const framework::App& app, const std::string& path) {
    return models::add_custom_asr_model_dir(*app.state<AppServices>(), path);
  });
  r.bind<"remove_custom_asr_model_dir">([](const framework::App& app, const std::string& path) {
    return models::remove_custom_asr_model_dir(*app.state<AppServices>(), path);
  });

  r.bind<"load_model_by_id">([](AppServices& services, const std::string& model_id, std::optional<bool> skip) {
    return models::load_asr_model(services, model_id, skip.value_or(false));
  });
  r.bind<"unload_model">([](AppServices& services, const std::string& model_id) {
    return raw_record(models::unload_model(services, model_id));
  });
  r.bind<"is_model_loaded">(&models::is_model_loaded);
  r.bind<"switch_asr_model">([](AppServices& services, const framework::App& app,
                                std::optional<std::string> old_id, const std::string& new_id) {
    return raw_record(models::switch_asr_model(services, emitter_of(app), old_id, new_id));
  });

  r.bind<"download_model_with_source">([](const framework::App& app, AppServices& services, const std::string& model_id,
                                          const std::vector<config::DownloadSourceInfo>& sources,
                                          const std::optional<std::string>& preferred, std::optional<bool> prefer_china) {
    return download_answer(
        models::download_model_with_source(download_context(app), services, model_id, sources, preferred, prefer_china));
  });
  r.bind<"download_model_from_url">([](const framework::App& app, AppServices& services, const std::string& model_id,
                                       const std::string& url, const std::optional<std::string>& backend) {
    return download_answer(models::download_model_from_url(download_context(app), services, model_id, url, backend));
  });
  r.bind<"cancel_model_download">(&models::cancel_model_download);
}

}  // namespace pelzan::dispatch
