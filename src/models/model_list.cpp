#include "models/model_list.hpp"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <sys/stat.h>

#include <filesystem>
#include <memory>

#include "asr/asr_scanner.hpp"
#include "asr/catalog.hpp"
#include "config/paths.hpp"
#include "config/quant.hpp"
#include "models/log.hpp"

namespace pelzan::models {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kMiB = 1'048'576;

std::string json_string(std::string_view s) { return nlohmann::json(std::string(s)).dump(); }

std::string opt_string(const std::optional<std::string>& s) { return s ? json_string(*s) : "null"; }

std::string fmt_opt(std::optional<bool> v) { return v ? (*v ? "Some(true)" : "Some(false)") : "None"; }

// The metadata length of a path (following links), or nothing.
std::optional<std::uint64_t> stat_length(const fs::path& p) {
  struct ::stat st{};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

// The length of a file, or the sum of the metadata lengths of a folder's immediate entries;
// nothing when unreadable.
std::optional<std::uint64_t> location_bytes(const fs::path& location) {
  std::error_code ec;
  if (fs::is_directory(location, ec)) {
    fs::directory_iterator it(location, ec);
    if (ec) return std::nullopt;
    std::uint64_t total = 0;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) break;
      total += stat_length(it->path()).value_or(0);
    }
    return total;
  }
  return stat_length(location);
}

bool readable(const fs::path& p) { return stat_length(p).has_value(); }

}  // namespace

std::string to_json(const AsrModelInfo& info) {
  std::string out = "{\"preset\":" + asr::to_json(info.preset);
  out += ",\"downloaded\":";
  out += info.downloaded ? "true" : "false";
  out += ",\"path\":" + opt_string(info.path);
  out += ",\"sizeMb\":" + (info.size_mb ? std::to_string(*info.size_mb) : std::string("null"));
  out += ",\"quantVariants\":[";
  for (std::size_t i = 0; i < info.quant_variants.size(); ++i) {
    const auto& v = info.quant_variants[i];
    if (i) out += ',';
    out += "{\"quant\":" + json_string(v.quant) + ",\"filename\":" + json_string(v.filename) +
           ",\"sizeBytes\":" + std::to_string(v.size_bytes) + ",\"isRecommended\":" + (v.is_recommended ? "true" : "false") +
           "}";
  }
  out += "],\"downloadedQuants\":[";
  for (std::size_t i = 0; i < info.downloaded_quants.size(); ++i) {
    if (i) out += ',';
    out += json_string(info.downloaded_quants[i]);
  }
  out += "],\"activeQuant\":" + opt_string(info.active_quant);
  out += ",\"runnable\":";
  out += info.runnable ? "true" : "false";
  out += ",\"architecture\":" + opt_string(info.architecture) + "}";
  return out;
}

std::string to_json(const std::vector<AsrModelInfo>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ',';
    out += to_json(list[i]);
  }
  return out + "]";
}

std::string to_json(const std::vector<asr::AsrModelEntry>& entries) {
  std::string out = "[";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i) out += ',';
    out += asr::to_json(entries[i]);
  }
  return out + "]";
}

std::vector<QuantVariant> quant_variants_of(std::string_view model_id) {
  std::vector<QuantVariant> out;
  const auto* model = asr::find_catalog_model(model_id);
  if (model == nullptr || !model->files) return out;
  for (const auto& f : *model->files)
    out.push_back(QuantVariant{f.quant, f.filename, f.size_bytes, model->default_quant && f.quant == *model->default_quant});
  return out;
}

