// The reset's hold on history.db: a count of the connections in use, and a gate that refuses
// new ones while the reset removes the files.
#include <spdlog/spdlog.h>

#include <condition_variable>
#include <mutex>

#include "history/internal.hpp"

namespace pelzan::history {

namespace {

struct Gate {
  std::mutex mutex;
  std::condition_variable released;
  std::size_t open = 0;
  bool closed = false;
};

Gate& gate() {
  static Gate g;
  return g;
}

}  // namespace

std::expected<std::shared_ptr<void>, std::string> detail::take_connection_token() {
  Gate& g = gate();
  {
    std::lock_guard lock(g.mutex);
    if (g.closed) return std::unexpected(std::string(kHistoryClosedForReset));
    ++g.open;
  }
  return std::shared_ptr<void>(nullptr, [](void*) {
    Gate& gg = gate();
    {
      std::lock_guard lock(gg.mutex);
      --gg.open;
    }
    gg.released.notify_all();
  });
}

std::expected<void, std::string> close_history_stores(std::chrono::milliseconds wait) {
  Gate& g = gate();
  std::unique_lock lock(g.mutex);
  g.closed = true;
  if (!g.released.wait_for(lock, wait, [&] { return g.open == 0; })) {
    g.closed = false;
    const std::size_t in_use = g.open;
    lock.unlock();
    detail::history_log().warn("[reset] {} ({} connections)", kHistoryStillInUse, in_use);
    return std::unexpected(std::string(kHistoryStillInUse));
  }
  lock.unlock();
  // The audio store: what the tap holds would be stored into a new file, and the setting read
  // into memory belongs to the file that goes.
  services().tap->reset();
  detail::forget_audio_history_flag();
  detail::history_log().info("[reset] history.db closed");
  return {};
}

void reopen_history_stores() {
  Gate& g = gate();
  {
    std::lock_guard lock(g.mutex);
    g.closed = false;
  }
  detail::history_log().info("[reset] history.db open again");
}

std::size_t open_history_connections() {
  Gate& g = gate();
  std::lock_guard lock(g.mutex);
  return g.open;
}

}  // namespace pelzan::history
