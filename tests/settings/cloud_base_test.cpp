// The cloud service's addresses: which address the session token may go to, and how the
// environment, the preferences and the built-in values decide the API and web bases.
#include <gtest/gtest.h>

#include "context/app_context.hpp"
#include "settings/settings.hpp"
#include "settings/support.hpp"

namespace pelzan::settings {
namespace {

using testing::EnvVar;
using testing::LogCapture;
using testing::StoreTest;

TEST(CloudBase, OnlyHttpsOrLoopbackHttpIsAllowed) {
  for (const char* ok : {"https://api.example.com", "HTTPS://api.example.com/v1", "https://api.example.com:8443",
                         "http://localhost:8787", "http://LOCALHOST", "http://127.0.0.1", "http://127.8.9.10:1/x",
                         "http://[::1]:3000"}) {
    EXPECT_TRUE(is_allowed_cloud_base(ok)) << ok;
  }
  for (const char* refused : {"", "api.example.com", "http://api.example.com", "http://localhost.example.com",
                              "http://127.0.0.1.nip.io", "http://127.0.0.1@evil.example", "http://evil.example#@127.0.0.1",
                              "http://0.0.0.0", "http://[::2]", "ftp://127.0.0.1", "file:///etc/passwd",
                              "javascript:alert(1)", "https://", "https:// api.example.com"}) {
    EXPECT_FALSE(is_allowed_cloud_base(refused)) << refused;
  }
}

class CloudAddresses : public StoreTest {
 protected:
  void SetUp() override { init_settings_store(app_); }
  void store_api_base(const std::string& base) {
    PelzanSettings s = load_settings();
    s.cloud.api_base = base;
    ASSERT_TRUE(save_settings(s));
  }
};

TEST_F(CloudAddresses, ApiBaseByPrecedence) {
  const std::string builtin(builtin_cloud_api_base());
  struct Case {
    std::optional<std::string> env;
    std::string stored;
    std::string want;
  };
  const Case cases[] = {
      {std::nullopt, "https://p.example/", "https://p.example"},
      {"  https://e.example//  ", "https://p.example", "https://e.example"},
      {" \t ", "https://p.example", "https://p.example"},
      {"", "https://p.example", "https://p.example"},
      {std::nullopt, "", builtin},
      {std::nullopt, "   ", builtin},
      {"http://127.0.0.1:8787/", "https://p.example", "http://127.0.0.1:8787"},
      // Refused candidates are skipped.
      {"http://evil.example", "https://p.example", "https://p.example"},
      {std::nullopt, "http://evil.example/", builtin},
      {"ftp://evil.example", "http://evil.example", builtin},
  };
  for (const auto& c : cases) {
    EnvVar env("PELZAN_API_BASE", c.env);
    store_api_base(c.stored);
    EXPECT_EQ(cloud_api_base(), c.want) << c.env.value_or("(unset)") << " / " << c.stored;
  }
}

TEST_F(CloudAddresses, RefusedAddressIsWarnedOnce) {
  EnvVar env("PELZAN_API_BASE", "http://stray.example");
  LogCapture log("pelzan::commands::pelzan_cloud");
  EXPECT_EQ(cloud_api_base(), builtin_cloud_api_base());
  EXPECT_EQ(cloud_api_base(), builtin_cloud_api_base());
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].first, spdlog::level::warn);
  EXPECT_NE(lines[0].second.find("\"http://stray.example\""), std::string::npos) << lines[0].second;
}

TEST_F(CloudAddresses, WebBase) {
  struct Case {
    std::optional<std::string> web_env;
    std::optional<std::string> api_env;
    std::string want;
  };
  const Case cases[] = {
      {" https://w.example/ ", "http://127.0.0.1:8787", "https://w.example"},
      {std::nullopt, "http://127.0.0.1:8787", std::string(local_dev_web_base())},
      {std::nullopt, "http://localhost:1", std::string(local_dev_web_base())},
      {"   ", std::nullopt, std::string(builtin_cloud_web_base())},
      {std::nullopt, "https://api.example.com", std::string(builtin_cloud_web_base())},
      {"http://127.0.0.1:9/", std::nullopt, "http://127.0.0.1:9"},
      // Refused like an API base: plain http to another host, no scheme.
      {"http://w.example", "https://api.example.com", std::string(builtin_cloud_web_base())},
      {"w.example", "http://127.0.0.1:8787", std::string(local_dev_web_base())},
  };
  for (const auto& c : cases) {
    EnvVar web("PELZAN_WEB_BASE", c.web_env);
    EnvVar api("PELZAN_API_BASE", c.api_env);
    EXPECT_EQ(cloud_web_base(), c.want) << c.web_env.value_or("(unset)") << " / " << c.api_env.value_or("(unset)");
  }
}

TEST(CloudBase, UpdateEndpointFollowsTheApiBase) {
  EXPECT_EQ(context::build_settings().update_endpoint,
            std::string(builtin_cloud_api_base()) + "/v1/updates/{{target}}/{{arch}}/{{current_version}}");
}

}  // namespace
}  // namespace pelzan::settings
