#include "asr/asr_scanner.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>
#include <utf8proc.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "asr/catalog.hpp"
#include "asr/debug_forms.hpp"
#include "asr/gguf.hpp"
#include "asr/gguf_capabilities.hpp"
#include "config/config_file.hpp"
#include "config/log_settings.hpp"
#include "config/paths.hpp"
#include "config/quant.hpp"
#include "core/data_file.hpp"
#include "core/files.hpp"
#include "core/store_file.hpp"

namespace pelzan::asr {

namespace fs = std::filesystem;

namespace {

const std::shared_ptr<spdlog::logger>& scanner_log() {
  static const auto l = config::log_target("pelzan::presets::asr_scanner");
  return l;
}

std::string map_text(const std::vector<std::pair<std::string, std::string>>& v) {
  std::vector<std::string> parts;
  parts.reserve(v.size());
  for (const auto& [k, p] : v) parts.push_back(fmt::format("{:?}: {:?}", k, p));
  return fmt::format("{{{}}}", fmt::join(parts, ", "));
}

bool valid_utf8(std::string_view s) {
  return utf8_lossy(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size())) == s;
}

std::string system_error_text(const std::error_code& ec) {
  return fmt::format("{} (os error {})", ec.message(), ec.value());
}

// The first character upper-cased, the rest lower-cased.
std::string capitalised(std::string_view word) {
  if (word.empty()) return {};
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(word.data());
  utf8proc_int32_t cp = 0;
  utf8proc_ssize_t n = utf8proc_iterate(p, static_cast<utf8proc_ssize_t>(word.size()), &cp);
  if (n <= 0) return std::string(word.substr(0, 1)) + config::unicode_lower(word.substr(1));
  utf8proc_uint8_t buf[4];
  utf8proc_ssize_t len = utf8proc_encode_char(utf8proc_toupper(cp), buf);
  std::string out(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(len));
  out += config::unicode_lower(word.substr(static_cast<std::size_t>(n)));
  return out;
}

std::string display_name_from_id(std::string_view id) {
  std::string out;
  std::size_t start = 0;
  while (true) {
    std::size_t dash = id.find('-', start);
    if (!out.empty() || start > 0) out.push_back(' ');
    out += capitalised(id.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  return out;
}

std::string_view strip_model_extension(std::string_view name) {
  if (name.ends_with(".gguf")) return name.substr(0, name.size() - 5);
  if (name.ends_with(".bin")) return name.substr(0, name.size() - 4);
  return name;
}

// A name whose extension is exactly "gguf" or "bin" and which is valid text.
bool candidate_name(std::string_view name) {
  if (!valid_utf8(name)) return false;
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;  // ".gguf" alone has no extension
  std::string_view ext = name.substr(dot + 1);
  return ext == "gguf" || ext == "bin";
}

// Built on first use during one scan.
class LazyPresets {
 public:
  std::span<const AsrModelEntry> get() {
    if (!presets_) presets_ = builtin_presets();
    return *presets_;
  }

 private:
  std::optional<std::vector<AsrModelEntry>> presets_;
};

}  // namespace

// ---- ranks ------------------------------------------------------------------------------------

int quant_precision_rank(std::string_view tag) {
  static constexpr std::pair<std::string_view, int> kRanks[] = {
      {"f32", 100},   {"f16", 90},    {"bf16", 85},   {"q8_0", 80},   {"q6_k", 70},
      {"q5_k_m", 65}, {"q5_k_s", 64}, {"q5_0", 60},   {"q4_k_m", 55}, {"q4_k_s", 54},
      {"q4_0", 50},   {"q3_k_m", 45}, {"q3_k_l", 44}, {"q3_k_s", 43}, {"q2_k", 30},
  };
  const std::string lower = config::unicode_lower(tag);
  for (const auto& [t, rank] : kRanks)
    if (lower == t) return rank;
  return 0;
}

// ---- one file -----------------------------------------------------------------------------------

std::optional<AsrModelEntry> build_asr_model_entry(const fs::path& path, std::span<const AsrModelEntry> presets) {
  std::string name = path.filename().native();
  if (name.empty() || !valid_utf8(name)) name = "unknown";
  auto tag = config::gguf_quant_suffix(name);
  if (!tag) return std::nullopt;

  const std::string stem(strip_model_extension(name));
  const std::string base = config::model_base_id(stem);
  const GgufCapabilities caps = read_gguf_capabilities(path);

  const AsrModelEntry* preset = nullptr;
  for (const auto& p : presets) {
    if (p.backend && config::model_base_id(p.id) == base) {
      preset = &p;
      break;
    }
  }

  std::string size;
  std::error_code ec;
  if (fs::is_regular_file(path, ec)) {
    auto length = fs::file_size(path, ec);
    if (!ec) size = fmt::format("{}MB", length / 1'048'576);
  }
  if (size.empty()) size = preset ? preset->size : std::string("未知大小");

  std::vector<std::string> languages;
  if (caps.languages) {
    languages = *caps.languages;
  } else {
    scanner_log()->warn("[Scanner] GGUF 缺少语言信息，尝试使用预设 fallback: {}", stem);
    if (preset) {
      languages = preset->languages;
    } else {
      scanner_log()->warn("[Scanner] 预设也缺少语言信息，使用默认值: {}", stem);
      languages = {"zh", "en"};
    }
  }

  auto chain = [&](std::optional<bool> from_file, std::optional<bool> from_preset,
                   std::optional<bool> (*arch_default)(std::string_view), std::string_view what) {
    if (from_file) return from_file;
    if (from_preset) return from_preset;
    if (caps.architecture) {
      auto v = arch_default(*caps.architecture);
      if (v) scanner_log()->debug("[Scanner] {} 使用架构默认值: {}={}", stem, what, *v);
      return v;
    }
    return std::optional<bool>{};
  };
  const auto auto_detect = chain(caps.lang_detect, preset ? preset->supports_auto_detect : std::nullopt,
                                 &default_lang_detect_for_architecture, "lang_detect");
  const auto streaming = chain(caps.streaming, preset ? preset->supports_streaming : std::nullopt,
                               &default_streaming_for_architecture, "streaming");
  const auto translation = chain(caps.translate, preset ? preset->supports_translation : std::nullopt,
                                 &default_translate_for_architecture, "translation");
  scanner_log()->debug("[Scanner] 模型 {} 能力: languages={}, streaming={}, detect={}, translate={}", stem,
                       list_text(languages), flag_text(streaming), flag_text(auto_detect), flag_text(translation));

  if (preset) {
    return asr_model_entry_new(base, preset->name, std::move(size), preset->download_urls, std::move(languages),
                               preset->description, auto_detect, streaming, translation, preset->accuracy_score,
                               preset->speed_score, path.string(), name, *tag);
  }
  std::string description =
      caps.architecture ? fmt::format("{}GGUF 模型，{}", model_family_display_name(caps),
                                      caps.streaming.value_or(false) ? "支持流式转录" : "批量转录")
                        : std::string("用户自定义 GGUF 模型");
  return asr_model_entry_new(base, display_name_from_id(base), std::move(size), {}, std::move(languages),
                             std::move(description), auto_detect, streaming, translation, std::nullopt, std::nullopt,
                             path.string(), name, *tag);
}

// ---- the cache --------------------------------------------------------------------------------

namespace {

// Changes younger than this (before the moment they were looked at) are not trusted: file
// timestamps are coarse, so a change in the same tick as a look would go unnoticed.
constexpr std::int64_t kRacyWindowNs = 2'000'000'000;

std::int64_t to_ns(const struct timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

std::int64_t wall_now_ns() {
  struct timespec t {};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return to_ns(t);
}

bool settled(std::int64_t mtime_ns, std::int64_t looked_at_ns) { return mtime_ns + kRacyWindowNs < looked_at_ns; }

struct ListedItem {
  fs::path path;
  std::string name;
  bool candidate = false;  // a ".gguf" / ".bin" name
  bool is_dir = false;
};
using Items = std::shared_ptr<const std::vector<ListedItem>>;

struct Listing {
  std::int64_t mtime_ns = 0;
  std::int64_t listed_at_ns = 0;
  Items items;
};

struct FileRecord {
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t read_at_ns = 0;
  std::optional<AsrModelEntry> entry;
};

std::expected<Items, std::error_code> list_directory(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(ec);
  auto items = std::make_shared<std::vector<ListedItem>>();
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    ListedItem item;
    item.path = it->path();
    item.name = item.path.filename().native();
    std::error_code type_ec;
    item.candidate = candidate_name(item.name);
    item.is_dir = it->is_directory(type_ec) && !type_ec;
    items->push_back(std::move(item));
  }
  return items;
}

// An open directory, for looking its files up by name.
struct DirHandle {
  int fd = -1;
  explicit DirHandle(const fs::path& dir) : fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
  ~DirHandle() {
    if (fd >= 0) ::close(fd);
  }
  DirHandle(const DirHandle&) = delete;
  DirHandle& operator=(const DirHandle&) = delete;
};

}  // namespace

struct ScanCache::State {
  mutable std::mutex mutex;
  std::unordered_map<std::string, Listing> listings;
  std::unordered_map<std::string, FileRecord> files;
  std::atomic<std::uint64_t> files_read{0};
  std::atomic<std::uint64_t> dirs_listed{0};
};

// The cache's operations, for the scanner.
struct ScanAccess {
  static constexpr std::size_t kMaxFiles = 20'000;

  static std::expected<Items, std::error_code> listing(ScanCache& cache, const fs::path& dir, std::int64_t mtime_ns) {
    ScanCache::State& s = *cache.state_;
    const std::string& key = dir.native();
    {
      std::lock_guard lock(s.mutex);
      auto it = s.listings.find(key);
      if (it != s.listings.end() && it->second.mtime_ns == mtime_ns && settled(mtime_ns, it->second.listed_at_ns)) {
        return it->second.items;
      }
    }
    const std::int64_t listed_at = wall_now_ns();
    auto items = list_directory(dir);
    s.dirs_listed.fetch_add(1);
    std::lock_guard lock(s.mutex);
    if (items)
      s.listings[key] = Listing{mtime_ns, listed_at, *items};
    else
      s.listings.erase(key);
    return items;
  }

  // The entry of a listed candidate file, looked up by name in its open directory; nothing
  // when it is not a regular file or its name carries no tag.
  static std::optional<AsrModelEntry> entry(ScanCache& cache, const DirHandle& dir, const ListedItem& item,
                                            LazyPresets& presets) {
    ScanCache::State& s = *cache.state_;
    struct stat st {};
    if (::fstatat(dir.fd, item.name.c_str(), &st, 0) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    const std::int64_t mtime = to_ns(st.st_mtim);
    const std::string& key = item.path.native();
    {
      std::lock_guard lock(s.mutex);
      auto it = s.files.find(key);
      if (it != s.files.end() && it->second.size == size && it->second.mtime_ns == mtime &&
          settled(mtime, it->second.read_at_ns)) {
        return it->second.entry;
      }
    }
    const std::int64_t read_at = wall_now_ns();
    auto built = build_asr_model_entry(item.path, presets.get());
    s.files_read.fetch_add(1);
    std::lock_guard lock(s.mutex);
    if (s.files.size() >= kMaxFiles) s.files.clear();
    s.files[key] = FileRecord{size, mtime, read_at, built};
    return built;
  }
};

ScanCache::ScanCache() : state_(std::make_unique<State>()) {}
ScanCache::~ScanCache() = default;

void ScanCache::clear() {
  std::lock_guard lock(state_->mutex);
  state_->listings.clear();
  state_->files.clear();
  state_->files_read.store(0);
  state_->dirs_listed.store(0);
}

std::uint64_t ScanCache::files_read() const { return state_->files_read.load(); }
std::uint64_t ScanCache::directories_listed() const { return state_->dirs_listed.load(); }

ScanCache& process_scan_cache() {
  static ScanCache cache;
  return cache;
}

// ---- directories --------------------------------------------------------------------------------

namespace {

// What the walk leaves out of a folder: what was moved aside (a name the program gave, never
// looked into or followed), and what the models folder's rule found but could not move.
bool left_out(const ListedItem& item, const std::vector<fs::path>* skip) {
  if (core::is_damaged_name(item.name)) return true;
  return skip != nullptr && std::find(skip->begin(), skip->end(), item.path) != skip->end();
}

void collect_into(const fs::path& dir, unsigned depth, ScanCache* cache, LazyPresets& presets,
                  std::vector<AsrModelEntry>& out, const std::vector<fs::path>* skip) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    scanner_log()->info("ASR 模型目录不存在: {}", dir.string());
    return;
  }
  auto cant_list = [&](const std::error_code& ec) {
    scanner_log()->warn("无法读取 ASR 模型目录 {}: {}", dir.string(), system_error_text(ec));
  };

  if (cache == nullptr) {
    auto items = list_directory(dir);
    if (!items) return cant_list(items.error());
    for (const auto& item : **items) {
      if (left_out(item, skip)) continue;
      std::error_code ec;
      if (item.candidate && fs::is_regular_file(item.path, ec)) {
        if (auto entry = build_asr_model_entry(item.path, presets.get())) out.push_back(std::move(*entry));
      }
      if (item.is_dir && depth < 2) collect_into(item.path, depth + 1, cache, presets, out, skip);
    }
    return;
  }

  DirHandle handle(dir);
  if (handle.fd < 0) return cant_list(std::error_code(errno, std::generic_category()));
  auto items = ScanAccess::listing(*cache, dir, to_ns(st.st_mtim));
  if (!items) return cant_list(items.error());
  for (const auto& item : **items) {
    if (left_out(item, skip)) continue;
    if (item.candidate) {
      if (auto entry = ScanAccess::entry(*cache, handle, item, presets)) out.push_back(std::move(*entry));
    }
    if (item.is_dir && depth < 2) collect_into(item.path, depth + 1, cache, presets, out, skip);
  }
}

std::vector<AsrModelEntry> scan_dir(const fs::path& dir, ScanCache* cache, const std::vector<fs::path>* skip);

}  // namespace

std::vector<AsrModelEntry> collect_gguf_model_files(const fs::path& dir, unsigned depth, ScanCache* cache) {
  LazyPresets presets;
  std::vector<AsrModelEntry> out;
  collect_into(dir, depth, cache, presets, out, nullptr);
  return out;
}

AsrModelEntry merge_quant_variants(std::string_view key, std::vector<AsrModelEntry> entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const AsrModelEntry& a, const AsrModelEntry& b) {
    return (a.quant ? quant_precision_rank(*a.quant) : 0) > (b.quant ? quant_precision_rank(*b.quant) : 0);
  });
  std::vector<std::string> downloaded;
  std::vector<std::pair<std::string, std::string>> paths;
  for (const auto& e : entries) {
    if (!e.quant) continue;
    downloaded.push_back(*e.quant);
    if (!e.path) continue;
    auto it = std::find_if(paths.begin(), paths.end(), [&](const auto& p) { return p.first == *e.quant; });
    if (it != paths.end())
      it->second = *e.path;
    else
      paths.emplace_back(*e.quant, *e.path);
  }
  AsrModelEntry out = entries.empty() ? AsrModelEntry{} : std::move(entries.front());
  out.downloaded_quants = std::move(downloaded);
  out.quant_paths = std::move(paths);
  out.active_quant = out.downloaded_quants.empty() ? std::nullopt : std::optional(out.downloaded_quants.front());
  scanner_log()->debug("[Scanner] 模型 {} 已下载版本: {}, 激活版本: {}, 路径映射: {}", key,
                       list_text(out.downloaded_quants), opt_text(out.active_quant), map_text(out.quant_paths));
  return out;
}

