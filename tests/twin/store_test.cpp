// The twin's two JSON stores: the atomic write, the profile file's reading rules, the context
// graph's normalisation, and the poisoned locks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/resource.h>

#include "fixture.hpp"
#include "support/faults.hpp"
#include "support/log_capture.hpp"
#include "twin/records.hpp"

namespace pelzan::twin::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using Json = nlohmann::ordered_json;

DigitalTwinProfile sample_profile() {
  DigitalTwinProfile p;
  p.version = 1;
  p.generated_at = 1700000000123;
  p.active_days = 6;
  p.sample_count = 42;
  p.archetype = "务实的指挥官";
  p.headline = "说话直接，\"先结论\"";
  p.brief_style_summary = "先给目标";
  p.brief_traits = {{"直奔主题", "开门见山", "帮我改一下"}};
  p.speech_traits = {};
  p.blind_spots = {{"a", "b\\c", "d\ne"}};
  p.ai_prompt = "Be brief.";
  p.archetype_code = "CMDR";
  p.purity = 86;
  p.card_quote = "q";
  p.share_quote = "";
  return p;
}

Json profile_object() { return Json::parse(twin_profile_json(sample_profile())); }

TEST_F(TwinDataTest, SavedProfileHasTheExactLayoutAndReadsBackByteForByte) {
  ASSERT_TRUE(save_twin_profile(sample_profile()));
  const std::string expected =
      "{\n"
      "  \"version\": 1,\n"
      "  \"generatedAt\": 1700000000123,\n"
      "  \"activeDays\": 6,\n"
      "  \"sampleCount\": 42,\n"
      "  \"archetype\": \"务实的指挥官\",\n"
      "  \"headline\": \"说话直接，\\\"先结论\\\"\",\n"
      "  \"briefStyleSummary\": \"先给目标\",\n"
      "  \"briefTraits\": [\n"
      "    {\n"
      "      \"label\": \"直奔主题\",\n"
      "      \"detail\": \"开门见山\",\n"
      "      \"evidence\": \"帮我改一下\"\n"
      "    }\n"
      "  ],\n"
      "  \"speechTraits\": [],\n"
      "  \"blindSpots\": [\n"
      "    {\n"
      "      \"label\": \"a\",\n"
      "      \"detail\": \"b\\\\c\",\n"
      "      \"evidence\": \"d\\ne\"\n"
      "    }\n"
      "  ],\n"
      "  \"aiPrompt\": \"Be brief.\",\n"
      "  \"archetypeCode\": \"CMDR\",\n"
      "  \"purity\": 86,\n"
      "  \"cardQuote\": \"q\",\n"
      "  \"shareQuote\": \"\"\n"
      "}";
  EXPECT_EQ(read_file(profile_path()), expected);
  EXPECT_TRUE(testsupport::write_temp_files(app_dir(), "pelzan-digital-twin.json").empty());
  auto loaded = get_twin_profile();
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ(**loaded, sample_profile());
  EXPECT_EQ(twin_profile_json(**loaded), twin_profile_json(sample_profile()));
}

// Each write has a temporary file of its own: a file at the name earlier versions used is not
// written into (a start removes such leftovers), and no temporary file remains.
TEST_F(TwinDataTest, AnOldStoreIsReplacedWholeThroughATemporaryFileOfItsOwn) {
  write_file(app_dir() / "pelzan-digital-twin.json.tmp", std::string(100000, 'x'));
  write_file(profile_path(), std::string(50000, 'y'));
  ASSERT_TRUE(save_twin_profile(sample_profile()));
  EXPECT_EQ(read_file(profile_path()), json::to_pretty(sample_profile()));
  EXPECT_EQ(read_file(app_dir() / "pelzan-digital-twin.json.tmp"), std::string(100000, 'x'));
  EXPECT_TRUE(testsupport::write_temp_files(app_dir(), "pelzan-digital-twin.json").empty());
}

