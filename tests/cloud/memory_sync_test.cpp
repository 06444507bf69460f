// The memory sync with the fake cloud: skips, batches, marking only after every batch, the pull
// answer's lenient reading, the lock, the command through the dispatcher, and two devices.
#include <atomic>
#include <future>
#include <thread>

#include "cloud/memory_sync.hpp"
#include "memory/memory.hpp"
#include "memory/sync.hpp"
#include "settings/settings.hpp"
#include "support.hpp"

namespace pelzan::cloud::testing {
namespace {

using memory::MemoryItem;
using testsupport::ScriptedReply;

MemoryItem item(std::string id, std::uint64_t updated, std::string kind = "memo", std::string text = "") {
  MemoryItem m;
  m.id = std::move(id);
  m.kind = std::move(kind);
  m.text = text.empty() ? "text of " + m.id : std::move(text);
  m.created_at = updated;
  m.updated_at = updated;
  m.status = std::string(memory::kStatusApproved);
  return m;
}

}  // namespace
}  // namespace pelzan::cloud::testing

namespace pelzan::cloud {
void PrintTo(const CloudSyncResult& r, std::ostream* os) {
  *os << "{" << r.pushed << ", " << r.pulled << ", " << (r.skipped_reason ? *r.skipped_reason : "null") << "}";
}
}  // namespace pelzan::cloud

namespace pelzan::cloud::testing {
namespace {

class MemorySync : public CloudTest {
 protected:
  void SetUp() override {
    memory::reset_memory_store_for_tests();
    CloudTest::SetUp();
  }
  void TearDown() override {
    CloudTest::TearDown();
    memory::reset_memory_store_for_tests();
  }
  void enable_sync(bool on = true) {
    auto s = settings::load_settings();
    s.memory_sync_enabled = on;
    ASSERT_TRUE(settings::save_settings(s));
  }
  void put(std::vector<MemoryItem> items) {
    memory::with_memory_store([&](memory::MemoryStoreAccess& a) {
      for (auto& i : items) a.edit().items.push_back(std::move(i));
      ASSERT_TRUE(a.save());
    });
  }
  memory::MemoryStore store() {
    return memory::with_memory_store([](memory::MemoryStoreAccess& a) { return a.store(); });
  }
  std::expected<CloudSyncResult, std::string> run() { return sync_memory_with_cloud(h().app()); }
  std::vector<nlohmann::ordered_json> pushed_batches() {
    std::vector<nlohmann::ordered_json> out;
    for (const auto& r : cloud_.requests_to("/v1/memory/items/batch"))
      out.push_back(nlohmann::ordered_json::parse(r.body)["items"]);
    return out;
  }
};

TEST_F(MemorySync, SkipsSignedOutFirstThenSwitchedOff) {
  auto signed_out = run();
  ASSERT_TRUE(signed_out) << signed_out.error();
  EXPECT_EQ(*signed_out, (CloudSyncResult{0, 0, "未登录"}));
  sign_in_as("me@example.com");
  auto off = run();
  ASSERT_TRUE(off) << off.error();
  EXPECT_EQ(*off, (CloudSyncResult{0, 0, "未开启同步"}));
  EXPECT_TRUE(cloud_.requests().empty());
}

TEST_F(MemorySync, NothingToDoIsOneGetAndNoEvent) {
  sign_in_as("me@example.com");
  enable_sync();
  auto r = run();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (CloudSyncResult{0, 0, std::nullopt}));
  ASSERT_EQ(cloud_.requests().size(), 1u);
  EXPECT_EQ(cloud_.requests()[0].target, "/v1/memory/items?since=0");
  EXPECT_TRUE(harness_->events_named(memory::kMemoryChangedEvent).empty());
}

TEST_F(MemorySync, PushesInBatchesOfTwoHundredInStoreOrderWithTheNineKeys) {
  sign_in_as("me@example.com");
  enable_sync();
  std::vector<MemoryItem> items;
  for (int i = 0; i < 450; ++i) items.push_back(item("m" + std::to_string(i), 1000 + i));
  items[0].note = "a note";
  items[0].aliases = {"alias"};
  items[0].hits = 3;
  auto hidden = item("named", 5000, "term", "Zhou");
  hidden.name_contexts = std::vector<memory::NameContext>{{"zhou", "Zhou"}};
  items.insert(items.begin() + 10, hidden);
  put(items);

  auto r = run();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (CloudSyncResult{450, 0, std::nullopt}));  // the echoed items are not newer
  auto batches = pushed_batches();
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(batches[0].size(), 200u);
  EXPECT_EQ(batches[1].size(), 200u);
  EXPECT_EQ(batches[2].size(), 50u);
  EXPECT_EQ(batches[0][0].dump(),
            R"({"id":"m0","kind":"memo","text":"text of m0","note":"a note","sourceApp":null,"createdAt":1000,)"
            R"("updatedAt":1000,"status":"approved","deleted":false})");
  std::vector<std::string> ids;
  for (const auto& b : batches)
    for (const auto& i : b) ids.push_back(i["id"]);
  EXPECT_EQ(ids.front(), "m0");
  EXPECT_EQ(ids.back(), "m449");
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "named"), 0);
  for (std::size_t i = 1; i < ids.size(); ++i) EXPECT_EQ(ids[i], "m" + std::to_string(i)) << i;
  // The pull comes after the pushes.
  EXPECT_EQ(cloud_.requests().back().path, "/v1/memory/items");
  EXPECT_FALSE(harness_->events_named(memory::kMemoryChangedEvent).empty());
  const auto s = store();
  EXPECT_EQ(s.last_push_at, 1449u);
}

