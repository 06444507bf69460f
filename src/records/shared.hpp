// Records that travel between subsystems and the front end while their owners live
// elsewhere: command answers, enumerations read from JSON words, the tray labels and the
// readers of command arguments shared by several subsystems. Their JSON forms are fixed here;
// what the fields mean belongs to the owners.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/codec.hpp"

namespace pelzan::records {

// ---- enumerations -----------------------------------------------------------------------

enum class RecordingFailure { Microphone, Recognition, Timeout };
enum class LlmProviderType { Ollama, OpenAi, DeepSeek, Gemini, Custom };
enum class RecordStatus { Recording, Transcribing, Summarizing, Ready, Failed, Empty };
enum class ItemKind { Note, Page, Event, Issue, Repo, Team, Reminder };

// ---- command answers ----------------------------------------------------------------------

struct LexiconImportResult {
  std::uint32_t added = 0;
  std::uint32_t duplicates = 0;
  std::uint32_t invalid = 0;
  std::uint32_t truncated = 0;
};

struct HistoryRetentionResult {
  std::optional<std::uint32_t> days;  // null when no retention is set
  std::uint64_t removed = 0;
};

struct ArchiveStats {
  std::uint64_t file_count = 0;
  std::uint64_t total_records = 0;
};

struct TermSuggestionPair {
  std::string wrong;
  std::string right;
};
// null when no term is proposed
using TermSuggestion = std::optional<TermSuggestionPair>;

struct AudioHistoryStatus {
  bool enabled = false;
  std::uint64_t count = 0;
  std::uint64_t bytes = 0;
};

struct NativeStatus {
  bool supported = false;
  std::string calendar = "unsupported";
  std::string reminders = "unsupported";
  std::string location = "unsupported";
  bool location_services = false;
};
// What this platform answers to pelzan_native_status.
NativeStatus native_status_here();

struct MicLevelTestStarted {
  std::uint64_t test_id = 0;
  std::string device;
  bool fell_back = false;
  std::uint64_t max_secs = 0;
};

struct MicrophoneEntry {
  std::string name;
  bool is_default = false;
};

struct MicrophoneList {
  std::vector<MicrophoneEntry> devices;
  std::string selected;
  bool selected_available = false;
  std::string effective;
};

// "audioDuration" of the floating panel state: a number, or null when absent or not finite.
void write_audio_duration(json::Writer& w, const std::optional<double>& v);

// ---- tray labels ----------------------------------------------------------------------------

struct TrayLabels {
  std::string show;
  std::string skills = "Skills\u2026";
  std::string settings;
  std::string recorder;
  std::string hide;
  std::string quit;
};

// ---- shared argument readers ------------------------------------------------------------------

struct TranscribeRequest {
  std::string scene_id;
  std::string audio_path;
  std::optional<std::string> language;
  std::optional<bool> translate;
  std::optional<std::string> initial_prompt;
};

struct FfScene {
  std::string id;
  std::string name;
  std::string prompt_type;
  bool custom = false;
};

struct FfShowArgs {
  bool jev_managed = false;
  std::string scene_id;
  std::vector<FfScene> scenes;
};

struct DictationHint {
  std::string heard;
  std::vector<std::string> options;
  std::optional<std::string> excerpt;
};

struct LexicalChoice {
  std::string heard;
  std::vector<std::string> options;
};

struct Cond {
  std::string field;
  json::Node equals;  // any JSON value; null is a value here
};

// The root object of the built-in model catalogue; each model is read by the catalogue's
// own model reader.
template <class Model>
struct CatalogRoot {
  std::vector<Model> models;
};

}  // namespace pelzan::records

