// The cursor context: what the application receiving a dictation shows around the caret (the
// texts left and right of it, and the texts visible in the focused window), cut down to the
// two texts a polish prompt receives. On this desktop no reader exists yet: every read
// answers the reason "cursor context is macOS-only", and the prepared-read slot stays empty.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.hpp"

namespace pelzan::delivery {

inline constexpr const char* kCaretMarker = "⟦光标⟧";
inline constexpr std::size_t kWindowTextBudget = 2000;  // characters
inline constexpr std::size_t kTotalTextBudget = 4000;   // caret text plus window text
inline constexpr const char* kCursorContextUnavailable = "cursor context is macOS-only";

struct CaretTexts {
  std::string before;
  std::string after;
};

enum class WindowOrder : std::uint8_t { FromTop, AroundFocus };

struct WindowTexts {
  std::vector<std::string> items;
  WindowOrder order = WindowOrder::FromTop;
  std::size_t focus = 0;  // the focused item (AroundFocus)
};

enum class WalkStop : std::uint8_t { Done, Deadline, NodeLimit, Enough };

struct WalkStats {
  std::size_t nodes = 0;
  std::size_t items = 0;
  std::optional<WalkStop> stop;
};

struct CursorContext {
  std::optional<CaretTexts> caret;
  std::optional<WindowTexts> window;
  WalkStats walk;
};

// What the prompt receives: the caret text (before + marker + after) and the window text.
struct CursorContextBlock {
  std::optional<std::string> caret;
  std::optional<std::string> window;
};

// Cuts a read context to the budgets: the caret text is kept whole; the window text takes
// items greedily in the visiting order within min(2000, 4000 − caret chars) characters.
CursorContextBlock cursor_context_block(CursorContext ctx);

// The visiting order of the window items (exposed for tests).
std::vector<std::size_t> window_visit_order(WindowOrder order, std::size_t n, std::size_t focus);

// What the polishing hands to a read (unused by this desktop's reader).
struct CursorReadRequest {
  std::chrono::milliseconds deadline{0};
};

// A read of the foreground application's cursor context: a context, or the reason none was
// read. Blocking; here it answers kCursorContextUnavailable at once.
std::expected<CursorContext, std::string> read_cursor_context(const CursorReadRequest& request,
                                                               const std::shared_ptr<std::atomic<bool>>& cancel);

// Writes the reader's log lines for one outcome ("[cursor-context] skipped: …" and the
// elapsed time) and answers the block for a context.
std::optional<CursorContextBlock> log_cursor_context_outcome(std::expected<CursorContext, std::string> outcome,
                                                             std::chrono::milliseconds elapsed);

// The output of a prepared read, filled once by its task.
class PendingCursorResult {
 public:
  void complete(CursorContextBlock block);
  // The block when the task has finished.
  std::optional<CursorContextBlock> try_get() const;
  // Waits on `clock` until the task finished or `deadline` passed.
  std::optional<CursorContextBlock> wait_until(const core::Clock& clock, core::SteadyTime deadline) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::optional<CursorContextBlock> block_;
};

// The slot of a read prepared ahead of use, started when a dictation begins. `cancel` also
// identifies this particular read.
struct PreparedRead {
  std::uint64_t key = 0;  // the ticket the read was started for
  std::shared_ptr<std::atomic<bool>> cancel;
  std::chrono::steady_clock::time_point started;  // when its capture started
  std::optional<std::uint32_t> foreground_pid;    // the foreground process at capture time
  std::shared_ptr<PendingCursorResult> result;    // the read task's output
};
// Empties the prepared-read slot (setting the read's cancellation flag). Called when a
// recording starts and when it is cancelled.
void clear_cursor_context();
// Takes the prepared read whose key matches, if any.
std::optional<PreparedRead> take_prepared_cursor_context(std::uint64_t key);
// Puts a prepared read into the slot (replacing and cancelling the one there).
void put_prepared_cursor_context(PreparedRead read);
// A copy of the prepared read whose key matches; the slot keeps it.
std::optional<PreparedRead> peek_prepared_cursor_context(std::uint64_t key);
// Empties the slot only when it still holds this very read; answers whether it did.
bool clear_prepared_cursor_context_if(const PreparedRead& read);

}  // namespace pelzan::delivery
