// A server on plain sockets that keeps its connections open, as a real HTTP/1.1 server does:
// every connection is served at once on a thread of its own and reads request after request.
// Each request is answered by the steps the test's script gives for it (by the request's number,
// counted over all connections from 0): bytes to send, pauses, a close. Every request is recorded
// with the number of the connection it came on, so that a test sees which requests shared one.
// On 127.0.0.1, started by the test and stopped when it goes out of scope.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/scripted_http_server.hpp"

namespace pelzan::testsupport {

class KeepAliveHttpServer {
 public:
  struct Step {
    std::string bytes;                   // sent first (the server waits until they are taken)
    std::chrono::milliseconds pause{0};  // then a wait
    bool close = false;                  // then the connection is closed
    // Before all of it: a wait (at most 5 s) until the client has written its next request on
    // this connection, which the server reads only once this answer is over.
    bool after_next_request = false;
  };
  using Script = std::function<std::vector<Step>(int request)>;

  struct Seen {
    int connection = 0;
    RecordedRequest request;
  };

  // An answer of status 200 with this body and its exact length; the connection stays open.
  static std::string answer(const std::string& body, const std::string& type = "text/plain") {
    return "HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
  }

  explicit KeepAliveHttpServer(Script script) : script_(std::move(script)) {
    std::tie(fd_, port_) = listen_on_loopback();
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~KeepAliveHttpServer() {
    {
      std::lock_guard g(mutex_);
      stopping_ = true;
      for (int c : connections_) ::shutdown(c, SHUT_RDWR);
    }
    cv_.notify_all();
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    acceptor_.join();
    for (auto& t : threads_) t.join();
    for (int c : connections_) ::close(c);
  }
  KeepAliveHttpServer(const KeepAliveHttpServer&) = delete;
  KeepAliveHttpServer& operator=(const KeepAliveHttpServer&) = delete;

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string url(const std::string& path) const { return base() + path; }

  std::vector<Seen> requests() const {
    std::lock_guard g(mutex_);
    return seen_;
  }
  // Waits (really) until `n` answers have played all their steps (or ended with their
  // connection), at most `limit`.
  bool await_answers(int n, std::chrono::milliseconds limit = std::chrono::seconds{5}) const {
    std::unique_lock g(mutex_);
    return cv_.wait_for(g, limit, [&] { return answered_ >= n; });
  }

 private:
  void accept_loop() {
    int number = 0;
    while (true) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      timeval tv{0, 50'000};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::lock_guard g(mutex_);
      if (stopping_) {
        ::close(c);
        return;
      }
      connections_.push_back(c);
      threads_.emplace_back([this, c, n = number++] { serve(c, n); });
    }
  }

  bool send_all(int c, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(c, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  void serve(int c, int connection) {
    while (!stopping_) {
      auto request = read_raw_request(c, stopping_);
      if (!request) return;
      int index = 0;
      {
        std::lock_guard g(mutex_);
        index = static_cast<int>(seen_.size());
        seen_.push_back({connection, std::move(*request)});
      }
      cv_.notify_all();
      const bool open = play(c, script_(index));
      {
        std::lock_guard g(mutex_);
        ++answered_;
      }
      cv_.notify_all();
      if (!open) return;
    }
  }

  // Whether bytes of a next request wait on the connection, within 5 s.
  bool await_readable(int c) {
    for (int waited = 0; waited < 5000 && !stopping_; waited += 50) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) return (p.revents & POLLIN) != 0;
    }
    return false;
  }

  // Plays the steps of one answer; false when the connection ended on the way.
  bool play(int c, const std::vector<Step>& steps) {
    for (const Step& step : steps) {
      if (step.after_next_request && !await_readable(c)) return false;
      if (!step.bytes.empty() && !send_all(c, step.bytes)) return false;
      if (step.pause.count() > 0) {
        std::unique_lock g(mutex_);
        if (cv_.wait_for(g, step.pause, [this] { return stopping_.load(); })) return false;
      }
      if (step.close) {
        ::shutdown(c, SHUT_RDWR);
        return false;
      }
    }
    return true;
  }

  Script script_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<int> connections_;
  std::vector<std::thread> threads_;
  std::vector<Seen> seen_;
  int answered_ = 0;
};

}  // namespace pelzan::testsupport
