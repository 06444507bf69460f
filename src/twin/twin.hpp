// The digital twin: one profile of how the user speaks (pelzan-digital-twin.json), the user's
// context graph of people, organisations and topics (pelzan-context.json), and the share card
// picture the twin page saves. Both JSON stores live in the application data directory and are
// written whole through a temporary file beside them (write_json_atomically); each has its own
// process-wide lock that marks itself poisoned when a holder fails inside.
//
// The records' JSON forms are in twin/records.hpp (a heavy header: the record toolkit).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/lock.hpp"

namespace pelzan::twin {

// ---- profile ------------------------------------------------------------------------------------

struct TwinEvidenceItem {
  std::string label;
  std::string detail;
  std::string evidence;
  bool operator==(const TwinEvidenceItem&) const = default;
};

struct DigitalTwinProfile {
  std::uint32_t version = 1;
  std::int64_t generated_at = 0;
  std::uint64_t active_days = 0;
  std::uint64_t sample_count = 0;
  std::string archetype;
  std::string headline;
  std::string brief_style_summary;
  std::vector<TwinEvidenceItem> brief_traits;
  std::vector<TwinEvidenceItem> speech_traits;
  std::vector<TwinEvidenceItem> blind_spots;
  std::string ai_prompt;
  std::string archetype_code;
  std::uint8_t purity = 0;
  std::string card_quote;
  std::string share_quote;
  bool operator==(const DigitalTwinProfile&) const = default;
};

// The language model's answer before it is checked: the eleven descriptive fields, all optional.
struct RawTwinProfile {
  std::string archetype;
  std::string headline;
  std::string brief_style_summary;
  std::vector<TwinEvidenceItem> brief_traits;
  std::vector<TwinEvidenceItem> speech_traits;
  std::vector<TwinEvidenceItem> blind_spots;
  std::string ai_prompt;
  std::string archetype_code;
  std::uint8_t purity = 0;
  std::string card_quote;
  std::string share_quote;
};

inline constexpr std::string_view kTwinProfileFile = "pelzan-digital-twin.json";
inline constexpr std::string_view kTwinLockPoisoned = "digital twin lock poisoned";

struct LockToken {};
// Guards pelzan-digital-twin.json; held only around one read or one write.
core::Poisonable<LockToken>& twin_lock();

// The stored profile; nothing when none is stored or the file cannot be parsed (then one
// warning); "read digital twin failed: …" when the file cannot be read. The caller holds
// twin_lock.
std::expected<std::optional<DigitalTwinProfile>, std::string> load_cached_twin_profile();
// Replaces the stored profile. The caller holds twin_lock.
std::expected<void, std::string> save_twin_profile(const DigitalTwinProfile& profile);
// load_cached_twin_profile under twin_lock ("digital twin lock poisoned" when poisoned).
std::expected<std::optional<DigitalTwinProfile>, std::string> get_twin_profile();

// Reads a profile file's text by the record's rules; the parser's message on failure.
std::expected<DigitalTwinProfile, std::string> parse_twin_profile_file(std::string_view text);
std::expected<RawTwinProfile, std::string> parse_raw_twin_profile(std::string_view text);
// The compact JSON form (the answer of the get and generate commands).
std::string twin_profile_json(const DigitalTwinProfile& profile);

// ---- context graph ------------------------------------------------------------------------------

struct ContextEntity {
  std::string id;
  std::string name;
  std::string kind;
  std::string summary;
  std::vector<std::string> aliases;
  std::vector<std::string> corrections;
  std::string first_seen;
  std::string last_seen;
  std::uint32_t mentions = 0;
  std::string source;
  bool operator==(const ContextEntity&) const = default;
};

struct ContextEdge {
  std::string id;
  std::string src_id;
  std::string rel;
  std::string dst_id;
  std::string fact;
  std::string valid_at;
  std::optional<std::string> invalid_at;
  std::optional<std::string> superseded_by;
  float confidence = 0.9f;
  bool operator==(const ContextEdge&) const = default;
};

struct ContextGraph {
  std::uint32_t version = 1;
  std::vector<ContextEntity> entities;
  std::vector<ContextEdge> edges;
  bool operator==(const ContextGraph&) const = default;
};

inline constexpr std::string_view kContextFile = "pelzan-context.json";
inline constexpr std::string_view kContextLockPoisoned = "context lock poisoned";

// Guards pelzan-context.json.
core::Poisonable<LockToken>& context_lock();

// Items trimmed and cut to 60 characters, blanks and ASCII-case-insensitive repeats skipped,
// at most 24 kept.
std::vector<std::string> normalize_text_list(const std::vector<std::string>& items);
ContextGraph normalize_context_graph(ContextGraph graph);

// The stored graph, normalised; the empty graph for every failure but a poisoned lock.
std::expected<ContextGraph, std::string> load_context_graph();
// Normalises and stores the graph; answers it as written.
std::expected<ContextGraph, std::string> save_context_graph(ContextGraph graph);

// Reads a graph file's text by the record's rules (not normalised).
std::expected<ContextGraph, std::string> parse_context_graph_file(std::string_view text);
std::string context_graph_json(const ContextGraph& graph);

// ---- files --------------------------------------------------------------------------------------

// Writes `json_text` to the file `file_name` of the application data directory through
// a temporary file of its own beside it: "create_dir_all failed: …", "create tmp failed: …",
// "write tmp failed: …", "sync tmp failed: …", "rename failed: …", or app_data_dir's text.
std::expected<void, std::string> write_json_text_atomically(std::string_view file_name, std::string_view json_text);

// ---- share card ---------------------------------------------------------------------------------

// Checks the Base64 PNG picture (with or without "data:image/png;base64,") and writes it to
// `path` (".png" added unless it has that extension); answers the path written.
std::expected<std::string, std::string> save_twin_card_png(std::string_view path, std::string_view png_base64);

}  // namespace pelzan::twin
