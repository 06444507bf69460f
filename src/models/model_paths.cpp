#include "models/model_paths.hpp"

#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <filesystem>
#include <vector>

#include "asr/asr_scanner.hpp"
#include "asr/catalog.hpp"
#include "asr/model_list_entry.hpp"
#include "config/config_file.hpp"
#include "config/paths.hpp"
#include "config/quant.hpp"
#include "models/log.hpp"

namespace pelzan::models {
namespace {

namespace fs = std::filesystem;

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The file system gives information about the path (a directory counts).
bool exists_any(const fs::path& p) {
  struct ::stat st{};
  return ::stat(p.c_str(), &st) == 0;
}

bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(fs::status(p, ec));
}

std::string join_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += '"' + items[i] + '"';
  }
  return out + "]";
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

}  // namespace

std::expected<void, std::string> check_model_id_path(std::string_view id) {
  if (id.find('\0') != std::string_view::npos) return std::unexpected(std::string("模型ID不允许包含空字符"));
  if (!id.empty() && (id[0] == '/' || id[0] == '\\')) return std::unexpected(std::string("不允许使用绝对路径"));
  if (id.size() >= 2 && id[1] == ':') return std::unexpected(std::string("不允许使用绝对路径"));
  std::size_t start = 0;
  while (start <= id.size()) {
    std::size_t end = id.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = id.size();
    if (id.substr(start, end - start) == "..") return std::unexpected(std::string("路径不允许包含父目录引用"));
    start = end + 1;
  }
  return {};
}

std::optional<std::string> find_in_custom_dirs(std::string_view file_name) {
  std::vector<std::string> dirs;
  if (auto loaded = config::load_config())
    dirs = loaded->config.custom_asr_model_dirs;
  else
    downloader_log()->warn("[find_in_custom_dirs] 加载配置失败: {}", loaded.error());
  for (const auto& delivered : config::resource_models_dirs()) dirs.push_back(delivered.string());
  downloader_log()->debug("[find_in_custom_dirs] 自定义目录列表: {}", join_list(dirs));
  downloader_log()->debug("[find_in_custom_dirs] 查找: file_name={}, is_file={}", file_name, true);
  for (const auto& dir : dirs) {
    const fs::path candidate = fs::path(dir) / fs::path(std::string(file_name));
    downloader_log()->debug("[find_in_custom_dirs] 检查路径: {}", candidate.string());
    if (is_regular(candidate)) {
      downloader_log()->info("[find_in_custom_dirs] ✓ 找到文件: {}", candidate.string());
      return candidate.string();
    }
    downloader_log()->debug("[find_in_custom_dirs] 不是文件或不存在: {}", candidate.string());
  }
  downloader_log()->warn("[find_in_custom_dirs] 所有自定义目录中均未找到: {}", file_name);
  return std::nullopt;
}

std::expected<std::string, std::string> get_model_path(std::string_view model_id, std::string_view backend) {
  auto storage = config::models_dir();
  if (!storage) return std::unexpected(storage.error());
  if (auto ok = check_model_id_path(model_id); !ok) return std::unexpected(ok.error());
  const std::string id(model_id);
  downloader_log()->debug("[get_model_path] 开始查找: model_id={}, backend={}, storage_dir={}", id, backend,
                          storage->string());
  downloader_log()->debug("[get_model_path] 判断模型类型: is_gguf={}", true);

  std::string file_name;
  if (ends_with(id, ".gguf") || ends_with(id, ".bin")) {
    downloader_log()->debug("[get_model_path] 模型ID已包含扩展名: {}", id);
    file_name = id;
  } else {
    const fs::path gguf = *storage / (id + ".gguf");
    const fs::path bin = *storage / (id + ".bin");
    downloader_log()->debug("[get_model_path] 尝试默认目录: gguf={}, bin={}", gguf.string(), bin.string());
    if (exists_any(gguf)) {
      file_name = id + ".gguf";
      downloader_log()->debug("[get_model_path] 默认目录找到.gguf文件");
    } else if (exists_any(bin)) {
      file_name = id + ".bin";
      downloader_log()->debug("[get_model_path] 默认目录找到.bin文件");
    } else {
      file_name = id + ".gguf";
      downloader_log()->debug("[get_model_path] 默认目录未找到文件，使用.gguf扩展名");
    }
  }

  const std::string default_path = (*storage / file_name).string();
  downloader_log()->debug("[get_model_path] 检查默认路径: {}", default_path);
  if (exists_any(default_path)) {
    downloader_log()->info("[get_model_path] ✓ 在默认目录找到模型: {}", default_path);
    return default_path;
  }
  downloader_log()->debug("[get_model_path] 默认目录未找到，检查自定义目录...");
  if (auto found = find_in_custom_dirs(file_name)) {
    downloader_log()->info("[get_model_path] ✓ 在自定义目录找到模型: {}", *found);
    return *found;
  }
  downloader_log()->warn("[get_model_path] 未找到模型文件: {}, 返回默认路径（不存在）", default_path);
  return default_path;
}

