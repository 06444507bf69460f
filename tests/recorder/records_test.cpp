// The recorder's records: their compact JSON, the strict and lenient readers, the sync form
// and the limits of a summary.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "recorder/records.hpp"

namespace pelzan::recorder {
namespace {

using ::testing::HasSubstr;

constexpr const char* kId = "0b8c7e2a-1f3d-4c5b-9a6e-7d8f9e0a1b2c";

std::string record_text(const std::string& rest) {
  return std::string(R"({"id":")") + kId + R"(","startedAt":5,"durationMs":7,"transcript":"t",)" + rest + "}";
}

const std::string kSummary =
    R"({"title":"T","overview":"O","sections":[{"title":"S","points":["p"]}],"actions":[{"task":"a"}],"flow":["f"]})";

const std::string kSummaryOut =
    R"({"title":"T","overview":"O","sections":[{"title":"S","points":["p"]}],"actions":[{"task":"a","owner":null,"due":null}],"flow":["f"]})";

TEST(RecorderRecords, JsonTable) {
  struct Case {
    std::string name;
    std::string text;
    std::string expect;  // the compact text written back, or the error's part
    bool ok;
  };
  const std::vector<Case> cases = {
      {"no summary and no error: both written as null", record_text(R"("status":"ready","audioAvailable":false)"),
       record_text(R"("summary":null,"status":"ready","audioAvailable":false,"error":null)"), true},
      {"unknown keys dropped at every level",
       record_text(R"("status":"failed","audioAvailable":true,"error":"e","x":{"y":[1]},"summary":)" +
                   std::string(R"({"title":"T","overview":"O","sections":[{"title":"S","points":["p"],"z":{}}],)"
                               R"("actions":[{"task":"a","owner":null,"w":[]}],"flow":["f"],"extra":[{"k":1}]})")),
       record_text(R"("summary":)" + kSummaryOut + R"(,"status":"failed","audioAvailable":true,"error":"e")"),
       true},
      {"negative startedAt",
       R"({"id":"x","startedAt":-1500,"durationMs":0,"transcript":"","status":"empty","audioAvailable":false})",
       R"({"id":"x","startedAt":-1500,"durationMs":0,"transcript":"","summary":null,"status":"empty","audioAvailable":false,"error":null})",
       true},
      {"no audioAvailable", record_text(R"("status":"ready")"), "missing field `audioAvailable`", false},
      {"Ready with a capital", record_text(R"("status":"Ready","audioAvailable":false)"), "unknown variant `Ready`",
       false},
      {"trailing text", record_text(R"("status":"ready","audioAvailable":false)") + " x", "", false},
      {"summary {}", record_text(R"("status":"ready","audioAvailable":false,"summary":{})"), "missing field `title`",
       false},
      {"summary without flow",
       record_text(R"("status":"ready","audioAvailable":false,"summary":{"title":"","overview":"","sections":[],"actions":[]})"),
       "missing field `flow`", false},
      {"Title for title",
       record_text(R"("status":"ready","audioAvailable":false,"summary":{"Title":"","overview":"","sections":[],"actions":[],"flow":[]})"),
       "missing field `title`", false},
      {"due a number",
       record_text(R"("status":"ready","audioAvailable":false,"summary":{"title":"","overview":"","sections":[],"actions":[{"task":"a","due":5}],"flow":[]})"),
       "invalid type", false},
      {"null in points",
       record_text(R"("status":"ready","audioAvailable":false,"summary":{"title":"","overview":"","sections":[{"title":"s","points":[null]}],"actions":[],"flow":[]})"),
       "invalid type", false},
      {"two sections keys",
       record_text(R"("status":"ready","audioAvailable":false,"summary":{"title":"","overview":"","sections":[],"sections":[],"actions":[],"flow":[]})"),
       "duplicate field `sections`", false},
  };
  for (const auto& c : cases) {
    auto r = recording_from_json(c.text);
    ASSERT_EQ(r.has_value(), c.ok) << c.name << ": " << (r ? "" : r.error());
    if (c.ok) {
      EXPECT_EQ(*recording_to_json(*r), c.expect) << c.name;
    } else {
      EXPECT_TRUE(r.error().starts_with("RECORDER_STORE_FAILED: ")) << r.error();
      EXPECT_THAT(r.error(), HasSubstr(c.expect)) << c.name;
      EXPECT_THAT(r.error(), HasSubstr(" line 1 column ")) << c.name;
    }
  }

  // An action with owner null and one without owner: both absent, both written as null.
  auto s = json::from_text<Summary>(
      R"({"title":"","overview":"","sections":[],"actions":[{"task":"a","owner":null},{"task":"b"}],"flow":[]})"
      "\n\r\n");
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->actions[0].owner);
  EXPECT_FALSE(s->actions[1].owner);
  EXPECT_EQ(json::to_text(*s),
            R"({"title":"","overview":"","sections":[],"actions":[{"task":"a","owner":null,"due":null},{"task":"b","owner":null,"due":null}],"flow":[]})");
  EXPECT_FALSE(json::from_text<Summary>(R"({"title":"","overview":"","sections":[],"actions":[],"flow":[]} {})"));
}

TEST(RecorderRecords, TheSyncFormIsStrictAndLeavesOutWhatBelongsToOneMachine) {
  const std::string entry = std::string(R"({"id":")") + kId +
                            R"(","revision":3,"startedAt":1,"durationMs":2,"transcript":"t","status":"ready"})";
  auto e = entry_from_json(entry);
  ASSERT_TRUE(e) << e.error();
  EXPECT_FALSE(e->summary);
  EXPECT_EQ(e->revision, 3);

