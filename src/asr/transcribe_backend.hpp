// The recognition backend over the recognition library: one TranscribeCppBackend per loaded
// model, holding the library model and one recognition session behind a lock that records
// failed holders. Whole utterances run through transcribe_cpp_run; streams through
// BackendEnum::with_stream, which keeps the session lock for the whole stream. After
// 18,000,000 ms of recognised audio the session is renewed.
//
//   init_native_backends();                       // once, at start-up
//   auto backend = transcribe_cpp_create(path, ComputeBackend::Auto, 0);
//   auto result = transcribe_cpp_run(**backend, samples, {.language = "en"});
//
// Errors are texts ("GGUF transcription failed: …", "Failed to lock session: …").
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "asr/gguf_capabilities.hpp"
#include "asr/recognition_result.hpp"
#include "asr/transcribe_native.hpp"
#include "core/lock.hpp"

namespace pelzan::asr {

// The compute device kind asked for at load, in declaration order; the library numbers them
// differently (library_number).
enum class ComputeBackend : std::uint8_t { Auto, Cpu, CpuAccel, Metal, Vulkan, Cuda };
std::uint32_t library_number(ComputeBackend backend);
std::string_view debug_name(ComputeBackend backend);

// Inverse text normalisation asked for in one run.
enum class ItnMode : std::uint32_t { Default = 0, Off = 1, On = 2 };
std::string_view debug_name(ItnMode mode);

// A compute device reported at start-up (only logged).
using ComputeDevice = native::Device;

// Session renewal threshold: milliseconds of audio recognised on one session.
inline constexpr std::uint64_t kSessionRenewalMs = 18'000'000;

// Starts the recognition library once per process: log forwarding, default back ends, the
// device list. Later calls do nothing.
void init_native_backends();
// The start-up steps themselves, every time they are called (tests).
void run_native_startup();

// The stream handed to the work of with_stream; usable only while the work runs.
class TranscribeStream {
 public:
  // At most 2^31 - 1 samples per call.
  std::expected<native::StreamUpdate, std::string> feed(std::span<const float> samples);
  // The committed, tentative and full text (empty texts when the library cannot tell).
  native::StreamText text();
  // Ends the stream; its final text becomes the committed text.
  std::expected<native::StreamUpdate, std::string> finalize();
  // Ends the stream, dropping its text.
  void reset();
  bool open() const { return session_ != nullptr && session_->stream_open(); }

 private:
  friend class TranscribeCppBackend;
  explicit TranscribeStream(native::Session* session) : session_(session) {}
  native::Session* session_;
};

class TranscribeCppBackend {
 public:
  TranscribeCppBackend(GgufCapabilities capabilities, native::Model model, native::Session session,
                       std::uint64_t estimated_memory_mb);
  ~TranscribeCppBackend();
  TranscribeCppBackend(const TranscribeCppBackend&) = delete;
  TranscribeCppBackend& operator=(const TranscribeCppBackend&) = delete;

  const GgufCapabilities& capabilities() const { return capabilities_; }
  std::uint64_t estimated_memory_mb() const { return estimated_memory_mb_; }
  std::uint64_t processed_audio_ms() const { return processed_audio_ms_.load(); }
  // Sets the renewal counter (tests drive renewal without hours of audio).
  void set_processed_audio_ms(std::uint64_t ms) { processed_audio_ms_.store(ms); }

  // Runs `work` with a stream begun on the session (no language, default ITN); the session
  // lock is held throughout and a stream the work left open is reset. False when the lock
  // is poisoned or no stream could be begun (the work did not run).
  bool with_stream(const std::function<void(TranscribeStream&)>& work);

  // Session lock, for the failure tests of the lock.
  core::Poisonable<native::Session>& session_lock() { return session_; }

 private:
  friend std::expected<RecognitionResult, std::string> transcribe_cpp_run(TranscribeCppBackend&,
                                                                          std::span<const float>,
                                                                          const TranscribeOptions&);
  friend std::expected<void, std::string> recreate_session(TranscribeCppBackend&);

  GgufCapabilities capabilities_;
  native::Model model_;
  core::Poisonable<native::Session> session_;
  std::uint64_t estimated_memory_mb_ = 0;
  std::atomic<std::uint64_t> processed_audio_ms_{0};
};

// Loads the model file into a new backend. Errors: "Model file not found: {}" (before the
// library is called), "Failed to load GGUF model: {}", "Failed to create session: {}".
std::expected<std::unique_ptr<TranscribeCppBackend>, std::string> transcribe_cpp_create(
    const std::filesystem::path& model_path, ComputeBackend backend, std::int32_t gpu_device);

// Recognises one utterance (16 kHz mono, -1 … 1). Thread-safe; runs on one backend are
// serialised by its session lock. Empty input gives an empty result without touching the
// session.
std::expected<RecognitionResult, std::string> transcribe_cpp_run(TranscribeCppBackend& backend,
                                                                 std::span<const float> samples,
                                                                 const TranscribeOptions& options);

// Replaces the backend's session with a new one and sets the renewal counter to 0.
std::expected<void, std::string> recreate_session(TranscribeCppBackend& backend);

// The language a run passes to the library for `requested` on a model with `capabilities`.
std::optional<std::string> run_language(std::string_view requested, const GgufCapabilities& capabilities);
// On for the architecture "sensevoice" (exactly), else Default.
ItnMode run_itn_mode(const GgufCapabilities& capabilities);
// Whole MiB of the file size × 1.1, truncated; 0 when the size cannot be read.
std::uint64_t estimate_memory_mb(std::uint64_t file_size_bytes);

// The recognition backends the model manager can hold; this build knows one.
class BackendEnum {
 public:
  explicit BackendEnum(std::unique_ptr<TranscribeCppBackend> backend) : backend_(std::move(backend)) {}

  TranscribeCppBackend& transcribe_cpp() const { return *backend_; }
  std::string_view debug_name() const { return "TranscribeCpp"; }

  // Runs `work(stream)` on a streaming session of the backend and answers its result, or
  // nothing when no stream could be begun.
  template <class F>
  auto with_stream(F&& work) const -> std::optional<std::invoke_result_t<F&, TranscribeStream&>> {
    using R = std::invoke_result_t<F&, TranscribeStream&>;
    static_assert(!std::is_void_v<R>, "the streaming work answers a value");
    log_calling_with_stream();
    std::optional<R> out;
    backend_->with_stream([&](TranscribeStream& s) { out.emplace(work(s)); });
    if (!out) log_with_stream_none();
    return out;
  }

 private:
  static void log_calling_with_stream();
  static void log_with_stream_none();
  std::unique_ptr<TranscribeCppBackend> backend_;
};

}  // namespace pelzan::asr
