#include "config/config_file.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "config/credentials.hpp"
#include "config/log_settings.hpp"
#include "config/os_error.hpp"
#include "config/paths.hpp"
#include "config/quant.hpp"
#include "core/json/node.hpp"
#include "core/store_file.hpp"

namespace pelzan::config {

namespace fs = std::filesystem;

namespace {

std::atomic<bool> g_version_checked{false};
std::atomic<bool> g_reset_occurred{false};

// Set when this run found config.json unreadable, or could not back it up before a reset: the
// file then holds the only copy of what the user stored and is not written over in this run.
struct WriteBlock {
  std::mutex mutex;
  std::optional<std::string> reason;
};

WriteBlock& write_block() {
  static WriteBlock b;
  return b;
}

// Answers true the first time, so that the cause is logged once per run.
bool block_config_writes(std::string reason) {
  auto& b = write_block();
  std::lock_guard g(b.mutex);
  if (b.reason) return false;
  b.reason = std::move(reason);
  return true;
}

std::expected<void, std::string> check_config_writable() {
  auto& b = write_block();
  std::lock_guard g(b.mutex);
  if (!b.reason) return {};
  return std::unexpected("Failed to write config file: " + *b.reason);
}

auto cfg_log() { return log_target("pelzan::config"); }

// ---- text helpers -------------------------------------------------------------------------

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

// True when the text is empty or holds only Unicode white space.
bool blank(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::uint32_t cp = c;
    std::size_t len = 1;
    if (c >= 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else if (c >= 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xC0) {
      len = 2;
      cp = c & 0x1F;
    }
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    const bool ws = (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
                    (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
                    cp == 0x3000;
    if (!ws) return false;
    i += len;
  }
  return true;
}

bool blank_or_none(const std::optional<std::string>& s) { return !s || blank(std::string_view(*s)); }

// config.json through the reader of every store file: a regular file of a bounded size, the
// user's own (another account's file is refused here and left where it is: load_config moves it
// aside under the configuration's own rule before reading).
std::expected<std::string, std::string> read_config_text(const fs::path& path) {
  auto bytes = core::read_store_file_read_only(path);
  if (!bytes) return std::unexpected(bytes.error());
  if (!*bytes) return std::unexpected(os_error(ENOENT));
  return std::move(**bytes);
}

// ---- provider keys at rest ----------------------------------------------------------------

std::string llm_slot() { return std::string(kConfigKeyPrefix) + "llm.provider"; }
std::string provider_slot() { return std::string(kConfigKeyPrefix) + "llmProvider"; }
std::string instance_slot(std::string_view id) { return std::string(kConfigKeyPrefix) + "llmProviders/" + std::string(id); }

template <class Config, class F>
void for_each_key_place(Config& config, F&& f) {
  f(llm_slot(), config.llm.provider.api_key);
  f(provider_slot(), config.llm_provider.api_key);
  for (auto& [id, instance] : config.llm_providers) f(instance_slot(id), instance.api_key);
}

void fill_keys_from_store(AppConfig& config, CredentialStore& store) {
  for_each_key_place(config, [&](const std::string& slot, std::optional<std::string>& key) {
    if (key) return;
    auto stored = store.load(slot);
    if (!stored) {
      cfg_log()->warn("[Config] Could not read a provider key from the credential store: {}", stored.error());
      return;
    }
    if (*stored) key = std::move(**stored);
  });
}

std::expected<void, std::string> store_keys(const AppConfig& config, CredentialStore& store) {
  std::expected<void, std::string> result;
  for_each_key_place(config, [&](const std::string& slot, const std::optional<std::string>& key) {
    if (!result || !key) return;
    auto existing = store.load(slot);
    if (existing && *existing && **existing == *key) return;
    if (auto saved = store.save(slot, *key); !saved) result = std::unexpected(saved.error());
  });
  return result;
}

// Removes stored keys of config.json whose place is absent from the record.
void remove_stale_keys(const AppConfig& config, CredentialStore& store) {
  std::set<std::string> present;
  for_each_key_place(config, [&](const std::string& slot, const std::optional<std::string>& key) {
    if (key) present.insert(slot);
  });
  auto names = store.names(kConfigKeyPrefix);
  if (!names) {
    cfg_log()->warn("[Config] Could not list the stored provider keys: {}", names.error());
    return;
  }
  for (const auto& name : *names) {
    if (present.contains(name)) continue;
    if (auto removed = store.remove(name); !removed)
      cfg_log()->warn("[Config] Could not remove a stored provider key: {}", removed.error());
  }
}

std::expected<void, std::string> write_config_text(const fs::path& path, const AppConfig& config,
                                                   const std::string& text, CredentialStore& store) {
  if (auto kept = store_keys(config, store); !kept)
    return std::unexpected("Failed to write config file: could not store the provider keys: " + kept.error());
  if (auto written = write_file_replacing(path, text, 0600); !written)
    return std::unexpected("Failed to write config file: " + written.error());
  remove_stale_keys(config, store);
  return {};
}

// The places of plain provider keys in JSON text: byte ranges of their string values and the
// credential name (under `prefix`) each belongs to.
struct PlainKey {
  std::size_t begin;  // the opening quote
  std::size_t end;    // one past the closing quote
  std::string slot;
  std::string value;
};

std::vector<PlainKey> find_plain_keys(std::string_view text, const json::Node& root, std::string_view prefix) {
  std::vector<std::size_t> line_starts{0};
  for (std::size_t i = 0; i < text.size(); ++i)
    if (text[i] == '\n') line_starts.push_back(i + 1);
  std::vector<PlainKey> out;
  auto add = [&](const json::Node& v, std::string slot) {
    if (!v.is_string() || !v.end.known() || v.end.line > line_starts.size()) return;
    const std::size_t close = line_starts[v.end.line - 1] + v.end.column - 1;
    if (close >= text.size() || text[close] != '"') return;
    std::size_t j = close;
    while (j > 0) {
      --j;
      if (text[j] != '"') continue;
      std::size_t backslashes = 0;
      for (std::size_t k = j; k > 0 && text[k - 1] == '\\'; --k) ++backslashes;
      if (backslashes % 2 == 0) {
        out.push_back({j, close + 1, std::move(slot), v.text});
        return;
      }
    }
  };
  if (!root.is_object()) return out;
  for (const auto& [k, v] : root.members) {
    if (k == "llm" && v.is_object()) {
      for (const auto& [pk, pv] : v.members)
        if (pk == "provider" && pv.is_object())
          for (const auto& [ak, av] : pv.members)
            if (ak == "apiKey") add(av, std::string(prefix) + "llm.provider");
    } else if (k == "llmProvider" && v.is_object()) {
      for (const auto& [ak, av] : v.members)
        if (ak == "apiKey") add(av, std::string(prefix) + "llmProvider");
    } else if (k == "llmProviders" && v.is_object()) {
      for (const auto& [id, inst] : v.members)
        if (inst.is_object())
          for (const auto& [ak, av] : inst.members)
            if (ak == "apiKey") add(av, std::string(prefix) + "llmProviders/" + id);
    }
  }
  return out;
}

// Copies config.json to its backup. The backup's provider keys go to the credential store under
// the backup's own names: the keys stored for config.json and the plain keys of the file, whose
// places in the backup then hold null. Text that is not JSON is copied unchanged.
std::expected<void, std::string> back_up_config(std::string_view text, const fs::path& backup, CredentialStore& store) {
  std::map<std::string, std::string> keys;
  auto stored = store.names(kConfigKeyPrefix);
  if (!stored) return std::unexpected(stored.error());
  for (const auto& name : *stored) {
    auto secret = store.load(name);
    if (!secret) return std::unexpected(secret.error());
    if (*secret) keys[std::string(kBackupKeyPrefix) + name.substr(kConfigKeyPrefix.size())] = **secret;
  }
  std::string copy(text);
  if (auto root = json::parse_text(text)) {
    auto plain = find_plain_keys(text, *root, kBackupKeyPrefix);
    for (const auto& p : plain) keys[p.slot] = p.value;
    std::sort(plain.begin(), plain.end(), [](const PlainKey& a, const PlainKey& b) { return a.begin > b.begin; });
    for (const auto& p : plain) copy.replace(p.begin, p.end - p.begin, "null");
  }
  for (const auto& [name, secret] : keys)
    if (auto saved = store.save(name, secret); !saved) return std::unexpected(saved.error());
  if (auto old = store.names(kBackupKeyPrefix)) {
    for (const auto& name : *old)
      if (!keys.contains(name)) (void)store.remove(name);
  }
  return write_file_replacing(backup, copy, 0600);
}

// ---- migrations ---------------------------------------------------------------------------

bool migrate_scene_models(AppConfig& c) {
  bool changed = false;
  for (auto& s : c.scenes) {
    if (!s.model.model_id.empty()) {
      s.model_id.reset();
    } else if (s.model_id && !s.model_id->empty()) {
      const std::string old = *s.model_id;
      s.model = ModelRef{model_base_id(old), quant_from_filename(old)};
      s.model_id.reset();
      cfg_log()->info("[Config] Migrated scene '{}': model_id '{}' -> model {{ model_id: '{}', quantization: {} }}", s.id,
                      old, s.model.model_id, debug_form(s.model.quantization));
      changed = true;
    }
  }
  return changed;
}

std::string prompt_type_for_name(std::string_view name) {
  if (name == "翻译") return "translate";
  if (name == "专业润色") return "professionalPolish";
  if (name == "优化提示词") return "optimizePrompt";
  return "lightPolish";  // "润色", "轻度润色" and every other name
}

bool migrate_prompt_types(AppConfig& c) {
  bool changed = false;
  for (auto& s : c.scenes) {
    if (!s.prompt_type.empty()) continue;
    const LlmProfile* profile = nullptr;
    for (const auto& p : c.llm_profiles)
      if (p.scene_id == s.id) {
        profile = &p;
        break;
      }
    if (profile != nullptr) {
      if (!profile->user_prompt_type.empty()) {
        s.prompt_type = profile->user_prompt_type;
        cfg_log()->info("[Config] Migrated scene '{}' prompt_type from llm_profiles: '{}'", s.id, s.prompt_type);
        changed = true;
      }
      continue;
    }
    s.prompt_type = prompt_type_for_name(s.name);
    cfg_log()->info("[Config] Set default prompt_type for scene '{}': '{}' (name: '{}')", s.id, s.prompt_type, s.name);
    changed = true;
  }
  return changed;
}

bool migrate_global_llm(AppConfig& c) {
  auto& g = c.global_model_config.llm;
  if (!g.provider_id.empty() && !g.model.empty()) return false;
  const LlmProviderInstance* found = nullptr;
  for (const auto& [id, instance] : c.llm_providers)
    if (instance.enabled) {
      found = &instance;
      break;
    }
  if (found == nullptr) {
    cfg_log()->info("[Config] No enabled llm_provider found, skipping global LLM config migration");
    return false;
  }
  bool changed = false;
  if (g.provider_id.empty() && !found->meta_id.empty()) {
    g.provider_id = found->meta_id;
    cfg_log()->info("[Config] Migrated global LLM provider_id from llm_providers: '{}'", g.provider_id);
    changed = true;
  }
  if (g.model.empty() && found->default_model && !found->default_model->empty()) {
    g.model = *found->default_model;
    cfg_log()->info("[Config] Migrated global LLM model from llm_providers: '{}'", g.model);
    changed = true;
  }
  return changed;
}

// An id no scene has: one more than the largest numeric id and than the number of scenes.
std::string new_scene_id(const std::vector<Scene>& scenes) {
  std::uint64_t next = scenes.size();
  for (const auto& s : scenes) {
    if (s.id.empty() || s.id.find_first_not_of("0123456789") != std::string::npos) continue;
    std::uint64_t v = 0;
    auto r = std::from_chars(s.id.data(), s.id.data() + s.id.size(), v);
    if (r.ec == std::errc() && v > next) next = v;
  }
  for (;;) {
    next = next == UINT64_MAX ? 1 : next + 1;
    const std::string id = std::to_string(next);
    bool taken = false;
    for (const auto& s : scenes) taken = taken || s.id == id;
    if (!taken) return id;
  }
}

bool migrate_optimize_prompt_scene(AppConfig& c) {
  for (const auto& s : c.scenes)
    if (s.prompt_type == "optimizePrompt") {
      cfg_log()->info("[Config] 'optimizePrompt' scene already exists, skipping migration");
      return false;
    }
  Scene s;
  s.id = new_scene_id(c.scenes);
  s.name = "优化提示词";
  s.enabled = true;
  s.load_strategy = LoadStrategy::lazy(300);
  s.auto_type = true;
  s.prompt_type = "optimizePrompt";
  c.scenes.push_back(std::move(s));
  cfg_log()->info("[Config] Added 'optimizePrompt' scene to config");
  return true;
}

bool migrate_polish_scenes(AppConfig& c) {
  bool changed = false;
  std::vector<std::size_t> merged;
  for (std::size_t i = 0; i < c.scenes.size(); ++i) {
    auto& s = c.scenes[i];
    if (s.prompt_type == "professionalPolish") {
      s.prompt_type = "lightPolish";
      merged.push_back(i);
      changed = true;
    }
    if (s.prompt_type == "lightPolish" && (s.name == "轻度润色" || s.name == "专业润色")) {
      s.name = "润色";
      changed = true;
    }
  }
  for (std::size_t i : merged) {
    auto& s = c.scenes[i];
    if (!s.enabled || !blank_or_none(s.custom_prompt)) continue;
    bool other = false;
    for (std::size_t j = 0; j < c.scenes.size() && !other; ++j) {
      if (j == i || std::find(merged.begin(), merged.end(), j) != merged.end()) continue;
      const auto& o = c.scenes[j];
      other = o.enabled && o.prompt_type == "lightPolish" && blank_or_none(o.custom_prompt);
    }
    if (!other) continue;
    s.enabled = false;
    cfg_log()->info("[Config] Disabled scene '{}': 专业润色 merged into 润色", s.id);
  }
  if (changed) cfg_log()->info("[Config] Unified polish scenes into one 润色 (lightPolish)");
  return changed;
}

std::once_flag g_hook_once;

}  // namespace

bool migrate_config(AppConfig& config) {
  bool changed = migrate_scene_models(config);
  changed = migrate_prompt_types(config) || changed;
  changed = migrate_global_llm(config) || changed;
  changed = migrate_optimize_prompt_scene(config) || changed;
  changed = migrate_polish_scenes(config) || changed;
  return changed;
}

std::expected<void, std::string> write_config_file(const fs::path& path, const AppConfig& config,
                                                   CredentialStore& store) {
  return write_config_text(path, config, config_file_text(config), store);
}

// ---- loading --------------------------------------------------------------------------------

AppConfig first_run_config() {
  AppConfig config = default_app_config();
  const ModelRef shipped{std::string(kShippedAsrModelId), std::string(kShippedAsrModelQuantization)};
  if (find_resource_model(shipped.file_id() + ".gguf")) {
    config.global_model_config.asr_model = shipped;
    cfg_log()->debug("[Config] First start: the shipped model {} is the active recognition model", shipped.file_id());
  }
  return config;
}

std::expected<LoadedConfig, std::string> load_config() {
  install_config_file_secrets_hook();
  auto dir = user_data_dir();
  if (!dir) return std::unexpected(dir.error());
  const fs::path path = *dir / std::string(kConfigFileName);

  std::error_code ec;
  const auto status = fs::status(path, ec);
  if (ec || !fs::exists(status)) {
    cfg_log()->info("[Config] Config file not found, using default config");
    return LoadedConfig{first_run_config(), !g_reset_occurred};
  }

  // Another account's file, or a link to one, is not the user's configuration: nothing of it is
  // read, copied into the backup or written. The link itself goes aside (what it leads to is
  // never touched), and the user starts on the defaults, told as after a reset.
  if (auto foreign = core::foreign_file_cause(path)) {
    auto kept = core::set_aside_damaged_file(path, std::chrono::system_clock::now());
    if (!kept) {
      const std::string why = *foreign + ", which could not be moved aside: " + kept.error();
      if (block_config_writes(path.string() + " is " + why + "; it is left as it is until the program starts again"))
        cfg_log()->error("[Config] {} is {}; it is left as it is, and neither read nor written in this run",
                         path.string(), why);
      return std::unexpected("Failed to read config file: " + why);
    }
    cfg_log()->warn("[Config] {} is {}, which is never read or written; moved {} aside as {} and went on with the "
                    "default config",
                    path.string(), *foreign, foreign->starts_with(core::kForeignLinkCause) ? "the link" : "it",
                    kept->string());
    g_reset_occurred = true;
    return LoadedConfig{first_run_config(), false};
  }

  auto text = read_config_text(path);
  if (!text) {
    if (block_config_writes(path.string() + " could not be read (" + text.error() +
                            ") and is left as it is until the program starts again"))
      cfg_log()->error("[Config] {} could not be read: {}; it is left as it is and not written in this run",
                       path.string(), text.error());
    return std::unexpected("Failed to read config file: " + text.error());
  }
  if (!valid_utf8(*text)) {
    if (block_config_writes(path.string() +
                            " did not contain valid UTF-8 and is left as it is until the program starts again"))
      cfg_log()->error("[Config] {} is not valid UTF-8; it is left as it is and not written in this run",
                       path.string());
    return std::unexpected(std::string("Failed to read config file: stream did not contain valid UTF-8"));
  }

  auto parsed = parse_app_config(*text);
  const bool matches = parsed && parsed->config_version == kConfigVersion;
  const std::string got = parsed ? debug_form(parsed->config_version) : "None";
  const bool was_checked = g_version_checked.exchange(true);
  cfg_log()->info("[Config] Version check: version_checked={}, version_matches={}, expected={}, got={}", was_checked,
                  matches, kConfigVersion, got);

  auto store = credential_store();
  if (!was_checked && !matches) {
    g_reset_occurred = true;
    const fs::path backup = *dir / std::string(kConfigBackupFileName);
    cfg_log()->info("[Config] Config version mismatch (expected {}, got {}). Backing up to {}", kConfigVersion, got,
                    backup.string());
    if (auto saved = back_up_config(*text, backup, *store); !saved) {
      cfg_log()->warn("[Config] Failed to backup old config: {}", saved.error());
      // Without a backup the old file would be lost: keep it and run on the defaults.
      cfg_log()->warn("[Config] Keeping the old config file until it can be backed up");
      (void)block_config_writes("the old " + path.string() + " could not be backed up (" + saved.error() +
                                ") and is kept as it is until the program starts again");
      return LoadedConfig{default_app_config(), false};
    }
    AppConfig defaults = default_app_config();
    cfg_log()->info("[Config] New default config has config_version: {}", debug_form(defaults.config_version));
    const std::string out = config_file_text(defaults);
    cfg_log()->info("[Config] Serialized config contains 'configVersion': {}",
                    out.find("configVersion") != std::string::npos);
    if (auto written = write_config_text(path, defaults, out, *store); !written) return std::unexpected(written.error());
    cfg_log()->info("[Config] Config reset to default (version {})", kConfigVersion);
    return LoadedConfig{std::move(defaults), false};
  }

  if (!parsed) return std::unexpected("Failed to parse config file: " + parsed.error());
  AppConfig config = std::move(*parsed);
  fill_keys_from_store(config, *store);
  if (migrate_config(config)) {
    cfg_log()->info("[Config] Migration occurred, saving updated config");
    if (auto written = write_config_file(path, config, *store); !written) return std::unexpected(written.error());
  }
  bool version_matches = matches;
  if (g_reset_occurred) {
    version_matches = false;
    cfg_log()->info("[Config] Config reset occurred earlier, returning version_matches=false");
  }
  cfg_log()->info("[Config] Loaded config with {} scenes, version_matches={}", config.scenes.size(), version_matches);
  return LoadedConfig{std::move(config), version_matches};
}

std::string load_config_answer(const LoadedConfig& loaded) {
  return "{\"config\":" + app_config_to_compact(loaded.config) +
         ",\"versionMatches\":" + (loaded.version_matches ? "true" : "false") + "}";
}

// ---- saving ---------------------------------------------------------------------------------

GivenKeys given_keys(const nlohmann::json& argument) {
  GivenKeys g;
  if (argument.is_object()) {
    g.llm_provider = argument.contains("llmProvider");
    g.show_in_dock = argument.contains("showInDock");
    g.log_level = argument.contains("logLevel");
    g.llm_models = argument.contains("llmModels");
  } else if (argument.is_array()) {
    // Positions in the array form: llmProvider 7, showInDock 13, logLevel 20, llmModels 25.
    g.llm_provider = argument.size() > 7;
    g.show_in_dock = argument.size() > 13;
    g.log_level = argument.size() > 20;
    g.llm_models = argument.size() > 25;
  }
  return g;
}

namespace {

// The folders of `received` that `stored` does not hold, each checked; the refused ones are
// taken out of `received` and answered with their reasons.
std::vector<std::pair<std::string, std::string>> drop_refused_folders(std::vector<std::string>& received,
                                                                      const std::vector<std::string>& stored,
                                                                      const ModelFolderCheck& check) {
  std::vector<std::pair<std::string, std::string>> refused;
  if (!check) return refused;
  auto held = [&](const std::string& dir) {
    const auto normal = fs::path(dir).lexically_normal();
    for (const auto& s : stored)
      if (s == dir || fs::path(s).lexically_normal() == normal) return true;
    return false;
  };
  std::vector<std::string> kept;
  for (auto& dir : received) {
    if (held(dir)) {
      kept.push_back(std::move(dir));
      continue;
    }
    if (auto allowed = check(dir); !allowed) {
      refused.emplace_back(dir, allowed.error());
      continue;
    }
    kept.push_back(std::move(dir));
  }
  received = std::move(kept);
  return refused;
}

std::string refused_folders_error(const std::vector<std::pair<std::string, std::string>>& refused) {
  std::string out(kModelFolderRefusedPrefix);
  for (std::size_t i = 0; i < refused.size(); ++i) {
    if (i) out += "; ";
    out += fmt::format("the model folder \"{}\" was not added: {}", refused[i].first, refused[i].second);
  }
  out += "; the rest of the configuration was saved";
  return out;
}

}  // namespace

std::expected<void, std::string> save_config(AppServices& services, AppConfig received, const GivenKeys& given,
                                             const ModelFolderCheck& new_folder) {
  cfg_log()->info("[save_config] Called with config");
  cfg_log()->info("[save_config] Scenes: {}", debug_form(received.scenes));
  std::vector<std::string> dirs;
  std::vector<std::string> kept;
  {
    auto guard = services.config->lock();
    if (!guard) return std::unexpected("Failed to lock config: " + guard.error());
    const AppConfig& current = **guard;
    dirs = current.custom_asr_model_dirs;
    if (!given.llm_provider) {
      received.llm_provider = current.llm_provider;
      kept.emplace_back("llmProvider");
    }
    if (!given.show_in_dock) {
      received.show_in_dock = current.show_in_dock;
      kept.emplace_back("showInDock");
    }
    if (!given.log_level) {
      received.log_level = current.log_level;
      kept.emplace_back("logLevel");
    }
    if (!given.llm_models) {
      received.llm_models = current.llm_models;
      kept.emplace_back("llmModels");
    }
  }
  const auto refused = drop_refused_folders(received.custom_asr_model_dirs, dirs, new_folder);
  for (const auto& [dir, reason] : refused)
    cfg_log()->warn("[save_config] Refused the model folder {}: {}", dir, reason);
  if (received.custom_asr_model_dirs.empty() && !dirs.empty()) {
    received.custom_asr_model_dirs = std::move(dirs);
    cfg_log()->info("[save_config] 保留内存中的 custom_asr_model_dirs: {}", debug_form(received.custom_asr_model_dirs));
  }
  if (!kept.empty()) cfg_log()->info("[save_config] 保留内存中未随请求发送的字段: {}", debug_form(kept));
  if (auto saved = save_config_internal(received, services); !saved) return saved;
  if (!refused.empty()) return std::unexpected(refused_folders_error(refused));
  return {};
}

std::expected<void, std::string> save_config_command(AppServices& services, const nlohmann::json& config,
                                                     const ModelFolderCheck& new_folder) {
  auto record = app_config_from_value(config);
  if (!record) return std::unexpected("invalid args `config` for command `save_config`: " + record.error());
  return save_config(services, std::move(*record), given_keys(config), new_folder);
}

std::expected<void, std::string> save_config_internal(const AppConfig& config, AppServices& services) {
  install_config_file_secrets_hook();
  cfg_log()->info("[save_config_internal] Saving config");
  cfg_log()->info("[save_config_internal] ⏱️ ASR idle timeout: {} seconds ({} minutes)", config.asr_idle_timeout_seconds,
                  config.asr_idle_timeout_seconds / 60);
  auto dir = user_data_dir();
  if (!dir) return std::unexpected(dir.error());
  const fs::path path = *dir / std::string(kConfigFileName);
  cfg_log()->info("[save_config_internal] Config path: {}", path.string());

  if (auto writable = check_config_writable(); !writable) return writable;
  AppConfig saved = clone_app_config(config);
  if (saved.config_version != kConfigVersion) {
    saved.config_version = kConfigVersion;
    cfg_log()->info("[save_config_internal] Updated config version to {}", kConfigVersion);
  }
  const std::string text = config_file_text(saved);
  cfg_log()->info("[save_config_internal] Serialized config length: {} bytes", text.size());
  if (auto written = write_config_text(path, saved, text, *credential_store()); !written)
    return std::unexpected(written.error());
  cfg_log()->info("[save_config_internal] File written successfully");

  const std::uint64_t idle = saved.asr_idle_timeout_seconds;
  {
    auto guard = services.config->lock();
    if (!guard) return std::unexpected("Failed to lock config: " + guard.error());
    **guard = std::move(saved);
  }
  cfg_log()->info("[save_config_internal] ✅ Memory config updated, asr_idle_timeout_seconds = {}", idle);

  {
    auto guard = services.model_manager->lock();
    if (!guard) return std::unexpected("Failed to lock model manager: " + guard.error());
    if (**guard) {
      (**guard)->cleanup_unused_models();
      cfg_log()->info("[save_config_internal] 已清理未使用的模型");
    }
  }
  return {};
}

std::expected<void, std::string> persist_config(AppServices& services) {
  if (auto writable = check_config_writable(); !writable) return writable;
  auto dir = user_data_dir();
  if (!dir) return std::unexpected(dir.error());
  auto guard = services.config->lock();
  if (!guard) return std::unexpected("Failed to lock config: " + guard.error());
  return write_config_file(*dir / std::string(kConfigFileName), **guard, *credential_store());
}

std::expected<void, std::string> persist_held_config(const AppConfig& config) {
  if (auto writable = check_config_writable(); !writable) return writable;
  auto dir = user_data_dir();
  if (!dir) return std::unexpected(dir.error());
  return write_config_file(*dir / std::string(kConfigFileName), config, *credential_store());
}

std::string chat_completions_url(std::string_view provider_id, std::string_view base_url) {
  std::string base(base_url);
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (provider_id == "ollama" && !base.ends_with("/v1")) return base + "/v1/chat/completions";
  return base + "/chat/completions";
}

// ---- the rule for set_log_level's rewrite -------------------------------------------------------

void install_config_file_secrets_hook() {
  std::call_once(g_hook_once, [] {
    set_config_file_secrets_hook([](nlohmann::ordered_json& doc) -> std::expected<void, std::string> {
      if (!doc.is_object()) return {};
      auto store = credential_store();
      auto move = [&](nlohmann::ordered_json& holder, const std::string& slot) -> std::expected<void, std::string> {
        if (!holder.is_object()) return {};
        auto it = holder.find("apiKey");
        if (it == holder.end() || !it->is_string()) return {};
        if (auto saved = store->save(slot, it->get_ref<const std::string&>()); !saved)
          return std::unexpected("Failed to store API key: " + saved.error());
        *it = nullptr;
        return {};
      };
      if (auto llm = doc.find("llm"); llm != doc.end() && llm->is_object()) {
        if (auto p = llm->find("provider"); p != llm->end())
          if (auto r = move(*p, llm_slot()); !r) return r;
      }
      if (auto p = doc.find("llmProvider"); p != doc.end())
        if (auto r = move(*p, provider_slot()); !r) return r;
      if (auto ps = doc.find("llmProviders"); ps != doc.end() && ps->is_object()) {
        for (auto& [id, instance] : ps->items())
          if (auto r = move(instance, instance_slot(id)); !r) return r;
      }
      return {};
    });
  });
}

void reset_config_load_state_for_tests() {
  g_version_checked = false;
  g_reset_occurred = false;
  auto& b = write_block();
  std::lock_guard g(b.mutex);
  b.reason.reset();
}

}  // namespace pelzan::config