TEST_F(TwinDataTest, EveryFailedWriteNamesItsStepAndKeepsTheOldFile) {
  // The tests may run as root, so the failures come from the shape of the folder, not from
  // permissions.
  {
    write_file(app_dir(), "not a folder");
    auto r = save_twin_profile(sample_profile());
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error(), StartsWith("create_dir_all failed: "));
    EXPECT_THAT(r.error(), HasSubstr("(os error "));
    EXPECT_EQ(read_file(app_dir()), "not a folder");
    fs::remove(app_dir());
  }
  const std::string old = "{\"old\": true}";
  write_file(profile_path(), old);
  {
    std::expected<void, std::string> r;
    {
      testsupport::NoFreeDescriptor no_file;  // the temporary file cannot be created
      r = save_twin_profile(sample_profile());
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "create tmp failed: Too many open files (os error 24)");
    EXPECT_EQ(read_file(profile_path()), old);
  }
  {
    // A file size limit makes the write itself fail (EFBIG) once the data passes it.
    std::expected<void, std::string> r;
    {
      testsupport::FileSizeLimit limit(64);
      r = save_twin_profile(sample_profile());
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "write tmp failed: File too large (os error 27)");
    EXPECT_EQ(read_file(profile_path()), old);
    EXPECT_TRUE(testsupport::write_temp_files(app_dir(), "pelzan-digital-twin.json").empty());
  }
  {
    const auto ctx = context_path();
    fs::create_directories(ctx / "inside");
    auto r = save_context_graph(ContextGraph{});
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error(), StartsWith("rename failed: "));
    EXPECT_TRUE(fs::is_directory(ctx / "inside"));
    EXPECT_TRUE(testsupport::write_temp_files(app_dir(), "pelzan-context.json").empty());
  }
  config::reset_app_data_dir_for_tests();
  EXPECT_EQ(save_twin_profile(sample_profile()).error(), "app data dir not initialised");
}

// ---- reading the profile file -------------------------------------------------------------------

struct Case {
  std::string name;
  std::string text;
  std::string error;  // empty: the profile loads
};

std::string with(const std::string& key, const Json& value) {
  Json o = profile_object();
  o[key] = value;
  return o.dump();
}
std::string without(const std::string& key) {
  Json o = profile_object();
  o.erase(key);
  return o.dump();
}
std::string as_array(std::size_t n) {
  Json o = profile_object();
  Json a = Json::array();
  for (auto& [k, v] : o.items()) {
    if (a.size() == n) break;
    a.push_back(v);
  }
  while (a.size() < n) a.push_back("extra");
  return a.dump();
}

TEST_F(TwinDataTest, ProfileFileReadingRules) {
  const std::vector<Case> cases = {
      {"purity 0", with("purity", 0), ""},
      {"purity 255", with("purity", 255), ""},
      {"purity 256", with("purity", 256), "invalid value: integer `256`, expected u8"},
      {"purity -1", with("purity", -1), "invalid value: integer `-1`, expected u8"},
      {"purity 86.5", with("purity", 86.5), "invalid type: floating point `86.5`, expected u8"},
      {"purity \"86\"", with("purity", "86"), "invalid type: string \"86\", expected u8"},
      {"version 7", with("version", 7), ""},
      {"generatedAt negative", with("generatedAt", -5), ""},
      {"activeDays negative", with("activeDays", -5), "expected u64"},
      {"headline null", with("headline", nullptr), "invalid type: null, expected a string"},
      {"unknown key", with("somethingNew", Json::array({1, 2})), ""},
      {"item without evidence", with("blindSpots", Json::array({{{"label", "a"}, {"detail", "b"}}})),
       "missing field `evidence`"},
      {"item as array of three", with("blindSpots", Json::array({Json::array({"a", "b", "c"})})), ""},
      {"item as array of two", with("blindSpots", Json::array({Json::array({"a", "b"})})), "invalid length 2"},
      {"empty lists", with("briefTraits", Json::array()), ""},
      {"duplicate key", "{\"headline\":\"a\"," + profile_object().dump().substr(1), "duplicate field `headline`"},
      {"byte-order mark", "\xEF\xBB\xBF" + profile_object().dump(), "expected value"},
      {"empty file", "", "EOF"},
      {"trailing data", profile_object().dump() + " x", "trailing"},
      {"trailing white space", profile_object().dump() + " \n\t", ""},
      {"array of 10", as_array(10), "invalid length 10, expected struct DigitalTwinProfile with 15 elements"},
      {"array of 11", as_array(11), ""},
      {"array of 15", as_array(15), ""},
      {"array of 16", as_array(16), "invalid length 16"},
      {"not UTF-8", with("headline", "x").replace(12, 1, "\xFF"), "UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_twin_profile_file(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error();
    } else {
      ASSERT_FALSE(r);
      EXPECT_THAT(r.error(), HasSubstr(c.error));
    }
  }
  auto short_array = parse_twin_profile_file(as_array(11));
  ASSERT_TRUE(short_array);
  EXPECT_EQ(short_array->archetype_code, "");
  EXPECT_EQ(short_array->purity, 0);
  EXPECT_EQ(parse_twin_profile_file(with("version", 7))->version, 7u);
}

