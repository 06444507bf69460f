// The candidate list: its prompt and message, the reading of the model's answer, the command
// against a scripted server and the memory interface.
#include "dictation/candidates.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <future>
#include <thread>

#include "config/services.hpp"
#include "core/clock.hpp"
#include "core/runtime.hpp"
#include "support/env.hpp"
#include "support/scripted_http_server.hpp"

namespace pelzan::dictation {
namespace {

using testsupport::FakeLlmServer;
using namespace std::chrono_literals;

TEST(CandidatePrompt, IsTheFixedText) {
  const auto p = candidates_system_prompt();
  EXPECT_EQ(p.size(), 1778u);
  EXPECT_EQ(std::count(p.begin(), p.end(), '\n'), 20);
  EXPECT_FALSE(p.ends_with("\n"));
}

TEST(CandidateMessage, HintsPairsAndRespoken) {
  CandidateRequest r{"我在", "杭洲", "工作", "我在杭洲工作", std::string("  ")};
  TermHints h;
  EXPECT_EQ(candidates_user_message(r, h), "全文：我在<sel>杭洲</sel>工作\n\n原始识别：我在杭洲工作\n");
  h.terms = {"杭州", "Qwen"};
  for (int i = 0; i < 70; ++i) h.entries.push_back({"t" + std::to_string(i), {"a" + std::to_string(i)}});
  r.respoken = " 杭州 ";
  const std::string m = candidates_user_message(r, h);
  EXPECT_NE(m.find("\n用户词库：杭州、Qwen\n"), std::string::npos);
  EXPECT_NE(m.find("\n用户以前改过的错（错→对）：a0→t0；a1→t1；"), std::string::npos);
  EXPECT_NE(m.find("a59→t59\n"), std::string::npos);
  EXPECT_EQ(m.find("a60→t60"), std::string::npos);
  EXPECT_TRUE(m.ends_with("\n\n重说：杭州\n"));
}

TEST(CandidateList, ReadsArraysAndLines) {
  struct Case {
    std::string answer;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"好的，候选如下：[\"杭州\",\"航州\"] 以上", {"杭州", "航州"}},
      {"1. 杭州\n2、航州\n- “行舟”", {"杭州", "航州", "行舟"}},
      {R"(["a","b","c","d","e","f","g","h"])", {"a", "b", "c", "d", "e", "f"}},
      {R"(["杭洲","x","x",""])", {"x", ""}},
      {"[1, 2]\n3. 杭州", {"[1, 2]", "杭州"}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_candidate_list(c.answer, "杭洲"), c.want) << c.answer;
}

class CandidatesCommand : public ::testing::Test {
 protected:
  std::filesystem::path root = testsupport::make_temp_dir("candidates");
  testsupport::EnvVar xdg{"XDG_DATA_HOME", (root / "data").string()};
  std::shared_ptr<core::FakeClock> clock = std::make_shared<core::FakeClock>();
  core::Runtime runtime{core::Runtime::Options{2, 4, clock}};
  config::AppServices services = config::make_app_services(config::make_config_handle(config::AppConfig{}));

  void point_at(const std::string& base) {
    auto cfg = services.config->lock();
    (*cfg)->global_model_config.llm.provider_id = "openai";
    (*cfg)->global_model_config.llm.model = "m1";
    config::LlmProviderInstance inst;
    inst.base_url = base;
    inst.enabled = true;
    (*cfg)->llm_providers["openai"] = inst;
    (*cfg)->user_dictionary.entries = {{"杭州", {"航州"}}};
  }
  void TearDown() override {
    set_candidate_memory(nullptr);
    runtime.shutdown();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
};

class FakeMemory final : public CandidateMemory {
 public:
  std::vector<TermHint> approved_term_entries() override { return {{"Qwen", {"千问"}}}; }
  std::vector<std::string> rank_candidates_by_name_memory(std::vector<std::string> list, std::string_view, bool respoken,
                                                          const std::vector<std::string>& terms) override {
    seen_respoken = respoken;
    seen_terms = terms;
    std::reverse(list.begin(), list.end());
    return list;
  }
  bool seen_respoken = true;
  std::vector<std::string> seen_terms;
};

TEST_F(CandidatesCommand, AsksTheModelAndRanksThroughTheMemory) {
  FakeLlmServer server;
  server.push(200, FakeLlmServer::answer(R"(["杭州","杭洲","航洲"])"));
  point_at(server.base() + "/v1");
  CandidateRequest r{"我在", "杭洲", "工作", "我在杭洲工作", std::string(" ")};
  auto plain = pelzan_candidates(services, r, &runtime);
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(*plain, (std::vector<std::string>{"杭州", "航洲"}));
  auto body = nlohmann::json::parse(server.requests().at(0).body);
  EXPECT_EQ(body["messages"][0]["content"], std::string(candidates_system_prompt()));
  EXPECT_DOUBLE_EQ(body["temperature"].get<double>(), static_cast<double>(0.2f));
  EXPECT_EQ(body.count("response_format"), 0u);

  auto memory = std::make_shared<FakeMemory>();
  set_candidate_memory(memory);
  auto ranked = pelzan_candidates(services, r, &runtime);
  ASSERT_TRUE(ranked);
  EXPECT_EQ(*ranked, (std::vector<std::string>{"航洲", "杭州"}));
  EXPECT_FALSE(memory->seen_respoken);
  EXPECT_EQ(memory->seen_terms, (std::vector<std::string>{"杭州", "Qwen"}));
  const std::string user = nlohmann::json::parse(server.requests().at(1).body)["messages"][1]["content"];
  EXPECT_NE(user.find("千问→Qwen"), std::string::npos);
}

TEST_F(CandidatesCommand, FailuresAndTheTwentySecondLimit) {
  EXPECT_EQ(pelzan_candidates(services, {}, &runtime).error(), "全局 LLM 未配置");
  testsupport::RawHttpServer silent({{"", true}});
  point_at(silent.base() + "/v1");
  auto f = std::async(std::launch::async, [&] { return pelzan_candidates(services, {"a", "b", "c", "abc", {}}, &runtime); });
  ASSERT_TRUE(silent.await_requests(1));
  clock->advance(19s);
  EXPECT_EQ(f.wait_for(50ms), std::future_status::timeout);
  clock->advance(1s);
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f.get().error(), "候选生成超时");
  EXPECT_TRUE(silent.await_close());

  FakeLlmServer server;
  server.push(401, R"({"error":"nope"})");
  point_at(server.base() + "/v1");
  EXPECT_EQ(pelzan_candidates(services, {"a", "b", "c", "abc", {}}, &runtime).error(), R"(API 错误: {"error":"nope"})");
}

}  // namespace
}  // namespace pelzan::dictation
