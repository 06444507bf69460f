#include "audio/streaming_asr.hpp"

#include <exception>
#include <optional>
#include <utility>

#include "asr/model_manager.hpp"
#include "asr/transcribe_backend.hpp"

namespace pelzan::audio {
namespace {

using Slot = core::Poisonable<config::ModelManagerSlot>;

class BackendStream final : public RecognitionStream {
 public:
  explicit BackendStream(asr::TranscribeStream& stream) : stream_(stream) {}
  std::expected<void, std::string> feed(std::span<const float> samples) override {
    auto fed = stream_.feed(samples);
    if (!fed) return std::unexpected(fed.error());
    return {};
  }
  StreamText text() override {
    auto t = stream_.text();
    return StreamText{std::move(t.committed), std::move(t.tentative)};
  }
  std::expected<void, std::string> finalize() override {
    auto done = stream_.finalize();
    if (!done) return std::unexpected(done.error());
    return {};
  }
  void reset() override { stream_.reset(); }

 private:
  asr::TranscribeStream& stream_;
};

class LoadedStreamingModel final : public StreamingModel {
 public:
  explicit LoadedStreamingModel(asr::LoadedModelRef model) : model_(std::move(model)) {}
  bool with_stream(const std::function<void(RecognitionStream&)>& work) override {
    auto ran = model_->backend.with_stream([&](asr::TranscribeStream& stream) {
      BackendStream adapted(stream);
      work(adapted);
      return true;
    });
    return ran.has_value();
  }
  long holders() const override { return model_.use_count(); }

 private:
  asr::LoadedModelRef model_;
};

class SlotLease final : public ModelManagerLease {
 public:
  SlotLease(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {
    if (!slot_) return;
    auto g = slot_->lock();
    if (g) guard_.emplace(std::move(*g));
  }
  bool has_manager() const override { return guard_ && asr::model_manager_in(**guard_) != nullptr; }
  std::expected<std::shared_ptr<StreamingModel>, std::string> global_model(std::string_view scene_id) override {
    if (!has_manager()) return std::unexpected(std::string("Model manager not initialized"));
    // The slot's own load path: it releases the lock while a backend is created and joins a
    // load of the same model already under way, instead of loading it a second time.
    guard_.reset();
    try {
      auto model = asr::get_global_asr_model_in_slot(*slot_, scene_id);
      if (!model) return std::unexpected(model.error());
      return std::make_shared<LoadedStreamingModel>(std::move(*model));
    } catch (const std::exception& e) {
      return std::unexpected(std::string(e.what()));
    }
  }

 private:
  std::shared_ptr<Slot> slot_;
  std::optional<core::PoisonGuard<config::ModelManagerSlot>> guard_;
};

class SlotSource final : public StreamingModelSource {
 public:
  explicit SlotSource(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}
  std::unique_ptr<ModelManagerLease> lock_manager() override { return std::make_unique<SlotLease>(slot_); }

 private:
  std::shared_ptr<Slot> slot_;
};

}  // namespace

std::shared_ptr<StreamingModelSource> make_streaming_model_source(std::shared_ptr<Slot> slot) {
  return std::make_shared<SlotSource>(std::move(slot));
}

}  // namespace pelzan::audio
