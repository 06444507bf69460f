#include "polish/progress.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "framework/event.hpp"
#include "llm/stream.hpp"
#include "llm/text_utils.hpp"
#include "polish/log.hpp"
#include "state/session.hpp"

namespace pelzan::polish {

// ---- the stream sink ----------------------------------------------------------------------

PolishStreamSink::PolishStreamSink(framework::App app, std::uint64_t seq, bool structured, bool traditional,
                                   const core::CancelToken& stop)
    : app_(std::move(app)), seq_(seq), structured_(structured), traditional_(traditional) {
  stop.on_cancel([gate = gate_] {
    std::lock_guard g(gate->mutex);
    gate->closed = true;
  });
}

bool PolishStreamSink::is_cancelled() const { return state::session::polish_session_cancelled(seq_); }

void PolishStreamSink::on_text(std::string_view text) {
  // Held until the delta is out, so that closing the gate waits for it.
  std::lock_guard open(gate_->mutex);
  if (gate_->closed) return;
  if (!state::session::polish_delta_deliverable(seq_)) return;
  std::string display;
  {
    auto guard = state_.lock();
    if (!guard) return;
    State& st = **guard;
    const core::Clock& clock = app_.clock();
    const core::SteadyTime now = clock.now();
    if (st.last_emit && now - *st.last_emit < std::chrono::milliseconds{60}) return;
    auto shown = llm::parse_streaming_segments(text, structured_);
    if (!shown) return;
    display = std::move(*shown);
    if (traditional_ && llm::contains_cjk_ideograph(display)) display = llm::to_traditional_chinese(display);
    if (display == st.last_text) return;
    if (!st.last_emit) {
      const std::int64_t ms = clock.unix_millis();
      llm_log().info("[voice-timing] session={} event=polish_first_text at_ms={}", seq_, ms < 0 ? 0 : ms);
    }
    st.last_emit = now;
    st.last_text = display;
  }
  nlohmann::ordered_json payload{{"id", seq_}, {"text", display}};
  (void)app_.emit_to(framework::EventTarget::window(std::string(kFloatPanelLabel)), kPolishStreamDeltaEvent, payload);
}

// ---- progress records ----------------------------------------------------------------------------

std::string_view llm_stage_word(llm::LlmStage stage) {
  switch (stage) {
    case llm::LlmStage::Loading: return "loading";
    case llm::LlmStage::Tokenizing: return "tokenizing";
    case llm::LlmStage::Decoding: return "decoding";
    case llm::LlmStage::Generating: return "generating";
    case llm::LlmStage::Complete: return "complete";
  }
  return "loading";
}

std::string_view llm_stage_name(llm::LlmStage stage) {
  switch (stage) {
    case llm::LlmStage::Loading: return "Loading";
    case llm::LlmStage::Tokenizing: return "Tokenizing";
    case llm::LlmStage::Decoding: return "Decoding";
    case llm::LlmStage::Generating: return "Generating";
    case llm::LlmStage::Complete: return "Complete";
  }
  return "Loading";
}

namespace {

nlohmann::ordered_json progress_value(const llm::LlmProgress& p) {
  nlohmann::ordered_json j{{"stage", llm_stage_word(p.stage)},
                           {"current", p.current},
                           {"total", p.total},
                           {"percentage", p.percentage}};
  const auto put = [&](const char* key, const std::optional<double>& v) {
    if (!v) return;
    j[key] = std::isfinite(*v) ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
  };
  put("tokensPerSec", p.tokens_per_sec);
  put("estimatedRemainingSecs", p.estimated_remaining_secs);
  put("elapsedSecs", p.elapsed_secs);
  return j;
}

}  // namespace

std::string llm_progress_json(const llm::LlmProgress& progress) { return progress_value(progress).dump(); }

// ---- the bounded channel -----------------------------------------------------------------------------

struct ProgressReceiver::Shared {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<llm::LlmProgress> queue;
  std::size_t capacity = 16;
  bool closed = false;
};

namespace {

class BoundedSender final : public llm::ProgressSender {
 public:
  explicit BoundedSender(std::shared_ptr<ProgressReceiver::Shared> s) : s_(std::move(s)) {}
  ~BoundedSender() override {
    std::lock_guard g(s_->mutex);
    s_->closed = true;
    s_->cv.notify_all();
  }
  bool send(const llm::LlmProgress& progress) override {
    std::unique_lock g(s_->mutex);
    s_->cv.wait(g, [&] { return s_->queue.size() < s_->capacity; });
    s_->queue.push_back(progress);
    s_->cv.notify_all();
    return true;
  }

 private:
  std::shared_ptr<ProgressReceiver::Shared> s_;
};

}  // namespace

ProgressChannel ProgressChannel::make(std::size_t capacity) {
  auto shared = std::make_shared<ProgressReceiver::Shared>();
  shared->capacity = capacity == 0 ? 1 : capacity;
  ProgressChannel ch;
  ch.sender = std::make_shared<BoundedSender>(shared);
  ch.receiver.shared_ = std::move(shared);
  return ch;
}

std::optional<llm::LlmProgress> ProgressReceiver::recv() {
  if (!shared_) return std::nullopt;
  std::unique_lock g(shared_->mutex);
  shared_->cv.wait(g, [&] { return !shared_->queue.empty() || shared_->closed; });
  if (shared_->queue.empty()) return std::nullopt;
  llm::LlmProgress p = shared_->queue.front();
  shared_->queue.pop_front();
  shared_->cv.notify_all();
  return p;
}

std::uint32_t forward_llm_progress(const framework::App& app, ProgressReceiver receiver) {
  llm_log().info("[LLM Progress Forward] 转发任务已启动，等待进度事件...");
  std::uint32_t count = 0;
  while (auto p = receiver.recv()) {
    ++count;
    llm_log().info("[LLM Progress Forward] #{}: stage={}, current={}, total={}, percentage={}%", count,
                   llm_stage_name(p->stage), p->current, p->total, p->percentage);
    if (auto r = app.emit(kLlmProgressEvent, progress_value(*p)); !r)
      llm_log().warn("[LLM] Failed to emit progress event: {}", r.error());
  }
  llm_log().info("[LLM] Progress forwarding task completed, total events sent: {}", count);
  return count;
}

}  // namespace pelzan::polish
