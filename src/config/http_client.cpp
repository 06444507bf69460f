#include "config/http_client.hpp"

#include <curl/curl.h>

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

// The state of one transfer, reached from the libcurl callbacks.
struct Transfer {
  const HttpRequest& request;
  CURL* easy = nullptr;
  HttpResponse response;
  bool head_delivered = false;
  std::size_t body_bytes = 0;
  std::optional<HttpErrorKind> stopped;

  // Runs the head callback once, before the first body byte or at the end.
  bool deliver_head() {
    if (head_delivered) return true;
    head_delivered = true;
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    response.status = code;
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
  if (line.starts_with("HTTP/")) {
    // A new response begins (an interim answer or a followed redirect came before it).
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

  Owned<CURL, free_easy> easy{curl_easy_init()};
  if (easy.p == nullptr) return std::unexpected(make_error(HttpErrorKind::Transport, "cannot create transfer"));
  CURL* e = easy.p;

  Transfer t{request};
  t.easy = e;
  char errbuf[CURL_ERROR_SIZE] = {0};

  const RedirectPolicy redirects = request.redirects.value_or(opt.redirects);
  Owned<curl_slist, free_slist> headers;
  auto add_header = [&](const std::string& line) { headers.p = curl_slist_append(headers.p, line.c_str()); };
  for (const auto& h : request.headers) {
    // "Name;" sends a header with an empty value; "Name:" would remove it.
    add_header(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  }
  add_header("Expect:");
  if (!request.body.empty() && !has_content_type) add_header("Content-Type:");

  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(e, CURLOPT_SHARE, impl_->share);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  if (!opt.user_agent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, opt.user_agent.c_str());
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, redirects == RedirectPolicy::Follow ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, opt.max_redirects);
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(opt.pool_idle_timeout.count()));
  curl_easy_setopt(e, CURLOPT_TCP_NODELAY, opt.tcp_nodelay ? 1L : 0L);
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
  if (auto timeout = request.timeout ? request.timeout : opt.timeout) {
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, clamp_ms(*timeout));
  }
  if (auto timeout = request.connect_timeout ? request.connect_timeout : opt.connect_timeout) {
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, clamp_ms(*timeout));
  }
  if (opt.read_timeout) {
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, std::max<long>(1, static_cast<long>(opt.read_timeout->count())));
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.p);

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

  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_write);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);

  // A multi handle of its own per transfer, so that a cancellation can wake the wait.
  CURLM* multi = curl_multi_init();
  if (multi == nullptr) return std::unexpected(make_error(HttpErrorKind::Transport, "cannot create transfer"));
  auto waker = std::make_shared<Waker>();
  waker->multi = multi;
  curl_multi_add_handle(multi, e);
  request.cancel.on_cancel([waker] { waker->wake(); });

  CURLcode result = CURLE_OK;
  bool finished = false;
  while (!finished) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      result = CURLE_SEND_ERROR;
      std::snprintf(errbuf, sizeof errbuf, "%s", curl_multi_strerror(mc));
      break;
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        result = msg->data.result;
        finished = true;
      }
    }
    if (finished) break;
    if (request.cancel.cancelled()) {
      result = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  waker->detach();
  curl_multi_remove_handle(multi, e);
  curl_multi_cleanup(multi);

  if (result != CURLE_OK) {
    HttpErrorKind kind = kind_of(result);
    if (t.stopped) kind = *t.stopped;
    if (kind == HttpErrorKind::Cancelled || request.cancel.cancelled()) {
      return std::unexpected(make_error(HttpErrorKind::Cancelled, "request cancelled"));
    }
    std::string message = curl_easy_strerror(result);
    if (kind == HttpErrorKind::Stopped) message = "stopped by the receiver";
    if (kind == HttpErrorKind::TooLarge) message = "response body too large";
    std::string description = message;
    if (errbuf[0] != '\0' && kind != HttpErrorKind::Stopped && kind != HttpErrorKind::TooLarge) {
      message += ": ";
      message += errbuf;
    }
    return std::unexpected(HttpError{kind, std::move(message), std::move(description)});
  }

  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &t.response.status);
  char* effective = nullptr;
  if (curl_easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective != nullptr) {
    t.response.effective_url = effective;
  }
  t.deliver_head();
  return std::move(t.response);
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
