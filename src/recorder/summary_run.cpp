// One summary run: the transcript condensed pass by pass into notes until it fits one request,
// then summarised as one JSON object, every request under the consent guard; the outcome is
// written into the recording.
#include <spdlog/spdlog.h>

#include <algorithm>

#include "config/log_settings.hpp"
#include "core/runtime.hpp"
#include "llm/providers/openai_compatible.hpp"
#include "recorder/errors.hpp"
#include "recorder/summary.hpp"
#include "text/text.hpp"

namespace pelzan::recorder {

namespace prompts {
extern const std::string_view summary_base;
extern const std::string_view summary_notes;
extern const std::string_view summary_final;
}  // namespace prompts

namespace {

constexpr std::size_t kDefaultChunkChars = 6500;
constexpr std::size_t kMaxChunks = 90;
constexpr int kMaxPasses = 4;
constexpr std::uint64_t kRequestTimeoutSecs = 150;

// The result of the run: the summary, or the code that ended it.
std::expected<Summary, std::string> summarise(const framework::App& app, const Record& record, std::string_view lang,
                                              const SummaryConsent& consent) {
  auto target = summary_llm_target(app);
  if (!target) return std::unexpected(target.error());
  auto chunk = summary_chunk_chars(target->provider.instance.context_limit);
  if (!chunk) return std::unexpected(chunk.error());
  const std::size_t c = *chunk;

  auto [notes_client, final_client] = summary_clients(*target, lang);

  auto provider = summary_provider_new(target->provider, app.runtime());
  if (!provider) return code_failure(kAiUnconfigured);
  final_client.provider = *provider;
  notes_client.provider = *provider;

  const GuardContext context{app, target->fingerprint, consent, record.id};
  auto ask = [&](std::string_view text, const llm::LlmClient& client) {
    auto p = *provider;
    return guarded_summary_completion(context, [p, client, text = std::string(text)](const core::CancelToken& abandon) {
      llm::LlmClient bound = client;
      bound.cancel = abandon;
      return p->complete(text, bound);
    });
  };

  std::string working = record.transcript;
  for (int pass = 1;; ++pass) {
    const auto chunks = split_transcript_for_summary(working, c);
    if (chunks.size() > kMaxChunks) return code_failure(kAiTooLong);
    if (chunks.size() <= 1) {
      auto answer = ask(chunks.empty() ? std::string_view() : chunks.front(), final_client);
      if (!answer) return std::unexpected(answer.error());
      auto summary = parse_summary_answer(*answer);
      if (!summary) return code_failure(kAiFailed);
      return std::move(*summary);
    }
    std::string joined;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      auto note = ask(chunks[i], notes_client);
      if (!note) return std::unexpected(note.error());
      if (text::count_chars(*note) > c / 2) return code_failure(kAiFailed);
      if (i > 0) joined += "\n\n";
      joined += *note;
    }
    if (joined.size() >= working.size()) return code_failure(kAiTooLong);
    working = std::move(joined);
    if (pass >= kMaxPasses) return code_failure(kAiTooLong);
  }
}

}  // namespace

SummaryClients summary_clients(const SummaryTarget& target, std::string_view lang) {
  llm::LlmClient final_client = target.provider.client;
  final_client.wrap_raw_transcript = true;
  final_client.structured_output = nullptr;
  final_client.temperature = std::min(final_client.temperature, 0.3f);
  final_client.config.timeout_secs = kRequestTimeoutSecs;
  llm::LlmClient notes_client = final_client;
  notes_client.system_prompt = summary_notes_prompt(lang);
  final_client.system_prompt = summary_final_prompt(lang);
  return {std::move(notes_client), std::move(final_client)};
}

std::string_view summary_language_name(std::string_view lang) {
  return lang.size() >= 2 && lang.starts_with("zh") ? "Simplified Chinese" : "English";
}

std::string summary_base_prompt(std::string_view lang) {
  std::string base(prompts::summary_base);
  constexpr std::string_view kSlot = "{language}";
  if (auto at = base.find(kSlot); at != std::string::npos) base.replace(at, kSlot.size(), summary_language_name(lang));
  return base;
}

std::string summary_notes_prompt(std::string_view lang) { return summary_base_prompt(lang) + std::string(prompts::summary_notes); }

std::string summary_final_prompt(std::string_view lang) { return summary_base_prompt(lang) + std::string(prompts::summary_final); }

std::expected<std::size_t, std::string> summary_chunk_chars(std::optional<std::uint32_t> context_limit) {
  if (!context_limit) return kDefaultChunkChars;
  const std::uint32_t half = *context_limit / 2;
  const std::size_t x = half < 1200 ? 0 : half - 1200;
  if (x < 1000) return code_failure(kAiTooLong);
  return std::min(x, kDefaultChunkChars);
}

void run_recording_summary(const framework::App& app, Record record, std::string lang, SummaryConsent consent) {
  auto result = summarise(app, record, lang, consent);
  if (result) {
    record.summary = std::move(*result);
    record.status = RecordStatus::Ready;
    record.error.reset();
  } else if (result.error() == kAiConsentRevoked) {
    record.status = RecordStatus::Ready;
    record.error.reset();
  } else {
    record.status = RecordStatus::Failed;
    record.error = result.error();
  }
  auto stored = [&]() -> std::expected<bool, std::string> {
    auto store = open_recorder_store();
    if (!store) return std::unexpected(store.error());
    return update_recording(*store, record);
  }();
  if (!stored) {
    config::log_target("pelzan::recorder::summary")->error("[Recorder] Could not persist notes: {}", stored.error());
    return;
  }
  if (*stored) emit_recorder_changed(app);
}

void spawn_recording_summary(const framework::App& app, Record record, std::string lang, SummaryConsent consent) {
  app.runtime().spawn_blocking([app, record = std::move(record), lang = std::move(lang), consent = std::move(consent)]() mutable {
    run_recording_summary(app, std::move(record), std::move(lang), std::move(consent));
  });
}

}  // namespace pelzan::recorder
