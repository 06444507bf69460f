#include "recorder/live.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <cerrno>
#include <cmath>
#include <system_error>

#include "config/log_settings.hpp"
#include "dictation/wav.hpp"
#include "recorder/store.hpp"
#include "text/text.hpp"

namespace pelzan::recorder {
namespace {

struct SessionSlot {
  std::mutex mutex;
  std::shared_ptr<RecorderSession> session;
};
SessionSlot& session_slot() {
  static SessionSlot slot;
  return slot;
}

struct ClaimSlot {
  std::mutex mutex;
  std::optional<WebMicClaim> claim;
};
ClaimSlot& claim_slot() {
  static ClaimSlot slot;
  return slot;
}

// The level of a block: the root of the mean square, non-finite samples left out of the sum
// but counted.
float block_level(std::span<const float> block) {
  if (block.empty()) return 0.0f;
  double sum = 0;
  for (float x : block)
    if (std::isfinite(x)) sum += static_cast<double>(x) * x;
  return static_cast<float>(std::sqrt(sum / static_cast<double>(block.size())));
}

// The segmenter of a long recording: blocks of 512 go in, speech segments go to recognition.
class Segmenter {
 public:
  Segmenter(std::string_view id, const audio::RecorderSegmentServices& services) : id_(id), services_(services) {
    segment_.reserve(kRecorderSegmentCapacity);
  }

  std::expected<void, std::string> block(std::span<const float> b) {
    segment_.insert(segment_.end(), b.begin(), b.end());
    const bool voiced = block_level(b) >= kRecorderVoicedLevel;
    silence_ += b.size();
    if (voiced) voiced_ += b.size();
    const bool end = segment_.size() > kRecorderMaxSegment ||
                     (silence_ >= kRecorderSilenceSamples && segment_.size() >= kRecorderMinSegment && !voiced);
    if (end) return finish_segment();
    if (voiced) silence_ = 0;
    return {};
  }

  std::expected<void, std::string> last(std::span<const float> rest) {
    if (!rest.empty()) {
      segment_.insert(segment_.end(), rest.begin(), rest.end());
      if (block_level(rest) >= kRecorderVoicedLevel) voiced_ += rest.size();
    }
    return finish_segment();
  }

  std::string take() { return std::move(transcript_); }

 private:
  std::expected<void, std::string> finish_segment() {
    if (voiced_ >= kRecorderMinVoiced && !segment_.empty()) {
      if (auto r = audio::recorder_transcribe_segment(id_, services_, transcript_, segment_); !r) return r;
    }
    segment_.clear();
    silence_ = 0;
    voiced_ = 0;
    return {};
  }

