// The summary destination and its fingerprint, the consent to automatic summaries, the guard of
// a running request (over loopback servers), the summaries' own HTTP client, and the cutting
// and reading of texts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "fixture.hpp"
#include "llm/providers/openai_compatible.hpp"
#include "recorder/summary.hpp"
#include "settings/settings.hpp"
#include "support/scripted_http_server.hpp"

namespace pelzan::recorder {
namespace {

using namespace recorder::testing;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testsupport::FakeLlmServer;
using testsupport::RawHttpServer;

// The stand-in of the signed-in session: the cloud source reads the API base and this token.
std::mutex g_cloud_mutex;
std::optional<std::string> g_cloud_token;
void install_cloud_source() {
  static std::once_flag once;
  std::call_once(once, [] {
    llm::cloud_llm_target_hook().register_once([] {
      std::lock_guard g(g_cloud_mutex);
      return llm::CloudLlmTarget{settings::cloud_api_base() + "/v1/llm", g_cloud_token};
    });
  });
}

class SummaryTargetTest : public RecorderTest {};

TEST_F(SummaryTargetTest, AddressRulesEndpointsAndLabels) {
  struct Case {
    std::string provider, base;
    std::optional<std::string> endpoint;  // nothing: refused
  };
  const std::vector<Case> cases = {
      {"openai", "http://localhost:1234/v1", "http://localhost:1234/v1/chat/completions"},
      {"openai", "http://localhost/any/path", "http://localhost/any/path/chat/completions"},
      {"openai", "http://127.0.0.2/v1", "http://127.0.0.2/v1/chat/completions"},
      {"openai", "http://[::1]:8080/v1", "http://[::1]:8080/v1/chat/completions"},
      {"openai", "http://192.168.1.5/v1", std::nullopt},
      {"openai", "http://example.com/v1", std::nullopt},
      {"openai", "ftp://localhost/v1", std::nullopt},
      {"openai", "https://user@api.example.com/v1", std::nullopt},
      {"openai", "https://user:pw@api.example.com/v1", std::nullopt},
      {"openai", "https://api.example.com/v1?x=1", std::nullopt},
      {"openai", "https://api.example.com/v1#frag", std::nullopt},
      {"openai", "not a url", std::nullopt},
      {"openai", "HTTPS://API.Example.COM:443/v1", "https://api.example.com/v1/chat/completions"},
      {"openai", "https://api.example.com/v1///", "https://api.example.com/v1/chat/completions"},
      {"ollama", "http://localhost:11434", "http://localhost:11434/v1/chat/completions"},
      {"ollama", "http://localhost:11434/v1/", "http://localhost:11434/v1/chat/completions"},
  };
  for (const auto& c : cases) {
    use_provider(c.provider, c.base);
    auto t = summary_llm_target(*services_);
    if (!c.endpoint) {
      ASSERT_FALSE(t) << c.base;
      EXPECT_EQ(t.error(), "RECORDER_AI_UNCONFIGURED") << c.base;
      continue;
    }
    ASSERT_TRUE(t) << c.base << ": " << t.error();
    EXPECT_EQ(t->endpoint, *c.endpoint) << c.base;
    const std::string name = c.provider == "ollama" ? "Ollama" : "OpenAI";
    EXPECT_EQ(t->label, name + " (" + *c.endpoint + ")");
  }
}

TEST_F(SummaryTargetTest, FingerprintGoldenAndWhatChangesIt) {
  // printf 'openai\0https://api.example.com/v1/chat/completions\0sk-test' | sha256sum
  use_provider("openai", "https://api.example.com/v1", "sk-test");
  auto t = summary_llm_target(*services_);
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(t->fingerprint, "c482151859789bea0f76d5ad64bf4b700df4790bd10ec3624e97e1dd85c156d6");
  use_provider("openai", "https://api.example.com/v1//", "sk-test");
  EXPECT_EQ(summary_llm_target(*services_)->fingerprint, t->fingerprint);
  EXPECT_EQ(summary_llm_target(*services_)->label, t->label);
  use_provider("openai", "https://api.example.com/v1", "sk-test", std::nullopt, 0.7f, "another-model");
  EXPECT_EQ(summary_llm_target(*services_)->fingerprint, t->fingerprint);
  use_provider("openai", "https://api.example.com/v1", "sk-other");
  EXPECT_NE(summary_llm_target(*services_)->fingerprint, t->fingerprint);
  // No key: nothing after the second zero byte.
  use_provider("ollama", "http://localhost:11434/v1");
  EXPECT_EQ(summary_llm_target(*services_)->fingerprint,
            "0b015548ac503f01745835278a1433d549b1df4f317de8353983bef8a0a2a13e");
}

TEST_F(SummaryTargetTest, NothingConfiguredOrDisabledIsUnconfigured) {
  EXPECT_EQ(summary_llm_target(*services_).error(), "RECORDER_AI_UNCONFIGURED");
  use_provider("openai", "https://api.example.com/v1", "k");
  (**services_->config->lock()).llm_providers["openai"].enabled = false;
  EXPECT_EQ(summary_llm_target(*services_).error(), "RECORDER_AI_UNCONFIGURED");
}

// ---- consent -------------------------------------------------------------------------------------

class ConsentTest : public RecorderTest {
 protected:
  void SetUp() override { use_provider("openai", "https://api.example.com/v1", "sk-1"); }
  ConsentRequest request() {
    auto t = summary_llm_target(*services_);
    EXPECT_TRUE(t);
    return {t->label, t->fingerprint};
  }
  std::optional<AutoSummaryConsent> row() {
    auto s = open_recorder_store();
    auto r = read_auto_summary(*s);
    EXPECT_TRUE(r);
    if (!*r) return std::nullopt;
    return AutoSummaryConsent{(*r)->first, (*r)->second};
  }
};

TEST_F(ConsentTest, OnTwiceKeepsOneRowWithTheSecondGeneration) {
  ASSERT_TRUE(set_auto_summary_consent(request(), *services_));
  const auto first = row();
  ASSERT_TRUE(first);
  EXPECT_TRUE(is_recording_id(first->generation));
  ASSERT_TRUE(set_auto_summary_consent(request(), *services_));
  const auto second = row();
  ASSERT_TRUE(second);
  EXPECT_NE(second->generation, first->generation);
  EXPECT_EQ(second->destination, request().destination);
  EXPECT_EQ(count("SELECT COUNT(*) FROM recorder_auto_summary"), 1);
  auto s = open_recorder_store();
  EXPECT_EQ(*load_auto_summary_consent(*services_, *s), second);
}

TEST_F(ConsentTest, DestinationChangedAfterTheDialogStoresNothing) {
  const auto shown = request();
  use_provider("openai", "https://api.example.com/v1", "sk-2");
  const auto before = recorder_summary_signal().version();
  EXPECT_EQ(set_auto_summary_consent(shown, *services_).error(), "RECORDER_AI_DESTINATION_CHANGED");
  EXPECT_FALSE(row());
  EXPECT_GT(recorder_summary_signal().version(), before);  // raised whatever happened
}

TEST_F(ConsentTest, AChangedKeyRevokesOnTheNextLoadAndWakesWaiters) {
  ASSERT_TRUE(set_auto_summary_consent(request(), *services_));
  use_provider("openai", "https://api.example.com/v1", "sk-2");
  SummarySignalListener listener(recorder_summary_signal());
  std::atomic<bool> woke{false};
  std::thread waiter([&] { woke = listener.wait(std::chrono::seconds{5}); });
  auto s = open_recorder_store();
  auto r = load_auto_summary_consent(*services_, *s);
  waiter.join();
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(*r);
  EXPECT_FALSE(row());
  EXPECT_TRUE(woke);
}

TEST_F(ConsentTest, AFailedRevocationReportsTheStoreAndRaisesNothing) {
  ASSERT_TRUE(set_auto_summary_consent(request(), *services_));
  {
    auto c = raw();
    ASSERT_TRUE(c.exec("CREATE TRIGGER keep BEFORE DELETE ON recorder_auto_summary "
                       "BEGIN SELECT RAISE(ABORT, 'kept by the test'); END"));
  }
  use_provider("openai", "https://api.example.com/v1", "sk-2");
  const auto before = recorder_summary_signal().version();
  auto s = open_recorder_store();
  auto r = load_auto_summary_consent(*services_, *s);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), StartsWith("RECORDER_STORE_FAILED: "));
  EXPECT_THAT(r.error(), HasSubstr("kept by the test"));
  EXPECT_EQ(recorder_summary_signal().version(), before);
  EXPECT_TRUE(row());
}