std::vector<AsrModelEntry> scan_asr_model_dir(const fs::path& dir, ScanCache* cache) { return scan_dir(dir, cache, nullptr); }

namespace {

std::vector<AsrModelEntry> scan_dir(const fs::path& dir, ScanCache* cache, const std::vector<fs::path>* skip) {
  LazyPresets presets;
  std::vector<AsrModelEntry> files;
  collect_into(dir, 0, cache, presets, files, skip);
  std::vector<std::string> order;
  std::unordered_map<std::string, std::vector<AsrModelEntry>> groups;
  for (auto& e : files) {
    std::string key = config::model_base_id(e.id);
    auto [it, fresh] = groups.try_emplace(key);
    if (fresh) order.push_back(key);
    it->second.push_back(std::move(e));
  }
  std::vector<AsrModelEntry> out;
  out.reserve(order.size());
  for (const auto& key : order) out.push_back(merge_quant_variants(key, std::move(groups[key])));
  return out;
}

}  // namespace

bool same_directory(std::string_view a, std::string_view b) {
  auto components = [](std::string_view s) {
    std::vector<std::string_view> parts;
    const bool absolute = !s.empty() && (s.front() == '/' || s.front() == '\\');
    std::size_t i = 0;
    while (i <= s.size()) {
      std::size_t j = s.find_first_of("/\\", i);
      if (j == std::string_view::npos) j = s.size();
      std::string_view part = s.substr(i, j - i);
      if (!part.empty() && !(part == "." && !parts.empty()) && !(part == "." && absolute)) parts.push_back(part);
      i = j + 1;
    }
    return std::pair(absolute, parts);
  };
  return components(a) == components(b);
}

