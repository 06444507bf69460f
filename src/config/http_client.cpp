#include "config/http_client.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>

namespace pelzan::config {

namespace {

struct GlobalInit {
  CURLcode code = CURLE_OK;
};

CURLcode curl_global() {
  static const GlobalInit init = [] { return GlobalInit{curl_global_init(CURL_GLOBAL_DEFAULT)}; }();
  return init.code;
}

bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (std::isalnum(c)) continue;
    if (std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0') continue;
    return false;
  }
  return true;
}

bool has_line_break_or_nul(std::string_view s) {
  for (char c : s) {
    if (c == '\r' || c == '\n' || c == '\0') return true;
  }
  return false;
}

bool has_space_or_control(std::string_view s) {
  for (unsigned char c : s) {
    if (c <= 0x20 || c == 0x7F) return true;
  }
  return false;
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

long clamp_ms(std::chrono::milliseconds ms) {
  if (ms.count() <= 0) return 1;  // 0 would mean "the library default"
  if (ms.count() > LONG_MAX) return LONG_MAX;
  return static_cast<long>(ms.count());
}

HttpError make_error(HttpErrorKind kind, std::string message) {
  HttpError e{kind, message, {}};
  e.description = std::move(message);
  return e;
}

HttpError invalid(std::string message) { return make_error(HttpErrorKind::InvalidRequest, std::move(message)); }

// The sockets of a client's connections, so that a pooled connection can be looked at before
// a request goes out on it. libcurl opens and closes them through the two callbacks below.
struct SocketRegistry {
  struct Entry {
    curl_socket_t fd = CURL_SOCKET_BAD;
    // Carries HTTP/2 (or later): frames of its own may come at any time, and its answers are
    // framed by the protocol, so bytes waiting on it say nothing against it.
    bool multiplexed = false;
  };
  std::mutex mutex;
  std::vector<Entry> open;

  // The open socket whose local address is `ip`:`port`.
  std::optional<Entry> find(const char* ip, int port) {
    if (ip == nullptr) return std::nullopt;
    in6_addr want6{};
    in_addr want4{};
    const bool v4 = ::inet_pton(AF_INET, ip, &want4) == 1;
    if (!v4 && ::inet_pton(AF_INET6, ip, &want6) != 1) return std::nullopt;
    std::lock_guard g(mutex);
    for (const Entry& e : open) {
      sockaddr_storage local{};
      socklen_t len = sizeof local;
      if (::getsockname(e.fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) continue;
      if (v4 && local.ss_family == AF_INET) {
        const auto& a = reinterpret_cast<const sockaddr_in&>(local);
        if (ntohs(a.sin_port) == port && a.sin_addr.s_addr == want4.s_addr) return e;
      } else if (!v4 && local.ss_family == AF_INET6) {
        const auto& a = reinterpret_cast<const sockaddr_in6&>(local);
        if (ntohs(a.sin6_port) == port && std::memcmp(&a.sin6_addr, &want6, sizeof want6) == 0) return e;
      }
    }
    return std::nullopt;
  }
  void mark_multiplexed(curl_socket_t fd) {
    std::lock_guard g(mutex);
    for (Entry& e : open)
      if (e.fd == fd) e.multiplexed = true;
  }
};

// The state of one transfer, reached from the libcurl callbacks.
struct Transfer {
  const HttpRequest& request;
  CURL* easy = nullptr;
  SocketRegistry* sockets = nullptr;
  curl_socket_t socket = CURL_SOCKET_BAD;  // of the connection chosen for it
  HttpResponse response;
  bool head_delivered = false;
  std::size_t body_bytes = 0;
  std::optional<HttpErrorKind> stopped;
  // The request went out on a pooled connection rather than a new one.
  bool reused = false;
  // That pooled connection held bytes before the request was sent: what is left of an earlier
  // answer that ran past its framing. The transfer stops before sending anything.
  bool stale = false;
  // A status line arrived.
  bool status_seen = false;
  // The method may be sent again without changing more than sending it once does.
  bool repeatable = false;
  // Requests libcurl went on to send for this transfer (a followed redirect, or its own new try
  // of a request whose reused connection closed before any answer), and whether any answer byte
  // came since the last one went out.
  int sends = 0;
  bool answer_began = false;
  // libcurl was about to send the request again after its connection closed unanswered; it was
  // not, as the method is not safe to repeat.
  bool resend_refused = false;

  // Runs the head callback once, before the first body byte or at the end.
  bool deliver_head() {
    if (head_delivered) return true;
    head_delivered = true;
    if (easy != nullptr) {
      long code = 0;
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
      response.status = code;
    }
    if (request.on_head && !request.on_head(response)) {
      stopped = HttpErrorKind::Stopped;
      return false;
    }
    return true;
  }
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  t->answer_began = true;
  if (line.starts_with("HTTP/")) {
    // A new response begins (an interim answer or a followed redirect came before it).
    t->status_seen = true;
    if ((line.starts_with("HTTP/2") || line.starts_with("HTTP/3")) && t->socket != CURL_SOCKET_BAD) {
      t->sockets->mark_multiplexed(t->socket);
    }
    t->response.headers.clear();
    return n;
  }
  const auto colon = line.find(':');
  if (colon != std::string_view::npos && colon > 0) {
    t->response.headers.push_back(
        HttpHeader{std::string(trim_ows(line.substr(0, colon))), std::string(trim_ows(line.substr(colon + 1)))});
  }
  return n;
}

std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  t->answer_began = true;
  if (!t->deliver_head()) return 0;
  t->body_bytes += n;
  if (t->request.max_body_bytes && t->body_bytes > *t->request.max_body_bytes) {
    t->stopped = HttpErrorKind::TooLarge;
    return 0;
  }
  if (t->request.on_body) {
    if (!t->request.on_body(std::string_view(data, n))) {
      t->stopped = HttpErrorKind::Stopped;
      return 0;
    }
  } else {
    t->response.body.append(data, n);
  }
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->request.cancel.cancelled() ? 1 : 0;
}

curl_socket_t on_open_socket(void* user, curlsocktype, curl_sockaddr* address) {
  auto* registry = static_cast<SocketRegistry*>(user);
  // Close-on-exec: a program the application starts (an installer, a tool) inherits no connection.
  const curl_socket_t fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd == CURL_SOCKET_BAD) return fd;
  std::lock_guard g(registry->mutex);
  registry->open.push_back({fd});
  return fd;
}

int on_close_socket(void* user, curl_socket_t fd) {
  auto* registry = static_cast<SocketRegistry*>(user);
  {
    std::lock_guard g(registry->mutex);
    std::erase_if(registry->open, [fd](const SocketRegistry::Entry& e) { return e.fd == fd; });
  }
  return ::close(fd);
}

// Runs once the connection of a transfer is chosen, before anything is sent on it. An idle
// pooled HTTP/1 connection that holds unread bytes (or the peer's close) misbehaved: its last
// answer did not end where its framing said. Nothing is sent on it; the transfer stops, libcurl
// closes that connection and the request goes out again on a new one.
//
// It runs again before every later request of the transfer. When libcurl sends a request once
// more because its reused connection closed before any byte of an answer came, the server may
// have read it and acted on it: a method that is not safe to repeat is not sent again, and the
// transfer ends as an answer that never came.
int on_prerequest(void* user, char*, char* local_ip, int, int local_port) {
  auto* t = static_cast<Transfer*>(user);
  if (t->sends > 0 && !t->answer_began && !t->repeatable) {
    t->resend_refused = true;
    return CURL_PREREQFUNC_ABORT;
  }
  long connects = 0;
  curl_easy_getinfo(t->easy, CURLINFO_NUM_CONNECTS, &connects);
  t->reused = connects == 0;
  const std::optional<SocketRegistry::Entry> entry =
      t->sockets == nullptr ? std::nullopt : t->sockets->find(local_ip, local_port);
  if (entry) {
    t->socket = entry->fd;
    pollfd p{entry->fd, POLLIN, 0};
    if (t->reused && !entry->multiplexed && ::poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      t->stale = true;
      return CURL_PREREQFUNC_ABORT;
    }
  }
  ++t->sends;
  t->answer_began = false;
  return CURL_PREREQFUNC_OK;
}

// Methods that change nothing on the server by being sent twice (GET, HEAD, OPTIONS): only
// these are sent again once a request may have reached the server.
bool safe_to_repeat(std::string_view method) { return method == "GET" || method == "HEAD" || method == "OPTIONS"; }

HttpErrorKind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT: return HttpErrorKind::Timeout;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT: return HttpErrorKind::Connect;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_CRL_BADFILE: return HttpErrorKind::Tls;
    case CURLE_ABORTED_BY_CALLBACK: return HttpErrorKind::Cancelled;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT: return HttpErrorKind::InvalidRequest;
    default: return HttpErrorKind::Transport;
  }
}

