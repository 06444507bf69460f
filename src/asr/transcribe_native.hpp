// The C++ binding of the recognition library (transcribe.h): owning handles for library
// models and sessions, the library's statuses turned into errors with a kind and a detail,
// the once-per-process version check, the device list and the log forwarding.
//
// A library model keeps, behind a lock of its own, the mark of an active stream: every call
// that runs or changes a stream (run, stream begin, feed, finalize, reset) is made under that
// lock, so a run on a model with an open stream answers "model busy" instead of reaching the
// library. Sessions share their model; the model is freed with its last holder.
//
// Nothing here throws; every failing call answers a LibError.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct transcribe_session;

namespace pelzan::asr::native {

// What went wrong, by the library's status or by a check made before the library is called.
enum class ErrorKind : std::uint8_t {
  InvalidArgument,     // statuses 1, 9; bad path text or sample count
  NotImplemented,      // 2
  ModelFileNotFound,   // 3
  ModelLoadFailed,     // 4, 5, 6
  OutOfMemory,         // 7
  BackendError,        // 8
  UnsupportedRequest,  // 10, 11, 12, 15, 16
  Aborted,             // 13 (partial result kept)
  StructSizeMismatch,  // 14
  InputTooLong,        // 17
  OutputTruncated,     // 18 (partial result kept)
  Other,               // any other status
  InteriorNul,         // a path or language holding a zero byte
  VersionMismatch,     // the library's base version is not the one expected
  ModelBusy,           // a stream is open on the model
};

struct LibError {
  ErrorKind kind = ErrorKind::Other;
  std::string detail;
  std::optional<std::int32_t> status;       // the library's status, when it answered one
  std::optional<std::string> partial_text;  // Aborted / OutputTruncated: the text decoded so far

  // The kind's prefix followed by the detail ("model load failed: load /m.gguf: …").
  std::string text() const;
};

// "invalid argument: ", …; empty for Other.
std::string_view error_prefix(ErrorKind kind);
ErrorKind kind_for_status(std::int32_t status);
// The error of a failing call: detail "{operation}: {status text} (status {n})", where the
// status text is `status_text`, or "status {n}" when it is null.
LibError status_error(std::string_view operation, std::int32_t status, const char* status_text);
// The same with the library's own transcribe_status_string.
LibError library_error(std::string_view operation, std::int32_t status);

// The version every binding expects.
inline constexpr std::string_view kExpectedVersion = "0.1.3";
// The leading run of ASCII digits and dots, trailing dots removed ("0.1.3-beta" → "0.1.3").
std::string version_base(std::string_view version);
// Compares the base of `reported` (null counts as empty) with the base of kExpectedVersion.
std::expected<void, LibError> check_version(const char* reported);
// Asks the library for its version once per process and remembers the outcome; every later
// call answers the same.
std::expected<void, LibError> ensure_version_checked();
// Forgets the remembered outcome (tests).
void reset_version_check_for_tests();

// Checks made before the library sees an argument.
std::expected<std::string, LibError> path_text(const std::filesystem::path& path);
std::expected<void, LibError> check_no_nul(std::string_view text);
std::expected<std::int32_t, LibError> sample_count(std::size_t count);

// One compute device as the library reported it.
struct Device {
  std::optional<std::size_t> index;
  std::string name;
  std::string description;
  std::string type;
  std::optional<std::string> extra;
  std::uint64_t memory = 0;
  std::uint64_t memory_free = 0;
  std::uint32_t kind = 0;  // above 4 stored as 4
};

// transcribe_init_backends_default.
std::expected<void, LibError> init_backends_default();
// The devices the library fills records for (indices it refuses are skipped).
std::vector<Device> list_devices();
std::size_t device_count();
// Whether the library loads model files of this architecture (their "general.architecture").
bool architecture_supported(std::string_view architecture);

// Installs the log forwarding: library lines go to the log target "transcribe".
void install_log_forwarding();
// Where one library line goes: the level it is logged at (spdlog numbering), or nothing when
// the line is dropped; and its text with trailing line feeds removed.
std::optional<int> forwarded_level(std::int32_t library_level);
std::string forwarded_text(const char* text);

struct ModelState;

// A loaded library model, shared by its sessions.
class Model {
 public:
  Model() = default;
  // transcribe_model_load_params_init, then the compute back end (library numbering) and the
  // device index, then transcribe_model_load_file. The version check runs first.
  static std::expected<Model, LibError> load_file(const std::filesystem::path& path, std::uint32_t compute_backend,
                                                  std::int32_t gpu_device);
  explicit operator bool() const { return state_ != nullptr; }

 private:
  friend class Session;
  std::shared_ptr<ModelState> state_;
};

// Options of a run or a stream beyond the library's defaults.
struct RunOptions {
  std::optional<std::string> language;  // nothing: the model's own
  std::uint32_t itn = 0;                // TRANSCRIBE_ITN_*
  // A partial: transcribe_run_partial keeps the utterance open for the run that extends it.
  bool goes_on = false;
};

struct StreamUpdate {
  bool text_changed = false;
  bool in_speech = false;
  bool is_final = false;
  std::uint64_t audio_ms = 0;
  std::uint64_t decoded_ms = 0;
};

struct StreamText {
  std::string committed;
  std::string tentative;
  std::string full;
};

// One recognition session on a model. Movable, not copyable; freed (before its share of the
// model) when dropped. A stream left open is dropped with it.
class Session {
 public:
  Session() = default;
  ~Session();
  Session(Session&& o) noexcept;
  Session& operator=(Session&& o) noexcept;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // transcribe_session_params_init (fields at offsets 8 and 16 set to 0), transcribe_session_init.
  static std::expected<Session, LibError> create(const Model& model);
  explicit operator bool() const { return raw_ != nullptr; }

  // Whole utterance: transcribe_run_params_init, transcribe_run (transcribe_run_partial for a
  // run that goes on), then transcribe_full_text.
  std::expected<std::string, LibError> run(std::span<const float> samples, const RunOptions& options);
  // Stops the run under way on this session (from another thread); it fails with status 13.
  void cancel_run() const;

  std::expected<void, LibError> stream_begin(const RunOptions& options);
  std::expected<StreamUpdate, LibError> stream_feed(std::span<const float> samples);
  std::expected<StreamText, LibError> stream_text();
  std::expected<StreamUpdate, LibError> stream_finalize();
  void stream_reset();
  // This session holds the model's open stream.
  bool stream_open() const { return stream_open_; }

 private:
  void release();
  std::shared_ptr<ModelState> model_;
  transcribe_session* raw_ = nullptr;
  bool stream_open_ = false;
};

}  // namespace pelzan::asr::native
