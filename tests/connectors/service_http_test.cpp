// The connector HTTP client and texts: the service address rule, the status and transport
// texts (against real servers on 127.0.0.1), the snippet rule and the item helpers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "connectors/items.hpp"
#include "connectors/service_http.hpp"
#include "support/scripted_http_server.hpp"
#include "text/text.hpp"

using namespace pelzan;
using namespace pelzan::connectors;
using testsupport::RawHttpServer;

TEST(ServiceUrl, CheckTable) {
  struct Case {
    const char* input;
    const char* result;  // the serialised URL, or the error
  };
  const Case cases[] = {
      {"  https://jira.example.com/x  ", "https://jira.example.com/x"},
      {"\u3000https://a.example\t", "https://a.example/"},
      {"http://localhost:8080/dav", "http://localhost:8080/dav"},
      {"http://127.0.0.1", "http://127.0.0.1/"},
      {"http://[::1]:5232/", "http://[::1]:5232/"},
      {"http://example.com", "只支持 https 地址"},
      {"http://127.0.0.2/", "只支持 https 地址"},
      {"ftp://example.com/", "只支持 https 地址"},
      {" example.com ", "地址无效: example.com"},
      {"", "地址无效: "},
  };
  for (const auto& c : cases) {
    auto checked = check_service_url(c.input);
    EXPECT_EQ(checked ? checked->serialize() : checked.error(), c.result) << c.input;
  }
}

TEST(ServiceTexts, StatusMessages) {
  EXPECT_EQ(http_status_message(401, "x"), "凭据无效或已过期（HTTP 401）");
  EXPECT_EQ(http_status_message(403, ""), "没有读取权限，请检查凭据和权限范围（HTTP 403）");
  EXPECT_EQ(http_status_message(404, ""), "地址不存在（HTTP 404）");
  EXPECT_EQ(http_status_message(429, ""), "请求过于频繁，请稍后再试（HTTP 429）");
  EXPECT_EQ(http_status_message(500, ""), "HTTP 500: ");
  const std::string html = "<html>\n  <body>\n" + std::string(300, 'x') + "</body></html>";
  const std::string text = http_status_message(502, html);
  EXPECT_EQ(text.substr(0, 22), "HTTP 502: <html> <body");
  EXPECT_EQ(text::count_chars(text.substr(10)), 160u);
  EXPECT_TRUE(text.ends_with("…"));
}

TEST(ServiceTexts, CompactSnippet) {
  struct Case {
    std::string input;
    std::size_t limit;
    std::string result;
  };
  const std::string c160(160, 'c');
  std::string zh;
  for (int i = 0; i < 161; ++i) zh += "字";
  const std::vector<Case> cases = {
      {"  word\n\tsecond  ", 160, "word second"},
      {c160, 160, c160},
      {c160 + "d", 160, std::string(159, 'c') + "…"},
      {zh, 160, std::string(zh.substr(0, 159 * 3)) + "…"},
      {"a\u3000b\u00a0c", 10, "a b c"},
      {"abc", 0, "…"},
      {"", 0, ""},
      {" \t\n", 5, ""},
      {"abcdef", 3, "ab…"},
  };
  for (const auto& c : cases) EXPECT_EQ(compact_snippet(c.input, c.limit), c.result) << c.input << " / " << c.limit;
}

TEST(ServiceTexts, FormValuesJsonMembersAndItems) {
  const TextMap values{{"token", "  abc \n"}, {"blank", " \u3000 "}};
  EXPECT_EQ(required_value(values, "token").value(), "abc");
  EXPECT_EQ(required_value(values, "blank").error(), "缺少 blank");
  EXPECT_EQ(required_value(values, "password").error(), "缺少 password");

  const auto reply = nlohmann::json::parse(R"({"login":"","id":5,"name":" Al "})");
  EXPECT_EQ(json_text_field(reply, "login"), std::nullopt);
  EXPECT_EQ(json_text_field(reply, "id"), std::nullopt);
  EXPECT_EQ(json_text_field(reply, "name"), " Al ");
  EXPECT_EQ(json_text_field(nlohmann::json::array(), "name"), std::nullopt);

  Item item = new_item(ItemKind::Repo, std::string(200, 't'));
  EXPECT_EQ(item.title, std::string(159, 't') + "…");
  EXPECT_EQ(with_detail(item, std::string("  \n ")).detail, std::nullopt);
  EXPECT_EQ(with_detail(item, std::string("d  e")).detail, "d e");
  EXPECT_EQ(with_detail(with_detail(item, std::string("x")), std::nullopt).detail, std::nullopt);

  auto at = [](const char* title, const char* start) {
    Item i = new_item(ItemKind::Event, title);
    i.start = start;
    return i;
  };
  std::vector<Item> items{at("A", "09:00"), at("A", "09:00"), at("B", "09:00"), at("A", "09:00"), new_item(ItemKind::Note, "A"),
                          new_item(ItemKind::Note, "A")};
  dedup_items(items);
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[2].title, "A");
  EXPECT_EQ(items[3].start, std::nullopt);
}

TEST(ServiceTexts, RequestErrorsAgainstRealServers) {
  auto client = connector_rest_client().value();
  auto get = [&](const std::string& u, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    config::HttpRequest r;
    r.url = u;
    r.timeout = timeout;
    return client.send(r);
  };

  RawHttpServer silent({{"", true}});  // reads the request, never answers
  auto timed_out = get(silent.base() + "/", std::chrono::milliseconds(300));
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(request_error_message(timed_out.error()), "连接超时");

  const int closed = [] {
    RawHttpServer gone(std::vector<RawHttpServer::Step>{});
    return gone.port();
  }();
  auto refused = get("http://127.0.0.1:" + std::to_string(closed) + "/");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(request_error_message(refused.error()), "无法连接到服务器");

  RawHttpServer cut({{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial", false}});
  auto partial = get(cut.base() + "/?access_token=SECRET");
  ASSERT_FALSE(partial.has_value());
  const std::string message = request_error_message(partial.error());
  EXPECT_THAT(message, ::testing::StartsWith("网络错误: "));
  EXPECT_THAT(message, ::testing::Not(::testing::HasSubstr("SECRET")));
  EXPECT_THAT(message, ::testing::Not(::testing::HasSubstr(std::to_string(cut.port()))));

  // A redirect is a failure status: the second server is never reached.
  RawHttpServer target({{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", false}});
  RawHttpServer mover({{"HTTP/1.1 302 Found\r\nLocation: " + target.base() + "/\r\nContent-Length: 0\r\n\r\n", false}});
  auto moved = get(mover.base() + "/");
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(moved->status, 302);
  EXPECT_EQ(http_status_message(static_cast<std::uint16_t>(moved->status), moved->body), "HTTP 302: ");
  EXPECT_TRUE(target.requests().empty());
  EXPECT_EQ(moved->header("x-nothing"), std::nullopt);
  EXPECT_EQ(mover.requests().at(0).header("user-agent"), "Pelzan/0.2.55");
}