TEST_F(MemorySync, AFailingBatchMarksNothingAndTheNextRunSendsAllAgain) {
  sign_in_as("me@example.com");
  enable_sync();
  std::vector<MemoryItem> items;
  for (int i = 0; i < 250; ++i) items.push_back(item("m" + std::to_string(i), 1000 + i));
  put(items);
  cloud_.script("POST", "/v1/memory/items/batch", ScriptedReply{.status = 200, .body = "{}"});
  cloud_.script("POST", "/v1/memory/items/batch", ScriptedReply{.status = 500, .body = "{}"});
  auto failed = run();
  ASSERT_FALSE(failed);
  EXPECT_FALSE(failed.error().empty());
  EXPECT_TRUE(cloud_.requests_to("/v1/memory/items").empty());
  const auto s = store();
  EXPECT_EQ(s.last_push_at, 0u);
  for (const auto& i : s.items) EXPECT_FALSE(i.synced) << i.id;

  cloud_.clear_requests();
  auto again = run();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->pushed, 250u);
  auto batches = pushed_batches();
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[0][0]["id"], "m0");
}

TEST_F(MemorySync, APullWithOneBadItemMergesNoneButStoresTheCursor) {
  sign_in_as("me@example.com");
  enable_sync();
  const std::string good = item("g1", 7).id;
  cloud_.script("GET", "/v1/memory/items",
                ScriptedReply{.status = 200,
                              .body = R"({"items":[{"id":"g1","kind":"memo","text":"x","createdAt":7,"updatedAt":7,)"
                                      R"("status":"approved"},{"id":5}],"cursor":99})"});
  auto r = run();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->pulled, 0u);
  EXPECT_TRUE(store().items.empty());
  EXPECT_EQ(memory::memory_sync_cursor(), 99u);
  cloud_.clear_requests();
  ASSERT_TRUE(run());
  EXPECT_EQ(cloud_.requests().back().target, "/v1/memory/items?since=99");
}

TEST(MemorySyncCursor, ReadsDigitsAndNonNegativeIntegersOnly) {
  struct Case {
    const char* json;
    std::optional<std::uint64_t> cursor;
  } cases[] = {{R"("123")", 123},       {R"("+123")", 123},  {"123", 123}, {"0", 0},
               {"-1", std::nullopt},    {"1.5", std::nullopt}, {R"("12a")", std::nullopt},
               {R"("")", std::nullopt}, {R"("+")", std::nullopt}, {R"("-5")", std::nullopt},
               {"null", std::nullopt},  {"true", std::nullopt}, {R"("99999999999999999999")", std::nullopt}};
  for (const auto& c : cases) {
    auto node = json::parse_text(c.json);
    ASSERT_TRUE(node) << c.json;
    EXPECT_EQ(read_pull_cursor(&*node), c.cursor) << c.json;
  }
  EXPECT_EQ(read_pull_cursor(nullptr), std::nullopt);
}

