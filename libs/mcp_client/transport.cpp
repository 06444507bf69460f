#include "mcp_client/transport.hpp"

#include <unicode/ucnv.h>

#include <limits>
#include <vector>

#include "core/json/nesting.hpp"
#include "text/text.hpp"

namespace pelzan::mcp {

namespace {

using njson = nlohmann::json;

std::string serialise(const njson& message) {
  // Invalid UTF-8 in a caller's text is replaced rather than thrown about.
  return message.dump(-1, ' ', false, njson::error_handler_t::replace);
}

std::optional<std::string> usable_header(const config::HttpResponseHead& head, std::string_view name) {
  auto value = head.header(name);
  if (!value || !is_usable_header_value(*value)) return std::nullopt;
  return value;
}

// The charset parameter of a content type, lower-cased, or empty.
std::string charset_of(std::string_view content_type) {
  const std::string lower = text::ascii_lower(content_type);
  std::size_t at = 0;
  while ((at = lower.find(';', at)) != std::string::npos) {
    ++at;
    std::string_view param = text::trim(std::string_view(lower).substr(at));
    const auto end = param.find(';');
    param = text::trim(param.substr(0, end));
    if (param.starts_with("charset=")) {
      std::string_view value = text::trim(param.substr(8));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return std::string(value);
    }
  }
  return {};
}

// The body decoded by the named charset (UTF-8 when none or an unknown one is named), each
// undecodable byte replaced.
std::string decode_body(std::string_view body, const std::string& charset) {
  if (charset.empty() || charset == "utf-8" || charset == "utf8" || body.empty()) return decode_utf8_lossy(body);
  UErrorCode status = U_ZERO_ERROR;
  UConverter* from = ucnv_open(charset.c_str(), &status);
  if (U_FAILURE(status) || from == nullptr) return decode_utf8_lossy(body);
  std::vector<UChar> wide(body.size() * 2 + 16);
  status = U_ZERO_ERROR;
  const int32_t wide_len = ucnv_toUChars(from, wide.data(), static_cast<int32_t>(wide.size()), body.data(),
                                         static_cast<int32_t>(body.size()), &status);
  ucnv_close(from);
  if (U_FAILURE(status)) return decode_utf8_lossy(body);
  UConverter* to = ucnv_open("UTF-8", &status);
  if (U_FAILURE(status) || to == nullptr) return decode_utf8_lossy(body);
  std::string out(static_cast<std::size_t>(wide_len) * 3 + 16, '\0');
  const int32_t out_len =
      ucnv_fromUChars(to, out.data(), static_cast<int32_t>(out.size()), wide.data(), wide_len, &status);
  ucnv_close(to);
  if (U_FAILURE(status)) return decode_utf8_lossy(body);
  out.resize(static_cast<std::size_t>(out_len));
  return decode_utf8_lossy(out);
}

bool is_expected_id(const njson& id, std::uint64_t expected) {
  if (id.is_number_unsigned()) return id.get<std::uint64_t>() == expected;
  if (id.is_number_integer()) {
    const auto v = id.get<std::int64_t>();
    return v >= 0 && static_cast<std::uint64_t>(v) == expected;
  }
  return false;
}

// What a streamed exchange saw: the head, the body (up to the limit) and whether the limit
// was passed.
struct Received {
  std::optional<config::HttpResponseHead> head;
  std::string body;
  bool too_large = false;
  bool stop_after_head = false;  // notifications: a 2xx reply is not read
};

std::expected<config::HttpResponse, config::HttpError> send_streamed(const McpSession& session,
                                                                    config::HttpRequest& request, Received& got) {
  request.on_head = [&got](const config::HttpResponseHead& head) {
    got.head = head;
    return !(got.stop_after_head && head.status >= 200 && head.status <= 299);
  };
  request.on_body = [&got](std::string_view chunk) {
    if (got.body.size() + chunk.size() > kMaxResponseBytes) {
      got.too_large = true;
      return false;
    }
    got.body.append(chunk);
    return true;
  };
  auto sent = session.http.send(request);
  // The client stops at the same bound before the receiver sees the chunk that passes it.
  if (!sent && sent.error().kind == config::HttpErrorKind::TooLarge) got.too_large = true;
  return sent;
}

// The reply as classify_http_failure sees it. A body that could not be read whole counts
// as the empty text there (it only matters for non-2xx replies, whose body is cut anyway).
config::HttpResponse reply_of(const Received& got, bool body_complete) {
  config::HttpResponse reply;
  reply.status = got.head->status;
  reply.headers = got.head->headers;
  if (body_complete || got.too_large) reply.body = got.body;
  return reply;
}

}  // namespace

bool is_usable_header_value(std::string_view value) {
  for (unsigned char c : value) {
    if (c != 9 && (c < 32 || c > 126)) return false;
  }
  return true;
}

std::string decode_utf8_lossy(std::string_view bytes) {
  if (text::is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 16);
  for (std::size_t i = 0; i < bytes.size();) text::append_char(out, text::next_char(bytes, i));
  return out;
}

std::string truncate_with_ellipsis(std::string_view text, std::size_t max_chars) {
  const std::string_view head = text::take_chars(text, max_chars);
  if (head.size() == text.size()) return std::string(text);
  return std::string(head) + "\u2026";
}

McpError network_error(const config::HttpError& error) {
  return McpError::Network{error.description.empty() ? std::string("request failed") : error.description};
}

std::expected<JsonReply, McpError> send_for_json(const config::HttpClient& http, config::HttpRequest request,
                                                 const core::CancelToken& cancel) {
  std::optional<long> status;
  std::string body;
  bool body_ok = true;
  request.on_head = [&](const config::HttpResponseHead& head) {
    status = head.status;
    return true;
  };
  request.on_body = [&](std::string_view chunk) {
    if (body.size() + chunk.size() > kMaxResponseBytes) {
      body_ok = false;
      return false;
    }
    body.append(chunk);
    return true;
  };
  auto sent = http.send(request);
  if (!sent) {
    if (!status || cancel.cancelled()) return std::unexpected(network_error(sent.error()));
    body_ok = false;  // the reply came but its body could not be read whole
  }
  JsonReply reply{*status, body_ok ? pelzan::json::parse_outside_or_discarded(decode_utf8_lossy(body)) : nlohmann::json()};
  if (reply.body.is_discarded()) reply.body = nullptr;
  return reply;
}

config::HttpRequest build_mcp_post(const McpSession& session, const nlohmann::json& body) {
  config::HttpRequest request;
  request.method = "POST";
  request.url = session.url;
  request.timeout = session.timeout;
  request.headers.push_back({"Accept", "application/json, text/event-stream"});
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = serialise(body);
  if (session.bearer) request.headers.push_back({"Authorization", "Bearer " + *session.bearer});
  if (session.session_id) request.headers.push_back({"Mcp-Session-Id", *session.session_id});
  if (session.protocol_version) request.headers.push_back({"MCP-Protocol-Version", *session.protocol_version});
  return request;
}

std::expected<config::HttpResponse, McpError> classify_http_failure(const McpSession& session,
                                                                    config::HttpResponse reply) {
  const long status = reply.status;
  if (status >= 200 && status <= 299) return reply;
  if (status == 401 || status == 403) {
    BearerChallenge challenge;
    for (const auto& h : reply.headers) {
      if (!text::equals_ignore_ascii_case(h.name, "www-authenticate") || !is_usable_header_value(h.value)) continue;
      if (auto parsed = parse_www_authenticate(h.value)) {
        challenge = std::move(*parsed);
        break;
      }
    }
    if (status == 401) return std::unexpected(McpError::AuthorizationRequired{std::move(challenge)});
    return std::unexpected(McpError::Forbidden{std::move(challenge)});
  }
  if (status == 404 && session.session_id) return std::unexpected(McpError::SessionExpired{});
  const std::string content_type = reply.header("content-type").value_or("");
  const std::string body = decode_body(reply.body, charset_of(content_type));
  const auto code = static_cast<std::uint16_t>(status < 0 || status > 65535 ? 0 : status);
  return std::unexpected(McpError::Http{code, truncate_with_ellipsis(body, kServerTextLimit)});
}

std::optional<BearerChallenge> parse_www_authenticate(std::string_view value) {
  value = text::trim(value);
  if (value.size() < 6 || !(value.starts_with("Bearer") || value.starts_with("bearer"))) return std::nullopt;
  std::string_view rest = text::trim_start(value.substr(6));
  BearerChallenge out;
  auto skip_separators = [](std::string_view s) {
    s = text::trim_start(s);
    while (!s.empty() && s.front() == ',') s.remove_prefix(1);
    return text::trim_start(s);
  };
  while (!rest.empty() && rest.find('=') != std::string_view::npos) {
    const auto eq = rest.find('=');
    std::string_view key = text::trim(rest.substr(0, eq));
    while (!key.empty() && key.front() == ',') key.remove_prefix(1);
    const std::string name = text::ascii_lower(text::trim(key));
    std::string_view after = rest.substr(eq + 1);
    std::string parsed;
    std::string_view remaining;
    if (!after.empty() && after.front() == '"') {
      std::size_t i = 1;
      while (i < after.size()) {
        const char c = after[i];
        if (c == '\\') {
          if (i + 1 < after.size()) parsed.push_back(after[i + 1]);
          i += 2;
          continue;
        }
        ++i;
        if (c == '"') break;
        parsed.push_back(c);
      }
      remaining = i < after.size() ? after.substr(i) : std::string_view{};
    } else {
      const auto comma = after.find(',');
      parsed = std::string(text::trim(after.substr(0, comma)));
      remaining = comma == std::string_view::npos ? std::string_view{} : after.substr(comma);
    }
    rest = skip_separators(remaining);
    if (name == "scope") {
      out.scope = std::move(parsed);
    } else if (name == "error") {
      out.error = std::move(parsed);
    } else if (name == "resource_metadata") {
      out.resource_metadata = std::move(parsed);
    }
  }
  return out;
}

std::optional<nlohmann::json> classify_jsonrpc_message(std::uint64_t expected_id, std::string& pending) {
  if (pending.empty()) return std::nullopt;
  njson message = pelzan::json::parse_outside_or_discarded(pending);
  pending.clear();
  if (message.is_discarded() || !message.is_object()) return std::nullopt;
  if (message.contains("method")) return std::nullopt;
  auto id = message.find("id");
  if (id == message.end() || !is_expected_id(*id, expected_id)) return std::nullopt;
  return message;
}

std::expected<nlohmann::json, McpError> read_event_stream_response(std::string_view body, std::uint64_t expected_id) {
  std::string pending;
  std::size_t at = 0;
  while (at <= body.size()) {
    const auto lf = body.find('\n', at);
    const bool last = lf == std::string_view::npos;
    std::string_view line = body.substr(at, last ? std::string_view::npos : lf - at);
    at = last ? body.size() + 1 : lf + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with("data:")) {
      if (!pending.empty()) pending.push_back('\n');
      std::string_view data = line.substr(5);
      if (!data.empty() && data.front() == ' ') data.remove_prefix(1);
      pending.append(data);
    } else if (line.empty()) {
      if (auto message = classify_jsonrpc_message(expected_id, pending)) return std::move(*message);
    }
  }
  if (auto message = classify_jsonrpc_message(expected_id, pending)) return std::move(*message);
  return std::unexpected(McpError::Protocol{"no response in event stream"});
}

