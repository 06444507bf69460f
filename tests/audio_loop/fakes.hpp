// Test doubles of the capture loop's neighbours: an event recorder, a segment recogniser that
// answers at once, and a scripted streaming recogniser with a model manager in front of it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "audio/events.hpp"
#include "audio/recognition_queue.hpp"
#include "audio/streaming_worker.hpp"

namespace pelzan::audio::testing {

struct RecordedEvents final : EventEmitter {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> events;
  std::expected<void, std::string> emit_to_all(std::string_view event, std::string payload) override {
    std::lock_guard g(mutex);
    events.emplace_back(std::string(event), std::move(payload));
    return {};
  }
  std::expected<void, std::string> emit_to_window(std::string_view, std::string_view event,
                                                  std::string payload) override {
    return emit_to_all(event, std::move(payload));
  }
  std::vector<std::string> payloads(std::string_view name) {
    std::lock_guard g(mutex);
    std::vector<std::string> out;
    for (auto& [e, p] : events)
      if (e == name) out.push_back(p);
    return out;
  }
};

// Answers "n<samples>" (or what `answer` says) at once and remembers what it was asked.
struct FakeRecogniser final : SegmentRecogniser {
  std::mutex mutex;
  std::vector<std::size_t> lengths;
  std::vector<std::string> scenes;
  bool fail = false;
  bool up = true;
  std::optional<std::string> answer;
  bool available() const override { return up; }
  std::expected<std::string, std::string> transcribe(std::span<const float> samples, std::string_view scene) override {
    std::lock_guard g(mutex);
    lengths.push_back(samples.size());
    scenes.emplace_back(scene);
    if (fail) return std::unexpected(std::string("model exploded"));
    if (answer) return *answer;
    return "n" + std::to_string(samples.size());
  }
  // Segment runs: whether each went on, and (with hold_until_cancelled) a run that waits for
  // its recording's cancellation.
  bool hold_until_cancelled = false;
  std::vector<bool> goes_on;
  int cancelled_runs = 0;
  std::condition_variable changed;
  std::expected<std::string, std::string> transcribe_segment(std::span<const float> samples, std::string_view scene,
                                                             const SegmentRun& run) override {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    if (hold_until_cancelled) {
      run.cancel.on_cancel([this, flag] {
        std::lock_guard inner(mutex);
        *flag = true;
        changed.notify_all();
      });
    }
    {
      std::unique_lock g(mutex);
      goes_on.push_back(run.goes_on);
      changed.notify_all();
      if (hold_until_cancelled) {
        changed.wait_for(g, std::chrono::seconds(10), [&] { return flag->load(); });
        if (*flag) {
          ++cancelled_runs;
          changed.notify_all();
          return std::unexpected(std::string("operation aborted"));
        }
      }
    }
    auto text = transcribe(samples, scene);
    // A run's figures, as the speed statistics would take them: counted in `recorded` only when
    // its recording's ledger keeps them.
    auto record = [this] {
      std::lock_guard g(mutex);
      ++recorded;
      changed.notify_all();
    };
    {
      std::lock_guard g(mutex);
      ++runs;
      changed.notify_all();
    }
    if (run.ledger)
      run.ledger->file(record);
    else
      record();
    return text;
  }
  int runs = 0;      // runs that ended (and filed their figures)
  int recorded = 0;  // figures recorded
  bool wait_until(const std::function<bool()>& done) {
    std::unique_lock g(mutex);
    return changed.wait_for(g, std::chrono::seconds(10), done);
  }
};

// A gate a fake blocks on until the test opens it (a controllable delay).
struct Gate {
  std::mutex mutex;
  std::condition_variable cv;
  bool closed = false;
  int waiting = 0;
  void pass() {
    std::unique_lock g(mutex);
    ++waiting;
    cv.notify_all();
    cv.wait(g, [&] { return !closed; });
    --waiting;
  }
  void close() {
    std::lock_guard g(mutex);
    closed = true;
  }
  void open() {
    std::lock_guard g(mutex);
    closed = false;
    cv.notify_all();
  }
  bool await_waiter() {
    std::unique_lock g(mutex);
    return cv.wait_for(g, std::chrono::seconds(10), [&] { return waiting > 0; });
  }
};

// What the scripted stream does and what it saw; shared by the model and the test.
struct StreamScript {
  std::mutex mutex;
  std::condition_variable cv;
  // The text after the n-th successful feed (the last one repeats).
  std::vector<StreamText> texts;
  std::set<std::size_t> failing_feeds;  // 1-based feed numbers that fail
  std::optional<std::string> final_text = std::string("final words");  // nothing: finalize fails
  bool can_stream = true;
  bool stream_open = false;
  Gate finalize_gate;

