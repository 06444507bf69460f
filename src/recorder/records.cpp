#include "recorder/records.hpp"

#include <utf8proc.h>

namespace pelzan::recorder {
namespace {

template <class T>
std::expected<T, std::string> read_text(std::string_view text) {
  auto r = json::from_text<T>(text);
  if (!r) return std::unexpected(std::string(kStoreFailed) + r.error().text());
  return std::move(*r);
}

bool is_white(utf8proc_int32_t cp) {
  // Unicode White_Space: the separators Zs/Zl/Zp and the controls that count as space.
  if ((cp >= 0x09 && cp <= 0x0D) || cp == 0x85) return true;
  const auto cat = utf8proc_category(cp);
  return cat == UTF8PROC_CATEGORY_ZS || cat == UTF8PROC_CATEGORY_ZL || cat == UTF8PROC_CATEGORY_ZP;
}

bool section_invalid(const Section& s) {
  return is_blank(s.title) || s.points.empty() || s.points.size() > static_cast<std::size_t>(kMaxSummaryItems);
}

}  // namespace

bool is_blank(std::string_view text) {
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    const auto n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) return false;  // an invalid byte is not white space
    if (!is_white(cp)) return false;
    p += n;
    left -= n;
  }
  return true;
}

std::expected<std::string, std::string> recording_to_json(const Record& record) { return json::to_text(record); }

std::expected<Record, std::string> recording_from_json(std::string_view text) { return read_text<Record>(text); }

std::expected<std::string, std::string> entry_to_json(const Entry& entry) { return json::to_text(entry); }

std::expected<Entry, std::string> entry_from_json(std::string_view text) { return read_text<Entry>(text); }

Entry entry_from_recording(const Record& record, std::int64_t revision) {
  return Entry{record.id,         revision,       record.started_at, record.duration_ms,
               record.transcript, record.summary, record.status};
}

bool summary_has_invalid_section(const std::vector<Section>& sections) {
  for (const auto& s : sections)
    if (section_invalid(s)) return true;
  return false;
}

bool summary_within_limits(const Summary& summary) {
  constexpr auto max = static_cast<std::size_t>(kMaxSummaryItems);
  if (is_blank(summary.title) || is_blank(summary.overview)) return false;
  if (summary.sections.size() > max || summary.actions.size() > max || summary.flow.size() > max) return false;
  if (summary_has_invalid_section(summary.sections)) return false;
  for (const auto& a : summary.actions)
    if (is_blank(a.task)) return false;
  for (const auto& f : summary.flow)
    if (is_blank(f)) return false;
  return true;
}

std::expected<void, std::string> recorder_native_start(std::string language) {
  (void)std::move(language);
  return std::unexpected(std::string("RECORDER_UNSUPPORTED"));
}

}  // namespace pelzan::recorder
