#include "dictation/script_convert.hpp"

#include <opencc.h>
#include <spdlog/spdlog.h>

#include <cstdint>
#include <mutex>

#include "dictation/log.hpp"
#include "text/text.hpp"

namespace pelzan::dictation {
OpenccConverter::OpenccConverter(std::string config, std::string ok_line, std::string failed_line)
    : config_(std::move(config)), ok_line_(std::move(ok_line)), failed_line_(std::move(failed_line)) {}

OpenccConverter::~OpenccConverter() {
  if (handle_ != nullptr) opencc_close(static_cast<opencc_t>(handle_));
}

std::optional<std::string> OpenccConverter::convert(std::string_view text) {
  std::call_once(once_, [this] {
    const opencc_t h = opencc_open(config_.c_str());
    if (h == reinterpret_cast<opencc_t>(-1)) {
      const char* why = opencc_error();
      transcribe_log()->info(fmt::runtime(failed_line_), why ? why : "unknown error");
    } else {
      handle_ = h;
      transcribe_log()->info(ok_line_);
    }
  });
  if (handle_ == nullptr) return std::nullopt;
  // One text at a time on a shared converter: OpenCC's converter is read-only after opening.
  char* out = opencc_convert_utf8(static_cast<opencc_t>(handle_), text.data(), text.size());
  if (out == nullptr) return std::nullopt;
  std::string result(out);
  opencc_convert_utf8_free(out);
  return result;
}

namespace {

OpenccConverter& s2t() {
  static OpenccConverter c("s2t.json", "[OpenCC] S2t converter initialized successfully",
                     "[OpenCC] Failed to initialize S2t converter: {}");
  return c;
}
OpenccConverter& tw2sp() {
  static OpenccConverter c("tw2sp.json", "[OpenCC] Converter initialized successfully",
                     "[OpenCC] Failed to initialize converter: {}");
  return c;
}

}  // namespace

bool contains_chinese(std::string_view s) { return text::contains_cjk_ideograph(s); }

ScriptDirection script_direction(std::string_view output_script) {
  return output_script == "zh-TW" ? ScriptDirection::SimplifiedToTraditional
                                  : ScriptDirection::TraditionalToSimplified;
}

std::optional<std::string> run_converter(ScriptDirection direction, std::string_view text) {
  return direction == ScriptDirection::SimplifiedToTraditional ? s2t().convert(text) : tw2sp().convert(text);
}

std::string convert_output_script(std::string text, std::string_view output_script) {
  if (!contains_chinese(text)) {
    transcribe_log()->debug("[Transcribe] 文本不含中文，跳过转换");
    return text;
  }
  transcribe_log()->info("[Transcribe] 输出文字设置: {}, 执行转换", output_script);
  const ScriptDirection direction = script_direction(output_script);
  if (direction == ScriptDirection::TraditionalToSimplified) transcribe_log()->info("[Transcribe] 执行繁体转简体转换");
  if (auto converted = run_converter(direction, text)) return std::move(*converted);
  return text;
}

}  // namespace pelzan::dictation
