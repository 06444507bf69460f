// The token readers against a scripted server on 127.0.0.1 standing for each service (the
// readers' address table points at it): the exact requests, the items and the account, the
// failure texts; and the pure answer readers by tables.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>

#include "connectors/rest_readers.hpp"
#include "connectors/service_readers.hpp"
#include "connectors/service_http.hpp"
#include "support/scripted_http_server.hpp"
#include "unending_server.hpp"

using namespace pelzan;
using namespace pelzan::connectors;
using testsupport::RecordedRequest;
using testsupport::ScriptedHttpServer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using json = nlohmann::json;

namespace {

class ServiceServer : public ScriptedHttpServer {
 public:
  ServiceServer() : ScriptedHttpServer({".*"}, {".*"}) {}
  ServiceBases bases() const {
    ServiceBases b;
    b.github = b.notion = b.linear = b.gitee = b.gitlab = base();
    return b;
  }
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& r : requests()) out.push_back(r.method + " " + r.target);
    return out;
  }
};

std::vector<std::string> titles(const FetchedContext& c) {
  std::vector<std::string> out;
  for (const auto& i : c.items) out.push_back(i.title + (i.detail ? " | " + *i.detail : ""));
  return out;
}

}  // namespace

TEST(RestReaders, GitHubHappyPathAndIssueFailureIgnored) {
  ServiceServer s;
  s.push(200, R"({"login":"octo"})");
  s.push(200, R"([{"full_name":"octo/a","description":"first"},{"full_name":""},{"description":"x"}])");
  s.push(200, R"([{"title":"Bug","repository":{"full_name":"octo/a"},"number":42}])");
  auto read = fetch_github("ghp_T", s.bases());
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->account, "octo");
  EXPECT_THAT(titles(*read), ElementsAre("octo/a | first", "Bug | octo/a#42"));
  EXPECT_EQ(read->items[0].kind, ItemKind::Repo);
  EXPECT_THAT(s.targets(), ElementsAre("GET /user", "GET /user/repos?sort=updated&per_page=50",
                                       "GET /issues?filter=assigned&state=open&per_page=30"));
  for (const auto& r : s.requests()) {
    EXPECT_EQ(r.header("authorization"), "Bearer ghp_T");
    EXPECT_EQ(r.header("accept"), "application/vnd.github+json");
    EXPECT_EQ(r.header("x-github-api-version"), "2022-11-28");
    EXPECT_EQ(r.header("user-agent"), "Pelzan/0.2.55");
  }

  ServiceServer failing_issues;
  failing_issues.push(200, R"({"login":"octo"})");
  failing_issues.push(200, R"([{"full_name":"octo/a"}])");
  failing_issues.push(500, "boom", "text/plain");
  auto repos_only = fetch_github("t", failing_issues.bases());
  ASSERT_TRUE(repos_only.has_value()) << repos_only.error();
  EXPECT_THAT(titles(*repos_only), ElementsAre("octo/a"));
}

TEST(RestReaders, FailureTable) {
  struct Case {
    const char* name;
    std::vector<testsupport::ScriptedReply> script;
    std::string error;
    std::size_t requests;
  };
  const std::vector<Case> cases = {
      {"no login", {{200, "application/json", R"({"id":1})"}}, "GitHub 没有返回账户信息", 1},
      {"empty login", {{200, "application/json", R"({"login":""})"}}, "GitHub 没有返回账户信息", 1},
      {"repos 500", {{200, "application/json", R"({"login":"a"})"}, {500, "text/plain", "  server\n error "}},
       "HTTP 500: server error", 2},
      {"401", {{401, "application/json", "{}"}}, "凭据无效或已过期（HTTP 401）", 1},
      {"403", {{403, "application/json", "{}"}}, "没有读取权限，请检查凭据和权限范围（HTTP 403）", 1},
      {"404", {{404, "application/json", "{}"}}, "地址不存在（HTTP 404）", 1},
      {"429", {{429, "application/json", "{}"}}, "请求过于频繁，请稍后再试（HTTP 429）", 1},
      {"html", {{200, "text/html", "<html>hi</html>"}}, "响应无法解析: ", 1},
  };
  for (const auto& c : cases) {
    ServiceServer s;
    for (const auto& r : c.script) s.push(r);
    auto read = fetch_github("t", s.bases());
    ASSERT_FALSE(read.has_value()) << c.name;
    EXPECT_THAT(read.error(), ::testing::StartsWith(c.error)) << c.name;
    if (c.error.back() != ' ') {
      EXPECT_EQ(read.error(), c.error) << c.name;
    }
    EXPECT_EQ(s.requests().size(), c.requests) << c.name;
  }
  ServiceBases closed;
  closed.github = "http://127.0.0.1:" + std::to_string([] {
    ScriptedHttpServer gone({});
    return gone.port();
  }());
  EXPECT_EQ(fetch_github("t", closed).error(), "无法连接到服务器");
}