TEST_F(MemorySync, TwoRunsAtOnceNeverInterleave) {
  sign_in_as("me@example.com");
  enable_sync();
  put({item("m1", 10)});
  // The first run's push is slow; the second must wait for its pull before starting.
  cloud_.script("POST", "/v1/memory/items/batch",
                ScriptedReply{.status = 200, .body = "{}", .delay = std::chrono::milliseconds(300)});
  std::promise<std::expected<CloudSyncResult, std::string>> first, second;
  sync_memory_with_cloud_later(h().app(), [&](auto r) { first.set_value(std::move(r)); });
  sync_memory_with_cloud_later(h().app(), [&](auto r) { second.set_value(std::move(r)); });
  auto a = first.get_future().get();
  auto b = second.get_future().get();
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(a->pushed, 1u);
  std::vector<std::string> order;
  for (const auto& r : cloud_.requests()) order.push_back(r.method + " " + r.path);
  // The second run may push the item again when the server's copy came back newer; it never
  // sends anything before the first run's pull.
  ASSERT_GE(order.size(), 3u);
  EXPECT_EQ(order[0], "POST /v1/memory/items/batch");
  EXPECT_EQ(order[1], "GET /v1/memory/items");
}

TEST_F(MemorySync, TheCommandAnswersThroughTheDispatcher) {
  auto r = invoke("pelzan_sync_now");
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(r.json, R"({"pushed":0,"pulled":0,"skippedReason":"未登录"})");
  sign_in_as("me@example.com");
  enable_sync();
  put({item("m1", 10)});
  r = invoke("pelzan_sync_now");
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(r.json, R"({"pushed":1,"pulled":0,"skippedReason":null})");
  cloud_.script("GET", "/v1/memory/items", ScriptedReply{.status = 500, .body = "{}"});
  r = invoke("pelzan_sync_now");
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(r.error().empty());
}

}  // namespace
}  // namespace pelzan::cloud::testing

namespace pelzan::cloud::testing {
namespace {

// Two machines of one account, one after the other in this process: each has its own data
// folders, preferences, memory file and session.
class MemorySyncTwoDevices : public MemorySync {
 protected:
  void become(const fs::path& root) {
    harness_.reset();
    dispatch::testing::reset_process_state();
    memory::reset_memory_store_for_tests();
    reset_cloud_account_for_tests();
    home_.set((root / "home").string());
    xdg_.set((root / "data").string());
    services_ = std::make_shared<config::AppServices>(config::make_app_services(config::make_config_handle(config::AppConfig{})));
    start();
    settings::init_settings_store(std::make_shared<dispatch::FrameworkSettingsApp>(h().app()));
    auto dir = config::app_data_dir();
    ASSERT_TRUE(dir) << dir.error();
    app_data_ = *dir;
    if (!load_cloud_session()) {
      sign_in_as("me@example.com");
      enable_sync();
    }
  }
  void sync_once() {
    auto r = invoke("pelzan_sync_now");
    ASSERT_TRUE(r.ok) << r.json;
    ASSERT_TRUE(r.value()["skippedReason"].is_null()) << r.json;
  }
  std::vector<std::string> listed_texts() {
    auto r = invoke("pelzan_memory_list", Json::object());
    EXPECT_TRUE(r.ok) << r.json;
    std::vector<std::string> out;
    for (const auto& i : r.value()) out.push_back(i["text"]);
    std::sort(out.begin(), out.end());
    return out;
  }
  fs::path a_ = root_ / "device-a";
  fs::path b_ = root_ / "device-b";
};

TEST_F(MemorySyncTwoDevices, AMemoAndATermReachTheOtherMachineAndADeletionFollows) {
  become(a_);
  auto memo = invoke("pelzan_memory_add", {{"kind", "memo"}, {"text", "buy oat milk"}});
  ASSERT_TRUE(memo.ok) << memo.json;
  auto term = invoke("pelzan_memory_add", {{"kind", "term"}, {"text", "Pelzanix"}});
  ASSERT_TRUE(term.ok) << term.json;
  sync_once();
  EXPECT_EQ(cloud_.memory_items("me@example.com").size(), 2u);

  become(b_);
  sync_once();
  EXPECT_EQ(listed_texts(), (std::vector<std::string>{"Pelzanix", "buy oat milk"}));
  const std::string config_text = read_file(user_data().parent_path().parent_path().parent_path() / "device-b" / "data" /
                                            "pelzan" / "User Data" / "config.json");
  EXPECT_NE(config_text.find("Pelzanix"), std::string::npos);

  become(a_);
  h().clock().advance(core::Millis{1000});  // each start of the harness begins at the same moment
  ASSERT_TRUE(invoke("pelzan_memory_delete", {{"id", memo.value()["id"]}}).ok);
  sync_once();

  become(b_);
  sync_once();
  EXPECT_EQ(listed_texts(), (std::vector<std::string>{"Pelzanix"}));
}

}  // namespace
}  // namespace pelzan::cloud::testing
