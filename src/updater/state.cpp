#include "updater/state.hpp"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "config/paths.hpp"
#include "core/files.hpp"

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
  std::error_code ec;
  if (!fs::exists(*path, ec) || ec) return UpdateState{};
  std::ifstream in(*path, std::ios::binary);
  if (!in) return std::unexpected(fmt::format("Failed to read update state: {}", std::strerror(errno)));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::unexpected(fmt::format("Failed to read update state: {}", std::strerror(errno)));
  auto state = json::from_text<UpdateState>(text.str());
  if (!state) return std::unexpected(fmt::format("Failed to parse update state: {}", state.error().text()));
  return *state;
}

std::string update_state_file_text(const UpdateState& state) { return json::to_pretty(state); }

std::expected<void, std::string> save_update_state(const UpdateState& state) {
  auto path = state_path();
  if (!path) return std::unexpected(path.error());
  const fs::path parent = path->parent_path();
  std::error_code ec;
  if (!parent.empty() && !fs::exists(parent, ec)) {
    fs::create_directories(parent, ec);
    if (ec) return std::unexpected(fmt::format("Failed to create directory: {}", ec.message()));
  }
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
