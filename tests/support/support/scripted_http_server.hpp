// HTTP servers for tests, on 127.0.0.1 with a port the system picks, started by the test and
// stopped when they go out of scope. Every request is recorded.
//
// ScriptedHttpServer (cpp-httplib): routes chosen by the test answer with the next scripted
// reply (status, content type, body), or with the last one again when the script runs out.
// FakeLlmServer: the same with the chat-completions paths routed.
// HandlerHttpServer (cpp-httplib): every request answered by a handler the test sets.
// FileServer (support/file_server.hpp) serves downloads on the same base.
// A server given a TlsFiles (support/tls_certificate.hpp makes them) speaks HTTPS.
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
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace pelzan::testsupport {

// A certificate and its private key, PEM files.
struct TlsFiles {
  std::string cert_file;
  std::string key_file;
};

struct RecordedRequest {
  std::string method;
  std::string path;
  std::multimap<std::string, std::string> headers;  // names lower-cased
  std::string body;
  std::string target;  // the request target as sent: the path with its query

  static std::string lower(std::string name) {
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name;
  }
  bool has_header(const std::string& name) const { return headers.count(lower(name)) > 0; }
  bool has(const std::string& name) const { return has_header(name); }
  // The header's value ("" when the request had none); names in any case.
  std::string header(const std::string& name) const {
    auto it = headers.find(lower(name));
    return it == headers.end() ? std::string() : it->second;
  }
};

// What the servers below share: a cpp-httplib server on 127.0.0.1 that answers on its own
// thread, one request per connection (stopping never waits for an idle keep-alive
// connection), every routed request recorded before it is answered. A derived server routes
// methods and paths in its constructor and then calls start() with its responder; its
// destructor calls stop() first, so that no answer runs on members already destroyed.
class LoopbackHttpServer {
 public:
  using Responder = std::function<void(const RecordedRequest&, const httplib::Request&, httplib::Response&)>;

  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;
  virtual ~LoopbackHttpServer() { stop(); }

  int port() const { return port_; }
  std::string base() const { return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_); }

  std::vector<RecordedRequest> requests() const {
    std::lock_guard g(record_mutex_);
    return requests_;
  }
  // The requests for one path, in order.
  std::vector<RecordedRequest> requests(const std::string& path) const {
    std::lock_guard g(record_mutex_);
    std::vector<RecordedRequest> out;
    for (const auto& r : requests_)
      if (r.path == path) out.push_back(r);
    return out;
  }
  // Waits (really) until `n` requests arrived, at most `limit`.
  bool await_requests(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds{5}) const {
    std::unique_lock g(record_mutex_);
    return record_cv_.wait_for(g, limit, [&] { return requests_.size() >= n; });
  }
  // Forgets the requests recorded so far.
  void clear_requests() {
    std::lock_guard g(record_mutex_);
    requests_.clear();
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

 protected:
  // With `tls`, HTTPS with that certificate; else plain HTTP.
  explicit LoopbackHttpServer(const TlsFiles* tls = nullptr)
      : server_(tls ? std::make_unique<httplib::SSLServer>(tls->cert_file.c_str(), tls->key_file.c_str())
                    : std::make_unique<httplib::Server>()),
        tls_(tls != nullptr) {
    server_->set_keep_alive_max_count(1);
  }

  // Routes `method` ("GET", "POST", "PUT", "PATCH" or "DELETE") on paths matching `pattern`.
  void route(const std::string& method, const std::string& pattern) {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) { answer(req, res); };
    if (method == "GET") server_->Get(pattern, handler);
    else if (method == "POST") server_->Post(pattern, handler);
    else if (method == "PUT") server_->Put(pattern, handler);
    else if (method == "PATCH") server_->Patch(pattern, handler);
    else if (method == "DELETE") server_->Delete(pattern, handler);
  }
  void start(Responder responder) {
    responder_ = std::move(responder);
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() is lost when it comes before the accept loop runs.
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds{1});
  }
  void stop() {
    if (!thread_.joinable()) return;
    server_->stop();
    thread_.join();
  }

 private:
  void answer(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest r{req.method, req.path, {}, req.body, req.target};
    for (const auto& [k, v] : req.headers) r.headers.emplace(RecordedRequest::lower(k), v);
    {
      std::lock_guard g(record_mutex_);
      requests_.push_back(r);
    }
    record_cv_.notify_all();
    responder_(r, req, res);
  }

  std::unique_ptr<httplib::Server> server_;
  bool tls_ = false;
  std::thread thread_;
  int port_ = 0;
  Responder responder_;
  mutable std::mutex record_mutex_;
  mutable std::condition_variable record_cv_;
  std::vector<RecordedRequest> requests_;
};

