// The pick window: the small "pick" popup that offers alternatives for one word of a text
// just inserted into another application (post-insert pick), or for a word of that text the
// user later selects with the mouse (selection pick); applying a choice; and the outside-click
// watch that folds the popup and notices selections.
//
// One PickService per application, managed as its state (see `manage_pick_service`); the
// commands find it through the application handle. Each state item has its own lock and no
// operation holds two at once.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "framework/app.hpp"
#include "platform/input_monitor.hpp"

namespace pelzan::delivery {

class ClipboardDelivery;

inline constexpr std::string_view kPickLabel = "pick";
inline constexpr double kPickMinWidth = 204, kPickMaxWidth = 444;
inline constexpr double kPickMinHeight = 54, kPickMaxHeight = 184;
inline constexpr std::uint64_t kDefaultAutoDismissMs = 6500;

// The argument `request` of pelzan_pick_open_after_insert.
struct PostInsertPickRequest {
  std::string inserted_text;
  std::string word;
  std::string before;
  std::string after;
  std::vector<std::string> candidates;
  std::string raw;
  std::string scene_id;
  std::optional<std::uint64_t> auto_dismiss_ms;
};

// Payload of "pelzan-pick-open" and answer of pelzan_get_pick.
struct PickPayload {
  std::string selected;
  std::string before;
  std::string after;
  std::string raw;
  std::string scene_id;
  std::uint64_t seq = 0;
  bool above = false;
  std::string mode;  // "post_insert" or "selection"
  std::vector<std::string> preset_candidates;
  std::uint64_t auto_dismiss_ms = 0;
  bool operator==(const PickPayload&) const = default;
};
// The payload as JSON text, keys in their order.
std::string pick_payload_json(const PickPayload& payload);

struct LogicalRect {  // left, top, right, bottom in logical pixels
  double left = 0, top = 0, right = 0, bottom = 0;
  bool operator==(const LogicalRect&) const = default;
};
struct LogicalPoint {
  double x = 0, y = 0;
  bool operator==(const LogicalPoint&) const = default;
};
struct ProbeRect {
  double x = 0, y = 0, width = 0, height = 0;
};
// What the anchor probe of the foreground application found (each part optional).
struct AnchorProbe {
  std::optional<ProbeRect> caret;
  std::optional<ProbeRect> field;
  std::optional<ProbeRect> window;
  std::optional<LogicalPoint> pointer;
};

// The anchor point of a post-insert pick, first match wins: the caret, the field, the
// anchored floating panel (pill position + (240, 38)), the pointer, (720, 450).
LogicalPoint choose_pick_anchor(const std::optional<AnchorProbe>& probe, const std::vector<LogicalRect>& work_areas,
                                const std::optional<LogicalPoint>& anchored_pill);

struct PickAnchor {
  double x = 0, y = 0;
  LogicalRect work;
  bool above = false;
};
struct PickRect {
  bool open = false;
  double left = 0, top = 0, width = 0, height = 0;
  bool operator==(const PickRect&) const = default;
};
// Whether the window opens above the anchor: it would not fit below, and fits above.
bool pick_opens_above(double y, const LogicalRect& work);
// The window's rectangle for an anchor and a size, kept inside the work area.
PickRect place_pick_rect(const PickAnchor& anchor, double width, double height);

// The remembered last dictation of a post-insert pick.
struct LastDictation {
  std::string text;
  std::string raw;
  std::string scene_id;
  bool external = false;
  std::uint32_t pid = 0;
  core::SteadyTime time{};
};

struct PostInsertContext {
  std::string inserted_text, before, word, after;
  bool external = false;
  std::uint32_t pid = 0;
  std::uint64_t seq = 0;
};

// What the pick needs of its neighbours (empty members: absent answers).
struct PickEnvironment {
  // The anchor probe of the foreground application (run on a worker, 80 ms budget), given the
  // framework's monitors for its logical pixels. On X11 it finds the foreground window and the
  // pointer; the caret and the field stay absent.
  std::function<std::optional<AnchorProbe>(const std::vector<framework::Monitor>&)> probe_anchor;
  // The floating panel's pill position when its placement is anchored.
  std::function<std::optional<LogicalPoint>()> anchored_pill;
  // Teaches a correction to the memory store (wrong, right).
  std::function<std::expected<void, std::string>(std::string_view wrong, std::string_view right)> add_memory_correction;
};

// The gesture rules of the outside-click watch: a left release after a drag of at least 5
// pixels, or a second release within the double-click time and distance, is a gesture.
// Injected events are ignored.
class MouseTap {
 public:
  explicit MouseTap(platform::PointerMetrics metrics) : metrics_(metrics) {}
  struct Release {
    int x = 0, y = 0;
    bool gesture = false;
    bool operator==(const Release&) const = default;
  };
  // The release to handle, if this event is one.
  std::optional<Release> on_event(const platform::InputEvent& event);