namespace {

// What the models folder's rule found in this run, for the loader's answer.
std::mutex& found_mutex() {
  static std::mutex m;
  return m;
}
std::vector<SetAsideModel>& found_in_models() {
  static std::vector<SetAsideModel> found;
  return found;
}

void remember(const fs::path& path, const core::SetAsideFile& aside) {
  std::lock_guard g(found_mutex());
  auto& found = found_in_models();
  auto same = std::find_if(found.begin(), found.end(), [&](const SetAsideModel& m) { return m.path == path; });
  SetAsideModel entry{path, aside.cause, aside.moved ? std::optional(aside.kept) : std::nullopt};
  if (same != found.end())
    *same = std::move(entry);
  else if (found.size() < 64)
    found.push_back(std::move(entry));
}

void set_aside_foreign_in(const fs::path& dir, unsigned depth, std::vector<fs::path>& found) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path& path = it->path();
    const std::string name = path.filename().native();
    // What was moved aside already stays as it is: never looked into, followed or moved again.
    if (core::is_damaged_name(name)) continue;
    struct stat lst {};
    if (::lstat(path.c_str(), &lst) != 0) continue;
    const bool folder = S_ISDIR(lst.st_mode);
    // Model files, and links and folders another account made (which the scanner would follow);
    // at a download's partial file's name, any link (the name is only ever the program's own).
    const bool partial = depth == 0 && core::is_partial_download_name(name);
    if (candidate_name(name) || partial || lst.st_uid != ::geteuid()) {
      if (auto aside = core::set_aside_if_foreign(path, "[Scanner]", partial)) {
        remember(path, *aside);
        found.push_back(path);
        continue;
      }
    }
    if (folder && depth < 2) set_aside_foreign_in(path, depth + 1, found);
  }
}

}  // namespace

