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
#include "transcribe.h"

namespace pelzan::transcribe_test {

namespace fs = std::filesystem;

inline fs::path speech_dir() { return fs::path(PELZAN_TEST_DATA_DIR) / "speech"; }

// The model file the build writes for the application (language model, US English).
inline fs::path shipped_english_model() {
  return fs::path(PELZAN_BINARY_DIR) / "resources" / "models" / "pocketsphinx-en-us-F32.gguf";
}

// 16-bit PCM mono WAV as floats in [-1, 1).
inline std::vector<float> read_wav(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto u16 = [&](std::size_t at) {
    return std::uint16_t(std::uint8_t(bytes[at]) | std::uint8_t(bytes[at + 1]) << 8);
  };
  auto u32 = [&](std::size_t at) { return std::uint32_t(u16(at)) | std::uint32_t(u16(at + 2)) << 16; };
  std::vector<float> out;
  if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) {
    ADD_FAILURE() << "not a WAV file: " << path;
    return out;
  }
  bool format_ok = false;
  for (std::size_t at = 12; at + 8 <= bytes.size();) {
    std::uint32_t size = u32(at + 4);
    std::size_t body = at + 8;
    if (body + size > bytes.size()) break;
    if (std::memcmp(bytes.data() + at, "fmt ", 4) == 0) {
      format_ok = u16(body) == 1 && u16(body + 2) == 1 && u32(body + 4) == 16000 && u16(body + 14) == 16;
    } else if (std::memcmp(bytes.data() + at, "data", 4) == 0) {
      EXPECT_TRUE(format_ok) << "fixture must be 16 kHz mono 16-bit PCM";
      for (std::size_t i = body; i + 1 < body + size; i += 2) {
        out.push_back(float(std::int16_t(u16(i))) / 32768.0f);
      }
      return out;
    }
    at = body + size + (size & 1);
  }
  ADD_FAILURE() << "no data chunk in " << path;
  return out;
}

inline std::vector<std::string> words_of(const std::string& text) {
  std::istringstream in(text);
  return {std::istream_iterator<std::string>(in), std::istream_iterator<std::string>()};
}

// Word error rate: word-level edit distance over the reference length.
inline double word_error_rate(const std::string& reference, const std::string& hypothesis) {
  auto ref = words_of(reference), hyp = words_of(hypothesis);
  std::vector<std::size_t> row(hyp.size() + 1);
  for (std::size_t j = 0; j <= hyp.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= ref.size(); ++i) {
    std::size_t diag = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= hyp.size(); ++j) {
      std::size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (ref[i - 1] == hyp[j - 1] ? 0 : 1)});
      diag = up;
    }
  }
  return ref.empty() ? double(hyp.size()) : double(row[hyp.size()]) / double(ref.size());
}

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

struct TempDir {
  TempDir() {
    char templ[] = "/tmp/pelzan-transcribe-XXXXXX";
    if (::mkdtemp(templ) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path = templ;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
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
