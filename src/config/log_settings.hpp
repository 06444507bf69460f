// Logging: the process-wide log level that filters the log file, the two outputs (console
// and logs/pelzan.log) and the bodies of the commands get_log_level, set_log_level and
// log_from_frontend.
//
// Every module logs through a named spdlog logger from log_target(); its name is the
// record's target ("pelzan::config"). Loggers exist before init_logging() runs, but records
// written before it are dropped.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <spdlog/fwd.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace pelzan::config {

enum class LogLevel : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// "trace" … "error", compared after full Unicode lower-casing, nothing trimmed.
std::optional<LogLevel> parse_log_level(std::string_view word);
// "trace" … "error".
std::string_view log_level_word(LogLevel level);
// "Trace" … "Error".
std::string_view log_level_name(LogLevel level);

// The level of the file output: Info at process start. Lock-free.
LogLevel current_log_level();
void store_log_level(LogLevel level);
// Start-up: takes the configured word when it names a level; otherwise the level stays.
void apply_configured_log_level(const std::optional<std::string>& word);

// The file output's filter: true when `level` is at least as severe as current_log_level().
bool log_level_filter(spdlog::level::level_enum level);

// The named logger of a target, created on first use and sharing the outputs.
std::shared_ptr<spdlog::logger> log_target(std::string_view target);

// The size past which logs/pelzan.log is deleted and begun anew.
inline constexpr std::uintmax_t kLogFileMaxBytes = 500'000;

struct LogOutputs {
  // The folder of pelzan.log; empty: logs_dir() of the user data directory.
  std::filesystem::path logs_dir;
  // The console filter directives ("info", "warn,pelzan::audio=debug"); nothing: the
  // SPDLOG_LEVEL environment variable. Blank or unset means info for every target.
  std::optional<std::string> console_filter;
  // Console output on standard output.
  bool console = true;
};

// Installs the outputs (replacing any installed before) and makes every logger pass every
// level, each output applying its own filter. Fails with "Failed to get logs directory"
// when the folder given in `outputs` cannot be made. When the logs folder cannot be used (not
// the user's and not to be moved aside, no data folder known) or pelzan.log cannot be opened in
// it (a read-only or full file system), the console alone is installed and one warning says why.
std::expected<void, std::string> init_logging(const LogOutputs& outputs = {});
// Removes the outputs (records are dropped again) and flushes the file.
void shutdown_logging();

// Console filter: the level a record of `target` must reach under `directives`
// (comma-separated "level" or "target=level"; the longest matching target prefix wins;
// unknown words are ignored; no level directive means info).
spdlog::level::level_enum console_threshold(std::string_view directives, std::string_view target);

// The text of a record in the file, without line end:
// "[YYYY-MM-DD][HH:MM:SS][target][LEVEL] message", date and time in UTC.
std::string format_log_line(std::chrono::system_clock::time_point time, std::string_view target,
                            spdlog::level::level_enum level, std::string_view message);

// Commands.
std::string get_log_level();
std::expected<void, std::string> set_log_level(const std::string& level);
std::expected<void, std::string> log_from_frontend(const std::string& level, const std::string& message);

// Text from a page made safe for one log line: line breaks and other control characters
// written as escapes (\n, \r, \t, \u{1b}).
std::string escape_log_text(std::string_view text);

// Every writer of config.json moves plain provider API keys into the credential store before
// the file is written. The configuration module installs that rule here; set_log_level runs
// it on the document it is about to write. When the hook fails, the file is not written and
// its text is the command's error. The default does nothing.
using ConfigFileSecretsHook = std::function<std::expected<void, std::string>(nlohmann::ordered_json& document)>;
void set_config_file_secrets_hook(ConfigFileSecretsHook hook);

}  // namespace pelzan::config
