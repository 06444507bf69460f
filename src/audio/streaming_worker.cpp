#include "audio/streaming_worker.hpp"

#include <spdlog/spdlog.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "audio/log.hpp"
#include "audio/recognition_queue.hpp"
#include "core/elapsed.hpp"
#include "text/text.hpp"

namespace pelzan::audio {
namespace {

bool blank(std::string_view s) {
  for (char c : s)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return false;
  return true;
}

// Drains the channel of a worker whose model could not stream: audio is dropped, a Finalize
// is answered with no text.
void drain(const StreamReceiver& receiver) {
  for (;;) {
    auto message = receiver.recv();
    if (!message) return;
    if (auto* finalize = std::get_if<StreamFinalize>(&*message)) {
      (void)finalize->reply.send(std::nullopt);
      return;
    }
    if (std::holds_alternative<StreamCancel>(*message)) return;
  }
}

// At the worker's end: later sends fail, and messages already queued are dropped, so that a
// Finalize sent before the worker gave up sees its reply channel close at once.
void drop_channel(const StreamReceiver& receiver) {
  receiver.channel().close();
  while (receiver.try_recv()) {
  }
}

}  // namespace

void emit_streaming_text(EventEmitter* events, const StreamText& text, bool is_final,
                         const std::shared_ptr<core::Poisonable<StreamingTranscript>>& transcript) {
  const std::string display = text.display();
  streaming_log()->debug(
      "[StreamingWorker] emit_streaming_text: display_text.len()={}, committed.len()={}, tentative.len()={}, "
      "is_final={}",
      display.size(), text.committed.size(), text.tentative.size(), is_final);
  if (!blank(display) && transcript) {
    if (auto g = transcript->lock()) (*g)->full_text = display;
  }
  if (!events) return;
  nlohmann::ordered_json p;
  p["displayText"] = display;
  p["delta"] = text.tentative;
  p["isFinal"] = is_final;
  // A recogniser may hand out a cut multi-byte character; it must not end the worker.
  auto sent = events->emit_to_window("float-panel", kStreamingTextUpdateEvent,
                                     p.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  if (!sent) streaming_log()->error("[StreamingWorker] Failed to emit streaming-text-update: {}", sent.error());
}

bool run_stream(StreamingModel& model, StreamingWorkerArgs& args) {
  return model.with_stream([&](RecognitionStream& stream) {
    args.stream_active->store(true);
    streaming_log()->info("[StreamingWorker] Stream started for scene: {}", args.scene_id);
    // What the panel was last sent. The texts themselves are compared: a recogniser that
    // corrects a word for one of the same length still changes what the user must see.
    StreamText shown;
    for (;;) {
      auto message = args.receiver.recv();
      if (!message) break;  // every sender gone
      if (auto* audio = std::get_if<StreamAudio>(&*message)) {
        if (auto fed = stream.feed(audio->samples); !fed) {
          streaming_log()->error("[StreamingWorker] Stream feed failed: {}", fed.error());
          continue;
        }
        StreamText now = stream.text();
        if (now.committed != shown.committed || now.tentative != shown.tentative) {
          emit_streaming_text(args.events.get(), now, false, args.transcript);
          shown = std::move(now);
        }
      } else if (auto* finalize = std::get_if<StreamFinalize>(&*message)) {
        std::optional<std::string> reply;
        if (auto done = stream.finalize(); done) {
          reply = stream.text().display();
          streaming_log()->info("[StreamingWorker] Finalized, final text: {} chars", text::count_chars(*reply));
        }
        (void)finalize->reply.send(std::move(reply));
        break;
      } else {
        stream.reset();
        break;
      }
    }
    args.stream_active->store(false);
    streaming_log()->info("[StreamingWorker] Stream ended for scene: {}", args.scene_id);
  });
}

void streaming_worker_loop(StreamingWorkerArgs args) {
  if (!args.clock) args.clock = core::system_clock();
  if (!args.stream_active) args.stream_active = std::make_shared<std::atomic<bool>>(false);
  const core::Clock& clock = *args.clock;
  const auto started = clock.now();
  streaming_log()->debug("[StreamingWorker] ⏳ 正在获取 ModelManager 锁...");

  std::shared_ptr<StreamingModel> model;
  {
    std::unique_ptr<ModelManagerLease> lease = args.models ? args.models->lock_manager() : nullptr;
    streaming_log()->debug("[StreamingWorker] ✅ ModelManager 锁已获取，耗时: {}ms", core::millis_since(clock, started));
    if (!lease || !lease->has_manager()) {
      streaming_log()->error("[StreamingWorker] ModelManager not available");
      emit_streaming_error(args.events.get(), "ModelManager not available", args.session);
      args.stream_active->store(false);
      drop_channel(args.receiver);
      return;
    }
    auto loaded = lease->global_model(args.scene_id);
    if (!loaded || !*loaded) {
      const std::string error = loaded ? std::string("no model") : loaded.error();
      streaming_log()->error("[StreamingWorker] Failed to load model: {}", error);
      emit_streaming_error(args.events.get(), error, args.session);
      args.stream_active->store(false);
      drop_channel(args.receiver);
      return;
    }
    model = std::move(*loaded);
    streaming_log()->debug("[StreamingWorker] 🔓 模型已获取，锁即将释放，持有时间: {}ms",
                           core::millis_since(clock, started));
  }
  streaming_log()->debug("[StreamingWorker] ✅ 锁已释放，开始流式转录（Arc 引用计数: {}）", model->holders());

  const bool ran = run_stream(*model, args);
  const auto total = core::millis_since(clock, started);
  streaming_log()->debug("[StreamingWorker] 🏁 流式转录完成，总耗时: {}ms ({}秒)", total, total / 1000);
  if (!ran) {
    streaming_log()->info("[StreamingWorker] Model does not support streaming, draining channel");
    drain(args.receiver);
  }
  drop_channel(args.receiver);
  model.reset();  // the last holder releases the backend
}

StreamWorkerThread spawn_streaming_worker(StreamingWorkerArgs args) {
  return StreamWorkerThread(std::thread([a = std::move(args)]() mutable {
    auto active = a.stream_active;
    try {
      streaming_worker_loop(std::move(a));
    } catch (const std::exception& e) {
      // Nothing may leave the thread; the recording's stop then falls back as for a dead worker.
      streaming_log()->error("[StreamingWorker] worker failed: {}", e.what());
      if (active) active->store(false);
    }
  }));
}

}  // namespace pelzan::audio
