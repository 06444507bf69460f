// The dictation session's review side: the usage event log and its metrics, the review card
// with its commit, copy and cancel, the card target, and the draft sessions with the
// direct-insertion commands.
//
// What it needs of modules reached through their own interfaces (the clipboard paste and its
// pending restore, the floating panel, the foreground window, the memory store) comes in
// through ReviewPorts, installed once at start-up; tests install fakes. A port left empty
// answers as the comment beside it says.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "dictation/card_target.hpp"
#include "dictation/commit.hpp"
#include "dictation/copy_draft.hpp"
#include "dictation/direct_insertion.hpp"
#include "dictation/drafts.hpp"
#include "dictation/event_log.hpp"
#include "dictation/metrics.hpp"
#include "dictation/review_card.hpp"
#include "framework/geometry.hpp"

namespace pelzan::framework {
class App;
class Window;
}  // namespace pelzan::framework

namespace pelzan::dictation {

struct ReviewPorts {
  // The clipboard paste with its restore (the paste chord into the foreground application).
  // Empty: fails with "clipboard paste unavailable".
  std::function<std::expected<void, std::string>(const framework::App&, std::string_view text)> paste_text;
  // Under the paste's pending-restore lock: drops a pending restore of an earlier paste, then
  // puts the text on the clipboard. Empty: fails with "Clipboard unavailable".
  std::function<std::expected<void, std::string>(std::string_view text)> set_clipboard_dropping_restore;
  // The process id of the foreground window when it belongs to another process (not 0).
  // Empty: no such window.
  std::function<std::optional<std::uint32_t>()> foreground_other_pid;
  // The floating panel's generation counter, raised by its every showing. Empty: the counter
  // kept here (raise_panel_generation).
  std::function<std::uint64_t()> panel_generation;
  // Hides the floating panel with a reason. Empty: hides the "float-panel" window and sends it
  // "float-panel-hide" with the reason.
  std::function<std::expected<void, std::string>(const framework::App&, std::string_view reason)> hide_float_panel;
  // The saved panel position clamped into the monitors (physical left edge and bottom edge of a
  // panel of the given physical size). Empty: the shell's position file and clamp.
  std::function<std::optional<std::pair<std::int32_t, std::int32_t>>(const framework::App&, std::int32_t width,
                                                                       std::int32_t height)>
      clamp_panel_position;
  // The monitor the panel belongs on this time (the display the anchoring chose from the
  // foreground window or the pointer), in place of the one the window stands on. Empty or
  // nothing: the window's own monitor.
  std::function<std::optional<framework::Monitor>(const framework::App&)> panel_display;
  // Applies the size the panel's current mode asks for. Empty: nothing.
  std::function<void(const framework::App&)> position_float_panel;
  // The memory classification of a committed text (a background task). Empty: nothing.
  std::function<void(const framework::App&, const std::string& text)> classify_dictation_memory;
  // Stores a confirmed name spelling. Empty: fails with "memory store unavailable".
  std::function<std::expected<void, std::string>(const framework::App&, const NameContextHint&)> remember_confirmed_name;
  // The memory store's term gate: whether a heard or written name may be trusted. Empty: none
  // is.
  std::function<bool(std::string_view)> is_term_candidate;
};

// Installs the ports (replacing earlier ones) and hands the foreground query to the event log.
void install_review_ports(ReviewPorts ports);
// A copy of the installed ports.
ReviewPorts review_ports();

// The panel counter kept here, for a build whose panel has none of its own.
std::uint64_t raise_panel_generation();

// Tests: every process-wide value of the review side back to its start.
void reset_review_side_for_tests();

}  // namespace pelzan::dictation
