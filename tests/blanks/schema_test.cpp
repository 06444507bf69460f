#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "blanks/schema.hpp"

namespace pelzan::blanks {
namespace {

using njson = nlohmann::json;

bool has_key_anywhere(const njson& v, const std::string& key) {
  if (v.is_object()) {
    for (auto& [k, sub] : v.items()) {
      if (k == key && k != "properties") return true;
      if (has_key_anywhere(sub, key)) return true;
    }
  } else if (v.is_array()) {
    for (const auto& e : v)
      if (has_key_anywhere(e, key)) return true;
  }
  return false;
}

TEST(BlankSchema, TheDocumentHasItsSixteenDefinitionsInOrder) {
  // Order as written in the constant text, read with an order-keeping parser.
  const auto doc = nlohmann::ordered_json::parse(blank_schema_text());
  std::vector<std::string> names;
  for (auto& [k, v] : doc.at("$defs").items()) names.push_back(k);
  EXPECT_EQ(names, (std::vector<std::string>{"Segment", "TextSegment", "BlankSegment", "Cond", "Blank", "UiNode", "Group",
                                             "When", "Choice", "Chips", "Slider", "Grid2d", "Respeak", "Date", "Stepper",
                                             "Text"}));
  EXPECT_EQ(doc.at("$id").get<std::string>().find(".invalid/schema/blank-response.v1.json") != std::string::npos, true);
  EXPECT_EQ(doc.at("x-limits").dump(), R"({"maxBlanks":3,"maxUiDepth":3,"maxLeavesPerBlank":4,"labelMaxChars":24})");
  EXPECT_EQ(doc.at("$defs").at("Stepper").at("description"), "数量：\u2212 值 +");
}

TEST(BlankSchema, ScenarioOneIsNarrowedToCorrection) {
  const njson loose = build_blanks_json_schema(1, false);
  for (const char* key : {"$schema", "$id", "title", "description", "x-limits"}) EXPECT_FALSE(loose.contains(key)) << key;
  const auto& defs = loose.at("$defs");
  for (const char* gone : {"Date", "Chips", "Slider", "Grid2d", "Stepper"}) EXPECT_FALSE(defs.contains(gone)) << gone;
  EXPECT_EQ(defs.at("UiNode").at("anyOf").size(), 5u);
  EXPECT_EQ(defs.at("UiNode").at("anyOf")[3].at("$ref"), "#/$defs/Respeak");
  EXPECT_EQ(defs.at("Blank").at("properties").at("kind").at("enum"), njson::array({"fix"}));
  EXPECT_FALSE(defs.at("Blank").at("properties").contains("rewrite"));
  EXPECT_EQ(defs.at("Choice").at("properties").at("options").at("maxItems"), 6);
  EXPECT_TRUE(defs.at("Blank").contains("description"));

  const njson strict = build_blanks_json_schema(1, true);
  const auto& blank = strict.at("$defs").at("Blank");
  EXPECT_EQ(blank.at("required"), njson::array({"id", "kind", "label", "template", "type", "ui", "unsure"}));
  EXPECT_EQ(blank.at("properties").at("unsure"),
            njson::parse(R"({"anyOf":[{"type":"boolean"},{"type":"null"}]})"));
  EXPECT_EQ(blank.at("properties").at("type").at("anyOf")[1], njson::parse(R"({"type":"null"})"));
  EXPECT_FALSE(has_key_anywhere(strict, "description"));
  EXPECT_FALSE(strict.at("$defs").contains("Date"));
}

TEST(BlankSchema, ScenariosThreeTwoAndTheRest) {
  const njson strict = build_blanks_json_schema(3, true);
  const auto& defs = strict.at("$defs");
  EXPECT_EQ(defs.at("Group").at("properties").at("title").at("anyOf")[1], njson::parse(R"({"type":"null"})"));
  EXPECT_EQ(defs.at("Group").at("required"), njson::array({"children", "layout", "title", "type"}));
  EXPECT_EQ(defs.at("Chips").at("properties").at("max").at("anyOf")[0], njson::parse(R"({"type":"integer"})"));
  EXPECT_FALSE(defs.at("Choice").at("properties").at("options").contains("maxItems"));
  EXPECT_EQ(strict.at("required"), njson::array({"segments"}));
  EXPECT_EQ(strict.at("additionalProperties"), false);

  const njson compact = build_blanks_json_schema(2, true);
  EXPECT_EQ(compact.at("required"), njson::array({"n", "t"}));
  EXPECT_EQ(compact.at("properties").at("n").at("anyOf")[1], njson::parse(R"({"type":"null"})"));
  EXPECT_EQ(build_blanks_json_schema(2, false).at("required"), njson::array({"t"}));

  for (bool s : {false, true}) {
    EXPECT_EQ(build_blanks_json_schema(0, s), build_blanks_json_schema(3, s));
    EXPECT_EQ(build_blanks_json_schema(4, s), build_blanks_json_schema(3, s));
  }
}

TEST(BlankSchema, MakeStrictFollowsItsRules) {
  njson s = njson::parse(R"({
    "type": "object", "required": ["a", 7],
    "properties": {
      "a": {"type": "string", "maxLength": 3},
      "b": {"type": "object", "description": "d", "properties": {"c": {"type": "number", "minimum": 1}}},
      "description": {"type": "string"},
      "minimum": {"type": "number"}
    },
    "$defs": {"X": {"anyOf": [{"type": "array", "items": {"properties": {"z": {}}}, "minItems": 1}]}},
    "items": {"properties": "not an object", "maxItems": 2}
  })");
  make_strict_schema(s);
  EXPECT_EQ(s.at("required"), njson::array({"a", "b", "description", "minimum"}));
  EXPECT_EQ(s.at("properties").at("a"), njson::parse(R"({"type":"string"})"));
  EXPECT_EQ(s.at("properties").at("b"),
            njson::parse(R"({"anyOf":[{"type":"object","properties":{"c":{"anyOf":[{"type":"number"},{"type":"null"}]}},"required":["c"],"additionalProperties":false},{"type":"null"}]})"));
  EXPECT_TRUE(s.at("properties").contains("description"));
  EXPECT_TRUE(s.at("properties").contains("minimum"));
  EXPECT_EQ(s.at("additionalProperties"), false);
  EXPECT_EQ(s.at("$defs").at("X"),
            njson::parse(R"({"anyOf":[{"type":"array","items":{"properties":{"z":{"anyOf":[{},{"type":"null"}]}},"required":["z"],"additionalProperties":false}}]})"));
  EXPECT_EQ(s.at("items"), njson::parse(R"({"properties":"not an object"})"));
  for (njson v : {njson("x"), njson(1), njson(true), njson(nullptr)}) {
    njson before = v;
    make_strict_schema(v);
    EXPECT_EQ(v, before);
  }
}

}  // namespace
}  // namespace pelzan::blanks
