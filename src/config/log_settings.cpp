#include "core/data_file.hpp"
#include "core/files.hpp"
#include "core/store_file.hpp"
#include "config/log_settings.hpp"

#include <fcntl.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "config/paths.hpp"
#include "config/quant.hpp"

namespace pelzan::config {

namespace {

using spdlog::level::level_enum;

std::atomic<std::uint8_t> g_level{static_cast<std::uint8_t>(LogLevel::Info)};

std::string_view upper_level_name(level_enum level) {
  switch (level) {
    case spdlog::level::trace: return "TRACE";
    case spdlog::level::debug: return "DEBUG";
    case spdlog::level::info: return "INFO";
    case spdlog::level::warn: return "WARN";
    default: return "ERROR";
  }
}

std::string_view trim(std::string_view s) {
  const char* ws = " \t\r\n\f\v";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

std::optional<level_enum> directive_level(std::string_view word) {
  const std::string w = unicode_lower(word);
  if (w == "trace") return spdlog::level::trace;
  if (w == "debug") return spdlog::level::debug;
  if (w == "info") return spdlog::level::info;
  if (w == "warn" || w == "warning") return spdlog::level::warn;
  if (w == "error" || w == "err") return spdlog::level::err;
  if (w == "critical") return spdlog::level::critical;
  if (w == "off") return spdlog::level::off;
  return std::nullopt;
}

// Parsed console filter directives.
struct ConsoleFilter {
  level_enum fallback = spdlog::level::info;
  std::vector<std::pair<std::string, level_enum>> targets;

  static ConsoleFilter parse(std::string_view directives) {
    ConsoleFilter f;
    std::size_t start = 0;
    while (start <= directives.size()) {
      auto comma = directives.find(',', start);
      if (comma == std::string_view::npos) comma = directives.size();
      const std::string_view item = trim(directives.substr(start, comma - start));
      start = comma + 1;
      if (item.empty()) continue;
      const auto eq = item.find('=');
      if (eq == std::string_view::npos) {
        if (auto lvl = directive_level(item)) {
          f.fallback = *lvl;
        } else {
          f.targets.emplace_back(std::string(item), spdlog::level::trace);  // a bare target: everything
        }
        continue;
      }
      const std::string_view name = trim(item.substr(0, eq));
      if (auto lvl = directive_level(trim(item.substr(eq + 1))); lvl && !name.empty()) {
        f.targets.emplace_back(std::string(name), *lvl);
      }
    }
    return f;
  }

  level_enum threshold(std::string_view target) const {
    level_enum best = fallback;
    std::size_t best_len = 0;
    bool found = false;
    for (const auto& [name, lvl] : targets) {
      if (target.starts_with(name) && (!found || name.size() >= best_len)) {
        best = lvl;
        best_len = name.size();
        found = true;
      }
    }
    return best;
  }
};

// Standard output, filtered once at start-up by the console directives.
class ConsoleSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit ConsoleSink(ConsoleFilter filter) : filter_(std::move(filter)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const std::string_view target(msg.logger_name.data(), msg.logger_name.size());
    const level_enum threshold = filter_.threshold(target);
    if (threshold == spdlog::level::off || msg.level < threshold) return;
    std::string line = format_log_line(msg.time, target, msg.level,
                                       std::string_view(msg.payload.data(), msg.payload.size()));
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
  void flush_() override { std::fflush(stdout); }

 private:
  ConsoleFilter filter_;
};

// The log file, the user's alone whatever the umask, opened under the rule of the data folders
// (core/data_file.hpp): a FIFO, device, socket or folder at the path, or another account's
// file, is refused without being opened for blocking I/O. Append adds to it, Truncate begins it
// empty. Answers the stream and the size the file had.
struct OpenedLog {
  std::FILE* file = nullptr;
  std::uintmax_t size = 0;
};
std::expected<OpenedLog, core::DataFileFailure> open_log_file(const std::filesystem::path& path,
                                                              core::DataFileWrite how) {
  auto opened = core::open_data_file(path, how);
  if (!opened) return std::unexpected(opened.error());
  (void)::fchmod(opened->fd(), core::kPrivateFileMode);
  std::FILE* f = ::fdopen(opened->fd(), how == core::DataFileWrite::Append ? "ab" : "wb");
  if (f == nullptr) return std::unexpected(core::DataFileFailure{core::DataFileFailure::Step::Open, errno});
  const std::uintmax_t size = opened->size();
  (void)opened->release();  // the stream owns it now
  return OpenedLog{f, size};
}

// logs/pelzan.log, filtered by the current level; deleted and begun anew when a write would
// take a non-empty file past kLogFileMaxBytes.
class RollingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  static std::expected<std::shared_ptr<RollingFileSink>, std::string> open(const std::filesystem::path& path) {
    auto opened = open_log_file(path, core::DataFileWrite::Append);
    if (!opened && opened.error().step == core::DataFileFailure::Step::Open && opened.error().error == ENOENT) {
      // No logs folder: the cause told is the one that kept it from being made.
      if (auto kept = core::keep_private_folder(path.parent_path()); !kept)
        return std::unexpected(kept.error().text());
      else
        opened = open_log_file(path, core::DataFileWrite::Append);
    }
    if (!opened) return std::unexpected(opened.error().text());
    return std::shared_ptr<RollingFileSink>(new RollingFileSink(path, opened->file, opened->size));
  }
  ~RollingFileSink() override {
    if (file_ != nullptr) std::fclose(file_);
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (!log_level_filter(msg.level)) return;
    std::string line = format_log_line(msg.time, std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                                       msg.level, std::string_view(msg.payload.data(), msg.payload.size()));
    line.push_back('\n');
    if (size_ > 0 && size_ + line.size() > kLogFileMaxBytes) begin_anew();
    if (file_ == nullptr) return;
    const std::size_t n = std::fwrite(line.data(), 1, line.size(), file_);
    std::fflush(file_);
    size_ += n;
  }
  void flush_() override {
    if (file_ != nullptr) std::fflush(file_);
  }

 private:
  RollingFileSink(std::filesystem::path path, std::FILE* f, std::uintmax_t size)
      : path_(std::move(path)), file_(f), size_(size) {}

  void begin_anew() {
    if (file_ != nullptr) std::fclose(file_);
    file_ = nullptr;
    size_ = 0;
    // Only the log itself (or a link in its place) is removed; whatever else took its place is
    // left alone and refused below.
    std::error_code ec;
    const auto st = std::filesystem::symlink_status(path_, ec);
    if (!ec && (std::filesystem::is_regular_file(st) || std::filesystem::is_symlink(st)))
      std::filesystem::remove(path_, ec);
    if (auto opened = open_log_file(path_, core::DataFileWrite::Truncate)) file_ = opened->file;
  }

  std::filesystem::path path_;
  std::FILE* file_;
  std::uintmax_t size_;
};

// Every logger writes into this one hub; init_logging puts the outputs into it.
std::shared_ptr<spdlog::sinks::dist_sink_mt> hub() {
  static auto h = std::make_shared<spdlog::sinks::dist_sink_mt>();
  return h;
}

std::mutex& loggers_mutex() {
  static std::mutex m;
  return m;
}

std::mutex& hook_mutex() {
  static std::mutex m;
  return m;
}
ConfigFileSecretsHook& secrets_hook() {
  static ConfigFileSecretsHook h;
  return h;
}

const std::shared_ptr<spdlog::logger>& settings_log() {
  static const auto l = log_target("pelzan::log_settings");
  return l;
}

// Writes `text` over `path` through a temporary file in the same folder and a rename, so the
// old file stays whole until the new one is complete; the file is the user's alone.
std::expected<void, std::string> replace_file(const std::filesystem::path& path, const std::string& text) {
  if (auto w = core::write_file_atomically(path, text); !w) return std::unexpected(std::string(std::strerror(w.error())));
  return {};
}

// config.json through the reader of every store file.
std::expected<std::string, std::string> read_whole_file(const std::filesystem::path& path) {
  auto bytes = core::read_store_file(path);
  if (!bytes) return std::unexpected(bytes.error());
  if (!*bytes) return std::unexpected(std::string(std::strerror(ENOENT)));
  return std::move(**bytes);
}

}  // namespace

std::optional<LogLevel> parse_log_level(std::string_view word) {
  const std::string w = unicode_lower(word);
  if (w == "trace") return LogLevel::Trace;
  if (w == "debug") return LogLevel::Debug;
  if (w == "info") return LogLevel::Info;
  if (w == "warn") return LogLevel::Warn;
  if (w == "error") return LogLevel::Error;
  return std::nullopt;
}

std::string_view log_level_word(LogLevel level) {
  switch (level) {
    case LogLevel::Trace: return "trace";
    case LogLevel::Debug: return "debug";
    case LogLevel::Info: return "info";
    case LogLevel::Warn: return "warn";
    case LogLevel::Error: return "error";
  }
  return "info";
}

std::string_view log_level_name(LogLevel level) {
  switch (level) {
    case LogLevel::Trace: return "Trace";
    case LogLevel::Debug: return "Debug";
    case LogLevel::Info: return "Info";
    case LogLevel::Warn: return "Warn";
    case LogLevel::Error: return "Error";
  }
  return "Info";
}

LogLevel current_log_level() { return static_cast<LogLevel>(g_level.load(std::memory_order_relaxed)); }

void store_log_level(LogLevel level) { g_level.store(static_cast<std::uint8_t>(level), std::memory_order_relaxed); }

void apply_configured_log_level(const std::optional<std::string>& word) {
  if (!word) return;
  if (auto level = parse_log_level(*word)) store_log_level(*level);
}

bool log_level_filter(spdlog::level::level_enum level) {
  // spdlog's trace..err share the order and values of LogLevel; critical counts as error.
  return level != spdlog::level::off &&
         static_cast<int>(level) >= static_cast<int>(g_level.load(std::memory_order_relaxed));
}

std::shared_ptr<spdlog::logger> log_target(std::string_view target) {
  std::lock_guard g(loggers_mutex());
  const std::string name(target);
  if (auto existing = spdlog::get(name)) return existing;
  auto logger = std::make_shared<spdlog::logger>(name, hub());
  logger->set_level(spdlog::level::trace);
  try {
    spdlog::register_logger(logger);
  } catch (const spdlog::spdlog_ex&) {
    // Registered meanwhile by someone else under the same name: use that one.
    if (auto other = spdlog::get(name)) return other;
  }
  return logger;
}

std::expected<void, std::string> init_logging(const LogOutputs& outputs) {
  std::filesystem::path dir = outputs.logs_dir;
  std::optional<std::string> no_folder;
  if (dir.empty()) {
    auto resolved = logs_dir();
    if (resolved)
      dir = *resolved;
    else
      no_folder = resolved.error();
  } else if (!ensure_dir(dir)) {
    return std::unexpected(std::string("Failed to get logs directory"));
  }
  // A log file that cannot be opened (a read-only or full data folder, a logs folder that is not
  // the user's and cannot be moved aside) does not stop the program: the log goes to the console
  // alone, and nothing is written elsewhere instead.
  auto file = no_folder ? std::expected<std::shared_ptr<RollingFileSink>, std::string>(std::unexpected(*no_folder))
                        : RollingFileSink::open(dir / "pelzan.log");

  std::vector<spdlog::sink_ptr> sinks;
  if (outputs.console) {
    std::string directives;
    if (outputs.console_filter) {
      directives = *outputs.console_filter;
    } else if (const char* env = std::getenv("SPDLOG_LEVEL")) {
      directives = env;
    }
    sinks.push_back(std::make_shared<ConsoleSink>(ConsoleFilter::parse(trim(directives))));
  }
  if (file) sinks.push_back(*file);
  hub()->set_sinks(std::move(sinks));
  hub()->set_level(spdlog::level::trace);
  spdlog::set_default_logger(log_target("pelzan"));
  if (!file) {
    // Said once per cause, however often the outputs are installed.
    static std::mutex said_mutex;
    static std::string said;
    const std::string line =
        no_folder ? fmt::format("the logs folder cannot be used ({}); the log goes to the console only", *no_folder)
                  : fmt::format("{} cannot be opened ({}); the log goes to the console only",
                                (dir / "pelzan.log").string(), file.error());
    bool say = false;
    {
      std::lock_guard g(said_mutex);
      if (said != line) {
        said = line;
        say = true;
      }
    }
    if (say) log_target("pelzan::log_settings")->warn("[Log] {}", line);
  }
  return {};
}

void shutdown_logging() {
  hub()->flush();
  hub()->set_sinks({});
}

spdlog::level::level_enum console_threshold(std::string_view directives, std::string_view target) {
  return ConsoleFilter::parse(trim(directives)).threshold(target);
}

std::string format_log_line(std::chrono::system_clock::time_point time, std::string_view target,
                            spdlog::level::level_enum level, std::string_view message) {
  const std::time_t t = std::chrono::system_clock::to_time_t(time);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char stamp[96];
  std::snprintf(stamp, sizeof stamp, "[%04d-%02d-%02d][%02d:%02d:%02d]", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string line;
  const std::string_view lvl = upper_level_name(level);
  line.reserve(std::strlen(stamp) + target.size() + lvl.size() + message.size() + 6);
  line += stamp;
  line += '[';
  line += target;
  line += "][";
  line += lvl;
  line += "] ";
  line += message;
  return line;
}

std::string get_log_level() { return std::string(log_level_word(current_log_level())); }

std::expected<void, std::string> set_log_level(const std::string& level) {
  const auto parsed = parse_log_level(level);
  if (!parsed) return std::unexpected(fmt::format("Invalid log level: {}", level));
  store_log_level(*parsed);
  settings_log()->info("[set_log_level] Log level changed to: {}", log_level_name(*parsed));

  auto dir = user_data_dir();
  if (!dir) return std::unexpected(dir.error());
  const std::filesystem::path path = *dir / "config.json";
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::status(path, ec))) return {};

