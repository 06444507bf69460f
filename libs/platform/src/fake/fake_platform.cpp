#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "platform/fake.hpp"
#include "text.hpp"

namespace pelzan::platform {

struct FakePlatform::State {
  struct Win {
    WindowInfo info;
    std::string text;
    std::size_t caret = 0;
    ScreenRect frame;
    std::size_t sel_start = 0, sel_len = 0;
    std::vector<std::string> input;
    std::string terminal_executable;  // the terminal the desktop names as the window's process
  };
  struct Watch {
    std::uint64_t id;
    InputMask mask;
    std::shared_ptr<InputCallback> callback;
  };
  struct Grab {
    std::uint64_t id;
    KeyCombo combo;
    std::shared_ptr<GrabHandler> handler;
  };

  mutable std::mutex mu;

  std::map<WindowId, Win> windows;
  std::optional<ScreenPoint> pointer;
  WindowId next_window = 0x400001;
  std::optional<WindowId> active;
  bool ignore_activation = false;
  std::optional<std::string> activation_error;

  ClipboardSnapshot clip;
  std::uint32_t counter = 0;
  std::optional<std::string> primary;
  std::uint32_t primary_counter = 0;
  std::optional<std::string> write_error, read_error;
  bool observe_reads = false;
  std::uint64_t reads = 0;           // pastes that read the clipboard or PRIMARY
  std::set<WindowId> refuse_pastes;  // windows that never ask for a paste

  std::vector<std::string> actions;
  std::optional<std::string> synth_error;
  ActionFailure action_failure;

  std::set<VirtualKey> held;  // keys down on the keyboard (side-specific)
  int pointer_x = 0, pointer_y = 0;
  std::uint32_t time_ms = 1000;

  std::vector<Watch> watches;
  std::vector<Grab> grabs;
  std::uint64_t next_id = 1;
  std::optional<std::string> watch_error, grab_error;

