// The cloud pre-warm at a dictation's start, against a loopback server.
#include <gtest/gtest.h>
#include <httplib.h>

#include <mutex>
#include <thread>

#include "audio/prewarm.hpp"

namespace pelzan::audio {
namespace {

struct PrewarmServer {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  std::mutex mutex;
  std::vector<std::string> requests;  // "METHOD path authorization"

  PrewarmServer() {
    server.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard g(mutex);
      requests.push_back(req.method + " " + req.path + " " + req.get_header_value("Authorization"));
      res.status = 204;
    });
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~PrewarmServer() {
    server.stop();
    thread.join();
  }
  std::vector<std::string> seen() {
    std::lock_guard g(mutex);
    return requests;
  }
};

TEST(CloudPrewarm, SelectionFlag) {
  EXPECT_TRUE(selects_cloud_language_model(true, "pelzan", "fast"));
  EXPECT_FALSE(selects_cloud_language_model(false, "pelzan", "fast"));
  EXPECT_FALSE(selects_cloud_language_model(true, "Pelzan", "fast"));
  EXPECT_FALSE(selects_cloud_language_model(true, "pelzan", ""));
}

TEST(CloudPrewarm, PostsOnlyForASignedInUserWhoUsesTheCloud) {
  PrewarmServer server;
  auto client = config::HttpClient::build({});
  ASSERT_TRUE(client);
  struct Case {
    std::optional<std::string> token;
    bool flag;
    bool decision;
    bool sent;
  };
  const std::vector<Case> cases = {
      {"tok-1", true, false, true},
      {"tok-2", false, true, true},
      {"tok-3", false, false, false},
      {std::nullopt, true, true, false},
  };
  std::vector<std::string> want;
  for (const auto& c : cases) {
    PrewarmEnvironment env;
    env.session_token = [&] { return c.token; };
    env.cloud_decision_enabled = [&] { return c.decision; };
    env.api_base = [&] { return "http://127.0.0.1:" + std::to_string(server.port); };
    env.client = [&] { return *client; };
    env.spawn = [](std::function<void()> task) { task(); };  // run where we can see it end
    spawn_recording_start_task(c.flag, env);
    if (c.sent) want.push_back("POST /v1/dictation/prewarm Bearer " + *c.token);
    EXPECT_EQ(server.seen(), want);
  }

  // An unreachable cloud is ignored.
  PrewarmEnvironment env;
  env.session_token = [] { return std::optional<std::string>("tok"); };
  env.api_base = [] { return std::string("http://127.0.0.1:1"); };
  env.client = [&] { return *client; };
  env.spawn = [](std::function<void()> task) { task(); };
  spawn_recording_start_task(true, env);
}

}  // namespace
}  // namespace pelzan::audio