TEST(RestReaders, GitLabBaseRule) {
  ServiceServer s;
  s.push(200, R"({"username":"gl"})");
  s.push(200, R"([{"path_with_namespace":"g/p","description":"d"}])");
  s.push(200, R"([{"title":"Fix","references":{"full":"g/p#3"}}])");
  auto read = fetch_gitlab(std::string("  ") + s.base() + "/gitlab/  ", "glpat", s.bases());
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->account, "gl");
  EXPECT_THAT(titles(*read), ElementsAre("g/p | d", "Fix | g/p#3"));
  EXPECT_THAT(s.targets(),
              ElementsAre("GET /gitlab/api/v4/user",
                          "GET /gitlab/api/v4/projects?membership=true&simple=true&order_by=last_activity_at&per_page=50",
                          "GET /gitlab/api/v4/issues?scope=assigned_to_me&state=opened&per_page=30"));
  EXPECT_EQ(s.requests()[0].header("private-token"), "glpat");
  EXPECT_FALSE(s.requests()[0].has_header("authorization"));

  // A base of spaces takes the public site (here: the table's address).
  ServiceServer d;
  d.push(200, R"({"username":"gl"})");
  d.push(200, "[]");
  d.push(200, "[]");
  ASSERT_TRUE(fetch_gitlab(std::string("   "), "t", d.bases()).has_value());
  EXPECT_EQ(d.requests().at(0).target, "/api/v4/user");

  EXPECT_EQ(fetch_gitlab(std::string("http://gitlab.example.com"), "t", d.bases()).error(), "只支持 https 地址");
  EXPECT_EQ(d.requests().size(), 3u);  // no request made
}

TEST(RestReaders, GiteeTokenFirstAndNeverInTexts) {
  ServiceServer s;
  s.push(200, R"({"login":"gt"})");
  s.push(200, R"([{"full_name":"gt/r"}])");
  s.push(200, R"([{"title":"Task","repository":{"full_name":"gt/r"},"number":"I5ABCD"},{"title":"Lone","number":"I5X"}])");
  auto read = fetch_gitee("tok en", s.bases());
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_THAT(titles(*read), ElementsAre("gt/r", "Task | gt/r#I5ABCD", "Lone | I5X"));
  EXPECT_THAT(s.targets(), ElementsAre("GET /api/v5/user?access_token=tok+en",
                                       "GET /api/v5/user/repos?access_token=tok+en&sort=updated&per_page=50",
                                       "GET /api/v5/user/issues?access_token=tok+en&filter=assigned&state=open&per_page=30"));

  testsupport::RawHttpServer cut({{"HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n{", false}});
  ServiceBases bases;
  bases.gitee = cut.base();
  auto failed = fetch_gitee("SECRET_TOKEN", bases);
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(failed.error(), ::testing::StartsWith("网络错误: "));
  EXPECT_THAT(failed.error(), ::testing::Not(HasSubstr("SECRET_TOKEN")));
}

