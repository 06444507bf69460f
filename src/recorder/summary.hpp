// Recorder summaries: where a summary would go (the destination with its label and
// fingerprint), the stored consent to automatic summaries, the guard that keeps a running
// summary request within its consent, the HTTP client of the summaries, the cutting of a long
// transcript and the reading of the model's answer; then the summary run itself.
//
// Errors: "RECORDER_AI_UNCONFIGURED", "RECORDER_AI_DESTINATION_CHANGED",
// "RECORDER_AI_CONSENT_REVOKED", "RECORDER_AI_FAILED", "RECORDER_AI_TOO_LONG" and the store's
// "RECORDER_STORE_FAILED: …".
#pragma once

#include <atomic>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/services.hpp"
#include "core/cancel.hpp"
#include "framework/app.hpp"
#include "llm/catalog.hpp"
#include "recorder/records.hpp"
#include "recorder/store.hpp"

namespace pelzan::llm {
class OpenAiCompatibleProvider;
}

namespace pelzan::recorder {

inline constexpr std::string_view kAiUnconfigured = "RECORDER_AI_UNCONFIGURED";
inline constexpr std::string_view kAiDestinationChanged = "RECORDER_AI_DESTINATION_CHANGED";
inline constexpr std::string_view kAiConsentRevoked = "RECORDER_AI_CONSENT_REVOKED";
inline constexpr std::string_view kAiFailed = "RECORDER_AI_FAILED";
inline constexpr std::string_view kAiTooLong = "RECORDER_AI_TOO_LONG";

// ---- destination ---------------------------------------------------------------------------------

struct SummaryTarget {
  // The global language model; for the cloud model with the cloud address and session token.
  llm::ResolvedLlm provider;
  std::string endpoint;     // the normalised chat-completions address
  std::string label;        // "<display name> (<endpoint>)"
  std::string fingerprint;  // 64 lower-case hex digits
};

// Reads the configuration of the managed AppServices and the cloud endpoint cell.
std::expected<SummaryTarget, std::string> summary_llm_target(const framework::App& app);
std::expected<SummaryTarget, std::string> summary_llm_target(config::AppServices& services);

// SHA-256 over the provider id, a zero byte, the endpoint, a zero byte and the key if any.
std::string destination_fingerprint(std::string_view provider_id, std::string_view endpoint,
                                    const std::optional<std::string>& key);

// ---- consent -------------------------------------------------------------------------------------

struct AutoSummaryConsent {
  std::string generation;
  std::string destination;
  bool operator==(const AutoSummaryConsent&) const = default;
};

struct ConsentRequest {
  std::string label;
  std::string destination;
};

struct ManualConsent {
  std::string destination;
};
using SummaryConsent = std::variant<AutoSummaryConsent, ManualConsent>;

// The stored consent while its destination is still the current one; a stale one is deleted
// (and the signal raised).
std::expected<std::optional<AutoSummaryConsent>, std::string> load_auto_summary_consent(const framework::App& app,
                                                                                       RecorderStore& store);
std::expected<std::optional<AutoSummaryConsent>, std::string> load_auto_summary_consent(config::AppServices& services,
                                                                                       RecorderStore& store);
// With a request: stores a fresh generation for the confirmed destination; without: removes
// the consent. The signal is raised whatever happened once the lock was taken.
std::expected<void, std::string> set_auto_summary_consent(const std::optional<ConsentRequest>& request,
                                                          const framework::App& app);
std::expected<void, std::string> set_auto_summary_consent(const std::optional<ConsentRequest>& request,
                                                          config::AppServices& services);

// ---- the guard -----------------------------------------------------------------------------------

struct GuardContext {
  framework::App app;
  std::string fingerprint;  // the destination the run started with
  SummaryConsent consent;
  std::string recording_id;
};

// The request of one guarded completion: runs on a blocking worker; `abandon` fires when the
// guard gives up on it.
using GuardedRequest = std::function<llm::LlmResult(const core::CancelToken& abandon)>;

// Runs the request under the guard: its checks before the first poll and after every change of
// recorder_summary_signal; answers the outcome's text (successful and not blank) or an error.
std::expected<std::string, std::string> guarded_summary_completion(const GuardContext& context, GuardedRequest request);

// How often the guard's checks opened the store (for tests).
std::atomic<std::size_t>& guard_store_opens();

// ---- requests ------------------------------------------------------------------------------------

// A provider with an HTTP client of its own: no proxy of any kind, redirects not followed.
std::expected<std::shared_ptr<const llm::OpenAiCompatibleProvider>, std::string> summary_provider_new(
    const llm::ResolvedLlm& provider, core::Runtime& runtime);

// Pieces of at most `max_chars` characters (at least 1) that make up the whole text.
std::vector<std::string_view> split_transcript_for_summary(std::string_view text, std::size_t max_chars);

std::optional<Summary> parse_summary_answer(std::string_view answer);

// ---- the run -------------------------------------------------------------------------------------

// "Simplified Chinese" when `lang` begins with the two bytes "zh", else "English".
std::string_view summary_language_name(std::string_view lang);
std::string summary_base_prompt(std::string_view lang);
std::string summary_notes_prompt(std::string_view lang);
std::string summary_final_prompt(std::string_view lang);

// The two clients of a run, from the target's: the raw-transcript envelope on, no schema, a
// temperature of at most 0.3, 150 s per request; the notes and the final system prompt.
struct SummaryClients {
  llm::LlmClient notes;
  llm::LlmClient final;
};
SummaryClients summary_clients(const SummaryTarget& target, std::string_view lang);

// The chunk size in characters, or RECORDER_AI_TOO_LONG for a context limit below 4,400.
std::expected<std::size_t, std::string> summary_chunk_chars(std::optional<std::uint32_t> context_limit);

// One summary of `record` (status "summarizing"), stored into the recording with one
// recorder-changed; blocking, for a background worker.
void run_recording_summary(const framework::App& app, Record record, std::string lang, SummaryConsent consent);
// The same started on a blocking worker of the application's runtime.
void spawn_recording_summary(const framework::App& app, Record record, std::string lang, SummaryConsent consent);

// recorder-changed, payload null, to "main"; a failure to emit is ignored.
void emit_recorder_changed(const framework::App& app);

}  // namespace pelzan::recorder
