#include "llm/providers/openai_compatible.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <atomic>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "config/config_file.hpp"
#include "config/log_settings.hpp"
#include "core/channel.hpp"
#include "core/json/nesting.hpp"
#include "core/runtime.hpp"
#include "llm/envelope.hpp"
#include "llm/preset_token.hpp"
#include "llm/stream.hpp"
#include "llm/structured_output.hpp"
#include "settings/settings.hpp"
#include "text/text.hpp"

namespace pelzan::llm {

namespace {

using nlohmann::json;

const std::shared_ptr<spdlog::logger>& log() {
  static const auto l = config::log_target("pelzan::llm::providers::openai_compatible");
  return l;
}

[[noreturn]] void fatal(std::string_view what, std::string_view why) {
  log()->critical("{}: {}", what, why);
  std::abort();
}

std::mutex& quota_mutex() {
  static std::mutex m;
  return m;
}
std::function<std::string(std::string_view)>& quota_hook() {
  static std::function<std::string(std::string_view)> fn;
  return fn;
}

std::string cloud_quota_error(std::string_view body) {
  std::function<std::string(std::string_view)> fn;
  {
    std::lock_guard g(quota_mutex());
    fn = quota_hook();
  }
  if (fn) return fn(body);
  return fmt::format("API 错误: {}", body);
}

template <class T>
std::string debug_option(const std::optional<T>& v) {
  return v ? fmt::format("Some({})", *v) : std::string("None");
}

}  // namespace

// ---- cloud endpoint -----------------------------------------------------------------------

bool CloudEndpointCell::register_once(std::function<CloudLlmTarget()> fn) {
  std::lock_guard g(mutex_);
  if (fn_) return false;
  fn_ = std::move(fn);
  return true;
}

std::optional<CloudLlmTarget> CloudEndpointCell::read() const {
  std::function<CloudLlmTarget()> fn;
  {
    std::lock_guard g(mutex_);
    fn = fn_;
  }
  if (!fn) return std::nullopt;
  return fn();
}

CloudEndpointCell& cloud_llm_target_hook() {
  static CloudEndpointCell cell;
  return cell;
}

void set_cloud_quota_error_hook(std::function<std::string(std::string_view)> fn) {
  std::lock_guard g(quota_mutex());
  quota_hook() = std::move(fn);
}

// ---- transport ------------------------------------------------------------------------------

std::expected<config::HttpClient, std::string> shared_llm_http_client() {
  static config::BuildOnce<std::expected<config::HttpClient, std::string>> once;
  return once.get([] {
    config::HttpClientOptions o;
    o.user_agent = "";
    o.redirects = config::RedirectPolicy::None;
    o.pool_idle_timeout = std::chrono::seconds{90};
    o.tcp_nodelay = true;
    // libcurl has no HTTP/2 ping setting; TCP keep-alive probes on every pooled connection,
    // idle ones included, keep the connections alive the same way.
    o.tcp_keepalive = std::chrono::seconds{30};
    return config::HttpClient::build(o);
  });
}

// ---- names ------------------------------------------------------------------------------------

std::string_view response_format_mode_name(ResponseFormatMode mode) {
  switch (mode) {
    case ResponseFormatMode::JsonSchemaStrict: return "JsonSchemaStrict";
    case ResponseFormatMode::JsonSchema: return "JsonSchema";
    case ResponseFormatMode::JsonObject: return "JsonObject";
  }
  return "";
}

std::string_view thinking_protocol_name(ThinkingProtocol protocol) {
  switch (protocol) {
    case ThinkingProtocol::ReasoningEffort: return "ReasoningEffort";
    case ThinkingProtocol::ThinkingObject: return "ThinkingObject";
    case ThinkingProtocol::EnableThinking: return "EnableThinking";
  }
  return "";
}

// ---- construction -------------------------------------------------------------------------------

OpenAiCompatibleProvider::OpenAiCompatibleProvider(BuiltinProvider entry, config::LlmProviderInstance instance,
                                                   config::HttpClient transport, core::Runtime& runtime)
    : entry_(std::move(entry)), instance_(std::move(instance)), transport_(std::move(transport)), runtime_(runtime) {}

std::shared_ptr<const OpenAiCompatibleProvider> openai_compatible_provider_new(BuiltinProvider entry,
                                                                             config::LlmProviderInstance instance,
                                                                             ProviderEnv env) {
  const bool cloud = entry.id == "pelzan";
  if (cloud) {
    const CloudEndpointCell& cell = env.cloud ? *env.cloud : cloud_llm_target_hook();
    if (auto target = cell.read()) {
      instance.base_url = std::move(target->base_url);
      instance.api_key = std::move(target->token);
    }
    // The session token goes only to an https address or to this machine.
    if (instance.api_key && !settings::is_allowed_cloud_base(instance.base_url)) {
      log()->warn("[{}] cloud address is neither https nor loopback; sending no session token", entry.name);
      instance.api_key.reset();
    }
  }
  config::HttpClient transport = [&]() {
    if (env.transport) return *env.transport;
    if (cloud) {
      auto c = config::http_client();
      if (!c) fatal("Pelzan Cloud HTTP client", c.error());
      return *c;
    }
    auto c = shared_llm_http_client();
    if (!c) fatal("OpenAI-compatible HTTP client", c.error());
    return *c;
  }();
  core::Runtime& runtime = env.runtime ? *env.runtime : core::Runtime::global();
  return std::make_shared<const OpenAiCompatibleProvider>(std::move(entry), std::move(instance), std::move(transport),
                                                          runtime);
}

// ---- request building ------------------------------------------------------------------------------

std::optional<ThinkingProtocol> thinking_protocol_for(std::string_view id) {
  if (id == "deepseek" || id == "glm" || id == "kimi" || id == "doubao" || id == "minimax")
    return ThinkingProtocol::ThinkingObject;
  if (id == "qwen") return ThinkingProtocol::EnableThinking;
  if (id == "gemini" || id == "claude") return std::nullopt;
  return ThinkingProtocol::ReasoningEffort;
}

json disable_reasoning_params(ThinkingProtocol protocol) {
  switch (protocol) {
    case ThinkingProtocol::ReasoningEffort: return json{{"reasoning_effort", "none"}};
    case ThinkingProtocol::ThinkingObject: return json{{"thinking", {{"type", "disabled"}}}};
    case ThinkingProtocol::EnableThinking: return json{{"enable_thinking", false}};
  }
  return json::object();
}

json apply_response_format(ResponseFormatMode mode, const StructuredOutput& output) {
  switch (mode) {
    case ResponseFormatMode::JsonSchemaStrict:
      return json{{"response_format",
                   {{"type", "json_schema"},
                    {"json_schema", {{"name", output.name}, {"strict", true}, {"schema", output.strict_schema}}}}}};
    case ResponseFormatMode::JsonSchema:
      return json{{"response_format",
                   {{"type", "json_schema"},
                    {"json_schema", {{"name", output.name}, {"strict", false}, {"schema", output.loose_schema}}}}}};
    case ResponseFormatMode::JsonObject: return json{{"response_format", {{"type", "json_object"}}}};
  }
  return json::object();
}

std::variant<ChatRequest, LlmOutcome> build_chat_request(const OpenAiCompatibleProvider& provider, std::string_view text,
                                                         const LlmClient& client) {
  const auto& entry = provider.entry();
  const auto& inst = provider.instance();
  const std::string& name = entry.name;

  // 1. length check
  const std::size_t count = text::count_chars(text);
  log()->info("[{}] 长度检查: char_count={}, context_limit={}, provider_id={}", name, count, debug_option(inst.context_limit),
              entry.id);
  if (inst.context_limit) {
    const std::uint32_t limit = *inst.context_limit;
    const std::size_t max_chars = limit / 2;
    log()->info("[{}] 长度判断: {} chars vs {} max_chars (limit={} tokens)", name, count, max_chars, limit);
    if (count > max_chars) {
      log()->warn("[{}] 文本过长 ({} chars > {} max_chars), 跳过 LLM 处理", name, count, max_chars);
      return LlmOutcome{std::string(text), fmt::format("CONTEXT_TOO_LONG:{}:{}:{}", count, max_chars, limit), std::nullopt,
                        false};
    }
    log()->info("[{}] 长度检查通过，继续处理", name);
  } else {
    log()->info("[{}] context_limit 未设置，跳过长度检查", name);
  }

  // 2. address
  ChatRequest req;
  req.url = config::chat_completions_url(entry.id, inst.base_url);
  log()->info("[{}] Process text URL: {}", name, req.url);

  // 3. system prompt
  std::string system = strip_text_placeholder(client.system_prompt);
  if (entry.id != "pelzan") system = fixed_task_prompt(system);
  if (system.empty()) {
    log()->info("[{}] No system prompt configured, returning original text", name);
    return pass_through_outcome(text);
  }

  // 4. user message
  const std::string user = client.wrap_raw_transcript
                               ? envelope(kTranscriptEnvelopeTag, escape_envelope_text(text, kTranscriptEnvelopeTag))
                               : fmt::format("<content>\n{}\n</content>", text);
  const std::size_t system_chars = text::count_chars(system);
  const std::size_t user_chars = text::count_chars(user);
  log()->info("[{}] LLM request: system prompt {} chars, content {} chars", name, system_chars, user_chars);

  // 5. input size
  std::uint64_t input_chars = system_chars + user_chars;
  if (parse_preset_token(system)) input_chars += 2000;

  // 6. token ceiling
  const std::uint64_t t = inst.max_tokens.value_or(1024);
  const std::uint64_t computed = 5 * input_chars;
  std::uint64_t final_tokens = 0;
  const std::uint64_t num_ctx = inst.context_limit.value_or(4096);
  if (entry.id == "ollama") {
    final_tokens = std::min({t, num_ctx, std::max<std::uint64_t>(100, 3 * input_chars / 2)});
  } else {
    final_tokens = std::min(std::max<std::uint64_t>(t, 16384), computed);
  }
  log()->info("[{}] 动态 max_tokens: input_chars={}, computed={}, final={}", name, input_chars, computed, final_tokens);

  // 7. body
  auto body = std::make_shared<json>(json::object());
  json& b = *body;
  b["model"] = client.config.model;
  b["messages"] = json::array({json{{"role", "system"}, {"content", system}}, json{{"role", "user"}, {"content", user}}});
  b["max_tokens"] = final_tokens;
  const double temperature = static_cast<double>(client.temperature);
  b["temperature"] = std::isfinite(temperature) ? json(temperature) : json(nullptr);
  if (entry.id == "ollama") {
    std::string keep_alive = inst.keep_alive.empty() ? std::string("5m") : inst.keep_alive;
    if (keep_alive == "-1") keep_alive = "87600h";
    b["options"] = json{{"num_ctx", num_ctx}, {"num_gpu", -1}};
    b["keep_alive"] = keep_alive;
    log()->info("[{}] Ollama options: num_ctx={}, num_gpu={}, keep_alive={}", name, num_ctx, -1, keep_alive);
  }

  // 8. thinking switch
  if (auto protocol = thinking_protocol_for(entry.id)) {
    const json params = disable_reasoning_params(*protocol);
    std::vector<std::string> names;
    for (auto it = params.begin(); it != params.end(); ++it) {
      b[it.key()] = it.value();
      names.push_back(it.key());
    }
    log()->info("🔧 [{}] 禁用思考模式: protocol={}, 添加参数: [{}]", name, thinking_protocol_name(*protocol),
                fmt::join(names, ", "));
  } else {
    log()->debug("[{}] Provider {} 不需要思考模式控制（使用不同 API）", name, entry.id);
  }

  // 9. structured output
  if (client.structured_output) {
    const ResponseFormatMode mode = entry.id == "openai"                             ? ResponseFormatMode::JsonSchemaStrict
                                    : (entry.id == "deepseek" || entry.id == "pelzan") ? ResponseFormatMode::JsonObject
                                                                                       : ResponseFormatMode::JsonSchema;
    const json members = apply_response_format(mode, *client.structured_output);
    for (auto it = members.begin(); it != members.end(); ++it) {
      b[it.key()] = it.value();
      req.structured_keys.push_back(it.key());
    }
    log()->info("[{}] structured output: {}", name, response_format_mode_name(mode));
  }

  // 10. request log: contents only as character counts
  if (log()->should_log(spdlog::level::info)) {
    json shown = b;
    for (auto& m : shown["messages"])
      if (m.contains("content") && m["content"].is_string())
        m["content"] = fmt::format("<{} chars>", text::count_chars(m["content"].get_ref<const std::string&>()));
    if (shown.contains("response_format")) shown["response_format"] = "<schema>";
    log()->info("[{}] Request body: {}", name, shown.dump(-1, ' ', false, json::error_handler_t::replace));
  }

  req.body = std::move(body);
  return req;
}

// ---- sending ----------------------------------------------------------------------------------

namespace {

struct Head {
  config::HttpResponseHead head;
};
struct Chunk {
  std::string bytes;
};
struct Finished {
  std::optional<config::HttpError> error;
};
using Message = std::variant<Head, Chunk, Finished>;

// The body bytes received but not yet taken by the reader. The transfer waits while more than
// kBacklogBytes are queued, so a server faster than the reader costs no more than that; a stop
// (the request's cancellation) ends the wait and refuses what comes after.
class Backlog {
 public:
  static constexpr std::size_t kBacklogBytes = 1 << 20;