TEST(RestReaders, NotionAccountSearchBodyAndTitles) {
  ServiceServer s;
  s.push(200, R"({"object":"user","bot":{"workspace_name":"Team WS"},"name":"bot"})");
  s.push(200, R"({"results":[
      {"properties":{"B":{"type":"title","title":[{"plain_text":"second"}]},"A":{"type":"title","title":[{"plain_text":"Hello "},{"plain_text":"world"}]}}},
      {"properties":{"Name":{"type":"title","title":[{"plain_text":"   "}]}}},
      {"properties":{"Name":{"type":"rich_text"}}},
      {"properties":{}}]})");
  auto read = fetch_notion("secret_n", s.bases());
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->account, "Team WS");
  EXPECT_THAT(titles(*read), ElementsAre("Hello world"));
  EXPECT_EQ(read->items[0].kind, ItemKind::Page);
  EXPECT_THAT(s.targets(), ElementsAre("GET /v1/users/me", "POST /v1/search"));
  const RecordedRequest search = s.requests()[1];
  EXPECT_EQ(search.body,
            R"({"filter":{"property":"object","value":"page"},"page_size":50,"sort":{"direction":"descending","timestamp":"last_edited_time"}})");
  EXPECT_EQ(search.header("notion-version"), "2022-06-28");
  EXPECT_EQ(search.header("authorization"), "Bearer secret_n");
  EXPECT_THAT(search.header("content-type"), ::testing::StartsWith("application/json"));

  ServiceServer plain;
  plain.push(200, R"({"object":"user"})");
  plain.push(200, R"({"results":[]})");
  EXPECT_EQ(fetch_notion("t", plain.bases())->account, "Notion");
}

TEST(RestReaders, LinearRequestAndReplies) {
  EXPECT_EQ(linear_query().size(), 211u);
  ServiceServer s;
  s.push(200, R"({"data":{"viewer":{"name":"Lin","email":"","assignedIssues":{"nodes":[{"title":"Ship","identifier":"ENG-1"}]}},"teams":{"nodes":[{"name":"Eng","key":"ENG"},{"key":"X"}]}}})");
  auto read = fetch_linear("lin_api", s.bases());
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->account, "Lin");
  EXPECT_THAT(titles(*read), ElementsAre("Eng | ENG", "Ship | ENG-1"));
  const RecordedRequest r = s.requests().at(0);
  EXPECT_EQ(r.target, "/graphql");
  EXPECT_EQ(r.header("authorization"), "lin_api");
  EXPECT_EQ(r.body, (json{{"query", std::string(linear_query())}}.dump()));

  struct Case {
    int status;
    std::string body;
    std::string result;  // the error, or "account:" + the account
  };
  const std::vector<Case> cases = {
      {200, R"({"errors":[{"message":"  Rate\n limited "}],"data":{"viewer":{}}})", "Linear: Rate limited"},
      {200, R"({"errors":[{"code":1}]})", "Linear: 未知错误"},
      {200, R"({"errors":[],"data":{"viewer":null}})", "account:Linear"},
      {200, R"({"other":1})", "Linear 没有返回数据"},
      {200, R"({"data":null})", "Linear 没有返回账户信息"},
      {400, R"({"errors": [ "bad query" ]})", R"(HTTP 400: {"errors": [ "bad query" ]})"},
  };
  for (const auto& c : cases) {
    ServiceServer one;
    one.push(c.status, c.body);
    auto got = fetch_linear("t", one.bases());
    EXPECT_EQ(got ? "account:" + got->account : got.error(), c.result) << c.body;
  }
  const std::string long_message(200, 'm');
  EXPECT_EQ(read_linear_context(json{{"errors", {{{"message", long_message}}}}}).error(),
            "Linear: " + std::string(119, 'm') + "…");
}

