// Shared pieces of the recognition tests: a private data directory per test, log capture,
// GGUF fixtures written with the test-model writer, a small WAV reader and the recognition
// library's environment switches.
#pragma once

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "config/config_file.hpp"
#include "config/credentials.hpp"
#include "config/log_settings.hpp"
#include "gguf_writer/gguf_writer.hpp"
#include "support/env.hpp"
#include "support/log_capture.hpp"

namespace pelzan::asr::testing {

namespace fs = std::filesystem;

using testsupport::EnvVar;
using testsupport::LogCapture;
inline fs::path make_temp_dir(const char* tag) { return testsupport::make_temp_dir(tag); }
inline void write_text(const fs::path& p, const std::string& text) { testsupport::write_file(p, text); }

// A private HOME and XDG_DATA_HOME, the file credential store and a fresh config load state.
class TempProfile : public ::testing::Test {
 protected:
  fs::path root_ = make_temp_dir("asr");
  EnvVar home_{"HOME", (root_ / "home").string()};
  EnvVar xdg_{"XDG_DATA_HOME", (root_ / "data").string()};

  void SetUp() override {
    // The working directory is one of the places resources are looked up in.
    old_cwd_ = fs::current_path();
    fs::current_path(root_);
    config::reset_config_load_state_for_tests();
    config::set_credential_store(std::make_shared<config::FileCredentialStore>());
  }
  void TearDown() override {
    config::set_credential_store(nullptr);
    config::reset_config_load_state_for_tests();
    std::error_code ec;
    fs::current_path(old_cwd_, ec);
    fs::remove_all(root_, ec);
  }

  fs::path old_cwd_;
  fs::path user_data() const { return root_ / "data" / "pelzan" / "User Data"; }
  fs::path models() const { return user_data() / "models"; }
  void write_config(const std::string& json) { write_text(user_data() / "config.json", json); }
};

// A GGUF file with the given architecture (none when empty) and extra string metadata.
inline fs::path write_gguf(const fs::path& path, const std::string& architecture = "whisper",
                           const std::vector<std::string>* languages = nullptr) {
  gguf_writer::GgufBuilder b;
  if (!architecture.empty()) b.add_string("general.architecture", architecture);
  if (languages) b.add_string_array("general.languages", *languages);
  fs::create_directories(path.parent_path());
  auto written = b.write_file(path);
  EXPECT_TRUE(written) << written.error();
  return path;
}

inline std::string grammar_path() { return std::string(PELZAN_TEST_DATA_DIR) + "/speech/sentences.gram"; }

// A model the recognition library really loads: its PocketSphinx engine with the system's
// English acoustic model and the fixture grammar (quick to load).
inline fs::path write_speech_model(const fs::path& path) {
  gguf_writer::GgufBuilder b;
  b.add_string("general.architecture", "pocketsphinx")
      .add_string("general.name", "test speech model")
      .add_string_array("general.languages", {"en"})
      .add_string("pocketsphinx.grammar", grammar_path());
  fs::create_directories(path.parent_path());
  auto written = b.write_file(path);
  EXPECT_TRUE(written) << written.error();
  return path;
}

inline std::vector<float> speech_samples() {
  return testsupport::read_fixture_wav(fs::path(PELZAN_TEST_DATA_DIR) / "speech/sentences.wav");
}

}  // namespace pelzan::asr::testing
