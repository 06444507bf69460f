// A server on plain sockets whose answer body is written as it goes: after the request it sends
// a fixed head and then the pieces a generator gives, one at a time, until the generator ends or
// the client goes away. Nothing of the body is held, so an endless answer or one of 50 MB costs
// the server one piece of memory. One connection at a time, on 127.0.0.1, started by the test
// and stopped when it goes out of scope.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/scripted_http_server.hpp"

namespace pelzan::testsupport {

class GeneratedHttpServer {
 public:
  // The next piece of the body once `sent` body bytes went out; empty: the body is complete and
  // the connection is closed.
  using Body = std::function<std::string(std::uint64_t sent)>;

  GeneratedHttpServer(std::string head, Body body) : head_(std::move(head)), body_(std::move(body)) {
    std::tie(fd_, port_) = listen_on_loopback();
    thread_ = std::thread([this] { serve(); });
  }
  ~GeneratedHttpServer() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    if (thread_.joinable()) thread_.join();
  }
  GeneratedHttpServer(const GeneratedHttpServer&) = delete;
  GeneratedHttpServer& operator=(const GeneratedHttpServer&) = delete;

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Body bytes that the socket took, over all connections.
  std::uint64_t bytes_sent() const { return sent_.load(); }

  // Waits (really) until `n` requests arrived, at most `limit`.
  bool await_requests(int n, std::chrono::milliseconds limit = std::chrono::seconds{5}) const {
    std::unique_lock g(mutex_);
    return cv_.wait_for(g, limit, [&] { return requests_ >= n; });
  }
  // Waits (really) until a client went away before its body was complete.
  bool await_hang_up(std::chrono::milliseconds limit = std::chrono::seconds{5}) const {
    std::unique_lock g(mutex_);
    return cv_.wait_for(g, limit, [&] { return hang_ups_ > 0; });
  }

  // An answer head: the status line, the content type, a length when one is given, and a close.
  static std::string head(const std::string& content_type, std::optional<std::uint64_t> length = std::nullopt) {
    std::string h = "HTTP/1.1 200 OK\r\nContent-Type: " + content_type + "\r\n";
    if (length) h += "Content-Length: " + std::to_string(*length) + "\r\n";
    return h + "Connection: close\r\n\r\n";
  }

 private:
  void serve() {
    while (!stopping_) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      timeval tv{0, 50'000};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      handle(c);
      ::close(c);
    }
  }

  // Sends all of `bytes`; false when the client went away (or the server stops).
  bool send_all(int c, const std::string& bytes, bool body) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(c, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        if (stopping_) return false;
        continue;
      }
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
      if (body) sent_ += static_cast<std::uint64_t>(n);
    }
    return true;
  }

  void handle(int c) {
    if (!read_raw_request(c, stopping_)) return;
    {
      std::lock_guard g(mutex_);
      ++requests_;
    }
    cv_.notify_all();
    if (!send_all(c, head_, false)) return;
    std::uint64_t sent = 0;
    while (!stopping_) {
      const std::string piece = body_(sent);
      if (piece.empty()) return;
      if (!send_all(c, piece, true)) {
        if (stopping_) return;
        {
          std::lock_guard g(mutex_);
          ++hang_ups_;
        }
        cv_.notify_all();
        return;
      }
      sent += piece.size();
    }
  }

  std::string head_;
  Body body_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> sent_{0};
  std::thread thread_;
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  int requests_ = 0;
  int hang_ups_ = 0;
};

// A chat-completions server that answers too much, each in its own way.
struct OversizedAnswer {
  std::string name;
  bool streamed = false;  // an event stream rather than one JSON answer
  std::string head;
  GeneratedHttpServer::Body body;
};

// The pieces of `content` bytes of the letter a, 64 KiB at a time, after `prefix` and before
// `suffix`; endless without a length.
inline GeneratedHttpServer::Body letters_between(std::string prefix, std::optional<std::uint64_t> content, std::string suffix) {
  return [prefix = std::move(prefix), content, suffix = std::move(suffix)](std::uint64_t sent) -> std::string {
    constexpr std::uint64_t kPiece = 64 * 1024;
    if (sent == 0) return prefix;
    const std::uint64_t letters = sent - prefix.size();
    if (!content) return std::string(kPiece, 'a');
    if (letters < *content) return std::string(std::min(kPiece, *content - letters), 'a');
    if (letters == *content) return suffix;
    return {};
  };
}

// An endless JSON answer, a JSON answer of 50 MB (with its length announced), an endless event
// stream of short deltas and an event stream of one 50 MB line.
inline std::vector<OversizedAnswer> oversized_answers() {
  constexpr std::uint64_t k50MB = 50'000'000;
  const std::string open_json = R"({"choices":[{"message":{"role":"assistant","content":")";
  const std::string close_json = R"("},"finish_reason":"stop"}]})";
  const std::string open_line = R"(data: {"choices":[{"delta":{"content":")";
  const std::string close_line = "\"}}]}\n\ndata: [DONE]\n\n";
  // Deltas of a few words each: short enough to come by the tens of thousands before the bound,
  // long enough that a sanitizer build parses them in seconds, not minutes.
  const std::string event = "data: {\"choices\":[{\"delta\":{\"content\":\"" + std::string(192, 'a') + "\"}}]}\n\n";
  std::string deltas;
  while (deltas.size() < 64 * 1024) deltas += event;
  return {
      {"endless JSON answer", false, GeneratedHttpServer::head("application/json"), letters_between(open_json, std::nullopt, "")},
      {"50 MB JSON answer", false,
       GeneratedHttpServer::head("application/json", open_json.size() + k50MB + close_json.size()),
       letters_between(open_json, k50MB, close_json)},
      {"endless event stream", true, GeneratedHttpServer::head("text/event-stream"),
       [deltas](std::uint64_t) { return deltas; }},
      {"50 MB single event line", true, GeneratedHttpServer::head("text/event-stream"),
       letters_between(open_line, k50MB, close_line)},
  };
}

}  // namespace pelzan::testsupport
