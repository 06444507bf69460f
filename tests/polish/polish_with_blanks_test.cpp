// Polish with blanks: the flow against a scripted model, the adjustments of the blanks and the
// command's deadline, in virtual time with a real event log.
#include <gtest/gtest.h>

#include <fstream>

#include "blanks/normalize.hpp"
#include "blanks/records.hpp"
#include "fixture.hpp"
#include "polish/blanks_commands.hpp"
#include "support/log_capture.hpp"
#include "support/scripted_http_server.hpp"

namespace pelzan::polish::testing {
namespace {

using testsupport::FakeLlmServer;
using testsupport::RawHttpServer;

class Memory final : public dictation::CandidateMemory {
 public:
  std::vector<dictation::TermHint> entries;
  std::vector<dictation::TermHint> approved_term_entries() override { return entries; }
  std::vector<std::string> rank_candidates_by_name_memory(std::vector<std::string> l, std::string_view, bool,
                                                          const std::vector<std::string>&) override {
    return l;
  }
};

std::string choice_blank(const std::string& id, const std::vector<std::string>& options, bool unsure = false) {
  std::string opts;
  for (const auto& o : options) opts += (opts.empty() ? "\"" : ",\"") + o + "\"";
  return R"({"blank":{"id":")" + id + R"(","label":"哪个","kind":"fix","template":"{c}",)" +
         (unsure ? std::string(R"("unsure":true,)") : std::string()) + R"("ui":{"type":"choice","field":"c","options":[)" +
         opts + R"(],"default":")" + options[0] + R"("}}})";
}

class BlanksFlow : public PolishFixture {
 protected:
  FakeLlmServer server;
  std::shared_ptr<Memory> memory = std::make_shared<Memory>();
  void SetUp() override {
    PolishFixture::SetUp();
    configure(server.base() + "/v1");
    dictation::set_candidate_memory(memory);
  }
  void TearDown() override {
    dictation::set_candidate_memory(nullptr);
    PolishFixture::TearDown();
  }
  std::expected<BlanksPolishResult, std::string> run(PolishWithBlanksArgs a) {
    return polish_with_blanks(harness->app(), services, performance, a);
  }
  static PolishWithBlanksArgs args(std::string text, std::string mode = "full") {
    PolishWithBlanksArgs a;
    a.scene_id = "s1";
    a.text = std::move(text);
    a.prompt = "Polish this.";
    a.mode = std::move(mode);
    return a;
  }
  std::string events() {
    std::ifstream in(*harness->app().app_data_dir() / "pelzan-events.jsonl");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string user_message(std::size_t i) { return messages_of(server.requests().at(i).body).second; }
};

TEST_F(BlanksFlow, AnswersWithBlanksAndThePlainFallbacks) {
  server.push(200, FakeLlmServer::answer(R"({"segments":[{"text":"我用"},)" + choice_blank("b1", {"GitHub", "Gitee"}) +
                                         R"(,{"text":"提交。"}]})"));
  server.push(200, FakeLlmServer::answer("我用 GitHub 提交。"));
  testsupport::LogCapture logs("pelzan::commands::blanks");
  auto a = run(args("我用 github 提交"));
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(a->segments);
  EXPECT_EQ(a->text, "我用GitHub提交。");
  EXPECT_EQ(a->mode, "full");
  EXPECT_TRUE(a->success);
  EXPECT_EQ(a->error, std::nullopt);
  EXPECT_EQ(a->fallback_reason, std::nullopt);
  EXPECT_TRUE(logs.has(spdlog::level::info, R"([blanks] scene=s1 mode=full blanks=1 ["b1:choice"] fallback=None)"))
      << ::testing::PrintToString(logs.texts());

  auto b = run(args("我用 github 提交"));  // plain prose to a structured request
  ASSERT_TRUE(b);
  EXPECT_EQ(b->segments, std::nullopt);
  EXPECT_EQ(b->text, "我用 GitHub 提交。");
  ASSERT_TRUE(b->fallback_reason);
  EXPECT_EQ(server.requests().size(), 2u);  // no retry
  EXPECT_NE(events().find(R"("ev":"genui_fallback")"), std::string::npos);
}

TEST_F(BlanksFlow, AnUnreadableAnswerIsRetriedPlainOnce) {
  server.push(200, FakeLlmServer::answer("```json\n{oops\n```"));
  server.push(200, FakeLlmServer::answer("我到了。"));
  server.push(200, FakeLlmServer::answer("```json\n{oops\n```"));
  server.push(200, FakeLlmServer::answer("{"));
  auto a = run(args("我到了"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->text, "我到了。");
  EXPECT_TRUE(a->success);
  const auto first_reason = a->fallback_reason;
  ASSERT_TRUE(first_reason);
  auto bodies = server.requests();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(bodies[1].body).count("response_format"), 0u);

  // A scene that is not a light polish: the plain answer is not finished, so "{" reaches the check.
  edit([](config::AppConfig& c) { c.scenes[0].prompt_type = "meetingSecretary"; });
  auto b = run(args("我到了"));
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->success);
  EXPECT_EQ(b->error, "POLISH_FORMAT_FAILED");
  EXPECT_EQ(b->fallback_reason, first_reason);
  EXPECT_EQ(b->text, "我到了");
}

TEST_F(BlanksFlow, PostCheckFindingGivesTheReferenceWithLexiconBlanks) {
  memory->entries = {{"Qwen", {"千问"}}};
  server.push(200, FakeLlmServer::answer(R"({"segments":[{"text":"GPT-5 和千问都很好。"}]})"));
  auto a = run(args("GPT-5.6 和千问都很好"));
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->fallback_reason, "postcheck:version_changed");
  ASSERT_TRUE(a->segments);
  ASSERT_EQ(a->segments->size(), 3u);
  const auto* lex = (*a->segments)[1].blank();
  ASSERT_NE(lex, nullptr);
  EXPECT_EQ(lex->id, "lex1");
  EXPECT_EQ(a->text, "GPT-5.6 和Qwen都很好");
  EXPECT_NE(events().find(R"("ev":"polish_postcheck")"), std::string::npos);
  EXPECT_NE(events().find(R"("reason":"version_changed")"), std::string::npos);
}

TEST_F(BlanksFlow, FeedForwardIntake) {
  server.push(200, FakeLlmServer::answer(R"({"segments":[{"text":"好的"}]})"));
  llm::Feedforward empty;
  empty.scene_prompt_type = "  ";
  empty.preserve = {" ", ""};
  auto a0 = args("用 gitup 提交");
  a0.feedforward = empty;
  ASSERT_TRUE(run(a0));
  EXPECT_EQ(events().find("feedforward_applied"), std::string::npos);
  EXPECT_NE(user_message(0).find("用 gitup 提交"), std::string::npos);

  llm::Feedforward ff;
  ff.pinned = std::vector<llm::Pinned>{{" gitup ", "GitHub"}, {"x", "  "}};
  auto a1 = args("用 gitup 提交");
  a1.feedforward = ff;
  server.push(200, FakeLlmServer::answer(R"({"segments":[{"text":"用"},)" + choice_blank("b1", {"Gitee", "GitHub"}) +
                                         R"(,{"text":"提交"}]})"));
  testsupport::LogCapture logs("pelzan::commands::blanks");
  auto r = run(a1);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(logs.contains("[feedforward] scene=None tone=None format=None pinned=1"));
  EXPECT_NE(user_message(1).find("用 GitHub 提交"), std::string::npos);
  EXPECT_NE(events().find(R"("pinned":1)"), std::string::npos);
  EXPECT_EQ(r->segments, std::nullopt);  // the blank asked about a pinned spelling
  EXPECT_NE(r->text.find("GitHub"), std::string::npos);
  EXPECT_EQ(r->text.find("Gitee"), std::string::npos);
}

TEST_F(BlanksFlow, CompactModeStreamsNothingAndSettlesKnownWords) {
  edit([](config::AppConfig& c) {
    c.user_dictionary.enabled = true;
    c.user_dictionary.entries = {{"Qwen", {"千问"}}};
  });
  state::session::begin_polish_session(6);
  server.push(200, FakeLlmServer::answer(R"({"t":"我用 千问 写","n":[{"w":"千问","c":["千问","欠问"]}]})"));
  auto a = args("我用千问写", "compact");
  a.stream = 6;
  auto r = run(a);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->mode, "compact");
  EXPECT_EQ(r->segments, std::nullopt);
  EXPECT_EQ(r->text, "我用 Qwen 写");
  harness->flush();
  EXPECT_TRUE(harness->events_named("polish-stream-delta").empty());
}

