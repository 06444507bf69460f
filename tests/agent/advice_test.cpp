// The language model's advice: the prompt, the message, the settings, the bound and the reading.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "agent/advice.hpp"
#include "config/services.hpp"
#include "core/runtime.hpp"
#include "llm/catalog.hpp"
#include "llm/provider.hpp"

namespace pelzan::agent {
namespace {

using namespace std::chrono_literals;

std::string sha256_hex(std::string_view s) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), md);
  std::string out;
  for (unsigned char c : md) {
    static const char* hex = "0123456789abcdef";
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

TEST(IntentRouterPrompt, IsPinnedByteForByte) {
  EXPECT_EQ(INTENT_ROUTER_PROMPT.size(), 875u);
  EXPECT_EQ(std::count(INTENT_ROUTER_PROMPT.begin(), INTENT_ROUTER_PROMPT.end(), '\n'), 14);
  EXPECT_FALSE(INTENT_ROUTER_PROMPT.ends_with('\n'));
  EXPECT_EQ(sha256_hex(INTENT_ROUTER_PROMPT), "3aa4762c6354a3beaadc8cf0ea646709dbd3e157401e9f6016fd2e4eaf9b1963");
}

TEST(ParseLlmIntent, ReadsOneStrictObject) {
  auto fenced = parse_llm_intent("Here you go:\n```json\n{\"action\":\"reply_agent\",\"mode\":null,\"x\":[1]}\n```\nDone.");
  ASSERT_TRUE(fenced);
  EXPECT_EQ(fenced->action, "reply_agent");
  EXPECT_FALSE(fenced->mode);
  EXPECT_FALSE(fenced->summary);
  for (const char* bad : {R"({"action":"a"} {"mode":"plan"})", R"({"summary":3,"action":"reply_agent"})",
                          R"({"action":"a","action":"b"})", "no braces", "} {", "{oops}"})
    EXPECT_FALSE(parse_llm_intent(bad)) << bad;
}

TEST(IntentUserMessage, TagsAndTheFirstFifteenRepositories) {
  std::vector<std::string> repos;
  for (int i = 1; i <= 20; ++i) repos.push_back("r" + std::to_string(i));
  auto m = intent_user_message(" 修 ", repos, {"a (x)", "b (y)"});
  EXPECT_EQ(m, "<utterance> 修 </utterance>\n<repos>r1, r2, r3, r4, r5, r6, r7, r8, r9, r10, r11, r12, r13, r14, "
               "r15</repos>\n<blocked_sessions>a (x), b (y)</blocked_sessions>");
  EXPECT_EQ(intent_user_message("u", {}, {}), "<utterance>u</utterance>\n<repos></repos>\n<blocked_sessions></blocked_sessions>");
}

// A provider that records its request and answers as told.
class FakeProvider final : public llm::LlmProvider {
 public:
  struct Seen {
    std::string text;
    llm::LlmClient client;
  };
  std::function<llm::LlmResult()> answer;
  mutable std::mutex mutex;
  mutable std::vector<Seen> seen;
  llm::LlmResult complete(std::string_view text, const llm::LlmClient& client) const override {
    {
      std::lock_guard g(mutex);
      seen.push_back({std::string(text), client});
      seen.back().client.provider.reset();  // the client holds this provider: no cycle
    }
    return answer();
  }
};

class AdviceTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeProvider> provider_ = std::make_shared<FakeProvider>();
  std::optional<config::LlmProviderInstance> instance_seen_;
  core::Runtime runtime_{core::Runtime::Options{.workers = 1, .blocking = 2}};

  config::AppServices services(std::string provider_id) {
    config::AppConfig cfg;
    cfg.global_model_config.llm.provider_id = std::move(provider_id);
    cfg.global_model_config.llm.model = "m";
    config::LlmProviderInstance inst;
    inst.meta_id = cfg.global_model_config.llm.provider_id;
    inst.enabled = true;
    inst.base_url = "http://127.0.0.1:9/v1";
    inst.api_key = "key";
    cfg.llm_providers[inst.meta_id] = inst;
    return config::make_app_services(config::make_config_handle(std::move(cfg)));
  }
  AdviceEnv env(const core::Clock* clock = nullptr) {
    AdviceEnv e;
    e.make_provider = [this](const llm::BuiltinProvider&, const config::LlmProviderInstance& inst) {
      instance_seen_ = inst;
      return std::static_pointer_cast<const llm::LlmProvider>(provider_);
    };
    e.clock = clock;
    e.runtime = &runtime_;
    return e;
  }
};

