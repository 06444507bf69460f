#include <gtest/gtest.h>

#include <thread>

#include "audio/streaming_worker.hpp"
#include "fakes.hpp"
#include "log_lines.hpp"

namespace pelzan::audio {
namespace {

using testing::FakeModels;
using testing::LogLines;
using testing::RecordedEvents;

// A worker on its own thread, fed by the test through the channel's sending end.
struct WorkerRig {
  std::shared_ptr<FakeModels> models = std::make_shared<FakeModels>();
  std::shared_ptr<RecordedEvents> events = std::make_shared<RecordedEvents>();
  std::shared_ptr<core::Poisonable<StreamingTranscript>> transcript =
      std::make_shared<core::Poisonable<StreamingTranscript>>();
  std::shared_ptr<std::atomic<bool>> active = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<core::FakeClock> clock = std::make_shared<core::FakeClock>();
  core::Channel<StreamMessage> channel;
  std::optional<StreamSender> tx{std::in_place, channel};
  std::thread thread;

  void start(std::optional<std::uint64_t> session = 7) {
    thread = std::thread([this, session] {
      streaming_worker_loop(
          StreamingWorkerArgs{models, StreamReceiver(channel), events, "scene-a", active, session, transcript, clock});
    });
  }
  void audio(std::size_t n = 512) { (void)tx->send(StreamAudio{std::vector<float>(n, 0.1f)}); }
  // Sends Finalize and waits (really) for the reply; nothing inner: the reply carried no text;
  // nothing outer: the reply channel closed unanswered.
  std::optional<std::optional<std::string>> finalize() {
    auto [reply, rx] = core::OneShot<std::optional<std::string>>::make();
    (void)tx->send(StreamFinalize{std::move(reply)});
    return rx.recv();
  }
  ~WorkerRig() {
    tx.reset();
    if (thread.joinable()) thread.join();
  }
  std::optional<std::string> full_text() { return (*transcript->lock())->full_text; }
};

TEST(StreamingWorker, SendsTheRunningTextWheneverItChangesAndAnswersTheFinalText) {
  WorkerRig rig;
  rig.models->script->texts = {
      {"hel", "lo"},    // first text
      {"hel", "lo"},    // unchanged: nothing sent
      {"hex", "lo"},    // other text of the same lengths: sent all the same
      {"hex ", "lot"},  // longer
  };
  LogLines log("pelzan::audio::streaming");
  rig.start();
  for (int i = 0; i < 4; ++i) rig.audio();
  auto reply = rig.finalize();
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, std::optional<std::string>("final words"));
  rig.thread.join();

