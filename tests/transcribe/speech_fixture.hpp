// Shared pieces of the recognition-library tests: the English speech fixture, model files
// written into a temporary folder, and loading a model with one session.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "gguf_writer/gguf_writer.hpp"
#include "support/env.hpp"
#include "transcribe.h"

namespace pelzan::transcribe_test {

namespace fs = std::filesystem;

inline fs::path speech_dir() { return fs::path(PELZAN_TEST_DATA_DIR) / "speech"; }

// The model file the build writes for the application (language model, US English).
inline fs::path shipped_english_model() {
  return fs::path(PELZAN_BINARY_DIR) / "resources" / "models" / "pocketsphinx-en-us-F32.gguf";
}

using testsupport::read_fixture_wav;
using testsupport::word_error_rate;
using testsupport::words_of;

// The fixture's sentences, one per line, and joined with spaces.
inline std::vector<std::string> fixture_sentences() {
  std::ifstream in(speech_dir() / "sentences.txt");
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}
inline std::string fixture_text() {
  std::string out;
  for (const auto& s : fixture_sentences()) out += (out.empty() ? "" : " ") + s;
  return out;
}

struct TempDir : testsupport::TempDir {
  TempDir() : testsupport::TempDir("transcribe") {}
};

// A model file of the library's engine that decodes with the fixture's JSGF grammar.
inline gguf_writer::GgufBuilder grammar_model() {
  gguf_writer::GgufBuilder b;
  b.add_string("general.architecture", "pocketsphinx")
      .add_string("general.name", "fixture grammar")
      .add_string_array("general.languages", {"en"})
      .add_string("pocketsphinx.grammar", (speech_dir() / "sentences.gram").string());
  return b;
}

inline fs::path write_model(const fs::path& dir, const std::string& name, const gguf_writer::GgufBuilder& b) {
  fs::path p = dir / name;
  auto written = b.write_file(p);
  EXPECT_TRUE(written) << written.error();
  return p;
}

inline void init_library() {
  static const transcribe_status status = transcribe_init_backends_default();
  ASSERT_EQ(status, TRANSCRIBE_STATUS_OK);
}

inline transcribe_status load_model(const fs::path& path, transcribe_model** model) {
  transcribe_model_load_params params;
  transcribe_model_load_params_init(&params);
  return transcribe_model_load_file(path.c_str(), &params, model);
}

// A loaded model with one session, freed in reverse order.
struct Loaded {
  transcribe_model* model = nullptr;
  transcribe_session* session = nullptr;

  transcribe_status open(const fs::path& path) {
    if (auto st = load_model(path, &model); st != TRANSCRIBE_STATUS_OK) return st;
    transcribe_session_params params;
    transcribe_session_params_init(&params);
    return transcribe_session_init(model, &params, &session);
  }
  ~Loaded() {
    transcribe_session_free(session);
    transcribe_model_free(model);
  }
};

inline transcribe_status run(transcribe_session* session, const std::vector<float>& audio,
                             const char* language = nullptr) {
  transcribe_run_params params;
  transcribe_run_params_init(&params);
  params.language = language;
  return transcribe_run(session, audio.data(), static_cast<int32_t>(audio.size()), &params);
}

}  // namespace pelzan::transcribe_test