std::vector<AsrModelInfo> list_asr_models(const std::vector<asr::AsrModelEntry>& scanned) {
  const auto presets = asr::builtin_presets();
  auto storage = config::models_dir();
  if (!storage) {
    model_log()->error("[ASR] Failed to get model storage dir");
    return {};
  }
  std::vector<AsrModelInfo> items;
  items.reserve(scanned.size() + presets.size());
  for (const auto& entry : scanned) {
    std::optional<std::string> location;
    if (entry.path) {
      if (readable(*entry.path)) location = *entry.path;
    } else {
      fs::path candidate = *storage / (entry.id + ".gguf");
      if (entry.backend && !readable(candidate)) candidate = *storage / (entry.id + ".bin");
      if (readable(candidate)) location = candidate.string();
    }
    AsrModelInfo info;
    info.preset = entry;
    info.downloaded = location.has_value();
    if (location) {
      if (auto bytes = location_bytes(*location)) info.size_mb = *bytes / kMiB;
    }
    info.path = std::move(location);
    info.quant_variants = quant_variants_of(entry.id);
    info.downloaded_quants = entry.downloaded_quants;
    info.active_quant = entry.active_quant;
    items.push_back(std::move(info));
  }
  for (const auto& preset : presets) {
    const std::string base = config::model_base_id(preset.id);
    bool drop = false;
    bool same_id = false;
    for (const auto& item : items) {
      if (config::model_base_id(item.preset.id) == base && item.downloaded) {
        model_log()->debug("[ASR] Skipping undownloaded preset '{}' (base_id='{}') - already downloaded", preset.id,
                           base);
        drop = true;
        break;
      }
      if (item.preset.id == preset.id) same_id = true;
    }
    if (drop || same_id) continue;
    AsrModelInfo info;
    info.preset = preset;
    info.quant_variants = quant_variants_of(preset.id);
    if (const auto* model = asr::find_catalog_model(preset.id)) {
      info.runnable = asr::catalog_model_runnable(*model);
      info.architecture = model->architecture;
    }
    items.push_back(std::move(info));
  }
  std::size_t downloaded = 0;
  for (const auto& item : items) downloaded += item.downloaded ? 1 : 0;
  model_log()->info("[ASR] Total {} models ({} downloaded, {} presets)", items.size(), downloaded,
                    items.size() - downloaded);
  return items;
}

void store_model_cache(config::AsrModelCache& cache, std::vector<asr::AsrModelEntry> entries) {
  cache.entries = std::make_shared<const std::vector<asr::AsrModelEntry>>(std::move(entries));
  cache.valid = true;
}

bool invalidate_model_cache(const config::AppServices& services) {
  auto guard = services.asr_model_cache->lock();
  if (!guard) return false;
  (*guard)->valid = false;
  model_log()->info("[ASR] Cache invalidated");
  return true;
}

void update_cached_model_capabilities(const config::AppServices& services, std::string_view model_id,
                                      std::optional<bool> streaming, std::optional<bool> translation,
                                      std::optional<bool> auto_detect,
                                      const std::optional<std::vector<std::string>>& languages) {
  auto guard = services.asr_model_cache->lock();
  if (!guard) {
    model_log()->error("[ASR] Failed to lock cache: {}", guard.error());
    return;
  }
  auto& cache = **guard;
  const std::vector<asr::AsrModelEntry> empty;
  const auto& current = cache.entries ? *cache.entries : empty;
  std::size_t at = current.size();
  for (std::size_t i = 0; i < current.size(); ++i)
    if (current[i].id == model_id) {
      at = i;
      break;
    }
  if (at == current.size()) {
    model_log()->info("[ASR] Model {} not found in cache, skipping capability update", model_id);
    return;
  }
  auto updated = current;  // the shared list is replaced, never changed in place
  auto& e = updated[at];
  if (streaming) e.supports_streaming = streaming;
  if (translation) e.supports_translation = translation;
  if (auto_detect) e.supports_auto_detect = auto_detect;
  if (languages && !languages->empty()) e.languages = *languages;
  model_log()->info("[ASR] Updated capabilities for model {}: streaming={}, translation={}", model_id,
                    fmt_opt(e.supports_streaming), fmt_opt(e.supports_translation));
  cache.entries = std::make_shared<const std::vector<asr::AsrModelEntry>>(std::move(updated));
}

std::expected<std::string, std::string> get_asr_model_list(const config::AppServices& services) {
  model_log()->info("[ASR] Getting ASR model list");
  {
    auto guard = services.asr_model_cache->lock();
    if (!guard) return std::unexpected("Failed to lock ASR models cache: " + guard.error());
    if ((*guard)->valid) {
      const auto entries = (*guard)->entries;
      const std::vector<asr::AsrModelEntry> none;
      model_log()->info("[ASR] Using cached model list ({} models)", entries ? entries->size() : 0);
      return to_json(list_asr_models(entries ? *entries : none));
    }
  }
  model_log()->info("[ASR] Cache invalid, scanning models...");
  auto scanned = asr::scan_asr_model_dirs();
  model_log()->info("[ASR] Found {} available models in directory", scanned.size());
  {
    auto guard = services.asr_model_cache->lock();
    if (!guard) return std::unexpected("Failed to lock ASR models cache: " + guard.error());
    store_model_cache(**guard, scanned);
    model_log()->info("[ASR] Cache updated with {} models", scanned.size());
  }
  return to_json(list_asr_models(scanned));
}

std::string scan_asr_models() {
  model_log()->info("Scanning ASR models from storage directory");
  auto entries = asr::scan_asr_model_dirs();
  model_log()->info("Found {} ASR models", entries.size());
  return to_json(entries);
}

}  // namespace pelzan::models