  auto no_revision = entry_from_json(R"({"id":"x","startedAt":1,"durationMs":2,"transcript":"t","status":"ready"})");
  ASSERT_FALSE(no_revision);
  EXPECT_THAT(no_revision.error(), HasSubstr("missing field `revision`"));
  auto extra = entry_from_json(entry.substr(0, entry.size() - 1) + R"(,"audioAvailable":true})");
  ASSERT_FALSE(extra);
  EXPECT_THAT(extra.error(), HasSubstr("unknown field `audioAvailable`, expected one of `id`, `revision`, `startedAt`, "
                                       "`durationMs`, `transcript`, `summary`, `status`"));

  auto record = recording_from_json(
      record_text(R"("status":"failed","audioAvailable":true,"error":"boom","summary":)" + kSummary));
  ASSERT_TRUE(record) << record.error();
  const std::string text = *entry_to_json(entry_from_recording(*record, 9));
  EXPECT_EQ(text, std::string(R"({"id":")") + kId +
                      R"(","revision":9,"startedAt":5,"durationMs":7,"transcript":"t","summary":)" + kSummaryOut +
                      R"(,"status":"failed"})");
}

TEST(RecorderRecords, SummaryLimits) {
  auto section = [](std::string title, std::size_t points) {
    return Section{std::move(title), std::vector<std::string>(points, "")};
  };
  EXPECT_FALSE(summary_has_invalid_section({section("a", 1), section("b", 40)}));
  EXPECT_TRUE(summary_has_invalid_section({section("a", 1), section("b", 0)}));
  EXPECT_TRUE(summary_has_invalid_section({section("a", 41)}));
  EXPECT_TRUE(summary_has_invalid_section({section(" \t\u3000", 1)}));

  Summary s{"T", "O", {section("a", 2)}, std::vector<Action>(40, Action{"do", std::nullopt, std::nullopt}), {"f"}};
  EXPECT_TRUE(summary_within_limits(s));
  s.actions.push_back(Action{"do", std::nullopt, std::nullopt});
  EXPECT_FALSE(summary_within_limits(s));
  s.actions.pop_back();
  s.flow.push_back("\u00a0");
  EXPECT_FALSE(summary_within_limits(s));
  s.flow.pop_back();
  s.title = "  ";
  EXPECT_FALSE(summary_within_limits(s));

  EXPECT_EQ(recorder_native_start("en").error(), "RECORDER_UNSUPPORTED");
}

}  // namespace
}  // namespace pelzan::recorder