  EXPECT_EQ(rig.events->payloads("streaming-text-update"),
            (std::vector<std::string>{R"({"displayText":"hello","delta":"lo","isFinal":false})",
                                      R"({"displayText":"hexlo","delta":"lo","isFinal":false})",
                                      R"({"displayText":"hex lot","delta":"lot","isFinal":false})"}));
  // The running text is kept; the final text travels in the reply only.
  EXPECT_EQ(rig.full_text(), "hex lot");
  EXPECT_EQ(rig.models->script->fed_samples, 4u * 512);
  EXPECT_EQ(rig.models->scenes, (std::vector<std::string>{"scene-a"}));
  EXPECT_FALSE(rig.active->load());
  EXPECT_TRUE(log.has("[StreamingWorker] Stream started for scene: scene-a"));
  EXPECT_TRUE(log.has("[StreamingWorker] Finalized, final text: 11 chars"));
  EXPECT_TRUE(log.has("[StreamingWorker] Stream ended for scene: scene-a"));
}

TEST(StreamingWorker, BlankTextIsShownButNotKeptAndAFailedFeedIsSkipped) {
  WorkerRig rig;
  (*rig.transcript->lock())->full_text = "kept";
  rig.models->script->texts = {{"", "  "}, {"a", ""}};
  rig.models->script->failing_feeds = {2};
  LogLines log("pelzan::audio::streaming");
  rig.start();
  rig.audio();
  rig.audio();  // refused: logged, nothing sent, streaming goes on
  ASSERT_TRUE(rig.finalize());
  EXPECT_EQ(rig.events->payloads("streaming-text-update"),
            (std::vector<std::string>{R"({"displayText":"  ","delta":"  ","isFinal":false})"}));
  EXPECT_EQ(rig.full_text(), "kept");
  EXPECT_TRUE(log.has("[StreamingWorker] Stream feed failed: feed refused"));
  EXPECT_EQ(rig.models->script->fed_samples, 512u);
}

TEST(StreamingWorker, EndsOfAStream) {
  struct Case {
    const char* name;
    std::function<void(WorkerRig&)> end;
    int resets;
  };
  const std::vector<Case> cases = {
      {"failed finalize answers no text",
       [](WorkerRig& r) {
         r.models->script->final_text.reset();
         auto reply = r.finalize();
         ASSERT_TRUE(reply);
         EXPECT_EQ(*reply, std::nullopt);
       },
       0},
      {"cancel resets without a reply", [](WorkerRig& r) { (void)r.tx->send(StreamCancel{}); }, 1},
      {"senders gone ends quietly", [](WorkerRig& r) { r.tx.reset(); }, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WorkerRig rig;
    LogLines log("pelzan::audio::streaming");
    rig.start();
    rig.audio();
    c.end(rig);
    rig.thread.join();
    EXPECT_EQ(rig.models->script->resets, c.resets);
    EXPECT_EQ(rig.models->script->streams_ended, 1);
    EXPECT_FALSE(rig.active->load());
    EXPECT_TRUE(log.has("[StreamingWorker] Stream ended for scene: scene-a"));
    EXPECT_FALSE(rig.full_text());  // the script's texts are empty
  }
}

TEST(StreamingWorker, AModelThatCannotStreamDrainsTheChannel) {
  for (bool busy : {false, true}) {
    SCOPED_TRACE(busy ? "a stream already open on the model" : "no streaming support");
    WorkerRig rig;
    if (busy)
      rig.models->script->stream_open = true;
    else
      rig.models->script->can_stream = false;
    LogLines log("pelzan::audio::streaming");
    rig.start();
    rig.audio();
    rig.audio();
    auto reply = rig.finalize();
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, std::nullopt);
    rig.thread.join();
    EXPECT_EQ(rig.models->script->feeds, 0u);
    EXPECT_TRUE(rig.events->payloads("streaming-text-update").empty());
    EXPECT_TRUE(log.has("[StreamingWorker] Model does not support streaming, draining channel"));
  }
}

TEST(StreamingWorker, NoManagerOrAFailedLoadIsReportedAndTheChannelDropped) {
  struct Case {
    bool has_manager;
    std::optional<std::string> load_error;
    std::optional<std::uint64_t> session;
    std::string payload;
    std::string line;
  };
  const std::vector<Case> cases = {
      {false, std::nullopt, 7, R"({"error":"ModelManager not available","savedText":"","session":7})",
       "[StreamingWorker] ModelManager not available"},
      {true, "Model file not found: /m.gguf", std::nullopt,
       R"({"error":"Model file not found: /m.gguf","savedText":"","session":null})",
       "[StreamingWorker] Failed to load model: Model file not found: /m.gguf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    WorkerRig rig;
    rig.models->has_manager = c.has_manager;
    rig.models->load_error = c.load_error;
    rig.active->store(true);
    LogLines log("pelzan::audio::streaming");
    rig.start(c.session);
    rig.thread.join();
    EXPECT_EQ(rig.events->payloads("streaming-error"), (std::vector<std::string>{c.payload}));
    EXPECT_TRUE(log.has(c.line));
    EXPECT_FALSE(rig.active->load());
    // The receiving end is gone: later frames fail, and a Finalize cannot be answered.
    EXPECT_FALSE(rig.tx->send(StreamAudio{}));
    auto reply = rig.finalize();
    EXPECT_FALSE(reply);
  }
}

TEST(StreamingWorker, AFinalizeQueuedBeforeTheWorkerGaveUpIsNotLeftHanging) {
  WorkerRig rig;
  rig.models->has_manager = false;
  rig.models->lock_gate.close();  // the manager's lock is held elsewhere while the stop comes
  rig.start();
  ASSERT_TRUE(rig.models->lock_gate.await_waiter());
  auto [reply, rx] = core::OneShot<std::optional<std::string>>::make();
  ASSERT_TRUE(rig.tx->send(StreamFinalize{std::move(reply)}));
  rig.models->lock_gate.open();
  rig.thread.join();
  // The reply channel closed with the worker, not only when the last sender goes.
  core::RecvError err{};
  EXPECT_FALSE(rx.try_recv(&err));
  EXPECT_EQ(err, core::RecvError::Disconnected);
}

TEST(StreamingWorker, SpawnedThreadCanBeJoinedOrLetGo) {
  WorkerRig rig;
  auto handle = spawn_streaming_worker(StreamingWorkerArgs{rig.models, StreamReceiver(rig.channel), rig.events, "s",
                                                           rig.active, std::nullopt, rig.transcript, rig.clock});
  rig.audio();
  auto reply = rig.finalize();
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, std::optional<std::string>("final words"));
  handle.join();
  EXPECT_EQ(rig.models->script->streams_ended, 1);
}

}  // namespace
}  // namespace pelzan::audio
