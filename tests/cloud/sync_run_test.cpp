// The history sync over the network against the fake cloud: the request routine and its error
// kinds, runs between two devices with their own history.db in one process, the limits of a
// run, removals, rejected tokens and the commands.
#include <gtest/gtest.h>

#include <future>

#include "cloud/requests.hpp"
#include "cloud/sync/local.hpp"
#include "cloud/sync/queue.hpp"
#include "cloud/sync/runner.hpp"
#include "core/runtime.hpp"
#include "history/history.hpp"
#include "support/env.hpp"
#include "support/fake_cloud.hpp"
#include "support/log_capture.hpp"

namespace pelzan::cloud::sync {
namespace {

namespace fs = std::filesystem;
using testsupport::FakeCloud;
using testsupport::ScriptedReply;
using Json = nlohmann::ordered_json;

constexpr const char* kEmail = "sync@example.com";

// One device: its own data folder, session, history.db and sync context.
struct Device {
  fs::path dir;
  std::string api_base;
  std::unique_ptr<CloudAccount> account;
  std::unique_ptr<HistorySyncQueue> queue;
  std::unique_ptr<core::Runtime> runtime = std::make_unique<core::Runtime>(core::Runtime::Options{.workers = 2, .blocking = 1});
  std::unique_ptr<SyncContext> ctx;
  std::vector<std::pair<std::string, std::string>> events;
  std::mutex events_mutex;

  Device(const fs::path& root, const std::string& name, std::string base) : dir(root / name), api_base(std::move(base)) {
    fs::create_directories(dir);
    CloudAccount::Options o;
    o.data_dir = [d = dir]() -> std::expected<fs::path, std::string> { return d; };
    o.emit = [](std::string_view, std::string) {};
    o.api_base = [this] { return api_base; };
    account = std::make_unique<CloudAccount>(o);
    queue = std::make_unique<HistorySyncQueue>(*account, [] {});
    SyncContext::Options so;
    so.account = account.get();
    so.open_db = [this] { return history::open_history_db_at(dir / "history.db", *queue, {}); };
    so.emit = [this](std::string_view event, std::string payload) {
      std::lock_guard g(events_mutex);
      events.emplace_back(event, std::move(payload));
    };
    so.spawn = [this](std::function<void()> fn) { runtime->spawn(std::move(fn)); };
    ctx = std::make_unique<SyncContext>(so);
  }
  ~Device() {
    ctx.reset();
    runtime->shutdown();
  }

  void sign_in(FakeCloud& cloud, const std::string& email = kEmail) {
    ASSERT_TRUE(account->save_session(Session{cloud.issue_token(email), email, ""}));
  }
  Connection db() { return history::open_history_db_at(dir / "history.db", *queue, {}).value(); }
  HistorySyncState state() {
    auto c = db();
    return read_sync_state(c).value();
  }
  // What add_history_record does: the record and its queue entry in one transaction.
  void add(int n, const std::string& prefix = "r") {
    auto c = db();
    auto tx = history::WriteTransaction::begin(c).value();
    const auto key = current_sync_account(*account);
    for (int i = 0; i < n; ++i) {
      const std::string id = prefix + std::to_string(i);
      auto st = c.prepare("INSERT INTO history (id, timestamp, content, duration, word_count) VALUES (?1, ?2, ?3, 1, 1)").value();
      ASSERT_TRUE(st.bind(1, std::string_view(id)));
      ASSERT_TRUE(st.bind(2, std::int64_t{1'700'000'000'000} + i));
      ASSERT_TRUE(st.bind(3, std::string_view("text " + id)));
      ASSERT_TRUE(st.run());
      ASSERT_TRUE(queue_history_upsert(c, id, key).value());
    }
    ASSERT_TRUE(tx.commit());
  }
  void remove(const std::string& id) {
    auto c = db();
    auto tx = history::WriteTransaction::begin(c).value();
    ASSERT_TRUE(queue_history_delete(c, id));
    ASSERT_TRUE(history::delete_history_row(c, id));
    ASSERT_TRUE(tx.commit());
  }
  void clear() {
    auto c = db();
    auto tx = history::WriteTransaction::begin(c).value();
    ASSERT_TRUE(c.exec("DELETE FROM history"));
    ASSERT_TRUE(queue_history_clear(c, current_sync_account(*account)));
    ASSERT_TRUE(tx.commit());
  }
  std::int64_t records() {
    auto c = db();
    auto st = c.prepare("SELECT COUNT(*) FROM history").value();
    EXPECT_TRUE(st.step().value());
    return st.column_int(0);
  }
  std::int64_t outbox() {
    auto c = db();
    auto st = c.prepare("SELECT COUNT(*) FROM history_sync_outbox").value();
    EXPECT_TRUE(st.step().value());
    return st.column_int(0);
  }
  using Command = void (*)(SyncContext&, StatusReply);
  std::expected<HistorySyncStatus, std::string> command(Command c) {
    auto promise = std::make_shared<std::promise<std::expected<HistorySyncStatus, std::string>>>();
    auto future = promise->get_future();
    c(*ctx, [promise](std::expected<HistorySyncStatus, std::string> r) { promise->set_value(std::move(r)); });
    return future.get();
  }
  std::expected<bool, SyncError> run() {
    auto held = ctx->lock.lock();
    return run_history_sync(*ctx);
  }
  std::vector<std::string> event_names() {
    std::lock_guard g(events_mutex);
    std::vector<std::string> out;
    for (auto& e : events) out.push_back(e.first);
    return out;
  }
};

class SyncRun : public ::testing::Test {
 protected:
  fs::path root_ = testsupport::make_temp_dir("sync-run");
  testsupport::EnvVar tz_{"TZ", std::string("UTC")};
  FakeCloud cloud_;
  std::string key_ = *sync_account_key(kEmail);

