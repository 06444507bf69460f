#include <gtest/gtest.h>

#include "blanks/normalize.hpp"
#include "blanks/parse.hpp"
#include "support.hpp"

namespace pelzan::blanks {
namespace {

using testing::value;

std::string parsed(const std::string& answer, std::uint8_t mode = kModeFull) {
  auto r = parse_blanks_response(answer, mode);
  return r ? serialize_segment_list(*r) : "ERR " + r.error();
}

TEST(BlanksAnswer, ParsesTolerantly) {
  struct Row {
    const char* name;
    std::string answer;
    std::uint8_t mode;
    std::string want;
  };
  const std::string ok = R"([{"text":"好的"}])";
  const std::vector<Row> rows = {
      {"json fence", "```json\n{\"segments\":[{\"text\":\"好的\"}]}\n```", kModeFull, ok},
      {"JSON fence", "```JSON\n{\"segments\":[{\"text\":\"好的\"}]}\n```", kModeFull, ok},
      {"bare fence", "\u3000```\n{\"segments\":[{\"text\":\"好的\"}]}\n```\n", kModeFull, ok},
      {"text around", R"(好的，结果如下：{"segments":[{"text":"A"}]} 以上)", kModeFull, R"([{"text":"A"}])"},
      {"two objects", R"({"a":1} 和 {"b":2})", kModeFull, "ERR bad_json"},
      {"no brace", "just text", kModeFull, "ERR bad_json"},
      {"an array", "[1,2]", kModeFull, "ERR bad_json"},
      {"segments not an array", R"({"segments":"x"})", kModeFull, "ERR no_segments"},
      {"no segments", R"({"text":"x"})", kModeFull, "ERR no_segments"},
      {"empty segments", R"({"segments":[]})", kModeFull, "ERR empty"},
      {"text wins over blank", R"({"segments":[{"text":"A","blank":{"id":"b1"}}]})", kModeFull, R"([{"text":"A"}])"},
      {"entry without text or blank dropped", R"({"segments":[{"showIf":{"field":"b1.x"}},{"text":"B"}]})", kModeFull,
       R"([{"text":"B"}])"},
      {"unreadable condition never shows",
       R"({"segments":[{"showIf":{"field":1,"equals":2},"text":"A"},{"text":"B"}]})", kModeFull, R"([{"text":"B"}])"},
      {"stepper without options, bare placeholder",
       R"({"segments":[{"blank":{"id":"b1","label":"l","kind":"fix","template":"{n}","ui":{"type":"stepper","field":"n","min":1}}}]})",
       kModeFull, "ERR unrecoverable_blank"},
      {"stepper without options, placeholder and text",
       R"({"segments":[{"blank":{"id":"b1","label":"l","kind":"fix","template":"{n}人","ui":{"type":"stepper","field":"n","min":1}}}]})",
       kModeFull, R"([{"text":"人"}])"},
      {"stepper with a text default",
       R"({"segments":[{"blank":{"id":"b1","label":"l","kind":"fix","template":"{n}人","ui":{"type":"stepper","field":"n","min":1,"default":"三"}}}]})",
       kModeFull, R"([{"text":"三人"}])"},
      {"stepper with a number default",
       R"({"segments":[{"blank":{"id":"b1","label":"l","kind":"fix","template":"{n}人","ui":{"type":"stepper","field":"n","min":1,"default":3}}}]})",
       kModeFull, R"([{"text":"人"}])"},
      {"chips without field become a choice",
       R"({"segments":[{"blank":{"id":"b1","label":"l","kind":"fix","template":"{f1}","ui":{"type":"chips","options":["甲","乙"],"default":["乙"]}}}]})",
       kModeFull,
       R"([{"blank":{"id":"b1","label":"l","kind":"fix","ui":{"type":"choice","field":"f1","options":["甲","乙"],"default":"乙"},"template":"{f1}","type":"choice"}}])"},
      {"chips with an empty default",
       R"({"segments":[{"blank":{"id":"b1","label":"l","kind":"fix","template":"{f1}","ui":{"type":"chips","options":["甲","乙"],"default":[]}}}]})",
       kModeFull,
       R"([{"blank":{"id":"b1","label":"l","kind":"fix","ui":{"type":"choice","field":"f1","options":["甲","乙"],"default":"甲"},"template":"{f1}","type":"choice"}}])"},
      {"kind Choose is read as fix",
       R"({"segments":[{"blank":{"id":"b1","label":"l","kind":"Choose","template":"{w}","ui":{"type":"choice","field":"w","options":["甲","乙"],"default":"甲"}}}]})",
       kModeFix,
       R"([{"blank":{"id":"b1","label":"l","kind":"fix","ui":{"type":"choice","field":"w","options":["甲","乙"],"default":"甲"},"template":"{w}","type":"choice"}}])"},
      {"lenient numbers as options and a lenient when",
       R"({"segments":[{"blank":{"id":"b1","label":"l","kind":"choose","rewrite":"yes","template":"{s}","ui":{"type":"group","layout":"row","children":[{"type":"slider","field":"s","options":[1,2.5],"default":2.5},{"type":"when","field":"s","equals":"1","child":{"type":"text","field":"t","hint":5}}]}}}]})",
       kModeFull,
       R"([{"blank":{"id":"b1","label":"l","kind":"choose","ui":{"type":"group","layout":"row","children":[{"type":"choice","field":"s","options":["1","2.5"],"default":"2.5"},{"type":"when","field":"s","equals":"1","child":{"type":"text","field":"t","default":""}}]},"template":"{s}","type":"choice"}}])"},
      {"compact answer with a choice",
       R"({"t":"点个披萨和一个轮盘","n":[{"w":"轮盘","c":["拼盘","轮盘"," "]}]})", kModeCompact,
       R"([{"text":"点个披萨和一个"},{"blank":{"id":"b1","label":"哪位？","kind":"fix","ui":{"type":"choice","field":"who","options":["轮盘","拼盘"],"default":"轮盘"},"template":"{who}","type":"person","unsure":true}}])"},
      {"compact answer, only two entries looked at",
       R"({"t":"abc","n":[{"w":"x","c":[]},{"w":"b","c":[]},{"w":"c","c":["d"]}]})", kModeCompact,
       R"([{"text":"a"},{"blank":{"id":"b1","label":"哪位？","kind":"fix","ui":{"type":"text","field":"who","default":"b"},"template":"{who}","type":"person","unsure":true}},{"text":"c"}])"},
      {"compact answer matched by a candidate",
       R"({"t":"我用 kubectl 部署","n":[{"w":"cube control","c":[1,"kubectl"]}]})", kModeCompact,
       R"([{"text":"我用 "},{"blank":{"id":"b1","label":"哪位？","kind":"fix","ui":{"type":"choice","field":"who","options":["kubectl","cube control"],"default":"kubectl"},"template":"{who}","type":"person","unsure":true}},{"text":" 部署"}])"},
      {"empty compact answer", R"({"t":""})", kModeCompact, "ERR empty"},
  };
  for (const auto& r : rows) EXPECT_EQ(parsed(r.answer, r.mode), r.want) << r.name;
}

TEST(BlanksAnswer, LenientReadersAndHelpers) {
  auto lenient = [](const std::string& text) {
    auto n = read_ui_node_lenient(value(text));
    return n ? json::to_text(*n) : "none";
  };
  EXPECT_EQ(lenient(R"({"type":"date","field":3,"default":"明天","range":true,"iso":2})"),
            R"({"type":"date","field":"","default":"明天","range":true})");
  EXPECT_EQ(lenient(R"({"type":"respeak","default":"x"})"), R"({"type":"respeak","field":"","hint":"","default":"x"})");
  EXPECT_EQ(lenient(R"({"type":"when","field":"a","equals":1})"), "none");
  EXPECT_EQ(lenient(R"({"type":"group","children":[{"type":"nope"},{"type":"text","field":"t","default":null}]})"),
            R"({"type":"group","layout":"column","children":[{"type":"text","field":"t","default":""}]})");
  EXPECT_EQ(lenient(R"({"options":["a"]})"), "none");
  EXPECT_EQ(lenient("7"), "none");

  EXPECT_EQ(find_ui_default_text(value(R"({"children":[{"default":1},{"child":{"default":"deep"}}]})")), "deep");
  EXPECT_EQ(find_ui_default_text(value(R"({"default":["x"]})")), std::nullopt);
  EXPECT_EQ(clean_option_list({" a", "", "a ", "b", "\u3000"}), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(invalid_condition().field.size(), 8u);
  EXPECT_EQ(invalid_condition().field[0], '\0');
}

}  // namespace
}  // namespace pelzan::blanks
