// The cursor context block: the caret text with its marker and the greedy window budget.
#include <gtest/gtest.h>

#include "delivery/cursor_context.hpp"
#include "support/log_capture.hpp"
#include "delivery/text_util.hpp"

namespace pelzan::delivery {
namespace {

std::string chars(std::size_t n, char c = 'a') { return std::string(n, c); }
const std::string kMarker = kCaretMarker;

CursorContext with_window(std::vector<std::string> items, WindowOrder order = WindowOrder::FromTop, std::size_t focus = 0,
                          std::optional<CaretTexts> caret = std::nullopt) {
  CursorContext ctx;
  ctx.caret = std::move(caret);
  ctx.window = WindowTexts{std::move(items), order, focus};
  return ctx;
}

TEST(CursorContextBlock, CaretText) {
  struct Case {
    std::string before, after;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"abc", "", "abc" + kMarker},
      {"", "", std::nullopt},
      {"  ", " \n", std::nullopt},
      {"ab" + kMarker + "c", "d", "abc" + kMarker + "d"},  // a marker inside is removed
      {kMarker, kMarker, std::nullopt},                    // nothing but markers is blank
      {" x ", "", " x " + kMarker},                        // kept untrimmed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before + "|" + c.after);
    CursorContext ctx;
    ctx.caret = CaretTexts{c.before, c.after};
    EXPECT_EQ(cursor_context_block(std::move(ctx)).caret, c.expected);
  }
  EXPECT_EQ(count_chars(kMarker), 4u);
}

TEST(CursorContextBlock, GreedyWindowBudget) {
  const std::string a = chars(1500, 'a'), b = chars(800, 'b'), c = chars(300, 'c');
  // 1500 fits, 1500+1+800 = 2301 does not, 1500+1+300 = 1801 does.
  EXPECT_EQ(cursor_context_block(with_window({a, b, c})).window, a + "\n" + c);

  // Nothing fits: the one item cut to the budget.
  const std::string big = chars(5000, 'x');
  EXPECT_EQ(cursor_context_block(with_window({big})).window, chars(2000, 'x'));
}

TEST(CursorContextBlock, BudgetCountsTheWholeCaretText) {
  const std::string big = chars(5000, 'x');
  // A caret text of 2496 + 4 marker characters = 2500 leaves 1500 for the window.
  auto block = cursor_context_block(with_window({big}, WindowOrder::FromTop, 0, CaretTexts{chars(2496, 'k'), ""}));
  ASSERT_TRUE(block.caret);
  EXPECT_EQ(count_chars(*block.caret), 2500u);
  EXPECT_EQ(block.window, chars(1500, 'x'));

  // 4000 characters of caret text: no window text at all.
  block = cursor_context_block(with_window({"short"}, WindowOrder::FromTop, 0, CaretTexts{chars(3996, 'k'), ""}));
  EXPECT_EQ(count_chars(*block.caret), 4000u);
  EXPECT_FALSE(block.window);
}

TEST(CursorContextBlock, VisitingOrderAroundTheFocus) {
  using V = std::vector<std::size_t>;
  EXPECT_EQ(window_visit_order(WindowOrder::AroundFocus, 5, 2), (V{2, 1, 3, 0, 4}));
  EXPECT_EQ(window_visit_order(WindowOrder::AroundFocus, 5, 0), (V{0, 1, 2, 3, 4}));
  EXPECT_EQ(window_visit_order(WindowOrder::AroundFocus, 5, 4), (V{4, 3, 2, 1, 0}));
  EXPECT_EQ(window_visit_order(WindowOrder::AroundFocus, 4, 9), (V{3, 2, 1, 0}));
  EXPECT_EQ(window_visit_order(WindowOrder::FromTop, 3, 2), (V{0, 1, 2}));

  // All fit: joined in list order whatever the visiting order.
  EXPECT_EQ(cursor_context_block(with_window({"0", "1", "2", "3", "4"}, WindowOrder::AroundFocus, 2)).window,
            "0\n1\n2\n3\n4");
  // Around the focus the nearest items win the budget.
  const std::string k = chars(995, 'k');  // 1 + (1 + 995) + (1 + 995) = 1993: no room for 10 more
  EXPECT_EQ(cursor_context_block(with_window({chars(10, 'x'), k, "F", k, chars(10, 'y')}, WindowOrder::AroundFocus, 2)).window,
            k + "\nF\n" + k);
  // None fits around the focus: the focused item, cut.
  EXPECT_EQ(cursor_context_block(with_window({"a", chars(3000, 'f')}, WindowOrder::AroundFocus, 7)).window,
            "a");  // f ≥ n: visits 1 (too long), then 0 which fits
  EXPECT_EQ(cursor_context_block(with_window({chars(3000, 'z'), chars(3000, 'f')}, WindowOrder::AroundFocus, 1)).window,
            chars(2000, 'f'));
}

TEST(CursorContextBlock, BlankOrEmptyWindowTexts) {
  EXPECT_FALSE(cursor_context_block(with_window({})).window);
  EXPECT_FALSE(cursor_context_block(with_window({"  ", "\t"})).window);
  EXPECT_FALSE(cursor_context_block(CursorContext{}).window);
}

TEST(CursorContextRead, AnswersSkippedOnThisDesktop) {
  testsupport::LogCapture logs("pelzan::commands::pelzan_cursor_context", spdlog::level::trace);
  auto r = read_cursor_context({}, std::make_shared<std::atomic<bool>>(false));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "cursor context is macOS-only");
  EXPECT_FALSE(log_cursor_context_outcome(std::move(r), std::chrono::milliseconds(0)));
  EXPECT_EQ(logs.count("[cursor-context] skipped: cursor context is macOS-only"), 1u);
  clear_cursor_context();
  EXPECT_FALSE(take_prepared_cursor_context(1));
}

}  // namespace
}  // namespace pelzan::delivery
