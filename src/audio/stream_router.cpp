#include "audio/stream_router.hpp"

namespace pelzan::audio {

StreamReceiver StreamRouter::attach() {
  core::Channel<StreamMessage> channel;
  std::optional<StreamSender> old;
  {
    std::lock_guard g(mutex_);
    if (subscriber_) old.emplace(std::move(*subscriber_));
    subscriber_.reset();
    subscriber_.emplace(channel);
  }
  old.reset();  // closes the earlier subscriber's channel
  enabled_.store(true);
  return StreamReceiver(std::move(channel));
}

std::optional<StreamSender> StreamRouter::detach() {
  enabled_.store(false);
  std::lock_guard g(mutex_);
  std::optional<StreamSender> out;
  if (subscriber_) out.emplace(std::move(*subscriber_));
  subscriber_.reset();
  return out;
}

void StreamRouter::push(std::span<const float> frame) {
  if (!enabled_.load()) return;
  std::lock_guard g(mutex_);
  if (subscriber_) subscriber_->send(StreamAudio{std::vector<float>(frame.begin(), frame.end())});
}

}  // namespace pelzan::audio
