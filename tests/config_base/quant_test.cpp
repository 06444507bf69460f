#include "config/quant.hpp"

#include <gtest/gtest.h>

using namespace pelzan::config;

namespace {

struct NameCase {
  const char* file;
  const char* base_id;
  std::optional<std::string> quant;
  std::optional<std::string> suffix;
};

TEST(ModelFileNames, WorkedTable) {
  const std::optional<std::string> none;
  const NameCase cases[] = {
      {"qwen3-asr-1.7b-Q5_K_M.gguf", "qwen3-asr-1.7b", "q5_k_m", "Q5_K_M"},
      {"sensevoice-small-Q8_0.gguf", "sensevoice-small", "q8_0", "Q8_0"},
      {"silero_vad_v6.2.1_16k.onnx", "silero_vad_v6.2.1_16k", none, none},
      {"model_f16.bin", "model", "f16", none},
      {"Model-Q4_K_M.GGUF", "model-q4_k_m.gguf", none, none},
      {"abc-q4_0-q8_0.gguf", "abc-q4_0", "q8_0", "q8_0"},
      // Edge cases.
      {".bin", "", none, none},
      {"NoSeparator.gguf", "noseparator", none, none},
      {"whisper-small-q5_1.gguf", "whisper-small-q5_1", none, none},  // q5_1 is no tag
      {"tiny-BF16", "tiny", "bf16", none},                            // no extension: whole name
      {"tiny-bf16.onnx", "tiny", "bf16", none},                       // suffix only for gguf/bin
      {"x-q3_k_l.bin", "x", "q3_k_l", "q3_k_l"},
      {"a_b-q4_k_s.gguf", "a_b", "q4_k_s", "q4_k_s"},
      {"m-Q4_K_M .gguf", "m-q4_k_m ", none, none},  // the blank keeps the tag from matching
      {"-f32.gguf", "", "f32", "f32"},
      {"ab", "ab", none, none},
  };
  for (const NameCase& c : cases) {
    EXPECT_EQ(model_base_id(c.file), c.base_id) << c.file;
    EXPECT_EQ(quant_from_filename(c.file), c.quant) << c.file;
    EXPECT_EQ(gguf_quant_suffix(c.file), c.suffix) << c.file;
  }
}

TEST(ModelFileNames, QuantTagsIgnoreCaseButNothingElse) {
  for (const char* tag : {"f32", "F16", "bf16", "Q8_0", "q8_0", "q6_k", "q5_0", "q4_0", "q2_k", "q5_k_m", "Q5_K_S",
                          "q4_k_m", "q4_k_s", "q3_k_m", "q3_k_l", "q3_k_s"}) {
    EXPECT_TRUE(is_quant_tag(tag)) << tag;
  }
  for (const char* text : {"q5_1", "q8_k", "int8", "q8_0 ", " q8_0", "", "q4", "q4_k", "f64", "q5-k-m"}) {
    EXPECT_FALSE(is_quant_tag(text)) << "'" << text << "'";
  }
}

TEST(ModelFileNames, LowerCasingFollowsUnicode) {
  EXPECT_EQ(model_base_id("Ärger-ΜΟΝΤΈΛΟ-Q8_0.gguf"), "ärger-μοντέλο");
  // The Kelvin sign lower-cases to an ASCII k, so this is a tag.
  EXPECT_TRUE(is_quant_tag("Q6_\u212A"));
  EXPECT_EQ(unicode_lower("İ"), "i\u0307");
  EXPECT_EQ(unicode_lower(std::string("a\xff" "B")), std::string("a\xff" "b"));  // invalid bytes kept
}

}  // namespace
