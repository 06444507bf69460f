// Loading model files (what loads, and the status of each kind of bad file), compute
// devices, the log receiver and the test switches.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "speech_fixture.hpp"

namespace pelzan::transcribe_test {
namespace {

using gguf_writer::GgufBuilder;

// Sets an environment variable for the life of the object.
struct ScopedEnv {
  ScopedEnv(const char* name, const char* value) : name_(name) { ::setenv(name, value, 1); }
  ~ScopedEnv() { ::unsetenv(name_); }
  const char* name_;
};

TEST(TranscribeModels, StatusOfEachKindOfFile) {
  init_library();
  TempDir dir;
  std::ofstream(dir.path() / "notes.txt") << "plain text, not a model";
  std::filesystem::copy_file(speech_dir() / "sentences.gram", dir.path() / "local.gram");
  std::ofstream(dir.path() / "unknown-words.gram") << "#JSGF V1.0;\ngrammar g;\npublic <s> = zzqxv blorf;\n";

  struct Case {
    const char* name;
    std::filesystem::path path;
    transcribe_status want;
  };
  const Case cases[] = {
      {"grammar model", write_model(dir.path(), "grammar.gguf", grammar_model()), TRANSCRIBE_STATUS_OK},
      {"grammar beside the model",
       write_model(dir.path(), "local.gguf",
                   GgufBuilder().add_string("general.architecture", "pocketsphinx")
                       .add_string("pocketsphinx.grammar", "local.gram")),
       TRANSCRIBE_STATUS_OK},
      {"missing file", dir.path() / "absent.gguf", TRANSCRIBE_STATUS_MODEL_NOT_FOUND},
      {"not GGUF", dir.path() / "notes.txt", TRANSCRIBE_STATUS_INVALID_MODEL_FILE},
      {"folder", dir.path(), TRANSCRIBE_STATUS_INVALID_MODEL_FILE},
      {"GGUF version 4",
       write_model(dir.path(), "v4.gguf", GgufBuilder(4).add_string("general.architecture", "pocketsphinx")),
       TRANSCRIBE_STATUS_UNSUPPORTED_FILE_VERSION},
      {"other architecture",
       write_model(dir.path(), "whisper.gguf", GgufBuilder().add_string("general.architecture", "whisper")),
       TRANSCRIBE_STATUS_NOT_IMPLEMENTED},
      {"no architecture", write_model(dir.path(), "none.gguf", GgufBuilder().add_string("general.name", "x")),
       TRANSCRIBE_STATUS_INVALID_MODEL_FILE},
      {"metadata cut short",
       write_model(dir.path(), "cut.gguf", GgufBuilder().set_kv_count(3).add_string("general.architecture", "pocketsphinx")),
       TRANSCRIBE_STATUS_INVALID_MODEL_FILE},
      {"missing grammar file",
       write_model(dir.path(), "nogram.gguf",
                   GgufBuilder().add_string("general.architecture", "pocketsphinx")
                       .add_string("pocketsphinx.grammar", "absent.gram")),
       TRANSCRIBE_STATUS_MODEL_LOAD_FAILED},
      {"engine key of the wrong type",
       write_model(dir.path(), "badtype.gguf",
                   GgufBuilder().add_string("general.architecture", "pocketsphinx").add_u32("pocketsphinx.grammar", 1)),
       TRANSCRIBE_STATUS_INVALID_MODEL_FILE},
      {"grammar that is not JSGF",
       write_model(dir.path(), "textgram.gguf",
                   GgufBuilder().add_string("general.architecture", "pocketsphinx")
                       .add_string("pocketsphinx.grammar", (dir.path() / "notes.txt").string())),
       TRANSCRIBE_STATUS_MODEL_LOAD_FAILED},
      {"grammar the engine refuses",
       write_model(dir.path(), "badgram.gguf",
                   GgufBuilder().add_string("general.architecture", "pocketsphinx")
                       .add_string("pocketsphinx.grammar", "unknown-words.gram")),
       TRANSCRIBE_STATUS_MODEL_LOAD_FAILED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    transcribe_model* model = nullptr;
    EXPECT_EQ(load_model(c.path, &model), c.want);
    EXPECT_EQ(model != nullptr, c.want == TRANSCRIBE_STATUS_OK);
    transcribe_model_free(model);
  }
}

// The architectures the library answers for are the ones it loads: "pocketsphinx" alone, the
// name exact.
TEST(TranscribeModels, SupportedArchitecturesAreTheOnesItLoads) {
  EXPECT_EQ(transcribe_architecture_supported("pocketsphinx"), 1);
  for (const char* other : {"whisper", "qwen3_asr", "sensevoice", "PocketSphinx", "pocketsphinx ", ""})
    EXPECT_EQ(transcribe_architecture_supported(other), 0) << other;
  EXPECT_EQ(transcribe_architecture_supported(nullptr), 0);
}

TEST(TranscribeModels, ComputeBackendsAndDevices) {
  init_library();
  ASSERT_EQ(transcribe_backend_device_count(), 1u);
  transcribe_backend_device device;
  transcribe_backend_device_init(&device);
  ASSERT_EQ(transcribe_get_backend_device(0, &device), TRANSCRIBE_STATUS_OK);
  EXPECT_STREQ(device.name, "CPU");
  EXPECT_STREQ(device.type, "CPU");
  EXPECT_EQ(device.kind, uint32_t(TRANSCRIBE_DEVICE_KIND_CPU));
  EXPECT_GT(device.memory_total, 0u);
  EXPECT_EQ(transcribe_get_backend_device(1, &device), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(transcribe_init_backends_default(), TRANSCRIBE_STATUS_OK);

  TempDir dir;
  auto path = write_model(dir.path(), "grammar.gguf", grammar_model());
  struct Case {
    std::uint32_t backend;
    std::int32_t device;
    transcribe_status want;
  };
  const Case cases[] = {
      {TRANSCRIBE_COMPUTE_CPU, 0, TRANSCRIBE_STATUS_OK},
      {TRANSCRIBE_COMPUTE_CPU_ACCEL, -1, TRANSCRIBE_STATUS_OK},
      {TRANSCRIBE_COMPUTE_CUDA, 0, TRANSCRIBE_STATUS_UNSUPPORTED_COMPUTE_BACKEND},
      {TRANSCRIBE_COMPUTE_VULKAN, 0, TRANSCRIBE_STATUS_UNSUPPORTED_COMPUTE_BACKEND},
      {6, 0, TRANSCRIBE_STATUS_INVALID_ARGUMENT},
      {TRANSCRIBE_COMPUTE_AUTO, 1, TRANSCRIBE_STATUS_INVALID_ARGUMENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.backend);
    transcribe_model_load_params params;
    transcribe_model_load_params_init(&params);
    params.compute_backend = c.backend;
    params.gpu_device = c.device;
    transcribe_model* model = nullptr;
    EXPECT_EQ(transcribe_model_load_file(path.c_str(), &params, &model), c.want);
    transcribe_model_free(model);
  }
}

struct LogLines {
  std::mutex mutex;
  std::vector<std::pair<int32_t, std::string>> lines;
  static void receive(int32_t level, const char* text, void* user) {
    auto* self = static_cast<LogLines*>(user);
    std::lock_guard lock(self->mutex);
    self->lines.emplace_back(level, text);
  }
  bool has(int32_t level, const std::string& part) {
    std::lock_guard lock(mutex);
    for (const auto& [l, t] : lines) {
      if (l == level && t.find(part) != std::string::npos) return true;
    }
    return false;
  }
};

TEST(TranscribeModels, LogLinesReachTheReceiver) {
  init_library();
  LogLines log;
  transcribe_log_set(&LogLines::receive, &log);
  TempDir dir;
  transcribe_model* model = nullptr;
  EXPECT_EQ(load_model(write_model(dir.path(), "whisper.gguf", GgufBuilder().add_string("general.architecture", "whisper")),
                       &model),
            TRANSCRIBE_STATUS_NOT_IMPLEMENTED);
  ASSERT_EQ(load_model(write_model(dir.path(), "grammar.gguf", grammar_model()), &model), TRANSCRIBE_STATUS_OK);
  transcribe_model_free(model);
  transcribe_log_set(nullptr, nullptr);

  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "architecture 'whisper' is not implemented"));
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_INFO, "loaded model 'fixture grammar'"));
  // The engine's own messages arrive as whole lines.
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_DEBUG, "\n"));
  std::lock_guard lock(log.mutex);
  for (const auto& [level, text] : log.lines) {
    EXPECT_TRUE(!text.empty() && text.back() == '\n' && text.find('\n') == text.size() - 1) << text;
  }
}

