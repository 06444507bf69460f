// The live-audio router: copies of the 16 kHz frames of a streaming recording go to at most one
// subscriber, the streaming recognition worker, over an unbounded channel. The capture loop
// attaches a subscriber at a streaming start, pushes every frame and detaches at the end.
//
// Both ends of the channel are owning handles: dropping the router's sending end (detach, or a
// second attach) closes the channel for the receiver; dropping the receiver makes later sends
// fail, and the router drops those frames without notice.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/channel.hpp"

namespace pelzan::audio {

// The streaming worker's messages.
struct StreamAudio {
  std::vector<float> samples;  // 16 kHz mono
};
struct StreamFinalize {
  core::OneShot<std::optional<std::string>>::Sender reply;  // the final text, if any
};
struct StreamCancel {};
using StreamMessage = std::variant<StreamAudio, StreamFinalize, StreamCancel>;

// The sending end; closes the channel when dropped.
class StreamSender {
 public:
  explicit StreamSender(core::Channel<StreamMessage> channel) : channel_(std::move(channel)) {}
  StreamSender(StreamSender&& o) noexcept : channel_(std::move(o.channel_)), live_(std::exchange(o.live_, false)) {}
  StreamSender& operator=(StreamSender&&) = delete;
  StreamSender(const StreamSender&) = delete;
  ~StreamSender() {
    if (live_) channel_.close();
  }
  // False when the receiver has gone.
  bool send(StreamMessage message) const { return channel_.send(std::move(message)); }

 private:
  core::Channel<StreamMessage> channel_;
  bool live_ = true;
};

// The receiving end; closes the channel when dropped.
class StreamReceiver {
 public:
  explicit StreamReceiver(core::Channel<StreamMessage> channel) : channel_(std::move(channel)) {}
  StreamReceiver(StreamReceiver&& o) noexcept : channel_(std::move(o.channel_)), live_(std::exchange(o.live_, false)) {}
  StreamReceiver& operator=(StreamReceiver&&) = delete;
  StreamReceiver(const StreamReceiver&) = delete;
  ~StreamReceiver() {
    if (live_) channel_.close();
  }
  const core::Channel<StreamMessage>& channel() const { return channel_; }
  std::optional<StreamMessage> recv(core::RecvError* err = nullptr) const { return channel_.recv(err); }
  std::optional<StreamMessage> try_recv(core::RecvError* err = nullptr) const { return channel_.try_recv(err); }

 private:
  core::Channel<StreamMessage> channel_;
  bool live_ = true;
};

class StreamRouter {
 public:
  // A new channel whose sender becomes the subscriber (an earlier one is dropped); enabled.
  StreamReceiver attach();
  // Disabled first; then the subscriber is taken out and answered.
  std::optional<StreamSender> detach();
  // A copy of the frame to the subscriber while enabled.
  void push(std::span<const float> frame);
  bool enabled() const { return enabled_.load(); }

 private:
  std::atomic<bool> enabled_{false};
  std::mutex mutex_;
  std::optional<StreamSender> subscriber_;
};

}  // namespace pelzan::audio
