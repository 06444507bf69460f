// Channels between threads: an unbounded multi-producer queue with try_recv / recv /
// recv_timeout, and a one-shot reply channel.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "core/clock.hpp"

namespace pelzan::core {

enum class RecvError { Empty, Timeout, Disconnected };

template <class T>
class Channel {
 public:
  Channel() : state_(std::make_shared<State>()) {}

  // Answers false when the channel was closed (the value is dropped).
  bool send(T value) const {
    std::lock_guard g(state_->mutex);
    if (state_->closed) return false;
    state_->queue.push_back(std::move(value));
    state_->cv.notify_one();
    return true;
  }
  // After close, receivers drain what is queued and then see Disconnected.
  void close() const {
    std::lock_guard g(state_->mutex);
    state_->closed = true;
    state_->cv.notify_all();
  }
  bool closed() const {
    std::lock_guard g(state_->mutex);
    return state_->closed;
  }

  std::optional<T> try_recv(RecvError* err = nullptr) const {
    std::lock_guard g(state_->mutex);
    return pop_locked(err);
  }
  std::optional<T> recv(RecvError* err = nullptr) const {
    std::unique_lock g(state_->mutex);
    state_->cv.wait(g, [&] { return !state_->queue.empty() || state_->closed; });
    return pop_locked(err);
  }
  std::optional<T> recv_timeout(const Clock& clock, Millis timeout, RecvError* err = nullptr) const {
    std::unique_lock g(state_->mutex);
    clock.wait_until(g, state_->cv, clock.now() + timeout,
                     [&] { return !state_->queue.empty() || state_->closed; });
    auto v = pop_locked(err);
    if (!v && err && *err == RecvError::Empty) *err = RecvError::Timeout;
    return v;
  }
  std::size_t size() const {
    std::lock_guard g(state_->mutex);
    return state_->queue.size();
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<T> queue;
    bool closed = false;
  };
  std::optional<T> pop_locked(RecvError* err) const {
    if (state_->queue.empty()) {
      if (err) *err = state_->closed ? RecvError::Disconnected : RecvError::Empty;
      return std::nullopt;
    }
    // GCC 12 reports moved-from variants here as maybe uninitialised (a false positive).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
    std::optional<T> v(std::in_place, std::move(state_->queue.front()));
    state_->queue.pop_front();
    return v;
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
  }
  std::shared_ptr<State> state_;
};

// A reply sent at most once. Dropping every sender without sending lets the receiver see
// Disconnected.
template <class T>
class OneShot {
  struct State;

 public:
  class Sender;
  class Receiver;
  static std::pair<Sender, Receiver> make() {
    auto s = std::make_shared<State>();
    return {Sender(s), Receiver(s)};
  }

  class Sender {
   public:
    Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
    Sender& operator=(Sender&& o) noexcept {
      drop();
      s_ = std::move(o.s_);
      return *this;
    }
    ~Sender() { drop(); }
    // Answers false when a value was sent before or the receiver is gone.
    bool send(T v) {
      if (!s_) return false;
      std::lock_guard g(s_->mutex);
      if (s_->value || s_->sent || s_->receiver_gone) return false;
      s_->value.emplace(std::move(v));
      s_->sent = true;
      s_->cv.notify_all();
      return true;
    }

   private:
    friend class OneShot;
    explicit Sender(std::shared_ptr<typename OneShot::State> s) : s_(std::move(s)) {}
    void drop() {
      if (!s_) return;
      std::lock_guard g(s_->mutex);
      s_->sender_gone = true;
      s_->cv.notify_all();
      s_.reset();
    }
    std::shared_ptr<typename OneShot::State> s_;
  };

  class Receiver {
   public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;
    ~Receiver() {
      if (!s_) return;
      std::lock_guard g(s_->mutex);
      s_->receiver_gone = true;
    }
    std::optional<T> recv(RecvError* err = nullptr) {
      std::unique_lock g(s_->mutex);
      s_->cv.wait(g, [&] { return s_->value.has_value() || s_->sender_gone; });
      return take(err, RecvError::Disconnected);
    }
    std::optional<T> recv_timeout(const Clock& clock, Millis timeout, RecvError* err = nullptr) {
      std::unique_lock g(s_->mutex);
      clock.wait_until(g, s_->cv, clock.now() + timeout, [&] { return s_->value.has_value() || s_->sender_gone; });
      return take(err, s_->sender_gone ? RecvError::Disconnected : RecvError::Timeout);
    }
    std::optional<T> try_recv(RecvError* err = nullptr) {
      std::lock_guard g(s_->mutex);
      return take(err, s_->sender_gone ? RecvError::Disconnected : RecvError::Empty);
    }

   private:
    friend class OneShot;
    explicit Receiver(std::shared_ptr<typename OneShot::State> s) : s_(std::move(s)) {}
    std::optional<T> take(RecvError* err, RecvError none) {
      if (s_->value) {
        std::optional<T> v = std::move(s_->value);
        s_->value.reset();
        return v;
      }
      if (err) *err = none;
      return std::nullopt;
    }
    std::shared_ptr<typename OneShot::State> s_;
  };

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<T> value;
    bool sent = false;
    bool sender_gone = false;
    bool receiver_gone = false;
  };
};

}  // namespace pelzan::core
