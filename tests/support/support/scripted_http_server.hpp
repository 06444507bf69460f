// Scripted HTTP servers for tests, on 127.0.0.1 with a port the system picks, started by the
// test and stopped when they go out of scope. Every request is recorded.
//
// ScriptedHttpServer (cpp-httplib): routes chosen by the test answer with the next scripted
// reply (status, content type, body), or with the last one again when the script runs out.
// FakeLlmServer: the same with the chat-completions paths routed.
// RawHttpServer (plain sockets): for what cpp-httplib cannot do; it reads one request head
// and body per connection and then plays byte steps, or stays silent until the client closes.
#pragma once

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/time.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace pelzan::testsupport {

struct RecordedRequest {
  std::string method;
  std::string path;
  std::multimap<std::string, std::string> headers;  // names lower-cased
  std::string body;

  bool has_header(const std::string& name) const { return headers.count(name) > 0; }
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

struct ScriptedReply {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // added to the answer
  std::chrono::milliseconds delay{0};                          // waited before answering
};

class ScriptedHttpServer {
 public:
  explicit ScriptedHttpServer(std::vector<std::string> post_paths) {
    start([this, &post_paths](httplib::Server& server) {
      for (const auto& path : post_paths) {
        server.Post(path, [this](const httplib::Request& req, httplib::Response& res) { answer(req, res); });
      }
    });
  }
  virtual ~ScriptedHttpServer() { stop(); }
  ScriptedHttpServer(const ScriptedHttpServer&) = delete;
  ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

  int port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void push(ScriptedReply reply) {
    std::lock_guard g(mutex_);
    script_.push_back(std::move(reply));
  }
  void push(int status, std::string body, std::string type = "application/json") { push({status, std::move(type), std::move(body)}); }

  std::vector<RecordedRequest> requests() const {
    std::lock_guard g(mutex_);
    return requests_;
  }
  void clear_requests() {
    std::lock_guard g(mutex_);
    requests_.clear();
  }

 protected:
  // For servers with routes of their own: constructed without listening; the derived
  // constructor calls start() last, once its own members exist.
  struct Deferred {};
  explicit ScriptedHttpServer(Deferred) {}
  using Routes = std::function<void(httplib::Server&)>;
  // Installs the routes, then listens.
  void start(const Routes& routes) {
    routes(server_);
    // One request per connection, so that stopping never waits for an idle keep-alive connection.
    server_.set_keep_alive_max_count(1);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds{1});
  }

  // Stops listening and waits for the server's thread (derived servers call it first in their
  // destructor, so no request reaches their members while they go away).
  void stop() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }

  // Adds the request to the log (the path with its query, as sent).
  void record(const httplib::Request& req) {
    std::lock_guard g(mutex_);
    requests_.push_back(recorded(req));
  }
  static RecordedRequest recorded(const httplib::Request& req) {
    RecordedRequest r{req.method, req.target.empty() ? req.path : req.target, {}, req.body};
    for (const auto& [k, v] : req.headers) {
      std::string lower = k;
      for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      r.headers.emplace(lower, v);
    }
    return r;
  }
  static void play(const ScriptedReply& reply, httplib::Response& res) {
    if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
    res.status = reply.status;
    for (const auto& [k, v] : reply.headers) res.set_header(k, v);
    res.set_content(reply.body, reply.content_type.c_str());
  }

 private:
  void answer(const httplib::Request& req, httplib::Response& res) {
    ScriptedReply reply;
    {
      std::lock_guard g(mutex_);
      RecordedRequest r{req.method, req.path, {}, req.body};
      for (const auto& [k, v] : req.headers) {
        std::string lower = k;
        for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        r.headers.emplace(lower, v);
      }
      requests_.push_back(std::move(r));
      if (!script_.empty()) {
        reply = script_.front();
        if (script_.size() > 1) script_.pop_front();
      } else {
        reply = {500, "text/plain", "no scripted reply"};
      }
    }
    play(reply, res);
  }

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::deque<ScriptedReply> script_;
  std::vector<RecordedRequest> requests_;
};

