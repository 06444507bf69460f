// The polish and correction commands through the real dispatcher, as the pages call them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <thread>
#include <vector>

#include "dispatch/session.hpp"
#include "fixture.hpp"
#include "support/scripted_http_server.hpp"

namespace pelzan::dispatch::testing {
namespace {

using ::testing::HasSubstr;
using testsupport::FakeLlmServer;
using testsupport::HandlerHttpServer;
using testsupport::RawHttpServer;

class PolishCommands : public DispatchTest {
 protected:
  EnvVar runtime_dir_{"XDG_RUNTIME_DIR", (root_ / "run").string()};
  FakeLlmServer server;

  void SetUp() override {
    DispatchTest::SetUp();
    fs::create_directories(root_ / "run");
    point_at(server.base() + "/v1");
  }
  void point_at(const std::string& base, std::optional<std::uint32_t> context_limit = std::nullopt) {
    auto cfg = services_->config->lock();
    config::Scene s;
    s.id = "s1";
    s.prompt_type = "lightPolish";
    (*cfg)->scenes = {s};
    (*cfg)->global_model_config.llm.provider_id = "openai";
    (*cfg)->global_model_config.llm.model = "m1";
    config::LlmProviderInstance inst;
    inst.base_url = base;
    inst.enabled = true;
    inst.context_limit = context_limit;
    (*cfg)->llm_providers["openai"] = inst;
  }
  std::string events() { return read_file(*h().app().app_data_dir() / "pelzan-events.jsonl"); }
};

TEST_F(PolishCommands, ThePickWindowsSequence) {
  start();
  auto saved = invoke("pelzan_save_wav", {{"data", {82, 73, 70, 70}}});
  ASSERT_TRUE(saved.ok) << saved.error();
  const std::string path = saved.value().get<std::string>();
  EXPECT_EQ(read_file(path), "RIFF");
  auto recognised = invoke("transcribe_audio", {{"request", {{"sceneId", "s1"}, {"audioPath", path}, {"initialPrompt", "去"}}}});
  EXPECT_THAT(recognised.json, ::testing::Not(HasSubstr("neither chosen")));
  EXPECT_THAT(recognised.json, ::testing::Not(HasSubstr("not available in this build")));
  EXPECT_EQ(invoke("pelzan_discard_wav", {{"path", path}}).json, "null");
  EXPECT_EQ(invoke("pelzan_discard_wav", {{"path", path}}).json, "null");
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(invoke("pelzan_discard_wav", {{"path", (root_ / "pelzan-respeak-1-2-3.wav").string()}}).error(),
            "not a re-speak clip");

  server.push(200, FakeLlmServer::answer(R"(["杭州","航州"])"));
  auto candidates = invoke("pelzan_candidates",
                           {{"request", {{"before", "去"}, {"selected", "杭洲"}, {"after", ""}, {"raw", "去杭洲"}, {"respoken", nullptr}}}});
  ASSERT_TRUE(candidates.ok) << candidates.error();
  EXPECT_EQ(candidates.json, R"(["杭州","航州"])");

  const Json who = {{"blank",
                     {{"id", "b2"}, {"label", "谁"}, {"kind", "fix"}, {"template", "{w}"},
                      {"ui", {{"type", "choice"}, {"field", "w"}, {"options", {"小王", "小汪"}}, {"default", "小王"}}}}}};
  auto rewrite = invoke("pelzan_blank_rewrite", {{"sceneId", "s1"},
                                                 {"segments", Json::array({Json{{"text", "叫"}}, who})},
                                                 {"values", Json::object()},
                                                 {"blankId", "b2"}});
  EXPECT_EQ(rewrite.error(), "not a rewrite blank b2");
}

TEST_F(PolishCommands, TheDictationControllersCallAndItsArguments) {
  start();
  server.push(200, FakeLlmServer::answer(R"({"t":"你好。"})"));
  auto r = invoke("pelzan_polish_with_blanks",
                  {{"sceneId", "s1"}, {"text", "你好"}, {"prompt", nullptr}, {"stream", 3}, {"mode", "compact"}});
  ASSERT_TRUE(r.ok) << r.error();
  const Json answer = r.value();
  std::vector<std::string> keys;
  for (auto it = answer.begin(); it != answer.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"text", "segments", "fallbackReason", "mode", "success", "error"}));
  EXPECT_EQ(r.value()["mode"], "compact");
  EXPECT_EQ(r.value()["text"], "你好。");

  server.push(200, FakeLlmServer::answer(R"({"segments":[{"text":"你好。"}]})"));
  for (Json mode : {Json("FULL"), Json(" full "), Json("auto"), Json(""), Json(nullptr)}) {
    Json args = {{"sceneId", "s1"}, {"text", "你好"}, {"stream", 0}, {"calendar", true}, {"state", 1}};
    if (!mode.is_null()) args["mode"] = mode;
    auto m = invoke("pelzan_polish_with_blanks", args);
    ASSERT_TRUE(m.ok) << m.error();
    EXPECT_EQ(m.value()["mode"], "full") << mode;
  }
  // The record also reads as the array of its fields.
  auto as_array = invoke("pelzan_polish_with_blanks", {{"sceneId", "s1"},
                                                        {"text", "你好"},
                                                        {"feedforward", Json::array({nullptr, nullptr, "list", nullptr, Json::array()})}});
  ASSERT_TRUE(as_array.ok) << as_array.error();
  auto negative = invoke("pelzan_polish_with_blanks", {{"sceneId", "s1"}, {"text", "你好"}, {"stream", -1}});
  EXPECT_FALSE(negative.ok);
  auto tone = invoke("pelzan_polish_with_blanks",
                     {{"sceneId", "s1"}, {"text", "你好"}, {"feedforward", {{"tone", {0.1, 0.2, 0.3}}}}});
  EXPECT_FALSE(tone.ok);
  EXPECT_THAT(tone.error(), HasSubstr("feedforward"));
}