std::vector<fs::path> set_aside_foreign_models(const fs::path& dir) {
  std::vector<fs::path> found;
  // Only the user's own folder, reached through no link another account made.
  struct stat st {};
  if (core::foreign_link_on_the_way(dir) || ::stat(dir.c_str(), &st) != 0 || st.st_uid != ::geteuid()) return found;
  set_aside_foreign_in(dir, 0, found);
  return found;
}

std::vector<SetAsideModel> models_set_aside() {
  std::lock_guard g(found_mutex());
  return found_in_models();
}

std::string unavailable_model_note() {
  auto storage = config::models_dir();
  if (!storage) return {};
  std::string out;
  for (const auto& m : models_set_aside()) {
    // Of the models folder in use (the data folder may have changed since).
    const fs::path relative = m.path.lexically_relative(*storage);
    if (relative.empty() || *relative.begin() == "..") continue;
    out += fmt::format("{} {} is {}{}", out.empty() ? "" : ";", m.path.string(), m.cause,
                       m.kept ? ", moved aside as " + m.kept->string() : std::string());
  }
  if (out.empty()) return {};
  return "; what another account left in the models folder is never offered or loaded:" + out;
}

std::optional<std::string> foreign_model_refusal(const fs::path& path) {
  auto storage = config::models_dir();
  if (!storage) return std::nullopt;
  const fs::path dir = storage->lexically_normal();
  const fs::path file = path.lexically_normal();
  // In the models folder or below it.
  auto d = dir.begin(), f = file.begin();
  for (; d != dir.end() && f != file.end() && *d == *f; ++d, ++f) {
  }
  if (d != dir.end() && !(d->empty() && std::next(d) == dir.end())) return std::nullopt;
  if (auto link = core::foreign_link_on_the_way(file))
    if (!link->at_path) return fmt::format("{} is reached through {}: {}", path.string(), core::kLinkMadeByOther,
                                            link->link.string());
  auto aside = core::set_aside_if_foreign(path, "[Scanner]");
  if (!aside) return std::nullopt;
  return fmt::format("{} is {}, which is never loaded{}", path.string(), aside->cause,
                     aside->moved ? "; moved aside as " + aside->kept.string() : std::string());
}

