// The blank rewrite: the request, the merge of the rewritten segments and the command.
#include <gtest/gtest.h>

#include <fstream>

#include "blanks/records.hpp"
#include "fixture.hpp"
#include "polish/blanks_commands.hpp"
#include "support/scripted_http_server.hpp"

namespace pelzan::polish::testing {
namespace {

using testsupport::FakeLlmServer;

const std::string kGo = R"({"blank":{"id":"b1","label":"去不去","kind":"choose","rewrite":true,"template":"{go}",)"
                        R"("ui":{"type":"choice","field":"go","options":["参加","不参加"],"default":"参加"}}})";
const std::string kWho = R"({"blank":{"id":"b2","label":"谁","kind":"fix","template":"{w}",)"
                         R"("ui":{"type":"choice","field":"w","options":["小王","小汪"],"default":"小王"}}})";

std::string list(std::initializer_list<std::string> items) {
  std::string out = "[";
  for (const auto& i : items) out += (out.size() > 1 ? "," : "") + i;
  return out + "]";
}
std::string text_seg(const std::string& t) { return R"({"text":")" + t + R"("})"; }

TEST(RewriteRequest, KeysInByteOrderAndThePadText) {
  auto s = segs(list({text_seg("周六"), kGo, text_seg("，带酒。")}));
  auto req = build_rewrite_request(s, nlohmann::json{{"b1", {{"go", "不参加"}}}}, "b1");
  std::vector<std::string> keys;
  for (auto it = req.begin(); it != req.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"changed", "choice", "segments", "task", "text", "values"}));
  EXPECT_EQ(req["choice"], (nlohmann::json{{"label", "去不去"}, {"shows", "不参加"}}));
  EXPECT_EQ(req["text"], "周六不参加，带酒。");
  EXPECT_TRUE(req["task"].get<std::string>().starts_with("用户刚把「去不去」改了。"));
  EXPECT_EQ(build_rewrite_request(s, nlohmann::json::object(), "zz")["choice"], nullptr);

  const std::string pad = R"({"blank":{"id":"p","label":"语气","kind":"choose","rewrite":true,"template":"{t}",)"
                          R"("ui":{"type":"group","children":[{"type":"grid2d","field":"t","x":["客气","直接"],)"
                          R"("y":["简短","详细"],"default":[0.5,0.5]}]}}})";
  auto padded = build_rewrite_request(segs(list({text_seg("好"), pad})), nlohmann::json::object(), "p");
  EXPECT_TRUE(padded["task"].get<std::string>().starts_with("用户刚拖了「语气」面板。"));
}

TEST(RewriteMerge, KeepsTheOldBlanksAndChecksTheResult) {
  const auto old = segs(list({text_seg("周六"), kGo, text_seg("，叫"), kWho, text_seg("。")}));
  const std::string relabelled =
      R"({"blank":{"id":"b2","label":"改了","kind":"fix","template":"{w}","ui":{"type":"choice","field":"w","options":["甲","乙"],"default":"甲"}},)"
      R"("showIf":{"field":"b1.go","equals":"参加"}})";
  auto merged = merge_rewritten_segments(old, segs(list({text_seg("周日"), kGo, text_seg("，叫"), relabelled})));
  ASSERT_TRUE(merged) << merged.error();
  ASSERT_EQ(merged->size(), 4u);
  const auto* b2 = (*merged)[3].blank();
  ASSERT_NE(b2, nullptr);
  EXPECT_EQ(b2->label, "谁");
  ASSERT_TRUE((*merged)[3].show_if());
  EXPECT_EQ((*merged)[3].show_if()->field, "b1.go");

  const std::string invented = R"({"blank":{"id":"new","label":"x","kind":"fix","template":"{a}",)"
                               R"("ui":{"type":"choice","field":"a","options":["阿","啊"],"default":"阿"}}})";
  auto with_new = merge_rewritten_segments(old, segs(list({text_seg("周六"), kGo, invented, kWho})));
  ASSERT_TRUE(with_new) << with_new.error();
  EXPECT_EQ(blanks::render_segments_text(*with_new, nullptr), "周六参加阿小王");

  EXPECT_EQ(merge_rewritten_segments(old, segs(list({text_seg("周六"), kGo}))).error(), "rewrite_dropped_blank:b2");
  EXPECT_EQ(merge_rewritten_segments(old, segs(list({kGo, kGo, kWho}))).error(), "rewrite_repeated_blank:b1");
}

TEST(RewriteMerge, TheLengthBound) {
  const auto old = segs(list({text_seg("一二三四五六七八"), kGo}));  // 10 characters at defaults
  const auto with = [&](std::size_t n) { return segs(list({text_seg(std::string(n - 2, 'x')), kGo})); };
  EXPECT_TRUE(merge_rewritten_segments(old, with(100)));
  EXPECT_EQ(merge_rewritten_segments(old, with(101)).error(), "rewrite_too_far");
  EXPECT_FALSE(merge_rewritten_segments(old, segs(list({text_seg("")}))));
}

class RewriteCommand : public PolishFixture {
 protected:
  FakeLlmServer server;
  void SetUp() override {
    PolishFixture::SetUp();
    configure(server.base() + "/v1");
    edit([](config::AppConfig& c) {
      c.user_dictionary.enabled = true;
      c.user_dictionary.entries = {{"杭州", {"航州"}}};
    });
  }
  std::string events() {
    std::ifstream in(*harness->app().app_data_dir() / "pelzan-events.jsonl");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_F(RewriteCommand, RewritesTheTextAndRecordsTheResult) {
  const auto segments = nlohmann::json::parse(list({text_seg("周六"), kGo, text_seg("，去杭州。")}));
  const std::string answer = R"({"segments":[{"text":"周六"},)" + kGo + R"(,{"text":"，你们去航州玩。"}]})";
  server.push(200, FakeLlmServer::answer(answer));
  auto out = blank_rewrite(harness->app(), services, performance, "s1", segments, {{"b1", {{"go", "不参加"}}}}, "b1",
                           std::string("  "));
  ASSERT_TRUE(out) << out.error();
  auto j = nlohmann::json::parse(*out);
  ASSERT_EQ(j.size(), 3u);
  EXPECT_EQ(j[2]["text"], "，你们去杭州玩。");
  auto body = nlohmann::json::parse(server.requests().at(0).body);
  EXPECT_NE(body["messages"][0]["content"].get<std::string>().find("【任务（系统要求"), std::string::npos);
  EXPECT_NE(body.find("response_format"), body.end());
  const std::string user = body["messages"][1]["content"];
  auto sent = nlohmann::json::parse(user.substr(user.find('{'), user.rfind('}') - user.find('{') + 1));
  EXPECT_EQ(sent["changed"], "b1");
  EXPECT_EQ(sent["choice"]["shows"], "不参加");
  EXPECT_FALSE(sampled());
  EXPECT_NE(events().find(R"("ev":"blank_rewrite_result")"), std::string::npos);
  EXPECT_NE(events().find(R"("ok":true)"), std::string::npos);
  EXPECT_NE(events().find(R"("reason":null)"), std::string::npos);
}

TEST_F(RewriteCommand, RefusesBeforeAnyRequest) {
  const auto segments = nlohmann::json::parse(list({text_seg("叫"), kWho}));
  EXPECT_EQ(blank_rewrite(harness->app(), services, performance, "s1", segments, nlohmann::json::object(), "b2", {}).error(),
            "not a rewrite blank b2");
  EXPECT_EQ(blank_rewrite(harness->app(), services, performance, "s1", segments, nlohmann::json::object(), "b9", {}).error(),
            "unknown blank b9");
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace pelzan::polish::testing