struct ScriptedReply {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // added to the answer
  // Real time the server waits before answering (other connections are served meanwhile).
  std::chrono::milliseconds delay{0};
};

// POST on `post_paths` and GET on `get_paths` (patterns, ".*" for any) answer with the next
// scripted reply, in the order the requests arrive, or with the last one again when the
// script runs out; other paths answer 404 and are not recorded.
class ScriptedHttpServer : public LoopbackHttpServer {
 public:
  explicit ScriptedHttpServer(const std::vector<std::string>& post_paths, const std::vector<std::string>& get_paths = {}) {
    for (const auto& path : post_paths) route("POST", path);
    for (const auto& path : get_paths) route("GET", path);
    start([this](const RecordedRequest&, const httplib::Request&, httplib::Response& res) { answer(res); });
  }
  ~ScriptedHttpServer() override { stop(); }

  void push(ScriptedReply reply) {
    std::lock_guard g(mutex_);
    script_.push_back(std::move(reply));
  }
  void push(int status, std::string body, std::string type = "application/json") { push({status, std::move(type), std::move(body)}); }

 private:
  void answer(httplib::Response& res) {
    ScriptedReply reply;
    {
      std::lock_guard g(mutex_);
      if (!script_.empty()) {
        reply = script_.front();
        if (script_.size() > 1) script_.pop_front();
      } else {
        reply = {500, "text/plain", "no scripted reply"};
      }
    }
    if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
    res.status = reply.status;
    for (const auto& [name, value] : reply.headers) res.set_header(name, value);
    res.set_content(reply.body, reply.content_type.c_str());
  }

  std::mutex mutex_;
  std::deque<ScriptedReply> script_;
};

// Every GET, POST and DELETE, on any path, is answered by the handler the test sets (500
// while none is set). A handler may hold its answer until the test releases it or the server
// stops.
class HandlerHttpServer : public LoopbackHttpServer {
 public:
  using Handler = std::function<void(const RecordedRequest&, httplib::Response&)>;

  HandlerHttpServer() {
    for (const char* method : {"POST", "DELETE", "GET"}) route(method, ".*");
    start([this](const RecordedRequest& r, const httplib::Request&, httplib::Response& res) { answer(r, res); });
  }
  ~HandlerHttpServer() override {
    release();
    stop();
  }

  std::string url(const std::string& path) const { return base() + path; }

