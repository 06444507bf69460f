// The polishing pipeline against scripted model servers on 127.0.0.1, in virtual time.
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "support/log_capture.hpp"
#include "support/scripted_http_server.hpp"

namespace pelzan::polish::testing {
namespace {

using testsupport::FakeLlmServer;
using testsupport::RawHttpServer;

// A polish's progress forwarder logs from a worker of its own, which may still log after the
// call returned: the LLM log is captured for the whole process, since a capture let go while
// another thread logs is a race.
testsupport::LogCapture& llm_capture = testsupport::process_log_capture({"pelzan::commands::llm"});

const std::string kSseHead = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n";
std::string delta(const std::string& content) {
  return "data: {\"choices\":[{\"delta\":{\"content\":\"" + content + "\"}}]}\n\n";
}

class PipelineTest : public PolishFixture {
 protected:
  FakeLlmServer server;
  void SetUp() override {
    PolishFixture::SetUp();
    configure(server.base() + "/v1");
  }
};

TEST_F(PipelineTest, EarlyResultsMakeNoRequest) {
  auto r = request("hi");
  r.scene_id = "nope";
  auto a = polish(r);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->note, "Scene not found");
  EXPECT_FALSE(a->success);
  EXPECT_EQ(a->text, "hi");
  EXPECT_EQ(a->scene_code, 5);

  edit([](config::AppConfig& c) { c.global_model_config.llm.model.clear(); });
  auto b = polish(request("hi", "Polish this.", BlanksKind{{}, llm::kBlanksNoMode}));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->note, "Global LLM not configured");
  EXPECT_EQ(b->blanks_mode, llm::kBlanksFull);
  EXPECT_TRUE(b->provider_id.empty());

  edit([](config::AppConfig& c) {
    c.global_model_config.llm.model = "m1";
    c.global_model_config.llm.provider_id = "elsewhere";
    c.llm_providers["elsewhere"] = {};
  });
  EXPECT_EQ(polish(request("hi")).error(), "未找到 Provider: elsewhere");
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(PipelineTest, BlanksModeFromThePreferences) {
  server.push(200, FakeLlmServer::answer("好"));
  struct Case {
    bool enabled;
    std::map<std::string, std::string> modes;
    std::string scene_type;
    std::uint8_t asked;
    std::uint8_t want;
  };
  const std::vector<Case> cases = {
      {true, {}, "lightPolish", llm::kBlanksNoMode, llm::kBlanksFull},
      {true, {{"lightPolish", "fix"}}, "professionalPolish", llm::kBlanksNoMode, llm::kBlanksFix},
      {false, {}, "lightPolish", llm::kBlanksFull, llm::kBlanksOff},
      {true, {}, "lightPolish", llm::kBlanksCompact, llm::kBlanksCompact},
  };
  for (const auto& c : cases) {
    prefs.leave_blanks_enabled = c.enabled;
    prefs.leave_blanks_modes = c.modes;
    edit([&](config::AppConfig& cfg) { cfg.scenes[0].prompt_type = c.scene_type; });
    auto out = polish(request("好", "Polish this.", BlanksKind{{}, c.asked}));
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->blanks_mode, c.want);
    EXPECT_EQ(out->structured, c.want != llm::kBlanksOff);
  }
  ASSERT_EQ(polish(request("好", "Polish this.", PlainKind{}))->blanks_mode, 0);
}

TEST_F(PipelineTest, OverridesAndExcludedAliases) {
  server.push(200, FakeLlmServer::answer("好"));
  edit([](config::AppConfig& c) {
    c.user_dictionary.enabled = true;
    c.user_dictionary.entries = {{"Qwen", {" 千问 ", "欠问"}}, {"GitHub", {"gitup"}}};
  });
  auto r = request("好");
  r.hints.prompt_type_override = "custom";
  r.hints.alias_exclusions = {"千问", "GITUP"};
  auto custom = polish(r);
  ASSERT_TRUE(custom) << custom.error();
  EXPECT_FALSE(custom->light_polish);
  EXPECT_FALSE(custom->boundary_applied);
  ASSERT_EQ(custom->hot_words.size(), 2u);
  for (const auto& w : custom->hot_words) {
    if (w.word == "Qwen") {
      EXPECT_EQ(w.aliases, std::vector<std::string>{"欠问"});
    } else {
      EXPECT_TRUE(w.aliases.empty()) << w.word;
    }
  }
  r.hints.prompt_type_override = "  ";
  auto ignored = polish(r);
  ASSERT_TRUE(ignored);
  EXPECT_TRUE(ignored->light_polish);
}

TEST_F(PipelineTest, ProfessionalPolishIsLightPolish) {
  server.push(200, FakeLlmServer::answer("好的"));
  edit([](config::AppConfig& c) { c.scenes[0].prompt_type = "lightPolish"; });
  auto a = polish(request("好的", std::nullopt));
  edit([](config::AppConfig& c) { c.scenes[0].prompt_type = "professionalPolish"; });
  auto b = polish(request("好的", std::nullopt));
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(b->light_polish && b->boundary_applied);
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(messages_of(reqs[0].body), messages_of(reqs[1].body));
}

