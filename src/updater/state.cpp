#include "updater/state.hpp"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <limits>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "config/log_settings.hpp"
#include "config/paths.hpp"
#include "core/files.hpp"
#include "core/store_file.hpp"

namespace pelzan::updater {

namespace fs = std::filesystem;

namespace {

std::mutex clock_mutex;
std::shared_ptr<const core::Clock>& clock_slot() {
  static std::shared_ptr<const core::Clock> slot = core::system_clock();
  return slot;
}

std::expected<fs::path, std::string> state_path() {
  auto path = config::user_data_subpath(kUpdateStateFile);
  if (!path) return std::unexpected(path.error());
  return fs::path(*path);
}

core::StoreFile& state_file() {
  static core::StoreFile file("[Updater]", [] { return config::log_target("pelzan::updater"); });
  return file;
}

// Load errors are dropped by the commands that change the record: they start from the default.
UpdateState load_or_default() {
  auto loaded = load_update_state();
  return loaded ? *loaded : UpdateState{};
}

}  // namespace

void set_updater_clock(std::shared_ptr<const core::Clock> clock) {
  std::lock_guard g(clock_mutex);
  clock_slot() = clock ? std::move(clock) : core::system_clock();
}

const core::Clock& updater_clock() {
  std::lock_guard g(clock_mutex);
  return *clock_slot();
}

std::string today_date_string() {
  const std::time_t secs = std::chrono::system_clock::to_time_t(updater_clock().wall_now());
  std::tm tm{};
  localtime_r(&secs, &tm);
  char out[16];
  std::strftime(out, sizeof out, "%Y-%m-%d", &tm);
  return out;
}

std::expected<UpdateState, std::string> load_update_state() {
  auto path = state_path();
  if (!path) return std::unexpected(path.error());
  // The parse error is answered as it is (the changing commands start from the default and
  // write over it); a file that cannot be read at all is left alone for the rest of the run.
  std::optional<json::Result<UpdateState>> parsed;
  const auto loaded = state_file().load(*path, [&](std::string_view bytes) -> std::expected<void, std::string> {
    parsed = json::from_text<UpdateState>(bytes);
    return {};
  });
  if (loaded.state == core::StoreFileLoad::State::Unreadable)
    return std::unexpected(fmt::format("Failed to read update state: {}", loaded.error));
  if (!parsed) return UpdateState{};
  if (!*parsed) return std::unexpected(fmt::format("Failed to parse update state: {}", parsed->error().text()));
  return **parsed;
}

void reset_update_state_file_for_tests() { state_file().reset(); }

std::string update_state_file_text(const UpdateState& state) { return json::to_pretty(state); }

std::expected<void, std::string> save_update_state(const UpdateState& state) {
  auto path = state_path();
  if (!path) return std::unexpected(path.error());
  const fs::path parent = path->parent_path();
  std::error_code ec;
  if (!parent.empty() && !fs::exists(parent, ec)) {
    if (const int err = core::make_private_folders(parent); err != 0)
      return std::unexpected(fmt::format("Failed to create directory: {}", std::generic_category().message(err)));
  }
  // A file not looked at yet in this run is looked at first, so that one that cannot be read is
  // never replaced.
  (void)load_update_state();
  if (auto writable = state_file().check_writable(*path); !writable)
    return std::unexpected(fmt::format("Failed to write update state: {}", writable.error()));
  const std::string text = update_state_file_text(state);
  if (auto written = core::write_file_atomically(*path, text); !written)
    return std::unexpected(fmt::format("Failed to write update state: {}", std::strerror(written.error())));
  return {};
}

std::expected<UpdateState, std::string> get_update_state() { return load_update_state(); }

std::expected<void, std::string> reset_remind_count() {
  UpdateState state = load_or_default();
  state.remind_count_today = 0;
  return save_update_state(state);
}

std::expected<std::uint32_t, std::string> increment_remind_count() {
  UpdateState state = load_or_default();
  const std::string today = today_date_string();
  if (state.last_check_date != today) {
    state.last_check_date = today;
    state.remind_count_today = 1;
  } else if (state.remind_count_today < std::numeric_limits<std::uint32_t>::max()) {
    ++state.remind_count_today;
  }
  if (auto saved = save_update_state(state); !saved) return std::unexpected(saved.error());
  return state.remind_count_today;
}

}  // namespace pelzan::updater
