#include "app/esc_cancel.hpp"

#include <gtest/gtest.h>

using namespace pelzan::app;

namespace {

TEST(EscCancel, StateRuleOverEveryState) {
    for (unsigned v = 0; v < 8; ++v) {
        DraftCancelFields f{5, static_cast<std::uint8_t>(v), 9, false};
        apply_dictation_cancel(f);
        bool cancels = v == 2 || v == 3 || v == 6 || v == 7;
        EXPECT_EQ(f.state, cancels ? 0u : v) << v;
        EXPECT_EQ(f.outcome, cancels ? 2u : 9u) << v;
        EXPECT_TRUE(f.cancel_requested) << v;
        DraftCancelFields twice = f;
        apply_dictation_cancel(twice);
        EXPECT_EQ(twice.state, f.state);
        EXPECT_EQ(twice.outcome, f.outcome);
    }
    for (std::uint64_t session : {std::uint64_t{0}, kMaxSessionNumber + 1}) {
        DraftCancelFields f{session, 3, 0, false};
        apply_dictation_cancel(f);
        EXPECT_EQ(f.state, 3u);
        EXPECT_FALSE(f.cancel_requested);
    }
}

TEST(EscCancel, PressCancelsAndEmitsReleaseDoesNothing) {
    pelzan::core::Poisonable<DraftCancelFields> draft(DraftCancelFields{1, 3, 0, false});
    int emits = 0;
    auto emit = [&]() -> std::expected<void, std::string> {
        ++emits;
        return std::unexpected(std::string("no windows"));
    };
    on_escape_shortcut(false, draft, emit);
    EXPECT_EQ(emits, 0);
    EXPECT_EQ(draft.lock().value()->state, 3u);
    on_escape_shortcut(true, draft, emit);
    EXPECT_EQ(emits, 1);
    auto g = draft.lock();
    ASSERT_TRUE(g.has_value());
    EXPECT_EQ((*g)->state, 0u);
    EXPECT_EQ((*g)->outcome, 2u);
    EXPECT_TRUE((*g)->cancel_requested);
}

}  // namespace
