// Small pieces the dictation tests share: a temporary folder that is removed afterwards, an
// environment variable set for one test, files, a WAV builder for the reader's cases and a
// the shared log capture.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config/log_settings.hpp"
#include "support/env.hpp"
#include "support/log_capture.hpp"

namespace pelzan::dictation::testing {

namespace fs = std::filesystem;

struct TempDir : testsupport::TempDir {
  TempDir() : testsupport::TempDir("dictation") {}
};

using testsupport::EnvVar;
using testsupport::write_file;

// RIFF/WAVE files chunk by chunk; take() fills in the RIFF size.
class WavBuilder {
 public:
  WavBuilder() { bytes_ = std::string("RIFF\0\0\0\0WAVE", 12); }
  WavBuilder& chunk_header(const std::string& id, std::uint32_t size) {
    bytes_ += id;
    u32(size);
    return *this;
  }
  WavBuilder& chunk(const std::string& id, const std::string& data) {
    chunk_header(id, static_cast<std::uint32_t>(data.size()));
    bytes_ += data;
    if (data.size() % 2) bytes_.push_back('\0');
    return *this;
  }
  WavBuilder& fmt(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits) {
    chunk_header("fmt ", 16);
    u16(tag);
    u16(channels);
    u32(rate);
    u32(rate * channels * (bits / 8));
    u16(static_cast<std::uint16_t>(channels * (bits / 8)));
    u16(bits);
    return *this;
  }
  // A data chunk of 16-bit samples; `declared` overrides the size in its header.
  WavBuilder& data16(const std::vector<std::int16_t>& samples, std::optional<std::uint32_t> declared = std::nullopt) {
    chunk_header("data", declared.value_or(static_cast<std::uint32_t>(2 * samples.size())));
    for (auto s : samples) u16(static_cast<std::uint16_t>(s));
    return *this;
  }
  WavBuilder& data_f32(const std::vector<float>& samples) {
    chunk_header("data", static_cast<std::uint32_t>(4 * samples.size()));
    for (float f : samples) {
      std::uint32_t raw;
      std::memcpy(&raw, &f, 4);
      u32(raw);
    }
    return *this;
  }
  WavBuilder& data_raw(const std::string& data) { return chunk("data", data); }
  std::string take() {
    std::string out = bytes_;
    const auto size = static_cast<std::uint32_t>(out.size() - 8);
    for (int i = 0; i < 4; ++i) out[4 + static_cast<std::size_t>(i)] = static_cast<char>((size >> (8 * i)) & 0xFF);
    return out;
  }

 private:
  void u16(std::uint16_t v) {
    bytes_.push_back(static_cast<char>(v & 0xFF));
    bytes_.push_back(static_cast<char>(v >> 8));
  }
  void u32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  }
  std::string bytes_;
};

}  // namespace pelzan::dictation::testing

#include "config/config_file.hpp"
#include "config/credentials.hpp"
#include "config/paths.hpp"

namespace pelzan::dictation::testing {

// A private HOME and XDG_DATA_HOME, the working directory inside them, and the process-wide
// configuration state forgotten before and after.
class TempProfile : public ::testing::Test {
 protected:
  TempDir root_;
  EnvVar home_{"HOME", (root_.path() / "home").string()};
  EnvVar xdg_{"XDG_DATA_HOME", (root_.path() / "data").string()};

  void SetUp() override {
    old_cwd_ = fs::current_path();
    fs::current_path(root_.path());
    config::reset_config_load_state_for_tests();
    config::reset_app_data_dir_for_tests();
    config::set_credential_store(std::make_shared<config::FileCredentialStore>());
  }
  void TearDown() override {
    config::set_credential_store(nullptr);
    config::reset_config_load_state_for_tests();
    config::reset_app_data_dir_for_tests();
    std::error_code ec;
    fs::current_path(old_cwd_, ec);
  }
  fs::path user_data() const { return root_.path() / "data" / "pelzan" / "User Data"; }
  fs::path models() const { return user_data() / "models"; }

 private:
  fs::path old_cwd_;
};

inline fs::path speech_wav() { return fs::path(PELZAN_TEST_DATA_DIR) / "speech/sentences.wav"; }

}  // namespace pelzan::dictation::testing
