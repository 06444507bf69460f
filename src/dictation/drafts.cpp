#include "dictation/drafts.hpp"

#include <openssl/sha.h>

namespace pelzan::dictation {

std::string_view outcome_json_name(DeliveryOutcome outcome) {
  switch (outcome) {
    case DeliveryOutcome::Inserted:
      return "inserted";
    case DeliveryOutcome::Dispatched:
      return "dispatched";
    case DeliveryOutcome::NotInserted:
      return "notInserted";
    case DeliveryOutcome::Uncertain:
      return "uncertain";
  }
  return "uncertain";
}

std::string_view outcome_log_name(DeliveryOutcome outcome) {
  switch (outcome) {
    case DeliveryOutcome::Inserted:
      return "Inserted";
    case DeliveryOutcome::Dispatched:
      return "Dispatched";
    case DeliveryOutcome::NotInserted:
      return "NotInserted";
    case DeliveryOutcome::Uncertain:
      return "Uncertain";
  }
  return "Uncertain";
}

core::Poisonable<DraftSession>& draft_session_lock() {
  static core::Poisonable<DraftSession> record;
  return record;
}

bool valid_draft_id(std::uint64_t id) { return id >= 1 && id <= kMaxDraftSession; }

void draft_session_begin(DraftSession& s, std::uint64_t id) {
  if (!valid_draft_id(id) || id < s.id) return;
  const bool higher = id > s.id;
  if (higher) s.superseded = false;
  if (higher || s.phase == kPhaseCapturing || s.phase == kPhaseCaptured) {
    s.id = id;
    s.phase = kPhaseIdle;
    s.phase_data = {};
    s.fallback_outcome = static_cast<std::uint8_t>(DeliveryOutcome::NotInserted);
  }
}

bool draft_session_superseded(std::uint64_t id) {
  auto g = draft_session_lock().lock();
  if (!g) return true;
  const DraftSession& s = **g;
  if (id < s.id) return true;
  return id == s.id && s.superseded;
}

void reopen_draft_session(std::uint64_t id) {
  auto g = draft_session_lock().lock();
  if (!g) return;
  draft_session_begin(**g, id);
}

void close_draft_session(std::uint64_t id) {
  auto g = draft_session_lock().lock();
  if (!g) return;
  DraftSession& s = **g;
  draft_session_begin(s, id);
  if (valid_draft_id(id) && id >= s.id) s.superseded = true;
}

void request_dictation_cancel() {
  auto g = draft_session_lock().lock();
  if (!g) return;
  DraftSession& s = **g;
  if (!valid_draft_id(s.id)) return;
  if (s.phase == kPhaseCapturing || s.phase == kPhaseCaptured) {
    s.phase = kPhaseIdle;
    s.phase_data = {};
    s.fallback_outcome = static_cast<std::uint8_t>(DeliveryOutcome::NotInserted);
  }
  s.superseded = true;
}

std::optional<DeliveryOutcome> draft_session_outcome(std::uint64_t id) {
  auto g = draft_session_lock().lock();
  if (!g) return DeliveryOutcome::Uncertain;
  const DraftSession& s = **g;
  if (id > s.id) return DeliveryOutcome::NotInserted;
  if (id < s.id) return DeliveryOutcome::Uncertain;
  switch (s.phase) {
    case kPhaseIdle:
    case kPhaseCapturing:
      return DeliveryOutcome::NotInserted;
    case kPhaseDispatched:
      return DeliveryOutcome::Dispatched;
    case kPhaseSettled:
      return s.fallback_outcome <= 3 ? static_cast<DeliveryOutcome>(s.fallback_outcome) : DeliveryOutcome::Uncertain;
    case kPhaseCopied:
      return DeliveryOutcome::Uncertain;
    default:
      return std::nullopt;
  }
}

namespace {

// Decodes one scalar at `i` (advancing it); a malformed byte reads as itself.
char32_t next_scalar(std::string_view t, std::size_t& i) {
  const auto b = static_cast<unsigned char>(t[i]);
  int len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + static_cast<std::size_t>(len) > t.size()) {
    ++i;
    return 0xFFFD;
  }
  char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (int k = 1; k < len; ++k) {
    const auto cb = static_cast<unsigned char>(t[i + static_cast<std::size_t>(k)]);
    if ((cb & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    c = (c << 6) | (cb & 0x3F);
  }
  i += static_cast<std::size_t>(len);
  return c;
}

bool is_white(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::string_view trim_white(std::string_view text) {
  std::size_t start = 0;
  std::size_t end = 0;
  bool seen = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t at = i;
    const char32_t c = next_scalar(text, i);
    if (!is_white(c)) {
      if (!seen) start = at;
      seen = true;
      end = i;
    }
  }
  if (!seen) return {};
  return text.substr(start, end - start);
}

std::size_t count_scalars(std::string_view text) {
  std::size_t n = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    (void)next_scalar(text, i);
    ++n;
  }
  return n;
}

bool usable_draft_text(std::string_view text) {
  return !trim_white(text).empty() && text.find('\0') == std::string_view::npos;
}

std::array<std::uint8_t, 32> draft_digest(std::string_view text) {
  std::array<std::uint8_t, 32> out{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), out.data());
  return out;
}

void reset_draft_session_for_tests() {
  auto& lock = draft_session_lock();
  lock.set_poisoned(false);
  auto g = lock.lock();
  if (g) **g = DraftSession{};
}

}  // namespace pelzan::dictation