  // Waits for room; false once stopped.
  bool admit(std::size_t n) {
    std::unique_lock g(mutex_);
    cv_.wait(g, [&] { return stopped_ || bytes_ < kBacklogBytes; });
    if (stopped_) return false;
    bytes_ += n;
    return true;
  }
  void taken(std::size_t n) {
    {
      std::lock_guard g(mutex_);
      bytes_ -= std::min(n, bytes_);
    }
    cv_.notify_all();
  }
  void stop() {
    {
      std::lock_guard g(mutex_);
      stopped_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::size_t bytes_ = 0;
  bool stopped_ = false;
};

// One POST on the blocking pool, open once its head arrived: the body follows through the
// channel. Dropping it stops the transfer. The time-out is a timer of the runtime that fires the
// request's cancel token; the caller's token (the client's) stops it too. The body is read up to
// the reply bound (config::kMaxReplyBytes) and the channel holds at most about a backlog of it.
// Once the request is cancelled nothing more is queued, and what is queued is not read.
class OpenExchange {
 public:
  OpenExchange() : s_(std::make_unique<State>()) {}
  OpenExchange(OpenExchange&&) noexcept = default;
  OpenExchange& operator=(OpenExchange&&) noexcept = default;
  ~OpenExchange() {
    if (!s_) return;
    if (s_->timer) s_->timer->cancel();
    s_->cancel.cancel();
  }

  static std::expected<OpenExchange, std::string> open(const OpenAiCompatibleProvider& provider,
                                                       config::HttpRequest request,
                                                       std::optional<std::chrono::milliseconds> timeout,
                                                       const core::CancelToken& outer) {
    OpenExchange x;
    State& st = *x.s_;
    auto channel = st.channel;
    request.cancel = st.cancel.token();
    request.max_body_bytes = config::kMaxReplyBytes;
    request.on_head = [channel](const config::HttpResponseHead& head) {
      channel.send(Head{head});
      return true;
    };
    request.on_body = [channel, backlog = st.backlog](std::string_view chunk) {
      if (!backlog->admit(chunk.size())) return false;
      channel.send(Chunk{std::string(chunk)});
      return true;
    };
    st.cancel.token().on_cancel([backlog = st.backlog] { backlog->stop(); });
    if (timeout) {
      st.timer = provider.runtime().after(std::chrono::duration_cast<core::Millis>(*timeout),
                                          [cancel = st.cancel, flag = st.timed_out] {
                                            flag->store(true);
                                            cancel.cancel();
                                          });
    }
    outer.on_cancel([cancel = st.cancel] { cancel.cancel(); });
    provider.runtime().spawn_blocking([client = provider.transport(), request = std::move(request), channel] {
      auto result = client.send(request);
      channel.send(Finished{result ? std::nullopt : std::optional<config::HttpError>(result.error())});
      channel.close();
    });
    auto msg = channel.recv();
    if (msg) {
      if (auto* h = std::get_if<Head>(&*msg)) {
        st.head = std::move(h->head);
        return x;
      }
      if (auto* f = std::get_if<Finished>(&*msg); f && f->error) return std::unexpected(x.error_text(*f->error));
    }
    return std::unexpected(std::string("请求失败: transfer ended without an answer"));
  }

  const config::HttpResponseHead& head() const { return s_->head; }
  // The request was cancelled: by its timer, its caller or the end of the exchange.
  bool stopped() const { return s_->cancel.cancelled(); }

  // The next message of the body, waiting at most `timeout`.
  std::optional<Message> recv_timeout(const core::Clock& clock, core::Millis timeout, core::RecvError* err) {
    return taken(s_->channel.recv_timeout(clock, timeout, err));
  }

  // The rest of the body. A cancellation ends the reading at once, whatever is still queued.
  std::expected<std::string, config::HttpError> read_body() {
    std::string body;
    // An announced length (up to the bound) is taken at once instead of growing into it.
    if (auto length = s_->head.header("Content-Length")) {
      std::size_t n = 0;
      const auto* end = length->data() + length->size();
      if (auto [at, ec] = std::from_chars(length->data(), end, n); ec == std::errc{} && at == end)
        body.reserve(std::min(n, config::kMaxReplyBytes));
    }
    while (true) {
      auto msg = taken(s_->channel.recv());
      if (stopped())
        return std::unexpected(config::HttpError{config::HttpErrorKind::Cancelled, "request cancelled", "request cancelled"});
      if (!msg) return body;
      if (auto* c = std::get_if<Chunk>(&*msg)) {
        body.append(c->bytes);
      } else if (auto* f = std::get_if<Finished>(&*msg)) {
        if (s_->timer) s_->timer->cancel();
        if (f->error) return std::unexpected(*f->error);
        return body;
      }
    }
  }

  std::string error_text(const config::HttpError& error) const {
    if (s_->timed_out->load()) return "请求失败: operation timed out";
    return fmt::format("请求失败: {}", error.message);
  }

 private:
  std::optional<Message> taken(std::optional<Message> msg) {
    if (msg)
      if (auto* c = std::get_if<Chunk>(&*msg)) s_->backlog->taken(c->bytes.size());
    return msg;
  }

  struct State {
    config::HttpResponseHead head;
    core::Channel<Message> channel;
    std::shared_ptr<Backlog> backlog = std::make_shared<Backlog>();
    core::CancelSource cancel;
    std::shared_ptr<std::atomic<bool>> timed_out = std::make_shared<std::atomic<bool>>(false);
    std::unique_ptr<core::TimerHandle> timer;
  };
  std::unique_ptr<State> s_;
};

// The answer of a call whose caller gave up on it (its own deadline): nothing more is read.
const std::string kAbandonedError = "请求失败: request cancelled";

// The reading error of an answer body, as "解析响应失败: " shows it.
std::string body_error_text(const config::HttpError& error) {
  if (error.kind == config::HttpErrorKind::TooLarge)
    return fmt::format("{} (over {} bytes)", error.message, config::kMaxReplyBytes);
  return error.message;
}

bool one_of(long status, std::initializer_list<long> set) {
  for (long s : set)
    if (s == status) return true;
  return false;
}

}  // namespace

namespace {

// The request with its retries; a 2xx answer is handed back open, before its body is read.
std::expected<OpenExchange, std::string> open_chat_request(const OpenAiCompatibleProvider& provider, std::string_view url,
                                                           json& body, const std::vector<std::string>& structured_keys,
                                                           std::optional<std::chrono::milliseconds> timeout,
                                                           const core::CancelToken& outer) {
  const auto& entry = provider.entry();
  const auto& key = provider.instance().api_key;
  const std::string& name = entry.name;
  int attempts = 0;
  bool downgraded = false;
  bool removed = false;
  while (true) {
    ++attempts;
    config::HttpRequest request;
    request.method = "POST";
    request.url = std::string(url);
    request.headers.push_back({"Content-Type", "application/json"});
    if (key) {
      if (entry.auth_style == AuthStyle::Bearer) request.headers.push_back({"Authorization", "Bearer " + *key});
      if (entry.auth_style == AuthStyle::ApiKeyHeader) request.headers.push_back({"x-api-key", *key});
    }
    request.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
    auto response = OpenExchange::open(provider, std::move(request), timeout, outer);
    if (!response) return std::unexpected(response.error());
    const long status = response->head().status;
    if (status >= 200 && status <= 299) return std::move(*response);
    // An error answer whose body cannot be read (cut short, reset) counts as an empty body: the
    // status still decides the retries.
    auto read = response->read_body();
    if (outer.cancelled()) return std::unexpected(kAbandonedError);
    const std::string text = read ? std::move(*read) : std::string();

    if (entry.id == "pelzan") {
      if (status == 402 || text.find("quota_exceeded") != std::string::npos) return std::unexpected(cloud_quota_error(text));
      if (status == 401) return std::unexpected(std::string("Pelzan Cloud 登录已失效，请在「账户」里重新登录"));
    }

    const auto stream = body.find("stream");
    if (attempts < 5 && stream != body.end() && *stream == true && one_of(status, {400, 404, 415, 422, 501}) &&
        text::ascii_lower(text).find("stream") != std::string::npos) {
      log()->warn("[{}] streaming rejected (HTTP {}); retrying without stream", name, status);
      body.erase("stream");
      continue;
    }

    if (!structured_keys.empty() && one_of(status, {400, 404, 415, 422, 500, 501})) {
      const std::string head(text::take_chars(text, 200));
      const auto rf = body.find("response_format");
      const bool json_schema = rf != body.end() && rf->is_object() && rf->contains("type") && (*rf)["type"] == "json_schema";
      if (json_schema && !downgraded) {
        downgraded = true;
        log()->warn("[{}] json_schema rejected (HTTP {}): {}; downgrading to json_object", name, status, head);
        body["response_format"] = json{{"type", "json_object"}};
        continue;
      }
      if (!removed) {
        removed = true;
        log()->warn("[{}] structured output rejected (HTTP {}): {}; retrying without it", name, status, head);
        for (const auto& k : structured_keys) body.erase(k);
        continue;
      }
    }
    return std::unexpected(fmt::format("API 错误: {}", text));
  }
}

}  // namespace

std::expected<ChatResponse, std::string> send_chat_request(const OpenAiCompatibleProvider& provider, std::string_view url,
                                                           json& body, const std::vector<std::string>& structured_keys,
                                                           std::optional<std::chrono::milliseconds> timeout,
                                                           const core::CancelToken& cancel) {
  auto open = open_chat_request(provider, url, body, structured_keys, timeout, cancel);
  if (!open) return std::unexpected(open.error());
  auto read = open->read_body();
  if (!read && read.error().kind == config::HttpErrorKind::TooLarge && !open->stopped())
    return std::unexpected(fmt::format("解析响应失败: {}", body_error_text(read.error())));
  if (!read) return std::unexpected(open->error_text(read.error()));
  return ChatResponse{open->head().status, std::move(*read)};
}

// ---- answers -------------------------------------------------------------------------------------

LlmResult parse_chat_response(const OpenAiCompatibleProvider& provider, const json& answer) {
  const std::string& name = provider.entry().name;
  const json* choice = nullptr;
  if (answer.is_object()) {
    if (auto it = answer.find("choices"); it != answer.end() && it->is_array() && !it->empty()) choice = &(*it)[0];
  }
  const json* message = nullptr;
  if (choice && choice->is_object()) {
    if (auto it = choice->find("message"); it != choice->end()) message = &*it;
  }
  const auto member = [](const json* obj, const char* key) -> const json* {
    if (!obj || !obj->is_object()) return nullptr;
    auto it = obj->find(key);
    return it == obj->end() ? nullptr : &*it;
  };
  const json* content = member(message, "content");
  if (log()->should_log(spdlog::level::info)) {
    const json* usage = member(&answer, "usage");
    log()->info("[{}] API response: {} content chars, usage={}", name,
                content && content->is_string() ? text::count_chars(content->get_ref<const std::string&>()) : 0,
                usage ? usage->dump(-1, ' ', false, json::error_handler_t::replace) : std::string());
  }
  if (const json* reason = member(choice, "finish_reason"); reason && reason->is_string()) {
    if (auto error = finish_reason_error(reason->get_ref<const std::string&>())) return std::unexpected(*error);
  }
  if (const json* refusal = member(message, "refusal");
      refusal && refusal->is_string() && !refusal->get_ref<const std::string&>().empty())
    return std::unexpected(std::string("POLISH_INCOMPLETE:refusal"));
  if (const json* reasoning = member(message, "reasoning_content");
      reasoning && reasoning->is_string() && !reasoning->get_ref<const std::string&>().empty()) {
    log()->warn("⚠️ [{}] 检测到思考内容! 禁用思考策略可能未生效。reasoning_content 长度: {}", name,
                reasoning->get_ref<const std::string&>().size());
  } else {
    log()->debug("✓ [{}] 未检测到思考内容，禁用思考策略可能已生效", name);
  }
  if (!content || !content->is_string()) return std::unexpected(std::string("无法提取响应文本"));
  std::string result = content->get<std::string>();
  log()->info("[{}] Extracted result_text length: {}", name, result.size());
  while (!result.empty() && result.back() == '\n') result.pop_back();
  log()->info("[{}] Final trimmed_text length: {}", name, result.size());

  LlmOutcome out;
  out.text = std::move(result);
  if (const json* usage = member(&answer, "usage")) {
    if (const json* total = member(usage, "total_tokens")) {
      if (total->is_number_unsigned()) out.total_tokens = static_cast<std::uint32_t>(total->get<std::uint64_t>());
      else if (total->is_number_integer() && total->get<std::int64_t>() >= 0)
        out.total_tokens = static_cast<std::uint32_t>(total->get<std::int64_t>());
    }
  }
  return out;
}

LlmResult OpenAiCompatibleProvider::complete(std::string_view text, const LlmClient& client) const {
  auto built = build_chat_request(*this, text, client);
  if (auto* early = std::get_if<LlmOutcome>(&built)) return std::move(*early);
  auto& req = std::get<ChatRequest>(built);
  auto response = send_chat_request(*this, req.url, *req.body, req.structured_keys,
                                    std::chrono::seconds{client.config.timeout_secs}, client.cancel);
  if (!response) return std::unexpected(response.error());
  // An abandoned call reads and logs nothing more.
  if (client.cancel.cancelled()) return std::unexpected(kAbandonedError);
  json answer;
  try {
    answer = pelzan::json::parse_outside(response->body);
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("解析响应失败: {}", e.what()));
  }
  return parse_chat_response(*this, answer);
}

// ---- streamed answers ------------------------------------------------------------------------------

namespace {

long long whole_seconds(std::chrono::nanoseconds d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

// The Content-Type names an event stream: visible ASCII or tabs only, containing
// "text/event-stream".
bool is_event_stream(const std::optional<std::string>& type) {
  if (!type) return false;
  for (unsigned char c : *type)
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return false;
  return type->find("text/event-stream") != std::string::npos;
}

}  // namespace

LlmResult OpenAiCompatibleProvider::complete_streaming(std::string_view text, const LlmClient& client, StreamSinkPtr sink,
                                                       StreamTimeouts timeouts) const {
  const std::string& name = entry_.name;
  const core::Clock& clock = runtime_.clock();
  auto built = build_chat_request(*this, text, client);
  if (auto* early = std::get_if<LlmOutcome>(&built)) return std::move(*early);
  auto& req = std::get<ChatRequest>(built);
  if (req.body->is_object()) (*req.body)["stream"] = true;

  // Request phase: the first-token timer races the head (retries included).
  const std::string first_token_text =
      fmt::format("LLM stream timeout: no first token in {}s", whole_seconds(timeouts.first_token));
  core::CancelSource first_token_cancel;
  auto first_token_fired = std::make_shared<std::atomic<bool>>(false);
  client.cancel.on_cancel([first_token_cancel] { first_token_cancel.cancel(); });
  auto timer = runtime_.after(std::chrono::duration_cast<core::Millis>(timeouts.first_token),
                              [first_token_cancel, first_token_fired] {
                                first_token_fired->store(true);
                                first_token_cancel.cancel();
                              });
  auto opened = open_chat_request(*this, req.url, *req.body, req.structured_keys, std::nullopt, first_token_cancel.token());
  timer->cancel();
  if (first_token_fired->load()) return std::unexpected(first_token_text);
  if (!opened) return std::unexpected(opened.error());
  OpenExchange& x = *opened;

  // The caller that abandons the call (its own deadline) fires client.cancel: from then on
  // nothing is read, handed to the sink or logged.
  const auto abandoned = [&] { return client.cancel.cancelled(); };
  const auto abandoned_error = [] { return std::unexpected(kAbandonedError); };
  if (abandoned()) return abandoned_error();

  if (!is_event_stream(x.head().header("Content-Type"))) {
    log()->info("[{}] provider did not stream; reading the JSON answer", name);
    auto timed_out = std::make_shared<std::atomic<bool>>(false);
    auto body_timer = runtime_.after(std::chrono::seconds{client.config.timeout_secs},
                                     [first_token_cancel, timed_out] {
                                       timed_out->store(true);
                                       first_token_cancel.cancel();
                                     });
    auto body = x.read_body();
    body_timer->cancel();
    if (abandoned()) return abandoned_error();
    if (timed_out->load()) return std::unexpected(fmt::format("LLM 请求超时（{}秒）", client.config.timeout_secs));
    if (!body) return std::unexpected(fmt::format("解析响应失败: {}", body_error_text(body.error())));
    json answer;
    try {
      answer = pelzan::json::parse_outside(*body);
    } catch (const std::exception& e) {
      return std::unexpected(fmt::format("解析响应失败: {}", e.what()));
    }
    return parse_chat_response(*this, answer);
  }

  // The streaming loop.
  const core::SteadyTime start = clock.now();
  std::string answer;
  std::optional<std::string> finish_reason;
  std::optional<std::uint32_t> total_tokens;
  bool done = false;
  bool got_event = false;
  core::SteadyTime deadline = start + timeouts.first_token;
  SseDecoder decoder;
  const auto cancelled = [&] { return sink && sink->is_cancelled(); };

  // Handles one event; an error text ends the call.
  const auto handle = [&](const std::string& data) -> std::optional<std::string> {
    if (abandoned()) return kAbandonedError;
    got_event = true;
    StreamEvent ev = parse_stream_chunk(data);
    if (std::holds_alternative<StreamDone>(ev)) {
      done = true;
    } else if (auto* d = std::get_if<StreamDelta>(&ev)) {
      if (!d->content.empty()) {
        answer.append(d->content);
        if (sink) sink->on_text(answer);
      }
      if (d->finish_reason) {
        if (auto error = finish_reason_error(*d->finish_reason)) {
          log()->warn("[{}] stream not whole ({}) after {} chars; not delivered", name, *error, text::count_chars(answer));
          return *error;
        }
        finish_reason = d->finish_reason;
      }
      if (d->total_tokens) total_tokens = d->total_tokens;
    } else if (auto* e = std::get_if<StreamError>(&ev)) {
      return fmt::format("API 错误: {}", e->message);
    } else if (std::holds_alternative<StreamRefusal>(ev)) {
      log()->warn("[{}] model refused after {} chars; not delivered", name, text::count_chars(answer));
      return std::string("POLISH_INCOMPLETE:refusal");
    }
    return std::nullopt;
  };

  while (true) {
    if (abandoned()) return abandoned_error();
    if (cancelled()) {
      log()->info("[{}] stream cancelled after {} chars", name, text::count_chars(answer));
      return std::unexpected(std::string("POLISH_CANCELLED"));
    }
    const core::SteadyTime now = clock.now();
    if (now >= deadline) {
      if (got_event) return std::unexpected(fmt::format("LLM stream timeout: no data for {}s", whole_seconds(timeouts.idle)));
      return std::unexpected(first_token_text);
    }
    const auto remaining = std::chrono::duration_cast<core::Millis>(deadline - now);
    const core::Millis tick = std::min(std::max(remaining, core::Millis{1}), core::Millis{200});
    core::RecvError err{};
    auto msg = x.recv_timeout(clock, tick, &err);
    if (abandoned()) return abandoned_error();
    if (!msg && err != core::RecvError::Disconnected) continue;
    bool ended = false;
    std::vector<std::string> events;
    if (!msg) {
      ended = true;
      events = decoder.finish();
    } else if (auto* c = std::get_if<Chunk>(&*msg)) {
      events = decoder.feed(c->bytes);
    } else if (auto* f = std::get_if<Finished>(&*msg)) {
      if (f->error) return std::unexpected(fmt::format("请求失败: 流式响应中断 ({})", f->error->message));
      ended = true;
      events = decoder.finish();
    } else {
      continue;
    }
    for (const auto& data : events)
      if (auto error = handle(data)) return std::unexpected(*error);
    if (ended || done) break;
    deadline = got_event ? clock.now() + timeouts.idle : start + timeouts.first_token;
  }

  if (abandoned()) return abandoned_error();
  if (!done && !finish_reason) return std::unexpected(std::string("请求失败: 流式响应中断（未收到结束标记）"));
  if (cancelled()) return std::unexpected(std::string("POLISH_CANCELLED"));
  log()->info("[{}] stream complete: {} content chars, finish_reason={}, {}ms", name, text::count_chars(answer),
              finish_reason ? fmt::format("Some(\"{}\")", *finish_reason) : std::string("None"),
              std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start).count());
  while (!answer.empty() && answer.back() == '\n') answer.pop_back();
  return LlmOutcome{std::move(answer), std::nullopt, total_tokens, true};
}

}  // namespace pelzan::llm
