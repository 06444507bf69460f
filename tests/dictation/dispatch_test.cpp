// The dictation commands through the real dispatcher: argument reading, the answers and the
// path rule of transcribe_audio.
#include "../dispatch/fixture.hpp"

#include "dictation/dictation.hpp"
#include "framework/plugins/global_shortcut.hpp"
#include "support.hpp"

namespace pelzan::dictation {
namespace {

using dispatch::testing::Json;

class DictationDispatch : public dispatch::testing::DispatchTest {
 protected:
  void start_app() {
    auto env = std::make_shared<DictationEnvironment>();
    // No microphone is opened here: the start ends at the resource lookup.
    env->hooks.vad_model_path = []() -> std::expected<std::filesystem::path, std::string> {
      return std::unexpected(std::string("Resource not found: resources/models/silero_vad_v6.2.1_16k.onnx"));
    };
    env->hooks.start_cloud_warmup = [](const config::AppServices*) {};
    env->hooks.audio_history_enabled = [](bool) {};
    start({.configure = [env](framework::Builder& b) {
      b.manage(env);
      b.plugin(framework::global_shortcut());
    }});
  }
};

TEST_F(DictationDispatch, CommandsAnswerThroughTheDispatcher) {
  start_app();
  auto r = invoke("start_vad_recording", {{"sceneId", "default"}, {"session", 4}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error(), "Resource not found: resources/models/silero_vad_v6.2.1_16k.onnx");
  EXPECT_EQ(dispatch::session::polish_sequence(), 4u);  // the swap ran before the lookup
  r = invoke("start_vad_recording", {{"sceneId", "default"}, {"session", -1}});
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.error().find("invalid args `session` for command `start_vad_recording`"), std::string::npos)
      << r.error();

  r = invoke("stop_vad_recording");
  EXPECT_EQ(r.error(), "No active recording");
  r = invoke("cancel_recording");
  ASSERT_TRUE(r.ok) << r.error();
  EXPECT_EQ(r.json, "null");
  ASSERT_TRUE(invoke("set_streaming_mode", {{"enabled", false}}).ok);
  ASSERT_TRUE(invoke("register_esc_cancel").ok);
  ASSERT_TRUE(invoke("unregister_esc_cancel").ok);
  ASSERT_TRUE(invoke("cleanup_all_resources").ok);
}

TEST_F(DictationDispatch, TranscribeAudioTakesOnlyOwnOrChosenFiles) {
  start_app();
  const auto own = root_ / "data" / "pelzan" / "clip.wav";
  testing::write_file(own, testing::WavBuilder().fmt(1, 1, 16'000, 16).data16({1, 2, 3, 4}).take());
  auto r = invoke("transcribe_audio", {{"request", {{"sceneId", "default"}, {"audioPath", own.string()}}}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error(), "Model manager not initialized");  // read and decoded; no model manager here

  const auto elsewhere = root_ / "elsewhere.wav";
  testing::write_file(elsewhere, testing::WavBuilder().fmt(1, 1, 16'000, 16).data16({1, 2}).take());
  r = invoke("transcribe_audio", {{"request", {{"sceneId", "default"}, {"audioPath", elsewhere.string()}}}});
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.error(), "Model manager not initialized");

  r = invoke("transcribe_audio", {{"request", {{"sceneId", "default"}}}});
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.error().find("audioPath"), std::string::npos) << r.error();
}

}  // namespace
}  // namespace pelzan::dictation