  std::string_view id_;
  const audio::RecorderSegmentServices& services_;
  std::vector<float> segment_;
  std::size_t silence_ = 0;
  std::size_t voiced_ = 0;
  std::string transcript_;
};

std::string sys_text(int e) { return std::generic_category().message(e); }

}  // namespace

// ---- the session slot --------------------------------------------------------------------------

std::shared_ptr<RecorderSession> active_recorder_session() {
  auto& slot = session_slot();
  std::lock_guard g(slot.mutex);
  return slot.session;
}

bool recorder_is_recording() { return active_recorder_session() != nullptr; }

void set_recorder_session_for_tests(std::shared_ptr<RecorderSession> session) {
  auto& slot = session_slot();
  std::lock_guard g(slot.mutex);
  slot.session = std::move(session);
}

void capture_auto_summary_consent(RecorderSession& session, const framework::App& app) {
  std::lock_guard g(session.stop_mutex);
  if (session.consent_at_stop) return;
  auto store = open_recorder_store();
  if (!store) {
    session.consent_at_stop.emplace(std::nullopt);
    return;
  }
  auto consent = load_auto_summary_consent(app, *store);
  session.consent_at_stop.emplace(consent ? *consent : std::nullopt);
}

// ---- the claim ---------------------------------------------------------------------------------

bool web_mic_is_claimed() {
  auto& slot = claim_slot();
  std::lock_guard g(slot.mutex);
  return slot.claim.has_value();
}

void set_web_mic_claim_for_tests(std::optional<WebMicClaim> claim) {
  auto& slot = claim_slot();
  std::lock_guard g(slot.mutex);
  slot.claim = std::move(claim);
}

bool release_web_mic_claim_with_token(std::string_view window_label, std::string_view token) {
  auto& slot = claim_slot();
  std::lock_guard g(slot.mutex);
  if (!slot.claim || slot.claim->window_label != window_label || slot.claim->token != token) return false;
  slot.claim.reset();
  return true;
}

bool release_web_mic_claim_of_window(std::string_view window_label) {
  auto& slot = claim_slot();
  std::lock_guard g(slot.mutex);
  if (!slot.claim || slot.claim->window_label != window_label) return false;
  slot.claim.reset();
  return true;
}

// ---- transcripts -------------------------------------------------------------------------------

void finish_recording_transcript(const framework::App& app, Record record, std::optional<std::string> failure,
                                 std::optional<AutoSummaryConsent> consent, std::string language) {
  bool keep = false;
  if (consent && !failure && !is_blank(record.transcript)) {
    if (auto store = open_recorder_store()) {
      auto row = read_auto_summary(*store);
      keep = row && *row && (*row)->first == consent->generation && (*row)->second == consent->destination;
    }
  }
  if (failure) {
    record.error = std::move(failure);
    record.status = RecordStatus::Failed;
  } else {
    record.error.reset();
    record.status = is_blank(record.transcript) ? RecordStatus::Empty
                    : keep                      ? RecordStatus::Summarizing
                                                : RecordStatus::Ready;
  }
  auto saved = save_recording(record);
  if (!saved) {
    config::log_target("pelzan::recorder")->error("[Recorder] Could not persist transcript: {}", saved.error());
    return;
  }
  if (!*saved) return;
  emit_recorder_changed(app);
  if (keep) spawn_recording_summary(app, std::move(record), std::move(language), *consent);
}

std::expected<std::string, std::string> transcribe_recording_samples(std::string_view id,
                                                                     const audio::RecorderSegmentServices& services,
                                                                     std::span<const float> samples) {
  Segmenter segmenter(id, services);
  std::size_t at = 0;
  for (; at + kRecorderBlock <= samples.size(); at += kRecorderBlock)
    if (auto r = segmenter.block(samples.subspan(at, kRecorderBlock)); !r) return std::unexpected(r.error());
  if (auto r = segmenter.last(samples.subspan(at)); !r) return std::unexpected(r.error());
  return segmenter.take();
}

std::expected<std::string, std::string> transcribe_recording_audio(std::string_view id,
                                                                   const audio::RecorderSegmentServices& services) {
  auto path = recording_audio_path(id);
  if (!path) return std::unexpected(path.error());
  const int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(sys_text(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  auto read_some = [&](char* out, std::size_t want) -> std::expected<std::size_t, std::string> {
    std::size_t got = 0;
    while (got < want) {
      const ssize_t n = ::read(fd, out + got, want - got);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(sys_text(errno));
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    return got;
  };

  // The header: enough bytes for the chunks before the data (a few kilobytes at most).
  std::string head(64 * 1024, '\0');
  auto got = read_some(head.data(), head.size());
  if (!got) return std::unexpected(got.error());
  head.resize(*got);
  auto layout = dictation::read_wav_header(head);
  if (!layout) return std::unexpected(layout.error());
  if (layout->is_float || layout->bits != 16 || layout->channels != 1 || layout->rate != 16'000)
    return std::unexpected(std::string("Unsupported recorder audio: 16 kHz mono 16-bit PCM is read"));
  if (::lseek(fd, static_cast<off_t>(layout->data_offset), SEEK_SET) < 0) return std::unexpected(sys_text(errno));

  // What the file can hold: the data chunk as announced, or up to the end of the file.
  struct stat st{};
  if (::fstat(fd, &st) != 0) return std::unexpected(sys_text(errno));
  const std::uint64_t on_disk =
      static_cast<std::uint64_t>(st.st_size) > layout->data_offset ? (st.st_size - layout->data_offset) / 2 : 0;
  const std::uint64_t announced = std::min<std::uint64_t>(layout->data_size / 2, on_disk);
  if (announced > kRecorderMaxSamples) return std::unexpected(std::string("Recorder audio longer than two hours"));
  Segmenter segmenter(id, services);
  std::vector<float> block;
  block.reserve(kRecorderBlock);
  std::vector<char> raw(kRecorderBlock * 2);
  std::uint64_t read_samples = 0;
  for (;;) {
    const std::uint64_t left = announced - read_samples;
    if (left == 0) break;
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kRecorderBlock, left));
    auto n = read_some(raw.data(), want * 2);
    if (!n) return std::unexpected(n.error());
    const std::size_t samples = *n / 2;
    if (read_samples + samples > kRecorderMaxSamples)
      return std::unexpected(std::string("Recorder audio longer than two hours"));
    block.clear();
    for (std::size_t i = 0; i < samples; ++i) {
      const auto lo = static_cast<unsigned char>(raw[2 * i]);
      const auto hi = static_cast<unsigned char>(raw[2 * i + 1]);
      const auto v = static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8)));
      block.push_back(static_cast<float>(v) / 32768.0f);
    }
    read_samples += samples;
    if (samples < kRecorderBlock) {
      if (auto r = segmenter.last(block); !r) return std::unexpected(r.error());
      return segmenter.take();
    }
    if (auto r = segmenter.block(block); !r) return std::unexpected(r.error());
  }
  if (auto r = segmenter.last({}); !r) return std::unexpected(r.error());
  return segmenter.take();
}

void retranscribe_recording_job(const framework::App& app, Record record,
                                const audio::RecorderSegmentServices& services) {
  std::optional<std::string> failure;
  auto text = transcribe_recording_audio(record.id, services);
  if (!text) {
    failure = std::string(audio::kRecorderAsrFailed);
  } else {
    const std::string_view fresh = text::trim(*text);
    if (!fresh.empty() && fresh != text::trim(record.transcript)) {
      record.transcript = std::move(*text);
      record.summary.reset();
    }
  }
  finish_recording_transcript(app, std::move(record), std::move(failure), std::nullopt, std::string());
}

}  // namespace pelzan::recorder
