// The MCP connect and cancel commands through the real dispatcher on the headless harness:
// both answer, their argument checks, and a full browser login whose authorisation URL the
// headless opener recorded (a thread follows it to the loopback listener as a browser would).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "../mcp_client/node_server.hpp"
#include "config/http_client.hpp"
#include "connectors/files.hpp"
#include "connectors/secrets.hpp"
#include "dispatch/fixture.hpp"
#include "framework/headless.hpp"
#include "framework/plugins/opener.hpp"
#include "mcp_client/catalog.hpp"
#include "support/wait.hpp"

namespace pelzan::dispatch::testing {
namespace {

class McpCommandTest : public DispatchTest {
 protected:
  void start_with_opener() {
    StartOptions options;
    options.configure = [](framework::Builder& b) { b.plugin(framework::opener()); };
    start(std::move(options));
  }
};

TEST_F(McpCommandTest, BothCommandsAnswerAndCheckTheirArguments) {
  start_with_opener();
  ASSERT_TRUE(config::init_app_data_dir().has_value());
  for (const char* command : {"pelzan_connector_mcp_connect", "pelzan_connector_mcp_cancel"}) {
    auto missing = invoke(command);
    EXPECT_FALSE(missing.ok);
    EXPECT_THAT(missing.error(), ::testing::HasSubstr(std::string("invalid args `id` for command `") + command));
  }
  auto asana = invoke("pelzan_connector_mcp_connect", {{"id", "asana"}});
  EXPECT_EQ(asana.error(), "这个服务需要 Pelzan 先向厂商注册应用，当前版本未配置");
  auto cancel = invoke("pelzan_connector_mcp_cancel", {{"id", "notion"}});
  ASSERT_TRUE(cancel.ok) << cancel.error();
  EXPECT_EQ(cancel.value(), false);
  EXPECT_TRUE(h().backend().opened().empty());
}

TEST_F(McpCommandTest, BrowserLoginThroughTheOpener) {
  mcp::testing::NodeServer server("mcp-oauth-http.mjs");
  ASSERT_TRUE(server.error().empty()) << server.error();
  mcp::set_hosted_endpoint_for_tests("linear", server.url());
  start_with_opener();
  auto dir = config::init_app_data_dir();
  ASSERT_TRUE(dir.has_value());
  ASSERT_TRUE(connectors::set_connector_secret("linear", {{"apiKey", "lin-old"}}).has_value());

  auto pending = h().invoke_async("pelzan_connector_mcp_connect", {{"id", "linear"}});
  std::thread browser([&] {
    (void)pelzan::testsupport::wait_until_true([&] { return !h().backend().opened().empty(); });
    const auto opened = h().backend().opened();
    if (opened.empty()) return;
    config::HttpRequest r;
    r.url = opened.front().target;
    r.redirects = config::RedirectPolicy::Follow;
    r.timeout = std::chrono::seconds(20);
    (void)config::HttpClient::build({}).value().send(r);
  });
  auto answer = pending.wait(std::chrono::seconds(60));
  browser.join();
  mcp::set_hosted_endpoint_for_tests("linear", std::nullopt);
  ASSERT_TRUE(answer.ok) << answer.error();
  EXPECT_EQ(answer.value()["id"], "linear");
  EXPECT_EQ(answer.value()["route"], "mcp");
  EXPECT_EQ(h().backend().opened().size(), 1u);
  EXPECT_FALSE(connectors::load_connector_secrets().contains("linear"));
  EXPECT_TRUE(connectors::load_connector_secrets().contains("mcp.linear"));
}

}  // namespace
}  // namespace pelzan::dispatch::testing
