#include "asr/catalog.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstdlib>

#include "asr/transcribe_native.hpp"
#include "config/log_settings.hpp"
#include "config/quant.hpp"

namespace pelzan::asr {

extern const std::string_view kBuiltinCatalogJson;

namespace {

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string size_text(std::uint64_t bytes) { return fmt::format("{}MB", bytes / 1'048'576); }

std::string file_url(std::string_view directory, std::string_view filename) {
  while (!directory.empty() && directory.back() == '/') directory.remove_suffix(1);
  return fmt::format("{}/{}", directory, filename);
}

std::optional<float> score(const std::optional<std::uint32_t>& v) {
  if (!v) return std::nullopt;
  return static_cast<float>(*v) / 100.0f;
}

}  // namespace

std::string_view builtin_catalog_text() { return kBuiltinCatalogJson; }

std::expected<CatalogRoot, std::string> parse_catalog(std::string_view text) {
  auto root = json::from_text<CatalogRoot>(text);
  if (!root) return std::unexpected(root.error().text());
  return std::move(*root);
}

const CatalogRoot& builtin_catalog() {
  static const CatalogRoot root = [] {
    auto parsed = parse_catalog(kBuiltinCatalogJson);
    if (!parsed) {
      std::fprintf(stderr, "catalog.json should be valid JSON: %s\n", parsed.error().c_str());
      std::abort();
    }
    return std::move(*parsed);
  }();
  return root;
}

AsrModelEntry catalog_model_to_entry(const CatalogModel& model) {
  const CatalogFile* chosen = nullptr;
  if (model.files && !model.files->empty()) {
    const std::string wanted = model.default_quant.value_or("Q5_K_M");
    for (const auto& f : *model.files) {
      if (f.quant == wanted) {
        chosen = &f;
        break;
      }
    }
    if (chosen == nullptr) chosen = &model.files->front();
  }

  std::string size = chosen != nullptr ? size_text(chosen->size_bytes) : model.size.value_or("未知大小");
  std::vector<DownloadSourceInfo> urls;
  if (model.download_urls) {
    urls.reserve(model.download_urls->size());
    for (const auto& s : *model.download_urls) {
      DownloadSourceInfo info = to_source_info(s);
      if (chosen != nullptr) info.url = file_url(s.url, chosen->filename);
      urls.push_back(std::move(info));
    }
  }
  std::optional<std::string> filename, quant;
  if (chosen != nullptr) {
    filename = chosen->filename;
    quant = chosen->quant;
  }
  return asr_model_entry_new(model.id, model.name, std::move(size), std::move(urls), model.languages,
                             model.description, model.capabilities.lang_detect, model.capabilities.streaming,
                             model.capabilities.translate, score(model.accuracy_score), score(model.speed_score),
                             std::nullopt, std::move(filename), std::move(quant));
}

std::vector<AsrModelEntry> catalog_models_to_entries(std::span<const CatalogModel> models) {
  std::vector<AsrModelEntry> out;
  out.reserve(models.size());
  for (const auto& m : models) {
    if (m.backend && *m.backend == "LLM") continue;
    out.push_back(catalog_model_to_entry(m));
  }
  return out;
}

std::vector<AsrModelEntry> builtin_presets() { return catalog_models_to_entries(builtin_catalog().models); }

const CatalogModel* find_catalog_model(std::string_view id) {
  const std::string wanted = config::unicode_lower(id);
  for (const auto& m : builtin_catalog().models) {
    if (config::unicode_lower(m.id) == wanted) return &m;
  }
  return nullptr;
}

std::optional<std::string> catalog_file_sha256(std::string_view filename) {
  for (const auto& m : builtin_catalog().models) {
    if (!m.files) continue;
    for (const auto& f : *m.files) {
      if (ascii_iequal(f.filename, filename)) return f.sha256;
    }
  }
  return std::nullopt;
}

bool catalog_model_runnable(const CatalogModel& model) {
  return !model.architecture || native::architecture_supported(*model.architecture);
}

const CatalogModel* unrunnable_catalog_model(std::string_view model_id) {
  const CatalogModel* model = find_catalog_model(model_id);
  if (model == nullptr) model = find_catalog_model(config::model_base_id(model_id));
  return model != nullptr && !catalog_model_runnable(*model) ? model : nullptr;
}

std::string not_on_this_platform(const CatalogModel& model) {
  return fmt::format("Model {} is not available on this platform: this build's recognition library cannot run {} models",
                     model.id, model.architecture.value_or("?"));
}

std::string get_model_backend(std::string_view model_id) {
  static constexpr std::string_view kBackendName = "transcribe_cpp";
  const std::string lower = config::unicode_lower(model_id);
  for (const auto& preset : builtin_presets()) {
    if (preset.backend && config::unicode_lower(preset.id) == lower) return std::string(kBackendName);
  }
  const std::string base = config::model_base_id(model_id);
  for (const auto& preset : builtin_presets()) {
    if (preset.backend && config::model_base_id(preset.id) == base) {
      static const auto logger = config::log_target("pelzan::presets");
      logger->debug("[get_model_backend] Matched '{}' to preset '{}' via base name '{}'", model_id, preset.id, base);
      return std::string(kBackendName);
    }
  }
  return std::string(kBackendName);
}

}  // namespace pelzan::asr
