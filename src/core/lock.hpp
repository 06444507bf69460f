// A mutex that remembers when a holder left by an exception ("poisoned"); later lockers get
// an error instead of the possibly half-updated value.
#pragma once

#include <exception>
#include <expected>
#include <mutex>
#include <string>
#include <utility>

namespace pelzan::core {

inline constexpr const char* kPoisonedLockText = "poisoned lock: another task failed inside";

template <class T>
class Poisonable;

// Exclusive access to the value of a Poisonable. Leaving the scope by an exception poisons
// the lock.
template <class T>
class PoisonGuard {
 public:
  PoisonGuard(PoisonGuard&& o) noexcept
      : owner_(std::exchange(o.owner_, nullptr)), lock_(std::move(o.lock_)), exceptions_(o.exceptions_) {}
  PoisonGuard& operator=(PoisonGuard&&) = delete;
  ~PoisonGuard() {
    if (owner_ && std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
  }
  T& operator*() const { return owner_->value_; }
  T* operator->() const { return &owner_->value_; }
  T& get() const { return owner_->value_; }
  std::unique_lock<std::mutex>& lock() { return lock_; }

 private:
  friend class Poisonable<T>;
  PoisonGuard(Poisonable<T>* owner, std::unique_lock<std::mutex> lock)
      : owner_(owner), lock_(std::move(lock)), exceptions_(std::uncaught_exceptions()) {}
  Poisonable<T>* owner_;
  std::unique_lock<std::mutex> lock_;
  int exceptions_;
};

template <class T>
class Poisonable {
 public:
  Poisonable() = default;
  explicit Poisonable(T value) : value_(std::move(value)) {}
  Poisonable(const Poisonable&) = delete;
  Poisonable& operator=(const Poisonable&) = delete;

  // Answers the guard, or kPoisonedLockText when an earlier holder failed inside.
  std::expected<PoisonGuard<T>, std::string> lock() {
    std::unique_lock l(mutex_);
    if (poisoned_) return std::unexpected(std::string(kPoisonedLockText));
    return PoisonGuard<T>(this, std::move(l));
  }
  // Like lock(), but hands out the value even when poisoned (for callers that tolerate it).
  PoisonGuard<T> lock_ignoring_poison() { return PoisonGuard<T>(this, std::unique_lock(mutex_)); }
  std::expected<PoisonGuard<T>, std::string> try_lock() {
    std::unique_lock l(mutex_, std::try_to_lock);
    if (!l.owns_lock()) return std::unexpected(std::string("lock busy"));
    if (poisoned_) return std::unexpected(std::string(kPoisonedLockText));
    return PoisonGuard<T>(this, std::move(l));
  }
  bool is_poisoned() const {
    std::lock_guard l(mutex_);
    return poisoned_;
  }
  // Test hook and recovery: marks the lock poisoned or clears the mark.
  void set_poisoned(bool p) {
    std::lock_guard l(mutex_);
    poisoned_ = p;
  }

 private:
  friend class PoisonGuard<T>;
  mutable std::mutex mutex_;
  bool poisoned_ = false;
  T value_{};
};

}  // namespace pelzan::core
