// The connector records and the connections and cache files: their JSON forms from both
// edge lists, the time stamps, the incarnation rule of a fetch and a damaged file kept aside.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "connectors/files.hpp"
#include "connectors/records.hpp"
#include "fixture.hpp"

using namespace pelzan;
using namespace pelzan::connectors;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

TEST(ConnectorRecords, ConnectionsFileForms) {
  struct Case {
    const char* text;
    const char* written;  // nullptr: the file does not read
  };
  const Case cases[] = {
      {"{}", R"({"connections":{}})"},
      {R"( {"connections":{}} )", R"({"connections":{}})"},
      {R"({"connections":{"notion":{"connectedAt":"t"}}})",
       R"({"connections":{"notion":{"connectedAt":"t","config":{},"account":"","lastSyncAt":null,"lastError":null,"itemCount":0}}})"},
      {R"({"connections":{"notion":{"id":"x","connectedAt":"t","itemCount":3,"config":{"b":"2","a":"1"}}}})",
       R"({"connections":{"notion":{"connectedAt":"t","config":{"a":"1","b":"2"},"account":"","lastSyncAt":null,"lastError":null,"itemCount":3}}})"},
      {R"({"connections":{"notion":{"connectedAt":"a"},"notion":{"connectedAt":"b"}}})",
       R"({"connections":{"notion":{"connectedAt":"b","config":{},"account":"","lastSyncAt":null,"lastError":null,"itemCount":0}}})"},
      {R"({"connections":{"notion":{"connectedAt":"t"},"caldav":{"connectedAt":"t"},"appleCalendar":{"connectedAt":"t"}}})",
       nullptr},  // checked below for its order
      {R"({"connections":{"notion":{}}})", nullptr},
      {R"({"connections":{"notion":{"connectedAt":"t","account":null}}})", nullptr},
      {R"({"connections":{"notion":{"connectedAt":"t","itemCount":1.5}}})", nullptr},
      {R"({"connections":{"notion":{"connectedAt":"t","itemCount":-1}}})", nullptr},
      {R"({"connections":{"notion":{"connectedAt":"t","config":{"a":1}}}})", nullptr},
      {R"({"connections":{"notion":{"connectedAt":"t","connectedAt":"u"}}})", nullptr},
      {R"({"connections":{}} x)", nullptr},
      {R"([])", nullptr},
  };
  for (const auto& c : cases) {
    auto read = read_connections_text(c.text);
    if (c.written == nullptr && std::string(c.text).find("appleCalendar") == std::string::npos) {
      EXPECT_FALSE(read.has_value()) << c.text;
      continue;
    }
    ASSERT_TRUE(read.has_value()) << c.text << ": " << read.error();
    if (c.written) {
      EXPECT_EQ(write_connections_text(*read), c.written) << c.text;
    }
  }
  auto ordered = read_connections_text(cases[5].text).value();
  const std::string text = write_connections_text(ordered);
  EXPECT_LT(text.find("appleCalendar"), text.find("caldav"));
  EXPECT_LT(text.find("caldav"), text.find("notion"));
}

TEST(ConnectorRecords, CacheFileForms) {
  auto read = read_cache_text(
      R"({"github":{"connectedAt":"t","items":[{"kind":"issue","title":"A","detail":null},{"kind":"event","title":"E","start":"2025-03-04","path":"p","detail":"d","extra":1}]}})");
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(write_cache_text(*read),
            R"({"github":{"connectedAt":"t","items":[{"kind":"issue","title":"A"},{"kind":"event","title":"E","detail":"d","start":"2025-03-04","path":"p"}]}})");
  for (const char* bad : {R"({"a":{"connectedAt":"t","items":[{"kind":"task","title":"x"}]}})",
                          R"({"a":{"connectedAt":"t","items":[{"kind":"Note","title":"x"}]}})",
                          R"({"a":{"connectedAt":"t","items":[{"kind":1,"title":"x"}]}})",
                          R"({"a":{"connectedAt":"t"}})", R"({"a":{"items":[]}})"}) {
    EXPECT_FALSE(read_cache_text(bad).has_value()) << bad;
  }
  const ItemKind kinds[] = {ItemKind::Note, ItemKind::Page,  ItemKind::Event,   ItemKind::Issue,
                            ItemKind::Repo, ItemKind::Team, ItemKind::Reminder};
  std::string joined;
  for (auto k : kinds) joined += std::string(item_kind_text(k)) + " ";
  EXPECT_EQ(joined, "note page event issue repo team reminder ");
}

