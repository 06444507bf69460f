#include "llm/providers/openai_compatible.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <future>
#include <optional>
#include <vector>

#include "config/config_file.hpp"
#include "core/clock.hpp"
#include "core/runtime.hpp"
#include "llm/structured_output.hpp"
#include "support/log_capture.hpp"
#include "support/scripted_http_server.hpp"

namespace pelzan::llm {
namespace {

using nlohmann::json;
using testsupport::FakeLlmServer;

BuiltinProvider entry_of(const std::string& id) {
  for (auto& e : builtin_llm_providers())
    if (e.id == id) return e;
  ADD_FAILURE() << id;
  return {};
}

config::LlmProviderInstance instance(std::string base, std::optional<std::string> key = std::nullopt) {
  config::LlmProviderInstance i;
  i.base_url = std::move(base);
  i.api_key = std::move(key);
  i.enabled = true;
  return i;
}

LlmClient client_for(std::shared_ptr<const LlmProvider> provider, std::string system = "Fix.") {
  LlmClient c;
  c.config.model = "m1";
  c.config.timeout_secs = 30;
  c.system_prompt = std::move(system);
  c.temperature = 0.7f;
  c.provider = std::move(provider);
  return c;
}

std::shared_ptr<const StructuredOutput> schema() {
  auto s = std::make_shared<StructuredOutput>();
  s->name = "pelzan_blank_response";
  s->strict_schema = json{{"type", "object"}, {"strict", true}};
  s->loose_schema = json{{"type", "object"}};
  return s;
}

const std::string kUser = "<content>\nhi\n</content>";

class ProviderTest : public ::testing::Test {
 protected:
  FakeLlmServer server;
};

TEST_F(ProviderTest, OllamaBody) {
  server.push(200, FakeLlmServer::answer("done\n\n"));
  auto inst = instance(server.base() + "/v1//");
  inst.keep_alive = "-1";
  auto p = openai_compatible_provider_new(entry_of("ollama"), inst);
  auto r = llm_complete(client_for(p), "hi");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->text, "done");
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/v1/chat/completions");
  EXPECT_FALSE(reqs[0].has_header("authorization"));
  EXPECT_FALSE(reqs[0].has_header("user-agent"));
  EXPECT_EQ(reqs[0].header("content-type"), "application/json");
  // Members in ascending key order.
  EXPECT_EQ(reqs[0].body,
            R"({"keep_alive":"87600h","max_tokens":100,"messages":[{"content":"Fix.","role":"system"},{"content":")" +
                json(kUser).get<std::string>().replace(9, 1, "\\n").replace(13, 1, "\\n") +
                R"(","role":"user"}],"model":"m1","options":{"num_ctx":4096,"num_gpu":-1},"reasoning_effort":"none","temperature":0.699999988079071})");
}

TEST_F(ProviderTest, BodiesPerProvider) {
  struct Case {
    std::string id;
    bool structured;
    std::function<void(const json&)> check;
  };
  const std::size_t ic = 4 + kUser.size();
  const std::vector<Case> cases = {
      {"deepseek", true,
       [&](const json& b) {
         EXPECT_EQ(b["response_format"], (json{{"type", "json_object"}}));
         EXPECT_EQ(b["thinking"], (json{{"type", "disabled"}}));
         EXPECT_EQ(b["max_tokens"], 5 * ic);
         EXPECT_FALSE(b.contains("options"));
       }},
      {"openai", true,
       [](const json& b) {
         EXPECT_EQ(b["response_format"]["type"], "json_schema");
         EXPECT_EQ(b["response_format"]["json_schema"]["strict"], true);
         EXPECT_EQ(b["response_format"]["json_schema"]["name"], "pelzan_blank_response");
         EXPECT_EQ(b["response_format"]["json_schema"]["schema"], (json{{"type", "object"}, {"strict", true}}));
         EXPECT_EQ(b["reasoning_effort"], "none");
       }},
      {"groq", true,
       [](const json& b) {
         EXPECT_EQ(b["response_format"]["json_schema"]["strict"], false);
         EXPECT_EQ(b["response_format"]["json_schema"]["schema"], (json{{"type", "object"}}));
       }},
      {"gemini", false,
       [](const json& b) {
         EXPECT_FALSE(b.contains("reasoning_effort"));
         EXPECT_FALSE(b.contains("thinking"));
         EXPECT_FALSE(b.contains("response_format"));
       }},
      {"qwen", false, [](const json& b) { EXPECT_EQ(b["enable_thinking"], false); }},
  };
  testsupport::LogCapture logs("pelzan::llm::providers::openai_compatible", spdlog::level::debug);
  for (const auto& c : cases) {
    server.push(200, FakeLlmServer::answer("ok"));
    auto p = openai_compatible_provider_new(entry_of(c.id), instance(server.base(), "sk-1"));
    auto client = client_for(p);
    if (c.structured) client.structured_output = schema();
    auto r = llm_complete(client, "hi");
    ASSERT_TRUE(r) << c.id << r.error();
    const auto req = server.requests().back();
    EXPECT_EQ(req.path, "/chat/completions") << c.id;
    EXPECT_EQ(req.header("authorization"), "Bearer sk-1") << c.id;
    c.check(json::parse(req.body));
  }
  EXPECT_TRUE(logs.contains("[Gemini] Provider gemini 不需要思考模式控制（使用不同 API）"));
  EXPECT_TRUE(logs.contains(R"([DeepSeek] Request body: {"max_tokens":)"));
  EXPECT_TRUE(logs.contains(R"("messages":[{"content":"<4 chars>","role":"system"})"));
  EXPECT_TRUE(logs.contains(R"("response_format":"<schema>")"));
  for (const auto& t : logs.texts()) EXPECT_EQ(t.find("sk-1"), std::string::npos) << t;
}

