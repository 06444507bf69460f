#include "core/cancel.hpp"

namespace pelzan::core {

void CancelToken::on_cancel(std::function<void()> fn) const {
  if (!state_) return;
  {
    std::lock_guard g(state_->mutex);
    if (!state_->flag.load(std::memory_order_acquire)) {
      state_->callbacks.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

void CancelSource::cancel() const {
  std::vector<std::function<void()>> callbacks;
  {
    std::lock_guard g(state_->mutex);
    if (state_->flag.exchange(true, std::memory_order_acq_rel)) return;
    callbacks.swap(state_->callbacks);
  }
  for (auto& fn : callbacks) fn();
}

}  // namespace pelzan::core