TEST_F(PolishFixture, CompactCancelAtTheStreamEndsTheRequest) {
  RawHttpServer silent({{"", true}});
  configure(silent.base() + "/v1");
  PolishWithBlanksArgs a{"s1", "原文", std::string("Polish this."), std::string("compact"), std::nullopt, 8};
  auto f = std::async(std::launch::async, [&] { return polish_with_blanks(harness->app(), services, performance, a); });
  ASSERT_TRUE(silent.await_requests(1));
  state::session::raise_polish_cancel_mark(8);
  advance(400ms);
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  auto r = f.get();
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->success);
  EXPECT_EQ(r->error, "POLISH_CANCELLED");
  EXPECT_EQ(r->text, "原文");
  EXPECT_TRUE(silent.await_close());
}

TEST(BlankAdjustments, PromotedLexiconAndSettled) {
  auto promoted = blanks::promote_heard_options(segs("[" + choice_blank("b1", {"西胡", "西湖"}, true) + "]"), "今天去西湖散步");
  EXPECT_EQ(promoted[0].blank()->ui.as<blanks::ChoiceNode>()->default_value, "西湖");

  const std::vector<dictation::TermHint> lexicon = {{"Qwen", {"千问", "q"}}};
  auto added = add_lexicon_blanks(segs(R"([{"text":"千问很好"}])"), "千问很好", lexicon);
  ASSERT_EQ(added.size(), 2u);
  EXPECT_EQ(added[0].blank()->id, "lex1");
  EXPECT_EQ(added[0].blank()->ui.as<blanks::ChoiceNode>()->options, (std::vector<std::string>{"Qwen", "千问"}));
  EXPECT_EQ(added[1].text()->text, "很好");
  auto taken = add_lexicon_blanks(segs(R"([{"text":"千问"},)" + choice_blank("lex1", {"甲", "乙"}) + "]"), "千问", lexicon);
  EXPECT_EQ(taken[0].blank()->id, "lex2");
  const std::string three = "[" + choice_blank("a", {"甲", "乙"}) + "," + choice_blank("b", {"丙", "丁"}) + "," +
                            choice_blank("c", {"戊", "己"}) + R"(,{"text":"千问"}])";
  EXPECT_EQ(add_lexicon_blanks(segs(three), "千问", lexicon).size(), 4u);

  auto settled = settle_pinned_blanks(segs(R"([{"text":"gitup"},)" + choice_blank("b1", {"GitHub", "Gitee"}) + "]"),
                                      {{"gitup", "github"}});
  ASSERT_EQ(settled.size(), 2u);
  EXPECT_EQ(settled[0].text()->text, "gitup");
  EXPECT_EQ(settled[1].text()->text, "GitHub");

  auto known = settle_known_words(segs(R"([{"text":"用"},)" + choice_blank("b1", {" QWEN ", "x"}) + R"(,{"text":"写"}])"),
                                  {{"Qwen", {"千问"}}});
  ASSERT_EQ(known.size(), 1u);
  EXPECT_EQ(known[0].text()->text, "用Qwen写");
}