  void TearDown() override {
    set_cloud_request_timeout(std::chrono::seconds{20});
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  std::unique_ptr<Device> device(const std::string& name) {
    return std::make_unique<Device>(root_, name, cloud_.base());
  }
  std::vector<std::size_t> batch_sizes() {
    std::vector<std::size_t> out;
    for (auto& r : cloud_.requests_to("/v1/history/batch")) out.push_back(Json::parse(r.body)["changes"].size());
    return out;
  }
};

TEST_F(SyncRun, TheErrorKindsOfARequest) {
  auto a = device("a");
  a->sign_in(cloud_);
  struct Case {
    ScriptedReply reply;
    SyncErrorKind want;
  };
  const Case cases[] = {
      {{409, "application/json", R"({"error":"history_generation_changed"})"}, SyncErrorKind::GenerationChanged},
      {{409, "application/json", R"({"error":"other"})"}, SyncErrorKind::ServerError},
      {{409, "text/plain", "history_generation_changed"}, SyncErrorKind::ServerError},
      {{409, "application/json", ""}, SyncErrorKind::ServerError},
      {{400, "application/json", "{}"}, SyncErrorKind::ServerError},
      {{500, "application/json", "{}"}, SyncErrorKind::ServerError},
      {{429, "text/plain", "slow"}, SyncErrorKind::RateLimited},
      {{204, "application/json", ""}, SyncErrorKind::BadData},
      {{200, "application/json", ""}, SyncErrorKind::BadData},
      {{200, "text/html", "<html>"}, SyncErrorKind::BadData},
  };
  for (const auto& c : cases) {
    cloud_.script("POST", "/v1/history/disable", c.reply);
    auto r = history_sync_request(*a->ctx, Method::Post, "/v1/history/disable", key_, std::string("{}"));
    ASSERT_FALSE(r) << c.reply.status << " " << c.reply.body;
    EXPECT_EQ(r.error().kind, c.want) << c.reply.status << " " << c.reply.body;
  }

  // A 401 remembers the token sent and leaves the session alone.
  const std::string token = a->account->load_session()->token;
  cloud_.script("GET", "/v1/history/status", {401, "application/json", "{}"});
  EXPECT_EQ(history_sync_request(*a->ctx, Method::Get, "/v1/history/status", key_, std::nullopt).error().kind,
            SyncErrorKind::SessionRejected);
  EXPECT_TRUE(a->ctx->rejected.is_rejected(token));
  EXPECT_TRUE(a->account->load_session());

  // Not delivered: a refused connection, an answer after the shortened time-out.
  set_cloud_request_timeout(std::chrono::milliseconds{100});
  ScriptedReply slow{200, "application/json", "{}"};
  slow.delay = std::chrono::milliseconds{600};
  cloud_.script("GET", "/v1/history/status", slow);
  EXPECT_EQ(history_sync_request(*a->ctx, Method::Get, "/v1/history/status", key_, std::nullopt).error().kind,
            SyncErrorKind::Network);
  a->api_base = "http://127.0.0.1:1";
  EXPECT_EQ(history_sync_request(*a->ctx, Method::Get, "/v1/history/status", key_, std::nullopt).error().kind,
            SyncErrorKind::Network);

  // Another account's key: nothing is sent.
  cloud_.clear_requests();
  EXPECT_EQ(history_sync_request(*a->ctx, Method::Get, "/v1/history/status", *sync_account_key("x@example.com"),
                                 std::nullopt)
                .error()
                .kind,
            SyncErrorKind::NoSession);
  EXPECT_TRUE(cloud_.requests().empty());
  EXPECT_EQ(pull_path("a b/c", 0), "/v1/history?generation=a%20b%2Fc&cursor=0&limit=200");
}

TEST_F(SyncRun, TwoDevicesKeepOneHistory) {
  auto a = device("a");
  auto b = device("b");
  a->sign_in(cloud_);
  b->sign_in(cloud_);
  ASSERT_TRUE(a->command(&history_sync_enable)) << "enable a";
  EXPECT_EQ(cloud_.requests_to("/v1/history/enable")[0].body, "{}");
  const std::string g1 = *a->state().generation;

  a->add(120);
  auto now = a->command(&history_sync_now);
  ASSERT_TRUE(now) << now.error();
  EXPECT_EQ(batch_sizes(), (std::vector<std::size_t>{50, 50, 20}));
  EXPECT_EQ(a->outbox(), 0);
  EXPECT_EQ(now->state, "active");
  EXPECT_TRUE(now->last_sync_at);

  auto on = b->command(&history_sync_enable);
  ASSERT_TRUE(on) << on.error();
  EXPECT_EQ(b->state().generation, g1);
  EXPECT_EQ(b->records(), 120);

  // A deletion travels.
  a->remove("r7");
  ASSERT_TRUE(a->command(&history_sync_now));
  ASSERT_TRUE(b->command(&history_sync_now));
  EXPECT_EQ(b->records(), 119);

  // A clear gives a new generation on both; the other device is told it was reset elsewhere.
  a->clear();
  ASSERT_TRUE(a->command(&history_sync_now));
  const std::string g2 = *a->state().generation;
  EXPECT_NE(g2, g1);
  auto reset = b->command(&history_sync_now);
  ASSERT_TRUE(reset) << reset.error();
  EXPECT_EQ(b->state().generation, g2);
  EXPECT_EQ(b->state().last_error, "resetElsewhere");
  EXPECT_EQ(b->records(), 0);
  ASSERT_TRUE(b->command(&history_sync_now));
  EXPECT_FALSE(b->state().last_error);

  // Conflict: the server refuses the generation but names it again.
  cloud_.script("GET", "/v1/history", {409, "application/json", R"({"error":"history_generation_changed"})"});
  ASSERT_TRUE(b->command(&history_sync_now));
  EXPECT_EQ(b->state().last_error, "conflict");
  EXPECT_EQ(b->state().generation, g2);

  // Turned off on one device: the cloud copy goes, the other is told.
  auto off = a->command(&history_sync_disable);
  ASSERT_TRUE(off) << off.error();
  EXPECT_EQ(off->state, "off");
  EXPECT_FALSE(off->removal_pending);
  EXPECT_EQ(cloud_.requests_to("/v1/history/disable").size(), 1u);
  ASSERT_TRUE(b->command(&history_sync_now));
  EXPECT_EQ(b->state().last_error, "disabledElsewhere");
  EXPECT_FALSE(b->state().enabled);
}

TEST_F(SyncRun, TheLimitsOfARun) {
  auto a = device("a");
  a->sign_in(cloud_);
  ASSERT_TRUE(a->command(&history_sync_enable));
  a->add(1050);
  cloud_.clear_requests();
  ASSERT_TRUE(a->run());
  EXPECT_EQ(batch_sizes().size(), 20u);
  EXPECT_EQ(a->outbox(), 50);
  // The pull follows the push (the device reads its own 1,000 changes back, 200 a page).
  EXPECT_EQ(cloud_.requests_to("/v1/history").size(), 5u);
  cloud_.clear_requests();
  ASSERT_TRUE(a->run());
  EXPECT_EQ(batch_sizes(), (std::vector<std::size_t>{50}));  // then one empty collection
  EXPECT_EQ(a->outbox(), 0);

  // 50 pages with more: the run stops there and records success.
  const std::string g = *a->state().generation;
  for (int i = 1; i <= 50; ++i)
    cloud_.script("GET", "/v1/history",
                  {200, "application/json", Json{{"generation", g}, {"cursor", 5000 + i}, {"more", true}, {"changes", Json::array()}}.dump()});
  cloud_.clear_requests();
  ASSERT_TRUE(a->run());
  EXPECT_EQ(cloud_.requests_to("/v1/history").size(), 50u);
  EXPECT_EQ(a->state().cursor, 5050u);

  // A page whose cursor did not grow ends the pull.
  cloud_.script("GET", "/v1/history",
                {200, "application/json", Json{{"generation", g}, {"cursor", 10}, {"more", true}, {"changes", Json::array()}}.dump()});
  cloud_.clear_requests();
  ASSERT_TRUE(a->run());
  EXPECT_EQ(a->state().cursor, 5050u);
  EXPECT_EQ(cloud_.requests_to("/v1/history").size(), 1u);

  // A page of another generation is not applied: the server's generation is asked instead.
  cloud_.script("GET", "/v1/history",
                {200, "application/json",
                 Json{{"generation", "other"}, {"cursor", 1}, {"more", false},
                      {"changes", {{{"seq", 1}, {"id", "x"}, {"record", {{"timestamp", 1}, {"content", "c"}, {"duration", 1}, {"wordCount", 1}}}}}}}
                     .dump()});
  cloud_.clear_requests();
  const auto before = a->state().last_sync_at;
  ASSERT_TRUE(a->run());
  EXPECT_EQ(cloud_.requests_to("/v1/history/status").size(), 1u);
  EXPECT_EQ(a->state().last_error, "conflict");
  EXPECT_EQ(a->state().last_sync_at, before);
  EXPECT_EQ(a->records(), 1050);
}

TEST_F(SyncRun, RemovalsAfterTurningSyncOff) {
  auto a = device("a");
  a->sign_in(cloud_);
  ASSERT_TRUE(a->command(&history_sync_enable));
  testsupport::LogCapture log(kSyncLogTarget);
  ASSERT_TRUE(a->account->save_session(std::nullopt));
  cloud_.clear_requests();
  auto off = a->command(&history_sync_disable);
  ASSERT_TRUE(off) << off.error();
  EXPECT_TRUE(off->removal_pending);
  EXPECT_TRUE(cloud_.requests().empty());
  bool logged = false;
  for (auto& [level, line] : log.lines()) logged |= line == "[history-sync] disabled by user, cloud removal pending: true";
  EXPECT_TRUE(logged);
  // Signed out: the worker has work, but a run sends nothing.
  EXPECT_TRUE(history_sync_work_pending(*a->ctx));
  ASSERT_TRUE(a->run());
  EXPECT_TRUE(cloud_.requests().empty());
  // Back in: the first run finishes the removal.
  a->sign_in(cloud_);
  ASSERT_TRUE(a->run());
  EXPECT_EQ(cloud_.requests_to("/v1/history/disable").size(), 1u);
  EXPECT_FALSE(a->state().removal_generation);
  EXPECT_FALSE(cloud_.history_generation(kEmail));
  EXPECT_FALSE(history_sync_work_pending(*a->ctx));

  // Every attempt meets a new generation: exactly 3 disable requests, the target stays.
  ASSERT_TRUE(a->command(&history_sync_enable));
  ASSERT_TRUE(a->account->save_session(std::nullopt));
  ASSERT_TRUE(a->command(&history_sync_disable));
  a->sign_in(cloud_);
  for (int i = 0; i < 3; ++i) {
    cloud_.script("POST", "/v1/history/disable", {409, "application/json", R"({"error":"history_generation_changed"})"});
    cloud_.script("GET", "/v1/history/status", {200, "application/json", R"({"generation":"moved-)" + std::to_string(i) + R"("})"});
  }
  cloud_.clear_requests();
  auto r = a->run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, SyncErrorKind::GenerationChanged);
  EXPECT_EQ(cloud_.requests_to("/v1/history/disable").size(), 3u);
  EXPECT_TRUE(a->state().removal_generation);
  EXPECT_EQ(a->state().last_error, "conflict");
}

TEST_F(SyncRun, ARejectedTokenStopsRunsUntilTheUserAsks) {
  auto a = device("a");
  a->sign_in(cloud_);
  ASSERT_TRUE(a->command(&history_sync_enable));
  a->add(1);
  cloud_.script("POST", "/v1/history/batch", {401, "application/json", "{}"});
  auto first = a->run();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind, SyncErrorKind::SessionRejected);
  EXPECT_EQ(a->state().last_error, "auth");
  cloud_.clear_requests();
  auto again = a->run();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, SyncErrorKind::SessionRejected);
  EXPECT_TRUE(cloud_.requests().empty());
  EXPECT_EQ(a->event_names().back(), "history-sync-status");
  // The user's own sync clears the rejection.
  auto now = a->command(&history_sync_now);
  ASSERT_TRUE(now) << now.error();
  EXPECT_FALSE(now->last_error);
  EXPECT_EQ(a->outbox(), 0);

