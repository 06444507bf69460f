// The readers of what sway sends on its IPC socket: command results, the subscription's answer,
// the binding, window, workspace and shutdown events, the tree (the focused window's process)
// and the loaded configuration (the user's own bindings and key-repeat settings). Every reader
// takes the payload as it came, of any shape: what it cannot use it refuses (an empty answer or
// an error text), never by an exception.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelzan::platform::wayland::sway {

// A RUN_COMMAND answer: every command succeeded, or sway's first error text.
std::expected<void, std::string> read_command_result(std::string_view payload);
// A SUBSCRIBE answer: {"success": true}.
bool read_subscribed(std::string_view payload);

// A binding event: the command of the binding that ran, the key sway names for it ("Control_R")
// and the modifiers of the event ("Ctrl" …, empty strings left out).
struct BindingEvent {
  std::string command;
  std::string symbol;
  std::vector<std::string> modifiers;
};
std::optional<BindingEvent> read_binding_event(std::string_view payload);

// A window event: its change ("new", "floating", …) and the X11 window of its container, if any.
struct WindowEvent {
  std::string change;
  std::optional<std::uint64_t> x11_window;
};
std::optional<WindowEvent> read_window_event(std::string_view payload);

// The change of a workspace or shutdown event ("reload", "exit", …).
std::optional<std::string> read_change(std::string_view payload);

// The mode's name in a GET_BINDING_STATE answer ({"name": "default"}).
std::optional<std::string> read_mode_name(std::string_view payload);

// The process of the focused window in a GET_TREE answer; the walk goes at most 64 levels deep.
std::optional<std::uint32_t> read_focused_pid(std::string_view payload);

// The text of a GET_CONFIG answer.
std::optional<std::string> read_config_text(std::string_view payload);

// What the program reads in the loaded configuration.
struct ConfigFacts {
  // The user's bindings of the default mode: modifiers and key, normalised ("Ctrl+Escape",
  // "Control_R"; keycodes as "code:105"), whatever their flags.
  std::vector<std::string> bound;
  // The key repeat: the longest delay and the slowest rate any input sets (sway's defaults
  // where none does; a delay at most 60 s); a rate or delay of 0 turns the repeat off.
  int repeat_delay_ms = 600;
  int repeat_rate = 25;
  // Lines (`set` or others) whose variables would expand past kExpandedLimit: skipped.
  int unexpanded = 0;
  // `set` lines past kVariableLimit variables or kVariablesSizeLimit bytes of them: skipped.
  int unset = 0;
};
// How long a line or a variable's value may grow by the expansion of variables.
inline constexpr std::size_t kExpandedLimit = 64 * 1024;
// How many variables the configuration's `set` lines may make, and how large they may be in all
// (names and values).
inline constexpr std::size_t kVariableLimit = 1000;
inline constexpr std::size_t kVariablesSizeLimit = 1024 * 1024;
ConfigFacts read_config_facts(std::string_view config);

// The normal form of a key combination as sway writes it ("ctrl+shift+v" → "Ctrl+Shift+v",
// "Control+Escape" → "Ctrl+Escape", "$mod+q" with the variables of `set` expanded first).
std::string normal_combo(std::string_view combo);

// Whether the configuration binds `combo` (sway's form, as the program binds it) or the key code
// `code` with the same modifiers.
bool user_binds(const ConfigFacts& facts, std::string_view combo, std::optional<int> code);

}  // namespace pelzan::platform::wayland::sway
