#include <gtest/gtest.h>

#include "blanks/normalize.hpp"
#include "blanks/values.hpp"
#include "support.hpp"

namespace pelzan::blanks {
namespace {

using testing::node;
using testing::segments;

std::string normalized(const std::string& tree, std::uint8_t mode) {
  auto n = normalize_ui_tree(node(tree), mode);
  return n ? json::to_text(*n) : "none";
}

TEST(BlankTrees, RepairsByKindAndMode) {
  struct Row {
    const char* name;
    std::string tree;
    std::uint8_t mode;
    std::string want;
  };
  const std::string choice_ab = R"({"type":"choice","field":"x","options":["A","B"],"default":"A"})";
  const std::vector<Row> rows = {
      {"choice cleaned, default first", R"({"type":"choice","field":" c ","options":["A","A"," ","B"],"default":"C"})",
       kModeFull, R"({"type":"choice","field":"c","options":["C","A","B"],"default":"C"})"},
      {"choice with one option", R"({"type":"choice","field":"c","options":["A"],"default":""})", kModeFull, "none"},
      {"choice capped at six", R"({"type":"choice","field":"c","options":["A","B","C","D","E","F","G","H"],"default":"H"})",
       kModeFull, R"({"type":"choice","field":"c","options":["A","B","C","D","E","F"],"default":"A"})"},
      {"chips capped at eight, max 0", R"({"type":"chips","field":"c","options":["1","2","3","4","5","6","7","8","9","10"],"default":["9","2"],"max":0})",
       kModeFull, R"({"type":"chips","field":"c","options":["1","2","3","4","5","6","7","8"],"default":["2"],"max":1})"},
      {"chips max above the options", R"({"type":"chips","field":"c","options":["a","b","c","d","e"],"default":["x","b","c"],"max":20})",
       kModeFull, R"({"type":"chips","field":"c","options":["a","b","c","d","e"],"default":["b","c"],"max":5})"},
      {"chips in mode fix", R"({"type":"chips","field":"c","options":["A","B","C"],"default":["B","C"]})", kModeFix,
       R"({"type":"choice","field":"c","options":["A","B","C"],"default":"B"})"},
      {"chips with one option", R"({"type":"chips","field":"c","options":["A"," A "],"default":["Z"]})", kModeFull,
       R"({"type":"choice","field":"c","options":["Z","A"],"default":"Z"})"},
      {"slider step 0", R"({"type":"slider","field":"s","min":0,"max":100,"step":0,"default":37})", kModeFull,
       R"({"type":"slider","field":"s","min":0.0,"max":100.0,"step":10.0,"default":40.0})"},
      {"slider snapped down", R"({"type":"slider","field":"s","min":0,"max":10,"step":3,"default":10})", kModeFull,
       R"({"type":"slider","field":"s","min":0.0,"max":10.0,"step":3.0,"default":9.0})"},
      {"slider without range", R"({"type":"slider","field":"s","min":5,"max":5,"step":1,"default":5})", kModeFull, "none"},
      {"stepper step too large", R"({"type":"stepper","field":"s","min":1,"max":10,"step":20,"default":3,"unit":" 人 "})",
       kModeFull, R"({"type":"stepper","field":"s","min":1.0,"max":10.0,"step":1.0,"default":3.0,"unit":"人"})"},
      {"stepper half steps", R"({"type":"stepper","field":"s","min":1,"max":10,"step":0.5,"default":2.26,"unit":" "})",
       kModeFull, R"({"type":"stepper","field":"s","min":1.0,"max":10.0,"step":0.5,"default":2.5})"},
      {"stepper in mode compact", R"({"type":"stepper","field":"s","min":1,"max":10,"step":1,"default":2})", kModeCompact,
       "none"},
      {"grid clamped", R"({"type":"grid2d","field":"g","x":[" 左","右"],"y":["上","下"],"default":[1.5,-2]})", kModeFull,
       R"({"type":"grid2d","field":"g","x":["左","右"],"y":["上","下"],"default":[1.0,0.0]})"},
      {"grid with an empty label", R"({"type":"grid2d","field":"g","x":[" ","右"],"y":["上","下"],"default":[0,0]})",
       kModeFull, "none"},
      {"grid in mode fix", R"({"type":"grid2d","field":"g","x":["l","r"],"y":["t","b"],"default":[0,0]})", kModeFix, "none"},
      {"date not a day", R"({"type":"date","field":"d","default":" 下周 ","iso":"2025-02-30"})", kModeFull,
       R"({"type":"date","field":"d","default":"下周"})"},
      {"date span backwards", R"({"type":"date","field":"d","default":"x","iso":"2025-03-05/2025-03-01"})", kModeFull,
       R"({"type":"date","field":"d","default":"x"})"},
      {"date span kept trimmed", R"({"type":"date","field":"d","default":"x","iso":" 2025-03-01 / 2025-03-05 "})",
       kModeFull, R"({"type":"date","field":"d","default":"x","iso":"2025-03-01 / 2025-03-05","range":true})"},
      {"date leap day", R"({"type":"date","field":"d","default":"x","iso":"2024-02-29"})", kModeFull,
       R"({"type":"date","field":"d","default":"x","iso":"2024-02-29"})"},
      {"date with empty default", R"({"type":"date","field":"d","default":" "})", kModeFull, "none"},
      {"date in mode fix", R"({"type":"date","field":"d","default":"x"})", kModeFix, "none"},
      {"respeak hint", R"({"type":"respeak","field":"r","hint":" ","default":" a "})", kModeFix,
       R"({"type":"respeak","field":"r","hint":"再说一遍","default":"a"})"},
      {"text hint cut", R"({"type":"text","field":"t","default":" a ","hint":"一二三四五六七八九十一二三四五六七八九十一二三四五六"})",
       kModeFix, R"({"type":"text","field":"t","default":"a","hint":"一二三四五六七八九十一二三四五六七八九十一二三四"})"},
      {"text blank hint", R"({"type":"text","field":"t","hint":"  "})", kModeFull, R"({"type":"text","field":"t","default":""})"},
      {"depth four dropped up to the root",
       R"({"type":"group","children":[{"type":"group","children":[{"type":"group","children":[)" + choice_ab + "]}]}]}",
       kModeFull, "none"},
      {"fifth leaf dropped, bad range does not count",
       R"({"type":"group","title":" ","children":[{"type":"slider","field":"s","min":1,"max":1,"step":1,"default":1},)"
       R"({"type":"text","field":"a"},{"type":"text","field":"b"},{"type":"text","field":"c"},{"type":"text","field":"d"},{"type":"text","field":"e"}]})",
       kModeFull,
       R"({"type":"group","layout":"column","children":[{"type":"text","field":"a","default":""},{"type":"text","field":"b","default":""},{"type":"text","field":"c","default":""},{"type":"text","field":"d","default":""}]})"},
      {"same field twice, unnamed fields numbered",
       R"({"type":"group","children":[{"type":"text","field":" n "},{"type":"text","field":"n"},{"type":"choice","field":"","options":["A"],"default":"A"},{"type":"text","field":""},{"type":"text","field":" "}]})",
       kModeFull,
       R"({"type":"group","layout":"column","children":[{"type":"text","field":"n","default":""},{"type":"text","field":"f2","default":""},{"type":"text","field":"f3","default":""}]})"},
      {"when on a dropped field", R"({"type":"group","children":[)" + choice_ab +
                                      R"(,{"type":"when","field":" y ","equals":"A","child":{"type":"text","field":"t"}}]})",
       kModeFull, R"({"type":"group","layout":"column","children":[)" + choice_ab + "]}"},
      {"when with null equals", R"({"type":"group","children":[)" + choice_ab +
                                    R"(,{"type":"when","field":"x","equals":null,"child":{"type":"text","field":"t"}}]})",
       kModeFull, R"({"type":"group","layout":"column","children":[)" + choice_ab + "]}"},
      {"when kept", R"({"type":"group","children":[)" + choice_ab +
                        R"(,{"type":"when","field":" x ","equals":"B","child":{"type":"text","field":"t"}}]})",
       kModeFull,
       R"({"type":"group","layout":"column","children":[)" + choice_ab +
           R"(,{"type":"when","field":"x","equals":"B","child":{"type":"text","field":"t","default":""}}]})"},
  };
  for (const auto& r : rows) EXPECT_EQ(normalized(r.tree, r.mode), r.want) << r.name;
}

const char* kStepper = R"({"type":"stepper","field":"n","min":1,"max":9,"step":1,"default":3,"unit":"位"})";

std::string blank_json(const std::string& id, const std::string& kind, const std::string& tmpl, const std::string& ui,
                       const std::string& extra = "") {
  return R"({"blank":{"id":")" + id + R"(","label":"l","kind":")" + kind + R"(","template":")" + tmpl + R"(","ui":)" +
         ui + extra + "}}";
}

std::string choice(const std::string& field, const std::string& def) {
  return R"({"type":"choice","field":")" + field + R"(","options":["甲","乙"],"default":")" + def + R"("})";
}

std::string run(const std::string& list, std::uint8_t mode) {
  auto r = normalize_blank_segments(segments(list), mode);
  return r ? serialize_segment_list(*r) : "ERR " + r.error();
}

TEST(BlankSegments, NormaliseByMode) {
  struct Row {
    const char* name;
    std::string list;
    std::uint8_t mode;
    std::string want;
  };
  const std::string four =
      "[" + blank_json("a", "fix", "{w}", choice("w", "甲")) + "," + blank_json("b", "fix", "{w}", choice("w", "乙")) + "," +
      blank_json("c", "choose", "{w}", choice("w", "甲")) + "," + blank_json("d", "fix", "", choice("w", "乙")) + "," +
      blank_json("e", "choose", "", choice("w", "甲")) + "]";
  auto kept = [](const std::string& id, const std::string& kind, const std::string& def, const std::string& extra = "") {
    return R"({"blank":{"id":")" + id + R"(","label":"l","kind":")" + kind + R"(","ui":{"type":"choice","field":"w","options":["甲","乙"],"default":")" +
           def + R"("},"template":"{w}","type":"choice")" + extra + "}}";
  };
  const std::vector<Row> rows = {
      {"fourth fix blank keeps its word, fifth choose one vanishes", four, kModeFull,
       "[" + kept("a", "fix", "甲") + "," + kept("b", "fix", "乙") + "," + kept("c", "choose", "甲") + R"(,{"text":"乙"}])"},
      {"mode off joins everything", R"([{"text":"A"},)" + blank_json("a", "fix", "{w}", choice("w", "乙")) + R"(,{"text":"C"}])",
       kModeOff, R"([{"text":"A乙C"}])"},
      {"unknown mode is off", R"([{"text":"A"},)" + blank_json("a", "fix", "", choice("w", "乙")) + "]", kModeUnknown,
       R"([{"text":"A乙"}])"},
      {"off: a blank without controls vanishes", R"([{"text":"A"},)" + blank_json("a", "fix", "", R"({"type":"group","children":[]})") + "]",
       kModeOff, R"([{"text":"A"}])"},
      {"fix: choose becomes text, fix stays",
       "[" + blank_json("a", "choose", "{w}", choice("w", "乙")) + "," + blank_json("b", "fix", "{w}", choice("w", "甲")) + "]",
       kModeFix, R"([{"text":"乙"},)" + kept("b", "fix", "甲") + "]"},
      {"compact behaves like fix", "[" + blank_json("a", "choose", "{w}", choice("w", "乙")) + "]", kModeCompact,
       R"([{"text":"乙"}])"},
      {"ids: trimmed, repaired, skipping used ones",
       "[" + blank_json(" b2 ", "fix", "{w}", choice("w", "甲")) + "," + blank_json("x.y", "fix", "{w}", choice("w", "甲")) +
           "," + blank_json("", "fix", "{w}", choice("w", "甲")) + "]",
       kModeFull, "[" + kept("b2", "fix", "甲") + "," + kept("b1", "fix", "甲") + "," + kept("b3", "fix", "甲") + "]"},
      {"the id of a blank that became text is free",
       "[" + blank_json("a", "choose", "{w}", choice("w", "甲")) + "," + blank_json("a", "fix", "{w}", choice("w", "甲")) + "]",
       kModeFix, R"([{"text":"甲"},)" + kept("a", "fix", "甲") + "]"},
      {"an empty choose template stays empty in full", "[" + blank_json("a", "choose", "", kStepper) + R"(,{"text":"x"}])", kModeFull,
       R"([{"blank":{"id":"a","label":"l","kind":"choose","ui":{"type":"stepper","field":"n","min":1.0,"max":9.0,"step":1.0,"default":3.0,"unit":"位"},"template":"","type":"number"}},{"text":"x"}])"},
      {"stepper unit template for a fix blank", "[" + blank_json("a", "fix", "", kStepper) + "]", kModeFull,
       R"([{"blank":{"id":"a","label":"l","kind":"fix","ui":{"type":"stepper","field":"n","min":1.0,"max":9.0,"step":1.0,"default":3.0,"unit":"位"},"template":"{n}位","type":"number"}}])"},
      {"one wrong placeholder is renamed", "[" + blank_json("a", "fix", " {m} ", kStepper) + "]", kModeFull,
       R"([{"blank":{"id":"a","label":"l","kind":"fix","ui":{"type":"stepper","field":"n","min":1.0,"max":9.0,"step":1.0,"default":3.0,"unit":"位"},"template":"{n}","type":"number"}}])"},
      {"a wrong placeholder among text makes text", R"([{"text":"有"},)" + blank_json("a", "fix", "{m}位", kStepper) + "]",
       kModeFull, R"([{"text":"有位"}])"},
      {"a choice under a group keeps its template",
       "[" + blank_json("a", "fix", "看看", R"({"type":"group","children":[)" + choice("w", "甲") + "]}") + "]", kModeFull,
       R"([{"blank":{"id":"a","label":"l","kind":"fix","ui":{"type":"group","layout":"column","children":[{"type":"choice","field":"w","options":["甲","乙"],"default":"甲"}]},"template":"看看","type":"choice"}}])"},
      {"a top-level choice without placeholder gets its field", "[" + blank_json("a", "fix", "看看", choice("w", "甲")) + "]",
       kModeFull, "[" + kept("a", "fix", "甲") + "]"},
      {"grid placeholder removed, rewrite set",
       "[" + blank_json("a", "choose", "{g}",
                        R"({"type":"grid2d","field":"g","x":["l","r"],"y":["t","b"],"default":[0.1,0.1]})") +
           R"(,{"text":"x"}])",
       kModeFull,
       R"([{"blank":{"id":"a","label":"l","kind":"choose","ui":{"type":"grid2d","field":"g","x":["l","r"],"y":["t","b"],"default":[0.1,0.1]},"template":"","rewrite":true,"type":"choice"}},{"text":"x"}])"},
      {"rewrite kept for choose in full only", "[" + blank_json("a", "choose", "{w}", choice("w", "甲"), R"(,"rewrite":true)") + "]",
       kModeFull,
       R"([{"blank":{"id":"a","label":"l","kind":"choose","ui":{"type":"choice","field":"w","options":["甲","乙"],"default":"甲"},"template":"{w}","rewrite":true,"type":"choice"}}])"},
      {"rewrite dropped outside full", "[" + blank_json("a", "fix", "{w}", choice("w", "甲"), R"(,"rewrite":true)") + "]",
       kModeFix, "[" + kept("a", "fix", "甲") + "]"},
      {"label blank and long", R"([{"blank":{"id":"a","label":"  ","kind":"fix","template":"{w}","ui":)" + choice("w", "甲") +
                                   R"(}},{"blank":{"id":"b","label":"一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十","kind":"fix","template":"{w}","ui":)" +
                                   choice("w", "甲") + "}}]",
       kModeFull,
       R"([{"blank":{"id":"a","label":"确认一下","kind":"fix","ui":{"type":"choice","field":"w","options":["甲","乙"],"default":"甲"},"template":"{w}","type":"choice"}},{"blank":{"id":"b","label":"一二三四五六七八九十一二三四五六七八九十一二三四","kind":"fix","ui":{"type":"choice","field":"w","options":["甲","乙"],"default":"甲"},"template":"{w}","type":"choice"}}])"},
      {"conditions: unknown field and own field removed",
       R"([{"text":"A","showIf":{"field":"a.w","equals":"甲"}},{"text":"B","showIf":{"field":"z.w","equals":"甲"}},)" +
           blank_json("a", "fix", "{w}", choice("w", "甲")).insert(1, R"("showIf":{"field":"a.w","equals":"甲"},)") +
           R"(,{"text":"Z"}])",
       kModeFull, R"([{"text":"A","showIf":{"field":"a.w","equals":"甲"}},{"text":"Z"}])"},
      {"join only equal conditions",
       R"([{"text":"A"},{"text":"B"},{"text":"C","showIf":{"field":"a.w","equals":3}},{"text":"D","showIf":{"field":"a.w","equals":3.0}},{"text":"","showIf":{"field":"a.w","equals":3.0}},{"text":""},)" +
           blank_json("a", "fix", "{w}", choice("w", "甲")) + "]",
       kModeFull,
       R"([{"text":"AB"},{"text":"C","showIf":{"field":"a.w","equals":3}},{"text":"D","showIf":{"field":"a.w","equals":3.0}},)" +
           kept("a", "fix", "甲") + "]"},
      {"empty list", "[]", kModeFull, "ERR empty"},
      {"white space only", R"([{"text":" \u3000 "}])", kModeFull, "ERR empty"},
  };
  for (const auto& r : rows) EXPECT_EQ(run(r.list, r.mode), r.want) << r.name;
}

