#include "dictation/script_convert.hpp"

#include <opencc.h>
#include <spdlog/spdlog.h>

#include <cstdint>
#include <mutex>

#include "config/log_settings.hpp"

namespace pelzan::dictation {
namespace {

const std::shared_ptr<spdlog::logger>& log() {
  static const auto l = config::log_target("pelzan::commands::transcribe");
  return l;
}

// One OpenCC converter, opened once; absent when opening failed.
class Converter {
 public:
  Converter(const char* config, const char* ok_line, const char* failed_line)
      : config_(config), ok_line_(ok_line), failed_line_(failed_line) {}
  ~Converter() {
    if (handle_ != invalid()) opencc_close(handle_);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  std::optional<std::string> convert(std::string_view text) {
    std::call_once(once_, [this] {
      handle_ = opencc_open(config_);
      if (handle_ == invalid()) {
        const char* why = opencc_error();
        log()->info(fmt::runtime(failed_line_), why ? why : "unknown error");
      } else {
        log()->info(ok_line_);
      }
    });
    if (handle_ == invalid()) return std::nullopt;
    // Conversion of one text at a time on a shared converter: OpenCC's converter is read-only
    // after opening.
    char* out = opencc_convert_utf8(handle_, text.data(), text.size());
    if (out == nullptr) return std::nullopt;
    std::string result(out);
    opencc_convert_utf8_free(out);
    return result;
  }

 private:
  static opencc_t invalid() { return reinterpret_cast<opencc_t>(-1); }
  const char* config_;
  const char* ok_line_;
  const char* failed_line_;
  std::once_flag once_;
  opencc_t handle_ = invalid();
};

Converter& s2t() {
  static Converter c("s2t.json", "[OpenCC] S2t converter initialized successfully",
                     "[OpenCC] Failed to initialize S2t converter: {}");
  return c;
}
Converter& tw2sp() {
  static Converter c("tw2sp.json", "[OpenCC] Converter initialized successfully",
                     "[OpenCC] Failed to initialize converter: {}");
  return c;
}

}  // namespace

bool contains_chinese(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::uint32_t cp = 0;
    std::size_t len = 1;
    if (c < 0x80) {
      cp = c;
    } else if ((c & 0xE0) == 0xC0) {
      cp = c & 0x1F;
      len = 2;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F;
      len = 3;
    } else if ((c & 0xF8) == 0xF0) {
      cp = c & 0x07;
      len = 4;
    } else {
      ++i;
      continue;
    }
    if (i + len > s.size()) break;
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    if ((cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0x3400 && cp <= 0x4DBF) || (cp >= 0xF900 && cp <= 0xFAFF))
      return true;
    i += len;
  }
  return false;
}

ScriptDirection script_direction(std::string_view output_script) {
  return output_script == "zh-TW" ? ScriptDirection::SimplifiedToTraditional
                                  : ScriptDirection::TraditionalToSimplified;
}

std::optional<std::string> run_converter(ScriptDirection direction, std::string_view text) {
  return direction == ScriptDirection::SimplifiedToTraditional ? s2t().convert(text) : tw2sp().convert(text);
}

std::string convert_output_script(std::string text, std::string_view output_script) {
  if (!contains_chinese(text)) {
    log()->debug("[Transcribe] 文本不含中文，跳过转换");
    return text;
  }
  log()->info("[Transcribe] 输出文字设置: {}, 执行转换", output_script);
  const ScriptDirection direction = script_direction(output_script);
  if (direction == ScriptDirection::TraditionalToSimplified) log()->info("[Transcribe] 执行繁体转简体转换");
  if (auto converted = run_converter(direction, text)) return std::move(*converted);
  return text;
}

}  // namespace pelzan::dictation
