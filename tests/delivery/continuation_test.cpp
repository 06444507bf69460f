// The joining rule of dictations that continue one another in a field, and pelzan_deliver's use
// of it: the window and the desktop's input watch decide whether the next dictation continues
// the last one, the scripts whether a space joins them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "delivery/continuation.hpp"
#include "text/text.hpp"

namespace pelzan::delivery {
namespace {

using namespace std::chrono_literals;

constexpr platform::WindowId kEditor = 7;
constexpr platform::WindowId kMail = 9;

struct Case {
  const char* name;
  std::string last;            // the last dictation's text
  std::string next;            // the next one's
  std::string expected;        // what goes between them
  platform::WindowId window = kEditor;  // where the next one lands
  int presses_between = 0;     // the user's presses seen in between
  int pastes_between = 0;      // other pastes of the program's in between
  bool sees_all_input = true;
  core::Millis after = 2s;     // since the last one landed
};

LandedDictation landed(const std::string& text) {
  char32_t last = 0;
  for (std::size_t i = 0; i < text.size();) last = text::next_char(text, i);
  return LandedDictation{kEditor, last, core::SteadyTime{} + 100s, 5, 3};
}

TEST(JoiningSpace, FollowsTheWindowTheUserAndTheScripts) {
  const std::vector<Case> cases = {
      {"English after English", "I went home again", "the dog is sleeping", " "},
      {"digits after a word", "four five", "one two", " "},
      {"after a full stop", "I went home.", "Then I slept", " "},
      {"after a question mark and a closing quote", "he asked \"why?\"", "No one knew", " "},
      {"after a line break", "Dear Sam,\n", "thanks for the letter", ""},
      {"after a space", "I went home ", "then", ""},
      {"before a comma", "I went home", ", then I slept", ""},
      {"before a line break", "I went home", "\nThen", ""},
      {"after an opening bracket", "see (", "below", ""},
      {"Chinese after Chinese", "我回家了。", "然后睡觉", ""},
      {"English after Chinese", "我回家了", "then I slept", ""},
      {"Chinese after English", "I went home", "然后睡觉", ""},
      {"Japanese after Japanese", "家に帰りました", "それから", ""},
      {"Thai after Thai", "สวัสดี", "ครับ", ""},
      {"Russian after Russian", "Я пошёл домой.", "Потом", " "},
      {"another window", "I went home", "then", "", kMail},
      {"no window known", "I went home", "then", "", 0},
      {"a key pressed in between", "I went home", "then", "", kEditor, 1},
      {"another paste in between", "I went home", "then", "", kEditor, 0, 1},
      {"keys unseen, soon after", "I went home", "then", " ", kEditor, 0, 0, false, 15s},
      {"keys unseen, long after", "I went home", "then", "", kEditor, 0, 0, false, 21s},
      {"keys seen, long after", "I went home", "then", " ", kEditor, 0, 0, true, 600s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto last = landed(c.last);
    DeliveryMoment now;
    now.window = c.window;
    now.now = last.at + c.after;
    now.user_input = last.user_input + static_cast<std::uint64_t>(c.presses_between);
    now.pastes = last.pastes + static_cast<std::uint64_t>(c.pastes_between);
    now.sees_all_input = c.sees_all_input;
    EXPECT_EQ(joining_space(last, now, c.next), c.expected);
  }
  EXPECT_EQ(joining_space(std::nullopt, DeliveryMoment{kEditor}, "then"), "");
  EXPECT_EQ(joining_space(landed("I went home"), DeliveryMoment{kEditor, core::SteadyTime{} + 101s, 5, 3}, ""), "");
}

}  // namespace
}  // namespace pelzan::delivery