  void on_request(Handler handler) {
    std::lock_guard g(mutex_);
    handler_ = std::move(handler);
  }
  // A reply with this status, content type (none when empty) and body, and extra headers.
  void reply(int status, std::string content_type, std::string body,
             std::vector<std::pair<std::string, std::string>> headers = {}) {
    on_request([=](const RecordedRequest&, httplib::Response& res) {
      res.status = status;
      for (const auto& [k, v] : headers) res.headers.emplace(k, v);
      if (!content_type.empty()) res.set_header("Content-Type", content_type);
      res.body = body;
    });
  }
  // Answers nothing until release() or the end of the server.
  void hold() {
    on_request([this](const RecordedRequest&, httplib::Response& res) {
      hold_here();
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

 private:
  void answer(const RecordedRequest& r, httplib::Response& res) {
    Handler handler;
    {
      std::lock_guard g(mutex_);
      handler = handler_;
    }
    if (handler) {
      handler(r, res);
    } else {
      res.status = 500;
      res.set_content("no scripted reply", "text/plain");
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  Handler handler_;
  bool released_ = false;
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

// A socket listening on 127.0.0.1 on a port the system picks: the socket and the port.
inline std::pair<int, int> listen_on_loopback() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(fd, 8);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return {fd, ntohs(addr.sin_port)};
}

// One request read from a socket that has a short receive time-out: the method, the path, the
// headers (names in lower case) and as much of its Content-Length body as arrives. Nothing
// when the head never completes; `stopping` ends the waiting.
inline std::optional<RecordedRequest> read_raw_request(int c, const std::atomic<bool>& stopping) {
  std::string data;
  char buf[4096];
  std::size_t head_end = std::string::npos;
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = ::recv(c, buf, sizeof buf, 0);
    if (n < 0 && errno == EAGAIN && !stopping) continue;
    if (n <= 0) return std::nullopt;
    data.append(buf, static_cast<std::size_t>(n));
  }
  RecordedRequest r;
  const std::string head = data.substr(0, head_end);
  std::size_t line_end = head.find("\r\n");
  const std::string first = head.substr(0, line_end);
  r.method = first.substr(0, first.find(' '));
  r.path = first.substr(first.find(' ') + 1, first.rfind(' ') - first.find(' ') - 1);
  r.target = r.path;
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
  r.body = data.substr(head_end + 4);
  while (r.body.size() < length) {
    const ssize_t n = ::recv(c, buf, sizeof buf, 0);
    if (n < 0 && errno == EAGAIN && !stopping) continue;
    if (n <= 0) break;
    r.body.append(buf, static_cast<std::size_t>(n));
  }
  return r;
}

// A server on plain sockets. Each connection: the request head and its Content-Length body
// are read and recorded, then the steps run: bytes to send, or a wait until the client closes
// (recorded as a close). The connection is closed after the last step.
class RawHttpServer {
 public:
  struct Step {
    std::string bytes;     // sent when not empty
    bool wait_for_close = false;
    int gate = 0;          // when above 0: sent only once open_gate() was called this many times
  };

  // Answers every request with the bytes the responder gives for it (methods cpp-httplib
  // does not route, such as PROPFIND and REPORT), then closes the connection.
  using Responder = std::function<std::string(const RecordedRequest&)>;
  explicit RawHttpServer(Responder responder) : responder_(std::move(responder)) { open(); }

  explicit RawHttpServer(std::vector<Step> steps) : steps_(std::move(steps)) { open(); }

 private:
  void open() {
    std::tie(fd_, port_) = listen_on_loopback();
    thread_ = std::thread([this] { serve(); });
  }

 public:
  ~RawHttpServer() {
    {
      std::lock_guard g(mutex_);
      stopping_ = true;
    }
    cv_.notify_all();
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
  // Lets the next gated step go.
  void open_gate() {
    {
      std::lock_guard g(mutex_);
      ++gates_;
    }
    cv_.notify_all();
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
    auto request = read_raw_request(c, stopping_);
    if (!request) return;
    RecordedRequest r = std::move(*request);
    std::string answer;
    if (responder_) answer = responder_(r);
    {
      std::lock_guard g(mutex_);
      requests_.push_back(std::move(r));
    }
    cv_.notify_all();
    if (responder_) {
      ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      return;
    }
    for (const auto& step : steps_) {
      if (step.gate > 0) {
        std::unique_lock g(mutex_);
        cv_.wait(g, [&] { return gates_ >= step.gate || stopping_; });
        if (stopping_) return;
      }
      if (!step.bytes.empty()) ::send(c, step.bytes.data(), step.bytes.size(), MSG_NOSIGNAL);
      if (step.wait_for_close) {
        char buf[4096];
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
  Responder responder_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<RecordedRequest> requests_;
  int closes_ = 0;
  int gates_ = 0;
};

}  // namespace pelzan::testsupport
