// The parts of the interfaces that are the same on every back end.
#include <algorithm>
#include <array>
#include <cctype>

#include "platform/clipboard.hpp"
#include "platform/desktop_keys.hpp"
#include "platform/foreground.hpp"
#include "platform/synthesizer.hpp"
#include "text.hpp"

namespace pelzan::platform {

// ---- clipboard

const ClipboardFormat* ClipboardSnapshot::find(std::string_view target) const {
  for (const auto& f : formats)
    if (f.target == target) return &f;
  return nullptr;
}

std::optional<std::string> ClipboardSnapshot::text() const {
  auto as_text = [](const ClipboardFormat& f) {
    return std::string_view(reinterpret_cast<const char*>(f.data.data()), f.data.size());
  };
  for (std::string_view t : {"UTF8_STRING", "text/plain;charset=utf-8"})
    if (const auto* f = find(t); f && f->unit == 8) return detail::sanitize_utf8(as_text(*f));
  if (const auto* f = find("STRING"); f && f->unit == 8) return detail::latin1_to_utf8(as_text(*f));
  if (const auto* f = find("TEXT"); f && f->unit == 8) {
    if (f->type == "UTF8_STRING") return detail::sanitize_utf8(as_text(*f));
    if (f->type == "STRING") return detail::latin1_to_utf8(as_text(*f));
  }
  return std::nullopt;
}

ClipboardSnapshot text_snapshot(std::string_view text) {
  auto bytes = [](std::string_view s) { return std::vector<std::uint8_t>(s.begin(), s.end()); };
  std::string latin1 = detail::utf8_to_latin1(text);
  ClipboardSnapshot s;
  s.formats = {
      {"UTF8_STRING", "UTF8_STRING", 8, bytes(text)},
      {"text/plain;charset=utf-8", "text/plain;charset=utf-8", 8, bytes(text)},
      {"STRING", "STRING", 8, bytes(latin1)},
      {"TEXT", "UTF8_STRING", 8, bytes(text)},
  };
  return s;
}

// ---- foreground

namespace {

// Markers matched as substrings of a WM_CLASS part, and short ones matched whole.
constexpr std::array<std::string_view, 27> kTerminalMarkers = {
    "xterm",          "gnome-terminal", "konsole",       "alacritty",       "kitty",
    "terminator",     "tilix",          "xfce4-terminal", "lxterminal",     "mate-terminal",
    "qterminal",      "urxvt",          "rxvt",          "wezterm",         "terminology",
    "sakura",         "guake",          "yakuake",       "deepin-terminal", "org.gnome.console",
    "kgx",            "ptyxis",         "foot",          "st-256color",     "st",
    "eterm",          "termite",
};
constexpr std::array<std::string_view, 4> kWholeOnly = {"kgx", "foot", "st", "eterm"};

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

}  // namespace

std::span<const std::string_view> terminal_class_markers() { return kTerminalMarkers; }

std::optional<std::string_view> terminal_marker(const WindowInfo& window) {
  const std::string parts[2] = {lower(window.instance), lower(window.class_name)};
  for (std::string_view marker : kTerminalMarkers) {
    bool whole = std::find(kWholeOnly.begin(), kWholeOnly.end(), marker) != kWholeOnly.end();
    for (const auto& part : parts) {
      if (part.empty()) continue;
      if (whole ? part == marker : part.find(marker) != std::string::npos) return marker;
    }
  }
  return std::nullopt;
}

std::optional<TerminalMatch> terminal_by_class(const WindowInfo& window) {
  if (!terminal_marker(window)) return std::nullopt;
  return TerminalMatch{TerminalMatch::By::Class, lower(window.class_name.empty() ? window.instance : window.class_name)};
}

PasteChord paste_chord(bool terminal) {
  if (terminal) return PasteChord{{vk::Shift}, 0, vk::Insert};
  return PasteChord{{vk::Control}, U'v', 0};
}

std::optional<std::uint32_t> foreground_other_pid(Foreground& foreground, std::uint32_t own_pid) {
  auto active = foreground.active_window();
  if (!active || !*active || (*active)->pid == 0 || (*active)->pid == own_pid) return std::nullopt;
  return (*active)->pid;
}

PasteChord paste_chord_for(const std::optional<WindowInfo>& window) {
  return paste_chord(window && terminal_marker(*window).has_value());
}

PasteChord Foreground::paste_chord(const std::optional<WindowInfo>& window) { return paste_chord_for(window); }

std::optional<TerminalMatch> Foreground::terminal(const WindowInfo& window) { return terminal_by_class(window); }

// ---- synthesizer

std::expected<void, std::string> InputSynthesizer::click(VirtualKey key) {
  if (auto r = press(key); !r) return r;
  return release(key);
}

std::expected<void, std::string> InputSynthesizer::type_text(std::string_view text) {
  for (char32_t c : detail::decode_utf8(text))
    if (auto r = click_char(c); !r) return r;
  return {};
}

std::expected<void, std::string> InputSynthesizer::click_char(char32_t c) {
  if (auto r = press_char(c); !r) return r;
  return release_char(c);
}

std::expected<void, std::string> InputSynthesizer::click_button(MouseButton button) {
  if (auto r = press_button(button); !r) return r;
  return release_button(button);
}

// ---- desktop session

std::string_view trigger_mechanism_name(TriggerMechanism mechanism) {
  switch (mechanism) {
    case TriggerMechanism::InputWatch: return "input-watch";
    case TriggerMechanism::SwayIpc: return "sway-ipc";
    case TriggerMechanism::PortalShortcuts: return "portal-global-shortcuts";
    case TriggerMechanism::X11Only: return "xwayland-only";
    case TriggerMechanism::LeftToUser: return "left-to-user";
  }
  return "input-watch";
}

std::string_view paste_mechanism_name(PasteMechanism mechanism) {
  switch (mechanism) {
    case PasteMechanism::XTest: return "xtest";
    case PasteMechanism::VirtualKeyboard: return "virtual-keyboard";
    case PasteMechanism::PortalKeyboard: return "portal-remote-desktop";
    case PasteMechanism::ClipboardOnly: return "clipboard-only";
  }
  return "xtest";
}

}  // namespace pelzan::platform
