#include "decoder_pool.hpp"

#include <chrono>
#include <utility>

#include "logging.hpp"
#include "transcribe.h"

namespace transcribe_impl {

DecoderPool::DecoderPool(EngineConfig config, std::unique_ptr<Decoder> first) : config_(std::move(config)) {
  if (first) ready_.push_back(std::move(first));
  worker_ = std::thread([this] { work(); });
}

DecoderPool::~DecoderPool() { close(); }

std::unique_ptr<Decoder> DecoderPool::take(std::string* error) {
  {
    std::unique_lock lock(mutex_);
    // A load already under way ends sooner than a new one.
    loaded_.wait(lock, [&] { return !ready_.empty() || !loading_ || closed_; });
    if (!ready_.empty()) {
      auto decoder = std::move(ready_.back());
      ready_.pop_back();
      if (ready_.empty() && !closed_) {
        refill_ = true;
        wake_.notify_one();
      }
      return decoder;
    }
    if (!closed_) {
      refill_ = true;
      wake_.notify_one();
    }
  }
  return Decoder::create(config_, error);
}

std::unique_ptr<Decoder> DecoderPool::borrow() {
  std::lock_guard lock(mutex_);
  if (ready_.empty() || closed_) return nullptr;
  auto decoder = std::move(ready_.back());
  ready_.pop_back();
  return decoder;
}

void DecoderPool::give_back(std::unique_ptr<Decoder> decoder) {
  if (!decoder) return;
  decoder->reset();
  std::unique_lock lock(mutex_);
  if (closed_) {
    lock.unlock();
    return;  // freed here
  }
  if (ready_.size() < kMaxReady) {
    ready_.push_back(std::move(decoder));
    loaded_.notify_all();
    wake_.notify_one();
  } else {
    surplus_.push_back(std::move(decoder));
    wake_.notify_one();
  }
}

void DecoderPool::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  wake_.notify_all();
  loaded_.notify_all();
  if (worker_.joinable()) worker_.join();
  std::vector<std::unique_ptr<Decoder>> freed;
  {
    std::lock_guard lock(mutex_);
    freed.swap(ready_);
    for (auto& d : surplus_) freed.push_back(std::move(d));
    surplus_.clear();
  }
}

void DecoderPool::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return closed_ || refill_ || !surplus_.empty(); });
    if (closed_) return;
    if (!surplus_.empty()) {
      auto freed = std::move(surplus_);
      surplus_.clear();
      lock.unlock();
      freed.clear();
      lock.lock();
      continue;
    }
    refill_ = false;
    if (!ready_.empty()) continue;
    // A session renewed gives its old decoder back just after the take; that fills the pool
    // without a load.
    if (wake_.wait_for(lock, kRefillDelay, [&] { return closed_ || !ready_.empty(); })) continue;
    loading_ = true;
    lock.unlock();
    std::string error;
    auto decoder = Decoder::create(config_, &error);
    if (!decoder) log_line(TRANSCRIBE_LOG_WARN, "transcribe: a spare decoder could not be loaded: " + error);
    lock.lock();
    loading_ = false;
    if (decoder && !closed_ && ready_.size() < kMaxReady) ready_.push_back(std::move(decoder));
    loaded_.notify_all();
    if (decoder) {
      // Not wanted any more (the pool closed or filled meanwhile).
      lock.unlock();
      decoder.reset();
      lock.lock();
    }
  }
}

}  // namespace transcribe_impl