  std::vector<MonitorInfo> monitor_list{
      MonitorInfo{"screen", {0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 1.0, true}};
  std::optional<std::string> monitor_error;
  PointerMetrics metrics;
  DesktopSession session;

  std::uint32_t next_time() { return time_ms++; }

  Modifiers modifiers_locked() const {
    Modifiers m = 0;
    auto down = [&](VirtualKey a, VirtualKey b) { return held.contains(a) || held.contains(b); };
    if (down(vk::LeftShift, vk::RightShift)) m |= ModShift;
    if (down(vk::LeftCtrl, vk::RightCtrl)) m |= ModCtrl;
    if (down(vk::LeftAlt, vk::RightAlt)) m |= ModAlt;
    if (down(vk::LeftWindows, vk::RightWindows)) m |= ModSuper;
    return m;
  }

  // ---- event path

  void notify_watches(const InputEvent& e) {
    std::vector<std::shared_ptr<InputCallback>> targets;
    {
      std::lock_guard l(mu);
      for (const auto& w : watches) {
        bool wanted = false;
        switch (e.kind) {
          case InputKind::KeyDown: case InputKind::KeyUp: wanted = w.mask.keys; break;
          case InputKind::ButtonDown: case InputKind::ButtonUp: case InputKind::Wheel:
            wanted = w.mask.buttons;
            break;
          case InputKind::Motion: wanted = w.mask.motion; break;
        }
        if (wanted) targets.push_back(w.callback);
      }
    }
    for (const auto& cb : targets) (*cb)(e);
  }

  // Answers true when a grab swallowed the press.
  bool offer_to_grabs(VirtualKey key, std::uint32_t time) {
    std::vector<std::shared_ptr<GrabHandler>> handlers;
    GrabbedKey g;
    {
      std::lock_guard l(mu);
      Modifiers mods = modifiers_locked();
      for (const auto& gr : grabs) {
        bool key_hit = gr.combo.every_unnamed_key ? key_name(key) == "Unknown" : key_matches(gr.combo.key, key);
        if (!key_hit) continue;
        if (gr.combo.modifiers && *gr.combo.modifiers != mods) continue;
        handlers.push_back(gr.handler);
      }
      if (handlers.empty()) return false;
      g.key = key;
      g.native_code = key;
      g.modifiers = mods;
      g.time_ms = time;
      for (VirtualKey k : held)
        if (is_modifier_key(k)) g.held.push_back(k);
      if (is_modifier_key(key) && !held.contains(key)) {
        g.held.push_back(key);
        std::sort(g.held.begin(), g.held.end());
      }
    }
    bool swallow = false;
    for (const auto& h : handlers)
      if ((*h)(g) == GrabVerdict::Swallow) swallow = true;
    return swallow;
  }

  // A key (by number, or a character when `ch` is set) going down or up anywhere.
  void key_event(VirtualKey key, std::optional<char32_t> ch, bool down, bool repeat, bool injected,
                 std::string label, bool own = false) {
    InputEvent e;
    e.kind = down ? InputKind::KeyDown : InputKind::KeyUp;
    e.key = key;
    e.native_code = key;
    e.repeat = repeat;
    e.injected = injected;
    e.own = own;
    {
      std::lock_guard l(mu);
      e.time_ms = next_time();
    }
    notify_watches(e);
    bool swallowed = down && offer_to_grabs(key, e.time_ms);
    std::lock_guard l(mu);
    if (down)
      held.insert(key);
    else
      held.erase(key);
    if (swallowed || !active) return;
    auto it = windows.find(*active);
    if (it == windows.end()) return;
    it->second.input.push_back(label);
    if (down) window_key_locked(it->second, key, ch);
  }

  void insert_locked(Win& w, std::string_view s) {
    std::size_t at = w.sel_len ? w.sel_start : std::min(w.caret, w.text.size());
    if (w.sel_len) w.text.erase(w.sel_start, w.sel_len);
    w.text.insert(at, s);
    w.caret = at + s.size();
    w.sel_start = w.sel_len = 0;
  }

  void erase_locked(Win& w, bool forward) {
    if (w.sel_len) {
      w.text.erase(w.sel_start, w.sel_len);
      w.caret = w.sel_start;
      w.sel_start = w.sel_len = 0;
      return;
    }
    std::size_t c = std::min(w.caret, w.text.size());
    auto is_cont = [&](std::size_t i) { return (static_cast<unsigned char>(w.text[i]) & 0xC0) == 0x80; };
    if (forward) {
      if (c >= w.text.size()) return;
      std::size_t e = c + 1;
      while (e < w.text.size() && is_cont(e)) ++e;
      w.text.erase(c, e - c);
    } else {
      if (c == 0) return;
      std::size_t b = c - 1;
      while (b > 0 && is_cont(b)) --b;
      w.text.erase(b, c - b);
      w.caret = b;
    }
  }

  void window_key_locked(Win& w, VirtualKey key, std::optional<char32_t> ch) {
    Modifiers mods = modifiers_locked();
    bool ctrl = mods & ModCtrl, shift = mods & ModShift, alt = mods & ModAlt;
    char32_t c = 0;
    if (ch) {
      c = *ch;
    } else if (auto ks = keysym_for_key(key); ks && *ks >= 0x20 && *ks <= 0x7E) {
      c = static_cast<char32_t>(*ks);
      if (shift && c >= U'a' && c <= U'z') c = c - U'a' + U'A';
    } else if (key == vk::Enter) {
      c = U'\n';
    }
    const bool terminal = terminal_marker(w.info).has_value();
    const bool takes_pastes = !refuse_pastes.contains(w.info.id);
    if (terminal && shift && !ctrl && !alt && key == vk::Insert) {
      // As xterm: Shift+Insert pastes the primary selection.
      if (takes_pastes) {
        ++reads;
        if (primary) insert_locked(w, *primary);
      }
      return;
    }
    if (ctrl && !alt) {
      char32_t lc = (c >= U'A' && c <= U'Z') ? c - U'A' + U'a' : c;
      if (lc == U'v' && !shift && !terminal) {
        if (takes_pastes) {
          ++reads;
          if (auto t = clip.text()) insert_locked(w, *t);
        }
      } else if (lc == U'c' && !shift && w.sel_len) {
        clip = text_snapshot(w.text.substr(w.sel_start, w.sel_len));
        ++counter;
      } else if (lc == U'a' && !shift) {
        w.sel_start = 0;
        w.sel_len = w.text.size();
      }
      return;
    }
    if (alt) return;
    if (key == vk::Backspace) return erase_locked(w, false);
    if (key == vk::Delete) return erase_locked(w, true);
    if (c == U'\n' || c == U'\t' || c >= 0x20) {
      std::string s;
      detail::append_utf8(s, c);
      insert_locked(w, s);
    }
  }
};

namespace {

using State = FakePlatform::State;

VirtualKey sided(VirtualKey key) {
  if (auto s = sides_of(key)) return s->first;
  return key;
}

VirtualKey key_for_char(char32_t c) { return key_from_keysyms(keysym_for_char(c)); }

std::string char_label(char32_t c) {
  std::string s;
  detail::append_utf8(s, c);
  return s;
}

class FakeClipboard final : public Clipboard {
 public:
  explicit FakeClipboard(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::expected<std::optional<std::string>, std::string> read_text() override {
    std::lock_guard l(s_->mu);
    if (s_->read_error) return std::unexpected(*s_->read_error);
    return s_->clip.text();
  }
  std::expected<std::uint32_t, std::string> set_text(std::string_view text) override {
    std::lock_guard l(s_->mu);
    if (s_->write_error) return std::unexpected(*s_->write_error);
    s_->clip = text_snapshot(text);
    return ++s_->counter;
  }
  std::expected<void, std::string> clear() override {
    std::lock_guard l(s_->mu);
    if (s_->write_error) return std::unexpected(*s_->write_error);
    s_->clip = {};
    ++s_->counter;
    return {};
  }
  std::expected<ClipboardSnapshot, std::string> snapshot() override {
    std::lock_guard l(s_->mu);
    if (s_->read_error) return std::unexpected(*s_->read_error);
    return s_->clip;
  }
  std::expected<std::uint32_t, std::string> restore(const ClipboardSnapshot& snapshot) override {
    std::lock_guard l(s_->mu);
    if (s_->write_error) return std::unexpected(*s_->write_error);
    s_->clip = snapshot;
    return ++s_->counter;
  }
  std::uint32_t change_count() override {
    std::lock_guard l(s_->mu);
    return s_->counter;
  }
  std::expected<std::optional<std::string>, std::string> read_primary_text() override {
    std::lock_guard l(s_->mu);
    if (s_->read_error) return std::unexpected(*s_->read_error);
    return s_->primary;
  }
  std::expected<std::uint32_t, std::string> set_primary_text(std::string_view text) override {
    std::lock_guard l(s_->mu);
    if (s_->write_error) return std::unexpected(*s_->write_error);
    s_->primary = std::string(text);
    return ++s_->primary_counter;
  }
  std::expected<void, std::string> clear_primary() override {
    std::lock_guard l(s_->mu);
    if (s_->write_error) return std::unexpected(*s_->write_error);
    s_->primary.reset();
    ++s_->primary_counter;
    return {};
  }
  std::uint32_t primary_change_count() override {
    std::lock_guard l(s_->mu);
    return s_->primary_counter;
  }
  std::optional<std::uint64_t> set_read_watch(ReadWatch) override {
    std::lock_guard l(s_->mu);
    if (!s_->observe_reads) return std::nullopt;
    return s_->reads;
  }
  // The fake's windows paste while the keys are sent: whatever reads there are have happened.
  bool wait_for_read(std::uint64_t count, std::chrono::milliseconds) override {
    std::lock_guard l(s_->mu);
    return s_->reads > count;
  }

 private:
  std::shared_ptr<State> s_;
};

class FakeSynthesizer final : public InputSynthesizer {
 public:
  explicit FakeSynthesizer(std::shared_ptr<State> s) : s_(std::move(s)) {}
  ~FakeSynthesizer() override {
    // Like the real one: nothing stays pressed after the synthesizer is gone.
    for (auto it = keys_.rbegin(); it != keys_.rend(); ++it) (void)release(*it);
    for (auto it = chars_.rbegin(); it != chars_.rend(); ++it) (void)release_char(*it);
    for (auto it = buttons_.rbegin(); it != buttons_.rend(); ++it) (void)release_button(*it);
  }

