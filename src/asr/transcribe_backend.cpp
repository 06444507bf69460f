#include "asr/transcribe_backend.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <limits>
#include <mutex>

#include "config/log_settings.hpp"

namespace pelzan::asr {

namespace {

const std::shared_ptr<spdlog::logger>& backend_log() {
  static const auto l = config::log_target("pelzan::backends::transcribe_cpp");
  return l;
}

std::string debug_text(const std::optional<std::string>& v) { return v ? fmt::format("Some({:?})", *v) : "None"; }

std::size_t char_count(std::string_view utf8) {
  std::size_t n = 0;
  for (unsigned char c : utf8) n += (c & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

std::uint64_t whole_millis(std::chrono::steady_clock::duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace

// ---- enumerations ---------------------------------------------------------------------------

std::uint32_t library_number(ComputeBackend backend) {
  switch (backend) {
    case ComputeBackend::Auto: return 0;
    case ComputeBackend::Cpu: return 1;
    case ComputeBackend::CpuAccel: return 4;
    case ComputeBackend::Metal: return 2;
    case ComputeBackend::Vulkan: return 3;
    case ComputeBackend::Cuda: return 5;
  }
  return 0;
}

std::string_view debug_name(ComputeBackend backend) {
  switch (backend) {
    case ComputeBackend::Auto: return "Auto";
    case ComputeBackend::Cpu: return "Cpu";
    case ComputeBackend::CpuAccel: return "CpuAccel";
    case ComputeBackend::Metal: return "Metal";
    case ComputeBackend::Vulkan: return "Vulkan";
    case ComputeBackend::Cuda: return "Cuda";
  }
  return "Auto";
}

std::string_view debug_name(ItnMode mode) {
  switch (mode) {
    case ItnMode::Default: return "Default";
    case ItnMode::Off: return "Off";
    case ItnMode::On: return "On";
  }
  return "Default";
}

// ---- start-up -------------------------------------------------------------------------------

void run_native_startup() {
  backend_log()->info("[TranscribeCpp] Initializing native backend...");
  native::install_log_forwarding();
  if (auto ok = native::init_backends_default(); !ok) {
    backend_log()->warn("[TranscribeCpp] Failed to initialize backends: {}", ok.error().text());
    backend_log()->warn("[TranscribeCpp] GPU acceleration may not be available. Models will fall back to CPU.");
    return;
  }
  auto devices = native::list_devices();
  std::vector<std::string> names;
  names.reserve(devices.size());
  for (const auto& d : devices) names.push_back(fmt::format("{} ({})", d.name, d.type));
  backend_log()->info("[TranscribeCpp] Backend initialized with {} compute device(s): [{}]", devices.size(),
                      fmt::join(names, ", "));
  for (const auto& d : devices) {
    backend_log()->debug("[TranscribeCpp] Device {}: index={} kind={} name={} vram={}MB", d.name,
                         d.index ? std::to_string(*d.index) : std::string("-"), d.type,
                         d.description.empty() ? d.name : d.description, d.memory >> 20);
  }
}

void init_native_backends() {
  static std::once_flag once;
  std::call_once(once, run_native_startup);
}

// ---- the stream -------------------------------------------------------------------------------

std::expected<native::StreamUpdate, std::string> TranscribeStream::feed(std::span<const float> samples) {
  auto r = session_->stream_feed(samples);
  if (!r) return std::unexpected(r.error().text());
  return *r;
}

native::StreamText TranscribeStream::text() {
  auto r = session_->stream_text();
  return r ? std::move(*r) : native::StreamText{};
}

std::expected<native::StreamUpdate, std::string> TranscribeStream::finalize() {
  auto r = session_->stream_finalize();
  if (!r) return std::unexpected(r.error().text());
  return *r;
}

void TranscribeStream::reset() { session_->stream_reset(); }

// ---- the backend --------------------------------------------------------------------------------

TranscribeCppBackend::TranscribeCppBackend(GgufCapabilities capabilities, native::Model model, native::Session session,
                                           std::uint64_t estimated_memory_mb)
    : capabilities_(std::move(capabilities)),
      model_(std::move(model)),
      session_(std::move(session)),
      estimated_memory_mb_(estimated_memory_mb) {}

TranscribeCppBackend::~TranscribeCppBackend() {
  backend_log()->info("[TranscribeCppBackend] Dropping backend, releasing resources");
  // The session goes first; the model is freed with its last share.
  native::Session dropped = std::move(*session_.lock_ignoring_poison());
}

std::uint64_t estimate_memory_mb(std::uint64_t file_size_bytes) {
  const std::uint64_t size_mib = file_size_bytes >> 20;
  const double estimate = static_cast<double>(size_mib) * 1.1;
  if (estimate >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(estimate);
}

std::expected<std::unique_ptr<TranscribeCppBackend>, std::string> transcribe_cpp_create(
    const std::filesystem::path& model_path, ComputeBackend backend, std::int32_t gpu_device) {
  backend_log()->info("[TranscribeCppBackend] Creating with config, model_path: {}, backend: {}, gpu_device: {}",
                      model_path.string(), debug_name(backend), gpu_device);
  std::error_code ec;
  auto status = std::filesystem::status(model_path, ec);
  if (ec || !std::filesystem::exists(status)) {
    std::string message = fmt::format("Model file not found: {}", model_path.string());
    backend_log()->warn("[TranscribeCppBackend] {}", message);
    return std::unexpected(message);
  }

  GgufCapabilities capabilities = read_gguf_capabilities(model_path);
  backend_log()->info("[TranscribeCppBackend] Detected architecture: {}, streaming: {}, translation: {}",
                      model_family_display_name(capabilities), capabilities.streaming.value_or(false),
                      capabilities.translate.value_or(false));

  std::uint64_t size_bytes = 0;
  {
    std::error_code size_ec;
    auto size = std::filesystem::file_size(model_path, size_ec);
    if (!size_ec) size_bytes = size;
  }
  const std::uint64_t estimate = estimate_memory_mb(size_bytes);
  backend_log()->debug("[TranscribeCppBackend] Estimated memory: {} MB (file size: {} MB)", estimate, size_bytes >> 20);
  backend_log()->info("[TranscribeCppBackend] Estimated memory usage: {} MB", estimate);

  backend_log()->info("[TranscribeCppBackend] Loading model with options: backend={}, gpu_device={}",
                      debug_name(backend), gpu_device);
  auto model = native::Model::load_file(model_path, library_number(backend), gpu_device);
  if (!model) {
    std::string error = model.error().text();
    backend_log()->warn("[TranscribeCppBackend] Model load failed: {}", error);
    return std::unexpected(fmt::format("Failed to load GGUF model: {}", error));
  }
  backend_log()->info("[TranscribeCppBackend] Model loaded successfully");

  auto session = native::Session::create(*model);
  if (!session) {
    std::string error = session.error().text();
    backend_log()->warn("[TranscribeCppBackend] Session creation failed: {}", error);
    return std::unexpected(fmt::format("Failed to create session: {}", error));
  }
  backend_log()->info("[TranscribeCppBackend] Session created successfully");
  backend_log()->info("[TranscribeCppBackend] Backend initialized successfully");
  return std::make_unique<TranscribeCppBackend>(std::move(capabilities), std::move(*model), std::move(*session),
                                                estimate);
}

std::optional<std::string> run_language(std::string_view requested, const GgufCapabilities& capabilities) {
  if (requested.empty() || requested == "auto") return std::nullopt;
  if (capabilities.languages && capabilities.languages->size() == 1) return std::nullopt;
  if (requested == "zh-Hans" || requested == "zh-Hant") return std::string("zh");
  return std::string(requested);
}

ItnMode run_itn_mode(const GgufCapabilities& capabilities) {
  return capabilities.architecture && *capabilities.architecture == "sensevoice" ? ItnMode::On : ItnMode::Default;
}

std::expected<RecognitionResult, std::string> transcribe_cpp_run(TranscribeCppBackend& backend,
                                                                 std::span<const float> samples,
                                                                 const TranscribeOptions& options) {
  if (samples.empty()) {
    backend_log()->debug("[TranscribeCppBackend] Empty audio, returning empty result");
    return RecognitionResult{};
  }
  backend_log()->debug("[TranscribeCppBackend] Transcribing {} audio samples", samples.size());
  native::RunOptions run;
  run.language = run_language(options.language, backend.capabilities_);
  const ItnMode itn = run_itn_mode(backend.capabilities_);
  if (itn == ItnMode::On) backend_log()->info("[TranscribeCppBackend] Enabling ITN for SenseVoice architecture");
  run.itn = static_cast<std::uint32_t>(itn);
  run.goes_on = options.pass.goes_on;
  backend_log()->debug("[TranscribeCppBackend] Running transcription with language: {}, itn: {}",
                       debug_text(run.language), debug_name(itn));

  const auto wait_start = std::chrono::steady_clock::now();
  std::expected<std::string, native::LibError> outcome;
  std::uint64_t run_ms = 0;
  {
    auto session = backend.session_.lock();
    if (!session) return std::unexpected(fmt::format("Failed to lock session: {}", session.error()));
    const std::uint64_t waited = whole_millis(std::chrono::steady_clock::now() - wait_start);
    if (waited > 10) backend_log()->info("[TranscribeCpp] 🔴 Session 锁等待: {}ms (可能有并发竞争)", waited);
    const auto run_start = std::chrono::steady_clock::now();
    // A cancellation reaches the run through the session it runs on, and only while it runs.
    struct Running {
      std::mutex mutex;
      const native::Session* session = nullptr;
    };
    auto running = std::make_shared<Running>();
    running->session = &**session;
    options.pass.cancel.on_cancel([running] {
      std::lock_guard g(running->mutex);
      if (running->session != nullptr) running->session->cancel_run();
    });
    // A recording cancelled before its run began has nothing to wait for (status 13, aborted).
    if (options.pass.cancel.cancelled())
      outcome = std::unexpected(native::library_error("run", 13));
    else
      outcome = (*session)->run(samples, run);
    {
      std::lock_guard g(running->mutex);
      running->session = nullptr;
    }
    run_ms = whole_millis(std::chrono::steady_clock::now() - run_start);
  }
  if (!outcome) {
    std::string error = outcome.error().text();
    backend_log()->warn("[TranscribeCppBackend] Transcription failed: {}", error);
    return std::unexpected(fmt::format("GGUF transcription failed: {}", error));
  }

  const std::uint64_t audio_ms = static_cast<std::uint64_t>(samples.size()) >> 4;
  backend_log()->debug("[TranscribeCpp] 🔷 Session.run: {}ms (音频 {}ms, 实时比 {:.2}x)", run_ms, audio_ms,
                       static_cast<double>(run_ms) / static_cast<double>(std::max<std::uint64_t>(audio_ms, 1)));
  backend_log()->debug("[TranscribeCppBackend] Transcription complete: {} chars", char_count(*outcome));

  const std::uint64_t total = backend.processed_audio_ms_.fetch_add(audio_ms) + audio_ms;
  backend_log()->debug("[TranscribeCppBackend] Accumulated duration: {}ms / {}ms (this audio: {}ms)", total,
                       kSessionRenewalMs, audio_ms);
  if (total > kSessionRenewalMs - 1) {
    backend_log()->info("[TranscribeCppBackend] *** SESSION RECREATION TRIGGERED *** threshold reached");
    if (recreate_session(backend)) backend_log()->info("[TranscribeCppBackend] *** SESSION RECREATED SUCCESSFULLY ***");
  }

  RecognitionResult result;
  result.text = std::move(*outcome);
  return result;
}

std::expected<void, std::string> recreate_session(TranscribeCppBackend& backend) {
  backend_log()->info("[TranscribeCppBackend] Recreating session...");
  // Built outside the lock, so that runs on the old session go on meanwhile.
  auto fresh = native::Session::create(backend.model_);
  if (!fresh) {
    std::string error = fresh.error().text();
    backend_log()->warn("[TranscribeCppBackend] Failed to create new session: {}", error);
    return std::unexpected(fmt::format("Failed to create session: {}", error));
  }
  native::Session old;
  {
    auto session = backend.session_.lock();
    if (!session) {
      backend_log()->warn("[TranscribeCppBackend] Failed to lock session: {}", session.error());
      return std::unexpected(fmt::format("Failed to lock session: {}", session.error()));
    }
    old = std::move(**session);
    **session = std::move(*fresh);
    backend.processed_audio_ms_.store(0);
    backend_log()->info("[TranscribeCppBackend] Session recreated successfully");
  }
  return {};
}

bool TranscribeCppBackend::with_stream(const std::function<void(TranscribeStream&)>& work) {
  auto session = session_.lock();
  if (!session) {
    backend_log()->warn("[TranscribeCppBackend] Failed to lock session: {}", session.error());
    return false;
  }
  native::RunOptions options;  // no language, default ITN, no model-family extension
  if (auto begun = (*session)->stream_begin(options); !begun) {
    backend_log()->warn("[TranscribeCppBackend] Failed to create stream: {}", begun.error().text());
    return false;
  }
  backend_log()->info("[TranscribeCppBackend] Stream created successfully");
  // Ends a stream the work left open, also when the work leaves by an exception.
  struct EndStream {
    native::Session& s;
    ~EndStream() {
      if (s.stream_open()) s.stream_reset();
    }
  } end{**session};
  TranscribeStream stream(&**session);
  work(stream);
  return true;
}

void BackendEnum::log_calling_with_stream() {
  backend_log()->info("[BackendEnum] Calling with_stream on TranscribeCpp backend");
}
void BackendEnum::log_with_stream_none() { backend_log()->warn("[BackendEnum] with_stream returned None"); }

}  // namespace pelzan::asr
