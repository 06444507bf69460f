// The destination of a summary, the consent to automatic summaries, the guard of a running
// summary request and the reading of the model's answer.
#include "recorder/errors.hpp"
#include "recorder/summary.hpp"

#include <openssl/evp.h>

#include <chrono>
#include <cstdio>

#include "config/config_file.hpp"
#include "config/http_client.hpp"
#include "config/paths.hpp"
#include "core/channel.hpp"
#include "core/json/codec.hpp"
#include "core/runtime.hpp"
#include "framework/event.hpp"
#include "llm/providers/openai_compatible.hpp"
#include "text/text.hpp"
#include "url/url.hpp"

namespace pelzan::recorder {
namespace {

std::string hex(const unsigned char* bytes, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0x0f]);
  }
  return out;
}

std::shared_ptr<config::AppServices> services_of(const framework::App& app) {
  return app.try_state<config::AppServices>();
}

std::expected<void, std::string> exec_consent_delete(RecorderStore& store) {
  if (auto r = store.db.exec("DELETE FROM recorder_auto_summary WHERE singleton = 1"); !r)
    return std::unexpected(std::string(kStoreFailed) + r.error());
  return {};
}

}  // namespace

// ---- destination ---------------------------------------------------------------------------------

std::string destination_fingerprint(std::string_view provider_id, std::string_view endpoint,
                                    const std::optional<std::string>& key) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  const unsigned char zero = 0;
  EVP_DigestUpdate(ctx, provider_id.data(), provider_id.size());
  EVP_DigestUpdate(ctx, &zero, 1);
  EVP_DigestUpdate(ctx, endpoint.data(), endpoint.size());
  EVP_DigestUpdate(ctx, &zero, 1);
  if (key) EVP_DigestUpdate(ctx, key->data(), key->size());
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, out, &len);
  EVP_MD_CTX_free(ctx);
  return hex(out, len);
}

std::expected<SummaryTarget, std::string> summary_llm_target(config::AppServices& services) {
  auto resolved = llm::resolve_global_llm(services);
  if (!resolved) return code_failure(kAiUnconfigured);
  if (!resolved->instance.enabled) return code_failure(kAiUnconfigured);
  const std::string id = resolved->entry.id;

  if (id == "pelzan") {
    auto cloud = llm::cloud_llm_target_hook().read();
    if (!cloud || cloud->base_url.empty() || !cloud->token) return code_failure(kAiUnconfigured);
    resolved->instance.base_url = cloud->base_url;
    resolved->instance.api_key = cloud->token;
    resolved->client.config.base_url = cloud->base_url;
    resolved->client.config.api_key = cloud->token;
  }

  auto base = url::parse_address(resolved->instance.base_url);
  if (!base) return code_failure(kAiUnconfigured);
  const bool secure = base->scheme == "https";
  // "localhost" exactly: the final-dot form is another name.
  const bool local_http = base->scheme == "http" && base->host != "localhost." && url::is_loopback_host(base->host);
  if (!secure && !local_http) return code_failure(kAiUnconfigured);
  if (base->host.empty() || base->user || base->password || base->query || base->fragment)
    return code_failure(kAiUnconfigured);

  auto endpoint = url::parse(config::chat_completions_url(id, resolved->instance.base_url));
  if (!endpoint) return code_failure(kAiUnconfigured);

  SummaryTarget out;
  out.endpoint = endpoint->serialize();
  out.fingerprint = destination_fingerprint(id, out.endpoint, resolved->instance.api_key);
  out.label = resolved->entry.name + " (" + out.endpoint + ")";
  out.provider = std::move(*resolved);
  return out;
}

std::expected<SummaryTarget, std::string> summary_llm_target(const framework::App& app) {
  auto services = services_of(app);
  if (!services) return code_failure(kAiUnconfigured);
  return summary_llm_target(*services);
}

// ---- consent -------------------------------------------------------------------------------------

std::expected<std::optional<AutoSummaryConsent>, std::string> load_auto_summary_consent(config::AppServices& services,
                                                                                       RecorderStore& store) {
  auto gate = recorder_summary_lock().lock();
  if (!gate) return code_failure(kAiFailed);
  auto row = read_auto_summary(store);
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::nullopt;
  AutoSummaryConsent consent{(*row)->first, (*row)->second};
  auto target = summary_llm_target(services);
  if (target && target->fingerprint == consent.destination) return consent;
  // The destination changed or cannot be resolved: the consent no longer holds.
  if (auto r = exec_consent_delete(store); !r) return std::unexpected(r.error());
  recorder_summary_signal().raise();
  return std::nullopt;
}

