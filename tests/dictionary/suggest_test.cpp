// Term suggestion from one edit, case by case.
#include <gtest/gtest.h>

#include "dictionary/suggest.hpp"

namespace pelzan::dictionary {
namespace {

TEST(TermSuggestion, EditCases) {
  struct Case {
    const char* before;
    const char* after;
    std::optional<std::pair<std::string, std::string>> want;
  };
  const Case cases[] = {
      {"same", "same", std::nullopt},
      {"", "word", std::nullopt},
      {"word", "", std::nullopt},
      {"use gizmo now", "use Gizmo now", std::pair{"gizmo", "Gizmo"}},
      {"打开 get hub 页面", "打开 GitHub 页面", std::pair{"get hub", "GitHub"}},
      {"get hub", "github", std::pair{"get hub", "github"}},
      {"gizmo.app works", "Gizmo.app works", std::pair{"gizmo", "Gizmo"}},
      {"我们在北京开会", "我们在背景开会", std::pair{"北京", "背景"}},
      {"我用的是拍森", "我用的是派森", std::pair{"是拍", "是派"}},
      {"a.b", "a.c", std::pair{".b", ".c"}},
      {"hello there", "hello  there", std::nullopt},
      {"x y", "x z", std::nullopt},
      {"I cant go", "I can't go", std::nullopt},
      {"hello world", "hello world!", std::nullopt},
      {"第3版", "第三版", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = pelzan_term_suggestion(c.before, c.after);
    if (!c.want) {
      EXPECT_FALSE(got) << c.before << " → " << c.after << ": " << (got ? got->wrong + "/" + got->right : "");
    } else {
      ASSERT_TRUE(got) << c.before << " → " << c.after;
      EXPECT_EQ(got->wrong, c.want->first) << c.before;
      EXPECT_EQ(got->right, c.want->second) << c.before;
    }
  }
}

}  // namespace
}  // namespace pelzan::dictionary