std::expected<nlohmann::json, McpError> read_jsonrpc_response(nlohmann::json message, std::uint64_t expected_id) {
  if (!message.is_object()) return std::unexpected(McpError::Protocol{"response id mismatch"});
  auto id = message.find("id");
  if (id == message.end() || !is_expected_id(*id, expected_id)) {
    return std::unexpected(McpError::Protocol{"response id mismatch"});
  }
  if (auto error = message.find("error"); error != message.end()) {
    std::int64_t code = 0;
    std::string text;
    if (error->is_object()) {
      if (auto c = error->find("code"); c != error->end()) {
        if (c->is_number_unsigned()) {
          const auto u = c->get<std::uint64_t>();
          if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) code = static_cast<std::int64_t>(u);
        } else if (c->is_number_integer()) {
          code = c->get<std::int64_t>();
        }
      }
      if (auto m = error->find("message"); m != error->end() && m->is_string()) text = m->get<std::string>();
    }
    return std::unexpected(McpError::Rpc{code, truncate_with_ellipsis(text, kServerTextLimit)});
  }
  if (auto result = message.find("result"); result != message.end()) return std::move(*result);
  return std::unexpected(McpError::Protocol{"response without result"});
}

std::expected<RpcReply, McpError> post_json_rpc(const McpSession& session, std::string_view method,
                                                nlohmann::json params, const core::CancelToken& cancel) {
  const std::uint64_t id = session.next_id.fetch_add(1);
  njson message = {{"jsonrpc", "2.0"}, {"id", id}, {"method", std::string(method)}, {"params", std::move(params)}};
  config::HttpRequest request = build_mcp_post(session, message);
  request.cancel = cancel;
  Received got;
  auto sent = send_streamed(session, request, got);
  if (cancel.cancelled()) return std::unexpected(McpError::Network{"request cancelled"});
  if (!got.head) {
    if (!sent) return std::unexpected(network_error(sent.error()));
    got.head = *sent;  // no callback ran (cannot happen with a reply); keep the head anyway
  }
  auto reply = classify_http_failure(session, reply_of(got, sent.has_value()));
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (got.too_large) return std::unexpected(McpError::Protocol{"response too large"});
  if (!sent) return std::unexpected(network_error(sent.error()));

  RpcReply out;
  out.id = id;
  out.session_id = usable_header(*got.head, "mcp-session-id");
  const std::string content_type = text::ascii_lower(usable_header(*got.head, "content-type").value_or(""));
  const std::string body = decode_utf8_lossy(got.body);
  got.body.clear();
  if (content_type.starts_with("text/event-stream")) {
    auto picked = read_event_stream_response(body, id);
    if (!picked) return std::unexpected(std::move(picked.error()));
    out.message = std::move(*picked);
  } else {
    try {
      out.message = pelzan::json::parse_outside(body);
    } catch (const njson::exception& e) {  // bad syntax, too deep, or a number out of range
      return std::unexpected(McpError::Protocol{std::string("bad JSON: ") + e.what()});
    }
  }
  return out;
}

