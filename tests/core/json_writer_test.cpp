// Writing: the number texts, the compact and pretty forms, and the fixed answers.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>

#include "core/json/codec.hpp"
#include "records/shared.hpp"
#include "twin/records.hpp"

namespace pj = pelzan::json;

namespace {

TEST(JsonWriter, FloatTexts) {
  struct {
    float value;
    const char* text;
  } cases[] = {
      {0.7f, "0.7"},     {0.1f, "0.1"},   {0.13f, "0.13"}, {1.0f, "1.0"},      {1e20f, "1e20"},
      {-2.5f, "-2.5"},   {1e-7f, "1e-7"}, {100.0f, "100.0"}, {0.00001f, "0.00001"}, {123456.7f, "123456.7"},
      {std::numeric_limits<float>::infinity(), "null"}, {std::nanf(""), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(pj::format_f32(c.value), c.text) << c.value;
  EXPECT_EQ(pj::format_f64(1.5), "1.5");
  EXPECT_EQ(pj::format_f64(0.7), "0.7");
  EXPECT_EQ(pj::format_f64(1e16), "1e16");
}

TEST(JsonWriter, EveryWrittenFloatReadsBackBitForBit) {
  std::mt19937 rng(42);
  std::uniform_int_distribution<std::uint32_t> bits;
  int checked = 0;
  while (checked < 20000) {
    float f = std::bit_cast<float>(bits(rng));
    if (!std::isfinite(f)) continue;
    ++checked;
    auto text = pj::format_f32(f);
    auto back = pj::from_text<float>(text);
    ASSERT_TRUE(back) << text;
    ASSERT_EQ(std::bit_cast<std::uint32_t>(*back), std::bit_cast<std::uint32_t>(f)) << text;
  }
  for (float f : {0.7f, 0.1f, 0.13f, 1.0f, 1e20f, std::numeric_limits<float>::max(),
                  std::numeric_limits<float>::denorm_min()}) {
    auto back = pj::from_text<float>(pj::format_f32(f));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, f);
  }
}

TEST(JsonWriter, StringsEscapeOnlyWhatJsonNeeds) {
  EXPECT_EQ(pj::quote_json("a\"b\\c\n\x01/é"), "\"a\\\"b\\\\c\\n\\u0001/é\"");
}

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TEST(JsonWriter, PrettyFormMatchesGolden) {
  pelzan::records::MicrophoneList list;
  list.devices = {{"Built-in \"Mic\"", true}, {"USB", false}};
  list.selected = "USB";
  list.selected_available = true;
  list.effective = "USB";
  pj::Writer w(pj::Style::Pretty);
  w.begin_object();
  w.key("list");
  pj::write(w, list);
  w.key("emptyList");
  w.begin_array();
  w.end_array();
  w.key("emptyMap");
  w.begin_object();
  w.end_object();
  w.key("nested");
  w.begin_array();
  w.begin_object();
  w.key("x");
  w.f32(0.7f);
  w.end_object();
  w.end_array();
  w.end_object();
  EXPECT_EQ(w.str() + "\n", read_file(std::string(PELZAN_TEST_DATA_DIR) + "/core/pretty.golden.json"));
}

TEST(SharedAnswers, ExactTexts) {
  EXPECT_EQ(pj::to_text(pelzan::records::native_status_here()),
            R"({"supported":false,"calendar":"unsupported","reminders":"unsupported","location":"unsupported","locationServices":false})");
  EXPECT_EQ(pj::to_text(pelzan::records::HistoryRetentionResult{}), R"({"days":null,"removed":0})");
  EXPECT_EQ(pj::to_text(pelzan::records::HistoryRetentionResult{30, 4}), R"({"days":30,"removed":4})");
  EXPECT_EQ(pj::to_text(pelzan::records::TermSuggestion{}), "null");
  EXPECT_EQ(pj::to_text(pelzan::records::TermSuggestion{{"a", "b"}}), R"({"wrong":"a","right":"b"})");
  EXPECT_EQ(pj::to_text(pelzan::records::MicrophoneList{}),
            R"({"devices":[],"selected":"","selectedAvailable":false,"effective":""})");
  EXPECT_EQ(pj::to_text(std::optional<pelzan::records::RecordingFailure>{}), "null");
  EXPECT_EQ(pj::to_text(std::optional{pelzan::records::RecordingFailure::Timeout}), "\"timeout\"");
  pj::Writer w;
  pelzan::records::write_audio_duration(w, 1.5);
  pelzan::records::write_audio_duration(w, std::numeric_limits<double>::infinity());
  EXPECT_EQ(w.str(), "1.5null");
}

TEST(SharedAnswers, RecordRoundTrip) {
  pelzan::twin::ContextEdge e{"i", "s", "r", "d", "f", "v", std::nullopt, "x", 0.7f};
  auto text = pj::to_text(e);
  EXPECT_EQ(text,
            R"({"id":"i","srcId":"s","rel":"r","dstId":"d","fact":"f","validAt":"v","invalidAt":null,"supersededBy":"x","confidence":0.7})");
  auto back = pj::from_text<pelzan::twin::ContextEdge>(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(pj::to_text(*back), text);
}

}  // namespace