  // Enable without a usable generation: HISTORY_SYNC_SERVER and nothing changes.
  const auto before = a->state();
  for (const char* body : {R"({"generation":""})", R"({"generation":null})", R"({"generation":5})", "{}"}) {
    cloud_.script("POST", "/v1/history/enable", {200, "application/json", body});
    EXPECT_EQ(a->command(&history_sync_enable).error(), "HISTORY_SYNC_SERVER") << body;
  }
  EXPECT_EQ(a->state(), before);

  // Signed out: enable is refused with nothing sent; now answers the status.
  ASSERT_TRUE(a->account->save_session(std::nullopt));
  cloud_.clear_requests();
  EXPECT_EQ(a->command(&history_sync_enable).error(), "HISTORY_SYNC_AUTH");
  auto out = a->command(&history_sync_now);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->state, "signedOut");
  EXPECT_TRUE(cloud_.requests().empty());
}

TEST_F(SyncRun, TheWorkerRunsOnItsClock) {
  auto a = device("a");
  a->sign_in(cloud_);
  ASSERT_TRUE(a->command(&history_sync_enable));
  cloud_.clear_requests();
  auto clock = std::make_shared<core::FakeClock>();
  a->ctx->start_worker(clock);
  // Each step waits for the worker to be in the wait it is to begin (the run before it done),
  // however late the worker gets there, and only then moves virtual time.
  const auto waits_for = [&](core::Millis d) { return clock->await_wait_until(clock->now() + d); };
  ASSERT_TRUE(waits_for(core::Millis{15'000}));
  clock->advance(core::Millis{14'999});
  EXPECT_TRUE(cloud_.requests().empty());
  clock->advance(core::Millis{1});
  // The first run, then the 300 s wait.
  ASSERT_TRUE(waits_for(core::Millis{300'000}));
  auto pulls = [&] { return cloud_.requests_to("/v1/history").size(); };
  EXPECT_EQ(pulls(), 1u);
  // A wake-up ends the wait; the run follows 4 s later.
  a->ctx->wakeup.give();
  ASSERT_TRUE(waits_for(core::Millis{4'000}));
  clock->advance(core::Millis{3'999});
  EXPECT_EQ(pulls(), 1u);
  clock->advance(core::Millis{1});
  ASSERT_TRUE(waits_for(core::Millis{300'000}));
  EXPECT_EQ(pulls(), 2u);
  // A long pause (the machine asleep for an hour) is one wait run out: one run after its
  // 4 s, not one for each wait the hour could have held.
  clock->advance(std::chrono::hours{1});
  ASSERT_TRUE(waits_for(core::Millis{4'000}));
  EXPECT_EQ(pulls(), 2u);
  clock->advance(core::Millis{4'000});
  ASSERT_TRUE(waits_for(core::Millis{300'000}));
  EXPECT_EQ(pulls(), 3u);
}

TEST_F(SyncRun, TwoNowCallsRunOneAfterTheOther) {
  auto a = device("a");
  a->sign_in(cloud_);
  ASSERT_TRUE(a->command(&history_sync_enable));
  ScriptedReply slow{200, "application/json", ""};
  slow.delay = std::chrono::milliseconds{300};
  cloud_.clear_requests();
  const std::string g = *a->state().generation;
  slow.body = Json{{"generation", g}, {"cursor", 0}, {"more", false}, {"changes", Json::array()}}.dump();
  cloud_.script("GET", "/v1/history", slow);
  std::vector<std::string> order;
  std::mutex m;
  auto promise1 = std::make_shared<std::promise<void>>();
  auto promise2 = std::make_shared<std::promise<void>>();
  std::size_t pulls_when_first_answered = 0;
  history_sync_now(*a->ctx, [&, promise1](auto) {
    std::lock_guard g2(m);
    pulls_when_first_answered = cloud_.requests_to("/v1/history").size();
    order.push_back("first");
    promise1->set_value();
  });
  history_sync_now(*a->ctx, [&, promise2](auto) {
    std::lock_guard g2(m);
    order.push_back("second");
    promise2->set_value();
  });
  promise1->get_future().wait();
  promise2->get_future().wait();
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(pulls_when_first_answered, 1u);  // the second had not started
  EXPECT_EQ(cloud_.requests_to("/v1/history").size(), 2u);
}

}  // namespace
}  // namespace pelzan::cloud::sync