TEST(BlankSegments, TypeAndUnsureRepairs) {
  struct Row {
    std::string ui;
    std::string type;  // as given; "" for none
    std::string kind;
    bool unsure_given;
    std::string want_type;
    bool want_unsure;
  };
  const std::string slider = R"({"type":"slider","field":"s","min":0,"max":1,"step":0.5,"default":0})";
  const std::string date = R"({"type":"date","field":"d","default":"明天"})";
  const std::vector<Row> rows = {
      {slider, "Number ", "fix", false, "number", false},
      {choice("w", "甲"), "date", "fix", true, "choice", true},
      {kStepper, "", "fix", false, "number", false},
      {slider, "person", "fix", false, "number", false},
      {choice("w", "甲"), "person", "choose", true, "person", false},
      {date, "", "fix", true, "date", false},
      {R"({"type":"text","field":"t"})", "number", "fix", true, "number", true},
      {R"({"type":"respeak","field":"r","hint":"h"})", "weird", "fix", true, "choice", true},
  };
  for (const auto& r : rows) {
    std::string extra = r.unsure_given ? R"(,"unsure":true)" : "";
    if (!r.type.empty()) extra += R"(,"type":")" + r.type + "\"";
    auto out = normalize_blank_segments(segments("[" + blank_json("a", r.kind, "", r.ui, extra) + R"(,{"text":"x"}])"), kModeFull);
    ASSERT_TRUE(out) << r.ui;
    const Blank* b = out->front().blank();
    ASSERT_NE(b, nullptr) << r.ui;
    EXPECT_EQ(b->type.value_or("-"), r.want_type) << r.ui << " " << r.type;
    EXPECT_EQ(b->unsure, r.want_unsure) << r.ui << " " << r.type;
  }
}