TEST(ConnectorRecords, Rfc3339Stamps) {
  using namespace std::chrono;
  const core::WallTime base{seconds(1741064767)};  // 2025-03-04T05:06:07Z
  EXPECT_EQ(format_rfc3339_utc(base), "2025-03-04T05:06:07+00:00");
  EXPECT_EQ(format_rfc3339_utc(base + milliseconds(120)), "2025-03-04T05:06:07.120+00:00");
  EXPECT_EQ(format_rfc3339_utc(base + microseconds(1)), "2025-03-04T05:06:07.000001+00:00");
  EXPECT_EQ(format_rfc3339_utc(base + nanoseconds(1)), "2025-03-04T05:06:07.000000001+00:00");
  EXPECT_EQ(format_rfc3339_utc(core::WallTime{} - nanoseconds(500'000'000)), "1969-12-31T23:59:59.500+00:00");
}

class ConnectorFilesTest : public connectors::testing::DataDirTest {
 protected:
  FetchedContext fetched(std::string account, int n) {
    FetchedContext f{std::move(account), {}};
    for (int i = 0; i < n; ++i) f.items.push_back({ItemKind::Issue, "i" + std::to_string(i), {}, {}, {}});
    return f;
  }
  core::FakeClock clock_{core::WallTime{std::chrono::milliseconds(1741064767120)}};
};

TEST_F(ConnectorFilesTest, StoreThenRefreshThenErrorKeepsTheIncarnation) {
  auto stored = store_connection_items(dir_, "github", std::nullopt, TextMap{{"owner", "me"}}, fetched("alice", 2), clock_);
  ASSERT_TRUE(stored.has_value()) << stored.error();
  EXPECT_TRUE(*stored);
  auto connections = load_connections_file(connections_path(dir_));
  const Connection first = connections.at("github");
  EXPECT_EQ(first.connected_at, "2025-03-04T05:06:07.120+00:00");
  EXPECT_EQ(first.last_sync_at, first.connected_at);
  EXPECT_EQ(first.item_count, 2u);
  EXPECT_EQ(first.config, (TextMap{{"owner", "me"}}));
  EXPECT_EQ(load_connector_cache(cache_path(dir_)).at("github").connected_at, first.connected_at);

  // A failed refresh sets lastError; a later success clears it and keeps the stamp and config.
  record_connection_error(dir_, "github", first.connected_at, "网络错误: boom");
  EXPECT_EQ(load_connections_file(connections_path(dir_)).at("github").last_error, "网络错误: boom");
  EXPECT_EQ(load_connector_cache(cache_path(dir_)).count("github"), 1u);
  clock_.advance(std::chrono::seconds(5));
  ASSERT_TRUE(store_connection_items(dir_, "github", first.connected_at, std::nullopt, fetched("alice", 1), clock_).value());
  const Connection second = load_connections_file(connections_path(dir_)).at("github");
  EXPECT_EQ(second.connected_at, first.connected_at);
  EXPECT_EQ(second.last_error, std::nullopt);
  EXPECT_EQ(second.last_sync_at, "2025-03-04T05:06:12.120+00:00");
  EXPECT_EQ(second.config, first.config);

  // Disconnected and connected anew while a refresh of the old incarnation ran: the late
  // refresh stores nothing and records nothing.
  clock_.advance(std::chrono::seconds(5));
  ASSERT_TRUE(store_connection_items(dir_, "github", std::nullopt, TextMap{}, fetched("bob", 3), clock_).value());
  const std::string before_connections = testsupport::read_file(connections_path(dir_));
  const std::string before_cache = testsupport::read_file(cache_path(dir_));
  EXPECT_FALSE(store_connection_items(dir_, "github", first.connected_at, std::nullopt, fetched("old", 9), clock_).value());
  EXPECT_FALSE(store_connection_items(dir_, "gitlab", first.connected_at, std::nullopt, fetched("x", 1), clock_).value());
  record_connection_error(dir_, "github", first.connected_at, "登录已失效，请重新登录（HTTP 401）");
  EXPECT_EQ(testsupport::read_file(connections_path(dir_)), before_connections);
  EXPECT_EQ(testsupport::read_file(cache_path(dir_)), before_cache);
}