TEST_F(AdviceTest, ACannedAnswerWithTheRequestsSettings) {
  provider_->answer = [] { return llm::LlmOutcome{"{\"mode\":\"plan\",\"summary\":\"看登录\"}"}; };
  auto s = services("openai");
  auto advice = ask_llm_intent(s, "看下登录", {"a/web"}, {}, env());
  ASSERT_TRUE(advice);
  EXPECT_EQ(advice->mode, "plan");
  ASSERT_EQ(provider_->seen.size(), 1u);
  const auto& client = provider_->seen[0].client;
  EXPECT_EQ(client.system_prompt, INTENT_ROUTER_PROMPT);
  EXPECT_FLOAT_EQ(client.temperature, 0.1f);
  EXPECT_EQ(client.max_tokens, 320u);
  EXPECT_EQ(client.config.timeout_secs, 5u);
  EXPECT_FALSE(client.structured_output);
  EXPECT_EQ(provider_->seen[0].text, intent_user_message("看下登录", {"a/web"}, {}));
  EXPECT_EQ(instance_seen_->base_url, "http://127.0.0.1:9/v1");

  auto cloud = services("pelzan");
  ask_llm_intent(cloud, "x", {}, {}, env());
  EXPECT_EQ(instance_seen_->base_url, "");
  EXPECT_FALSE(instance_seen_->api_key);
}

TEST_F(AdviceTest, NoModelFailuresAndUnsuccessfulOutcomesGiveNoAdvice) {
  provider_->answer = [] { return llm::LlmOutcome{"{\"mode\":\"plan\"}"}; };
  auto none = config::make_app_services(config::make_config_handle(config::AppConfig{}));
  EXPECT_FALSE(ask_llm_intent(none, "x", {}, {}, env()));
  EXPECT_TRUE(provider_->seen.empty());  // no request at all

  auto s = services("openai");
  provider_->answer = [] { return std::unexpected(std::string("connection refused")); };
  EXPECT_FALSE(ask_llm_intent(s, "x", {}, {}, env()));
  provider_->answer = [] { return llm::LlmOutcome{"{\"mode\":\"plan\"}", "bad", std::nullopt, false}; };
  EXPECT_FALSE(ask_llm_intent(s, "x", {}, {}, env()));
}

TEST_F(AdviceTest, AnAnswerAfterFourAndAHalfSecondsIsIgnored) {
  // The abandoned request may reach the provider only after this test's body has ended (a
  // loaded machine starts the worker late): what it waits on lives as long as it does.
  struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
  };
  auto gate = std::make_shared<Gate>();
  provider_->answer = [gate] {
    std::unique_lock g(gate->m);
    gate->cv.wait(g, [&] { return gate->release; });
    return llm::LlmResult(llm::LlmOutcome{"{\"mode\":\"plan\"}"});
  };
  core::FakeClock clock;
  auto s = services("openai");
  auto future = std::async(std::launch::async, [&] { return ask_llm_intent(s, "x", {}, {}, env(&clock)); });
  ASSERT_TRUE(clock.await_waiters(1));
  clock.advance(4499ms);
  EXPECT_EQ(future.wait_for(50ms), std::future_status::timeout);
  clock.advance(1ms);
  EXPECT_FALSE(future.get());
  {
    std::lock_guard g(gate->m);
    gate->release = true;
  }
  gate->cv.notify_all();
}

}  // namespace
}  // namespace pelzan::agent