TEST_F(ConsentTest, APoisonedLockFailsEveryConsentOperation) {
  recorder_summary_lock().set_poisoned(true);
  const auto before = recorder_summary_signal().version();
  EXPECT_EQ(set_auto_summary_consent(request(), *services_).error(), "RECORDER_AI_FAILED");
  EXPECT_EQ(set_auto_summary_consent(std::nullopt, *services_).error(), "RECORDER_AI_FAILED");
  auto s = open_recorder_store();
  EXPECT_EQ(load_auto_summary_consent(*services_, *s).error(), "RECORDER_AI_FAILED");
  EXPECT_EQ(recorder_summary_signal().version(), before);
}

// ---- the guard -----------------------------------------------------------------------------------

class GuardTest : public RecorderTest {
 protected:
  void SetUp() override { insert(make_record(kA, RecordStatus::Summarizing, "hello")); }

  // A provider request to the current destination, as the summary run makes it.
  GuardedRequest request_to_target() {
    auto t = summary_llm_target(*services_);
    EXPECT_TRUE(t) << t.error();
    auto provider = summary_provider_new(t->provider, app().runtime());
    EXPECT_TRUE(provider);
    llm::LlmClient client = t->provider.client;
    client.system_prompt = "sys";
    client.wrap_raw_transcript = true;
    client.config.timeout_secs = 30;
    auto p = *provider;
    return [p, client](const core::CancelToken& abandon) {
      llm::LlmClient bound = client;
      bound.cancel = abandon;
      return p->complete("text", bound);
    };
  }
  GuardContext context(SummaryConsent consent) {
    return GuardContext{app(), summary_llm_target(*services_)->fingerprint, std::move(consent), kA};
  }
  ManualConsent manual() { return {summary_llm_target(*services_)->fingerprint}; }
};

