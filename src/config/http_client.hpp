// HTTP over libcurl: a small request/response API that any module can use, and the one
// shared client of the cloud service (http_client()).
//
// A Client is a cheap handle: copies share one connection cache (connections, DNS answers
// and TLS sessions are reused across requests and threads). send() blocks the calling thread
// until the response is complete, the request times out, the cancel token fires or a
// streaming callback asks to stop; it may be called from many threads at once. A request reads
// at most kMaxReplyBytes of body unless it lifts that bound.
//
// A connection is reused only after an answer that ended where its framing said: one that broke
// it (a bad chunk, a body cut short, bytes past its Content-Length) or that was stopped early
// (the bound, a deadline, a cancel, the receiver) is closed. A pooled HTTP/1 connection that
// holds bytes nobody asked for is not used, and a request that met such leftovers before its
// answer began goes out once more, on a new connection, within its own deadline: any request
// when nothing of it was sent yet, and after it was sent only a method safe to repeat (GET,
// HEAD, OPTIONS). Any other request that met leftovers after it was sent fails ("Weird server
// reply"), and so does one whose reused connection closed after it was sent, before any answer
// ("Server returned nothing (no headers, no data)"), where libcurl by itself would send it
// again: the server may have acted on it.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancel.hpp"

namespace pelzan::config {

struct HttpHeader {
  std::string name;
  std::string value;
};

enum class RedirectPolicy {
  None,    // a 3xx answer is handed back as the response
  Follow,  // followed (http and https only), up to max_redirects
};

// Status line and headers of the final response.
struct HttpResponseHead {
  long status = 0;
  std::vector<HttpHeader> headers;
  // The first header of that name, compared without letter case.
  std::optional<std::string> header(std::string_view name) const;
};

// The greatest reply body that the program takes in from an outside service, in bytes (8 MiB):
// every request stops reading past it unless it says otherwise (HttpRequest::max_body_bytes).
inline constexpr std::size_t kMaxReplyBytes = 8'388'608;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<HttpHeader> headers;
  std::string body;
  // Whole-request and connect time-outs; nothing: the client's setting.
  std::optional<std::chrono::milliseconds> timeout;
  std::optional<std::chrono::milliseconds> connect_timeout;
  // Overrides the client's redirect policy for this request.
  std::optional<RedirectPolicy> redirects;
  // Fires at any time during the request; the transfer stops at once.
  core::CancelToken cancel;
  // Streaming: on_head runs once with the final status and headers before the first body
  // chunk; on_body receives the body chunk by chunk (the response then holds no body).
  // Either answers false to stop the transfer (HttpErrorKind::Stopped).
  std::function<bool(const HttpResponseHead&)> on_head;
  std::function<bool(std::string_view chunk)> on_body;
  // Stops the transfer once the body passes this many bytes (HttpErrorKind::TooLarge), streamed
  // bodies included. Nothing: no limit, only for a body streamed into a file that keeps limits
  // of its own (a model download, the updater's bundle).
  std::optional<std::size_t> max_body_bytes = kMaxReplyBytes;
};

struct HttpResponse : HttpResponseHead {
  std::string body;
  std::string effective_url;
};

enum class HttpErrorKind {
  InvalidRequest,  // bad method, header or URL; nothing was sent
  Cancelled,       // the cancel token fired
  Timeout,
  Connect,         // name resolution or connection failed
  Tls,
  Stopped,         // a streaming callback answered false
  TooLarge,
  Transport,       // anything else the transfer reported
};

struct HttpError {
  HttpErrorKind kind = HttpErrorKind::Transport;
  std::string message;
  // The failure alone, without the host, port or URL that `message` may name: libcurl's
  // curl_easy_strerror text ("Couldn't connect to server", "Timeout was reached"), or the
  // client's own text where libcurl had no part in it ("request cancelled", "invalid URL").
  std::string description;
};

struct HttpClientOptions {
  std::string user_agent;
  RedirectPolicy redirects = RedirectPolicy::Follow;
  long max_redirects = 10;
  // Idle pooled connections older than this are not reused (closed).
  std::chrono::seconds pool_idle_timeout{90};
  bool tcp_nodelay = true;
  // TCP keep-alive probes on open connections, idle ones included; nothing: off.
  std::optional<std::chrono::seconds> tcp_keepalive;
  // Default time-outs of requests; nothing: no overall limit, the library's connect limit.
  std::optional<std::chrono::milliseconds> timeout;
  std::optional<std::chrono::milliseconds> connect_timeout;
  // The longest wait for the answer's head or the next piece of its body (libcurl's low-speed
  // limit: below 1 byte per second for this long ends the transfer as a time-out); nothing:
  // no such limit.
  std::optional<std::chrono::seconds> read_timeout;
  // Every proxy off, the proxy environment variables (http_proxy, HTTPS_PROXY, …) included.
  bool no_proxy = false;
  // The certificates (a PEM file) that HTTPS servers are checked against instead of the
  // system's; nothing: the system's. Certificates and host names are always checked.
  std::optional<std::string> ca_file;
};

class HttpClient {
 public:
  static std::expected<HttpClient, std::string> build(HttpClientOptions options);

  std::expected<HttpResponse, HttpError> send(const HttpRequest& request) const;

  const HttpClientOptions& options() const;
  // Copies of one client compare equal.
  friend bool operator==(const HttpClient& a, const HttpClient& b) { return a.impl_ == b.impl_; }

  struct Impl;

 private:
  explicit HttpClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// The standard reason phrase of an HTTP status ("Not Found" for 404); nothing for a code
// without one.
std::optional<std::string_view> http_status_reason(long status);
// The status as it is written in error texts: "404 Not Found", "599 <unknown status code>".
std::string http_status_text(long status);

// The user agent of every request to the cloud service.
inline constexpr std::string_view kCloudUserAgent = "pelzan-desktop/0.2.55";

// The settings of the shared client: the cloud user agent, no redirects followed, idle
// connections closed after 90 s, TCP no-delay, keep-alive probes every 30 s, no time-outs.
HttpClientOptions shared_client_options();

// The shared client of the cloud service, built on the first call; every later call on any
// thread answers the same client, or the same build error (building is not retried).
std::expected<HttpClient, std::string> http_client();

// A value built once on first use: concurrent first callers wait for the one build and all
// receive its result, failures included.
template <class T>
class BuildOnce {
 public:
  template <class F>
  const T& get(F&& build) {
    std::call_once(once_, [&] { value_.emplace(std::forward<F>(build)()); });
    return *value_;
  }

 private:
  std::once_flag once_;
  std::optional<T> value_;
};

}  // namespace pelzan::config
