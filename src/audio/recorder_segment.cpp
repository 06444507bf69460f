#include "audio/recorder_segment.hpp"

#include <exception>

namespace pelzan::audio {
namespace {

bool space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && space(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && space(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// A dictation holds the microphone: its capture exists, records and its worker runs. The slot
// lock is held only for the look; an unusable lock counts as no dictation.
bool dictation_records(CaptureSlot& slot) {
  auto guard = slot.lock();
  if (!guard) return false;
  const auto& capture = **guard;
  return capture && capture->recording() && capture->worker_running();
}

}  // namespace

std::expected<void, std::string> recorder_transcribe_segment(std::string_view recording_id,
                                                             const RecorderSegmentServices& services,
                                                             std::string& transcript, std::vector<float>& samples) {
  if (!services.recording_exists) return std::unexpected(std::string(kRecorderAsrFailed));
  auto exists = services.recording_exists(recording_id);
  if (!exists) return std::unexpected(exists.error());
  if (!*exists) return std::unexpected(std::string(kRecorderAsrFailed));

  if (services.capture_slot) {
    const auto& clock = services.clock ? *services.clock : *core::system_clock();
    while (dictation_records(*services.capture_slot)) clock.sleep_for(kRecorderDictationPoll);
  }

  if (!services.recogniser || !services.recogniser->available()) return std::unexpected(std::string(kRecorderAsrFailed));
  std::expected<std::string, std::string> recognised = std::unexpected(std::string());
  try {
    recognised = services.recogniser->transcribe(samples, kRecorderScene);
  } catch (const std::exception&) {
    return std::unexpected(std::string(kRecorderAsrFailed));
  }
  if (!recognised) return std::unexpected(std::string(kRecorderAsrFailed));

  const std::string_view text = trim(*recognised);
  if (!text.empty()) {
    if (!transcript.empty()) transcript += "\n\n";
    transcript += text;
  }
  samples.clear();
  return {};
}

}  // namespace pelzan::audio
