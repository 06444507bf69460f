#include "config/http_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "support/keep_alive_http_server.hpp"

using namespace pelzan::config;
using ::testing::HasSubstr;

namespace {

// A real HTTP server on 127.0.0.1 with a few routes the tests need.
class LoopbackServer {
 public:
  LoopbackServer() {
    server_.Get("/ua", [this](const httplib::Request& req, httplib::Response& res) {
      note(req);
      res.set_content(req.get_header_value("User-Agent"), "text/plain");
    });
    server_.Get("/redirect", [this](const httplib::Request& req, httplib::Response& res) {
      note(req);
      res.set_redirect("/target", 302);
    });
    server_.Get("/target", [this](const httplib::Request& req, httplib::Response& res) {
      note(req);
      target_hits_++;
      res.set_content("target", "text/plain");
    });
    server_.Post("/echo", [this](const httplib::Request& req, httplib::Response& res) {
      note(req);
      res.status = 201;
      res.set_header("X-Seen-Type", req.get_header_value("Content-Type"));
      res.set_header("X-Seen-Token", req.get_header_value("X-Token"));
      res.set_content("POST:" + req.body, "text/plain");
    });
    server_.Put("/echo", [this](const httplib::Request& req, httplib::Response& res) {
      note(req);
      res.set_content("PUT:" + req.body, "text/plain");
    });
    server_.Get("/stream", [this](const httplib::Request& req, httplib::Response& res) {
      note(req);
      res.set_chunked_content_provider("text/event-stream", [](size_t offset, httplib::DataSink& sink) {
        if (offset < 5 * 7) {
          sink.write("data: x\n", 8 - 1);  // 7 bytes per chunk
        } else {
          sink.done();
        }
        return true;
      });
    });
    // "/bytes/N": a body of N bytes, made as it is sent.
    server_.Get(R"(/bytes/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
      note(req);
      const std::size_t total = std::stoul(req.matches[1]);
      res.set_content_provider(total, "application/octet-stream", [](size_t offset, size_t length, httplib::DataSink& sink) {
        static const std::string piece(64 * 1024, 'b');
        sink.write(piece.data(), std::min(length, piece.size()));
        (void)offset;
        return true;
      });
    });
    server_.Get("/hold", [this](const httplib::Request& req, httplib::Response& res) {
      note(req);
      std::unique_lock g(mutex_);
      held_++;
      cv_.notify_all();
      cv_.wait(g, [this] { return released_; });
      res.set_content("late", "text/plain");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() is lost on a server whose accept loop has not begun yet.
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~LoopbackServer() {
    release();
    server_.stop();
    thread_.join();
  }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  void wait_until_held(int n) {
    std::unique_lock g(mutex_);
    cv_.wait(g, [&] { return held_ >= n; });
  }
  void release() {
    std::lock_guard g(mutex_);
    released_ = true;
    cv_.notify_all();
  }
  int target_hits() const { return target_hits_; }
  std::vector<int> client_ports() {
    std::lock_guard g(mutex_);
    return ports_;
  }

 private:
  void note(const httplib::Request& req) {
    std::lock_guard g(mutex_);
    ports_.push_back(req.remote_port);
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  int held_ = 0;
  bool released_ = false;
  std::atomic<int> target_hits_{0};
  std::vector<int> ports_;
};

HttpRequest get(const std::string& url) {
  HttpRequest r;
  r.url = url;
  return r;
}

TEST(SharedHttpClient, SendsTheUserAgentAndHandsRedirectsBack) {
  LoopbackServer server;
  auto client = http_client();
  ASSERT_TRUE(client) << client.error();

  auto ua = client->send(get(server.url("/ua")));
  ASSERT_TRUE(ua) << ua.error().message;
  EXPECT_EQ(ua->status, 200);
  EXPECT_EQ(ua->body, "pelzan-desktop/0.2.55");

  auto redirect = client->send(get(server.url("/redirect")));
  ASSERT_TRUE(redirect) << redirect.error().message;
  EXPECT_EQ(redirect->status, 302);
  EXPECT_THAT(redirect->header("location").value_or(""), HasSubstr("/target"));
  EXPECT_EQ(server.target_hits(), 0);

  // Connections are reused: all three requests came over one TCP connection.
  auto again = client->send(get(server.url("/ua")));
  ASSERT_TRUE(again);
  const auto ports = server.client_ports();
  ASSERT_EQ(ports.size(), 3u);
  EXPECT_EQ(std::set<int>(ports.begin(), ports.end()).size(), 1u);
}

TEST(SharedHttpClient, ConcurrentFirstCallersShareOneClient) {
  std::vector<std::thread> threads;
  std::vector<std::expected<HttpClient, std::string>> got(8, std::unexpected(std::string("unset")));
  for (std::size_t i = 0; i < got.size(); ++i) threads.emplace_back([&, i] { got[i] = http_client(); });
  for (auto& t : threads) t.join();
  for (const auto& c : got) {
    ASSERT_TRUE(c) << c.error();
    EXPECT_TRUE(*c == *got[0]);
  }
  EXPECT_EQ(got[0]->options().redirects, RedirectPolicy::None);
  EXPECT_EQ(got[0]->options().pool_idle_timeout, std::chrono::seconds(90));
}

TEST(BuildOnceCell, BuildsOnceUnderConcurrencyAndRemembersAFailure) {
  BuildOnce<std::expected<int, std::string>> cell;
  std::atomic<int> builds{0};
  auto failing = [&]() -> std::expected<int, std::string> {
    builds++;
    std::this_thread::yield();
    return std::unexpected("TLS set-up failed");
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { EXPECT_EQ(cell.get(failing).error(), "TLS set-up failed"); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(cell.get([]() -> std::expected<int, std::string> { return 1; }).error(), "TLS set-up failed");
  EXPECT_EQ(builds.load(), 1);
}

class OwnClientTest : public ::testing::Test {
 protected:
  LoopbackServer server_;
  HttpClient client_ = HttpClient::build(HttpClientOptions{.user_agent = "test-agent/1"}).value();
};

TEST_F(OwnClientTest, FollowsRedirectsWhenAskedAndPerRequestOverrideWins) {
  auto followed = client_.send(get(server_.url("/redirect")));
  ASSERT_TRUE(followed) << followed.error().message;
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "target");
  EXPECT_EQ(followed->effective_url, server_.url("/target"));
  EXPECT_FALSE(followed->header("Location"));  // headers of the final answer only

  HttpRequest no_follow = get(server_.url("/redirect"));
  no_follow.redirects = RedirectPolicy::None;
  EXPECT_EQ(client_.send(no_follow)->status, 302);
  EXPECT_EQ(server_.target_hits(), 1);
}

TEST_F(OwnClientTest, MethodsHeadersAndBodiesGoThrough) {
  HttpRequest post;
  post.method = "POST";
  post.url = server_.url("/echo");
  post.headers = {{"Content-Type", "application/json"}, {"X-Token", "abc"}};
  post.body = R"({"a":1})";
  auto r = client_.send(post);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, R"(POST:{"a":1})");
  EXPECT_EQ(r->header("x-seen-type"), "application/json");
  EXPECT_EQ(r->header("X-Seen-Token"), "abc");

  HttpRequest put = post;
  put.method = "PUT";
  put.body = "raw";
  EXPECT_EQ(client_.send(put)->body, "PUT:raw");
}

TEST_F(OwnClientTest, RefusesRequestsThatCouldBeRewrittenByTheirInput) {
  struct Case {
    HttpRequest request;
    const char* why;
  };
  HttpRequest header_injection = get(server_.url("/ua"));
  header_injection.headers = {{"X-A", "1\r\nX-Injected: 2"}};
  HttpRequest bad_name = get(server_.url("/ua"));
  bad_name.headers = {{"Bad Name", "1"}};
  HttpRequest bad_method = get(server_.url("/ua"));
  bad_method.method = "GET /x";
  const std::vector<Case> cases = {
      {header_injection, "line break in a header value"},
      {bad_name, "blank in a header name"},
      {bad_method, "blank in the method"},
      {get(server_.url("/ua") + " x"), "blank in the URL"},
      {get("file:///etc/passwd"), "not http"},
      {get(""), "empty URL"},
  };
  for (const Case& c : cases) {
    auto r = client_.send(c.request);
    ASSERT_FALSE(r) << c.why;
    EXPECT_EQ(r.error().kind, HttpErrorKind::InvalidRequest) << c.why << ": " << r.error().message;
  }
  EXPECT_TRUE(server_.client_ports().empty());
}

TEST_F(OwnClientTest, StreamsTheBodyAndStopsWhenTheReceiverSaysSo) {
  HttpRequest req = get(server_.url("/stream"));
  long seen_status = 0;
  int heads = 0;
  std::string streamed;
  req.on_head = [&](const HttpResponseHead& head) {
    heads++;
    seen_status = head.status;
    EXPECT_EQ(head.header("content-type"), "text/event-stream");
    return true;
  };
  req.on_body = [&](std::string_view chunk) {
    streamed += chunk;
    return true;
  };
  auto r = client_.send(req);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(heads, 1);
  EXPECT_EQ(seen_status, 200);
  EXPECT_EQ(streamed.size(), 35u);
  EXPECT_TRUE(r->body.empty());

  req.on_body = [](std::string_view) { return false; };
  auto stopped = client_.send(req);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind, HttpErrorKind::Stopped);

  HttpRequest limited = get(server_.url("/stream"));
  limited.max_body_bytes = 10;
  EXPECT_EQ(client_.send(limited).error().kind, HttpErrorKind::TooLarge);
}

// Every request stops at the reply bound unless it lifts it, buffered or streamed alike.
TEST_F(OwnClientTest, RepliesStopAtTheBoundUnlessTheRequestLiftsIt) {
  struct Case {
    std::size_t size;
    bool streamed;
    bool lifted;
    bool whole;
  };
  const std::vector<Case> cases = {
      {kMaxReplyBytes, false, false, true},
      {kMaxReplyBytes + 1, false, false, false},
      {kMaxReplyBytes + 1, true, false, false},
      {3 * kMaxReplyBytes, true, true, true},
      {3 * kMaxReplyBytes, false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + (c.streamed ? " streamed" : " buffered") + (c.lifted ? ", lifted" : ""));
    HttpRequest req = get(server_.url("/bytes/" + std::to_string(c.size)));
    std::size_t streamed = 0;
    if (c.streamed) req.on_body = [&](std::string_view chunk) {
      streamed += chunk.size();
      return true;
    };
    if (c.lifted) req.max_body_bytes.reset();
    auto r = client_.send(req);
    if (c.whole) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(c.streamed ? streamed : r->body.size(), c.size);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, HttpErrorKind::TooLarge);
      EXPECT_LE(streamed, kMaxReplyBytes);
    }
  }
}

TEST_F(OwnClientTest, CancellationStopsAWaitingRequestAtOnce) {
  pelzan::core::CancelSource source;
  HttpRequest req = get(server_.url("/hold"));
  req.cancel = source.token();
  std::thread canceller([&] {
    server_.wait_until_held(1);
    source.cancel();
  });
  auto r = client_.send(req);
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, HttpErrorKind::Cancelled);