  std::expected<void, std::string> press(VirtualKey key) override {
    key = sided(key);
    if (key == 0) return std::unexpected(std::string("no key for 0x00"));
    if (auto r = act("down " + describe_key(key)); !r) return r;
    keys_.push_back(key);
    s_->key_event(key, std::nullopt, true, false, true, "down " + describe_key(key), true);
    return {};
  }
  std::expected<void, std::string> release(VirtualKey key) override {
    key = sided(key);
    if (auto r = act("up " + describe_key(key)); !r) return r;
    if (auto it = std::find(keys_.begin(), keys_.end(), key); it != keys_.end()) keys_.erase(it);
    s_->key_event(key, std::nullopt, false, false, true, "up " + describe_key(key), true);
    return {};
  }
  std::expected<void, std::string> press_char(char32_t c) override {
    std::string label = "down char " + char_label(c);
    if (auto r = act(label); !r) return r;
    chars_.push_back(c);
    s_->key_event(key_for_char(c), c, true, false, true, label, true);
    return {};
  }
  std::expected<void, std::string> release_char(char32_t c) override {
    std::string label = "up char " + char_label(c);
    if (auto r = act(label); !r) return r;
    if (auto it = std::find(chars_.begin(), chars_.end(), c); it != chars_.end()) chars_.erase(it);
    s_->key_event(key_for_char(c), c, false, false, true, label, true);
    return {};
  }
  std::expected<void, std::string> type_text(std::string_view text) override {
    if (auto r = act("type " + std::string(text)); !r) return r;
    for (char32_t c : detail::decode_utf8(text)) {
      s_->key_event(key_for_char(c), c, true, false, true, "down char " + char_label(c), true);
      s_->key_event(key_for_char(c), c, false, false, true, "up char " + char_label(c), true);
    }
    return {};
  }
  std::expected<void, std::string> move_pointer(int x, int y) override {
    if (auto r = act(fmt::format("move {},{}", x, y)); !r) return r;
    InputEvent e;
    e.kind = InputKind::Motion;
    e.x = x;
    e.y = y;
    e.injected = true;
    {
      std::lock_guard l(s_->mu);
      s_->pointer_x = x;
      s_->pointer_y = y;
      e.time_ms = s_->next_time();
    }
    s_->notify_watches(e);
    return {};
  }
  std::expected<void, std::string> press_button(MouseButton button) override {
    if (auto r = button_event(button, true); !r) return r;
    buttons_.push_back(button);
    return {};
  }
  std::expected<void, std::string> release_button(MouseButton button) override {
    if (auto r = button_event(button, false); !r) return r;
    if (auto it = std::find(buttons_.begin(), buttons_.end(), button); it != buttons_.end()) buttons_.erase(it);
    return {};
  }