TEST_F(TwinDataTest, TheFourOptionalKeysTakeTheirDefaults) {
  for (const char* key : {"archetypeCode", "purity", "cardQuote", "shareQuote"}) {
    SCOPED_TRACE(key);
    auto r = parse_twin_profile_file(without(key));
    ASSERT_TRUE(r) << r.error();
    DigitalTwinProfile expected = sample_profile();
    if (std::string(key) == "archetypeCode") expected.archetype_code = "";
    if (std::string(key) == "purity") expected.purity = 0;
    if (std::string(key) == "cardQuote") expected.card_quote = "";
    EXPECT_EQ(*r, expected);
  }
}

TEST_F(TwinDataTest, AMissingRequiredKeyLoadsAsNothingWithOneWarningAndLeavesTheFile) {
  testsupport::LogCapture capture("pelzan::commands::digital_twin");
  for (const char* key : {"version", "generatedAt", "activeDays", "sampleCount", "archetype", "headline",
                          "briefStyleSummary", "briefTraits", "speechTraits", "blindSpots", "aiPrompt"}) {
    SCOPED_TRACE(key);
    testsupport::LogLines lines(capture, "pelzan::commands::digital_twin");
    const std::string text = without(key);
    write_file(profile_path(), text);
    auto r = get_twin_profile();
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(*r);
    ASSERT_EQ(lines.all().size(), 1u);
    EXPECT_THAT(lines.all()[0], StartsWith("[DigitalTwin] failed to parse cached profile: missing field `" + std::string(key) + "`"));
    EXPECT_EQ(read_file(profile_path()), text);
  }
}

TEST_F(TwinDataTest, NoFileIsNothingWithoutAWordAndAnUnreadableOneIsAnError) {
  testsupport::LogCapture capture("pelzan::commands::digital_twin");
  testsupport::LogLines lines(capture, "pelzan::commands::digital_twin");
  auto none = get_twin_profile();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_TRUE(lines.all().empty());

  fs::create_directories(profile_path());
  EXPECT_EQ(get_twin_profile().error(), "read digital twin failed: Is a directory (os error 21)");
  config::reset_app_data_dir_for_tests();
  EXPECT_EQ(get_twin_profile().error(), "app data dir not initialised");
}

TEST(TwinRecords, ModelAnswerReading) {
  auto empty = parse_raw_twin_profile("{}");
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(empty->headline, "");
  EXPECT_TRUE(empty->brief_traits.empty());
  EXPECT_EQ(empty->purity, 0);
  EXPECT_THAT(parse_raw_twin_profile(R"({"purity":"86"})").error(), HasSubstr("invalid type: string \"86\""));
  EXPECT_THAT(parse_raw_twin_profile(R"({"headline":null})").error(), HasSubstr("invalid type: null"));
  EXPECT_TRUE(parse_raw_twin_profile(R"(["a","b"])"));
  EXPECT_THAT(parse_raw_twin_profile(R"([1,2,3,4,5,6,7,8,9,10,11,12])").error(), HasSubstr("invalid"));
  EXPECT_THAT(parse_raw_twin_profile(R"({"speechTraits":[{"label":"a","detail":"b"}]})").error(),
              HasSubstr("missing field `evidence`"));
}

// ---- the context graph --------------------------------------------------------------------------

ContextEntity entity(std::string id, std::string name, std::string kind) {
  ContextEntity e;
  e.id = std::move(id);
  e.name = std::move(name);
  e.kind = std::move(kind);
  return e;
}
ContextEdge edge(std::string id, std::string src, std::string rel, std::string dst) {
  ContextEdge e;
  e.id = std::move(id);
  e.src_id = std::move(src);
  e.rel = std::move(rel);
  e.dst_id = std::move(dst);
  return e;
}

