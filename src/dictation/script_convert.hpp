// Chinese script conversion of recognised text: simplified to traditional ("s2t.json") when
// the output script is exactly "zh-TW", otherwise traditional (Taiwan phrases included) to
// simplified ("tw2sp.json"). A text without a CJK ideograph is never converted. Both OpenCC
// converters are created once per process on first use; one that could not be created stays
// absent and leaves text unchanged. Log target "pelzan::commands::transcribe".
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace pelzan::dictation {

// At least one character in U+4E00–U+9FFF, U+3400–U+4DBF or U+F900–U+FAFF.
bool contains_chinese(std::string_view utf8);

// One OpenCC converter from a configuration file ("s2t.json"), opened on the first conversion
// (concurrent first uses wait for the one opening, which logs `ok_line` or `failed_line` with
// the cause) and shared read-only afterwards. One that could not be opened stays absent.
class OpenccConverter {
 public:
  OpenccConverter(std::string config, std::string ok_line, std::string failed_line);
  ~OpenccConverter();
  OpenccConverter(const OpenccConverter&) = delete;
  OpenccConverter& operator=(const OpenccConverter&) = delete;

  // The converted text; nothing when the converter is absent.
  std::optional<std::string> convert(std::string_view text);

 private:
  std::string config_;
  std::string ok_line_;
  std::string failed_line_;
  std::once_flag once_;
  void* handle_ = nullptr;
};

enum class ScriptDirection { SimplifiedToTraditional, TraditionalToSimplified };

// "zh-TW" exactly: simplified to traditional; anything else (other letter case, empty, zh-CN):
// traditional to simplified.
ScriptDirection script_direction(std::string_view output_script);

// The text through the process-wide converter of `direction`; nothing when that converter
// could not be created.
std::optional<std::string> run_converter(ScriptDirection direction, std::string_view text);

// The rule applied to every recognised text and segment, with its log lines.
std::string convert_output_script(std::string text, std::string_view output_script);

}  // namespace pelzan::dictation