  auto text = read_whole_file(path);
  if (!text) return std::unexpected(fmt::format("Failed to read config: {}", text.error()));

  nlohmann::ordered_json doc;
  try {
    doc = nlohmann::ordered_json::parse(*text);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(fmt::format("Failed to parse config: {}", e.what()));
  }
  // Only an object can take the key; anything else is left as it is.
  if (!doc.is_object()) return std::unexpected(std::string("Failed to parse config: not a JSON object"));
  doc["logLevel"] = level;

  ConfigFileSecretsHook hook;
  {
    std::lock_guard g(hook_mutex());
    hook = secrets_hook();
  }
  if (hook) {
    if (auto moved = hook(doc); !moved) return std::unexpected(moved.error());
  }

  std::string out;
  try {
    out = doc.dump(2);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(fmt::format("Failed to serialize config: {}", e.what()));
  }
  if (auto written = replace_file(path, out); !written) {
    return std::unexpected(fmt::format("Failed to write config: {}", written.error()));
  }
  return {};
}

std::string escape_log_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\u{{{:x}}}", c);
      continue;
    }
    // C1 controls (U+0080..U+009F) and the Unicode line and paragraph separators.
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto d = static_cast<unsigned char>(text[i + 1]);
      if (d >= 0x80 && d <= 0x9F) {
        out += fmt::format("\\u{{{:x}}}", d);
        ++i;
        continue;
      }
    }
    if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80) {
      const auto d = static_cast<unsigned char>(text[i + 2]);
      if (d == 0xA8 || d == 0xA9) {
        out += d == 0xA8 ? "\\u{2028}" : "\\u{2029}";
        i += 2;
        continue;
      }
    }
    out.push_back(static_cast<char>(c));
  }
  return out;
}

std::expected<void, std::string> log_from_frontend(const std::string& level, const std::string& message) {
  const std::string text = escape_log_text(message);
  const auto& log = settings_log();
  if (level == "error") {
    log->error("{}", text);
  } else if (level == "warn") {
    log->warn("{}", text);
  } else if (level == "info") {
    log->info("{}", text);
  } else if (level == "debug") {
    log->debug("{}", text);
  } else if (level == "trace") {
    log->trace("{}", text);
  } else {
    log->info("[{}] {}", escape_log_text(level), text);
  }
  return {};
}

void set_config_file_secrets_hook(ConfigFileSecretsHook hook) {
  std::lock_guard g(hook_mutex());
  secrets_hook() = std::move(hook);
}

}  // namespace pelzan::config