template <class T, void (*Free)(T*)>
struct Owned {
  T* p = nullptr;
  ~Owned() {
    if (p != nullptr) Free(p);
  }
};

void free_easy(CURL* e) { curl_easy_cleanup(e); }
void free_slist(curl_slist* l) { curl_slist_free_all(l); }

// Lets a cancellation on another thread wake the transfer's poll at once.
struct Waker {
  std::mutex mutex;
  CURLM* multi = nullptr;
  void wake() {
    std::lock_guard g(mutex);
    if (multi != nullptr) curl_multi_wakeup(multi);
  }
  void detach() {
    std::lock_guard g(mutex);
    multi = nullptr;
  }
};

}  // namespace

std::optional<std::string> HttpResponseHead::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (ieq(h.name, name)) return h.value;
  }
  return std::nullopt;
}

struct HttpClient::Impl {
  HttpClientOptions options;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  // The connections' sockets; the share's clean-up below closes the pooled ones through it.
  SocketRegistry sockets;

  ~Impl() {
    if (share != nullptr) curl_share_cleanup(share);
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->locks[static_cast<std::size_t>(data)].unlock();
  }
};

std::expected<HttpClient, std::string> HttpClient::build(HttpClientOptions options) {
  if (CURLcode code = curl_global(); code != CURLE_OK) {
    return std::unexpected(std::string("HTTP client set-up failed: ") + curl_easy_strerror(code));
  }
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if (info == nullptr || (info->features & CURL_VERSION_SSL) == 0) {
    return std::unexpected(std::string("HTTP client set-up failed: no TLS support"));
  }
  auto impl = std::make_shared<Impl>();
  impl->options = std::move(options);
  impl->share = curl_share_init();
  if (impl->share == nullptr) return std::unexpected(std::string("HTTP client set-up failed: connection cache"));
  CURLSHcode sc = curl_share_setopt(impl->share, CURLSHOPT_LOCKFUNC, &Impl::lock);
  if (sc == CURLSHE_OK) sc = curl_share_setopt(impl->share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
  if (sc == CURLSHE_OK) sc = curl_share_setopt(impl->share, CURLSHOPT_USERDATA, impl.get());
  for (curl_lock_data d : {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION}) {
    if (sc == CURLSHE_OK) sc = curl_share_setopt(impl->share, CURLSHOPT_SHARE, d);
  }
  if (sc != CURLSHE_OK) {
    return std::unexpected(std::string("HTTP client set-up failed: ") + curl_share_strerror(sc));
  }
  return HttpClient(std::move(impl));
}

const HttpClientOptions& HttpClient::options() const { return impl_->options; }

namespace {

// What one attempt of a request ended with.
struct Attempt {
  CURLcode result = CURLE_OK;
  std::array<char, CURL_ERROR_SIZE> errbuf{};
};

// One attempt of `t.request` on its own easy and multi handle, sharing the client's connection
// cache; `fresh`: on a new connection, whatever the cache holds. An attempt that ends in an
// error, a stop or a cancel leaves its connection closed (libcurl closes a connection whose
// transfer did not complete), so what is left of a broken answer never reaches a later request.
Attempt perform(const HttpClientOptions& opt, CURLSH* share, Transfer& t, curl_slist* headers, bool fresh,
                std::optional<std::chrono::milliseconds> timeout) {
  const HttpRequest& request = t.request;
  Attempt a;
  Owned<CURL, free_easy> easy{curl_easy_init()};
  if (easy.p == nullptr) {
    a.result = CURLE_OUT_OF_MEMORY;
    std::snprintf(a.errbuf.data(), a.errbuf.size(), "cannot create transfer");
    return a;
  }
  CURL* e = easy.p;
  t.easy = e;

  const RedirectPolicy redirects = request.redirects.value_or(opt.redirects);
  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(e, CURLOPT_SHARE, share);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, a.errbuf.data());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  if (!opt.user_agent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, opt.user_agent.c_str());
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, redirects == RedirectPolicy::Follow ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, opt.max_redirects);
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(opt.pool_idle_timeout.count()));
  curl_easy_setopt(e, CURLOPT_TCP_NODELAY, opt.tcp_nodelay ? 1L : 0L);
  if (fresh) curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
  if (opt.ca_file) curl_easy_setopt(e, CURLOPT_CAINFO, opt.ca_file->c_str());
  if (opt.no_proxy) {
    // No proxy at all: neither a configured one nor the *_proxy environment variables.
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  }
  if (opt.tcp_keepalive) {
    const long secs = static_cast<long>(opt.tcp_keepalive->count());
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, secs);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, secs);
  }
  if (timeout) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, clamp_ms(*timeout));
  if (auto connect = request.connect_timeout ? request.connect_timeout : opt.connect_timeout) {
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, clamp_ms(*connect));
  }
  if (opt.read_timeout) {
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, std::max<long>(1, static_cast<long>(opt.read_timeout->count())));
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);

  if (request.method == "GET" && request.body.empty()) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    if (!request.body.empty() || request.method == "POST") {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.body.data());
    }
    if (request.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &on_open_socket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, t.sockets);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &on_close_socket);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, t.sockets);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &on_prerequest);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, &t);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_write);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);

  // A multi handle of its own per transfer, so that a cancellation can wake the wait.
  CURLM* multi = curl_multi_init();
  if (multi == nullptr) {
    a.result = CURLE_OUT_OF_MEMORY;
    std::snprintf(a.errbuf.data(), a.errbuf.size(), "cannot create transfer");
    return a;
  }
  auto waker = std::make_shared<Waker>();
  waker->multi = multi;
  curl_multi_add_handle(multi, e);
  request.cancel.on_cancel([waker] { waker->wake(); });

  bool finished = false;
  while (!finished) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      a.result = CURLE_SEND_ERROR;
      std::snprintf(a.errbuf.data(), a.errbuf.size(), "%s", curl_multi_strerror(mc));
      break;
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        a.result = msg->data.result;
        finished = true;
      }
    }
    if (finished) break;
    if (request.cancel.cancelled()) {
      a.result = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  waker->detach();
  // Removing an unfinished transfer (a cancel) closes its connection.
  curl_multi_remove_handle(multi, e);
  curl_multi_cleanup(multi);

  if (a.result == CURLE_OK) {
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &t.response.status);
    char* effective = nullptr;
    if (curl_easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective != nullptr) {
      t.response.effective_url = effective;
    }
  }
  t.easy = nullptr;
  return a;
}