TEST_F(ProviderTest, ClaudeTakesTheKeyHeaderAndNoKeyMeansNoCredential) {
  server.push(200, FakeLlmServer::answer("ok"));
  ASSERT_TRUE(llm_complete(client_for(openai_compatible_provider_new(entry_of("claude"), instance(server.base(), "ak"))), "hi"));
  ASSERT_TRUE(llm_complete(client_for(openai_compatible_provider_new(entry_of("openai"), instance(server.base()))), "hi"));
  const auto reqs = server.requests();
  EXPECT_EQ(reqs[0].header("x-api-key"), "ak");
  EXPECT_FALSE(reqs[0].has_header("authorization"));
  EXPECT_FALSE(reqs[1].has_header("authorization"));
  EXPECT_FALSE(reqs[1].has_header("x-api-key"));
}

TEST_F(ProviderTest, CloudModelThroughItsCell) {
  CloudEndpointCell cell;
  cell.register_once([&] { return CloudLlmTarget{server.base() + "/v1/llm", std::string("session-token")}; });
  EXPECT_FALSE(cell.register_once([] { return CloudLlmTarget{}; }));
  server.push(200, FakeLlmServer::answer("ok"));
  auto p = openai_compatible_provider_new(entry_of("pelzan"), instance("https://unused.invalid"), ProviderEnv{nullptr, &cell, {}});
  auto client = client_for(p, "⟦pelzan:preset:lightPolish:zh⟧");
  client.structured_output = schema();
  ASSERT_TRUE(llm_complete(client, "hi"));
  const auto req = server.requests().back();
  EXPECT_EQ(req.path, "/v1/llm/chat/completions");
  EXPECT_EQ(req.header("authorization"), "Bearer session-token");
  EXPECT_EQ(req.header("user-agent"), "pelzan-desktop/0.2.55");
  const auto body = json::parse(req.body);
  EXPECT_EQ(body["messages"][0]["content"], "⟦pelzan:preset:lightPolish:zh⟧");
  const std::size_t ic = 30 + kUser.size() + 2000;  // the token is 30 characters
  EXPECT_EQ(body["max_tokens"], 5 * ic);
  EXPECT_EQ(body["response_format"], (json{{"type", "json_object"}}));

  // A cloud address over plain http to a host that is not loopback gets no token.
  CloudEndpointCell other;
  other.register_once([&] { return CloudLlmTarget{"http://0.0.0.0:" + std::to_string(server.port()) + "/v1/llm", "t"}; });
  auto q = openai_compatible_provider_new(entry_of("pelzan"), instance(""), ProviderEnv{nullptr, &other, {}});
  EXPECT_FALSE(q->instance().api_key);
  ASSERT_TRUE(llm_complete(client_for(q), "hi"));
  EXPECT_FALSE(server.requests().back().has_header("authorization"));
}