TEST(ContextNormalisation, EntitiesKindsCutsAndLists) {
  ContextGraph g;
  g.version = 7;
  g.entities = {entity("a", "Ann", "Person"),         entity("b", "Acme", " ORG "),
                entity("c", "Co", "Organization"),    entity("d", "Ltd", "organisation"),
                entity("e", "Thing", ""),             entity(" f ", std::string(100, 'n'), "topic"),
                entity("   ", "No id", "person"),     entity("g", " \u3000 ", "person")};
  g.entities[0].aliases = {"Bob", "bob", " BOB ", "", "Bobby"};
  for (int i = 0; i < 30; ++i) g.entities[1].aliases.push_back("alias" + std::to_string(i));
  g.entities[2].aliases = {"\u00C9", "\u00E9", std::string(70, 'z')};
  g.entities[0].mentions = 0;
  g.entities[1].mentions = 3;
  g.entities[0].source = "   ";
  g.entities[1].source = " import ";
  g.entities[0].summary = "  " + std::string(300, 's') + "  ";

  auto n = normalize_context_graph(g);
  EXPECT_EQ(n.version, 1u);
  ASSERT_EQ(n.entities.size(), 6u);
  std::vector<std::string> kinds;
  for (const auto& e : n.entities) kinds.push_back(e.kind);
  EXPECT_EQ(kinds, (std::vector<std::string>{"person", "org", "org", "topic", "topic", "topic"}));
  EXPECT_EQ(n.entities[5].id, "f");
  EXPECT_EQ(n.entities[5].name, std::string(80, 'n'));
  EXPECT_EQ(n.entities[0].aliases, (std::vector<std::string>{"Bob", "Bobby"}));
  EXPECT_EQ(n.entities[1].aliases.size(), 24u);
  EXPECT_EQ(n.entities[1].aliases.back(), "alias23");
  EXPECT_EQ(n.entities[2].aliases, (std::vector<std::string>{"\u00C9", "\u00E9", std::string(60, 'z')}));
  EXPECT_EQ(n.entities[0].mentions, 1u);
  EXPECT_EQ(n.entities[1].mentions, 3u);
  EXPECT_EQ(n.entities[0].source, "manual");
  EXPECT_EQ(n.entities[1].source, " import ");
  EXPECT_EQ(n.entities[2].source, "manual");
  EXPECT_EQ(n.entities[0].summary, std::string(240, 's'));
}

TEST(ContextNormalisation, EdgesAreDroppedOnlyForBlankEnds) {
  ContextGraph g;
  g.edges = {edge("e1", "u_self", "WORKS_ON", "nobody"), edge("e2", "  ", "X", "a"), edge("e3", "a", "", "b"),
             edge(" ", "a", "X", "b"), edge("e5", "a", "X", "\t"), edge(" e6 ", " a ", " REL ", " b ")};
  g.edges[0].confidence = 1.7f;
  g.edges[2].confidence = -0.2f;
  g.edges[5].fact = std::string(250, 'f');
  auto n = normalize_context_graph(g);
  ASSERT_EQ(n.edges.size(), 3u);
  EXPECT_EQ(n.edges[0].dst_id, "nobody");
  EXPECT_EQ(n.edges[0].confidence, 1.0f);
  EXPECT_EQ(n.edges[1].rel, "");
  EXPECT_EQ(n.edges[1].confidence, 0.0f);
  EXPECT_EQ(n.edges[2].id, "e6");
  EXPECT_EQ(n.edges[2].src_id, " a ");
  EXPECT_EQ(n.edges[2].rel, "REL");
  EXPECT_EQ(n.edges[2].dst_id, " b ");
  EXPECT_EQ(n.edges[2].fact, std::string(240, 'f'));
  EXPECT_EQ(n.edges[2].confidence, 0.9f);
}

