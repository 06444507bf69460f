// Model ids and quantisation tags read from model-file names, as in
// "qwen3-asr-1.7b-Q5_K_M.gguf" → id "qwen3-asr-1.7b", tag "q5_k_m". Pure text functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pelzan::config {

// True when the lower-cased text is one of the 15 known quantisation tags (f32, f16, bf16,
// q8_0, q6_k, q5_0, q4_0, q2_k, q5_k_m, q5_k_s, q4_k_m, q4_k_s, q3_k_m, q3_k_l, q3_k_s).
bool is_quant_tag(std::string_view text);

// The model id of a file name: the stem (the name without ".gguf", ".bin" or ".onnx") cut
// before the separator ("-" or "_") nearest to its end whose following text is a tag,
// lower-cased; the whole stem lower-cased when no tag ends it.
std::string model_base_id(std::string_view file_name);

// The tag that ends the stem, lower-cased, or nothing.
std::optional<std::string> quant_from_filename(std::string_view file_name);

// For names ending in ".gguf" or ".bin" only: the text after the last "-" of the stem when it
// is a tag, with its letter case unchanged, or nothing.
std::optional<std::string> gguf_quant_suffix(std::string_view file_name);

// Unicode lower-casing of UTF-8 text (bytes that are not valid UTF-8 are kept as they are).
std::string unicode_lower(std::string_view text);

}  // namespace pelzan::config
