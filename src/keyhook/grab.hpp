// The keyboard grab: while it runs, every key press and release of the desktop is reported
// as `keyhook:key-event`, the side-specific modifiers that are down are tracked, and presses
// that match the block rule are swallowed (releases never are).
//
// GrabLogic is the decision part over a stream of key events; GrabRunner runs it on the
// platform: a watch of the desktop's keys reports and tracks, and a passive grab of every key
// named by the block rule asks the logic whether a press is swallowed.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/lock.hpp"
#include "platform/input_monitor.hpp"
#include "platform/key_grab.hpp"

namespace pelzan::keyhook {

struct KeyEventPayload {
  std::string keycode;       // the key name ("KeyV", "Unknown", …)
  std::uint32_t raw_code = 0;  // the virtual-key number
  std::string event_type;    // "down" or "up"
  bool operator==(const KeyEventPayload&) const = default;
};

// {"keycode":…,"rawCode":…,"eventType":…}
std::string key_event_json(const KeyEventPayload& payload);

// The rule: key name → modifier names that must all be down (empty: the key alone).
using BlockRule = std::map<std::string, std::set<std::string>>;

class GrabLogic {
 public:
  using Sink = std::function<std::expected<void, std::string>(const KeyEventPayload&)>;

  enum class Verdict : std::uint8_t { PassOn, Swallow };

  // The whole callback for one event: reports and tracks keys, swallows blocked presses.
  Verdict callback(const platform::InputEvent& event);
  // Steps before the block test: answers true for a key press that is to be tested.
  bool observe(const platform::InputEvent& event);
  bool is_blocked(const std::string& key_name);
  // The same test against the modifiers the keyboard reports down at the press (the passive
  // grab's view, which cannot lag behind the key watch).
  bool is_blocked_with(const std::string& key_name, const std::set<std::string>& held);

  void set_block_rule(const std::vector<std::string>& shortcuts);
  void clear_block_rule();
  BlockRule block_rule();
  // Called (outside the rule lock) after every change of the rule.
  void on_rule_changed(std::function<void()> listener);

  // The emission target (the application handle of start_listen).
  void set_sink(Sink sink);
  void clear_sink();
  void clear_pressed();
  void add_pressed(const std::string& modifier_name);
  std::set<std::string> pressed();

  std::atomic<bool> should_stop{false};

  // Test hooks: an earlier holder failed inside.
  core::Poisonable<BlockRule>& rule_lock() { return rule_; }
  core::Poisonable<std::set<std::string>>& modifier_lock() { return pressed_; }
  core::Poisonable<std::optional<Sink>>& sink_lock() { return sink_; }

 private:
  bool blocked(const std::string& key_name, const std::set<std::string>* held);

  core::Poisonable<BlockRule> rule_;
  core::Poisonable<std::set<std::string>> pressed_;
  core::Poisonable<std::optional<Sink>> sink_;
  std::mutex listener_mutex_;
  std::function<void()> rule_listener_;
};

// A generic modifier name ("Ctrl", "Alt", "Shift", "Windows") stands for either side.
bool key_name_matches(const std::string& rule_name, const std::string& actual);

// The grab start, stop and thread over the platform's key watch and key grabs.
class GrabRunner {
 public:
  GrabRunner(std::shared_ptr<GrabLogic> logic, platform::InputSource& input, platform::KeyGrabber& grabber);
  ~GrabRunner();
  GrabRunner(const GrabRunner&) = delete;
  GrabRunner& operator=(const GrabRunner&) = delete;

  void start();
  // Asks the grab thread to end and hands it to a joiner; never waits.
  void stop();
  bool is_listening() const { return listening_->load(); }
  // Waits (really) until the grab thread has ended; for tests and shut-down.
  bool wait_idle(std::chrono::milliseconds timeout);
  // The passive grabs the running grab holds (the key watch is in place once there are any).
  std::size_t active_grabs() const { return grab_count_->load(); }

  struct Shared;

 private:
  std::shared_ptr<GrabLogic> logic_;
  platform::InputSource& input_;
  platform::KeyGrabber& grabber_;
  std::shared_ptr<std::atomic<bool>> listening_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<std::size_t>> grab_count_ = std::make_shared<std::atomic<std::size_t>>(0);
  std::mutex thread_mutex_;
  std::optional<std::thread> thread_;
  std::shared_ptr<Shared> current_;
  std::vector<std::thread> joiners_;
};

}  // namespace pelzan::keyhook
