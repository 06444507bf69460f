// Key identities from X keysyms and their names, and the per-window paste chord.
#include <X11/XF86keysym.h>
#include <X11/keysym.h>
#include <gtest/gtest.h>

#include <set>

#include "platform/clipboard.hpp"
#include "platform/foreground.hpp"
#include "platform/keys.hpp"

namespace pelzan::platform {
namespace {

TEST(KeyNames, KeysymsBecomeTheNumbersAndNamesOfTheKeyEvents) {
  struct Case {
    std::uint32_t level0, level1;
    VirtualKey key;
    std::string_view name;
  };
  const Case cases[] = {
      {XK_Print, XK_Sys_Req, 44, "PrintScreen"},
      {XK_KP_Enter, 0, 0x0D, "Enter"},
      {XK_Return, 0, 0x0D, "Enter"},
      {XK_Super_R, 0, 0x5C, "RightWindows"},
      {XK_Super_L, 0, 0x5B, "LeftWindows"},
      {XK_Control_R, 0, 0xA3, "RightCtrl"},
      {XK_Control_L, 0, 0xA2, "LeftCtrl"},
      {XK_Alt_R, XK_Meta_R, 0xA5, "RightAlt"},
      {XK_ISO_Level3_Shift, 0, 0xA5, "RightAlt"},
      {XK_Shift_R, 0, 0xA1, "RightShift"},
      {XK_v, XK_V, 0x56, "KeyV"},
      {XK_A, 0, 0x41, "KeyA"},
      {XK_7, XK_ampersand, 0x37, "Digit7"},
      {XK_F12, 0, 0x7B, "F12"},
      {XK_KP_Home, XK_KP_7, 0x67, "Numpad7"},
      {XK_KP_Delete, XK_KP_Decimal, 0x6E, "NumpadDecimal"},
      {XK_KP_Divide, 0, 0x6F, "NumpadDivide"},
      {XK_period, XK_greater, 0xBE, "Period"},
      {XK_less, XK_greater, 0xE2, "IntlBackslash"},
      {XK_grave, XK_asciitilde, 0xC0, "Backquote"},
      {XK_Menu, 0, 0x5D, "Unknown"},
      {XK_F13, 0, 0x7C, "Unknown"},
      {XF86XK_AudioMute, 0, 0xAD, "Unknown"},
      {XK_Multi_key, 0, 0, "Unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VirtualKey k = key_from_keysyms(c.level0, c.level1);
    EXPECT_EQ(k, c.key);
    EXPECT_EQ(key_name(k), c.name);
  }
}

TEST(KeyNames, TableNamesAreUniqueAndReadBack) {
  std::set<std::string_view> names;
  std::set<VirtualKey> keys;
  for (const auto& row : key_name_table()) {
    EXPECT_TRUE(names.insert(row.name).second) << row.name;
    EXPECT_TRUE(keys.insert(row.key).second) << row.name;
    EXPECT_EQ(key_from_name(row.name), row.key);
  }
  EXPECT_EQ(key_name_table().size(), 26u + 10 + 12 + 10 + 45);
  EXPECT_FALSE(key_from_name("Unknown"));
  EXPECT_FALSE(key_from_name("keya"));  // names are case-sensitive
  int modifiers = 0;
  for (const auto& row : key_name_table()) modifiers += is_modifier_key(row.key);
  EXPECT_EQ(modifiers, 8);
}

TEST(KeyNames, SidelessModifiersCoverBothSidesAndPressTheLeft) {
  EXPECT_TRUE(key_matches(vk::Control, vk::LeftCtrl));
  EXPECT_TRUE(key_matches(vk::Control, vk::RightCtrl));
  EXPECT_TRUE(key_matches(vk::Alt, vk::RightAlt));
  EXPECT_FALSE(key_matches(vk::LeftCtrl, vk::RightCtrl));
  EXPECT_FALSE(key_matches(vk::Shift, vk::LeftCtrl));
  EXPECT_EQ(keysym_for_key(vk::Control), XK_Control_L);
  EXPECT_EQ(keysym_for_key(vk::RightCtrl), XK_Control_R);
  EXPECT_EQ(keysym_for_key(vk::letter('v')), XK_v);
  EXPECT_EQ(keysym_for_key(vk::Enter), XK_Return);
  EXPECT_EQ(keysym_for_key(vk::numpad(7)), XK_KP_7);
  EXPECT_FALSE(keysym_for_key(0));
}

TEST(KeyNames, CharactersBecomeKeysyms) {
  EXPECT_EQ(keysym_for_char(U'v'), XK_v);
  EXPECT_EQ(keysym_for_char(U'V'), XK_V);
  EXPECT_EQ(keysym_for_char(U'\n'), XK_Return);
  EXPECT_EQ(keysym_for_char(U'\t'), XK_Tab);
  EXPECT_EQ(keysym_for_char(U'é'), XK_eacute);
  EXPECT_EQ(keysym_for_char(U'€'), 0x010020ACu);
}

TEST(PasteChord, TerminalsByWindowClassTakeShiftInsert) {
  struct Case {
    std::string instance, class_name;
    bool terminal;
  };
  const Case cases[] = {
      {"xterm", "XTerm", true},
      {"gnome-terminal-server", "Gnome-terminal", true},
      {"konsole", "konsole", true},
      {"Alacritty", "Alacritty", true},
      {"kitty", "kitty", true},
      {"st", "St", true},
      {"urxvt", "URxvt", true},
      {"xfce4-terminal", "Xfce4-terminal", true},
      {"gedit", "Gedit", false},
      {"firefox", "firefox", false},
      {"stacer", "Stacer", false},  // "st" counts only as the whole name
      {"", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.class_name);
    WindowInfo w;
    w.instance = c.instance;
    w.class_name = c.class_name;
    EXPECT_EQ(terminal_marker(w).has_value(), c.terminal);
    EXPECT_EQ(paste_chord_for(w), paste_chord(c.terminal));
  }
  // xterm and urxvt bind no Ctrl+Shift+V: Shift+Insert is the paste key every terminal takes.
  EXPECT_EQ(paste_chord(true), (PasteChord{{vk::Shift}, 0, vk::Insert}));
  EXPECT_EQ(paste_chord(false), (PasteChord{{vk::Control}, U'v', 0}));
  EXPECT_EQ(paste_chord_for(std::nullopt), paste_chord(false));
}

TEST(ClipboardSnapshot, TextFormsReadBackTheText) {
  ClipboardSnapshot s = text_snapshot("Grüße €");
  EXPECT_EQ(s.text(), "Grüße €");
  ASSERT_NE(s.find("STRING"), nullptr);
  // Latin-1 form: characters outside it become "?".
  EXPECT_EQ(std::string(s.find("STRING")->data.begin(), s.find("STRING")->data.end()), "Gr\xFC\xDF" "e ?");

  ClipboardSnapshot latin;
  latin.formats.push_back({"STRING", "STRING", 8, {'G', 'r', 0xFC, 0xDF, 'e'}});
  EXPECT_EQ(latin.text(), "Grüße");

  ClipboardSnapshot bad;
  bad.formats.push_back({"UTF8_STRING", "UTF8_STRING", 8, {'a', 0xFF, 'b'}});
  EXPECT_EQ(bad.text(), "a\xEF\xBF\xBD" "b");

  ClipboardSnapshot image;
  image.formats.push_back({"image/png", "image/png", 8, {0x89, 'P', 'N', 'G'}});
  EXPECT_FALSE(image.text());
}

}  // namespace
}  // namespace pelzan::platform
