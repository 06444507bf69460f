// The parts of the wayland back end, each over the shared connection.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <memory>
#include <string>

#include "platform/clipboard.hpp"
#include "platform/desktop_keys.hpp"
#include "platform/foreground.hpp"
#include "platform/steady_clock.hpp"
#include "platform/synthesizer.hpp"
#include "wayland/connection.hpp"

namespace pelzan::platform::wayland {

// The clipboard and primary selection through data-control; an error when the compositor
// offers neither data-control protocol.
std::expected<std::unique_ptr<Clipboard>, std::string> make_clipboard(std::shared_ptr<Connection> conn);

// Keys through zwp_virtual_keyboard_v1 with the standard keymap (evdev rules, pc105, the layout
// of `layout`, else "us"); an error when the compositor offers no virtual keyboard.
std::expected<std::unique_ptr<SynthesizerFactory>, std::string> make_virtual_keyboards(std::shared_ptr<Connection> conn,
                                                                                      std::string layout);

// The Wayland window that has the focus (zwlr_foreign_toplevel_manager_v1), over `x11` for the
// X11 windows of Xwayland, which answers first when one of them has the focus. Nothing of
// Wayland when the compositor offers no foreign-toplevel protocol.
// `focused_pid` (when given) tells the process of the focused window, which the protocol does
// not.
std::unique_ptr<Foreground> make_foreground(std::shared_ptr<Connection> conn, Foreground& x11,
                                            std::function<std::optional<std::uint32_t>()> focused_pid = {});

// Whether a window this back end described is a Wayland one (not an X11 window of Xwayland).
bool is_wayland_window(WindowId id);

// Bindings through sway's IPC socket at `socket`; an error when it cannot be reached or its peer
// is not `account` (this process's own user when empty). The record of the program's bindings
// is kept in `record_dir`, a private folder of the user's ($XDG_RUNTIME_DIR when not given; an
// empty one: no record). The decisions by the time of sway's events (a repeat, a new press, the
// end of a hold) read `clock`, the machine's steady clock when not given; its time stamps the
// events as they are read and the edges told (the time each handler is given).
std::expected<std::unique_ptr<DesktopKeys>, std::string> open_sway_keys(const std::string& socket,
                                                                       std::optional<std::uint32_t> account = {},
                                                                       std::optional<std::string> record_dir = {},
                                                                       std::shared_ptr<SteadyClock> clock = {});
// Moves an X11 window of Xwayland to (x, y) through sway (`[id=…] move absolute position`);
// `keys` is what open_sway_keys answered. False when sway refused.
bool sway_place_window(DesktopKeys& keys, WindowId window, int x, int y);
// The process of the window sway has focused (its tree's `pid`).
std::optional<std::uint32_t> sway_focused_pid(DesktopKeys& keys);

}  // namespace pelzan::platform::wayland
