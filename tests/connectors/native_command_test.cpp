// The native connect and the location command through the real dispatcher on the headless
// harness: both answer, a stored CalDAV connection of "appleCalendar" stays as it is.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "connectors/files.hpp"
#include "connectors/items.hpp"
#include "connectors/secrets.hpp"
#include "dispatch/fixture.hpp"

namespace pelzan::dispatch::testing {
namespace {

TEST_F(DispatchTest, NativeConnectAndLocationAnswerNotSupported) {
  start();
  auto dir = config::init_app_data_dir();
  ASSERT_TRUE(dir.has_value()) << dir.error();
  ASSERT_TRUE(connectors::store_connection_items(*dir, "appleCalendar", std::nullopt,
                                                 connectors::TextMap{{"serverUrl", "https://caldav.example/"}},
                                                 {"me", {connectors::new_item(connectors::ItemKind::Event, "Standup")}})
                  .value());
  ASSERT_TRUE(connectors::set_connector_secret("appleCalendar", {{"password", "app-password"}}).has_value());
  const std::string connections = read_file(connectors::connections_path(*dir));
  const std::string cache = read_file(connectors::cache_path(*dir));
  const auto secrets = connectors::load_connector_secrets();

  for (bool calendar : {false, true}) {
    for (bool reminders : {false, true}) {
      auto answer = invoke("pelzan_connector_native_connect", {{"calendar", calendar}, {"reminders", reminders}});
      EXPECT_FALSE(answer.ok);
      EXPECT_EQ(answer.error(), "当前系统不支持") << calendar << reminders;
    }
  }
  EXPECT_EQ(read_file(connectors::connections_path(*dir)), connections);
  EXPECT_EQ(read_file(connectors::cache_path(*dir)), cache);
  EXPECT_EQ(connectors::load_connector_secrets(), secrets);

  auto missing = invoke("pelzan_connector_native_connect", {{"calendar", true}});
  EXPECT_FALSE(missing.ok);
  EXPECT_THAT(missing.error(), ::testing::HasSubstr("invalid args `reminders` for command `pelzan_connector_native_connect`"));
  auto wrong = invoke("pelzan_connector_native_connect", {{"calendar", "yes"}, {"reminders", false}});
  EXPECT_THAT(wrong.error(), ::testing::HasSubstr("invalid args `calendar`"));

  for (int i = 0; i < 2; ++i) {
    auto located = invoke("pelzan_location_once");
    EXPECT_FALSE(located.ok);
    EXPECT_EQ(located.error(), "当前系统不支持");
  }
}

}  // namespace
}  // namespace pelzan::dispatch::testing