 private:
  std::expected<void, std::string> act(std::string action) {
    FakePlatform::ActionFailure failure;
    {
      std::lock_guard l(s_->mu);
      failure = s_->action_failure;
    }
    if (failure)
      if (auto err = failure(action)) return std::unexpected(*err);
    std::lock_guard l(s_->mu);
    s_->actions.push_back(std::move(action));
    return {};
  }
  std::expected<void, std::string> button_event(MouseButton button, bool down) {
    int b = static_cast<int>(button);
    if (auto r = act(fmt::format("{} button {}", down ? "down" : "up", b)); !r) return r;
    InputEvent e;
    e.kind = down ? InputKind::ButtonDown : InputKind::ButtonUp;
    e.native_code = static_cast<std::uint32_t>(b);
    e.injected = true;
    {
      std::lock_guard l(s_->mu);
      e.x = s_->pointer_x;
      e.y = s_->pointer_y;
      e.time_ms = s_->next_time();
    }
    s_->notify_watches(e);
    return {};
  }

  std::shared_ptr<State> s_;
  std::vector<VirtualKey> keys_;
  std::vector<char32_t> chars_;
  std::vector<MouseButton> buttons_;
};

class FakeSynthesizers final : public SynthesizerFactory {
 public:
  explicit FakeSynthesizers(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::expected<std::unique_ptr<InputSynthesizer>, std::string> create() override {
    {
      std::lock_guard l(s_->mu);
      if (s_->synth_error) return std::unexpected(*s_->synth_error);
    }
    return std::make_unique<FakeSynthesizer>(s_);
  }

 private:
  std::shared_ptr<State> s_;
};

class FakeForeground final : public Foreground {
 public:
  explicit FakeForeground(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::expected<std::optional<WindowInfo>, std::string> active_window() override {
    std::lock_guard l(s_->mu);
    if (!s_->active) return std::optional<WindowInfo>{};
    auto it = s_->windows.find(*s_->active);
    if (it == s_->windows.end()) return std::optional<WindowInfo>{};
    return std::optional<WindowInfo>(it->second.info);
  }
  std::expected<WindowInfo, std::string> describe(WindowId window) override {
    std::lock_guard l(s_->mu);
    auto it = s_->windows.find(window);
    if (it == s_->windows.end()) return std::unexpected(fmt::format("no window 0x{:x}", window));
    return it->second.info;
  }
  std::expected<void, std::string> activate(WindowId window) override {
    std::lock_guard l(s_->mu);
    if (s_->activation_error) return std::unexpected(*s_->activation_error);
    if (!s_->windows.contains(window)) return std::unexpected(fmt::format("no window 0x{:x}", window));
    if (!s_->ignore_activation) s_->active = window;
    return {};
  }
  std::expected<ScreenRect, std::string> frame_rect(WindowId window) override {
    std::lock_guard l(s_->mu);
    auto it = s_->windows.find(window);
    if (it == s_->windows.end()) return std::unexpected(fmt::format("no window 0x{:x}", window));
    return it->second.frame;
  }
  std::expected<std::optional<ScreenPoint>, std::string> pointer_position() override {
    std::lock_guard l(s_->mu);
    return s_->pointer;
  }
  std::optional<TerminalMatch> terminal(const WindowInfo& window) override {
    if (auto by_class = terminal_by_class(window)) return by_class;
    std::lock_guard l(s_->mu);
    auto it = s_->windows.find(window.id);
    if (it == s_->windows.end() || it->second.terminal_executable.empty()) return std::nullopt;
    return TerminalMatch{TerminalMatch::By::Process, it->second.terminal_executable};
  }

 private:
  std::shared_ptr<State> s_;
};

class FakeWatch final : public InputWatch {
 public:
  FakeWatch(std::shared_ptr<State> s, std::uint64_t id) : s_(std::move(s)), id_(id) {}
  ~FakeWatch() override {
    std::lock_guard l(s_->mu);
    std::erase_if(s_->watches, [&](const State::Watch& w) { return w.id == id_; });
  }

