#include "keyhook/grab.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "keyhook/trigger_spec.hpp"
#include "platform/keys.hpp"

namespace pelzan::keyhook {
namespace {

constexpr const char* kModifierNames[] = {"LeftAlt",   "RightAlt",   "LeftCtrl",    "RightCtrl",
                                          "LeftShift", "RightShift", "LeftWindows", "RightWindows"};

bool is_modifier_name(const std::string& name) {
  for (const char* m : kModifierNames)
    if (name == m) return true;
  return false;
}

// Sets in set notation with quoted names: {"LeftCtrl", "LeftShift"}.
std::string set_text(const std::set<std::string>& names) {
  std::vector<std::string> quoted;
  for (const auto& n : names) quoted.push_back(fmt::format("\"{}\"", n));
  return fmt::format("{{{}}}", fmt::join(quoted, ", "));
}

}  // namespace

std::string key_event_json(const KeyEventPayload& p) {
  nlohmann::ordered_json j;
  j["keycode"] = p.keycode;
  j["rawCode"] = p.raw_code;
  j["eventType"] = p.event_type;
  return j.dump();
}

bool key_name_matches(const std::string& rule_name, const std::string& actual) {
  if (rule_name == actual) return true;
  if (rule_name == "Ctrl") return actual == "LeftCtrl" || actual == "RightCtrl";
  if (rule_name == "Alt") return actual == "LeftAlt" || actual == "RightAlt";
  if (rule_name == "Shift") return actual == "LeftShift" || actual == "RightShift";
  if (rule_name == "Windows") return actual == "LeftWindows" || actual == "RightWindows";
  return false;
}

bool GrabLogic::observe(const platform::InputEvent& event) {
  if (should_stop.load()) {
    // One line per input event: debug only, never at info.
    spdlog::debug("[Keyhook] SHOULD_STOP is true, passing event through");
    return false;
  }
  const bool press = event.kind == platform::InputKind::KeyDown;
  if (!press && event.kind != platform::InputKind::KeyUp) return false;
  const std::string name(platform::key_name(event.key));
  const char* type = press ? "down" : "up";
  // Key identities stay out of the logs.
  spdlog::trace("[Keyhook] Key event ({})", type);
  if (is_modifier_name(name)) {
    if (auto g = pressed_.lock()) {
      if (press)
        (*g)->insert(name);
      else
        (*g)->erase(name);
    }
  }
  {
    auto g = sink_.lock();
    if (!g) {
      spdlog::error("[Keyhook] 🔒 Failed to lock APP_HANDLE");
    } else if (!**g) {
      spdlog::warn("[Keyhook] ⚠️ APP_HANDLE is None");
    } else {
      spdlog::trace("[Keyhook] 📤 Emitting event to frontend ({})", type);
      if (auto r = (***g)(KeyEventPayload{name, event.key, type}); !r)
        spdlog::error("Failed to emit key event: {}", r.error());
    }
  }
  return press;
}

GrabLogic::Verdict GrabLogic::callback(const platform::InputEvent& event) {
  if (!observe(event)) return Verdict::PassOn;
  return is_blocked(std::string(platform::key_name(event.key))) ? Verdict::Swallow : Verdict::PassOn;
}

bool GrabLogic::is_blocked(const std::string& key_name) { return blocked(key_name, nullptr); }

bool GrabLogic::is_blocked_with(const std::string& key_name, const std::set<std::string>& held) {
  return blocked(key_name, &held);
}

bool GrabLogic::blocked(const std::string& key_name, const std::set<std::string>* held) {
  auto rule = rule_.lock();
  if (!rule) return false;
  // The rule's key may be a generic modifier name standing for either side.
  const std::set<std::string>* required = nullptr;
  if (auto it = (*rule)->find(key_name); it != (*rule)->end()) {
    required = &it->second;
  } else {
    for (const auto& [k, mods] : **rule)
      if (key_name_matches(k, key_name)) {
        required = &mods;
        break;
      }
  }
  if (!required) {
    spdlog::trace("[Keyhook] ✅ Key not in block list");
    return false;
  }
  if (required->empty()) {
    spdlog::debug("[Keyhook] 🚫 Blocking single-key shortcut");
    return true;
  }
  auto pressed = pressed_.lock();
  if (!pressed) return false;
  const std::set<std::string>& down_now = held ? *held : **pressed;
  for (const auto& need : *required) {
    bool down = false;
    for (const auto& have : down_now) down = down || key_name_matches(need, have);
    if (!down) {
      spdlog::debug("[Keyhook] ✅ Key not blocked: modifier {} not pressed", need);
      return false;
    }
  }
  spdlog::debug("[Keyhook] 🚫 Blocking combo key (modifiers: {})", set_text(*required));
  return true;
}

void GrabLogic::set_block_rule(const std::vector<std::string>& shortcuts) {
  {
    auto rule = rule_.lock();
    if (!rule) return;
    BlockRule& r = **rule;
    r.clear();
    for (const auto& s : shortcuts) {
      spdlog::info("[Keyhook] Processing shortcut: {}", s);
      auto parts = parse_shortcut_spec(s);
      const std::string key = parts.back();
      if (parts.size() == 1) {
        spdlog::info("[Keyhook] Single key: {} -> block directly", key);
        r[key] = {};
      } else {
        std::set<std::string> mods(parts.begin(), parts.end() - 1);
        spdlog::info("[Keyhook] Combo: {} + {} -> block {} when modifiers pressed", key, set_text(mods), key);
        r[key] = std::move(mods);
      }
    }
    spdlog::info("[Keyhook] Shortcut block updated: {} shortcuts registered", r.size());
  }
  std::function<void()> listener;
  {
    std::lock_guard l(listener_mutex_);
    listener = rule_listener_;
  }
  if (listener) listener();
}

void GrabLogic::clear_block_rule() {
  {
    auto rule = rule_.lock();
    if (!rule) return;
    (*rule)->clear();
    spdlog::debug("Shortcut block rule cleared");
  }
  std::function<void()> listener;
  {
    std::lock_guard l(listener_mutex_);
    listener = rule_listener_;
  }
  if (listener) listener();
}

BlockRule GrabLogic::block_rule() {
  auto rule = rule_.lock();
  return rule ? **rule : BlockRule{};
}

void GrabLogic::on_rule_changed(std::function<void()> listener) {
  std::lock_guard l(listener_mutex_);
  rule_listener_ = std::move(listener);
}

void GrabLogic::set_sink(Sink sink) {
  if (auto g = sink_.lock()) **g = std::move(sink);
}

void GrabLogic::clear_sink() {
  if (auto g = sink_.lock()) (*g)->reset();
}

void GrabLogic::clear_pressed() {
  if (auto g = pressed_.lock()) {
    (*g)->clear();
    spdlog::debug("[Keyhook] Cleared pressed modifiers state");
  }
}

void GrabLogic::add_pressed(const std::string& modifier_name) {
  if (!is_modifier_name(modifier_name)) return;
  if (auto g = pressed_.lock()) (*g)->insert(modifier_name);
}

std::set<std::string> GrabLogic::pressed() {
  auto g = pressed_.lock();
  return g ? **g : std::set<std::string>{};
}

// ---- the grab thread

struct GrabRunner::Shared {
  std::mutex mutex;
  std::condition_variable cv;
  bool stop = false;
  bool dirty = false;
  std::condition_variable ended_cv;
  bool ended = false;
};

namespace {

std::vector<platform::KeyCombo> combos_for(const std::string& name) {
  using namespace platform;
  std::vector<KeyCombo> out;
  auto any = [&](VirtualKey k) { out.push_back(KeyCombo{k, false, std::nullopt}); };
  if (name == "Unknown")
    out.push_back(KeyCombo{0, true, std::nullopt});
  else if (name == "Ctrl")
    any(vk::Control);
  else if (name == "Alt")
    any(vk::Alt);
  else if (name == "Shift")
    any(vk::Shift);
  else if (name == "Windows") {
    any(vk::LeftWindows);
    any(vk::RightWindows);
  } else if (auto k = key_from_name(name))
    any(*k);
  return out;
}

}  // namespace

GrabRunner::GrabRunner(std::shared_ptr<GrabLogic> logic, platform::InputSource& input, platform::KeyGrabber& grabber)
    : logic_(std::move(logic)), input_(input), grabber_(grabber) {
  logic_->on_rule_changed([this] {
    std::shared_ptr<Shared> cur;
    {
      std::lock_guard l(thread_mutex_);
      cur = current_;
    }
    if (!cur) return;
    std::lock_guard l(cur->mutex);
    cur->dirty = true;
    cur->cv.notify_all();
  });
}

GrabRunner::~GrabRunner() {
  logic_->on_rule_changed({});
  stop();
  std::vector<std::thread> joiners;
  {
    std::lock_guard l(thread_mutex_);
    joiners.swap(joiners_);
  }
  for (auto& j : joiners) j.join();
}

void GrabRunner::start() {
  if (listening_->load()) {
    spdlog::warn("[Keyhook] Already listening, skipping");
    return;
  }
  logic_->clear_pressed();
  listening_->store(true);
  spdlog::info("[Keyhook] Starting grab thread...");
  auto shared = std::make_shared<Shared>();
  std::thread t([logic = logic_, listening = listening_, count = grab_count_, shared, &input = input_, &grabber = grabber_] {
    spdlog::info("[Keyhook] Grab thread started, installing the grab");
    auto finish = [&] {
      listening->store(false);
      spdlog::info("[Keyhook] Grab thread ended");
      std::lock_guard l(shared->mutex);
      shared->ended = true;
      shared->ended_cv.notify_all();
    };
    auto watch = input.watch(platform::InputMask{true, false, false},
                             [logic](const platform::InputEvent& e) { (void)logic->observe(e); });
    if (!watch) {
      spdlog::error("[Keyhook] Grab error: {}", fmt::format("keyboard watch: {}", watch.error()));
      finish();
      return;
    }
    auto handler = [logic](const platform::GrabbedKey& g) {
      if (logic->should_stop.load()) return platform::GrabVerdict::PassOn;
      // The modifiers down at the press, as the keyboard says: the key watch runs on its own
      // connection and may not have reported the latest presses and releases yet.
      std::set<std::string> held;
      for (auto k : g.held) held.emplace(platform::key_name(k));
      return logic->is_blocked_with(std::string(platform::key_name(g.key)), held) ? platform::GrabVerdict::Swallow
                                                                                 : platform::GrabVerdict::PassOn;
    };
    std::vector<std::unique_ptr<platform::KeyGrab>> grabs;
    auto regrab = [&] {
      grabs.clear();
      count->store(0);
      for (const auto& [name, mods] : logic->block_rule())
        for (const auto& combo : combos_for(name)) {
          auto g = grabber.grab(combo, handler);
          if (g)
            grabs.push_back(std::move(*g));
          else
            spdlog::warn("[Keyhook] Could not block {}: {}", name, g.error());
        }
      count->store(grabs.size());
    };
    regrab();
    {
      std::unique_lock l(shared->mutex);
      while (true) {
        shared->cv.wait(l, [&] { return shared->stop || shared->dirty; });
        if (shared->stop) break;
        shared->dirty = false;
        l.unlock();
        regrab();
        l.lock();
      }
    }
    grabs.clear();
    count->store(0);
    watch->reset();
    spdlog::info("[Keyhook] Grab ended normally");
    finish();
  });
  std::lock_guard l(thread_mutex_);
  if (thread_) thread_->detach();
  thread_ = std::move(t);
  current_ = shared;
  spdlog::debug("[Keyhook] Grab thread started");
}

void GrabRunner::stop() {
  logic_->should_stop.store(true);
  std::lock_guard l(thread_mutex_);
  if (current_) {
    std::lock_guard s(current_->mutex);
    current_->stop = true;
    current_->cv.notify_all();
  }
  if (thread_) {
    joiners_.emplace_back([t = std::move(*thread_)]() mutable {
      t.join();
      spdlog::debug("Keyhook thread joined");
    });
    thread_.reset();
  }
  spdlog::debug("Keyhook stop requested");
}

bool GrabRunner::wait_idle(std::chrono::milliseconds timeout) {
  std::shared_ptr<Shared> cur;
  {
    std::lock_guard l(thread_mutex_);
    cur = current_;
  }
  if (!cur) return true;
  std::unique_lock l(cur->mutex);
  return cur->ended_cv.wait_for(l, timeout, [&] { return cur->ended; });
}

}  // namespace pelzan::keyhook