  // A token cancelled beforehand sends nothing.
  const auto before = server_.client_ports().size();
  EXPECT_EQ(client_.send(req).error().kind, HttpErrorKind::Cancelled);
  EXPECT_EQ(server_.client_ports().size(), before);
}

TEST_F(OwnClientTest, PerRequestTimeoutEndsTheWait) {
  HttpRequest req = get(server_.url("/hold"));
  req.timeout = std::chrono::milliseconds(200);
  auto r = client_.send(req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, HttpErrorKind::Timeout) << r.error().message;
  EXPECT_EQ(r.error().description, "Timeout was reached");
}

TEST_F(OwnClientTest, ConnectionFailureIsReported) {
  // A port that was just free on loopback: nothing listens there.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int port = ntohs(addr.sin_port);
  ::close(fd);
  auto r = client_.send(get("http://127.0.0.1:" + std::to_string(port) + "/"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, HttpErrorKind::Connect) << r.error().message;
  // The description is the failure alone: the address stays in the message.
  EXPECT_EQ(r.error().description, "Couldn't connect to server");
  EXPECT_THAT(r.error().message, HasSubstr(std::to_string(port)));
}

// An answer that breaks its framing, or that the client stops reading early, leaves no
// connection behind for a later request: the next request to the same server goes out on a new
// connection and gets its answer. A well-framed answer keeps its connection for the next one.
TEST(PooledConnections, AnAnswerThatBrokeItsFramingOrWasLeftUnreadIsNotReused) {
  using Server = pelzan::testsupport::KeepAliveHttpServer;
  using Step = Server::Step;
  using namespace std::chrono_literals;
  const std::string hundred(100, 'x');
  const std::string ten_mb(10'000'000, 'a');
  const std::string megabyte(1 << 20, 'b');
  const std::string length_1000 = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n";
  struct Case {
    std::string name;
    std::vector<Step> first;  // the first answer
    std::function<void(HttpRequest&, pelzan::core::CancelSource&)> shape;
    std::optional<HttpErrorKind> error;  // of the first request; nothing: it succeeds
    bool reused;                         // the next request shares the first one's connection
    bool settle = false;                 // the next request waits until the first answer is all sent
  };
  auto cancel_at_first_piece = [](HttpRequest& r, pelzan::core::CancelSource& cancel) {
    r.cancel = cancel.token();
    r.on_body = [&cancel](std::string_view) {
      cancel.cancel();
      return true;
    };
  };
  const std::vector<Case> cases = {
      {"well framed", {{Server::answer(hundred)}}, nullptr, std::nullopt, true},
      {"10 MB past Content-Length in the same write", {{Server::answer(hundred) + ten_mb}}, nullptr, std::nullopt, false},
      // The next request goes out before the extra bytes come: they arrive as its answer.
      {"10 MB past Content-Length a moment later", {{Server::answer(hundred), 100ms}, {ten_mb}}, nullptr, std::nullopt,
       false},
      // The next request starts once the extra bytes have landed: nothing is sent on that connection.
      {"an answer past Content-Length that waits", {{Server::answer(hundred)}, {"HTTP/1.1 200 OK\r\n\r\nsmuggled"}},
       nullptr, std::nullopt, false, true},
      {"a bad chunk", {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\nzz\r\n"}}, nullptr,
       HttpErrorKind::Transport, false},
      {"a body cut short", {{length_1000 + std::string(500, 'c'), 0ms, true}}, nullptr, HttpErrorKind::Transport, false},
      {"stopped by the bound",
       {{"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(megabyte.size()) + "\r\n\r\n" + megabyte}},
       [](HttpRequest& r, pelzan::core::CancelSource&) { r.max_body_bytes = 64 * 1024; }, HttpErrorKind::TooLarge, false},
      {"stopped by the receiver", {{length_1000 + std::string(10, 'c'), 300ms}, {std::string(990, 'c')}},
       [](HttpRequest& r, pelzan::core::CancelSource&) { r.on_body = [](std::string_view) { return false; }; },
       HttpErrorKind::Stopped, false, true},
      {"stopped by the deadline", {{length_1000 + std::string(10, 'c'), 600ms}, {std::string(990, 'c')}},
       [](HttpRequest& r, pelzan::core::CancelSource&) { r.timeout = 200ms; }, HttpErrorKind::Timeout, false, true},
      {"stopped by a cancel", {{length_1000 + std::string(10, 'c'), 300ms}, {std::string(990, 'c')}},
       cancel_at_first_piece, HttpErrorKind::Cancelled, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Server server([&](int request) { return request == 0 ? c.first : std::vector<Step>{{Server::answer("ok")}}; });
    HttpClient client = HttpClient::build({}).value();
    pelzan::core::CancelSource cancel;
    HttpRequest first = get(server.url("/first"));
    if (c.shape) c.shape(first, cancel);
    auto r = client.send(first);
    if (c.error) {
      ASSERT_FALSE(r) << "status " << r->status;
      EXPECT_EQ(r.error().kind, *c.error) << r.error().message;
    } else {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(r->body, hundred);
    }
    if (c.settle) {
      ASSERT_TRUE(server.await_answers(1));
    }
    HttpRequest next_request = get(server.url("/next"));
    next_request.timeout = 5s;  // what was left of the first answer could hold it open
    for (int i = 0; i < 2; ++i) {
      auto next = client.send(next_request);
      ASSERT_TRUE(next) << next.error().message;
      EXPECT_EQ(next->body, "ok");
    }
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].request.path, "/first");
    EXPECT_EQ(seen[1].request.path, "/next");
    EXPECT_EQ(seen[1].connection == seen[0].connection, c.reused);
    // The new connection is kept in its turn.
    EXPECT_EQ(seen[2].connection, seen[1].connection);
  }
}

// A keep-alive server whose answer runs past its Content-Length, the extra bytes arriving 50 ms
// after the client has written its next request on that connection: the next request meets
// them as the start of its answer, after the server has read it. Only a method safe to repeat
// goes out again (on a new connection) and gets its answer; any other arrives once and fails.
TEST(PooledConnections, ARequestThatMetLeftoversAfterItWasSentGoesOutAgainOnlyWhenSafeToRepeat) {
  using Server = pelzan::testsupport::KeepAliveHttpServer;
  using namespace std::chrono_literals;
  struct Case {
    std::string method;
    std::size_t overrun;
    bool repeated;
  };
  const std::vector<Case> cases = {
      {"POST", 1, false},    {"POST", 1024, false}, {"PUT", 1, false},    {"PATCH", 1024, false},
      {"DELETE", 1, false},  {"GET", 1, true},      {"GET", 1024, true},  {"HEAD", 1, true},
      {"OPTIONS", 1024, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " after " + std::to_string(c.overrun) + " extra bytes");
    Server server([&](int request) -> std::vector<Server::Step> {
      if (request == 0) {
        return {{Server::answer("first")}, {.pause = 50ms, .after_next_request = true}, {std::string(c.overrun, 'z')}};
      }
      return {{Server::answer("ok")}};
    });
    HttpClient client = HttpClient::build({}).value();
    auto first = client.send(get(server.url("/first")));
    ASSERT_TRUE(first) << first.error().message;
    ASSERT_EQ(first->body, "first");

    HttpRequest next;
    next.method = c.method;
    next.url = server.url("/next");
    next.timeout = 5s;
    if (c.method != "GET" && c.method != "HEAD") next.body = R"({"n":1})";
    auto r = client.send(next);
    ASSERT_TRUE(server.await_answers(c.repeated ? 3 : 2));
    // The connections the request arrived on, in no set order: the server reads it on the
    // pooled one only after the extra bytes, a new try may come in before.
    const auto seen = server.requests();
    ASSERT_EQ(seen[0].request.path, "/first");
    std::multiset<int> arrived;
    for (const auto& s : seen)
      if (s.request.path == "/next") arrived.insert(s.connection);
    EXPECT_EQ(arrived.count(seen[0].connection), 1u);  // it went out on the pooled connection
    if (c.repeated) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->body, c.method == "HEAD" ? "" : "ok");
      EXPECT_EQ(arrived.size(), 2u);  // and once more on a new one
    } else {
      ASSERT_FALSE(r) << "status " << r->status;
      EXPECT_EQ(r.error().kind, HttpErrorKind::Transport);
      EXPECT_EQ(r.error().description, "Weird server reply");
      EXPECT_EQ(r.error().message, "Weird server reply: Received HTTP/0.9 when not allowed");
      EXPECT_EQ(arrived.size(), 1u);
      EXPECT_EQ(seen.size(), 2u);
    }
  }
}

// A keep-alive server that closes the connection right after reading the next request, without
// a byte of answer. libcurl would send the request again on a new connection by itself; the
// client lets it for a method safe to repeat, and otherwise fails the request, which arrived
// once. A request after that gets its answer on a new connection.
TEST(PooledConnections, ARequestWhoseReusedConnectionClosedUnansweredGoesOutAgainOnlyWhenSafeToRepeat) {
  using Server = pelzan::testsupport::KeepAliveHttpServer;
  using namespace std::chrono_literals;
  struct Case {
    std::string method;
    bool repeated;
  };
  const std::vector<Case> cases = {{"POST", false}, {"PUT", false}, {"DELETE", false}, {"GET", true}, {"HEAD", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    Server server([&](int request) -> std::vector<Server::Step> {
      if (request == 1) return {{"", 0ms, true}};
      return {{Server::answer("ok")}};
    });
    HttpClient client = HttpClient::build({}).value();
    ASSERT_TRUE(client.send(get(server.url("/first"))));

    HttpRequest next;
    next.method = c.method;
    next.url = server.url("/next");
    next.timeout = 5s;
    if (c.method == "POST" || c.method == "PUT") next.body = R"({"n":1})";
    auto r = client.send(next);
    auto seen = server.requests();
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen[1].connection, seen[0].connection);
    if (c.repeated) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(r->status, 200);
      ASSERT_EQ(seen.size(), 3u);
      EXPECT_EQ(seen[2].request.path, "/next");
      EXPECT_NE(seen[2].connection, seen[0].connection);
    } else {
      ASSERT_FALSE(r) << "status " << r->status;
      EXPECT_EQ(r.error().kind, HttpErrorKind::Transport);
      EXPECT_EQ(r.error().message, "Server returned nothing (no headers, no data)");
      EXPECT_EQ(r.error().description, "Server returned nothing (no headers, no data)");
      EXPECT_EQ(seen.size(), 2u);
    }
    auto after = client.send(get(server.url("/after")));
    ASSERT_TRUE(after) << after.error().message;
    EXPECT_EQ(after->body, "ok");
  }
}

}  // namespace
