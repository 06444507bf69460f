// Reading records: the rules every record of the program follows, proven on a small test
// record and on the shared argument records.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/json/codec.hpp"
#include "core/json/nesting.hpp"
#include "records/shared.hpp"
#include "twin/records.hpp"

namespace pj = pelzan::json;
using pelzan::twin::ContextEdge;
using pelzan::twin::ContextEntity;
using pelzan::records::DictationHint;
using pelzan::records::FfShowArgs;
using pelzan::records::TranscribeRequest;

namespace {

struct Probe {
  std::string name;
  std::uint32_t count = 7;
  std::optional<std::string> note;
  float gain = 0.5f;
  std::vector<std::string> tags;
};

}  // namespace

template <>
struct pelzan::json::Record<Probe> {
  static constexpr std::string_view name = "Probe";
  static constexpr auto fields = std::make_tuple(field("name", &Probe::name), field("count", &Probe::count).defaulted(),
                                                 field("note", &Probe::note).optional().skip_if_none(),
                                                 field("gain", &Probe::gain).defaulted(),
                                                 field("tags", &Probe::tags).defaulted().skip_if_empty());
};

namespace {

// Reads through both readers; they must agree on success and on the message.
template <class T>
pj::Result<T> read_both(const std::string& text) {
  auto from_text = pj::from_text<T>(text);
  auto parsed = nlohmann::json::parse(text, nullptr, false);
  if (!parsed.is_discarded()) {
    auto from_value = pj::from_value<T>(parsed);
    EXPECT_EQ(from_text.has_value(), from_value.has_value()) << text;
    if (!from_text && !from_value) {
      EXPECT_EQ(from_text.error().message, from_value.error().message) << text;
    }
  }
  return from_text;
}

struct Case {
  const char* json;
  const char* error;  // nullptr: reads
};

TEST(JsonReader, ProbeTable) {
  const Case cases[] = {
      {R"({"name":"a"})", nullptr},
      {R"({"name":"a","unknown":{"x":[1,2]}})", nullptr},
      {R"({"count":3})", "missing field `name`"},
      {R"({"name":null})", "invalid type: null, expected a string"},
      {R"({"Name":"a"})", "missing field `name`"},
      {R"({"name":"a","count":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"name":"a","count":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"name":"a","count":2.5})", "invalid type: floating point `2.5`, expected u32"},
      {R"({"name":"a","count":1e3})", "invalid type: floating point `1000.0`, expected u32"},
      {R"({"name":"a","count":"3"})", "invalid type: string \"3\", expected u32"},
      {R"({"name":"a","note":null})", nullptr},
      {R"({"name":"a","note":5})", "invalid type: integer `5`, expected a string"},
      {R"({"name":"a","tags":{}})", "invalid type: map, expected a sequence"},
      {R"({"name":"a","tags":["x",true]})", "invalid type: boolean `true`, expected a string"},
      {R"({"name":"a","gain":1e39})", "invalid value: floating point `1e39`, expected f32"},
      {R"("a")", "invalid type: string \"a\", expected struct Probe"},
      // An optional field without a default still needs its value in the array form.
      // ... and the error names the position of that value (defaults before it are filled).
      {R"(["a"])", "invalid length 2, expected struct Probe with 5 elements"},
      {R"(["a",1,null])", nullptr},
      {R"([])", "invalid length 0, expected struct Probe with 5 elements"},
      {R"(["a",1,null,0.5,[],1])", "invalid length 6, expected fewer elements in array"},
      {R"([1])", "invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) {
    auto r = read_both<Probe>(c.json);
    if (c.error == nullptr) {
      EXPECT_TRUE(r.has_value()) << c.json << ": " << (r ? "" : r.error().text());
    } else {
      ASSERT_FALSE(r.has_value()) << c.json;
      EXPECT_EQ(r.error().message, c.error) << c.json;
    }
  }
}

TEST(JsonReader, DefaultsAndOptionalAbsence) {
  auto r = pj::from_text<Probe>(R"({"name":"a","note":null})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->count, 7u);
  EXPECT_FALSE(r->note.has_value());
  EXPECT_FLOAT_EQ(r->gain, 0.5f);
  auto e = pj::from_text<Probe>(R"({"name":"a","note":""})");
  ASSERT_TRUE(e);
  ASSERT_TRUE(e->note.has_value());  // an empty text is present, not absent
  EXPECT_EQ(*e->note, "");
}

TEST(JsonReader, DuplicatesOnlyRefusedFromText) {
  auto t = pj::from_text<Probe>(R"({"name":"a","name":"b"})");
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message, "duplicate field `name`");
  // An unknown key given twice is skipped like any unknown key.
  EXPECT_TRUE(pj::from_text<Probe>(R"({"name":"a","x":1,"x":2})"));
}

TEST(JsonReader, WrongValueBeforeMissingKeyAndSortedParsedOrder) {
  // Text: keys in the order written. The value of "count" fails before "name" is missed.
  auto t = pj::from_text<Probe>(R"({"count":"x"})");
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message, "invalid type: string \"x\", expected u32");
  // Parsed values present keys sorted by bytes: "count" before "tags" whatever the text.
  auto v = pj::from_value<Probe>(nlohmann::json::parse(R"({"tags":1,"count":"x","name":"a"})"));
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message, "invalid type: string \"x\", expected u32");
}