TEST(BlankSegments, AlignChoiceDefaultsPromotesWhatWasSaid) {
  auto list = segments(R"([
    {"blank":{"id":"a","label":"l","kind":"fix","unsure":true,"template":"{w}","ui":{"type":"choice","field":"w","options":["Alpha","Beta"],"default":"Alpha"}}},
    {"blank":{"id":"b","label":"l","kind":"fix","unsure":true,"template":"{w}","ui":{"type":"choice","field":"w","options":["Kube Ctl","X"],"default":"X"}}},
    {"blank":{"id":"c","label":"l","kind":"fix","unsure":true,"template":"{w}","ui":{"type":"choice","field":"w","options":["","Z"],"default":""}}},
    {"blank":{"id":"d","label":"l","kind":"fix","template":"{w}","ui":{"type":"choice","field":"w","options":["A","B"],"default":"A"}}}
  ])");
  align_blank_choices(list, "I mean Beta and KUBE ctl");
  auto def = [&](std::size_t i) { return list[i].blank()->ui.as<ChoiceNode>()->default_value; };
  EXPECT_EQ(def(0), "Beta");
  EXPECT_EQ(list[0].blank()->ui.as<ChoiceNode>()->options, (std::vector<std::string>{"Beta", "Alpha"}));
  EXPECT_EQ(def(1), "Kube Ctl");
  EXPECT_EQ(def(2), "");  // an empty default never matches, nor does an empty option
  EXPECT_EQ(def(3), "A");  // not unsure: untouched

  auto said = segments(R"([{"blank":{"id":"a","label":"l","kind":"fix","unsure":true,"template":"{w}","ui":{"type":"choice","field":"w","options":["B","A"],"default":"A"}}}])");
  align_blank_choices(said, "a and b");
  EXPECT_EQ(said[0].blank()->ui.as<ChoiceNode>()->default_value, "A");
  auto lake = promote_heard_options(segments(R"([{"blank":{"id":"a","label":"l","kind":"fix","unsure":true,"template":"{w}","ui":{"type":"choice","field":"w","options":["西胡","西湖"],"default":"西胡"}}},
    {"blank":{"id":"b","label":"l","kind":"fix","unsure":true,"template":"{w}","ui":{"type":"group","children":[{"type":"choice","field":"w","options":["西胡","西湖"],"default":"西胡"}]}}}])"),
                                     "今天去 西湖散步");
  EXPECT_EQ(lake[0].blank()->ui.as<ChoiceNode>()->options, (std::vector<std::string>{"西湖", "西胡"}));
  EXPECT_EQ(lake[0].blank()->ui.as<ChoiceNode>()->default_value, "西湖");
  EXPECT_EQ(json::to_text(lake[1].blank()->ui.as<GroupNode>()->children[0]),
            R"({"type":"choice","field":"w","options":["西胡","西湖"],"default":"西胡"})");
  EXPECT_FALSE(spoken_text_contains("abc", " \u3000"));
  EXPECT_TRUE(spoken_text_contains(spoken_form("Straße ΟΔΟΣ"), "ΣΤΡΑΣΣΕ") == false);
  EXPECT_TRUE(spoken_text_contains(spoken_form("ΟΔΟΣ"), "οδος"));

  EXPECT_EQ(blank_control_summaries(segments(R"([{"text":"x"},{"blank":{"id":"a","label":"l","kind":"fix","template":"","ui":{"type":"group","children":[{"type":"text","field":"t"},{"type":"when","field":"t","equals":1,"child":{"type":"date","field":"d","default":"x"}}]}}}])")),
            (std::vector<std::string>{"a:text+date"}));
  EXPECT_EQ(parse_blanks_mode("FULL"), kModeFull);
  EXPECT_EQ(parse_blanks_mode("Compact"), kModeCompact);
  EXPECT_EQ(parse_blanks_mode("partial"), kModeUnknown);
}

}  // namespace
}  // namespace pelzan::blanks
