// The cursor-context stage of a polish: the read prepared when the dictation began, when it is
// fresh, of the same foreground process and done in time; otherwise a fresh read bounded by
// 1.2 s from the start of the stage.
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "config/log_settings.hpp"
#include "core/runtime.hpp"
#include "polish/pipeline.hpp"
#include "settings/settings.hpp"
#include "state/session.hpp"

namespace pelzan::polish {

namespace {

spdlog::logger& cursor_log() {
  static const auto l = config::log_target("pelzan::commands::pelzan_cursor_context");
  return *l;
}

constexpr std::chrono::milliseconds kFreshLimit{1200};
constexpr std::chrono::milliseconds kPendingLimit{2200};
constexpr std::chrono::seconds kPendingMaxAge{60};
constexpr std::uint64_t kWalkBudgetMs = 600;

struct FreshSlot {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<std::expected<delivery::CursorContext, std::string>> result;
  bool done = false;
};

}  // namespace

delivery::CursorContextBlock acquire_cursor_context(const PolishHints& hints, const core::Clock& clock,
                                                    core::Runtime& runtime) {
  const PipelineHooks hooks = pipeline_hooks();
  const core::SteadyTime start = clock.now();
  if (!hooks.load_settings().cursor_context_enabled) return {};

  const std::optional<std::uint64_t> ticket = hints.cursor_ticket ? hints.cursor_ticket : hints.stream_seq;
  std::optional<delivery::CursorContextBlock> pending;
  if (ticket) {
    if (auto read = delivery::peek_prepared_cursor_context(*ticket); read && read->result) {
      const auto usable = [&] {
        return clock.now() - read->started < kPendingMaxAge && hooks.foreground_other_pid() == read->foreground_pid;
      };
      if (usable()) {
        auto got = read->result->try_get();
        if (!got) got = read->result->wait_until(clock, read->started + kPendingLimit);
        if (delivery::clear_prepared_cursor_context_if(*read)) {
          // the slot still held this read: it is used up
        }
        if (got && usable()) pending = std::move(got);
      }
    }
  }

  if (ticket && *ticket != 0 && state::session::polish_session_cancelled(*ticket)) return {};
  if (ticket) {
    if (!hooks.load_settings().cursor_context_enabled) return {};
    if (pending) return *pending;
  }

  // A fresh read on a blocking worker.
  auto slot = std::make_shared<FreshSlot>();
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  delivery::CursorReadRequest request;
  request.deadline = std::chrono::milliseconds{std::min<std::uint64_t>(kWalkBudgetMs, 4000)};
  runtime.spawn_blocking([slot, cancel, request, read = hooks.read_cursor] {
    std::optional<std::expected<delivery::CursorContext, std::string>> result;
    try {
      result = read(request, cancel);
    } catch (const std::exception& e) {
      cursor_log().warn("[cursor-context] read task failed: {}", e.what());
    } catch (...) {
      cursor_log().warn("[cursor-context] read task failed: {}", "unknown error");
    }
    {
      std::lock_guard l(slot->mutex);
      slot->result = std::move(result);
      slot->done = true;
    }
    slot->cv.notify_all();
  });
  std::optional<std::expected<delivery::CursorContext, std::string>> outcome;
  bool done = false;
  {
    std::unique_lock l(slot->mutex);
    clock.wait_until(l, slot->cv, start + kFreshLimit, [&] { return slot->done; });
    done = slot->done;
    if (done) outcome = std::move(slot->result);
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start);
  if (!done) {
    cancel->store(true);
    cursor_log().info("[cursor-context] skipped: no answer within {} ms", kFreshLimit.count());
    cursor_log().info("[cursor-context] {} ms", elapsed.count());
    return {};
  }
  if (!outcome) {
    cursor_log().info("[cursor-context] {} ms", elapsed.count());
    return {};
  }
  auto block = delivery::log_cursor_context_outcome(std::move(*outcome), elapsed);
  return block ? *block : delivery::CursorContextBlock{};
}

}  // namespace pelzan::polish
