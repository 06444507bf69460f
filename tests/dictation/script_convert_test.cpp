// Script conversion of recognised text and the post-processing around it.
#include <gtest/gtest.h>

#include "dictation/recognition.hpp"
#include "dictation/script_convert.hpp"
#include "support.hpp"

namespace pelzan::dictation {
namespace {

TEST(ScriptConversion, Table) {
  struct Row {
    const char* text;
    const char* script;
    const char* expected;
  };
  const Row rows[] = {
      {"open the window 123, please!", "zh-TW", "open the window 123, please!"},  // no CJK: never converted
      {"open the window 123, please!", "zh-CN", "open the window 123, please!"},
      {"软件", "zh-TW", "軟件"},                    // only the exact "zh-TW" gives traditional
      {"Hello 简体中文", "zh-TW", "Hello 簡體中文"},  // a mixed text converts as a whole
      {"軟體", "zh-CN", "软件"},                    // Taiwan phrases to simplified
      {"軟體", "zh-tw", "软件"},                    // another letter case: simplified
      {"頭髮", "", "头发"},                          // empty: simplified
      {"頭髮", "ZH-TW", "头发"},
  };
  for (const Row& r : rows) EXPECT_EQ(convert_output_script(r.text, r.script), r.expected) << r.text << " / " << r.script;
  EXPECT_TRUE(contains_chinese("a\xe3\x90\x80"));   // U+3400
  EXPECT_TRUE(contains_chinese("\xef\xa4\x80"));    // U+F900
  EXPECT_FALSE(contains_chinese("\xe3\x80\x82 x"));  // U+3002, an ideographic full stop
}

TEST(ScriptConversion, PostProcessingConvertsSegmentsTooAndCorrectsOnlyTheText) {
  struct Recorder final : DictionaryCorrection {
    mutable std::vector<std::string> seen;
    std::string correct(std::string text, const config::UserDictionary&) const override {
      seen.push_back(text);
      return text + "!";
    }
  };
  Recorder recorder;
  config::UserDictionary dictionary;
  asr::RecognitionResult in{.text = "軟體 ok",
                            .language = std::nullopt,
                            .segments = {{"軟體", 0.5f, 1.0f}, {"ok", 1.0f, 1.5f}}};

  // Disabled, or enabled without entries: no correction.
  auto out = post_process_transcript(in, dictionary, "zh-CN", &recorder);
  EXPECT_EQ(out.text, "软件 ok");
  dictionary.enabled = true;
  out = post_process_transcript(in, dictionary, "zh-CN", &recorder);
  EXPECT_TRUE(recorder.seen.empty());

  dictionary.entries = {{"Pelzan", {"pelsan"}}};
  testsupport::LogCapture logs("pelzan::commands::transcribe", spdlog::level::trace);
  out = post_process_transcript(in, dictionary, "zh-CN", &recorder);
  EXPECT_EQ(out.text, "软件 ok!");
  EXPECT_EQ(recorder.seen, std::vector<std::string>{"软件 ok"});  // after the conversion
  ASSERT_EQ(out.segments.size(), 2u);
  EXPECT_EQ(out.segments[0], (asr::RecognitionSegment{"软件", 0.5f, 1.0f}));
  EXPECT_EQ(out.segments[1], (asr::RecognitionSegment{"ok", 1.0f, 1.5f}));
  EXPECT_FALSE(out.language.has_value());
  EXPECT_TRUE(logs.contains("[Transcribe] 应用用户词典后处理修正，词条数: 1"));
  EXPECT_TRUE(logs.contains("[Transcribe] 检测语言字段: unknown, 文本是否含中文: true, 输出文字: zh-CN"));
}

}  // namespace
}  // namespace pelzan::dictation