std::expected<std::string, std::string> get_model_path_from_preset(std::string_view model_id) {
  const auto scanned = asr::scan_asr_model_dirs();
  for (const auto& entry : scanned) {
    if (entry.id != model_id) continue;
    if (entry.path) {
      downloader_log()->debug("[get_model_path_from_preset] 使用扫描结果的 path: {}", *entry.path);
      return *entry.path;
    }
    if (entry.filename) {
      auto storage = config::models_dir();
      if (!storage) return std::unexpected(storage.error());
      const std::string p = (*storage / *entry.filename).string();
      downloader_log()->debug("[get_model_path_from_preset] 使用扫描结果的 filename: {}", p);
      return p;
    }
    break;
  }
  const auto presets = asr::builtin_presets();
  for (const auto& entry : presets) {
    if (entry.id != model_id) continue;
    if (entry.filename) {
      auto storage = config::models_dir();
      if (!storage) return std::unexpected(storage.error());
      const std::string p = (*storage / *entry.filename).string();
      downloader_log()->debug("[get_model_path_from_preset] 使用 catalog 预设的 filename: {}", p);
      return p;
    }
    break;
  }
  downloader_log()->debug("[get_model_path_from_preset] Fallback 到 get_model_path: model_id={}, backend={}", model_id,
                          "transcribe_cpp");
  return get_model_path(model_id, "transcribe_cpp");
}

bool check_model_available(std::string_view model_id, const std::optional<std::string>& /*backend*/,
                           const config::AppServices* services) {
  std::vector<asr::AsrModelEntry> entries;
  bool scan = true;
  if (services != nullptr && services->asr_model_cache) {
    bool poisoned = false;
    {
      auto guard = services->asr_model_cache->lock();
      if (!guard) {
        poisoned = true;
      } else if ((*guard)->valid) {
        const auto& cached = (*guard)->entries;
        downloader_log()->debug("[check_model_available] Using cached model list ({} models)",
                                cached ? cached->size() : 0);
        if (cached) entries = *cached;
        scan = false;
      }
    }
    if (poisoned) {
      downloader_log()->warn("[check_model_available] Failed to lock cache, scanning models...");
      auto held = services->asr_model_cache->lock_ignoring_poison();
      entries = asr::scan_asr_model_dirs();
      scan = false;
    } else if (scan) {
      downloader_log()->debug("[check_model_available] Cache invalid, scanning models...");
    }
  }
  if (scan) entries = asr::scan_asr_model_dirs();

  const std::string base = config::model_base_id(model_id);
  const auto quant = config::quant_from_filename(model_id);
  const std::string base_lower = config::unicode_lower(base);
  for (const auto& entry : entries) {
    if (config::unicode_lower(entry.id) != base_lower) continue;
    if (!quant) return !entry.downloaded_quants.empty();
    for (const auto& q : entry.downloaded_quants)
      if (equal_ascii_nocase(q, *quant)) return true;
    return false;
  }
  return false;
}

std::expected<void, std::string> invalidate_asr_models_cache(config::AppServices& services) {
  {
    auto guard = services.asr_model_cache->lock();
    if (!guard) return std::unexpected("Failed to lock cache: " + guard.error());
    (*guard)->valid = false;
  }
  downloader_log()->info("[ASR] Cache invalidated via command");
  return {};
}

bool check_model_exists_cmd(const config::AppServices& services, const std::string& model_id,
                            const std::optional<std::string>& backend) {
  return check_model_available(model_id, backend, &services);
}

std::expected<std::string, std::string> get_model_storage_path_cmd(const std::string& model_id,
                                                                   const std::optional<std::string>& backend) {
  if (!backend) (void)asr::get_model_backend(model_id);  // logs its match
  return get_model_path_from_preset(model_id);
}

}  // namespace pelzan::models