TEST_F(ProviderTest, LengthCheckAndEarlyOutcomes) {
  auto inst = instance(server.base());
  inst.context_limit = 8000;
  auto p = openai_compatible_provider_new(entry_of("openai"), inst);
  server.push(200, FakeLlmServer::answer("ok"));
  EXPECT_TRUE(llm_complete(client_for(p), std::string(4000, 'a'))->success);
  auto r = llm_complete(client_for(p), std::string(4001, 'a'));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (LlmOutcome{std::string(4001, 'a'), std::string("CONTEXT_TOO_LONG:4001:4000:8000"), std::nullopt, false}));
  inst.context_limit = 1;
  auto tiny = openai_compatible_provider_new(entry_of("openai"), inst);
  EXPECT_EQ(llm_complete(client_for(tiny), "a")->error, "CONTEXT_TOO_LONG:1:0:1");
  // No system prompt after the placeholder is removed: the input comes back.
  EXPECT_EQ(*llm_complete(client_for(p, "{text}"), "x"), pass_through_outcome("x"));
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(ProviderTest, Facade) {
  struct CountingSender : ProgressSender {
    int sent = 0;
    bool send(const LlmProgress&) override { return ++sent > 0; }
  };
  auto p = openai_compatible_provider_new(entry_of("openai"), instance(server.base()));
  auto client = client_for(p);
  client.provider_enabled = false;
  auto sender = std::make_shared<CountingSender>();
  std::weak_ptr<CountingSender> watch = sender;
  EXPECT_EQ(*llm_complete(client, ""), pass_through_outcome(""));
  EXPECT_EQ(*llm_complete_with_progress(client, "é x", std::move(sender)), pass_through_outcome("é x"));
  EXPECT_TRUE(watch.expired());
  EXPECT_TRUE(server.requests().empty());

  client.provider_enabled = true;
  server.push(200, R"({"choices":[{"message":{"content":"same"}}],"usage":{"total_tokens":9}})");
  auto second = std::make_shared<CountingSender>();
  watch = second;
  const auto plain = llm_complete(client, "x");
  const auto with = llm_complete_with_progress(client, "x", second);
  EXPECT_EQ(*plain, *with);
  EXPECT_EQ(second->sent, 0);
  second.reset();
  EXPECT_TRUE(watch.expired());
}

TEST_F(ProviderTest, RetryLadders) {
  // openai (strict schema): json_object, then without structured output, then the error.
  for (int i = 0; i < 3; ++i) server.push(400, "bad schema " + std::to_string(i), "text/plain");
  auto openai = client_for(openai_compatible_provider_new(entry_of("openai"), instance(server.base())));
  openai.structured_output = schema();
  EXPECT_EQ(llm_complete(openai, "hi").error(), "API 错误: bad schema 2");
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(json::parse(reqs[0].body)["response_format"]["type"], "json_schema");
  EXPECT_EQ(json::parse(reqs[1].body)["response_format"], (json{{"type", "json_object"}}));
  EXPECT_FALSE(json::parse(reqs[2].body).contains("response_format"));
}

TEST_F(ProviderTest, RetryLaddersByStatus) {
  struct Case {
    std::string id;
    int status;
    std::string body;
    bool stream;
    std::size_t sends;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"deepseek", 422, "unsupported", false, 2, "API 错误: unsupported"},
      {"openai", 401, "no key", false, 1, "API 错误: no key"},
      {"openai", 400, "Stream not supported", true, 4, "API 错误: Stream not supported"},
      {"openai", 500, "stream broke", true, 3, "API 错误: stream broke"},
      {"gemini", 503, "", false, 1, "API 错误: "},
      {"pelzan", 401, "", false, 1, "Pelzan Cloud 登录已失效，请在「账户」里重新登录"},
      {"pelzan", 429, R"({"error":"quota_exceeded"})", false, 1, R"(API 错误: {"error":"quota_exceeded"})"},
  };
  for (const auto& c : cases) {
    FakeLlmServer s;
    s.push(c.status, c.body, "text/plain");
    CloudEndpointCell cell;
    cell.register_once([&] { return CloudLlmTarget{s.base() + "/v1/llm", std::nullopt}; });
    auto p = openai_compatible_provider_new(entry_of(c.id), instance(s.base()), ProviderEnv{nullptr, &cell, {}});
    json body = {{"model", "m"}, {"messages", json::array()}};
    if (c.stream) body["stream"] = true;
    body["response_format"] = c.id == "openai" ? json{{"type", "json_schema"}} : json{{"type", "json_object"}};
    auto r = send_chat_request(*p, config::chat_completions_url(c.id, p->instance().base_url), body, {"response_format"},
                               std::nullopt);
    ASSERT_FALSE(r) << c.id;
    EXPECT_EQ(r.error(), c.error) << c.id << " " << c.status;
    const auto reqs = s.requests();
    EXPECT_EQ(reqs.size(), c.sends) << c.id << " " << c.status;
    if (c.stream && c.sends == 4) {
      EXPECT_TRUE(json::parse(reqs[0].body).contains("stream"));
      EXPECT_FALSE(json::parse(reqs[1].body).contains("stream"));
      EXPECT_EQ(json::parse(reqs[1].body)["response_format"]["type"], "json_schema");
    }
  }

  // The cloud quota text comes from the cloud account's hook.
  set_cloud_quota_error_hook([](std::string_view body) { return "quota: " + std::string(body); });
  FakeLlmServer s;
  s.push(402, "{}", "text/plain");
  CloudEndpointCell cell;
  cell.register_once([&] { return CloudLlmTarget{s.base() + "/v1/llm", std::nullopt}; });
  auto cloud = client_for(openai_compatible_provider_new(entry_of("pelzan"), instance(""), ProviderEnv{nullptr, &cell, {}}));
  EXPECT_EQ(llm_complete(cloud, "hi").error(), "quota: {}");
  set_cloud_quota_error_hook(nullptr);
}