std::expected<nlohmann::json, McpError> json_rpc_request(const McpSession& session, std::string_view method,
                                                         nlohmann::json params, const core::CancelToken& cancel) {
  auto reply = post_json_rpc(session, method, std::move(params), cancel);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return read_jsonrpc_response(std::move(reply->message), reply->id);
}

std::expected<void, McpError> post_notification(const McpSession& session, std::string_view method,
                                                std::optional<nlohmann::json> params,
                                                const core::CancelToken& cancel) {
  njson message = {{"jsonrpc", "2.0"}, {"method", std::string(method)}};
  if (params) message["params"] = std::move(*params);
  config::HttpRequest request = build_mcp_post(session, message);
  request.cancel = cancel;
  Received got;
  got.stop_after_head = true;
  auto sent = send_streamed(session, request, got);
  if (cancel.cancelled()) return std::unexpected(McpError::Network{"request cancelled"});
  if (!got.head) {
    if (!sent) return std::unexpected(network_error(sent.error()));
    got.head = *sent;
  }
  auto reply = classify_http_failure(session, reply_of(got, sent.has_value()));
  if (!reply) return std::unexpected(std::move(reply.error()));
  return {};
}

void close_session(McpSession& session, const core::CancelToken& cancel) {
  std::optional<std::string> id = std::move(session.session_id);
  session.session_id.reset();
  if (!id) return;
  config::HttpRequest request;
  request.method = "DELETE";
  request.url = session.url;
  request.timeout = kCloseTimeout;
  request.cancel = cancel;
  request.headers.push_back({"Mcp-Session-Id", *id});
  if (session.bearer) request.headers.push_back({"Authorization", "Bearer " + *session.bearer});
  request.on_body = [](std::string_view) { return true; };
  (void)session.http.send(request);
}

}  // namespace pelzan::mcp
