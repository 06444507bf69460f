// The recognition backend against the real recognition library: error texts of the library's
// statuses and of the checks made before it is called, the version check, runs, session
// renewal, streams, the model-busy mark and the poisoned session lock.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "asr/transcribe_backend.hpp"
#include "support.hpp"

namespace pelzan::asr {
namespace {

namespace fs = std::filesystem;
using testing::EnvVar;
using testing::LogCapture;

class BackendTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { init_native_backends(); }
  void SetUp() override {
    native::reset_version_check_for_tests();
    model_path_ = testing::write_speech_model(dir_ / "speech-f32.gguf");
  }
  void TearDown() override {
    native::reset_version_check_for_tests();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::unique_ptr<TranscribeCppBackend> create() {
    auto b = transcribe_cpp_create(model_path_, ComputeBackend::Auto, 0);
    EXPECT_TRUE(b) << b.error();
    return b ? std::move(*b) : nullptr;
  }

  fs::path dir_ = testing::make_temp_dir("backend");
  fs::path model_path_;
};

TEST(LibraryErrors, StatusTable) {
  struct Case {
    std::int32_t status;
    const char* prefix;
  };
  const Case cases[] = {
      {1, "invalid argument: "},  {9, "invalid argument: "},
      {2, "not implemented by this model: "},
      {3, "model file not found: "},
      {4, "model load failed: "}, {5, "model load failed: "}, {6, "model load failed: "},
      {7, "out of memory: "},
      {8, "backend error: "},
      {10, "unsupported request: "}, {11, "unsupported request: "}, {12, "unsupported request: "},
      {15, "unsupported request: "}, {16, "unsupported request: "},
      {13, "operation aborted: "},
      {14, "ABI struct-size mismatch: "},
      {17, "input too long: "},
      {18, "output truncated before end-of-stream: "},
      {19, ""}, {-1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    auto e = native::status_error("run", c.status, "some status");
    EXPECT_EQ(e.text(), std::string(c.prefix) + "run: some status (status " + std::to_string(c.status) + ")");
  }
  // A status the library has no name for.
  EXPECT_EQ(native::status_error("stream feed", 42, nullptr).text(), "stream feed: status 42 (status 42)");
  // The library's own names.
  EXPECT_EQ(native::library_error("session init", 7).text(), "out of memory: session init: out of memory (status 7)");
}

TEST(LibraryErrors, ChecksBeforeTheLibrary) {
  EXPECT_EQ(native::sample_count(std::size_t(1) << 31).error().text(),
            "invalid argument: length 2147483648 exceeds i32::MAX");
  EXPECT_EQ(*native::sample_count((std::size_t(1) << 31) - 1), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(native::path_text(fs::path(std::string("/m/\xff.gguf"))).error().text(),
            "invalid argument: non-UTF-8 path: /m/\xEF\xBF\xBD.gguf");
  EXPECT_EQ(native::path_text(fs::path(std::string("/m/a\0b.gguf", 11))).error().text(),
            "string contains an interior NUL byte: nul byte found in provided data at position: 4");
}

TEST(LibraryErrors, VersionTable) {
  struct Case {
    const char* reported;
    bool ok;
  };
  const Case cases[] = {{"0.1.3", true},  {"0.1.3-beta", true}, {"0.1.3.", true}, {"0.1.4", false},
                        {"0.1", false},   {"", false},          {nullptr, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reported ? c.reported : "null");
    auto r = native::check_version(c.reported);
    EXPECT_EQ(r.has_value(), c.ok);
  }
  EXPECT_EQ(native::check_version("0.1.4").error().text(),
            "native library version mismatch: loaded transcribe library is 0.1.4, but these bindings were generated "
            "for 0.1.3 (base versions must match pre-1.0)");
}

TEST(LibraryLog, ForwardedLines) {
  EXPECT_EQ(native::forwarded_text("text\n\n"), "text");
  EXPECT_EQ(native::forwarded_text("a\nb\n"), "a\nb");
  EXPECT_EQ(native::forwarded_level(0), std::nullopt);
  EXPECT_EQ(native::forwarded_level(6), std::nullopt);
  EXPECT_EQ(native::forwarded_level(1), spdlog::level::info);
  EXPECT_EQ(native::forwarded_level(2), spdlog::level::warn);
  EXPECT_EQ(native::forwarded_level(3), spdlog::level::err);
  EXPECT_EQ(native::forwarded_level(4), spdlog::level::debug);
  EXPECT_EQ(native::forwarded_level(5), spdlog::level::info);
}

TEST(RunRules, LanguageAndItn) {
  GgufCapabilities multi;
  multi.languages = std::vector<std::string>{"zh", "en"};
  GgufCapabilities single;
  single.languages = std::vector<std::string>{"en"};
  struct Case {
    const char* requested;
    const GgufCapabilities* caps;
    std::optional<std::string> passed;
  };
  const Case cases[] = {
      {"auto", &multi, std::nullopt},   {"", &multi, std::nullopt},          {"de", &single, std::nullopt},
      {"zh-Hans", &multi, "zh"},        {"zh-Hant", &multi, "zh"},           {"zh-hans", &multi, "zh-hans"},
      {"zh", &multi, "zh"},             {"en", &multi, "en"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requested);
    EXPECT_EQ(run_language(c.requested, *c.caps), c.passed);
  }
  GgufCapabilities caps;
  EXPECT_EQ(run_itn_mode(caps), ItnMode::Default);
  caps.architecture = "SenseVoice";
  EXPECT_EQ(run_itn_mode(caps), ItnMode::Default);
  caps.architecture = "sensevoice";
  EXPECT_EQ(run_itn_mode(caps), ItnMode::On);
}

TEST(RunRules, MemoryEstimate) {
  EXPECT_EQ(estimate_memory_mb((1u << 20) - 1), 0u);
  EXPECT_EQ(estimate_memory_mb(std::uint64_t(10) << 20), 11u);
  EXPECT_EQ(estimate_memory_mb(std::uint64_t(1447) << 20), 1591u);
}

TEST(RecognitionResultJson, Form) {
  RecognitionResult r{"hi", std::nullopt, {{"a", 0.5f, std::numeric_limits<float>::quiet_NaN()}}};
  EXPECT_EQ(json::to_text(r), R"({"text":"hi","language":null,"segments":[{"text":"a","start":0.5,"end":null}]})");
  r.language = "en";
  r.segments.clear();
  EXPECT_EQ(json::to_text(r), R"({"text":"hi","language":"en","segments":[]})");
}

TEST_F(BackendTest, StartupLogsDevicesOrWarns) {
  LogCapture log("pelzan::backends::transcribe_cpp");
  run_native_startup();
  EXPECT_TRUE(log.has(spdlog::level::info, "[TranscribeCpp] Initializing native backend..."));
  EXPECT_TRUE(log.has(spdlog::level::info, "[TranscribeCpp] Backend initialized with 1 compute device(s): [CPU (CPU)]"));
  log.clear();
  {
    EnvVar fail("TRANSCRIBE_STUB_FAIL", "init_backends=8");
    run_native_startup();
  }
  EXPECT_EQ(log.messages(spdlog::level::warn),
            (std::vector<std::string>{
                "[TranscribeCpp] Failed to initialize backends: backend error: init_backends_default: backend error "
                "(status 8)",
                "[TranscribeCpp] GPU acceleration may not be available. Models will fall back to CPU."}));
}

TEST_F(BackendTest, CreationFailures) {
  EXPECT_EQ(transcribe_cpp_create(dir_ / "missing.gguf", ComputeBackend::Auto, 0).error(),
            "Model file not found: " + (dir_ / "missing.gguf").string());

  auto other = testing::write_gguf(dir_ / "w-q8_0.gguf", "whisper");
  EXPECT_EQ(transcribe_cpp_create(other, ComputeBackend::Auto, 0).error(),
            "Failed to load GGUF model: not implemented by this model: load " + other.string() +
                ": not implemented by this model (status 2)");
  {
    EnvVar none("TRANSCRIBE_STUB_NO_DEVICES", "1");
    auto e = transcribe_cpp_create(model_path_, ComputeBackend::Auto, 0).error();
    EXPECT_TRUE(e.starts_with("Failed to load GGUF model: backend error: load " + model_path_.string() +
                              ": backend error (status 8); no compute device is registered"))
        << e;
  }
  {
    EnvVar fail("TRANSCRIBE_STUB_FAIL", "model_load=8");
    EXPECT_EQ(transcribe_cpp_create(model_path_, ComputeBackend::Auto, 0).error(),
              "Failed to load GGUF model: backend error: load " + model_path_.string() + ": backend error (status 8)");
  }
  {
    EnvVar fail("TRANSCRIBE_STUB_FAIL", "session_init=7");
    EXPECT_EQ(transcribe_cpp_create(model_path_, ComputeBackend::Auto, 0).error(),
              "Failed to create session: out of memory: session init: out of memory (status 7)");
  }
}

TEST_F(BackendTest, VersionMismatchFailsEveryLaterLoad) {
  {
    EnvVar version("TRANSCRIBE_STUB_VERSION", "0.1.4");
    EXPECT_EQ(transcribe_cpp_create(model_path_, ComputeBackend::Auto, 0).error(),
              "Failed to load GGUF model: native library version mismatch: loaded transcribe library is 0.1.4, but "
              "these bindings were generated for 0.1.3 (base versions must match pre-1.0)");
  }
  // The outcome is remembered for the process, whatever the library says now.
  EXPECT_FALSE(transcribe_cpp_create(model_path_, ComputeBackend::Auto, 0).has_value());
  native::reset_version_check_for_tests();
  {
    EnvVar version("TRANSCRIBE_STUB_VERSION", "0.1.3-beta");
    EXPECT_TRUE(transcribe_cpp_create(model_path_, ComputeBackend::Auto, 0).has_value());
  }
}

TEST_F(BackendTest, RecognisesSpeechAndRenewsTheSession) {
  auto backend = create();
  ASSERT_TRUE(backend);
  EXPECT_EQ(backend->estimated_memory_mb(), 0u);
  const auto speech = testing::speech_samples();
  auto result = transcribe_cpp_run(*backend, speech, {.language = "en"});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->text, "open the window please the weather is nice today turn off the kitchen lights");
  EXPECT_EQ(result->language, std::nullopt);
  EXPECT_TRUE(result->segments.empty());
  EXPECT_EQ(backend->processed_audio_ms(), speech.size() / 16);

  std::vector<float> second(16'000, 0.0f);
  LogCapture log("pelzan::backends::transcribe_cpp");
  backend->set_processed_audio_ms(17'998'999);
  ASSERT_TRUE(transcribe_cpp_run(*backend, second, {}));
  EXPECT_EQ(backend->processed_audio_ms(), 17'999'999u);
  EXPECT_FALSE(log.contains("SESSION RECREATION TRIGGERED"));

  ASSERT_TRUE(transcribe_cpp_run(*backend, std::vector<float>(15, 0.0f), {}));  // 15 samples count as 0 ms
  EXPECT_EQ(backend->processed_audio_ms(), 17'999'999u);

  backend->set_processed_audio_ms(17'999'000);
  ASSERT_TRUE(transcribe_cpp_run(*backend, second, {}));
  EXPECT_EQ(backend->processed_audio_ms(), 0u);
  EXPECT_TRUE(log.has(spdlog::level::info, "[TranscribeCppBackend] *** SESSION RECREATION TRIGGERED *** threshold reached"));
  EXPECT_TRUE(log.has(spdlog::level::info, "[TranscribeCppBackend] *** SESSION RECREATED SUCCESSFULLY ***"));

  // The renewed session recognises as before.
  result = transcribe_cpp_run(*backend, speech, {});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->text, "open the window please the weather is nice today turn off the kitchen lights");
}

TEST_F(BackendTest, RunFailureKeepsServing) {
  auto backend = create();
  ASSERT_TRUE(backend);
  std::vector<float> audio(1600, 0.0f);
  {
    EnvVar fail("TRANSCRIBE_STUB_FAIL", "run=18");
    EXPECT_EQ(transcribe_cpp_run(*backend, audio, {}).error(),
              "GGUF transcription failed: output truncated before end-of-stream: run: output truncated (status 18)");
  }
  EXPECT_TRUE(transcribe_cpp_run(*backend, audio, {}).has_value());
}

TEST_F(BackendTest, PoisonedSessionLockRefusesRunsButNotEmptyInput) {
  auto backend = create();
  ASSERT_TRUE(backend);
  BackendEnum model(std::move(backend));
  EXPECT_THROW(model.transcribe_cpp().with_stream([](TranscribeStream&) { throw std::runtime_error("worker failed"); }),
               std::runtime_error);
  auto& b = model.transcribe_cpp();
  EXPECT_TRUE(transcribe_cpp_run(b, {}, {}).has_value());  // the session is not touched
  EXPECT_EQ(transcribe_cpp_run(b, std::vector<float>(160, 0.0f), {}).error(),
            "Failed to lock session: poisoned lock: another task failed inside");
  EXPECT_EQ(recreate_session(b).error(), "Failed to lock session: poisoned lock: another task failed inside");
  LogCapture log("pelzan::backends::transcribe_cpp");
  EXPECT_EQ(model.with_stream([](TranscribeStream&) { return true; }), std::nullopt);
  EXPECT_TRUE(log.has(spdlog::level::warn, "[BackendEnum] with_stream returned None"));
}

TEST_F(BackendTest, StreamingRecognisesAndEndsItsStream) {
  auto created = create();
  ASSERT_TRUE(created);
  BackendEnum model(std::move(created));
  const auto speech = testing::speech_samples();

  auto text = model.with_stream([&](TranscribeStream& s) {
    for (std::size_t at = 0; at < speech.size(); at += 3200) {
      auto piece = std::span(speech).subspan(at, std::min<std::size_t>(3200, speech.size() - at));
      EXPECT_TRUE(s.feed(piece).has_value());
    }
    auto done = s.finalize();
    EXPECT_TRUE(done && done->is_final);
    EXPECT_FALSE(s.open());
    return s.text().committed;
  });
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "open the window please the weather is nice today turn off the kitchen lights");

  // A stream the work leaves open is reset: the next run is not refused as busy.
  bool was_open = false;
  EXPECT_TRUE(model.with_stream([&](TranscribeStream& s) {
    EXPECT_TRUE(s.feed(std::span(speech).first(8000)).has_value());
    was_open = s.open();
    return true;
  }));
  EXPECT_TRUE(was_open);
  EXPECT_TRUE(transcribe_cpp_run(model.transcribe_cpp(), std::span(speech).first(16000), {}).has_value());

  // A stream that cannot begin: the work does not run.
  EnvVar fail("TRANSCRIBE_STUB_FAIL", "stream_begin=12");
  bool ran = false;
  EXPECT_EQ(model.with_stream([&](TranscribeStream&) { return ran = true; }), std::nullopt);
  EXPECT_FALSE(ran);
}

TEST_F(BackendTest, RunDuringAStreamIsModelBusy) {
  auto model = native::Model::load_file(model_path_, 0, 0);
  ASSERT_TRUE(model) << model.error().text();
  auto first = native::Session::create(*model);
  auto second = native::Session::create(*model);
  ASSERT_TRUE(first && second);
  std::vector<float> audio(1600, 0.0f);
  ASSERT_TRUE(first->stream_begin({}));
  EXPECT_EQ(first->run(audio, {}).error().text(),
            "model busy: a stream is active on this model; finish or drop it before run()");
  EXPECT_EQ(second->run(audio, {}).error().text(),
            "model busy: a stream is active on this model; finish or drop it before run()");
  EXPECT_EQ(second->stream_begin({}).error().text(), "model busy: a stream is already active on this model");
  first->stream_reset();
  EXPECT_TRUE(second->run(audio, {}).has_value());
  // Dropping a session with an open stream frees the model for others.
  ASSERT_TRUE(second->stream_begin({}));
  *second = native::Session();
  EXPECT_TRUE(first->run(audio, {}).has_value());
}

}  // namespace
}  // namespace pelzan::asr
