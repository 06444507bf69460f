// A server on 127.0.0.1 (a port the system picks) whose replies misbehave the way the readers
// must survive: a body that never ends (chunked, sent until the client hangs up) or one cut in
// the middle (fewer bytes than its Content-Length, then the connection closes). Every other
// request gets what the route gives. It counts the body bytes each never-ending reply got out.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/scripted_http_server.hpp"

namespace pelzan::testsupport {

class UnendingServer {
 public:
  enum class Tail { Whole, Endless, Cut };
  struct Reply {
    Tail tail = Tail::Whole;
    std::string bytes;  // Whole: the whole answer; Endless: the head; Cut: the head and the first part
  };
  // Chooses the reply by method and path.
  using Route = std::function<Reply(const std::string& method, const std::string& path)>;

  // Reply heads for the two kinds of misbehaving replies.
  static Reply endless(int status, const std::string& type) {
    return {Tail::Endless, "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: " + type +
                               "\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"};
  }
  static Reply cut(int status, const std::string& type, const std::string& part, std::size_t announced) {
    return {Tail::Cut, "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: " + type +
                           "\r\nContent-Length: " + std::to_string(announced) + "\r\nConnection: close\r\n\r\n" + part};
  }

  UnendingServer(Route route, std::string filler) : route_(std::move(route)), filler_(std::move(filler)) {
    std::tie(fd_, port_) = listen_on_loopback();
    thread_ = std::thread([this] { serve(); });
  }
  ~UnendingServer() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  UnendingServer(const UnendingServer&) = delete;
  UnendingServer& operator=(const UnendingServer&) = delete;

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The body bytes of each never-ending reply, in order, once `n` of them have ended (their
  // client hung up); what there is after 20 s otherwise.
  std::vector<std::size_t> endless_bytes(std::size_t n) const {
    std::unique_lock g(mutex_);
    ended_.wait_for(g, std::chrono::seconds(20), [&] { return endless_bytes_.size() >= n; });
    return endless_bytes_;
  }

 private:
  void serve() {
    while (!stopping_) {
      const int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) return;
      answer(client);
      ::close(client);
    }
  }

  // Reads one request (head, then Content-Length bytes of body).
  static bool read_request(int client, std::string& method, std::string& path) {
    std::string in;
    char buf[4096];
    std::size_t head_end = std::string::npos;
    while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = ::recv(client, buf, sizeof buf, 0);
      if (n <= 0) return false;
      in.append(buf, static_cast<std::size_t>(n));
    }
    std::size_t length = 0;
    const std::string head = in.substr(0, head_end);
    for (const char* name : {"\r\nContent-Length:", "\r\ncontent-length:"}) {
      if (auto at = head.find(name); at != std::string::npos) length = std::stoul(head.substr(at + 17));
    }
    while (in.size() < head_end + 4 + length) {
      const ssize_t n = ::recv(client, buf, sizeof buf, 0);
      if (n <= 0) return false;
      in.append(buf, static_cast<std::size_t>(n));
    }
    const std::size_t space = head.find(' ');
    method = head.substr(0, space);
    path = head.substr(space + 1, head.find(' ', space + 1) - space - 1);
    return true;
  }

  static bool send_all(int client, const std::string& bytes) {
    for (std::size_t sent = 0; sent < bytes.size();) {
      const ssize_t n = ::send(client, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }

  void answer(int client) {
    std::string method, path;
    if (!read_request(client, method, path)) return;
    const Reply reply = route_(method, path);
    if (!send_all(client, reply.bytes) || reply.tail != Tail::Endless) return;
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", filler_.size());
    const std::string chunk = size + filler_ + "\r\n";
    std::size_t body = 0;
    while (!stopping_ && send_all(client, chunk)) body += filler_.size();
    {
      std::lock_guard g(mutex_);
      endless_bytes_.push_back(body);
    }
    ended_.notify_all();
  }

  Route route_;
  std::string filler_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  mutable std::condition_variable ended_;
  std::vector<std::size_t> endless_bytes_;
};

}  // namespace pelzan::testsupport
