// Helpers of the voice-activity tests: the committed speech fixture, the installed model,
// and running the Node reference script.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/speech.hpp"

extern char** environ;

namespace pelzan::audio::testing {

// "Hello, this is a dictation test." (espeak-ng), 16 kHz mono 16-bit: 1.0 s of faint noise,
// the utterance (about 2.1 s), 0.5 s of faint noise.
inline std::filesystem::path speech_fixture() {
  return std::filesystem::path(PELZAN_TEST_DATA_DIR) / "audio" / "dictation_hello_16k.wav";
}
inline constexpr double kSpeechStartSeconds = 1.0;
inline constexpr double kSpeechEndSeconds = 3.1;

inline std::filesystem::path installed_model() {
  return std::filesystem::path(PELZAN_SOURCE_DIR) / "resources" / "models" / "silero_vad_v6.2.1_16k.onnx";
}

// Samples of a 16 kHz mono 16-bit PCM WAV file scaled into [-1, 1).
inline std::expected<std::vector<float>, std::string> read_wav16_mono(const std::filesystem::path& path) {
  return testsupport::read_wav_f32(path);
}

struct ProcessOutput {
  int exit_code = -1;
  std::string out;
};

// Runs a program found on PATH and collects its standard output (standard error passes
// through to the test's log).
inline std::expected<ProcessOutput, std::string> run_program(const std::vector<std::string>& argv) {
  int fds[2];
  if (pipe(fds) != 0) return std::unexpected(std::string("pipe failed"));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return std::unexpected("cannot start " + argv[0] + ": " + std::strerror(rc));
  }
  ProcessOutput result;
  char buf[65536];
  for (;;) {
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n > 0) {
      result.out.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

}  // namespace pelzan::audio::testing
