#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>
#include <string>

#include "blanks/records.hpp"
#include "blanks/values.hpp"

namespace pelzan::blanks {
namespace {

// Reads `text` as a segment both from the text and from the value nlohmann parsed, and checks
// the two readings agree; answers the compact text written back, or the error message.
std::string read_segment_both_ways(const std::string& text) {
  auto from_text = json::from_text<Segment>(text);
  auto from_value = json::from_value<Segment>(nlohmann::json::parse(text));
  const std::string a = from_text ? serialize_segment(*from_text) : "ERR " + from_text.error().message;
  const std::string b = from_value ? serialize_segment(*from_value) : "ERR " + from_value.error().message;
  EXPECT_EQ(a, b) << text;
  return a;
}

std::string read_ui_both_ways(const std::string& text) {
  auto from_text = json::from_text<UiNode>(text);
  auto from_value = json::from_value<UiNode>(nlohmann::json::parse(text));
  const std::string a = from_text ? json::to_text(*from_text) : "ERR " + from_text.error().message;
  const std::string b = from_value ? json::to_text(*from_value) : "ERR " + from_value.error().message;
  EXPECT_EQ(a, b) << text;
  return a;
}

const std::string kChoice = R"({"type":"choice","field":"w","options":["a","b"],"default":"a"})";
const std::string kBlank = R"({"id":"b1","label":"哪位？","kind":"fix","ui":)" + kChoice + R"(,"template":"{w}"})";

struct Row {
  const char* name;
  std::string input;
  std::string expected;  // the compact text written back, or "ERR " and the message
};

TEST(BlankRecords, SegmentsReadAndWriteBack) {
  const std::string written_blank = R"({"blank":)" + kBlank + "}";
  const std::vector<Row> rows = {
      {"text segment", R"({"text":"好的"})", R"({"text":"好的"})"},
      {"valid blank plus text is a blank", R"({"text":"x","blank":)" + kBlank + "}", written_blank},
      {"null blank falls back to text", R"({"blank":null,"text":"x"})", R"({"text":"x"})"},
      {"blank lacking template falls back to text",
       R"({"blank":{"id":"b1","label":"l","kind":"fix","ui":)" + kChoice + R"(},"text":"x"})", R"({"text":"x"})"},
      {"showIf lacking equals", R"({"blank":)" + kBlank + R"(,"showIf":{"field":"b2.w"}})",
       "ERR data did not match any variant of untagged enum Segment"},
      {"segment as array", R"(["x"])", "ERR data did not match any variant of untagged enum Segment"},
      {"segment as string", R"("x")", "ERR data did not match any variant of untagged enum Segment"},
      {"capital S in showIf is skipped", R"({"text":"x","ShowIf":{"field":"a.b","equals":1}})", R"({"text":"x"})"},
      {"null showIf", R"({"text":"x","showIf":null})", R"({"text":"x"})"},
      {"showIf as a two-element array", R"({"text":"x","showIf":["b1.w",true]})",
       R"({"text":"x","showIf":{"field":"b1.w","equals":true}})"},
      {"showIf keeps 3.0 apart from 3", R"({"text":"x","showIf":{"equals":3.0,"field":"b1.n"}})",
       R"({"text":"x","showIf":{"field":"b1.n","equals":3.0}})"},
      {"showIf with null equals reads", R"({"text":"x","showIf":{"field":"b1.n","equals":null}})",
       R"({"text":"x","showIf":{"field":"b1.n","equals":null}})"},
      {"rewrite as the string true",
       R"({"blank":{"id":"b1","label":"l","kind":"fix","ui":)" + kChoice + R"(,"template":"","rewrite":"true"}})",
       "ERR data did not match any variant of untagged enum Segment"},
      {"flags null or false are not written, true is, type kept as given",
       R"({"blank":{"unsure":false,"type":"Date","rewrite":true,"template":"t","ui":)" + kChoice +
           R"(,"kind":"choose","label":"l","id":"b1","default":"x","options":[]}})",
       R"({"blank":{"id":"b1","label":"l","kind":"choose","ui":)" + kChoice +
           R"(,"template":"t","rewrite":true,"type":"Date"}})"},
      {"type null reads as none",
       R"({"blank":{"id":"b1","label":"l","kind":"fix","ui":)" + kChoice + R"(,"template":"t","type":null,"rewrite":null}})",
       R"({"blank":{"id":"b1","label":"l","kind":"fix","ui":)" + kChoice + R"(,"template":"t"}})"},
      {"kind as a single-key map", R"({"blank":{"id":"b1","label":"l","kind":{"choose":null},"ui":)" + kChoice +
                                       R"(,"template":"t"}})",
       R"({"blank":{"id":"b1","label":"l","kind":"choose","ui":)" + kChoice + R"(,"template":"t"}})"},
      {"blank as a five-element array", R"({"blank":["b1","l","fix",)" + kChoice + R"(,"t"]})",
       R"({"blank":{"id":"b1","label":"l","kind":"fix","ui":)" + kChoice + R"(,"template":"t"}})"},
      {"blank as an eight-element array", R"({"blank":["b1","l","fix",)" + kChoice + R"(,"t",true,"date",null]})",
       R"({"blank":{"id":"b1","label":"l","kind":"fix","ui":)" + kChoice + R"(,"template":"t","rewrite":true,"type":"date"}})"},
  };
  for (const auto& row : rows) EXPECT_EQ(read_segment_both_ways(row.input), row.expected) << row.name;
}

TEST(BlankRecords, BlankKindAndCondMessages) {
  const std::vector<Row> rows = {
      {"kind Fix", R"({"id":"b","label":"l","kind":"Fix","ui":)" + kChoice + R"(,"template":""})",
       "ERR unknown variant `Fix`, expected `fix` or `choose`"},
      {"kind map of two keys", R"({"id":"b","label":"l","kind":{"fix":null,"choose":null},"ui":)" + kChoice +
                                   R"(,"template":""})",
       "ERR invalid value: map, expected map with a single key"},
      {"kind number", R"({"id":"b","label":"l","kind":1,"ui":)" + kChoice + R"(,"template":""})",
       "ERR invalid type: integer `1`, expected string or map"},
      {"lacking label and template", R"({"id":"b","kind":"fix","ui":)" + kChoice + "}", "ERR missing field `label`"},
      {"lacking template", R"({"id":"b","label":"l","kind":"fix","ui":)" + kChoice + "}",
       "ERR missing field `template`"},
      {"two ids", R"({"id":"b","id":"c","label":"l","kind":"fix","ui":)" + kChoice + R"(,"template":""})",
       "ERR duplicate field `id`"},
      {"four elements", R"(["b1","l","fix",)" + kChoice + "]", "ERR invalid length 4, expected struct Blank with 8 elements"},
  };
  for (const auto& row : rows) {
    auto r = json::from_text<Blank>(row.input);
    auto v = json::from_value<Blank>(nlohmann::json::parse(row.input, nullptr, true));
    const std::string got = r ? serialize_blank(*r) : "ERR " + r.error().message;
    EXPECT_EQ(got, row.expected) << row.name;
    if (row.expected.find("duplicate") == std::string::npos) {  // a parsed value has no duplicates
      const std::string got_v = v ? serialize_blank(*v) : "ERR " + v.error().message;
      EXPECT_EQ(got_v, row.expected) << row.name;
    }
  }
  auto one = json::from_text<Cond>(R"(["b1.w"])");
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().message, "invalid length 1, expected struct Cond with 2 elements");
}

TEST(BlankRecords, ControlTreesReadWithTheirKeyTablesAndNullRules) {
  const std::vector<Row> rows = {
      {"text with only a field", R"({"field":"x","type":"text"})", R"({"type":"text","field":"x","default":""})"},
      {"group without layout", R"({"type":"group","children":[]})", R"({"type":"group","layout":"column","children":[]})"},
      {"group with null layout", R"({"type":"group","layout":null,"children":[]})",
       R"({"type":"group","layout":"column","children":[]})"},
      {"layout as a single-key map", R"({"type":"group","layout":{"row":null},"children":[]})",
       R"({"type":"group","layout":"row","children":[]})"},
      {"unknown layout", R"({"type":"group","layout":"grid","children":[]})",
       "ERR unknown variant `grid`, expected `column` or `row`"},
      {"group without children", R"({"type":"group"})", "ERR missing field `children`"},
      {"null optional keys are absent", R"({"type":"text","field":"x","hint":null})", R"({"type":"text","field":"x","default":""})"},
      {"null unit", R"({"type":"slider","field":"s","min":0,"max":1,"step":0.5,"default":0,"unit":null})",
       R"({"type":"slider","field":"s","min":0.0,"max":1.0,"step":0.5,"default":0.0})"},
      {"null iso and range", R"({"type":"date","field":"d","default":"明天","iso":null,"range":null})",
       R"({"type":"date","field":"d","default":"明天"})"},
      {"null max", R"({"type":"chips","field":"c","options":["a"],"max":null})",
       R"({"type":"chips","field":"c","options":["a"],"default":[]})"},
      {"null default on text", R"({"type":"text","field":"x","default":null})",
       "ERR invalid type: null, expected a string"},
      {"capital G", R"({"type":"Group","children":[]})",
       "ERR unknown variant `Group`, expected one of `group`, `when`, `choice`, `chips`, `slider`, `grid2d`, "
       "`respeak`, `date`, `stepper`, `text`"},
      {"two fields", R"({"type":"choice","field":"a","field":"b","options":[],"default":""})",
       "ERR duplicate field `field`"},
      {"two types", R"({"type":"choice","type":"text","field":"a"})", "ERR duplicate field `type`"},
      {"no type", R"({"field":"a"})", "ERR missing field `type`"},
      {"not an object", R"("text")", "ERR invalid type: string \"text\", expected internally tagged enum UiNode"},
      {"unknown member skipped", R"({"label":"x","type":"choice","field":"a","options":["x"],"default":"x"})",
       R"({"type":"choice","field":"a","options":["x"],"default":"x"})"},
      {"max 2", R"({"type":"chips","field":"c","options":[],"max":2})",
       R"({"type":"chips","field":"c","options":[],"default":[],"max":2})"},
      {"max 2.0", R"({"type":"chips","field":"c","options":[],"max":2.0})",
       "ERR invalid type: floating point `2.0`, expected u32"},
      {"max 2.5", R"({"type":"chips","field":"c","options":[],"max":2.5})",
       "ERR invalid type: floating point `2.5`, expected u32"},
      {"max -1", R"({"type":"chips","field":"c","options":[],"max":-1})", "ERR invalid value: integer `-1`, expected u32"},
      {"max 4294967295", R"({"type":"chips","field":"c","options":[],"max":4294967295})",
       R"({"type":"chips","field":"c","options":[],"default":[],"max":4294967295})"},
      {"max 4294967296", R"({"type":"chips","field":"c","options":[],"max":4294967296})",
       "ERR invalid value: integer `4294967296`, expected u32"},
      {"grid with one label", R"({"type":"grid2d","field":"g","x":["l"],"y":["t","b"],"default":[0.5,0.5]})",
       "ERR invalid length 1, expected an array of length 2"},
      {"grid with three labels", R"({"type":"grid2d","field":"g","x":["l","m","r"],"y":["t","b"],"default":[0.5,0.5]})",
       "ERR invalid length 3, expected fewer elements in array"},
      {"when with null equals", R"({"type":"when","field":"a","equals":null,"child":{"type":"text","field":"t"}})",
       R"({"type":"when","field":"a","equals":null,"child":{"type":"text","field":"t","default":""}})"},
      {"when without equals", R"({"type":"when","field":"a","child":{"type":"text","field":"t"}})",
       "ERR missing field `equals`"},
      {"slider lacking step and default", R"({"type":"slider","field":"s","min":0,"max":1})", "ERR missing field `step`"},
      {"innermost error", R"({"type":"group","children":[{"type":"when","field":"a","equals":1,"child":{"type":"x"}}]})",
       "ERR unknown variant `x`, expected one of `group`, `when`, `choice`, `chips`, `slider`, `grid2d`, `respeak`, "
       "`date`, `stepper`, `text`"},
      {"respeak without default", R"({"type":"respeak","field":"r","hint":"h"})",
       R"({"type":"respeak","field":"r","hint":"h","default":""})"},
      {"tag as a variant index", R"({"type":9,"field":"x"})", R"({"type":"text","field":"x","default":""})"},
      {"variant index too large", R"({"type":10,"field":"x"})",
       "ERR invalid value: integer `10`, expected variant index 0 <= i < 10"},
      {"array form", R"(["choice","w",["a","b"],"a"])", kChoice},
      {"array form too short", R"(["group",null,"row"])", "ERR invalid length 2, expected struct variant UiNode::Group with 3 elements"},
  };
  for (const auto& row : rows) {
    if (row.expected.find("duplicate") != std::string::npos) {
      auto r = json::from_text<UiNode>(row.input);
      ASSERT_FALSE(r) << row.name;
      EXPECT_EQ("ERR " + r.error().message, row.expected) << row.name;
      continue;
    }
    EXPECT_EQ(read_ui_both_ways(row.input), row.expected) << row.name;
  }
}

TEST(BlankRecords, ValueTreesSortKeysAndLeavesAreCollected) {
  auto s = json::from_text<Segment>(R"({"text":"x","showIf":{"field":"b1.n","equals":3}})");
  ASSERT_TRUE(s);
  EXPECT_EQ(segment_to_json_value(*s).dump(), R"({"showIf":{"equals":3,"field":"b1.n"},"text":"x"})");
  auto b = json::from_text<Blank>(kBlank);
  ASSERT_TRUE(b);
  b->unsure = true;
  EXPECT_EQ(blank_to_json_value(*b).dump(),
            R"({"id":"b1","kind":"fix","label":"哪位？","template":"{w}","ui":{"default":"a","field":"w","options":["a","b"],"type":"choice"},"unsure":true})");

  auto tree = json::from_text<UiNode>(
      R"({"type":"group","children":[{"type":"when","field":"a","equals":1,"child":{"type":"slider","field":"s","min":0,"max":1,"step":1,"default":1}},{"type":"grid2d","field":"g","x":["l","r"],"y":["t","b"],"default":[0.1,0.9]},{"type":"group","children":[]}]})");
  ASSERT_TRUE(tree);
  auto leaves = ui_leaves(*tree);
  ASSERT_EQ(leaves.size(), 2u);
  EXPECT_EQ(*leaves[0]->field(), "s");
  EXPECT_EQ(json::to_text(ui_leaf_default_value(*leaves[0])), "1.0");
  EXPECT_EQ(json::to_text(ui_leaf_default_value(*leaves[1])), "[0.1,0.9]");
  EXPECT_EQ(ui_tree_depth(*tree), 3u);
  EXPECT_TRUE(ui_leaf_default_value(*tree).is_null());
}

TEST(BlankRecords, RetainValidShowConditions) {
  auto list = json::from_text<std::vector<Segment>>(R"([
    {"text":"plain"},
    {"blank":{"id":"a","label":"l","kind":"fix","ui":{"type":"text","field":"x"},"template":"{x}"},"showIf":{"field":"a.x","equals":"1"}},
    {"blank":{"id":"ab","label":"l","kind":"fix","ui":{"type":"text","field":"y"},"template":"{y}"},"showIf":{"field":"a.x","equals":"1"}},
    {"text":"ok","showIf":{"field":"ab.y","equals":true}},
    {"text":"null equals","showIf":{"field":"ab.y","equals":null}},
    {"text":"array equals","showIf":{"field":"ab.y","equals":[1]}},
    {"text":"trailing space","showIf":{"field":"ab.y ","equals":1}},
    {"text":"unknown","showIf":{"field":"zz.y","equals":1}}
  ])");
  ASSERT_TRUE(list);
  retain_valid_show_conditions(*list, qualified_field_names(*list));
  EXPECT_EQ(serialize_segment_list(*list),
            R"([{"text":"plain"},{"blank":{"id":"ab","label":"l","kind":"fix","ui":{"type":"text","field":"y","default":""},"template":"{y}"},"showIf":{"field":"a.x","equals":"1"}},{"text":"ok","showIf":{"field":"ab.y","equals":true}}])");

