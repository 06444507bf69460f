// The scene of a dictation: what kind of application the user dictates into (chat, e-mail,
// documents, code, an AI assistant, or nothing special), so that the polishing can suit its
// output to it. One current scene for the whole process, set at every recording start from the
// caller's word or detected from the foreground application, and read by the polishing.
//
// Light on purpose: no heavy headers, no framework. Readers only need current_scene().
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "llm/types.hpp"

namespace pelzan::platform {
class Foreground;
}

namespace pelzan::editing {

// The polishing's own scene code: detection never answers `None`.
using llm::SceneCode;

// The answer of parse_scene_id for a word that is not a scene name; never stored.
inline constexpr std::uint8_t kNotASceneName = 6;

// Exact, case-sensitive: "chat" 0, "email" 1, "doc" and "docs" 2, "code" 3, "ai" 4,
// "default" 5; any other word (the empty one included) 6.
std::uint8_t parse_scene_id(std::string_view word);

// Stores the scene the word names (`default` for a word that names none).
void set_current_scene(std::string_view word);

// The current scene of the process (`default` until a recording sets one). Thread-safe; the
// lock is held only for the read. This is what the polishing reads.
SceneCode current_scene();

// Replaces the current scene (the last write wins).
void store_current_scene(SceneCode scene);

// The classification rules over an application identifier and a window title.
SceneCode classify_app_scene(std::optional<std::string_view> app_id, std::optional<std::string_view> title);
// Whether the identifier is one of the browsers whose title is examined (exact match).
bool is_browser_app(std::string_view app_id);

// The constant tables of the classification (from scene_tables.json, compiled in).
struct SceneTables {
  struct App {
    std::string id;
    SceneCode scene;
  };
  struct Site {
    std::string name;
    SceneCode scene;
  };
  std::vector<App> apps;         // exact identifiers
  std::vector<App> prefixes;     // identifier prefixes
  std::vector<std::string> browsers;
  std::vector<std::string> title_separators;  // in the order applied
  std::vector<Site> sites;       // in the order searched
};
const SceneTables& scene_tables();

// Detection at a recording start: stores `default`, then, when a window of another process is
// in front, classifies it on a detached thread of its own, which stores the answer and logs
// "[scene] <name>". No window, an unknown owner (pid 0) or one of this program's own windows:
// no thread, the scene stays `default`. Answers whether a thread was started. `foreground`
// may be null (no desktop): then no window is in front.
bool detect_scene_async(platform::Foreground* foreground, std::uint32_t own_pid);
// The body of the detection thread for the foreground process `pid`. On this desktop the
// classification gets neither an identifier nor a title (the tables hold identifiers that no
// X11 window carries), so the answer is `default`.
void run_scene_detection(std::uint32_t pid);

}  // namespace pelzan::editing
