// The start reply between a thread that opens a microphone stream (the microphone worker, the
// level-test thread) and the command that started it: started, failed with a message, or
// nothing at all. The command waits for it under the capture lock, so its wait has a time
// limit: a hung audio back end must not hold that lock for ever. When the command gives up,
// a reply that comes later is refused and the thread tears its stream down by itself.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "core/clock.hpp"

namespace pelzan::audio {

// The texts of a reply that never came, as a channel receive reports them.
inline constexpr const char* kReplyChannelClosed = "receiving on a closed channel";
inline constexpr const char* kReplyTimedOut = "timed out waiting on channel";

class StartReply {
 public:
  enum class Outcome { Started, Failed, Disconnected, TimedOut };

  // Thread side. started() answers false when the waiter has already given up.
  bool started() { return settle(Phase::Started, {}); }
  void failed(std::string message) { settle(Phase::Failed, std::move(message)); }
  // The thread ends without a reply (also called after a reply: then it does nothing).
  void dropped() { settle(Phase::Dropped, {}); }

  // Waiter side: blocks until the reply or `limit` on `clock`; on the limit the reply is
  // refused from then on. `message` receives the text of a failed reply.
  Outcome wait(const core::Clock& clock, core::Millis limit, std::string* message = nullptr) {
    std::unique_lock g(mutex_);
    clock.wait_until(g, cv_, clock.now() + limit, [&] { return phase_ != Phase::Waiting; });
    switch (phase_) {
      case Phase::Started:
        return Outcome::Started;
      case Phase::Failed:
        if (message) *message = message_;
        return Outcome::Failed;
      case Phase::Dropped:
        return Outcome::Disconnected;
      default:
        phase_ = Phase::GaveUp;
        return Outcome::TimedOut;
    }
  }

 private:
  enum class Phase { Waiting, Started, Failed, Dropped, GaveUp };
  bool settle(Phase p, std::string message) {
    std::lock_guard g(mutex_);
    if (phase_ != Phase::Waiting) return false;
    phase_ = p;
    message_ = std::move(message);
    cv_.notify_all();
    return true;
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  Phase phase_ = Phase::Waiting;
  std::string message_;
};

}  // namespace pelzan::audio