 private:
  std::shared_ptr<State> s_;
  std::uint64_t id_;
};

class FakeInput final : public InputSource {
 public:
  explicit FakeInput(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::expected<std::unique_ptr<InputWatch>, std::string> watch(InputMask mask, InputCallback callback) override {
    std::lock_guard l(s_->mu);
    if (s_->watch_error) return std::unexpected(*s_->watch_error);
    std::uint64_t id = s_->next_id++;
    s_->watches.push_back({id, mask, std::make_shared<InputCallback>(std::move(callback))});
    return std::make_unique<FakeWatch>(s_, id);
  }

 private:
  std::shared_ptr<State> s_;
};

class FakeGrab final : public KeyGrab {
 public:
  FakeGrab(std::shared_ptr<State> s, std::uint64_t id, KeyCombo combo)
      : s_(std::move(s)), id_(id), combo_(std::move(combo)) {}
  ~FakeGrab() override {
    std::lock_guard l(s_->mu);
    std::erase_if(s_->grabs, [&](const State::Grab& g) { return g.id == id_; });
  }
  const KeyCombo& combo() const override { return combo_; }

 private:
  std::shared_ptr<State> s_;
  std::uint64_t id_;
  KeyCombo combo_;
};

class FakeGrabber final : public KeyGrabber {
 public:
  explicit FakeGrabber(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::expected<std::unique_ptr<KeyGrab>, std::string> grab(const KeyCombo& combo, GrabHandler handler) override {
    std::lock_guard l(s_->mu);
    if (s_->grab_error) return std::unexpected(*s_->grab_error);
    if (!combo.every_unnamed_key && combo.key == 0) return std::unexpected(std::string("no key to grab"));
    std::uint64_t id = s_->next_id++;
    s_->grabs.push_back({id, combo, std::make_shared<GrabHandler>(std::move(handler))});
    return std::make_unique<FakeGrab>(s_, id, combo);
  }

 private:
  std::shared_ptr<State> s_;
};

class FakeMonitors final : public Monitors {
 public:
  explicit FakeMonitors(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::expected<std::vector<MonitorInfo>, std::string> monitors() override {
    std::lock_guard l(s_->mu);
    if (s_->monitor_error) return std::unexpected(*s_->monitor_error);
    return s_->monitor_list;
  }

 private:
  std::shared_ptr<State> s_;
};

}  // namespace

struct FakePlatform::Parts {
  explicit Parts(const std::shared_ptr<State>& s)
      : clipboard(s), synthesizers(s), foreground(s), input(s), grabber(s), monitors(s) {}
  FakeClipboard clipboard;
  FakeSynthesizers synthesizers;
  FakeForeground foreground;
  FakeInput input;
  FakeGrabber grabber;
  FakeMonitors monitors;
};

FakePlatform::FakePlatform() : state_(std::make_shared<State>()), parts_(std::make_unique<Parts>(state_)) {}
FakePlatform::~FakePlatform() = default;

Clipboard& FakePlatform::clipboard() { return parts_->clipboard; }
SynthesizerFactory& FakePlatform::synthesizers() { return parts_->synthesizers; }
Foreground& FakePlatform::foreground() { return parts_->foreground; }
InputSource& FakePlatform::input() { return parts_->input; }
KeyGrabber& FakePlatform::key_grabber() { return parts_->grabber; }
Monitors& FakePlatform::monitors() { return parts_->monitors; }
PointerMetrics FakePlatform::pointer_metrics() const {
  std::lock_guard l(state_->mu);
  return state_->metrics;
}
DesktopSession FakePlatform::session() const {
  std::lock_guard l(state_->mu);
  return state_->session;
}

WindowId FakePlatform::add_window(WindowInfo info, std::string text) {
  std::lock_guard l(state_->mu);
  if (info.id == 0) info.id = state_->next_window++;
  WindowId id = info.id;
  State::Win w;
  w.info = std::move(info);
  w.caret = text.size();
  w.text = std::move(text);
  state_->windows[id] = std::move(w);
  return id;
}

void FakePlatform::remove_window(WindowId id) {
  std::lock_guard l(state_->mu);
  state_->windows.erase(id);
  if (state_->active == id) state_->active.reset();
}

void FakePlatform::set_active(std::optional<WindowId> id) {
  std::lock_guard l(state_->mu);
  state_->active = id;
}

void FakePlatform::ignore_activation(bool ignore) {
  std::lock_guard l(state_->mu);
  state_->ignore_activation = ignore;
}

void FakePlatform::fail_activation(std::optional<std::string> error) {
  std::lock_guard l(state_->mu);
  state_->activation_error = std::move(error);
}

std::string FakePlatform::window_text(WindowId id) const {
  std::lock_guard l(state_->mu);
  auto it = state_->windows.find(id);
  return it == state_->windows.end() ? std::string() : it->second.text;
}

void FakePlatform::set_window_text(WindowId id, std::string text) {
  std::lock_guard l(state_->mu);
  auto it = state_->windows.find(id);
  if (it == state_->windows.end()) return;
  it->second.caret = text.size();
  it->second.sel_start = it->second.sel_len = 0;
  it->second.text = std::move(text);
}

void FakePlatform::select(WindowId id, std::size_t start, std::size_t length) {
  std::lock_guard l(state_->mu);
  auto it = state_->windows.find(id);
  if (it == state_->windows.end()) return;
  auto& w = it->second;
  start = std::min(start, w.text.size());
  length = std::min(length, w.text.size() - start);
  w.sel_start = start;
  w.sel_len = length;
  w.caret = start + length;
  if (length) {
    state_->primary = w.text.substr(start, length);
    ++state_->primary_counter;
  }
}

std::vector<std::string> FakePlatform::window_input(WindowId id) const {
  std::lock_guard l(state_->mu);
  auto it = state_->windows.find(id);
  return it == state_->windows.end() ? std::vector<std::string>{} : it->second.input;
}

void FakePlatform::user_copies(std::string text) {
  std::lock_guard l(state_->mu);
  state_->clip = text_snapshot(text);
  ++state_->counter;
}

void FakePlatform::user_offers(ClipboardSnapshot snapshot) {
  std::lock_guard l(state_->mu);
  state_->clip = std::move(snapshot);
  ++state_->counter;
}

ClipboardSnapshot FakePlatform::clipboard_contents() const {
  std::lock_guard l(state_->mu);
  return state_->clip;
}

void FakePlatform::set_primary_text(std::optional<std::string> text) {
  std::lock_guard l(state_->mu);
  state_->primary = std::move(text);
  ++state_->primary_counter;
}

std::optional<std::string> FakePlatform::primary_text() const {
  std::lock_guard l(state_->mu);
  return state_->primary;
}

void FakePlatform::observe_reads(bool observe) {
  std::lock_guard l(state_->mu);
  state_->observe_reads = observe;
}

void FakePlatform::refuse_pastes(WindowId id, bool refuse) {
  std::lock_guard l(state_->mu);
  if (refuse)
    state_->refuse_pastes.insert(id);
  else
    state_->refuse_pastes.erase(id);
}

void FakePlatform::fail_clipboard_writes(std::optional<std::string> error) {
  std::lock_guard l(state_->mu);
  state_->write_error = std::move(error);
}

void FakePlatform::fail_clipboard_reads(std::optional<std::string> error) {
  std::lock_guard l(state_->mu);
  state_->read_error = std::move(error);
}

std::vector<std::string> FakePlatform::actions() const {
  std::lock_guard l(state_->mu);
  return state_->actions;
}

void FakePlatform::clear_actions() {
  std::lock_guard l(state_->mu);
  state_->actions.clear();
}

void FakePlatform::fail_synthesizer_creation(std::optional<std::string> error) {
  std::lock_guard l(state_->mu);
  state_->synth_error = std::move(error);
}

void FakePlatform::set_action_failure(ActionFailure failure) {
  std::lock_guard l(state_->mu);
  state_->action_failure = std::move(failure);
}

void FakePlatform::user_key(VirtualKey key, bool down, bool repeat) {
  key = sided(key);
  state_->key_event(key, std::nullopt, down, repeat, false, (down ? "down " : "up ") + describe_key(key));
}

void FakePlatform::user_button(int button, bool down, int x, int y) {
  InputEvent e;
  e.kind = down ? InputKind::ButtonDown : InputKind::ButtonUp;
  e.native_code = static_cast<std::uint32_t>(button);
  e.x = x;
  e.y = y;
  {
    std::lock_guard l(state_->mu);
    state_->pointer_x = x;
    state_->pointer_y = y;
    e.time_ms = state_->next_time();
  }
  state_->notify_watches(e);
}

void FakePlatform::user_wheel(int dy, int x, int y) {
  InputEvent e;
  e.kind = InputKind::Wheel;
  e.native_code = dy < 0 ? 4 : 5;
  e.wheel_dy = dy < 0 ? -1 : 1;
  e.x = x;
  e.y = y;
  {
    std::lock_guard l(state_->mu);
    e.time_ms = state_->next_time();
  }
  state_->notify_watches(e);
}

void FakePlatform::user_motion(int x, int y) {
  InputEvent e;
  e.kind = InputKind::Motion;
  e.x = x;
  e.y = y;
  {
    std::lock_guard l(state_->mu);
    state_->pointer_x = x;
    state_->pointer_y = y;
    e.time_ms = state_->next_time();
  }
  state_->notify_watches(e);
}

void FakePlatform::inject(const InputEvent& event) {
  if (event.kind == InputKind::KeyDown || event.kind == InputKind::KeyUp) {
    // Keys take the whole path, with the event's own time stamp and marks.
    bool down = event.kind == InputKind::KeyDown;
    {
      std::lock_guard l(state_->mu);
      state_->time_ms = event.time_ms;
    }
    state_->key_event(event.key, std::nullopt, down, event.repeat, event.injected,
                      (down ? "down " : "up ") + describe_key(event.key), event.own);
    return;
  }
  state_->notify_watches(event);
}

void FakePlatform::set_time(std::uint32_t time_ms) {
  std::lock_guard l(state_->mu);
  state_->time_ms = time_ms;
}

void FakePlatform::advance_time(std::uint32_t ms) {
  std::lock_guard l(state_->mu);
  state_->time_ms += ms;
}

void FakePlatform::fail_watches(std::optional<std::string> error) {
  std::lock_guard l(state_->mu);
  state_->watch_error = std::move(error);
}

std::size_t FakePlatform::active_watches() const {
  std::lock_guard l(state_->mu);
  return state_->watches.size();
}

std::vector<KeyCombo> FakePlatform::active_grabs() const {
  std::lock_guard l(state_->mu);
  std::vector<KeyCombo> out;
  for (const auto& g : state_->grabs) out.push_back(g.combo);
  return out;
}

void FakePlatform::fail_grabs(std::optional<std::string> error) {
  std::lock_guard l(state_->mu);
  state_->grab_error = std::move(error);
}

void FakePlatform::set_terminal_process(WindowId id, std::string executable) {
  std::lock_guard l(state_->mu);
  if (auto it = state_->windows.find(id); it != state_->windows.end()) it->second.terminal_executable = std::move(executable);
}

void FakePlatform::set_window_frame(WindowId id, ScreenRect frame) {
  std::lock_guard l(state_->mu);
  if (auto it = state_->windows.find(id); it != state_->windows.end()) it->second.frame = frame;
}

void FakePlatform::set_pointer_position(std::optional<ScreenPoint> at) {
  std::lock_guard l(state_->mu);
  state_->pointer = at;
}

void FakePlatform::set_monitors(std::vector<MonitorInfo> monitors) {
  std::lock_guard l(state_->mu);
  state_->monitor_list = std::move(monitors);
}

void FakePlatform::fail_monitors(std::optional<std::string> error) {
  std::lock_guard l(state_->mu);
  state_->monitor_error = std::move(error);
}

void FakePlatform::set_pointer_metrics(PointerMetrics metrics) {
  std::lock_guard l(state_->mu);
  state_->metrics = metrics;
}

void FakePlatform::set_session(DesktopSession session) {
  std::lock_guard l(state_->mu);
  state_->session = std::move(session);
}

}  // namespace pelzan::platform