std::vector<AsrModelEntry> scan_asr_model_dirs() { return scan_asr_model_dirs(&process_scan_cache()); }

std::vector<AsrModelEntry> scan_asr_model_dirs(ScanCache* cache) {
  std::vector<std::string> dirs;
  if (auto loaded = config::load_config(); loaded) {
    dirs = loaded->config.custom_asr_model_dirs;
  } else {
    scanner_log()->warn("无法加载配置文件获取自定义模型目录: {}", loaded.error());
  }
  for (const auto& resources : config::resource_models_dirs()) dirs.push_back(resources.string());

  auto default_dir = config::models_dir();
  if (!default_dir) {
    scanner_log()->warn("无法获取 ASR 模型存储目录: {}", default_dir.error());
    return {};
  }
  // What it finds and cannot move is left out of the scan as well.
  const std::vector<fs::path> left = set_aside_foreign_models(*default_dir);
  scanner_log()->info("扫描默认 ASR 模型目录: {}", default_dir->string());
  std::vector<AsrModelEntry> result = scan_dir(*default_dir, cache, &left);
  std::unordered_set<std::string> ids;
  for (const auto& e : result) ids.insert(e.id);
  scanner_log()->info("默认目录扫描到 {} 个模型", result.size());

  const std::string default_text = default_dir->string();
  for (const auto& text : dirs) {
    const fs::path dir(text);
    std::error_code ec;
    const auto st = fs::status(dir, ec);
    if (ec || !fs::exists(st)) {
      scanner_log()->warn("自定义 ASR 模型目录不存在: {}", text);
      continue;
    }
    if (!fs::is_directory(st)) {
      scanner_log()->warn("自定义 ASR 模型路径不是目录: {}", text);
      continue;
    }
    if (same_directory(text, default_text)) {
      scanner_log()->debug("自定义目录与默认目录相同，跳过: {}", text);
      continue;
    }
    scanner_log()->info("扫描自定义 ASR 模型目录: {}", text);
    std::size_t fresh = 0;
    for (auto& entry : scan_asr_model_dir(dir, cache)) {
      if (ids.insert(entry.id).second) {
        result.push_back(std::move(entry));
        ++fresh;
        continue;
      }
      auto existing = std::find_if(result.begin(), result.end(), [&](const AsrModelEntry& e) { return e.id == entry.id; });
      if (existing == result.end()) continue;
      if (existing->quant && entry.quant && quant_precision_rank(*entry.quant) > quant_precision_rank(*existing->quant)) {
        scanner_log()->info("[Scanner] 替换为更高精度版本: {} ({} > {})", entry.id, *entry.quant, *existing->quant);
        *existing = std::move(entry);
      } else {
        scanner_log()->debug("[Scanner] 保留现有版本: {} ({} >= {})", entry.id, existing->quant.value_or("N/A"),
                             entry.quant.value_or("N/A"));
      }
    }
    scanner_log()->info("自定义目录 {} 扫描到 {} 个新模型", text, fresh);
  }
  scanner_log()->info("总共扫描到 {} 个 ASR 模型", result.size());
  return result;
}

}  // namespace pelzan::asr