// ---- the command's deadline -------------------------------------------------------------------------

TEST_F(PolishFixture, TheDeadlineCutsTheBodyShort) {
  const std::string answer = FakeLlmServer::answer("不是结构化的回答。");
  const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                            std::to_string(answer.size()) + "\r\nConnection: close\r\n\r\n" + answer;
  const auto log_lines = [&] {
    std::ifstream in(*harness->app().app_data_dir() / "pelzan-events.jsonl");
    const std::string log((std::istreambuf_iterator<char>(in)), {});
    return std::count(log.begin(), log.end(), '\n');
  };
  for (const auto& [wait, answered] : {std::pair{4400ms, true}, std::pair{4600ms, false}}) {
    RawHttpServer raw({{"", false, 1}, {reply, false}, {"", true}});
    const std::string model = answered ? "m1" : "m2";
    configure(raw.base() + "/v1", "lightPolish", "openai", model);
    const auto before = log_lines();
    PolishWithBlanksArgs a{"s1", "这是原话", std::string("Polish this."), std::string("full"), std::nullopt, std::nullopt};
    auto f = std::async(std::launch::async,
                        [&] { return polish_with_blanks_command(harness->app(), services, performance, a); });
    ASSERT_TRUE(raw.await_requests(1));
    advance(wait, 100ms);
    if (answered) raw.open_gate();
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    auto r = f.get();
    if (answered) {
      ASSERT_TRUE(r) << r.error();
      auto j = nlohmann::ordered_json::parse(*r);
      std::vector<std::string> keys;
      for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
      EXPECT_EQ(keys, (std::vector<std::string>{"text", "segments", "fallbackReason", "mode", "success", "error"}));
      EXPECT_EQ(j["segments"], nullptr);
      EXPECT_GT(log_lines(), before);
    } else {
      EXPECT_EQ(r.error(), "POLISH_TIMEOUT");
      raw.open_gate();
      EXPECT_TRUE(raw.await_close());
      std::this_thread::sleep_for(50ms);
      EXPECT_EQ(log_lines(), before);
      EXPECT_FALSE(sampled(model));  // the call was abandoned, not finished
    }
  }
}

}  // namespace
}  // namespace pelzan::polish::testing
