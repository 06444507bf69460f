// The streamed polish's sink and the progress forwarding of a polish call: the sink shows the
// growing answer in the floating panel (`polish-stream-delta`) while the request is current and
// not cancelled; the forwarder re-emits the progress records of a call as `llm-progress`.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/cancel.hpp"
#include "core/clock.hpp"
#include "core/lock.hpp"
#include "framework/app.hpp"
#include "llm/provider.hpp"

namespace pelzan::polish {

inline constexpr std::string_view kFloatPanelLabel = "float-panel";
inline constexpr std::string_view kPolishStreamDeltaEvent = "polish-stream-delta";
inline constexpr std::string_view kLlmProgressEvent = "llm-progress";

// The stream sink of one streamed polish request (`seq`, 0 for none). Once `stop` fires (the
// polish was dropped at its deadline) it emits and logs nothing more: the cancellation waits
// for an emission in progress, so none follows the moment `stop` was fired.
class PolishStreamSink final : public llm::StreamSink {
 public:
  PolishStreamSink(framework::App app, std::uint64_t seq, bool structured, bool traditional,
                   const core::CancelToken& stop = {});

  // forward_stream_delta: drops deltas of a request no longer current or cancelled, throttles to
  // one event per 60 ms, and emits the display text when it changed.
  void on_text(std::string_view text) override;
  bool is_cancelled() const override;

  std::uint64_t seq() const { return seq_; }
  // Test hook: marks the sink's lock poisoned.
  void poison_for_tests() { state_.set_poisoned(true); }

 private:
  struct State {
    std::optional<core::SteadyTime> last_emit;
    std::string last_text;
  };
  struct Gate {
    std::mutex mutex;
    bool closed = false;
  };
  framework::App app_;
  std::uint64_t seq_;
  bool structured_;
  bool traditional_;
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  core::Poisonable<State> state_;
};

// "loading", "tokenizing", "decoding", "generating", "complete".
std::string_view llm_stage_word(llm::LlmStage stage);
// "Loading", ... as the log writes them.
std::string_view llm_stage_name(llm::LlmStage stage);
// The event payload: optional members left out, a non-finite float written as null.
std::string llm_progress_json(const llm::LlmProgress& progress);

// The receiving end of a bounded progress channel; the channel ends once every sender is gone.
class ProgressReceiver {
 public:
  // The next record, or nothing once the channel ended.
  std::optional<llm::LlmProgress> recv();

  struct Shared;

 private:
  friend struct ProgressChannel;
  std::shared_ptr<Shared> shared_;
};

struct ProgressChannel {
  llm::ProgressSenderPtr sender;
  ProgressReceiver receiver;
  // A channel holding at most `capacity` records; a full channel makes the sender wait.
  static ProgressChannel make(std::size_t capacity);
};

// Re-emits every record as `llm-progress` to every window and logs it, until the channel ends;
// answers the number received.
std::uint32_t forward_llm_progress(const framework::App& app, ProgressReceiver receiver);

}  // namespace pelzan::polish
