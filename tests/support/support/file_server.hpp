// A scripted file server on 127.0.0.1 (cpp-httplib) for download tests: each path answers a
// body with or without Content-Length, in pieces, optionally slowly, cut off (the connection
// dropped after some bytes, for the first N requests), stalled until the server stops, as an
// error status or as a redirect; "Range: bytes=N-" is honoured. Every request is recorded with
// its headers. Unknown paths answer 404.
#pragma once

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/scripted_http_server.hpp"

namespace pelzan::testsupport {

struct ServedFile {
  std::string body;
  int status = 200;
  std::string content_type = "application/octet-stream";
  bool send_length = true;  // false: chunked, no Content-Length
  std::size_t piece = 16 * 1024;
  // Explicit piece sizes from the start of the body (the rest goes in `piece`-sized pieces).
  std::vector<std::size_t> pieces;
  std::chrono::milliseconds delay{0};  // before each piece
  // Called before each piece but the first with the piece's offset: a test that needs each
  // piece to reach the client apart waits there until the client has taken in the ones before.
  std::function<void(std::size_t offset)> before_piece;
  // The connection is closed after this many body bytes, for the first `drop_times` requests
  // (-1: for every request).
  std::optional<std::size_t> drop_after;
  int drop_times = -1;
  // The answer stops after this many body bytes and sends nothing more until the server stops.
  std::optional<std::size_t> stall_after;
  std::optional<std::string> redirect_to;  // a 302 to this location
};

class FileServer : public LoopbackHttpServer {
 public:
  // With `tls`, an HTTPS server with that certificate.
  explicit FileServer(const TlsFiles* tls = nullptr) : LoopbackHttpServer(tls) {
    route("GET", R"(.*)");
    start([this](const RecordedRequest&, const httplib::Request& req, httplib::Response& res) { answer(req, res); });
  }
  ~FileServer() override {
    {
      std::lock_guard g(state_->mutex);
      state_->stopping = true;
      state_->cv.notify_all();
    }
    stop();
  }

  void serve(const std::string& path, ServedFile file) {
    std::lock_guard g(state_->mutex);
    files_[path] = std::make_shared<ServedFile>(std::move(file));
  }
  std::string url(const std::string& path) const { return base() + path; }

  // Waits until `count` answers stalled (sent their bytes and wait).
  bool wait_stalled(int count = 1, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock g(state_->mutex);
    return state_->cv.wait_for(g, timeout, [&] { return state_->stalled >= count; });
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    bool stopping = false;
    int stalled = 0;
  };

  void answer(const httplib::Request& req, httplib::Response& res) {
    std::shared_ptr<ServedFile> file;
    bool drop = false;
    {
      std::lock_guard g(state_->mutex);
      auto it = files_.find(req.path);
      if (it != files_.end()) {
        file = it->second;
        int& dropped = drops_[req.path];
        if (file->drop_after && (file->drop_times < 0 || dropped < file->drop_times)) {
          drop = true;
          ++dropped;
        }
      }
    }
    if (!file) {
      res.status = 404;
      res.set_content("<html><body>not found</body></html>", "text/html");
      return;
    }
    if (file->redirect_to) {
      res.set_redirect(*file->redirect_to, 302);
      return;
    }
    res.status = file->status;
    std::size_t start = 0;
    const std::string range = req.get_header_value("Range");
    if (file->status == 200 && range.starts_with("bytes=") && range.ends_with("-")) {
      start = std::min<std::size_t>(std::stoul(range.substr(6)), file->body.size());
      res.status = 206;
      res.set_header("Content-Range", "bytes " + std::to_string(start) + "-" + std::to_string(file->body.size() - 1) + "/" +
                                          std::to_string(file->body.size()));
    }
    auto state = state_;
    const std::optional<std::size_t> cut = drop ? file->drop_after : std::nullopt;
    // Sends the piece at `offset` (relative to `start`); false ends the connection.
    auto send = [file, state, start, cut](std::size_t offset, httplib::DataSink& sink) {
      const std::size_t size = file->body.size() - start;
      if (file->before_piece && offset > 0) file->before_piece(offset);
      if (file->delay.count() > 0) std::this_thread::sleep_for(file->delay);
      if (cut && offset >= *cut) return false;
      if (file->stall_after && offset >= *file->stall_after) {
        std::unique_lock g(state->mutex);
        ++state->stalled;
        state->cv.notify_all();
        state->cv.wait(g, [&] { return state->stopping; });
        return false;
      }
      std::size_t n = file->piece;
      for (std::size_t i = 0, at = 0; i < file->pieces.size(); at += file->pieces[i], ++i) {
        if (offset < at + file->pieces[i]) {
          n = at + file->pieces[i] - offset;
          break;
        }
      }
      n = std::min(n, size - offset);
      if (cut) n = std::min(n, *cut - offset);
      if (file->stall_after) n = std::min(n, *file->stall_after - offset);
      return sink.write(file->body.data() + start + offset, n);
    };
    if (file->send_length) {
      res.set_content_provider(file->body.size() - start, file->content_type,
                               [send](std::size_t offset, std::size_t, httplib::DataSink& sink) { return send(offset, sink); });
    } else {
      res.set_chunked_content_provider(file->content_type, [send, file, start](std::size_t offset, httplib::DataSink& sink) {
        if (offset >= file->body.size() - start) {
          sink.done();
          return true;
        }
        return send(offset, sink);
      });
    }
  }

  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::map<std::string, std::shared_ptr<ServedFile>> files_;
  std::map<std::string, int> drops_;
};

}  // namespace pelzan::testsupport