// What a failed attempt met of an earlier answer on a pooled connection, before the receiver
// saw anything.
enum class Leftovers {
  None,
  // The connection held bytes before the request went out: nothing was sent.
  BeforeSending,
  // The bytes that came first were no HTTP answer at all (the rest of an answer that ran past
  // its Content-Length): the request was written, and the server may have acted on it.
  AfterSending,
};

Leftovers met_leftovers(const Transfer& t, CURLcode result) {
  if (t.head_delivered || t.body_bytes > 0) return Leftovers::None;
  if (t.stale) return Leftovers::BeforeSending;
  if (t.reused && !t.status_seen && (result == CURLE_UNSUPPORTED_PROTOCOL || result == CURLE_WEIRD_SERVER_REPLY)) {
    return Leftovers::AfterSending;
  }
  return Leftovers::None;
}

// The error of an answer that broke on what an earlier answer left behind, or that never came
// on a connection closed after the request: libcurl's own texts for both.
HttpError broken_answer(CURLcode code, const char* detail) {
  std::string description = curl_easy_strerror(code);
  std::string message = description;
  if (detail != nullptr && detail[0] != '\0') message += std::string(": ") + detail;
  return HttpError{HttpErrorKind::Transport, std::move(message), std::move(description)};
}

}  // namespace

