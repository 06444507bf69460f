// The updater's commands through the real dispatcher, called as the main window calls them, with
// the update check answered by a scripted server on 127.0.0.1.
#include <gtest/gtest.h>

#include "dispatch/fixture.hpp"
#include "support/scripted_http_server.hpp"
#include "updater/state.hpp"

namespace pelzan::dispatch::testing {
namespace {

class UpdaterDispatchTest : public DispatchTest {
 protected:
  testsupport::ScriptedHttpServer server_{{}, {".*"}};
  EnvVar update_url_{"PELZAN_UPDATE_URL", server_.base() + "/v1/updates/linux/x86_64/0.2.55"};
};

TEST_F(UpdaterDispatchTest, StateCommandsAndTheCheckAnswerThroughTheDispatcher) {
  start();
  auto state = invoke("get_update_state");
  ASSERT_TRUE(state.ok) << state.json;
  EXPECT_EQ(state.json,
            R"({"lastCheckDate":"","lastVersionChecked":"","remindCountToday":0,"downloadedFile":null,"downloadComplete":false})");

  EXPECT_EQ(invoke("increment_remind_count").json, "1");
  EXPECT_EQ(invoke("increment_remind_count").json, "2");
  auto reset = invoke("reset_remind_count");
  ASSERT_TRUE(reset.ok) << reset.json;
  EXPECT_EQ(reset.json, "null");
  EXPECT_EQ(invoke("get_update_state").value()["remindCountToday"], 0);
  EXPECT_TRUE(fs::exists(user_data() / "update_state.json"));

  server_.push(204, "");
  server_.push(200, R"({"version":"0.3.0","notes":"n","url":"https://dl.test/p","signature":"s"})");
  server_.push(404, "no");
  auto none = invoke("check_for_updates_v2", {{"language", "en"}});
  ASSERT_TRUE(none.ok) << none.json;
  EXPECT_EQ(none.json, "null");

  auto offer = invoke("check_for_updates_v2", {{"language", "zh-CN"}});
  ASSERT_TRUE(offer.ok) << offer.json;
  EXPECT_EQ(offer.json,
            R"({"version":"0.3.0","currentVersion":"0.2.55","date":"","notes":"n","url":"https://dl.test/p","signature":"s"})");
  EXPECT_EQ(invoke("get_update_state").value()["lastVersionChecked"], "0.3.0");

  auto failed = invoke("check_for_updates_v2", Json::object());
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.error(), "HTTP error from update server: 404 Not Found");
}

TEST_F(UpdaterDispatchTest, AnUnreadableStateFileIsTheCommandsError) {
  write_file(user_data() / "update_state.json", "{}");
  start();
  auto state = invoke("get_update_state");
  EXPECT_FALSE(state.ok);
  EXPECT_TRUE(state.error().starts_with("Failed to parse update state: ")) << state.error();
  EXPECT_EQ(invoke("increment_remind_count").json, "1");
}

}  // namespace
}  // namespace pelzan::dispatch::testing