// The chat-completions paths of the providers: "/v1/chat/completions", "/chat/completions" and
// the cloud model's "/v1/llm/chat/completions".
class FakeLlmServer : public ScriptedHttpServer {
 public:
  FakeLlmServer() : ScriptedHttpServer({"/v1/chat/completions", "/chat/completions", "/v1/llm/chat/completions"}) {}

  // A 200 answer with one choice.
  static std::string answer(const std::string& content, const std::string& finish = "stop") {
    return std::string(R"({"choices":[{"message":{"role":"assistant","content":)") + quote(content) +
           R"(},"finish_reason":")" + finish + R"("}]})";
  }

 private:
  static std::string quote(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
      if (c == '"' || c == '\\') out.push_back('\\');
      if (c == '\n') {
        out += "\\n";
        continue;
      }
      out.push_back(c);
    }
    return out + "\"";
  }
};

// A server on plain sockets. Each connection: the request head and its Content-Length body
// are read and recorded, then the steps run: bytes to send, or a wait until the client closes
// (recorded as a close). The connection is closed after the last step.
class RawHttpServer {
 public:
  struct Step {
    std::string bytes;     // sent when not empty
    bool wait_for_close = false;
  };

  explicit RawHttpServer(std::vector<Step> steps) : steps_(std::move(steps)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~RawHttpServer() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    if (thread_.joinable()) thread_.join();
  }
  RawHttpServer(const RawHttpServer&) = delete;
  RawHttpServer& operator=(const RawHttpServer&) = delete;

  int port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::vector<RecordedRequest> requests() const {
    std::lock_guard g(mutex_);
    return requests_;
  }
  // Connections whose client closed while a step waited for it.
  int closes_seen() const {
    std::lock_guard g(mutex_);
    return closes_;
  }
  // Waits (really) until `n` requests arrived, at most `limit`.
  bool await_requests(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds{5}) const {
    std::unique_lock g(mutex_);
    return cv_.wait_for(g, limit, [&] { return requests_.size() >= n; });
  }
  bool await_close(std::chrono::milliseconds limit = std::chrono::seconds{5}) const {
    std::unique_lock g(mutex_);
    return cv_.wait_for(g, limit, [&] { return closes_ > 0; });
  }

 private:
  void serve() {
    while (!stopping_) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      timeval tv{0, 50'000};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      handle(c);
      ::close(c);
    }
  }

  void handle(int c) {
    std::string data;
    char buf[4096];
    std::size_t head_end = std::string::npos;
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n < 0 && errno == EAGAIN && !stopping_) continue;
      if (n <= 0) return;
      data.append(buf, static_cast<std::size_t>(n));
    }
    RecordedRequest r;
    const std::string head = data.substr(0, head_end);
    std::size_t line_end = head.find("\r\n");
    const std::string first = head.substr(0, line_end);
    r.method = first.substr(0, first.find(' '));
    r.path = first.substr(first.find(' ') + 1, first.rfind(' ') - first.find(' ') - 1);
    std::size_t length = 0;
    for (std::size_t at = line_end; at != std::string::npos && at < head.size();) {
      const std::size_t next = head.find("\r\n", at + 2);
      const std::string line = head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
      const auto colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        if (name == "content-length") length = std::stoul(value);
        r.headers.emplace(name, value);
      }
      at = next;
    }
    std::string body = data.substr(head_end + 4);
    while (body.size() < length) {
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n < 0 && errno == EAGAIN && !stopping_) continue;
      if (n <= 0) break;
      body.append(buf, static_cast<std::size_t>(n));
    }
    r.body = body;
    {
      std::lock_guard g(mutex_);
      requests_.push_back(std::move(r));
    }
    cv_.notify_all();
    for (const auto& step : steps_) {
      if (!step.bytes.empty()) ::send(c, step.bytes.data(), step.bytes.size(), MSG_NOSIGNAL);
      if (step.wait_for_close) {
        while (!stopping_) {
          const ssize_t n = ::recv(c, buf, sizeof buf, 0);
          if (n < 0 && errno == EAGAIN) continue;
          if (n <= 0) break;
        }
        {
          std::lock_guard g(mutex_);
          ++closes_;
        }
        cv_.notify_all();
      }
    }
  }

  std::vector<Step> steps_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<RecordedRequest> requests_;
  int closes_ = 0;
};

}  // namespace pelzan::testsupport