namespace pelzan::json {

using namespace pelzan::records;

template <>
struct Words<RecordingFailure> {
  static constexpr std::string_view name = "RecordingFailure";
  static constexpr std::array<std::pair<RecordingFailure, std::string_view>, 3> words{{
      {RecordingFailure::Microphone, "microphone"},
      {RecordingFailure::Recognition, "recognition"},
      {RecordingFailure::Timeout, "timeout"},
  }};
};

template <>
struct Words<LlmProviderType> {
  static constexpr std::string_view name = "LlmProviderType";
  static constexpr std::array<std::pair<LlmProviderType, std::string_view>, 5> words{{
      {LlmProviderType::Ollama, "ollama"},
      {LlmProviderType::OpenAi, "openai"},
      {LlmProviderType::DeepSeek, "deepseek"},
      {LlmProviderType::Gemini, "gemini"},
      {LlmProviderType::Custom, "custom"},
  }};
};

template <>
struct Words<RecordStatus> {
  static constexpr std::string_view name = "RecordStatus";
  static constexpr std::array<std::pair<RecordStatus, std::string_view>, 6> words{{
      {RecordStatus::Recording, "recording"},
      {RecordStatus::Transcribing, "transcribing"},
      {RecordStatus::Summarizing, "summarizing"},
      {RecordStatus::Ready, "ready"},
      {RecordStatus::Failed, "failed"},
      {RecordStatus::Empty, "empty"},
  }};
};

template <>
struct Words<ItemKind> {
  static constexpr std::string_view name = "ItemKind";
  static constexpr std::array<std::pair<ItemKind, std::string_view>, 7> words{{
      {ItemKind::Note, "note"},
      {ItemKind::Page, "page"},
      {ItemKind::Event, "event"},
      {ItemKind::Issue, "issue"},
      {ItemKind::Repo, "repo"},
      {ItemKind::Team, "team"},
      {ItemKind::Reminder, "reminder"},
  }};
};

template <>
struct Record<LexiconImportResult> {
  static constexpr std::string_view name = "LexiconImportResult";
  static constexpr auto fields = std::make_tuple(
      field("added", &LexiconImportResult::added), field("duplicates", &LexiconImportResult::duplicates),
      field("invalid", &LexiconImportResult::invalid), field("truncated", &LexiconImportResult::truncated));
};

template <>
struct Record<HistoryRetentionResult> {
  static constexpr std::string_view name = "HistoryRetentionResult";
  static constexpr auto fields = std::make_tuple(field("days", &HistoryRetentionResult::days).optional(),
                                                 field("removed", &HistoryRetentionResult::removed));
};

template <>
struct Record<ArchiveStats> {
  static constexpr std::string_view name = "ArchiveStats";
  static constexpr auto fields = std::make_tuple(field("fileCount", &ArchiveStats::file_count),
                                                 field("totalRecords", &ArchiveStats::total_records));
};

template <>
struct Record<TermSuggestionPair> {
  static constexpr std::string_view name = "TermSuggestion";
  static constexpr auto fields =
      std::make_tuple(field("wrong", &TermSuggestionPair::wrong), field("right", &TermSuggestionPair::right));
};

template <>
struct Record<AudioHistoryStatus> {
  static constexpr std::string_view name = "AudioHistoryStatus";
  static constexpr auto fields =
      std::make_tuple(field("enabled", &AudioHistoryStatus::enabled), field("count", &AudioHistoryStatus::count),
                      field("bytes", &AudioHistoryStatus::bytes));
};

template <>
struct Record<NativeStatus> {
  static constexpr std::string_view name = "NativeStatus";
  static constexpr auto fields = std::make_tuple(
      field("supported", &NativeStatus::supported), field("calendar", &NativeStatus::calendar),
      field("reminders", &NativeStatus::reminders), field("location", &NativeStatus::location),
      field("locationServices", &NativeStatus::location_services));
};

template <>
struct Record<MicLevelTestStarted> {
  static constexpr std::string_view name = "MicLevelTestStarted";
  static constexpr auto fields = std::make_tuple(
      field("testId", &MicLevelTestStarted::test_id), field("device", &MicLevelTestStarted::device),
      field("fellBack", &MicLevelTestStarted::fell_back), field("maxSecs", &MicLevelTestStarted::max_secs));
};

template <>
struct Record<MicrophoneEntry> {
  static constexpr std::string_view name = "MicrophoneEntry";
  static constexpr auto fields =
      std::make_tuple(field("name", &MicrophoneEntry::name), field("isDefault", &MicrophoneEntry::is_default));
};

template <>
struct Record<MicrophoneList> {
  static constexpr std::string_view name = "MicrophoneList";
  static constexpr auto fields = std::make_tuple(
      field("devices", &MicrophoneList::devices), field("selected", &MicrophoneList::selected),
      field("selectedAvailable", &MicrophoneList::selected_available),
      field("effective", &MicrophoneList::effective));
};

template <>
struct Record<TrayLabels> {
  static constexpr std::string_view name = "TrayLabels";
  static constexpr auto fields = std::make_tuple(
      field("show", &TrayLabels::show), field("skills", &TrayLabels::skills).defaulted(),
      field("settings", &TrayLabels::settings), field("recorder", &TrayLabels::recorder),
      field("hide", &TrayLabels::hide), field("quit", &TrayLabels::quit));
};

template <>
struct Record<TranscribeRequest> {
  static constexpr std::string_view name = "TranscribeRequest";
  static constexpr auto fields = std::make_tuple(
      field("sceneId", &TranscribeRequest::scene_id), field("audioPath", &TranscribeRequest::audio_path),
      field("language", &TranscribeRequest::language).optional(),
      field("translate", &TranscribeRequest::translate).optional(),
      field("initialPrompt", &TranscribeRequest::initial_prompt).optional());
};

template <>
struct Record<FfScene> {
  static constexpr std::string_view name = "FfScene";
  static constexpr auto fields =
      std::make_tuple(field("id", &FfScene::id), field("name", &FfScene::name),
                      field("promptType", &FfScene::prompt_type).defaulted(), field("custom", &FfScene::custom).defaulted());
};

template <>
struct Record<FfShowArgs> {
  static constexpr std::string_view name = "FfShowArgs";
  // In the array form the values go strictly by position: jevManaged has a default only
  // in the object form.
  static constexpr auto fields = std::make_tuple(field("jevManaged", &FfShowArgs::jev_managed).defaulted(),
                                                 field("sceneId", &FfShowArgs::scene_id),
                                                 field("scenes", &FfShowArgs::scenes));
};

template <>
struct Record<DictationHint> {
  static constexpr std::string_view name = "DictationHint";
  static constexpr auto fields =
      std::make_tuple(field("heard", &DictationHint::heard), field("options", &DictationHint::options),
                      field("excerpt", &DictationHint::excerpt).optional());
};

template <>
struct Record<LexicalChoice> {
  static constexpr std::string_view name = "LexicalChoice";
  static constexpr auto fields =
      std::make_tuple(field("heard", &LexicalChoice::heard), field("options", &LexicalChoice::options));
};

template <>
struct Record<Cond> {
  static constexpr std::string_view name = "Cond";
  static constexpr auto fields = std::make_tuple(field("field", &Cond::field), field("equals", &Cond::equals));
};

template <class Model>
struct Record<CatalogRoot<Model>> {
  static constexpr std::string_view name = "CatalogRoot";
  static constexpr auto fields = std::make_tuple(field("models", &CatalogRoot<Model>::models));
};

}  // namespace pelzan::json
