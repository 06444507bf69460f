// The recorder's records: a long recording (`Record`), its sync form (`Entry`) and its
// summary (`Summary` with `Section` and `Action`), with their JSON forms, and the limits a
// summary written by a language model must keep.
//
// JSON is compact, every key always written (null for an absent value). Record, Summary,
// Section and Action skip unknown keys; Entry refuses them.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/codec.hpp"
#include "records/shared.hpp"

namespace pelzan::recorder {

using records::RecordStatus;

struct Section {
  std::string title;
  std::vector<std::string> points;
};

struct Action {
  std::string task;
  std::optional<std::string> owner;
  std::optional<std::string> due;
};

struct Summary {
  std::string title;
  std::string overview;
  std::vector<Section> sections;
  std::vector<Action> actions;
  std::vector<std::string> flow;
};

struct Record {
  std::string id;
  std::int64_t started_at = 0;
  std::uint64_t duration_ms = 0;
  std::string transcript;
  std::optional<Summary> summary;
  RecordStatus status = RecordStatus::Recording;
  bool audio_available = false;
  std::optional<std::string> error;
};

struct Entry {
  std::string id;
  std::int64_t revision = 0;
  std::int64_t started_at = 0;
  std::uint64_t duration_ms = 0;
  std::string transcript;
  std::optional<Summary> summary;
  RecordStatus status = RecordStatus::Recording;
};

inline constexpr std::string_view kStoreFailed = "RECORDER_STORE_FAILED: ";
inline constexpr int kMaxSummaryItems = 40;

// "recording", "transcribing", "summarizing": in progress; the other three are settled.
inline bool in_progress(RecordStatus s) { return static_cast<int>(s) <= static_cast<int>(RecordStatus::Summarizing); }

std::expected<std::string, std::string> recording_to_json(const Record& record);
std::expected<Record, std::string> recording_from_json(std::string_view text);
std::expected<std::string, std::string> entry_to_json(const Entry& entry);
std::expected<Entry, std::string> entry_from_json(std::string_view text);
Entry entry_from_recording(const Record& record, std::int64_t revision);

// A section with a blank title or with a number of points outside 1…40.
bool summary_has_invalid_section(const std::vector<Section>& sections);
// The limits of a summary taken from a language model: title and overview not blank, at
// most 40 sections, actions and flow items, valid sections, no blank task or flow item.
bool summary_within_limits(const Summary& summary);
// Empty after trimming Unicode white space from both ends.
bool is_blank(std::string_view text);

// The native recorder is not available on this platform: always "RECORDER_UNSUPPORTED".
std::expected<void, std::string> recorder_native_start(std::string language);

}  // namespace pelzan::recorder

namespace pelzan::json {

template <>
struct Record<recorder::Section> {
  static constexpr std::string_view name = "Section";
  static constexpr auto fields =
      std::make_tuple(field("title", &recorder::Section::title), field("points", &recorder::Section::points));
};

template <>
struct Record<recorder::Action> {
  static constexpr std::string_view name = "Action";
  static constexpr auto fields = std::make_tuple(field("task", &recorder::Action::task),
                                                 field("owner", &recorder::Action::owner).optional(),
                                                 field("due", &recorder::Action::due).optional());
};

template <>
struct Record<recorder::Summary> {
  using T = recorder::Summary;
  static constexpr std::string_view name = "Summary";
  static constexpr auto fields =
      std::make_tuple(field("title", &T::title), field("overview", &T::overview), field("sections", &T::sections),
                      field("actions", &T::actions), field("flow", &T::flow));
};

template <>
struct Record<recorder::Record> {
  using T = recorder::Record;
  static constexpr std::string_view name = "Record";
  static constexpr auto fields = std::make_tuple(
      field("id", &T::id), field("startedAt", &T::started_at), field("durationMs", &T::duration_ms),
      field("transcript", &T::transcript), field("summary", &T::summary).optional(), field("status", &T::status),
      field("audioAvailable", &T::audio_available), field("error", &T::error).optional());
};

template <>
struct Record<recorder::Entry> {
  using T = recorder::Entry;
  static constexpr std::string_view name = "Entry";
  static constexpr bool deny_unknown = true;
  static constexpr auto fields = std::make_tuple(
      field("id", &T::id), field("revision", &T::revision), field("startedAt", &T::started_at),
      field("durationMs", &T::duration_ms), field("transcript", &T::transcript),
      field("summary", &T::summary).optional(), field("status", &T::status));
};

}  // namespace pelzan::json