TEST_F(PolishCommands, AContextLengthRefusalIsAnAnswer) {
  point_at(server.base() + "/v1", 4);
  start();
  auto r = invoke("pelzan_polish_with_blanks", {{"sceneId", "s1"}, {"text", "这段话太长了"}, {"mode", "full"}});
  ASSERT_TRUE(r.ok) << r.error();
  EXPECT_EQ(r.value()["success"], false);
  EXPECT_THAT(r.value()["error"].get<std::string>(), ::testing::StartsWith("CONTEXT_TOO_LONG:"));
  EXPECT_EQ(r.value()["text"], "这段话太长了");
  EXPECT_EQ(events().find("genui_fallback"), std::string::npos);
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(PolishCommands, TheStreamCancelStopsTheDeltas) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n";
  RawHttpServer raw({{head + "data: {\"choices\":[{\"delta\":{\"content\":\"你好\"}}]}\n\n", false},
                     {"data: {\"choices\":[{\"delta\":{\"content\":\"啊\"}}]}\n\n", false, 1},
                     {"", true}});
  point_at(raw.base() + "/v1");
  start();
  session::begin_polish_session(9);
  auto pending = h().invoke_async("pelzan_polish_with_blanks", {{"sceneId", "s1"}, {"text", "你好"}, {"stream", 9}, {"mode", "fix"}});
  ASSERT_TRUE(h().wait_for_event("polish-stream-delta"));
  EXPECT_EQ(invoke("pelzan_polish_stream_cancel", {{"upto", 9}}).json, "null");
  h().clock().advance(std::chrono::milliseconds{100});
  raw.open_gate();
  for (int i = 0; i < 20 && !pending.ready(); ++i) {
    h().clock().advance(std::chrono::milliseconds{100});
    std::this_thread::sleep_for(std::chrono::milliseconds{5});
  }
  auto r = pending.wait();
  ASSERT_TRUE(r.ok) << r.error();
  EXPECT_EQ(r.value()["success"], false);
  EXPECT_EQ(r.value()["error"], "POLISH_CANCELLED");
  EXPECT_EQ(r.value()["text"], "你好");
  EXPECT_EQ(h().events_named("polish-stream-delta").size(), 1u);
}

// On the system clock: more polishes at once than the runtime keeps blocking workers each get
// the answer to their own text; polishes against a server that never answers time out, and
// the next polish against an answering server works again.
TEST_F(PolishCommands, OverlappingPolishesAnswerAndAPileUpOfTimeOutsLeavesNothingStuck) {
  HandlerHttpServer answering;
  answering.on_request([](const testsupport::RecordedRequest& r, httplib::Response& res) {
    std::this_thread::sleep_for(std::chrono::milliseconds{200});
    std::smatch m;
    const std::string word = std::regex_search(r.body, m, std::regex("你好[0-9]+")) ? m.str() : "?";
    res.status = 200;
    res.set_header("Content-Type", "application/json");
    res.body = FakeLlmServer::answer(Json{{"t", word + "。"}}.dump());
  });
  HandlerHttpServer hanging;
  hanging.hold();
  point_at(answering.url("/v1"));
  start({.fake_clock = false});
  const auto polish = [&](const std::string& text) {
    return h().invoke_async("pelzan_polish_with_blanks", {{"sceneId", "s1"}, {"text", text}, {"mode", "compact"}});
  };

  std::vector<framework::testing::PendingInvoke> first;
  for (int i = 1; i <= 8; ++i) first.push_back(polish("你好" + std::to_string(i)));
  for (int i = 1; i <= 8; ++i) {
    auto r = first[i - 1].wait();
    ASSERT_TRUE(r.ok) << r.error();
    EXPECT_EQ(r.value()["text"], "你好" + std::to_string(i) + "。");
    EXPECT_EQ(r.value()["success"], true);
  }

  point_at(hanging.url("/v1"));
  std::vector<framework::testing::PendingInvoke> stuck;
  for (int i = 0; i < 4; ++i) stuck.push_back(polish("你好" + std::to_string(i)));
  for (auto& p : stuck) EXPECT_EQ(p.wait().error(), "POLISH_TIMEOUT");
  EXPECT_TRUE(hanging.await_requests(4));

  point_at(answering.url("/v1"));
  auto again = polish("你好9").wait();
  ASSERT_TRUE(again.ok) << again.error();
  EXPECT_EQ(again.value()["text"], "你好9。");
}

}  // namespace
}  // namespace pelzan::dispatch::testing
