#include "dictation/event_log.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <array>
#include <cstring>
#include <mutex>

#include "config/paths.hpp"
#include "core/clock.hpp"
#include "core/data_file.hpp"
#include "core/files.hpp"
#include "dictation/event_numbers.hpp"
#include "dictation/log.hpp"
#include "framework/app.hpp"
#include "settings/settings.hpp"

#ifndef PELZAN_APP_VERSION
#define PELZAN_APP_VERSION "0.2.55"
#endif

namespace pelzan::dictation {

namespace {

constexpr std::array<std::string_view, 9> kKinds = {"select",         "respeak",           "dismiss",
                                                    "dictation",      "describe",          "delete",
                                                    "candidate_pick", "keyboard_fallback", "blanks"};

struct DictationRecord {
  std::string session_id;
  std::string scene_id;
  std::optional<std::uint32_t> target_process;
  core::SteadyTime last_activity;
  bool fallback_reported = false;
};

struct EventState {
  std::mutex clock_mutex;
  std::shared_ptr<const core::Clock> clock;
  std::mutex record_mutex;
  std::optional<DictationRecord> record;
  std::mutex pick_mutex;
  std::optional<core::SteadyTime> pick_shown;
  std::mutex watch_mutex;
  std::optional<core::SteadyTime> watch_deadline;
  std::mutex foreground_mutex;
  std::function<std::optional<std::uint32_t>()> foreground;
  // Serialises this process's appends (each line is also a single write of an O_APPEND file).
  std::mutex append_mutex;
  // The cause of the last failed append that was logged; empty after a success.
  std::mutex said_mutex;
  std::string said;
};

EventState& state() {
  static EventState s;
  return s;
}

std::int64_t now_ms() {
  const auto ms = event_clock()->unix_millis();
  return ms < 0 ? 0 : ms;
}

// Appends one line under the rule of the data folders (core/data_file.hpp): a FIFO, device,
// socket or folder at the path, or another account's file, is refused without blocking.
std::expected<void, std::string> append_line(const std::filesystem::path& file, std::string line) {
  line.push_back('\n');
  std::lock_guard l(state().append_mutex);
  auto opened = core::open_data_file(file, core::DataFileWrite::Append);
  if (!opened) return std::unexpected(file.string() + ": " + opened.error().text());
  if (opened->size() + line.size() > kEventLogMaxBytes)
    return std::unexpected(
        fmt::format("{}: larger than {} bytes; nothing more is written to it", file.string(), kEventLogMaxBytes));
  if (const int err = core::write_all(opened->fd(), line); err != 0)
    return std::unexpected(fmt::format("{} (os error {})", std::strerror(err), err));
  return {};
}

// A failure that lasts (a FIFO at the path, a full disk) is logged once, not once per event:
// a line is written when the cause differs from the last one told, and a success forgets it.
void note_append(const std::expected<void, std::string>& written, std::string_view what) {
  auto& s = state();
  std::lock_guard l(s.said_mutex);
  if (written) {
    s.said.clear();
    return;
  }
  if (s.said == written.error()) return;
  s.said = written.error();
  commands_log().warn("[pelzan] {} write failed: {}", what, written.error());
}

std::string dump_compact(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The four members of a consistent "blanks" event, or nothing.
std::optional<nlohmann::json> valid_blanks_fields(const nlohmann::json& fields) {
  if (!fields.is_object()) return std::nullopt;
  const auto produced = fields.find("blanksProduced");
  const auto shown = fields.find("blanksShown");
  const auto changed = fields.find("blanksChanged");
  const auto outcome = fields.find("outcome");
  if (produced == fields.end() || shown == fields.end() || changed == fields.end() || outcome == fields.end())
    return std::nullopt;
  if (!non_negative_int(*produced) || !non_negative_int(*shown) || !non_negative_int(*changed)) return std::nullopt;
  if (!outcome->is_string()) return std::nullopt;
  const auto& o = outcome->get_ref<const std::string&>();
  if (o != "cancel" && o != "confirm") return std::nullopt;
  const auto p = as_u64(*produced), s = as_u64(*shown), c = as_u64(*changed);
  if (s > 2 || s > p || c > s) return std::nullopt;
  return nlohmann::json{{"blanksProduced", p}, {"blanksShown", s}, {"blanksChanged", c}, {"outcome", o}};
}

}  // namespace

bool is_usage_event_kind(std::string_view kind) {
  for (auto k : kKinds)
    if (k == kind) return true;
  return false;
}

void set_event_clock(std::shared_ptr<const core::Clock> clock) {
  std::lock_guard l(state().clock_mutex);
  state().clock = std::move(clock);
}

std::shared_ptr<const core::Clock> event_clock() {
  std::lock_guard l(state().clock_mutex);
  if (!state().clock) state().clock = core::system_clock();
  return state().clock;
}

std::string_view event_os_name() {
#if defined(__linux__)
  return "linux";
#elif defined(__APPLE__)
  return "macos";
#elif defined(_WIN32)
  return "windows";
#else
  return "unknown";
#endif
}

void record_dictation_event(std::string_view kind) { record_dictation_event(kind, nlohmann::json::object()); }

void record_dictation_event(std::string_view kind, const nlohmann::json& given) {
  try {
    if (!is_usage_event_kind(kind)) {
      commands_log().warn("[pelzan] unknown event kind {}", kind);
      return;
    }
    const nlohmann::json* fields = &given;
    std::optional<nlohmann::json> blanks;
    if (kind == "blanks") {
      blanks = valid_blanks_fields(given);
      if (!blanks) return;
      fields = &*blanks;
    }
    // nlohmann::json keeps its members in a std::map: ascending byte order of the names.
    nlohmann::json event = nlohmann::json::object();
    event["id"] = config::new_uuid();
    event["ts"] = now_ms();
    event["kind"] = std::string(kind);
    {
      std::lock_guard l(state().record_mutex);
      const auto& r = state().record;
      event["sessionId"] = r ? r->session_id : std::string();
      event["sceneId"] = r ? r->scene_id : std::string();
    }
    event["appVersion"] = PELZAN_APP_VERSION;
    event["os"] = std::string(event_os_name());
    if (!settings::load_settings().telemetry_enabled) event["noUpload"] = true;
    if (fields->is_object())
      for (const auto& [key, value] : fields->items())
        if (!value.is_null()) event[key] = value;

    auto dir = config::app_data_dir();
    if (!dir) {
      commands_log().warn("[pelzan] event write failed: {}", dir.error());
      return;
    }
    note_append(append_line(*dir / kEventLogFileName, dump_compact(event)), "event");
  } catch (const std::exception& e) {
    commands_log().warn("[pelzan] event write failed: {}", e.what());
  }
}

std::expected<void, std::string> append_event_log_in(const std::filesystem::path& dir, const nlohmann::json& given) {
  try {
    if (const int err = core::make_private_folders(dir); err != 0)
      return std::unexpected(std::generic_category().message(err));
    nlohmann::json event = nlohmann::json::object();
    event["ts"] = now_ms();
    if (given.is_object())
      for (const auto& [key, value] : given.items()) event[key] = value;
    auto written = append_line(dir / kEventLogFileName, dump_compact(event));
    note_append(written, "log");
    return written;
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::expected<void, std::string> append_event_log(const framework::App& app, const nlohmann::json& event) {
  auto dir = app.app_data_dir();
  if (!dir) return std::unexpected(dir.error());
  return append_event_log_in(*dir, event);
}

// ---- the events state ----

std::string begin_dictation_record(std::string_view scene_id, bool target_is_other, std::uint32_t target_pid) {
  DictationRecord r;
  r.session_id = config::new_uuid();
  r.scene_id = std::string(scene_id);
  if (target_is_other) r.target_process = target_pid;
  r.last_activity = event_clock()->now();
  std::string id = r.session_id;
  std::lock_guard l(state().record_mutex);
  state().record = std::move(r);
  return id;
}

void touch_dictation_record() {
  const auto now = event_clock()->now();
  std::lock_guard l(state().record_mutex);
  if (state().record) state().record->last_activity = now;
}

void mark_pick_shown() {
  {
    const auto now = event_clock()->now();
    std::lock_guard l(state().pick_mutex);
    state().pick_shown = now;
  }
  touch_dictation_record();
}

std::optional<std::uint64_t> take_pick_shown_ms() {
  const auto now = event_clock()->now();
  std::lock_guard l(state().pick_mutex);
  auto shown = std::exchange(state().pick_shown, std::nullopt);
  if (!shown) return std::nullopt;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - *shown).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

bool is_pick_shown() {
  std::lock_guard l(state().pick_mutex);
  return state().pick_shown.has_value();
}

void arm_fallback_watch(std::uint64_t ms) {
  const auto deadline = event_clock()->now() + std::chrono::milliseconds(ms);
  std::lock_guard l(state().watch_mutex);
  state().watch_deadline = deadline;
}

bool fallback_watch_active() {
  const auto now = event_clock()->now();
  std::lock_guard l(state().watch_mutex);
  return state().watch_deadline && now < *state().watch_deadline;
}

void set_foreground_query(std::function<std::optional<std::uint32_t>()> query) {
  std::lock_guard l(state().foreground_mutex);
  state().foreground = std::move(query);
}

namespace {
std::optional<std::uint32_t> foreground_other_pid() {
  std::function<std::optional<std::uint32_t>()> query;
  {
    std::lock_guard l(state().foreground_mutex);
    query = state().foreground;
  }
  if (!query) return std::nullopt;
  return query();
}
}  // namespace

// ---- commands ----

std::expected<void, std::string> pelzan_event(const std::string& kind, const std::optional<nlohmann::json>& given) {
  if (!is_usage_event_kind(kind)) return std::unexpected("unknown kind " + kind);
  nlohmann::json fields = given ? *given : nlohmann::json::object();
  if (kind == "select") {
    mark_pick_shown();
  } else if (kind == "respeak" || kind == "describe" || kind == "delete" || kind == "candidate_pick") {
    auto ms = take_pick_shown_ms();
    if (ms && fields.is_object()) fields["fixMs"] = *ms;
    touch_dictation_record();
  } else if (kind == "dismiss") {
    (void)take_pick_shown_ms();
  }
  record_dictation_event(kind, fields);
  return {};
}

std::expected<void, std::string> pelzan_log(const framework::App& app, const nlohmann::json& event) {
  return append_event_log(app, event);
}

void on_key_event_fallback(std::string_view payload) {
  try {
    const auto event = nlohmann::json::parse(payload, nullptr, false);
    if (event.is_discarded() || !event.is_object()) return;
    const auto type = event.find("eventType");
    const auto raw = event.find("rawCode");
    if (type == event.end() || raw == event.end() || !type->is_string() || *type != "down") return;
    if (!raw->is_number_integer()) return;
    const auto code = raw->get<std::int64_t>();
    if (code != 8 && code != 46) return;
    if (fallback_watch_active() || is_pick_shown()) return;
    {
      const auto now = event_clock()->now();
      std::lock_guard l(state().record_mutex);
      auto& r = state().record;
      if (!r || r->fallback_reported) return;
      if (now - r->last_activity > std::chrono::milliseconds(30'000)) return;
      if (r->target_process) {
        const auto foreground = foreground_other_pid();
        if (!foreground || *foreground != *r->target_process) return;
      }
      r->fallback_reported = true;
    }
    commands_log().info("[pelzan] keyboard fallback detected");
    record_dictation_event("keyboard_fallback");
  } catch (const std::exception& e) {
    commands_log().warn("[pelzan] keyboard fallback check failed: {}", e.what());
  }
}

void reset_event_state_for_tests() {
  auto& s = state();
  {
    std::lock_guard l(s.record_mutex);
    s.record.reset();
  }
  {
    std::lock_guard l(s.pick_mutex);
    s.pick_shown.reset();
  }
  {
    std::lock_guard l(s.watch_mutex);
    s.watch_deadline.reset();
  }
  {
    std::lock_guard l(s.said_mutex);
    s.said.clear();
  }
  set_foreground_query({});
  set_event_clock(nullptr);
}

}  // namespace pelzan::dictation
