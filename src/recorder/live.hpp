// The recorder's live state and its processing of a finished recording: the session slot (a
// long recording in progress) and the web-microphone claim, which other modules consult before
// they touch the microphone; the consent captured at a stop; storing a finished transcript;
// re-transcribing a stored recording from its audio file.
//
// On this platform no long recording is captured: nothing fills the session slot or the claim
// outside tests, so recorder_is_recording and web_mic_is_claimed answer false.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/recorder_segment.hpp"
#include "core/lock.hpp"
#include "framework/app.hpp"
#include "recorder/records.hpp"
#include "recorder/summary.hpp"

namespace pelzan::recorder {

// ---- the session slot --------------------------------------------------------------------------

// A recording in progress: its record, and the consent captured when its stop was requested
// (not captured; captured as none; captured as a consent).
struct RecorderSession {
  core::Poisonable<Record> record;
  std::mutex stop_mutex;
  std::optional<std::optional<AutoSummaryConsent>> consent_at_stop;
  explicit RecorderSession(Record r) : record(std::move(r)) {}
};

bool recorder_is_recording();
// A reference to the session in the slot, if any (the slot lock is held only to copy it).
std::shared_ptr<RecorderSession> active_recorder_session();
// Fills or empties the slot. Only tests do: this platform starts no long recording.
void set_recorder_session_for_tests(std::shared_ptr<RecorderSession> session);

// Records the consent in force, once per session (open failures and read failures: none).
void capture_auto_summary_consent(RecorderSession& session, const framework::App& app);

// ---- the web-microphone claim ------------------------------------------------------------------

struct WebMicClaim {
  std::string window_label;
  std::string token;
};

bool web_mic_is_claimed();
// Fills or empties the claim. Only tests do: claim_web_mic takes no claim on this platform.
void set_web_mic_claim_for_tests(std::optional<WebMicClaim> claim);
// Clears the claim when both the window and the token match (byte for byte); true when cleared.
bool release_web_mic_claim_with_token(std::string_view window_label, std::string_view token);
// Clears a claim of that window whatever its token; true when cleared.
bool release_web_mic_claim_of_window(std::string_view window_label);

// ---- transcripts -------------------------------------------------------------------------------

inline constexpr std::size_t kRecorderBlock = 512;
inline constexpr float kRecorderVoicedLevel = 0.0018f;
inline constexpr std::size_t kRecorderSilenceSamples = 8'000;
inline constexpr std::size_t kRecorderMinSegment = 24'000;
inline constexpr std::size_t kRecorderMaxSegment = 95'999;
inline constexpr std::size_t kRecorderMinVoiced = 1'600;
inline constexpr std::size_t kRecorderSegmentCapacity = 96'512;
// Two hours at 16 kHz: a longer file is refused, not cut.
inline constexpr std::uint64_t kRecorderMaxSamples = 115'200'000;

// Stores a finished transcript: "failed" with a failure, else "empty", "summarizing" (the
// consent still holds) or "ready"; announces it and starts the automatic summary.
void finish_recording_transcript(const framework::App& app, Record record, std::optional<std::string> failure,
                                 std::optional<AutoSummaryConsent> consent, std::string language);

// The 16 kHz mono samples of `samples` cut into segments of speech, each recognised through
// recorder_transcribe_segment; answers the joined transcript.
std::expected<std::string, std::string> transcribe_recording_samples(std::string_view id,
                                                                     const audio::RecorderSegmentServices& services,
                                                                     std::span<const float> samples);
// The same over the recording's audio file (16 kHz mono 16-bit PCM WAV), read block by block.
std::expected<std::string, std::string> transcribe_recording_audio(std::string_view id,
                                                                   const audio::RecorderSegmentServices& services);

// Re-recognises the recording's audio and stores the result (never an automatic summary).
void retranscribe_recording_job(const framework::App& app, Record record,
                                const audio::RecorderSegmentServices& services);

}  // namespace pelzan::recorder