TEST_F(GuardTest, WithNoChangeTheAnswerComesBackAndTheStoreIsOpenedOnce) {
  FakeLlmServer server;
  server.push(200, FakeLlmServer::answer("the answer"));
  use_provider("openai", server.base() + "/v1", "k");
  start_app();
  const auto opens = guard_store_opens().load();
  auto r = guarded_summary_completion(context(manual()), request_to_target());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "the answer");
  EXPECT_EQ(guard_store_opens().load() - opens, 1u);
  ASSERT_EQ(server.requests().size(), 1u);
}

TEST_F(GuardTest, ChecksRunOnTheFirstPollAndAfterEachSignal) {
  RawHttpServer server({{"", true}});
  use_provider("openai", server.base() + "/v1", "k");
  start_app();
  const auto opens = guard_store_opens().load();
  std::optional<std::expected<std::string, std::string>> result;
  std::thread run([&] { result = guarded_summary_completion(context(manual()), request_to_target()); });
  ASSERT_TRUE(server.await_requests(1));
  EXPECT_EQ(guard_store_opens().load() - opens, 1u);
  for (int i = 0; i < 2; ++i) {
    recorder_summary_signal().raise();
    for (int n = 0; n < 500 && guard_store_opens().load() - opens < static_cast<std::size_t>(2 + i); ++n)
      std::this_thread::sleep_for(std::chrono::milliseconds{2});
  }
  EXPECT_EQ(guard_store_opens().load() - opens, 3u);
  ASSERT_TRUE(delete_recording(kA));  // a deletion ends it
  run.join();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->error(), "RECORDER_AI_FAILED");
}

