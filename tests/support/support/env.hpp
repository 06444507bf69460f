// Scoped environment variables, temporary folders, whole-file reads and writes, and the WAV
// fixtures, for tests.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/speech.hpp"

namespace pelzan::testsupport {

namespace fs = std::filesystem;

// Sets (or, with nothing, removes) one variable for its lifetime, then puts the old value back.
class EnvVar {
 public:
  EnvVar(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    set(value);
  }
  ~EnvVar() { set(old_); }
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

  void set(const std::optional<std::string>& value) {
    if (value)
      ::setenv(name_, value->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A new empty folder "pelzan-{tag}-XXXXXX" in the system's temporary folder, links resolved.
inline fs::path make_temp_dir(const std::string& tag = "test") {
  std::string tmpl = (fs::temp_directory_path() / ("pelzan-" + tag + "-XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    ADD_FAILURE() << "cannot create a temporary folder from " << tmpl;
    return fs::path(tmpl);
  }
  return fs::canonical(fs::path(tmpl));
}

// A folder from make_temp_dir that is removed with everything in it when the holder ends.
class TempDir {
 public:
  explicit TempDir(const std::string& tag = "test") : path_(make_temp_dir(tag)) {}
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Writes the whole file, creating its folders.
inline void write_file(const fs::path& p, const std::string& text) {
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// read_wav_f32 for a fixture a test cannot do without: a failure is recorded, and no samples
// are answered.
inline std::vector<float> read_fixture_wav(const std::filesystem::path& path) {
  auto samples = read_wav_f32(path);
  if (!samples) {
    ADD_FAILURE() << samples.error();
    return {};
  }
  return std::move(*samples);
}

}  // namespace pelzan::testsupport