TEST(RestReaders, JiraOriginBasicAuthAndQuery) {
  ServiceServer s;
  s.push(200, R"({"accountId":"1"})");
  s.push(200, R"({"issues":[{"key":"PROJ-7","fields":{"summary":"Do it"}},{"key":"PROJ-8","fields":{}}]})");
  auto read = fetch_jira(s.base() + "/jira/software/projects/X/boards/1/", "me@example.com", "api-token");
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->account, "me@example.com");
  EXPECT_THAT(titles(*read), ElementsAre("Do it | PROJ-7"));
  EXPECT_THAT(s.targets(),
              ElementsAre("GET /rest/api/3/myself",
                          "GET /rest/api/3/search/jql?jql=assignee+%3D+currentUser%28%29+AND+statusCategory+%21%3D+Done+"
                          "ORDER+BY+updated+DESC&fields=summary&maxResults=30"));
  EXPECT_EQ(s.requests()[0].header("authorization"), "Basic bWVAZXhhbXBsZS5jb206YXBpLXRva2Vu");
  EXPECT_EQ(s.requests()[1].header("accept"), "application/json");

  ServiceServer named;
  named.push(200, R"({"displayName":"Me"})");
  named.push(200, R"({"nothing":1})");
  auto no_issues = fetch_jira(named.base(), "e", "t");
  EXPECT_EQ(no_issues->account, "Me");
  EXPECT_TRUE(no_issues->items.empty());
  EXPECT_EQ(fetch_jira("http://jira.example.com", "e", "t").error(), "只支持 https 地址");
}

TEST(AnswerReaders, EdgeTables) {
  auto j = [](const char* text) { return json::parse(text); };
  EXPECT_TRUE(read_repo_items(j(R"({"message":"Bad credentials"})")).empty());
  EXPECT_TRUE(read_jira_issue_items(j(R"({"total":0})")).empty());
  auto issues = read_github_issue_items(j(R"([
      {"title":"a","repository":{"full_name":"o/n"},"number":4.5},
      {"title":"b","repository":{"full_name":"o/n"},"number":-1},
      {"title":"c","number":3},
      {"title":"","number":3},
      {"title":"d","repository":{"full_name":"o/n"},"number":0}])"));
  ASSERT_EQ(issues.size(), 4u);
  EXPECT_EQ(issues[0].detail, std::nullopt);
  EXPECT_EQ(issues[1].detail, std::nullopt);
  EXPECT_EQ(issues[2].detail, std::nullopt);
  EXPECT_EQ(issues[3].detail, "o/n#0");
  auto gitee = read_gitee_issue_items(j(R"([{"title":"x","repository":{"full_name":"o/n"}},{"title":"y"}])"));
  EXPECT_EQ(gitee[0].detail, "o/n");
  EXPECT_EQ(gitee[1].detail, std::nullopt);
  auto repos = read_repo_items(json::array({{{"full_name", std::string(200, 'r')}, {"description", nullptr}}}));
  EXPECT_EQ(repos.at(0).title, std::string(159, 'r') + "…");
  EXPECT_EQ(repos.at(0).detail, std::nullopt);
  EXPECT_TRUE(read_notion_page_items(j(R"({"results":[{"properties":{"T":{"type":"title","title":[]}}}]})")).empty());
  auto linear = read_linear_context(j(R"({"data":{"viewer":{"assignedIssues":{"nodes":[{"title":"I"}]}},"teams":{"nodes":[{"name":"T"}]}}})"));
  EXPECT_THAT(titles(*linear), ElementsAre("T", "I"));
  EXPECT_EQ(linear->account, "Linear");
}

// A JSON reply that never ends stops at the bound with its own text; one cut off is the
// transport's text, not a reply read as empty.
TEST(RestReaders, RepliesThatNeverEndOrBreakOff) {
  using testsupport::UnendingServer;
  for (const bool endless : {true, false}) {
    UnendingServer server(
        [&](const std::string&, const std::string&) {
          return endless ? UnendingServer::endless(200, "application/json")
                         : UnendingServer::cut(200, "application/json", R"({"login":"oc)", 400);
        },
        std::string(4096, ' '));
    ServiceBases bases;
    bases.github = server.base();
    auto read = fetch_github("ghp_T", bases);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), endless ? std::string(kReplyTooLargeMessage) : "网络错误: Transferred a partial file");
    if (!endless) continue;
    const auto sent = server.endless_bytes(1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_LT(sent[0], config::kMaxReplyBytes + 32u * 1024 * 1024);
  }
}