TEST_F(GuardTest, DeletingTheRecordingEndsTheRequestAndClosesItsConnection) {
  RawHttpServer server({{"", true}});
  use_provider("openai", server.base() + "/v1", "k");
  start_app();
  std::optional<std::expected<std::string, std::string>> result;
  std::thread run([&] { result = guarded_summary_completion(context(manual()), request_to_target()); });
  ASSERT_TRUE(server.await_requests(1));
  ASSERT_TRUE(delete_recording(kA));
  run.join();
  EXPECT_EQ(result->error(), "RECORDER_AI_FAILED");
  EXPECT_TRUE(server.await_close());
}

TEST_F(GuardTest, AReconfirmedAutomaticConsentRevokesTheRun) {
  RawHttpServer server({{"", true}});
  use_provider("openai", server.base() + "/v1", "k");
  start_app();
  auto t = summary_llm_target(*services_);
  ASSERT_TRUE(set_auto_summary_consent(ConsentRequest{t->label, t->fingerprint}, *services_));
  auto s = open_recorder_store();
  auto consent = load_auto_summary_consent(*services_, *s);
  ASSERT_TRUE(consent && *consent);
  std::optional<std::expected<std::string, std::string>> result;
  std::thread run([&] { result = guarded_summary_completion(context(**consent), request_to_target()); });
  ASSERT_TRUE(server.await_requests(1));
  ASSERT_TRUE(set_auto_summary_consent(ConsentRequest{t->label, t->fingerprint}, *services_));
  run.join();
  EXPECT_EQ(result->error(), "RECORDER_AI_CONSENT_REVOKED");
  EXPECT_TRUE(server.await_close());
}

TEST_F(GuardTest, AChangedKeyAndASignalGiveDestinationChanged) {
  RawHttpServer server({{"", true}});
  use_provider("openai", server.base() + "/v1", "k");
  start_app();
  std::optional<std::expected<std::string, std::string>> result;
  std::thread run([&] { result = guarded_summary_completion(context(manual()), request_to_target()); });
  ASSERT_TRUE(server.await_requests(1));
  use_provider("openai", server.base() + "/v1", "another key");
  recorder_summary_signal().raise();
  run.join();
  EXPECT_EQ(result->error(), "RECORDER_AI_DESTINATION_CHANGED");
}

TEST_F(GuardTest, AFailedOrBlankAnswerIsAiFailed) {
  FakeLlmServer server;
  use_provider("openai", server.base() + "/v1", "k");
  start_app();
  server.push(500, "boom");
  EXPECT_EQ(guarded_summary_completion(context(manual()), request_to_target()).error(), "RECORDER_AI_FAILED");
  auto blank = [](const core::CancelToken&) -> llm::LlmResult { return llm::LlmOutcome{" \n", std::nullopt, {}, true}; };
  EXPECT_EQ(guarded_summary_completion(context(manual()), blank).error(), "RECORDER_AI_FAILED");
}

// ---- the cloud model and the client ----------------------------------------------------------------

TEST_F(RecorderTest, TheCloudModelGoesToTheApiBaseWithTheSessionToken) {
  FakeLlmServer server;
  server.push(200, FakeLlmServer::answer("cloud answer"));
  EnvVar api{"PELZAN_API_BASE", server.base()};
  install_cloud_source();
  use_provider("pelzan", "");
  insert(make_record(kA, RecordStatus::Summarizing, "hello"));
  start_app();
  {
    std::lock_guard g(g_cloud_mutex);
    g_cloud_token.reset();
  }
  EXPECT_EQ(summary_llm_target(*services_).error(), "RECORDER_AI_UNCONFIGURED");
  {
    std::lock_guard g(g_cloud_mutex);
    g_cloud_token = "session-token";
  }
  auto t = summary_llm_target(*services_);
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(t->endpoint, server.base() + "/v1/llm/chat/completions");
  auto provider = summary_provider_new(t->provider, app().runtime());
  ASSERT_TRUE(provider);
  llm::LlmClient client = t->provider.client;
  client.system_prompt = "sys";
  auto r = guarded_summary_completion(GuardContext{app(), t->fingerprint, ManualConsent{t->fingerprint}, kA},
                                      [p = *provider, client](const core::CancelToken& a) {
                                        llm::LlmClient bound = client;
                                        bound.cancel = a;
                                        return p->complete("x", bound);
                                      });
  ASSERT_TRUE(r) << r.error();
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/v1/llm/chat/completions");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer session-token");
  std::lock_guard g(g_cloud_mutex);
  g_cloud_token.reset();
}