TEST_F(ConnectorFilesTest, LostAccessDropsTheCacheEntry) {
  for (const char* message : {"登录已失效，请重新登录（HTTP 401）", "没有权限（HTTP 403）", "钥匙串里没有找到凭据，请断开后重新连接",
                              "连接超时"}) {
    ASSERT_TRUE(store_connection_items(dir_, "notion", std::nullopt, TextMap{}, fetched("a", 1), clock_).value());
    const std::string stamp = load_connections_file(connections_path(dir_)).at("notion").connected_at;
    record_connection_error(dir_, "notion", stamp, message);
    const bool dropped = std::string(message) != "连接超时";
    EXPECT_EQ(load_connector_cache(cache_path(dir_)).count("notion"), dropped ? 0u : 1u) << message;
    EXPECT_EQ(load_connections_file(connections_path(dir_)).at("notion").last_error, message);
    clock_.advance(std::chrono::seconds(1));
  }
}

TEST_F(ConnectorFilesTest, ADamagedConnectionsFileIsKeptAsideOnTheNextStore) {
  testsupport::write_file(connections_path(dir_), R"({"connections":{"notion":{"connectedAt":"t","itemCount":-1}}})");
  EXPECT_TRUE(load_connections_file(connections_path(dir_)).empty());
  ASSERT_TRUE(store_connection_items(dir_, "github", std::nullopt, TextMap{}, fetched("a", 0), clock_).value());
  int aside = 0;
  for (const auto& e : fs::directory_iterator(dir_)) {
    if (e.path().filename().string().rfind("pelzan-connectors.json.damaged-", 0) == 0) {
      ++aside;
      EXPECT_THAT(testsupport::read_file(e.path()), HasSubstr("\"itemCount\":-1"));
    }
  }
  EXPECT_EQ(aside, 1);
  EXPECT_EQ(load_connections_file(connections_path(dir_)).count("github"), 1u);
}

TEST_F(ConnectorFilesTest, ContextSnapshotIsEmptiedByEveryUpdate) {
  ASSERT_TRUE(store_connection_items(dir_, "github", std::nullopt, TextMap{}, fetched("a", 1), clock_).value());
  auto snap = connector_context_snapshot(dir_);
  EXPECT_EQ(snap->connections.count("github"), 1u);
  EXPECT_EQ(connector_context_snapshot(dir_), snap);  // kept while nothing changes
  record_connection_error(dir_, "github", snap->connections.at("github").connected_at, "x");
  auto fresh = connector_context_snapshot(dir_);
  EXPECT_NE(fresh, snap);
  EXPECT_EQ(fresh->connections.at("github").last_error, "x");
}

TEST_F(ConnectorFilesTest, SaveErrorsAreTheSystemsText) {
  const fs::path blocked = dir_ / "blocked";
  testsupport::write_file(blocked, "a file, not a folder");
  auto saved = save_connections_file(blocked / "pelzan-connectors.json", {});
  ASSERT_FALSE(saved.has_value());
  EXPECT_THAT(saved.error(), HasSubstr("(os error 20)"));
  // save_connections_file makes the missing folders.
  ASSERT_TRUE(save_connector_cache(dir_ / "a" / "b" / "pelzan-connector-cache.json", {}).has_value());
  EXPECT_EQ(testsupport::read_file(dir_ / "a" / "b" / "pelzan-connector-cache.json"), "{}");
}