// JSON replies the readers cannot use, each given to every request of every reader: a number
// beyond a double's range, nesting past the limit and a text cut short end the read with the
// reader's own "响应无法解析: " and the decoder's words (never an exception of the decoding
// library); members of the wrong type count as missing.
TEST(RestReaders, RepliesOfUnusableJson) {
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  const std::string wrong_types =
      R"({"login":42,"username":["u"],"name":{},"bot":"b","data":{"viewer":7,"teams":"t"},"displayName":false,)"
      R"("emailAddress":1,"results":{"a":1},"issues":"x","full_name":3})";
  struct Reader {
    const char* name;
    std::function<std::expected<FetchedContext, std::string>(const ServiceServer&)> fetch;
  };
  const std::vector<Reader> readers = {
      {"github", [](const ServiceServer& s) { return fetch_github("t", s.bases()); }},
      {"gitee", [](const ServiceServer& s) { return fetch_gitee("t", s.bases()); }},
      {"gitlab", [](const ServiceServer& s) { return fetch_gitlab(std::nullopt, "t", s.bases()); }},
      {"notion", [](const ServiceServer& s) { return fetch_notion("t", s.bases()); }},
      {"linear", [](const ServiceServer& s) { return fetch_linear("t", s.bases()); }},
      {"jira", [](const ServiceServer& s) { return fetch_jira(s.base(), "me@example.com", "t"); }},
  };
  struct Case {
    const char* name;
    std::string body;
    // Per reader (in the order above): the error, or "account:" + the account and the count.
    std::vector<std::string> results;
  };
  const std::string overflow = "响应无法解析: [json.exception.out_of_range.406] number overflow parsing '1e400'";
  const std::string too_deep = "响应无法解析: [json.exception.parse_error.101] parse error at byte 129: nested deeper than 128 levels";
  const std::string cut =
      "响应无法解析: [json.exception.parse_error.101] parse error at line 1, column 15: syntax error while parsing value - "
      "invalid string: missing closing quote; last read: '\"octo'";
  const std::vector<Case> cases = {
      {"number overflow", R"({"login": 1e400, "data": {}})", std::vector<std::string>(6, overflow)},
      {"negative overflow deep inside", R"({"login":"octo","data":{"viewer":{"x":[-1e400]}}})",
       std::vector<std::string>(6, "响应无法解析: [json.exception.out_of_range.406] number overflow parsing '-1e400'")},
      {"nested past the limit", deep, std::vector<std::string>(6, too_deep)},
      {"cut short", R"({"login":"octo)", std::vector<std::string>(6, cut)},
      {"members of the wrong type", wrong_types,
       {"GitHub 没有返回账户信息", "Gitee 没有返回账户信息", "GitLab 没有返回账户信息", "account:Notion 0", "account:Linear 0",
        "account:me@example.com 0"}},
      {"a text for an object", R"("octo")",
       {"GitHub 没有返回账户信息", "Gitee 没有返回账户信息", "GitLab 没有返回账户信息", "account:Notion 0",
        "Linear 没有返回数据", "account:me@example.com 0"}},
  };
  for (const auto& c : cases) {
    for (std::size_t r = 0; r < readers.size(); ++r) {
      SCOPED_TRACE(std::string(c.name) + ", " + readers[r].name);
      ServiceServer s;
      for (int i = 0; i < 3; ++i) s.push(200, c.body);
      auto got = readers[r].fetch(s);
      EXPECT_EQ(got ? "account:" + got->account + " " + std::to_string(got->items.size()) : got.error(), c.results[r]);
    }
  }
}