TEST_F(RecorderTest, TheSummaryClientUsesNoProxyAndFollowsNoRedirect) {
  testsupport::ScriptedHttpServer proxy({"/v1/chat/completions", "/elsewhere"});
  proxy.push(200, FakeLlmServer::answer("via proxy"));
  RawHttpServer target({{"HTTP/1.1 302 Found\r\nLocation: " + proxy.base() + "/elsewhere\r\nContent-Length: 0\r\n\r\n", false}});
  EnvVar p1{"http_proxy", proxy.base()};
  EnvVar p2{"HTTPS_PROXY", proxy.base()};
  EnvVar p3{"no_proxy", std::nullopt};
  EnvVar p4{"NO_PROXY", std::nullopt};
  use_provider("openai", target.base() + "/v1", "k");
  start_app();
  auto t = summary_llm_target(*services_);
  ASSERT_TRUE(t);
  auto provider = summary_provider_new(t->provider, app().runtime());
  ASSERT_TRUE(provider);
  llm::LlmClient client = t->provider.client;
  client.system_prompt = "sys";
  client.config.timeout_secs = 10;
  auto r = (*provider)->complete("x", client);
  EXPECT_FALSE(r && r->success);
  EXPECT_EQ(target.requests().size(), 1u);
  EXPECT_TRUE(proxy.requests().empty());
}

// ---- texts -----------------------------------------------------------------------------------------

TEST(SummaryTexts, SplitTable) {
  struct Case {
    std::string text;
    std::size_t n;
    std::vector<std::string> pieces;
  };
  const std::vector<Case> cases = {
      {"", 3, {}},
      {"abcd", 4, {"abcd"}},
      {"abcde", 4, {"abcd", "e"}},
      // The break ends at 2 bytes, under three quarters of 8 (6): cut at the limit.
      {"a.cdefghijk", 8, {"a.cdefgh", "ijk"}},
      // A break ending at 7 of 8: the piece ends after it.
      {"abcdef.hijk", 8, {"abcdef.", "hijk"}},
      // Exactly at three quarters (6 of 8) counts.
      {"abcde\nghijk", 8, {"abcde\n", "ghijk"}},
      // Characters, not bytes: 4 characters of 3 bytes each; "。" ends at 12 of 12.
      {"一二三。四五", 4, {"一二三。", "四五"}},
      {"一二三四五", 4, {"一二三四", "五"}},
  };
  for (const auto& c : cases) {
    auto got = split_transcript_for_summary(c.text, c.n);
    std::vector<std::string> pieces(got.begin(), got.end());
    EXPECT_EQ(pieces, c.pieces) << c.text;
  }
}

TEST(SummaryTexts, ParseTable) {
  const std::string ok = R"({"title":"T","overview":"O","sections":[],"actions":[],"flow":[]})";
  std::string flow41 = R"({"title":"T","overview":"O","sections":[],"actions":[],"flow":[)";
  for (int i = 0; i < 41; ++i) flow41 += std::string(i ? "," : "") + "\"s\"";
  flow41 += "]}";
  std::string huge = ok + std::string(120'001 - ok.size(), ' ');
  struct Case {
    std::string text;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {ok, true},
      {"  \n" + ok + "\n ", true},
      {"```json\n" + ok + "\n```", true},
      {"```\n" + ok + "\n```", true},
      {"```JSON\n" + ok + "\n```", false},
      {"Here it is: " + ok, false},
      {ok + " trailing", false},
      {flow41, false},
      {R"({"title":" ","overview":"O","sections":[],"actions":[],"flow":[]})", false},
      {huge, false},
      {ok + std::string(120'000 - ok.size(), ' '), true},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_summary_answer(c.text).has_value(), c.accepted) << c.text.substr(0, 40);
  EXPECT_EQ(parse_summary_answer("```json\n" + ok + "\n```")->title, "T");
}

}  // namespace
}  // namespace pelzan::recorder