 private:
  platform::PointerMetrics metrics_;
  bool down_seen_ = false;
  int down_x_ = 0, down_y_ = 0;
  bool last_valid_ = false;
  std::uint32_t last_time_ = 0;
  int last_x_ = 0, last_y_ = 0;
};

// Arguments of pelzan_pick_apply.
struct PickApplyRequest {
  std::string original;
  std::string value;
  std::optional<std::string> kind;
  std::optional<std::int32_t> rank;
  std::optional<std::uint32_t> shown;
  std::optional<std::uint64_t> latency_ms;
  std::optional<bool> keep_open_for_receipt;
};
// The usage-event kind of an apply.
std::string_view pick_apply_event_kind(const PickApplyRequest& request);

class PickService {
 public:
  struct Options {
    std::shared_ptr<ClipboardDelivery> delivery;  // the paste, the platform, the clipboard lock
    PickEnvironment environment;
    std::shared_ptr<const core::Clock> clock;          // the delivery's clock when empty
    std::function<void(core::Millis)> sleep;           // the clock's sleep when empty
    // Starts work on a thread of its own (the fold's hide, the per-release handler); a
    // detached std::thread when empty.
    std::function<void(std::function<void()>)> spawn;
  };
  explicit PickService(Options options);
  ~PickService();
  PickService(const PickService&) = delete;
  PickService& operator=(const PickService&) = delete;

  // ---- commands
  std::expected<void, std::string> open_after_insert(const framework::App& app, const PostInsertPickRequest& request);
  std::optional<PickPayload> get_pick();
  void close(const framework::App& app);
  void resize(const framework::App& app, double width, double height);
  std::expected<void, std::string> set_focusable(const framework::App& app, bool focusable);
  std::expected<void, std::string> apply(const framework::App& app, const PickApplyRequest& request);

  // ---- operations
  void fold(const framework::App& app);
  void dismiss();
  void close_if_open(const framework::App& app);
  bool point_in_pick_window(double x, double y);
  void show_selection(const framework::App& app, double x, double y);
  std::optional<std::string> capture_selection_text();
  std::uint64_t next_seq();
  void open(const framework::App& app, PickPayload payload, double x, double y);
  // Starts the outside-click watch unless it runs.
  void start_watch(const framework::App& app);
  // One left-button release seen by the watch (physical pixels).
  void handle_click(const framework::App& app, int x, int y, bool gesture);

  // ---- for tests
  PickRect rect();
  std::optional<LastDictation> last_dictation();
  std::optional<PostInsertContext> post_insert_context();
  bool watch_running() const { return watch_started_.load(); }
  // Feeds the watch one event as if the platform reported it.
  void feed_watch_event(const framework::App& app, const platform::InputEvent& event);

  struct State;

 private:
  std::expected<framework::Window, std::string> build_window(const framework::App& app);
  void place(const framework::Window& window, const PickAnchor& anchor, double width, double height);
  bool target_in_front(std::uint32_t pid);
  std::expected<void, std::string> deliver_into_target(const PostInsertContext& context, const PickApplyRequest& request);

  Options options_;
  std::shared_ptr<State> state_;
  std::atomic<bool> watch_started_{false};
};

void manage_pick_service(framework::Builder& builder, std::shared_ptr<PickService> service);
void manage_pick_service(const framework::App& app, std::shared_ptr<PickService> service);
std::shared_ptr<PickService> pick_service(const framework::App& app);

// The commands, through the application handle ("Pick window not available" without a
// PickService).
std::expected<void, std::string> pelzan_pick_open_after_insert(const framework::App& app, const PostInsertPickRequest& request);
std::string pelzan_get_pick_json(const framework::App& app);  // the PickPayload or null, as JSON text
std::string pelzan_get_pick_json();  // the same for the service managed last
void pelzan_pick_close(const framework::App& app);
void pelzan_pick_resize(const framework::App& app, double width, double height);
std::expected<void, std::string> pelzan_pick_set_focusable(const framework::App& app, bool focusable);
std::expected<void, std::string> pelzan_pick_apply(const framework::App& app, const PickApplyRequest& request);
// For show_float_panel with the status "recording".
void close_pick_if_open(const framework::App& app);

}  // namespace pelzan::delivery
