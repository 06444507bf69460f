#include "keyhook/trigger_spec.hpp"

#include <gtest/gtest.h>

namespace pelzan::keyhook {
namespace {

using Names = std::vector<std::string>;

TEST(ShortcutSpec, NamesEachPartOfTheText) {
  const std::vector<std::pair<std::string, Names>> cases = {
      {"ctrl+shift+k", {"Ctrl", "Shift", "KeyK"}},
      {"CTRL + Shift + K", {"Ctrl", "Shift", "KeyK"}},
      {"Ctrl+Shift+k", {"Ctrl", "Shift", "KeyK"}},
      {"LeftCtrl+.", {"LeftCtrl", "Period"}},
      {"RightAlt", {"RightAlt"}},
      {"leftwin+RIGHTWIN+Win", {"LeftWindows", "RightWindows", "Windows"}},
      {"7", {"Digit7"}},
      {"F5", {"F5"}},
      {"Esc", {"Esc"}},
      {"Period", {"Period"}},
      {"*", {"*"}},
      {"/+,+;+=+-+`+[+]+\\+'", {"Slash", "Comma", "Semicolon", "Equal", "Minus", "Backquote", "BracketLeft",
                                "BracketRight", "Backslash", "Quote"}},
      {"", {""}},
      {"ctrl+", {"Ctrl", ""}},
      {"+", {"", ""}},
      {"a++b", {"KeyA", "", "KeyB"}},
      {"\xC3\xA9", {"\xC3\xA9"}},                               // é stays as it is
      {"\xE3\x80\x80" "alt\xC2\xA0+\tk\xE2\x80\xA8", {"Alt", "KeyK"}},  // Unicode spaces trimmed
      {"\xE2\x80\x8B" "k", {"\xE2\x80\x8B" "k"}},                   // a zero-width space is no white space
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_shortcut_spec(text), want) << text;
}

TEST(CustomTrigger, AcceptsOrRefusesInTheOrderOfTheRules) {
  const std::vector<std::pair<Names, bool>> cases = {
      {{"ControlLeft", "KeyK"}, true},
      {{"KeyK"}, false},                       // no modifier
      {{"ShiftLeft", "KeyK"}, false},          // Shift alone
      {{"F5"}, true},
      {{"ShiftRight", "F13"}, true},
      {{"F21"}, false},                        // not a key of the list
      {{"ControlLeft", "Escape"}, false},
      {{"AltLeft", "CapsLock"}, false},
      {{"MetaLeft", "KeyQ"}, false},
      {{"MetaRight", "Space"}, false},
      {{"MetaLeft", "KeyW"}, false},
      {{"MetaLeft", "Tab"}, false},
      {{"ControlRight", "Space"}, false},
      {{"MetaLeft", "ShiftLeft", "Digit4"}, false},
      {{"MetaRight", "ShiftRight", "Digit3"}, false},
      {{"MetaLeft", "ControlLeft", "KeyQ"}, false},
      {{"MetaLeft", "AltLeft", "KeyQ"}, true},
      {{"ControlLeft", "ShiftLeft", "Space"}, true},  // not exactly Control
      {{"MetaLeft", "ShiftLeft", "Digit6"}, true},
      {{"ControlLeft", "KeyK", "KeyK"}, true},
      {{"ControlLeft", "KeyK", "KeyJ"}, false},
      {{"controlleft", "KeyK"}, false},
      {{"ControlLeft", "k"}, false},
      {{}, false},
      {{"AltRight"}, true},
      {{"ShiftLeft"}, true},
  };
  for (const auto& [names, accepted] : cases) {
    std::string shown;
    for (const auto& n : names) shown += n + " ";
    EXPECT_EQ(parse_custom_trigger(names).has_value(), accepted) << shown;
  }
}

TEST(CustomTrigger, ComesBackInCanonicalOrderWithItsCode) {
  auto t = parse_custom_trigger({"KeyK", "ShiftLeft", "ControlLeft", "ControlLeft"});
  ASSERT_TRUE(t);
  EXPECT_EQ(t->modifiers, (std::vector<std::uint8_t>{0, 4}));
  EXPECT_EQ(t->key, "KeyK");
  EXPECT_EQ(t->key_code, 40);
  EXPECT_EQ(custom_trigger_key_names(*t), (Names{"ControlLeft", "ShiftLeft", "KeyK"}));

  auto mods = parse_custom_trigger({"MetaRight", "AltRight", "ControlRight"});
  ASSERT_TRUE(mods);
  EXPECT_FALSE(mods->key);
  EXPECT_EQ(custom_trigger_key_names(*mods), (Names{"ControlRight", "AltRight", "MetaRight"}));

  const std::vector<std::pair<std::string, int>> codes = {
      {"KeyA", 0}, {"KeyS", 1}, {"Enter", 36}, {"Tab", 48}, {"Space", 49}, {"Backspace", 51},
      {"NumLock", 71}, {"Insert", 114}, {"Delete", 117}, {"F1", 122}, {"ArrowUp", 126}};
  for (const auto& [name, code] : codes) {
    auto k = parse_custom_trigger({"AltLeft", name});
    ASSERT_TRUE(k) << name;
    EXPECT_EQ(k->key_code, code) << name;
  }
}

}  // namespace
}  // namespace pelzan::keyhook
