#include "asr/transcribe_native.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <limits>
#include <mutex>

#include "asr/gguf.hpp"
#include "config/log_settings.hpp"
#include "transcribe.h"

namespace pelzan::asr::native {

namespace {

std::string copy_text(const char* text) { return text == nullptr ? std::string() : std::string(text); }

std::string lossy(std::string_view text) {
  return utf8_lossy(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace

// ---- errors ---------------------------------------------------------------------------------

std::string_view error_prefix(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::InvalidArgument: return "invalid argument: ";
    case ErrorKind::NotImplemented: return "not implemented by this model: ";
    case ErrorKind::ModelFileNotFound: return "model file not found: ";
    case ErrorKind::ModelLoadFailed: return "model load failed: ";
    case ErrorKind::OutOfMemory: return "out of memory: ";
    case ErrorKind::BackendError: return "backend error: ";
    case ErrorKind::UnsupportedRequest: return "unsupported request: ";
    case ErrorKind::Aborted: return "operation aborted: ";
    case ErrorKind::StructSizeMismatch: return "ABI struct-size mismatch: ";
    case ErrorKind::InputTooLong: return "input too long: ";
    case ErrorKind::OutputTruncated: return "output truncated before end-of-stream: ";
    case ErrorKind::Other: return "";
    case ErrorKind::InteriorNul: return "string contains an interior NUL byte: ";
    case ErrorKind::VersionMismatch: return "native library version mismatch: ";
    case ErrorKind::ModelBusy: return "model busy: ";
  }
  return "";
}

std::string LibError::text() const { return std::string(error_prefix(kind)) + detail; }

ErrorKind kind_for_status(std::int32_t status) {
  switch (status) {
    case 1:
    case 9: return ErrorKind::InvalidArgument;
    case 2: return ErrorKind::NotImplemented;
    case 3: return ErrorKind::ModelFileNotFound;
    case 4:
    case 5:
    case 6: return ErrorKind::ModelLoadFailed;
    case 7: return ErrorKind::OutOfMemory;
    case 8: return ErrorKind::BackendError;
    case 10:
    case 11:
    case 12:
    case 15:
    case 16: return ErrorKind::UnsupportedRequest;
    case 13: return ErrorKind::Aborted;
    case 14: return ErrorKind::StructSizeMismatch;
    case 17: return ErrorKind::InputTooLong;
    case 18: return ErrorKind::OutputTruncated;
    default: return ErrorKind::Other;
  }
}

LibError status_error(std::string_view operation, std::int32_t status, const char* status_text) {
  std::string what = status_text != nullptr ? lossy(status_text) : fmt::format("status {}", status);
  return LibError{kind_for_status(status), fmt::format("{}: {} (status {})", operation, what, status), status, {}};
}

LibError library_error(std::string_view operation, std::int32_t status) {
  return status_error(operation, status, transcribe_status_string(status));
}

// ---- version --------------------------------------------------------------------------------

std::string version_base(std::string_view version) {
  std::size_t n = 0;
  while (n < version.size() && ((version[n] >= '0' && version[n] <= '9') || version[n] == '.')) ++n;
  std::string base(version.substr(0, n));
  while (!base.empty() && base.back() == '.') base.pop_back();
  return base;
}

std::expected<void, LibError> check_version(const char* reported) {
  std::string text = copy_text(reported);
  if (version_base(text) == version_base(kExpectedVersion)) return {};
  return std::unexpected(LibError{
      ErrorKind::VersionMismatch,
      fmt::format("loaded transcribe library is {}, but these bindings were generated for {} (base versions must "
                  "match pre-1.0)",
                  lossy(text), kExpectedVersion),
      std::nullopt,
      {}});
}

namespace {
std::mutex g_version_mutex;
std::optional<std::expected<void, LibError>> g_version_outcome;
}  // namespace

std::expected<void, LibError> ensure_version_checked() {
  std::lock_guard lock(g_version_mutex);
  if (!g_version_outcome) g_version_outcome = check_version(transcribe_version());
  return *g_version_outcome;
}

void reset_version_check_for_tests() {
  std::lock_guard lock(g_version_mutex);
  g_version_outcome.reset();
}

// ---- argument checks ----------------------------------------------------------------------

std::expected<std::string, LibError> path_text(const std::filesystem::path& path) {
  const std::string& raw = path.native();
  if (lossy(raw) != raw) {
    return std::unexpected(LibError{ErrorKind::InvalidArgument, "non-UTF-8 path: " + lossy(raw), std::nullopt, {}});
  }
  if (auto ok = check_no_nul(raw); !ok) return std::unexpected(ok.error());
  return raw;
}

std::expected<void, LibError> check_no_nul(std::string_view text) {
  auto at = text.find('\0');
  if (at == std::string_view::npos) return {};
  return std::unexpected(LibError{ErrorKind::InteriorNul,
                                  fmt::format("nul byte found in provided data at position: {}", at), std::nullopt, {}});
}

std::expected<std::int32_t, LibError> sample_count(std::size_t count) {
  if (count > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    return std::unexpected(
        LibError{ErrorKind::InvalidArgument, fmt::format("length {} exceeds i32::MAX", count), std::nullopt, {}});
  }
  return static_cast<std::int32_t>(count);
}

// ---- start-up -----------------------------------------------------------------------------

std::expected<void, LibError> init_backends_default() {
  std::int32_t status = transcribe_init_backends_default();
  if (status != 0) return std::unexpected(library_error("init_backends_default", status));
  return {};
}

std::size_t device_count() { return transcribe_backend_device_count(); }

bool architecture_supported(std::string_view architecture) {
  // The text must end in a NUL and hold none inside.
  if (architecture.find('\0') != std::string_view::npos) return false;
  return transcribe_architecture_supported(std::string(architecture).c_str()) == 1;
}

std::vector<Device> list_devices() {
  std::vector<Device> out;
  const std::size_t count = transcribe_backend_device_count();
  for (std::size_t i = 0; i < count; ++i) {
    transcribe_backend_device record{};
    transcribe_backend_device_init(&record);
    if (transcribe_get_backend_device(i, &record) != 0) continue;
    Device d;
    d.index = i;
    d.name = lossy(copy_text(record.name));
    d.description = lossy(copy_text(record.description));
    d.type = lossy(copy_text(record.type));
    if (record.extra != nullptr) d.extra = lossy(record.extra);
    d.memory = record.memory_total;
    d.memory_free = record.memory_free;
    d.kind = record.kind > 4 ? 4 : record.kind;
    out.push_back(std::move(d));
  }
  return out;
}

std::optional<int> forwarded_level(std::int32_t library_level) {
  switch (library_level) {
    case 1:
    case 5: return static_cast<int>(spdlog::level::info);
    case 2: return static_cast<int>(spdlog::level::warn);
    case 3: return static_cast<int>(spdlog::level::err);
    case 4: return static_cast<int>(spdlog::level::debug);
    default: return std::nullopt;
  }
}

std::string forwarded_text(const char* text) {
  std::string line = lossy(copy_text(text));
  while (!line.empty() && line.back() == '\n') line.pop_back();
  return line;
}

namespace {
void forward_log_line(std::int32_t level, const char* text, void* /*user_data*/) {
  if (text == nullptr) return;
  auto to = forwarded_level(level);
  if (!to) return;
  try {
    static const auto logger = config::log_target("transcribe");
    logger->log(static_cast<spdlog::level::level_enum>(*to), "{}", forwarded_text(text));
  } catch (...) {
    // A log line must never take the library down with it.
  }
}
}  // namespace

void install_log_forwarding() { transcribe_log_set(&forward_log_line, nullptr); }

// ---- models ---------------------------------------------------------------------------------

struct ModelState {
  transcribe_model* raw = nullptr;
  std::mutex mutex;             // guards every stream-related call and the mark below
  bool stream_active = false;
  ~ModelState() {
    if (raw != nullptr) transcribe_model_free(raw);
  }
};

std::expected<Model, LibError> Model::load_file(const std::filesystem::path& path, std::uint32_t compute_backend,
                                                std::int32_t gpu_device) {
  if (auto ok = ensure_version_checked(); !ok) return std::unexpected(ok.error());
  auto text = path_text(path);
  if (!text) return std::unexpected(text.error());
  transcribe_model_load_params params{};
  transcribe_model_load_params_init(&params);
  params.compute_backend = compute_backend;
  params.gpu_device = gpu_device;
  transcribe_model* raw = nullptr;
  std::int32_t status = transcribe_model_load_file(text->c_str(), &params, &raw);
  if (status != 0 || raw == nullptr) {
    if (raw != nullptr) transcribe_model_free(raw);
    LibError e = library_error(fmt::format("load {}", *text), status == 0 ? 8 : status);
    if (e.kind == ErrorKind::BackendError && transcribe_backend_device_count() == 0) {
      e.detail +=
          "; no compute device is registered: the backend modules must be loaded (transcribe_init_backends_default) "
          "before a model is loaded";
    }
    return std::unexpected(std::move(e));
  }
  Model m;
  m.state_ = std::make_shared<ModelState>();
  m.state_->raw = raw;
  return m;
}

// ---- sessions -------------------------------------------------------------------------------

namespace {

// The run options of a whole-utterance run or a stream, on top of the library's defaults.
void fill_run_params(transcribe_run_params& p, const char* language, std::uint32_t itn) {
  transcribe_run_params_init(&p);
  p.timestamps = 0;
  p.n_best = 1;
  p.max_text_bytes = 0;
  p.itn = itn;
  p.language = language;
  p.initial_prompt = nullptr;
  p.translate = 0;
  p.extension = nullptr;
  p.n_threads = -1;
}

StreamUpdate to_update(const transcribe_stream_update& u) {
  return StreamUpdate{u.text_changed != 0, u.in_speech != 0, u.is_final != 0, u.audio_ms, u.decoded_ms};
}

}  // namespace

Session::~Session() { release(); }

Session::Session(Session&& o) noexcept
    : model_(std::move(o.model_)), raw_(std::exchange(o.raw_, nullptr)), stream_open_(std::exchange(o.stream_open_, false)) {}

Session& Session::operator=(Session&& o) noexcept {
  if (this != &o) {
    release();
    model_ = std::move(o.model_);
    raw_ = std::exchange(o.raw_, nullptr);
    stream_open_ = std::exchange(o.stream_open_, false);
  }
  return *this;
}

void Session::release() {
  if (raw_ != nullptr) {
    if (stream_open_ && model_) {
      // End the stream first: the library is not asked to free a session mid-stream.
      std::lock_guard lock(model_->mutex);
      (void)transcribe_stream_reset(raw_);
      model_->stream_active = false;
    }
    transcribe_session_free(raw_);
    raw_ = nullptr;
  }
  stream_open_ = false;
  model_.reset();
}

std::expected<Session, LibError> Session::create(const Model& model) {
  if (!model.state_) return std::unexpected(LibError{ErrorKind::InvalidArgument, "no model", std::nullopt, {}});
  transcribe_session_params params{};
  transcribe_session_params_init(&params);
  params.flags = 0;
  params.n_threads = 0;
  transcribe_session* raw = nullptr;
  std::int32_t status = transcribe_session_init(model.state_->raw, &params, &raw);
  if (status != 0 || raw == nullptr) {
    if (raw != nullptr) transcribe_session_free(raw);
    return std::unexpected(library_error("session init", status == 0 ? 8 : status));
  }
  Session s;
  s.model_ = model.state_;
  s.raw_ = raw;
  return s;
}

namespace {
LibError no_session() { return LibError{ErrorKind::InvalidArgument, "no session", std::nullopt, {}}; }
}  // namespace

std::expected<std::string, LibError> Session::run(std::span<const float> samples, const RunOptions& options) {
  if (!model_) return std::unexpected(no_session());
  auto count = sample_count(samples.size());
  if (!count) return std::unexpected(count.error());
  if (options.language) {
    if (auto ok = check_no_nul(*options.language); !ok) return std::unexpected(ok.error());
  }
  std::lock_guard lock(model_->mutex);
  if (model_->stream_active) {
    return std::unexpected(LibError{ErrorKind::ModelBusy,
                                    "a stream is active on this model; finish or drop it before run()", std::nullopt, {}});
  }
  transcribe_run_params params{};
  fill_run_params(params, options.language ? options.language->c_str() : nullptr, options.itn);
  std::int32_t status = options.goes_on ? transcribe_run_partial(raw_, samples.data(), *count, &params)
                                        : transcribe_run(raw_, samples.data(), *count, &params);
  if (status != 0) {
    LibError e = library_error("run", status);
    if (status == 13 || status == 18) e.partial_text = copy_text(transcribe_full_text(raw_));
    return std::unexpected(std::move(e));
  }
  return copy_text(transcribe_full_text(raw_));
}

void Session::cancel_run() const {
  if (raw_ != nullptr) transcribe_session_cancel(raw_);
}

std::expected<void, LibError> Session::stream_begin(const RunOptions& options) {
  if (!model_) return std::unexpected(no_session());
  if (options.language) {
    if (auto ok = check_no_nul(*options.language); !ok) return std::unexpected(ok.error());
  }
  std::lock_guard lock(model_->mutex);
  if (model_->stream_active) {
    return std::unexpected(
        LibError{ErrorKind::ModelBusy, "a stream is already active on this model", std::nullopt, {}});
  }
  transcribe_run_params run{};
  fill_run_params(run, options.language ? options.language->c_str() : nullptr, options.itn);
  transcribe_stream_params params{};
  transcribe_stream_params_init(&params);
  params.extension = nullptr;
  params.partial_interval_ms = 0;
  params.max_duration_ms = 0;
  std::int32_t status = transcribe_stream_begin(raw_, &run, &params);
  if (status != 0) return std::unexpected(library_error("stream begin", status));
  model_->stream_active = true;
  stream_open_ = true;
  return {};
}

std::expected<StreamUpdate, LibError> Session::stream_feed(std::span<const float> samples) {
  if (!model_) return std::unexpected(no_session());
  auto count = sample_count(samples.size());
  if (!count) return std::unexpected(count.error());
  std::lock_guard lock(model_->mutex);
  transcribe_stream_update update{};
  transcribe_stream_update_init(&update);
  std::int32_t status = transcribe_stream_feed(raw_, samples.data(), *count, &update);
  if (status != 0) return std::unexpected(library_error("stream feed", status));
  return to_update(update);
}

std::expected<StreamText, LibError> Session::stream_text() {
  if (!model_) return std::unexpected(no_session());
  std::lock_guard lock(model_->mutex);
  transcribe_stream_text text{};
  transcribe_stream_text_init(&text);
  std::int32_t status = transcribe_stream_get_text(raw_, &text);
  if (status != 0) return std::unexpected(library_error("stream text", status));
  return StreamText{copy_text(text.committed), copy_text(text.partial), copy_text(text.full)};
}

std::expected<StreamUpdate, LibError> Session::stream_finalize() {
  if (!model_) return std::unexpected(no_session());
  std::lock_guard lock(model_->mutex);
  transcribe_stream_update update{};
  transcribe_stream_update_init(&update);
  std::int32_t status = transcribe_stream_finalize(raw_, &update);
  // Success, and the two statuses that carry a partial result, end the stream.
  if (status == 0 || status == 13 || status == 18) {
    if (stream_open_) model_->stream_active = false;
    stream_open_ = false;
  }
  if (status != 0) {
    LibError e = library_error("stream finalize", status);
    if (status == 13 || status == 18) e.partial_text = copy_text(transcribe_full_text(raw_));
    return std::unexpected(std::move(e));
  }
  return to_update(update);
}

void Session::stream_reset() {
  if (!model_) return;
  std::lock_guard lock(model_->mutex);
  (void)transcribe_stream_reset(raw_);
  if (stream_open_) model_->stream_active = false;
  stream_open_ = false;
}

}  // namespace pelzan::asr::native
