// The ready decoders of one model, so that a session is cheap to make.
//
// A session takes a decoder and gives it back, reset, when it ends. After a take that leaves
// no decoder ready, a worker thread of the pool loads one (unless a decoder comes back within
// a moment, as when a session is renewed), so that the next session finds a spare; a caller
// only loads one itself (or waits for the worker's load already under way) when none is
// ready. Decoders beyond the pool's bound are freed on the worker too.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine.hpp"

namespace transcribe_impl {

class DecoderPool {
 public:
  // At most this many decoders wait in the pool.
  static constexpr std::size_t kMaxReady = 2;
  // How long the worker waits after a take that left the pool empty before it loads a spare.
  static constexpr std::chrono::milliseconds kRefillDelay{100};

  // `first` is the decoder loaded with the model; it is the pool's first spare.
  DecoderPool(EngineConfig config, std::unique_ptr<Decoder> first);
  ~DecoderPool();
  DecoderPool(const DecoderPool&) = delete;
  DecoderPool& operator=(const DecoderPool&) = delete;

  const EngineConfig& config() const { return config_; }

  // A decoder of its own for one session; nothing and a message when none could be loaded.
  std::unique_ptr<Decoder> take(std::string* error);

  // A ready decoder lent for a while (a session's second search), without a load: nothing when
  // none is ready. It goes back through give_back.
  std::unique_ptr<Decoder> borrow();

  // A session's decoder back: reset and kept for the next session, or freed once the pool is
  // closed.
  void give_back(std::unique_ptr<Decoder> decoder);

  // Waits for the worker and frees every decoder in the pool. Decoders still held by sessions
  // are freed when those sessions end.
  void close();

 private:
  void work();

  const EngineConfig config_;
  std::mutex mutex_;
  std::condition_variable wake_;     // the worker: something to do
  std::condition_variable loaded_;   // takers: the worker's load has ended
  std::vector<std::unique_ptr<Decoder>> ready_;
  std::vector<std::unique_ptr<Decoder>> surplus_;  // to be freed on the worker
  bool refill_ = false;
  bool loading_ = false;
  bool closed_ = false;
  std::thread worker_;
};

}  // namespace transcribe_impl