TEST_F(PipelineTest, PostCheckFinishingAndTraditionalScript) {
  const std::string structured = R"({"segments":[{"text":"GPT-5"}]})";
  server.push(200, FakeLlmServer::answer("GPT-5 很好。"));
  server.push(200, FakeLlmServer::answer(structured));
  server.push(200, FakeLlmServer::answer("简体字"));
  server.push(200, FakeLlmServer::answer("hello"));
  auto a = polish(request("GPT-5.6 很好"));
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->text, "GPT-5.6 很好");
  EXPECT_EQ(a->note, "POSTCHECK:version_changed");
  EXPECT_TRUE(a->success);

  auto b = polish(request("GPT-5.6 很好", "Polish this.", BlanksKind{{}, llm::kBlanksFull}));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->text, structured);
  EXPECT_EQ(b->note, std::nullopt);

  edit([](config::AppConfig& c) { c.output_script = "zh-TW"; });
  auto c = polish(request("简体字"));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->text, "簡體字");
  EXPECT_TRUE(c->traditional);
  EXPECT_EQ(polish(request("hello"))->text, "hello");
  EXPECT_TRUE(sampled());
}

TEST_F(PolishFixture, ProgressModeTimeOutRecordsNothing) {
  RawHttpServer silent({{"", true}});
  configure(silent.base() + "/v1");
  testsupport::LogLines logs(llm_capture, "pelzan::commands::llm");
  auto f = polish_async(request(std::string(100, 'a')));
  ASSERT_TRUE(silent.await_requests(1));
  advance(64s, 1s);
  EXPECT_EQ(f.wait_for(20ms), std::future_status::timeout);
  advance(2s);
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f.get().error(), "LLM 请求超时（65秒）");
  EXPECT_FALSE(sampled());
  EXPECT_FALSE(logs.contains("[LLM] Process completed"));
  EXPECT_TRUE(silent.await_close());
}

TEST_F(PolishFixture, StreamCapEndsAStreamThatNeverFinishes) {
  // A delta every 17 s keeps the stream from its 20 s idle limit. Virtual time moves only once
  // the last delta was read (its event reached the panel): read late, it came after the limit.
  std::vector<RawHttpServer::Step> steps{{kSseHead + delta("a"), false}};
  for (int i = 1; i <= 11; ++i) steps.push_back({delta("a"), false, i});
  steps.push_back({"", true});
  RawHttpServer raw(steps);
  configure(raw.base() + "/v1");
  state::session::begin_polish_session(3);
  auto r = request("hi");  // T = 31 + 30 = 61 s, cap 183 s
  r.hints.stream_seq = 3;
  r.hints.cursor_ticket = 3;
  testsupport::LogLines logs(llm_capture, "pelzan::commands::llm");
  auto f = polish_async(r);
  ASSERT_TRUE(raw.await_requests(1));
  for (int i = 1; i <= 11 && f.wait_for(0ms) != std::future_status::ready; ++i) {
    ASSERT_TRUE(harness->wait_for_event("polish-stream-delta", static_cast<std::size_t>(i)));
    advance(17s, 1s);
    raw.open_gate();
  }
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f.get().error(), "LLM stream timeout (183s)");
  EXPECT_TRUE(logs.contains("[LLM] streamed polish #3 (first token 31s, idle 20s, cap 183s)"));
  EXPECT_TRUE(logs.contains("[LLM] Process completed in"));
  EXPECT_TRUE(sampled());
}

TEST_F(PolishFixture, StreamedCancelGivesTheRecognisedText) {
  RawHttpServer raw({{kSseHead + delta("整理"), false}, {"", true}});
  configure(raw.base() + "/v1");
  edit([](config::AppConfig& c) { c.output_script = "zh-TW"; });
  state::session::begin_polish_session(4);
  auto r = request("简体原文");
  r.hints.stream_seq = 4;
  auto f = polish_async(r);
  ASSERT_TRUE(raw.await_requests(1));
  ASSERT_TRUE(harness->wait_for_event("polish-stream-delta"));
  state::session::raise_polish_cancel_mark(4);
  advance(400ms);
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  auto out = f.get();
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->text, "简体原文");
  EXPECT_EQ(out->note, "POLISH_CANCELLED");
  EXPECT_FALSE(out->success);
  EXPECT_TRUE(sampled());
  EXPECT_TRUE(raw.await_close());
}