  std::size_t feeds = 0;          // attempted
  std::size_t fed_samples = 0;    // successfully fed
  int streams_begun = 0;
  int streams_ended = 0;
  int resets = 0;
  bool finalized = false;

  bool await_ended(int n) {
    std::unique_lock g(mutex);
    return cv.wait_for(g, std::chrono::seconds(10), [&] { return streams_ended >= n; });
  }
};

class ScriptedStream final : public RecognitionStream {
 public:
  explicit ScriptedStream(StreamScript& s) : s_(s) {}
  std::expected<void, std::string> feed(std::span<const float> samples) override {
    std::lock_guard g(s_.mutex);
    ++s_.feeds;
    if (s_.failing_feeds.count(s_.feeds)) return std::unexpected(std::string("feed refused"));
    s_.fed_samples += samples.size();
    ++ok_;
    return {};
  }
  StreamText text() override {
    std::lock_guard g(s_.mutex);
    if (s_.finalized && s_.final_text) return StreamText{*s_.final_text, ""};
    if (ok_ == 0 || s_.texts.empty()) return {};
    return s_.texts[std::min(ok_, s_.texts.size()) - 1];
  }
  std::expected<void, std::string> finalize() override {
    s_.finalize_gate.pass();
    std::lock_guard g(s_.mutex);
    if (!s_.final_text) return std::unexpected(std::string("finalize refused"));
    s_.finalized = true;
    return {};
  }
  void reset() override {
    std::lock_guard g(s_.mutex);
    ++s_.resets;
  }

 private:
  StreamScript& s_;
  std::size_t ok_ = 0;
};

class ScriptedModel final : public StreamingModel {
 public:
  explicit ScriptedModel(std::shared_ptr<StreamScript> s) : s_(std::move(s)) {}
  bool with_stream(const std::function<void(RecognitionStream&)>& work) override {
    {
      std::lock_guard g(s_->mutex);
      if (!s_->can_stream || s_->stream_open) return false;  // "a stream is already active on this model"
      s_->stream_open = true;
      s_->finalized = false;
      ++s_->streams_begun;
    }
    ScriptedStream stream(*s_);
    work(stream);
    std::lock_guard g(s_->mutex);
    s_->stream_open = false;
    ++s_->streams_ended;
    s_->cv.notify_all();
    return true;
  }
  long holders() const override { return 1; }

 private:
  std::shared_ptr<StreamScript> s_;
};

struct FakeModels final : StreamingModelSource {
  std::shared_ptr<StreamScript> script = std::make_shared<StreamScript>();
  bool has_manager = true;
  std::optional<std::string> load_error;
  std::vector<std::string> scenes;

  struct Lease final : ModelManagerLease {
    FakeModels& m;
    explicit Lease(FakeModels& models) : m(models) {}
    bool has_manager() const override { return m.has_manager; }
    std::expected<std::shared_ptr<StreamingModel>, std::string> global_model(std::string_view scene) override {
      m.scenes.emplace_back(scene);
      if (m.load_error) return std::unexpected(*m.load_error);
      return std::make_shared<ScriptedModel>(m.script);
    }
  };
  Gate lock_gate;  // the manager's lock is busy while closed
  std::unique_ptr<ModelManagerLease> lock_manager() override {
    lock_gate.pass();
    return std::make_unique<Lease>(*this);
  }
};

}  // namespace pelzan::audio::testing
