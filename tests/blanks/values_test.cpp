#include <gtest/gtest.h>

#include "blanks/values.hpp"
#include "support.hpp"

namespace pelzan::blanks {
namespace {

using testing::blank;
using testing::node;
using testing::segments;
using testing::value;

TEST(BlankValues, NumbersFormat) {
  const std::vector<std::pair<double, std::string>> rows = {
      {3.0, "3"},      {2.9999999999, "3"}, {2.5, "2.5"},  {1234.5678, "1234.57"}, {0.004, "0"},
      {99.999, "100"}, {-0.004, "0"},       {7.006, "7.01"}, {-2.5, "-2.5"},       {-3.0, "-3"},
      {1e30, "9223372036854775807"},
  };
  for (const auto& [x, want] : rows) EXPECT_EQ(format_blank_number(x), want) << x;
}

TEST(BlankValues, MatchingKeepsNumberKindsApartButComparesTexts) {
  struct Row {
    const char* v;
    const char* e;
    bool matches;
  };
  const std::vector<Row> rows = {
      {"3", "3", true},          {"3.0", "3", true},  // by comparison text
      {"\"3\"", "3", true},      {"true", "\"true\"", true},  {"\" yes \"", "\"yes\"", true},
      {"2.001", "2", true},      {"[\"a\",\"b\"]", "\"b\"", true}, {"[]", "\"\"", false},
      {"\"\"", "\"\"", true},    // equal values
      {"\" \"", "\"\"", false},  {"null", "null", true},   {"false", "true", false},
      {"\"x\"", "\"y\"", false},
  };
  for (const auto& r : rows) EXPECT_EQ(value_matches(value(r.v), value(r.e)), r.matches) << r.v << " vs " << r.e;
  EXPECT_FALSE(same_json_value(value("3"), value("3.0")));
  EXPECT_TRUE(same_json_value(value(R"({"a":1,"b":[true]})"), value(R"({"b":[true],"a":1})")));
  EXPECT_FALSE(same_condition(Cond{"b.n", value("3")}, Cond{"b.n", value("3.0")}));
  EXPECT_TRUE(same_condition(std::nullopt, std::nullopt));
}

TEST(BlankValues, DisplayTexts) {
  const UiNode grid = node(R"({"type":"grid2d","field":"g","x":["左","右"],"y":["上","下"],"default":[0.5,0.5]})");
  struct Row {
    const UiNode* leaf;
    const char* v;
    const char* want;
  };
  const std::vector<Row> rows = {
      {nullptr, "true", "是"},         {nullptr, "false", "否"},        {nullptr, "2.50", "2.5"},
      {nullptr, "\" a \"", " a "},     {nullptr, R"(["A","","B"])", "A、B"}, {nullptr, "[]", ""},
      {nullptr, "null", ""},           {nullptr, "{}", ""},            {&grid, "[0.2,0.5]", "左"},
      {&grid, "[0.9,0.1]", "右·上"},   {&grid, "[0.5,0.5]", "适中"},    {&grid, "[\"x\",0.9]", "下"},
      {&grid, "[]", "适中"},           {nullptr, "[0.2,true]", "0.2、是"},
  };
  for (const auto& r : rows) EXPECT_EQ(field_value_display(r.leaf, value(r.v)), r.want) << r.v;
}

TEST(BlankValues, TemplatesRender) {
  const Blank b = blank(R"({"id":"b1","label":"l","kind":"choose","template":"",
    "ui":{"type":"group","children":[{"type":"stepper","field":"n","min":1,"max":9,"step":1,"default":3},
                                     {"type":"text","field":"name","default":"Li"}]}})");
  struct Row {
    const char* tmpl;
    const char* want;
  };
  const std::vector<Row> rows = {
      {"{n}位", "3位"},        {"{ n }位", "3位"},           {"{}", "{}"},
      {"{{n}}", "{{n}}"},      {"open {n", "open {n"},      {"{x}!", "!"},
      {"{ name } on {n}", "Li on 3"}, {"plain", "plain"},   {"{a{b} {n}", "{a{b} 3"},
  };
  for (const auto& r : rows) {
    Blank t = b;
    t.template_text = r.tmpl;
    EXPECT_EQ(render_blank_template(t, nullptr), r.want) << r.tmpl;
  }
  Blank t = b;
  t.template_text = "{n}位 {name}";
  const BlankValues provided{{"n", value("5")}, {"name", value("null")}, {"zz", value("\"x\"")}};
  EXPECT_EQ(render_blank_template(t, &provided), "5位 Li");
  const BlankValues other_kind{{"name", value("7")}};
  EXPECT_EQ(render_blank_template(t, &other_kind), "3位 7");

  EXPECT_EQ(template_placeholders("{a}{ b }{}{{c}}{"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(template_placeholders("{" + std::string(33, 'x') + "}").empty());
  EXPECT_EQ(template_placeholders("{" + std::string(32, 'x') + "}{ }"),
            (std::vector<std::string>{std::string(32, 'x'), ""}));
}

TEST(BlankValues, SegmentsRenderWithConditions) {
  const auto list = segments(R"([
    {"text":"周三"},
    {"blank":{"id":"b1","label":"l","kind":"choose","template":"{n}位","ui":{"type":"stepper","field":"n","min":1,"max":9,"step":1,"default":3}}},
    {"text":"见"},
    {"text":"!三","showIf":{"field":"b1.n","equals":3}},
    {"text":"!串","showIf":{"field":"b1.n","equals":"3"}},
    {"text":"!缺","showIf":{"field":"b9.n","equals":3}},
    {"blank":{"id":"b2","label":"l","kind":"choose","template":"{c}","ui":{"type":"chips","field":"c","options":["甲","乙"],"default":["乙"]}},"showIf":{"field":"b1.n","equals":4}},
    {"text":"!乙","showIf":{"field":"b2.c","equals":"乙"}},
    {"text":"!真","showIf":{"field":"b3.t","equals":"true"}},
    {"blank":{"id":"b3","label":"l","kind":"choose","template":"","ui":{"type":"when","field":"t","equals":1,"child":{"type":"text","field":"t","default":""}}}}
  ])");
  EXPECT_EQ(render_segments_text(list, nullptr), "周三3位见!三!串!乙");
  AnswerValues values{{"b1", {{"n", value("4")}}}, {"b2", {{"c", value(R"(["甲"])")}}}, {"b3", {{"t", value("true")}}}};
  EXPECT_EQ(render_segments_text(list, &values), "周三4位见甲!真");
  EXPECT_EQ(render_segments_text({}, nullptr), "");
}

}  // namespace
}  // namespace pelzan::blanks