std::expected<HttpResponse, HttpError> HttpClient::send(const HttpRequest& request) const {
  const HttpClientOptions& opt = impl_->options;
  if (!is_token(request.method)) return std::unexpected(invalid("invalid HTTP method"));
  if (request.url.empty() || has_space_or_control(request.url)) return std::unexpected(invalid("invalid URL"));
  bool has_content_type = false;
  for (const auto& h : request.headers) {
    if (!is_token(h.name) || has_line_break_or_nul(h.value)) {
      return std::unexpected(invalid("invalid header: " + (is_token(h.name) ? h.name : std::string("(name)"))));
    }
    if (ieq(h.name, "Content-Type")) has_content_type = true;
  }
  if (request.cancel.cancelled()) return std::unexpected(make_error(HttpErrorKind::Cancelled, "request cancelled"));

  Owned<curl_slist, free_slist> headers;
  auto add_header = [&](const std::string& line) { headers.p = curl_slist_append(headers.p, line.c_str()); };
  for (const auto& h : request.headers) {
    // "Name;" sends a header with an empty value; "Name:" would remove it.
    add_header(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  }
  add_header("Expect:");
  if (!request.body.empty() && !has_content_type) add_header("Content-Type:");

  const auto started = std::chrono::steady_clock::now();
  const std::optional<std::chrono::milliseconds> timeout = request.timeout ? request.timeout : opt.timeout;
  const bool repeatable = safe_to_repeat(request.method);
  std::optional<Transfer> t;
  t.emplace(request, nullptr, &impl_->sockets);
  t->repeatable = repeatable;
  Attempt attempt = perform(opt, impl_->share, *t, headers.p, false, timeout);
  const Leftovers leftovers = attempt.result == CURLE_OK ? Leftovers::None : met_leftovers(*t, attempt.result);
  if (leftovers == Leftovers::AfterSending && !repeatable && !request.cancel.cancelled()) {
    // The request reached the server, which may have acted on it: it is not sent again.
    return std::unexpected(broken_answer(CURLE_WEIRD_SERVER_REPLY, attempt.errbuf.data()));
  }
  if (leftovers != Leftovers::None && !request.cancel.cancelled()) {
    // The second attempt keeps the request's deadline: it gets what the first one left of it.
    std::optional<std::chrono::milliseconds> left = timeout;
    if (timeout) {
      left = *timeout - std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    }
    t.emplace(request, nullptr, &impl_->sockets);
    t->repeatable = repeatable;
    attempt = perform(opt, impl_->share, *t, headers.p, true, left);
  }

  if (attempt.result != CURLE_OK) {
    const char* errbuf = attempt.errbuf.data();
    if (t->resend_refused && !request.cancel.cancelled()) {
      return std::unexpected(broken_answer(CURLE_GOT_NOTHING, nullptr));
    }
    HttpErrorKind kind = kind_of(attempt.result);
    if (t->stopped) kind = *t->stopped;
    if (kind == HttpErrorKind::Cancelled || request.cancel.cancelled()) {
      return std::unexpected(make_error(HttpErrorKind::Cancelled, "request cancelled"));
    }
    std::string message = curl_easy_strerror(attempt.result);
    if (kind == HttpErrorKind::Stopped) message = "stopped by the receiver";
    if (kind == HttpErrorKind::TooLarge) message = "response body too large";
    std::string description = message;
    if (errbuf[0] != '\0' && kind != HttpErrorKind::Stopped && kind != HttpErrorKind::TooLarge) {
      message += ": ";
      message += errbuf;
    }
    return std::unexpected(HttpError{kind, std::move(message), std::move(description)});
  }
  t->deliver_head();
  return std::move(t->response);
}

std::optional<std::string_view> http_status_reason(long status) {
  struct Reason {
    long code;
    std::string_view text;
  };
  static constexpr Reason kReasons[] = {
      {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {103, "Early Hints"},
      {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non Authoritative Information"}, {204, "No Content"},
      {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"}, {208, "Already Reported"},
      {226, "IM Used"}, {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
      {304, "Not Modified"}, {305, "Use Proxy"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
      {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"}, {404, "Not Found"},
      {405, "Method Not Allowed"}, {406, "Not Acceptable"}, {407, "Proxy Authentication Required"},
      {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"}, {411, "Length Required"},
      {412, "Precondition Failed"}, {413, "Payload Too Large"}, {414, "URI Too Long"},
      {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"}, {417, "Expectation Failed"},
      {418, "I'm a teapot"}, {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"},
      {424, "Failed Dependency"}, {426, "Upgrade Required"}, {428, "Precondition Required"},
      {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"}, {503, "Service Unavailable"},
      {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"}, {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"}, {508, "Loop Detected"}, {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  for (const auto& r : kReasons)
    if (r.code == status) return r.text;
  return std::nullopt;
}

std::string http_status_text(long status) {
  return std::to_string(status) + " " + std::string(http_status_reason(status).value_or("<unknown status code>"));
}

HttpClientOptions shared_client_options() {
  HttpClientOptions o;
  o.user_agent = std::string(kCloudUserAgent);
  o.redirects = RedirectPolicy::None;
  o.pool_idle_timeout = std::chrono::seconds(90);
  o.tcp_nodelay = true;
  // libcurl offers no HTTP/2 pings on idle pooled connections; TCP keep-alive probes at the
  // same interval keep an idle connection to the cloud service open between dictations.
  o.tcp_keepalive = std::chrono::seconds(30);
  return o;
}

std::expected<HttpClient, std::string> http_client() {
  static BuildOnce<std::expected<HttpClient, std::string>> shared;
  return shared.get([] { return HttpClient::build(shared_client_options()); });
}

}  // namespace pelzan::config