TEST(JsonReader, TextErrorsCarryPositions) {
  auto r = pj::from_text<Probe>("{\n  \"name\": 5\n}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "invalid type: integer `5`, expected a string at line 2 column 11");
  auto m = pj::from_text<Probe>("{\n  \"count\": 1\n}");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().text(), "missing field `name` at line 3 column 1");
  auto s = pj::from_text<Probe>("{\"name\": \"a\",}");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "trailing comma at line 1 column 14");
  EXPECT_EQ(pj::from_text<Probe>("").error().text(), "EOF while parsing a value at line 1 column 0");
  EXPECT_EQ(pj::from_text<Probe>("{\"name\":\"a\"} x").error().text(), "trailing characters at line 1 column 14");
}

TEST(JsonReader, HostileTextNeverCrashes) {
  const char* inputs[] = {"{", "[", "\"", "\"\\u", "\"\\ud800\"", "\"\xff\"", "-", "01", "1.", "1e", "nul", "[1,]",
                          "{\"a\" 1}", "{1:2}", "\x00", "[[[[[[[[[["};
  for (const char* in : inputs) EXPECT_FALSE(pj::from_text<Probe>(in)) << in;
  std::string deep(100000, '[');
  EXPECT_FALSE(pj::from_text<Probe>(deep));
}

// What outside senders' JSON may nest: 128 levels of arrays and objects; brackets inside
// strings (escaped quotes included) do not count.
TEST(JsonNesting, OutsideTextNestsAtMost128Levels) {
  const auto levels = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  const struct {
    std::string text;
    std::optional<std::size_t> too_deep_at;
  } cases[] = {
      {levels(128), std::nullopt},
      {levels(129), 128},
      {"{\"a\":" + levels(128) + "}", 132},
      {"[\"" + std::string(1000, '[') + "\\\"\"]", std::nullopt},
      {"]]]]" + levels(128), std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(pj::too_deep_at(c.text), c.too_deep_at) << c.text.substr(0, 40);

  EXPECT_EQ(pj::parse_outside(levels(128)).size(), 1u);
  EXPECT_THROW(pj::parse_outside(levels(200000)), nlohmann::json::parse_error);
  EXPECT_THROW(pj::parse_outside("{"), nlohmann::json::parse_error);
  EXPECT_TRUE(pj::parse_outside_or_discarded<nlohmann::ordered_json>(levels(129)).is_discarded());
  EXPECT_TRUE(pj::parse_outside_or_discarded("nul").is_discarded());
  EXPECT_EQ(pj::parse_outside_or_discarded("{\"a\":[1]}")["a"][0], 1);
}

TEST(JsonReader, WordEnumerations) {
  using pelzan::records::RecordStatus;
  EXPECT_EQ(*pj::from_text<RecordStatus>("\"ready\""), RecordStatus::Ready);
  auto r = pj::from_text<RecordStatus>("\"READY\"");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "unknown variant `READY`, expected one of `recording`, `transcribing`, `summarizing`, `ready`, `failed`, "
            "`empty`");
  using pelzan::records::LlmProviderType;
  EXPECT_EQ(pj::from_text<LlmProviderType>("\"OpenAI\"").error().message,
            "unknown variant `OpenAI`, expected one of `ollama`, `openai`, `deepseek`, `gemini`, `custom`");
  EXPECT_EQ(pj::to_text(pelzan::records::ItemKind::Reminder), "\"reminder\"");
}

TEST(SharedArguments, TranscribeRequest) {
  auto a = read_both<TranscribeRequest>(R"({"sceneId":"s","audioPath":"/a.wav"})");
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->language || a->translate || a->initial_prompt);
  EXPECT_TRUE(read_both<TranscribeRequest>(
      R"({"sceneId":"s","audioPath":"p","language":null,"translate":null,"initialPrompt":null})"));
  EXPECT_EQ(read_both<TranscribeRequest>(R"({"sceneId":"s"})").error().message, "missing field `audioPath`");
  EXPECT_EQ(read_both<TranscribeRequest>(R"({})").error().message, "missing field `sceneId`");
  EXPECT_EQ(read_both<TranscribeRequest>(R"({"sceneId":"s","audioPath":"p","translate":"yes"})").error().message,
            "invalid type: string \"yes\", expected a boolean");
  EXPECT_EQ(read_both<TranscribeRequest>(R"(["s","p"])").error().message,
            "invalid length 2, expected struct TranscribeRequest with 5 elements");
  EXPECT_TRUE(read_both<TranscribeRequest>(R"(["s","p",null,true,null])"));
  // No aliases: snake_case is just an unknown key.
  EXPECT_EQ(read_both<TranscribeRequest>(R"({"scene_id":"s","audioPath":"p"})").error().message,
            "missing field `sceneId`");
}