TEST_F(ProviderTest, TransportAndReadingErrors) {
  server.push(200, "not json", "text/plain");
  server.push(200, "{\"choices\":" + std::string(200000, '[') + std::string(200000, ']') + "}");
  auto p = openai_compatible_provider_new(entry_of("openai"), instance(server.base()));
  EXPECT_TRUE(llm_complete(client_for(p), "hi").error().starts_with("解析响应失败: "));
  // An answer nested deeper than 128 levels is refused before it is parsed: copying or writing
  // the parsed value would recurse once per level.
  const std::string deep = llm_complete(client_for(p), "hi").error();
  EXPECT_TRUE(deep.starts_with("解析响应失败: ")) << deep;
  EXPECT_NE(deep.find("nested deeper than 128 levels"), std::string::npos) << deep;
  auto closed = openai_compatible_provider_new(entry_of("openai"), instance("http://127.0.0.1:1"));
  EXPECT_TRUE(llm_complete(client_for(closed), "hi").error().starts_with("请求失败: "));
}

TEST(ProviderErrorBody, ABodyCutShortCountsAsEmptyAndTheRetriesGoOn) {
  // The first answer's head announces more body than the server sends before it closes.
  auto cut = [](int status, const std::string& reason) {
    return "HTTP/1.1 " + std::to_string(status) + " " + reason +
           "\r\nContent-Type: text/plain\r\nContent-Length: 100\r\nConnection: close\r\n\r\njson_schema unsup";
  };
  auto ok = [](const std::string& content) {
    const std::string body = FakeLlmServer::answer(content);
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
  };
  {
    int answered = 0;
    testsupport::RawHttpServer server([&](const testsupport::RecordedRequest&) {
      return answered++ == 0 ? cut(400, "Bad Request") : ok("fixed");
    });
    auto openai = client_for(openai_compatible_provider_new(entry_of("openai"), instance(server.base())));
    openai.structured_output = schema();
    auto r = llm_complete(openai, "hi");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->text, "fixed");
    ASSERT_TRUE(server.await_requests(2));
    const auto reqs = server.requests();
    EXPECT_EQ(json::parse(reqs[0].body)["response_format"]["type"], "json_schema");
    EXPECT_EQ(json::parse(reqs[1].body)["response_format"], (json{{"type", "json_object"}}));
  }
  {
    // Every answer cut short: the ladder runs to its end with the empty text as the body.
    testsupport::RawHttpServer server([&](const testsupport::RecordedRequest&) { return cut(422, "Unprocessable"); });
    auto openai = client_for(openai_compatible_provider_new(entry_of("openai"), instance(server.base())));
    openai.structured_output = schema();
    EXPECT_EQ(llm_complete(openai, "hi").error(), "API 错误: ");
    EXPECT_EQ(server.requests().size(), 3u);
  }
}

TEST(ProviderTimeout, SilentServerIsAbandonedByTheTimer) {
  testsupport::RawHttpServer silent({{"", true}});
  auto clock = std::make_shared<core::FakeClock>();
  core::Runtime runtime(core::Runtime::Options{1, 2, clock});
  auto p = openai_compatible_provider_new(entry_of("openai"), instance(silent.base()), ProviderEnv{&runtime, nullptr, {}});
  auto client = client_for(p);
  client.config.timeout_secs = 45;
  auto result = std::async(std::launch::async, [&] { return llm_complete(client, "hi"); });
  ASSERT_TRUE(silent.await_requests(1));
  clock->advance(std::chrono::seconds{44});
  EXPECT_EQ(result.wait_for(std::chrono::milliseconds{100}), std::future_status::timeout);
  clock->advance(std::chrono::seconds{1});
  ASSERT_EQ(result.wait_for(std::chrono::seconds{5}), std::future_status::ready);
  EXPECT_EQ(result.get().error(), "请求失败: operation timed out");
  EXPECT_TRUE(silent.await_close());
  runtime.shutdown();
}