TEST(TranscribeSwitches, VersionFailuresAndDevices) {
  init_library();
  {
    ScopedEnv env("TRANSCRIBE_STUB_VERSION", "0.1.4");
    EXPECT_STREQ(transcribe_version(), "0.1.4");
  }
  EXPECT_STREQ(transcribe_version(), "0.1.3");

  TempDir dir;
  auto path = write_model(dir.path(), "grammar.gguf", grammar_model());
  {
    ScopedEnv env("TRANSCRIBE_STUB_NO_DEVICES", "1");
    EXPECT_EQ(transcribe_backend_device_count(), 0u);
    transcribe_model* model = nullptr;
    EXPECT_EQ(load_model(path, &model), TRANSCRIBE_STATUS_BACKEND_ERROR);
    EXPECT_EQ(model, nullptr);
  }
  {
    ScopedEnv env("TRANSCRIBE_STUB_FAIL", "init_backends=8,model_load=7");
    EXPECT_EQ(transcribe_init_backends_default(), TRANSCRIBE_STATUS_BACKEND_ERROR);
    transcribe_model* model = nullptr;
    EXPECT_EQ(load_model(path, &model), TRANSCRIBE_STATUS_OUT_OF_MEMORY);
  }

  Loaded m;
  ASSERT_EQ(m.open(path), TRANSCRIBE_STATUS_OK);
  auto audio = read_fixture_wav(speech_dir() / "sentences.wav");
  {
    // An aborted run still leaves its partial result readable; other failures leave none.
    ScopedEnv env("TRANSCRIBE_STUB_FAIL", "run=13");
    EXPECT_EQ(run(m.session, audio), TRANSCRIBE_STATUS_ABORTED);
    EXPECT_EQ(transcribe_full_text(m.session), fixture_text());
  }
  {
    ScopedEnv env("TRANSCRIBE_STUB_FAIL", "run=8");
    EXPECT_EQ(run(m.session, audio), TRANSCRIBE_STATUS_BACKEND_ERROR);
    EXPECT_STREQ(transcribe_full_text(m.session), "");
  }
  {
    ScopedEnv env("TRANSCRIBE_STUB_FAIL", "stream_begin=12,session_init=7");
    transcribe_run_params rp;
    transcribe_run_params_init(&rp);
    transcribe_stream_params sp;
    transcribe_stream_params_init(&sp);
    EXPECT_EQ(transcribe_stream_begin(m.session, &rp, &sp), TRANSCRIBE_STATUS_UNSUPPORTED_OPTION);
    transcribe_session_params params;
    transcribe_session_params_init(&params);
    transcribe_session* extra = nullptr;
    EXPECT_EQ(transcribe_session_init(m.model, &params, &extra), TRANSCRIBE_STATUS_OUT_OF_MEMORY);
  }
  EXPECT_EQ(run(m.session, audio), TRANSCRIBE_STATUS_OK);
}

}  // namespace
}  // namespace pelzan::transcribe_test
