// The preferences store: the cached copy, the file, the application handle, start-up and the
// hand-over of the trigger preferences to the key hook.
#include <fcntl.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <cerrno>
#include <mutex>
#include <sstream>
#include <system_error>

#include "core/files.hpp"
#include "core/store_file.hpp"
#include "config/log_settings.hpp"
#include "config/paths.hpp"
#include "core/json/format.hpp"
#include "settings/settings.hpp"

namespace pelzan::settings {

namespace {

struct Cells {
  std::mutex cache_mutex;  // held only while a record is copied in or out
  std::optional<PelzanSettings> cache;

  std::mutex app_mutex;
  std::shared_ptr<SettingsApp> app;

  // Serialises writers of the file so that the file and the cache always end with the same
  // record; readers never take it.
  std::mutex save_mutex;
};

Cells& cells() {
  static Cells c;
  return c;
}

std::shared_ptr<spdlog::logger> keyhook_log() {
  static auto log = config::log_target("pelzan::keyhook");
  return log;
}

std::shared_ptr<spdlog::logger> settings_log() {
  static auto log = config::log_target("pelzan::commands::pelzan_settings");
  return log;
}

// pelzan-settings.json under the shared rule for store files: a damaged file is kept aside
// before the defaults are answered, an unreadable one is never written over in this run.
core::StoreFile& settings_file() {
  static core::StoreFile file("[Settings]", [] { return settings_log(); });
  return file;
}

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// Writes `data` to `path` whole: a temporary file beside it, flushed to disk, then renamed
// over the old file, so a crash or a full disk never leaves a half-written file behind. A
// missing data folder is made first; one that cannot be made answers why.
std::expected<void, std::string> write_whole(const std::filesystem::path& path, std::string_view data) {
  if (auto w = core::write_file_atomically(path, data, {.make_folder = true}); !w)
    return std::unexpected(errno_text(w.error()));
  return {};
}

PelzanSettings read_settings_file() {
  auto dir = config::app_data_dir();
  if (!dir) return default_settings();
  std::optional<PelzanSettings> read;
  settings_file().load(*dir / std::string(kSettingsFileName), [&](std::string_view bytes) -> std::expected<void, std::string> {
    auto parsed = parse_settings(bytes);
    if (!parsed) return std::unexpected(parsed.error());
    read = std::move(*parsed);
    return {};
  });
  return read ? std::move(*read) : default_settings();
}

std::string debug_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += json::debug_quote(names[i]);
  }
  out += "]";
  return out;
}

}  // namespace

PelzanSettings load_settings() {
  auto& c = cells();
  {
    std::lock_guard g(c.cache_mutex);
    if (c.cache) return *c.cache;
  }
  PelzanSettings s = read_settings_file();
  normalize_settings(s);
  std::lock_guard g(c.cache_mutex);
  c.cache = s;
  return s;
}

std::expected<void, std::string> save_settings(const PelzanSettings& settings) {
  auto dir = config::app_data_dir();
  if (!dir) return std::unexpected(dir.error());
  const std::string text = settings_to_json(settings, JsonForm::Pretty);
  (void)load_settings();  // the file is looked at before it is first written over
  auto& c = cells();
  std::lock_guard save(c.save_mutex);
  const auto path = *dir / std::string(kSettingsFileName);
  if (auto writable = settings_file().check_writable(path); !writable) return writable;
  if (auto written = write_whole(path, text); !written) return written;
  std::lock_guard g(c.cache_mutex);
  c.cache = settings;
  return {};
}

void apply_trigger_settings(const PelzanSettings& settings, TriggerHook& hook) {
  std::optional<std::vector<std::string>> remembered;
  if (!settings.custom_trigger.empty()) {
    remembered = hook.parse_custom_trigger(settings.custom_trigger);
    if (remembered)
      keyhook_log()->info("[Keyhook] custom trigger set: {}", debug_list(*remembered));
    else
      keyhook_log()->warn("[Keyhook] custom trigger rejected; falling back to Fn");
  }
  hook.store_custom_trigger(std::move(remembered));
  hook.set_hold_trigger(settings.hold_trigger);
  hook.set_three_finger_hold(settings.trackpad_enabled);
}

void init_settings_store(std::shared_ptr<SettingsApp> app) {
  if (!app) return;
  auto& c = cells();
  std::shared_ptr<SettingsApp> handle;
  {
    std::lock_guard g(c.app_mutex);
    if (!c.app) c.app = app;
    handle = c.app;
  }
  std::weak_ptr<SettingsApp> weak = handle;
  config::install_app_data_resolver([weak]() -> std::expected<std::filesystem::path, std::string> {
    if (auto a = weak.lock()) return a->resolve_app_data_dir();
    return std::unexpected(std::string("app data dir not initialised"));
  });
  (void)config::init_app_data_dir();  // a directory that cannot be had or made is not fatal here

  PelzanSettings s = load_settings();
  bool changed = false;
  if (s.install_id.empty()) {
    s.install_id = config::new_uuid();
    changed = true;
  }
  if (!s.review_default_v2) {
    s.review_before_paste = true;
    s.review_default_v2 = true;
    changed = true;
  }
  changed |= normalize_trigger_setting(s, handle->key_hook());
  changed |= normalize_settings(s);
  if (changed) (void)save_settings(s);  // start-up goes on with the record in hand
  apply_trigger_settings(s, handle->key_hook());
}

std::shared_ptr<SettingsApp> stored_app_handle() {
  auto& c = cells();
  std::lock_guard g(c.app_mutex);
  return c.app;
}

void reset_settings_store_for_tests() {
  auto& c = cells();
  {
    std::lock_guard g(c.cache_mutex);
    c.cache.reset();
  }
  {
    std::lock_guard g(c.app_mutex);
    c.app.reset();
  }
  settings_file().reset();
  config::reset_app_data_dir_for_tests();
}

}  // namespace pelzan::settings