TEST_F(TwinDataTest, GraphFileIsReadLenientlyAndWrittenInFull) {
  // No file: the empty graph.
  auto empty = load_context_graph();
  ASSERT_TRUE(empty);
  EXPECT_EQ(context_graph_json(*empty), R"({"version":1,"entities":[],"edges":[]})");

  const std::string file = R"({"version":7,"entities":[{"id":"p1","name":"Ann","kind":"organization","aliases":[]}],
    "edges":[{"id":"x","srcId":"u_self","rel":"R","dstId":"p1","confidence":0.7},
             {"id":"y","srcId":"u_self","rel":"R","dstId":"p1"},
             ["z","u_self","R","p1"]]})";
  write_file(context_path(), file);
  auto g = load_context_graph();
  ASSERT_TRUE(g);
  EXPECT_EQ(read_file(context_path()), file);  // reading never writes
  EXPECT_EQ(g->version, 1u);
  ASSERT_EQ(g->edges.size(), 3u);
  EXPECT_EQ(g->edges[1].confidence, 0.9f);
  EXPECT_EQ(g->edges[2].confidence, 0.9f);

  auto saved = save_context_graph(*g);
  ASSERT_TRUE(saved) << saved.error();
  const std::string written = read_file(context_path());
  EXPECT_THAT(written, HasSubstr("\"version\": 1,"));
  EXPECT_THAT(written, HasSubstr("\"kind\": \"org\","));
  EXPECT_THAT(written, HasSubstr("\"aliases\": [],"));
  EXPECT_THAT(written, HasSubstr("\"confidence\": 0.7\n"));
  EXPECT_THAT(written, HasSubstr("\"invalidAt\": null,"));
  EXPECT_THAT(written, HasSubstr("\"confidence\": 0.9\n"));
  EXPECT_EQ(written.back(), '}');
  EXPECT_EQ(context_graph_json(*saved), context_graph_json(*load_context_graph()));
}

TEST_F(TwinDataTest, AnUnreadableGraphFileShowsAsEmptyAndIsKeptAsideBeforeASave) {
  const std::vector<std::string> bad = {
      "not json",
      R"({"entities":[{"id":"a","name":"A"}]})",                       // no kind
      R"({"entities":[{"id":"a","name":"A","kind":"x","mentions":2.5}]})",
      R"({"entities":[{"id":"a","name":"A","kind":"x","mentions":"2"}]})",
      R"({"edges":[["a","b"]]})",
      R"({"version":1,"version":1})",
      "{\"entities\":[{\"id\":\"a\",\"name\":\"\xFF\",\"kind\":\"x\"}]}",
  };
  for (const auto& text : bad) {
    SCOPED_TRACE(text);
    write_file(context_path(), text);
    auto g = load_context_graph();
    ASSERT_TRUE(g);
    EXPECT_EQ(*g, ContextGraph{});
    EXPECT_EQ(read_file(context_path()), text);
  }
  EXPECT_THAT(parse_context_graph_file(R"({"edges":[["a","b"]]})").error(),
              HasSubstr("invalid length 2, expected struct ContextEdge with 9 elements"));
  EXPECT_THAT(parse_context_graph_file(R"({"entities":[["a","b"]]})").error(),
              HasSubstr("invalid length 2, expected struct ContextEntity with 10 elements"));

  ASSERT_TRUE(save_context_graph(ContextGraph{}));
  std::size_t kept = 0;
  for (const auto& e : fs::directory_iterator(app_dir()))
    if (e.path().filename().string().starts_with("pelzan-context.json.damaged-")) {
      ++kept;
      EXPECT_EQ(read_file(e.path()), bad.back());
    }
  EXPECT_EQ(kept, 1u);
}

// ---- the locks ----------------------------------------------------------------------------------

TEST_F(TwinDataTest, AHolderThatFailsInsidePoisonsItsLockForGood) {
  write_file(context_path(), R"({"entities":[]})");
  try {
    auto guard = context_lock().lock();
    ASSERT_TRUE(guard);
    throw std::runtime_error("failed inside");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(load_context_graph().error(), "context lock poisoned");
  EXPECT_EQ(save_context_graph(ContextGraph{}).error(), "context lock poisoned");
  EXPECT_EQ(read_file(context_path()), R"({"entities":[]})");
  EXPECT_TRUE(get_twin_profile());  // the other store's lock is separate

  try {
    auto guard = twin_lock().lock();
    throw std::runtime_error("failed inside");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(get_twin_profile().error(), "digital twin lock poisoned");
}

}  // namespace
}  // namespace pelzan::twin::testing
