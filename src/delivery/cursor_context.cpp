#include "delivery/cursor_context.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <mutex>
#include <string_view>

#include "config/log_settings.hpp"
#include "delivery/text_util.hpp"

namespace pelzan::delivery {

namespace {

spdlog::logger& context_log() {
  static const auto logger = config::log_target("pelzan::commands::pelzan_cursor_context");
  return *logger;
}

std::string remove_all(std::string_view text, std::string_view needle) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (;;) {
    const auto hit = text.find(needle, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    pos = hit + needle.size();
  }
  out.append(text.substr(pos));
  return out;
}

std::string_view stop_name(WalkStop s) {
  switch (s) {
    case WalkStop::Done: return "Done";
    case WalkStop::Deadline: return "Deadline";
    case WalkStop::NodeLimit: return "NodeLimit";
    case WalkStop::Enough: return "Enough";
  }
  return "Done";
}

struct Prefetch {
  std::mutex mutex;
  std::optional<PreparedRead> read;
};
Prefetch& prefetch() {
  static Prefetch p;
  return p;
}

}  // namespace

std::vector<std::size_t> window_visit_order(WindowOrder order, std::size_t n, std::size_t focus) {
  std::vector<std::size_t> out;
  out.reserve(n);
  if (order == WindowOrder::FromTop) {
    for (std::size_t i = 0; i < n; ++i) out.push_back(i);
    return out;
  }
  if (focus >= n) {
    for (std::size_t i = n; i-- > 0;) out.push_back(i);
    return out;
  }
  out.push_back(focus);
  for (std::size_t d = 1; out.size() < n; ++d) {
    if (d <= focus) out.push_back(focus - d);
    if (focus + d < n) out.push_back(focus + d);
  }
  return out;
}

CursorContextBlock cursor_context_block(CursorContext ctx) {
  CursorContextBlock block;
  std::size_t c = 0;
  if (ctx.caret) {
    const std::string before = remove_all(ctx.caret->before, kCaretMarker);
    const std::string after = remove_all(ctx.caret->after, kCaretMarker);
    if (!is_blank(before + after)) {
      block.caret = before + kCaretMarker + after;
      c = count_chars(*block.caret);
    }
  }
  if (!ctx.window) return block;
  const auto& items = ctx.window->items;
  const std::size_t n = items.size();
  if (c >= kTotalTextBudget || n == 0) return block;
  const std::size_t budget = std::min(kWindowTextBudget, kTotalTextBudget - c);

  std::vector<std::size_t> chosen;
  std::size_t total = 0;
  for (std::size_t i : window_visit_order(ctx.window->order, n, ctx.window->focus)) {
    const std::size_t cost = total + count_chars(items[i]) + (chosen.empty() ? 0 : 1);
    if (cost <= budget) {
      chosen.push_back(i);
      total = cost;
    }
  }
  std::string text;
  if (!chosen.empty()) {
    std::sort(chosen.begin(), chosen.end());
    for (std::size_t k = 0; k < chosen.size(); ++k) {
      if (k) text += '\n';
      text += items[chosen[k]];
    }
  } else {
    const std::size_t one = ctx.window->order == WindowOrder::AroundFocus ? std::min(ctx.window->focus, n - 1) : 0;
    text = std::string(first_chars(items[one], budget));
  }
  if (!is_blank(text)) block.window = std::move(text);
  return block;
}

std::expected<CursorContext, std::string> read_cursor_context(const CursorReadRequest&,
                                                               const std::shared_ptr<std::atomic<bool>>&) {
  return std::unexpected(std::string(kCursorContextUnavailable));
}

std::optional<CursorContextBlock> log_cursor_context_outcome(std::expected<CursorContext, std::string> outcome,
                                                             std::chrono::milliseconds elapsed) {
  std::optional<CursorContextBlock> block;
  if (outcome) {
    const WalkStats walk = outcome->walk;
    block = cursor_context_block(std::move(*outcome));
    const std::string stats = fmt::format("nodes={} items={} stop={}", walk.nodes, walk.items,
                                          walk.stop ? fmt::format("Some({})", stop_name(*walk.stop)) : "None");
    context_log().info("[cursor-context] caret {} chars, window {} chars (walk: {})",
                       block->caret ? count_chars(*block->caret) : 0, block->window ? count_chars(*block->window) : 0,
                       stats);
  } else {
    context_log().info("[cursor-context] skipped: {}", outcome.error());
  }
  context_log().info("[cursor-context] {} ms", elapsed.count());
  return block;
}

void clear_cursor_context() {
  auto& p = prefetch();
  std::lock_guard l(p.mutex);
  if (p.read && p.read->cancel) p.read->cancel->store(true);
  p.read.reset();
}

void put_prepared_cursor_context(PreparedRead read) {
  auto& p = prefetch();
  std::lock_guard l(p.mutex);
  if (p.read && p.read->cancel) p.read->cancel->store(true);
  p.read = std::move(read);
}

std::optional<PreparedRead> peek_prepared_cursor_context(std::uint64_t key) {
  auto& p = prefetch();
  std::lock_guard l(p.mutex);
  if (!p.read || p.read->key != key) return std::nullopt;
  return p.read;
}

bool clear_prepared_cursor_context_if(const PreparedRead& read) {
  auto& p = prefetch();
  std::lock_guard l(p.mutex);
  if (!p.read || p.read->cancel != read.cancel) return false;
  p.read.reset();
  return true;
}

void PendingCursorResult::complete(CursorContextBlock block) {
  {
    std::lock_guard l(mutex_);
    if (!block_) block_ = std::move(block);
  }
  cv_.notify_all();
}

std::optional<CursorContextBlock> PendingCursorResult::try_get() const {
  std::lock_guard l(mutex_);
  return block_;
}

std::optional<CursorContextBlock> PendingCursorResult::wait_until(const core::Clock& clock,
                                                                  core::SteadyTime deadline) const {
  std::unique_lock l(mutex_);
  clock.wait_until(l, cv_, deadline, [&] { return block_.has_value(); });
  return block_;
}

std::optional<PreparedRead> take_prepared_cursor_context(std::uint64_t key) {
  auto& p = prefetch();
  std::lock_guard l(p.mutex);
  if (!p.read || p.read->key != key) return std::nullopt;
  return std::exchange(p.read, std::nullopt);
}

}  // namespace pelzan::delivery