std::expected<std::optional<AutoSummaryConsent>, std::string> load_auto_summary_consent(const framework::App& app,
                                                                                       RecorderStore& store) {
  auto services = services_of(app);
  if (!services) {
    // Without a configuration no destination resolves: the same as a changed one.
    config::AppServices none = config::make_app_services(config::make_config_handle(config::AppConfig{}));
    return load_auto_summary_consent(none, store);
  }
  return load_auto_summary_consent(*services, store);
}

std::expected<void, std::string> set_auto_summary_consent(const std::optional<ConsentRequest>& request,
                                                          config::AppServices& services) {
  auto gate = recorder_summary_lock().lock();
  if (!gate) return code_failure(kAiFailed);
  auto result = [&]() -> std::expected<void, std::string> {
    if (request) {
      auto target = summary_llm_target(services);
      if (!target) return std::unexpected(target.error());
      if (target->fingerprint != request->destination) return code_failure(kAiDestinationChanged);
    }
    auto store = open_recorder_store();
    if (!store) return std::unexpected(store.error());
    if (!request) return exec_consent_delete(*store);
    auto st = store->db.prepare(
        "INSERT OR REPLACE INTO recorder_auto_summary (singleton, generation, destination)\n"
        "                 VALUES (1, ?1, ?2)");
    if (!st) return std::unexpected(std::string(kStoreFailed) + st.error());
    const std::string generation = config::new_uuid();
    std::expected<void, std::string> b = st->bind(1, std::string_view(generation));
    if (b) b = st->bind(2, std::string_view(request->destination));
    if (b) b = st->run();
    if (!b) return std::unexpected(std::string(kStoreFailed) + b.error());
    return {};
  }();
  recorder_summary_signal().raise();
  return result;
}

std::expected<void, std::string> set_auto_summary_consent(const std::optional<ConsentRequest>& request,
                                                          const framework::App& app) {
  auto services = services_of(app);
  if (!services) {
    config::AppServices none = config::make_app_services(config::make_config_handle(config::AppConfig{}));
    return set_auto_summary_consent(request, none);
  }
  return set_auto_summary_consent(request, *services);
}

// ---- the guard -----------------------------------------------------------------------------------

std::atomic<std::size_t>& guard_store_opens() {
  static std::atomic<std::size_t> count{0};
  return count;
}

namespace {

// Checks 1–7 of one guard poll, under recorder_summary_lock.
std::expected<void, std::string> check_guard(const GuardContext& c) {
  auto target = summary_llm_target(c.app);
  if (!target) return std::unexpected(target.error());
  if (target->fingerprint != c.fingerprint) return code_failure(kAiDestinationChanged);
  guard_store_opens().fetch_add(1);
  auto store = open_recorder_store();
  if (!store) return code_failure(kAiFailed);
  const std::string* destination = nullptr;
  if (const auto* automatic = std::get_if<AutoSummaryConsent>(&c.consent)) {
    auto row = read_auto_summary(*store);
    if (!row) return code_failure(kAiFailed);
    if (!*row || (*row)->first != automatic->generation || (*row)->second != automatic->destination)
      return code_failure(kAiConsentRevoked);
    destination = &automatic->destination;
  } else {
    destination = &std::get<ManualConsent>(c.consent).destination;
  }
  if (*destination != target->fingerprint) return code_failure(kAiDestinationChanged);
  auto recording = get_recording(*store, c.recording_id);
  if (!recording || !*recording) return code_failure(kAiFailed);
  return {};
}

}  // namespace