TEST_F(PolishFixture, CompactCancelAbandonsTheRequest) {
  RawHttpServer silent({{"", true}});
  configure(silent.base() + "/v1");
  auto r = request("原文", "Polish this.", BlanksKind{{}, llm::kBlanksCompact});
  r.hints.cursor_ticket = 5;
  auto f = polish_async(r);
  ASSERT_TRUE(silent.await_requests(1));
  state::session::raise_polish_cancel_mark(5);
  advance(400ms);
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  auto out = f.get();
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->note, "POLISH_CANCELLED");
  EXPECT_EQ(out->text, "原文");
  EXPECT_FALSE(harness->wait_for_event("polish-stream-delta", 1, 50ms));
  EXPECT_TRUE(silent.await_close());
}

// ---- cursor context ---------------------------------------------------------------------------

class CursorStage : public PolishFixture {
 protected:
  std::atomic<int> fresh_reads{0};
  std::optional<std::uint32_t> pid = 42;
  void SetUp() override {
    PolishFixture::SetUp();
    prefs.cursor_context_enabled = true;
    PipelineHooks h;
    h.foreground_other_pid = [this] { return pid; };
    h.read_cursor = [this](const delivery::CursorReadRequest&, const std::shared_ptr<std::atomic<bool>>&)
        -> std::expected<delivery::CursorContext, std::string> {
      ++fresh_reads;
      delivery::CursorContext c;
      c.caret = delivery::CaretTexts{"fresh", ""};
      return c;
    };
    install_hooks(h);
  }
  // A read prepared for `ticket`, `age` before now, finished or not.
  std::shared_ptr<delivery::PendingCursorResult> prepare(std::uint64_t ticket, std::chrono::milliseconds age, bool done) {
    harness->clock().advance(age);
    delivery::PreparedRead read;
    read.key = ticket;
    read.cancel = std::make_shared<std::atomic<bool>>(false);
    read.started = harness->clock().now() - age;
    read.foreground_pid = 42;
    read.result = std::make_shared<delivery::PendingCursorResult>();
    if (done) read.result->complete({std::string("pending⟦光标⟧"), std::nullopt});
    delivery::put_prepared_cursor_context(read);
    return read.result;
  }
  std::optional<std::string> caret(std::uint64_t ticket) {
    PolishHints h;
    if (ticket) h.cursor_ticket = ticket;
    return acquire_cursor_context(h, harness->clock(), harness->runtime()).caret;
  }
};

TEST_F(CursorStage, PendingReadUsedOnlyWhenFreshAndOfTheSameProcess) {
  prepare(7, 1s, true);
  EXPECT_EQ(caret(7), "pending⟦光标⟧");
  EXPECT_FALSE(delivery::peek_prepared_cursor_context(7));
  EXPECT_EQ(fresh_reads, 0);

  prepare(7, 61s, true);
  EXPECT_EQ(caret(7), "fresh⟦光标⟧");
  EXPECT_EQ(fresh_reads, 1);

  prepare(8, 1s, true);
  pid = 43;
  EXPECT_EQ(caret(8), "fresh⟦光标⟧");

  pid = 42;
  prepare(9, 1s, true);
  EXPECT_EQ(caret(0), "fresh⟦光标⟧");  // no ticket: always a fresh read
  EXPECT_EQ(fresh_reads, 3);

  delivery::clear_cursor_context();  // a recording started in between
  EXPECT_EQ(caret(9), "fresh⟦光标⟧");
  EXPECT_EQ(fresh_reads, 4);
}

TEST_F(CursorStage, CancelledTicketReadsNothing) {
  state::session::raise_polish_cancel_mark(10);
  prepare(10, 1s, true);
  EXPECT_EQ(caret(10), std::nullopt);
  EXPECT_EQ(fresh_reads, 0);
}

TEST_F(CursorStage, UnfinishedPendingReadIsAbandonedAt2200Ms) {
  testsupport::LogCapture logs("pelzan::commands::pelzan_cursor_context");
  auto release = std::make_shared<std::promise<void>>();
  auto released = release->get_future().share();
  PipelineHooks h;
  h.foreground_other_pid = [] { return std::optional<std::uint32_t>(42); };
  h.read_cursor = [released](const delivery::CursorReadRequest&, const std::shared_ptr<std::atomic<bool>>&)
      -> std::expected<delivery::CursorContext, std::string> {
    released.wait();
    return delivery::CursorContext{};
  };
  install_hooks(h);
  prepare(11, 0ms, false);
  auto f = std::async(std::launch::async, [this] { return caret(11); });
  // Time moves only once the reader waits on the pending read: a reader that started after
  // the clock had moved would find the read too old and wait on a read of its own instead.
  EXPECT_TRUE(harness->clock().await_waiters(1));
  advance(2400ms);
  const bool answered = f.wait_for(5s) == std::future_status::ready;
  release->set_value();
  ASSERT_TRUE(answered);
  EXPECT_EQ(f.get(), std::nullopt);
  EXPECT_TRUE(logs.contains("[cursor-context] skipped: no answer within 1200 ms"));
  EXPECT_FALSE(delivery::peek_prepared_cursor_context(11));
}

}  // namespace
}  // namespace pelzan::polish::testing