  std::vector<Segment> texts{Segment::of_text("a"), Segment::of_text("b", Cond{"a.x", {}})};
  retain_valid_show_conditions(texts, qualified_field_names(texts));
  EXPECT_EQ(serialize_segment_list(texts), R"([{"text":"a"}])");
}

TEST(BlankRecords, GoldenSegmentsReadAndWriteBackUnchanged) {
  std::ifstream in(std::string(PELZAN_TEST_DATA_DIR) + "/blanks/segments.json");
  std::stringstream buf;
  buf << in.rdbuf();
  const auto doc = nlohmann::json::parse(buf.str());
  const std::string segments_text = doc.at("segments").dump();
  auto list = json::from_text<std::vector<Segment>>(segments_text);
  ASSERT_TRUE(list) << list.error().message;
  EXPECT_EQ(list->size(), 7u);
  // Written back in the record order the golden file holds.
  EXPECT_EQ(nlohmann::json::parse(serialize_segment_list(*list)), doc.at("segments"));
  auto again = json::from_value<std::vector<Segment>>(doc.at("segments"));
  ASSERT_TRUE(again);
  EXPECT_EQ(serialize_segment_list(*again), serialize_segment_list(*list));
  EXPECT_EQ(render_segments_text(*list, nullptr), doc.at("rendered").get<std::string>());
}

}  // namespace
}  // namespace pelzan::blanks
