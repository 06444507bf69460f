// A scripted HTTP server on 127.0.0.1 for the MCP client tests: every request (any method,
// any path) is recorded in order and answered by the handler the test sets. A handler may
// hold its answer until the test releases it or the server stops.
#pragma once

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pelzan::mcp::testing {

struct SeenRequest {
  std::string method;
  std::string path;
  std::multimap<std::string, std::string> headers;  // names lower-cased
  std::string body;

  bool has(const std::string& name) const { return headers.count(name) > 0; }
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

class McpTestServer {
 public:
  using Handler = std::function<void(const SeenRequest&, httplib::Response&)>;

  McpTestServer() {
    auto route = [this](const httplib::Request& req, httplib::Response& res) { answer(req, res); };
    server_.Post(".*", route);
    server_.Delete(".*", route);
    server_.Get(".*", route);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();  // stop() is lost before the accept loop runs
  }
  ~McpTestServer() {
    release();
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  McpTestServer(const McpTestServer&) = delete;
  McpTestServer& operator=(const McpTestServer&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& path = "/mcp") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  void on_request(Handler handler) {
    std::lock_guard g(mutex_);
    handler_ = std::move(handler);
  }
  // A reply with this status, content type (none when empty) and body, and extra headers.
  void reply(int status, std::string content_type, std::string body,
             std::vector<std::pair<std::string, std::string>> headers = {}) {
    on_request([=](const SeenRequest&, httplib::Response& res) {
      res.status = status;
      for (const auto& [k, v] : headers) res.headers.emplace(k, v);
      if (!content_type.empty()) res.set_header("Content-Type", content_type);
      res.body = body;
    });
  }
  // Answers nothing until release() or the end of the server.
  void hold() {
    on_request([this](const SeenRequest&, httplib::Response& res) {
      std::unique_lock g(mutex_);
      cv_.wait(g, [this] { return released_; });
      res.status = 200;
    });
  }
  // For a handler: waits, inside the handler, until release() or the end of the server.
  void hold_here() {
    std::unique_lock g(mutex_);
    cv_.wait(g, [this] { return released_; });
  }
  void release() {
    std::lock_guard g(mutex_);
    released_ = true;
    cv_.notify_all();
  }

  std::vector<SeenRequest> requests() const {
    std::lock_guard g(mutex_);
    return requests_;
  }
  bool await_requests(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock g(mutex_);
    return cv_.wait_for(g, limit, [&] { return requests_.size() >= n; });
  }

  // A port on 127.0.0.1 on which nothing listens.
  static int closed_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
  }

 private:
  void answer(const httplib::Request& req, httplib::Response& res) {
    Handler handler;
    SeenRequest current;
    {
      std::lock_guard g(mutex_);
      SeenRequest seen{req.method, req.path, {}, req.body};
      for (const auto& [k, v] : req.headers) {
        std::string lower = k;
        for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        seen.headers.emplace(lower, v);
      }
      current = seen;
      requests_.push_back(std::move(seen));
      handler = handler_;
      cv_.notify_all();
    }
    if (handler) {
      handler(current, res);
    } else {
      res.status = 500;
      res.set_content("no scripted reply", "text/plain");
    }
  }

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  Handler handler_;
  bool released_ = false;
  std::vector<SeenRequest> requests_;
};

}  // namespace pelzan::mcp::testing