std::expected<std::string, std::string> guarded_summary_completion(const GuardContext& context, GuardedRequest request) {
  SummarySignal& signal = recorder_summary_signal();
  SummarySignalListener listener(signal);
  bool pending_check = true;
  core::CancelSource abandon;
  std::optional<core::OneShot<llm::LlmResult>::Receiver> outcome;

  // Dropping the guard before the outcome fires the token: the exchange stops and its
  // connection is closed.
  struct Abandon {
    core::CancelSource& source;
    bool done = false;
    ~Abandon() {
      if (!done) source.cancel();
    }
  } on_exit{abandon};

  for (;;) {
    const std::uint64_t pokes = signal.pokes();
    std::optional<std::expected<std::string, std::string>> finished;
    {
      auto gate = recorder_summary_lock().lock();
      if (!gate) return code_failure(kAiFailed);
      if (pending_check || listener.changed()) {
        if (auto r = check_guard(context); !r) return std::unexpected(r.error());
        pending_check = false;
      }
      if (!outcome) {
        // The request sends nothing before the first check has passed.
        auto [tx, rx] = core::OneShot<llm::LlmResult>::make();
        outcome.emplace(std::move(rx));
        auto sender = std::make_shared<core::OneShot<llm::LlmResult>::Sender>(std::move(tx));
        context.app.runtime().spawn_blocking([sender, request, token = abandon.token(), &signal] {
          llm::LlmResult r = [&]() -> llm::LlmResult {
            try {
              return request(token);
            } catch (const std::exception& e) {
              return std::unexpected(std::string(e.what()));
            }
          }();
          sender->send(std::move(r));
          signal.poke();
        });
      }
      core::RecvError why = core::RecvError::Empty;
      if (auto got = outcome->try_recv(&why)) {
        if (!*got || !(*got)->success || text::is_blank((*got)->text))
          finished.emplace(code_failure(kAiFailed));
        else finished.emplace(std::move((*got)->text));
      } else if (why == core::RecvError::Disconnected) {
        finished.emplace(code_failure(kAiFailed));
      }
    }
    if (finished) {
      on_exit.done = true;
      return std::move(*finished);
    }
    signal.wait_for_change_or_poke(listener.seen(), pokes, std::chrono::seconds{1});
  }
}

// ---- requests ------------------------------------------------------------------------------------

std::expected<std::shared_ptr<const llm::OpenAiCompatibleProvider>, std::string> summary_provider_new(
    const llm::ResolvedLlm& provider, core::Runtime& runtime) {
  config::HttpClientOptions options;
  options.user_agent = "";
  options.redirects = config::RedirectPolicy::None;
  options.no_proxy = true;
  auto client = config::HttpClient::build(options);
  if (!client) return std::unexpected(client.error());
  return std::make_shared<const llm::OpenAiCompatibleProvider>(provider.entry, provider.instance, std::move(*client),
                                                               runtime);
}

std::vector<std::string_view> split_transcript_for_summary(std::string_view text, std::size_t max_chars) {
  if (max_chars == 0) max_chars = 1;
  std::vector<std::string_view> out;
  while (!text.empty()) {
    // The byte position after the first max_chars characters.
    std::size_t cut = 0;
    std::size_t chars = 0;
    while (cut < text.size() && chars < max_chars) {
      text::next_char(text, cut);
      ++chars;
    }
    if (cut >= text.size()) {
      out.push_back(text);
      break;
    }
    std::size_t end = cut;
    const std::size_t threshold = cut * 3 / 4;
    static constexpr std::string_view kBreaks[] = {"\n", "!", ".", "?", "\xE3\x80\x82", "\xEF\xBC\x81", "\xEF\xBC\x9F"};
    // The nearest break that ends at or before the cut.
    std::size_t best_end = 0;
    bool found = false;
    for (std::size_t p = cut; p-- > 0;) {
      for (auto b : kBreaks) {
        if (p + b.size() <= cut && text.compare(p, b.size(), b) == 0) {
          best_end = p + b.size();
          found = true;
          break;
        }
      }
      if (found) break;
    }
    if (found && best_end >= threshold) end = best_end;
    out.push_back(text.substr(0, end));
    text.remove_prefix(end);
  }
  return out;
}

std::optional<Summary> parse_summary_answer(std::string_view answer) {
  if (answer.size() > 120'000) return std::nullopt;
  std::string_view t = text::trim(answer);
  constexpr std::string_view kFence = "```";
  std::size_t opening = 0;
  if (t.starts_with("```json")) opening = 7;
  else if (t.starts_with(kFence)) opening = 3;
  std::string_view body = t;
  if (opening > 0) {
    std::string_view rest = t.substr(opening);
    if (rest.size() >= 3 && rest.ends_with(kFence)) body = rest.substr(0, rest.size() - 3);
  }
  auto summary = json::from_text<Summary>(body);
  if (!summary) return std::nullopt;
  if (!summary_within_limits(*summary)) return std::nullopt;
  return std::move(*summary);
}

void emit_recorder_changed(const framework::App& app) {
  (void)app.emit_to(framework::EventTarget::window("main"), "recorder-changed");
}

}  // namespace pelzan::recorder