// Completions bounded by their caller, more at once than the blocking workers kept: each answers
// the server's answer, and one whose caller stopped waiting has its connection closed at that
// moment, long before the request's own time-out.
TEST(ProviderTimeout, OverlappingBoundedCompletionsAnswerAndAnAbandonedOneIsClosed) {
  auto clock = std::make_shared<core::FakeClock>();
  core::Runtime runtime(core::Runtime::Options{.workers = 1, .blocking = 1, .clock = clock});
  FakeLlmServer server;
  server.push({200, "application/json", FakeLlmServer::answer("fixed"), {}, std::chrono::milliseconds{100}});
  auto p = openai_compatible_provider_new(entry_of("openai"), instance(server.base()), ProviderEnv{&runtime, nullptr, {}});
  std::vector<std::future<std::optional<LlmResult>>> calls;
  for (int i = 0; i < 8; ++i) {
    calls.push_back(std::async(std::launch::async, [&] {
      return llm_complete_within(runtime, *clock, client_for(p), "hi", std::chrono::seconds{5});
    }));
  }
  for (auto& c : calls) {
    auto r = c.get();
    ASSERT_TRUE(r && *r) << (r ? r->error() : std::string("timed out"));
    EXPECT_EQ((*r)->text, "fixed");
  }
  EXPECT_EQ(server.requests().size(), 8u);

  testsupport::RawHttpServer silent({{"", true}});
  auto q = openai_compatible_provider_new(entry_of("openai"), instance(silent.base()), ProviderEnv{&runtime, nullptr, {}});
  auto client = client_for(q);
  client.config.timeout_secs = 600;
  auto abandoned = std::async(std::launch::async, [&] {
    return llm_complete_within(runtime, *clock, client, "hi", std::chrono::seconds{4});
  });
  ASSERT_TRUE(silent.await_requests(1));
  EXPECT_EQ(silent.closes_seen(), 0);
  clock->advance(std::chrono::seconds{4});
  EXPECT_FALSE(abandoned.get().has_value());
  // Virtual time stands at 4 s: only the caller's cancel can have closed the connection.
  EXPECT_TRUE(silent.await_close());
  runtime.shutdown();
}

TEST(ParseChatResponse, Table) {
  auto p = openai_compatible_provider_new(entry_of("openai"), instance("http://127.0.0.1:1"));
  struct Case {
    std::string answer;
    LlmResult expected;
  };
  const auto ok = [](std::string text, std::optional<std::uint32_t> tokens = std::nullopt) {
    return LlmResult(LlmOutcome{std::move(text), std::nullopt, tokens, true});
  };
  const auto err = [](std::string e) { return LlmResult(std::unexpected(std::move(e))); };
  const std::vector<Case> cases = {
      {R"({"choices":[{"message":{"content":"full answer"},"finish_reason":"length"}]})", err("POLISH_INCOMPLETE:length")},
      {R"({"choices":[{"message":{"content":"x"},"finish_reason":"content_filter"}]})", err("POLISH_INCOMPLETE:content_filter")},
      {R"({"choices":[{"message":{"content":"x","refusal":"no"}}]})", err("POLISH_INCOMPLETE:refusal")},
      {R"({"choices":[{"message":{"content":"x","refusal":""}}]})", ok("x")},
      {R"({"choices":[{"message":{"content":null}}]})", err("无法提取响应文本")},
      {R"({"choices":[]})", err("无法提取响应文本")},
      {R"({"choices":[{"message":{"content":"a\n\n"}}]})", ok("a")},
      {R"({"choices":[{"message":{"content":"a \r\n"}}]})", ok("a \r")},
      {R"({"choices":[{"message":{"content":"a","reasoning_content":"why"}}],"usage":{"total_tokens":57}})", ok("a", 57u)},
      {R"({"choices":[{"message":{"content":"a"}}],"usage":{"total_tokens":5.5}})", ok("a")},
      {R"({"choices":[{"message":{"content":"a"}}],"usage":{"total_tokens":-1}})", ok("a")},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_chat_response(*p, json::parse(c.answer)), c.expected) << c.answer;
}

}  // namespace
}  // namespace pelzan::llm
