#include "editing/scene.hpp"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "config/log_settings.hpp"
#include "platform/foreground.hpp"
#include "text/text.hpp"

namespace pelzan::editing {

extern const std::string_view kSceneTablesJson;

namespace {

std::shared_ptr<spdlog::logger> scene_log() { return config::log_target("pelzan::commands::pelzan_scene"); }

std::mutex& scene_mutex() {
  static std::mutex m;
  return m;
}
SceneCode& scene_value() {
  static SceneCode value = SceneCode::Default;
  return value;
}

SceneCode scene_from_name(std::string_view name) {
  const std::uint8_t code = parse_scene_id(name);
  if (code == kNotASceneName) throw std::runtime_error("scene_tables.json: unknown scene " + std::string(name));
  return static_cast<SceneCode>(code);
}

SceneTables load_tables() {
  const auto doc = nlohmann::json::parse(kSceneTablesJson);
  SceneTables t;
  for (const auto& a : doc.at("apps")) t.apps.push_back({a.at("id").get<std::string>(), scene_from_name(a.at("scene").get<std::string>())});
  for (const auto& a : doc.at("prefixes"))
    t.prefixes.push_back({a.at("prefix").get<std::string>(), scene_from_name(a.at("scene").get<std::string>())});
  for (const auto& b : doc.at("browsers")) t.browsers.push_back(b.get<std::string>());
  for (const auto& s : doc.at("titleSeparators")) t.title_separators.push_back(s.get<std::string>());
  for (const auto& s : doc.at("sites")) t.sites.push_back({s.at("name").get<std::string>(), scene_from_name(s.at("scene").get<std::string>())});
  return t;
}

// Drops a leading "(…)" such as an unread count, then trims.
std::string_view strip_count(std::string_view piece) {
  if (!piece.starts_with('(')) return piece;
  const auto close = piece.find(')', 1);
  if (close == std::string_view::npos) return piece;
  return text::trim(piece.substr(close + 1));
}

SceneCode classify_title(std::string_view title) {
  const std::string lowered = text::lower(text::trim(title));
  if (lowered.empty()) return SceneCode::Default;
  const auto& tables = scene_tables();
  std::vector<std::string> pieces{lowered};
  for (const auto& sep : tables.title_separators) {
    std::vector<std::string> next;
    for (const auto& p : pieces) {
      std::size_t from = 0;
      while (true) {
        const auto at = p.find(sep, from);
        if (at == std::string::npos) {
          next.push_back(p.substr(from));
          break;
        }
        next.push_back(p.substr(from, at - from));
        from = at + sep.size();
      }
    }
    pieces = std::move(next);
  }
  const std::string_view first = strip_count(text::trim(pieces.front()));
  const std::string_view last = strip_count(text::trim(pieces.back()));
  for (const auto& site : tables.sites)
    if (site.name == first || site.name == last) return site.scene;
  return SceneCode::Default;
}

}  // namespace

std::uint8_t parse_scene_id(std::string_view word) {
  if (word == "chat") return 0;
  if (word == "email") return 1;
  if (word == "doc" || word == "docs") return 2;
  if (word == "code") return 3;
  if (word == "ai") return 4;
  if (word == "default") return 5;
  return kNotASceneName;
}

void set_current_scene(std::string_view word) {
  const std::uint8_t code = parse_scene_id(word);
  store_current_scene(code == kNotASceneName ? SceneCode::Default : static_cast<SceneCode>(code));
}

SceneCode current_scene() {
  std::lock_guard g(scene_mutex());
  return scene_value();
}

void store_current_scene(SceneCode scene) {
  std::lock_guard g(scene_mutex());
  scene_value() = scene;
}

const SceneTables& scene_tables() {
  static const SceneTables tables = load_tables();
  return tables;
}

bool is_browser_app(std::string_view app_id) {
  const auto& b = scene_tables().browsers;
  return std::find(b.begin(), b.end(), app_id) != b.end();
}

SceneCode classify_app_scene(std::optional<std::string_view> app_id, std::optional<std::string_view> title) {
  if (!app_id) return SceneCode::Default;
  const auto& tables = scene_tables();
  for (const auto& a : tables.apps)
    if (a.id == *app_id) return a.scene;
  for (const auto& p : tables.prefixes)
    if (app_id->starts_with(p.id)) return p.scene;
  if (!is_browser_app(*app_id) || !title) return SceneCode::Default;
  return classify_title(*title);
}

bool detect_scene_async(platform::Foreground* foreground, std::uint32_t own_pid) {
  store_current_scene(SceneCode::Default);
  if (!foreground) return false;
  auto active = foreground->active_window();
  if (!active || !*active) return false;
  const std::uint32_t pid = (*active)->pid;
  if (pid == 0 || pid == own_pid) return false;
  std::thread([pid] { run_scene_detection(pid); }).detach();
  return true;
}

void run_scene_detection(std::uint32_t /*pid*/) {
  const SceneCode scene = classify_app_scene(std::nullopt, std::nullopt);
  store_current_scene(scene);
  scene_log()->info("[scene] {}", llm::scene_code_word(scene));
}

}  // namespace pelzan::editing