TEST(SharedArguments, FfShowArgsAndScenes) {
  auto a = read_both<FfShowArgs>(R"({"sceneId":"s","scenes":[{"id":"1","name":"n"}]})");
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->jev_managed);
  ASSERT_EQ(a->scenes.size(), 1u);
  EXPECT_EQ(a->scenes[0].prompt_type, "");
  EXPECT_FALSE(a->scenes[0].custom);
  EXPECT_EQ(read_both<FfShowArgs>(R"({"sceneId":"s","scenes":null})").error().message,
            "invalid type: null, expected a sequence");
  EXPECT_EQ(read_both<FfShowArgs>(R"({"sceneId":"s","scenes":{}})").error().message,
            "invalid type: map, expected a sequence");
  EXPECT_TRUE(read_both<FfShowArgs>(R"([true,"s",[]])"));
  EXPECT_EQ(read_both<FfShowArgs>(R"(["s",[]])").error().message, "invalid type: string \"s\", expected a boolean");
  EXPECT_EQ(read_both<FfShowArgs>(R"(7)").error().message, "invalid type: integer `7`, expected struct FfShowArgs");
  EXPECT_EQ(read_both<FfShowArgs>(R"([true,"s",[["1"]]])").error().message,
            "invalid length 1, expected struct FfScene with 4 elements");
}

TEST(SharedArguments, HintCondEntityEdge) {
  EXPECT_FALSE(read_both<DictationHint>(R"({"heard":"h","options":[],"excerpt":null})")->excerpt);
  EXPECT_EQ(read_both<DictationHint>(R"(["h",[]])").error().message,
            "invalid length 2, expected struct DictationHint with 3 elements");

  auto c = read_both<pelzan::records::Cond>(R"({"field":"f","equals":null})");
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->equals.is_null());
  EXPECT_EQ(read_both<pelzan::records::Cond>(R"({"field":"f"})").error().message, "missing field `equals`");

  auto e = read_both<ContextEdge>(R"(["a","b","c","d"])");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->fact, "");
  EXPECT_FALSE(e->invalid_at || e->superseded_by);
  EXPECT_FLOAT_EQ(e->confidence, 0.9f);
  EXPECT_EQ(read_both<ContextEdge>(R"(["a","b","c"])").error().message,
            "invalid length 3, expected struct ContextEdge with 9 elements");

  EXPECT_EQ(read_both<ContextEntity>(R"({"id":"i","name":"n","kind":"k"})")->mentions, 0u);
  EXPECT_EQ(read_both<ContextEntity>(R"({"id":"i","name":"n","kind":"k","mentions":-1})").error().message,
            "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(read_both<ContextEntity>(R"({"id":"i","name":"n","kind":"k","mentions":2.5})").error().message,
            "invalid type: floating point `2.5`, expected u32");
}

TEST(SharedArguments, CatalogRootFromText) {
  using Root = pelzan::records::CatalogRoot<std::string>;
  EXPECT_EQ(pj::from_text<Root>(R"({"models":["a"],"version":2})")->models.size(), 1u);
  EXPECT_EQ(pj::from_text<Root>(R"({"models":[],"models":[]})").error().message, "duplicate field `models`");
  EXPECT_EQ(pj::from_text<Root>(R"({})").error().message, "missing field `models`");
  EXPECT_EQ(pj::from_text<Root>(R"([])").error().message, "invalid length 0, expected struct CatalogRoot with 1 element");
}

TEST(SharedRecords, TrayLabels) {
  using pelzan::records::TrayLabels;
  auto t = read_both<TrayLabels>(R"({"show":"S","settings":"T","recorder":"R","hide":"H","quit":"Q","x":[]})");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->skills, "Skills\u2026");
  EXPECT_EQ(read_both<TrayLabels>(R"({"show":"S","settings":"T","recorder":"R","hide":"H"})").error().message,
            "missing field `quit`");
}

}  // namespace
