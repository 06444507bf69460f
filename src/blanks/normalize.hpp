// Normalisation of a blanks answer: the repair of each blank's control tree (depth, leaf count,
// names, per-kind repairs), the repair of the blanks themselves (kinds admitted by the mode, ids,
// labels, templates, type, flags), the removal of unusable show conditions, the join of
// neighbouring text, and the alignment of an uncertain choice with what was said.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "blanks/records.hpp"

namespace pelzan::blanks {

// Blanks modes: the mode word of a request read as a number.
inline constexpr std::uint8_t kModeOff = 0;
inline constexpr std::uint8_t kModeFix = 1;
inline constexpr std::uint8_t kModeCompact = 2;
inline constexpr std::uint8_t kModeFull = 3;
inline constexpr std::uint8_t kModeUnknown = 4;
// "off", "fix", "compact", "full" (ASCII case ignored) → 0…3; anything else → 4.
std::uint8_t parse_blanks_mode(std::string_view word);
// "off", "fix", "compact", "full"; "unknown" for any other number.
std::string_view blanks_mode_name(std::uint8_t mode);

// The tree context of one blank.
struct UiNormalizeState {
  std::set<std::string> kept_fields;
  std::size_t leaf_count = 0;
  std::size_t name_counter = 0;
  std::uint8_t mode = kModeFull;
};

std::optional<UiNode> normalize_ui_node(UiNode node, std::size_t depth, UiNormalizeState& state);
std::optional<UiNode> normalize_ui_leaf(UiNode leaf, UiNormalizeState& state);
std::optional<UiNode> build_choice_node(std::string field, std::vector<std::string> options, std::string default_value);
std::optional<UiNode> prune_when_nodes(UiNode node, const UiNormalizeState& state);
// normalize_ui_node at depth 1 and then prune_when_nodes, with one fresh state.
std::optional<UiNode> normalize_ui_tree(const UiNode& tree, std::uint8_t mode);

// The segment list made safe to show, or the error "empty" when it reads as nothing.
std::expected<std::vector<Segment>, std::string> normalize_blank_segments(std::vector<Segment> segments,
                                                                          std::uint8_t mode);
// The same operation under the name the answer parser uses.
inline std::expected<std::vector<Segment>, std::string> resolve_blanks(std::vector<Segment> segments,
                                                                       std::uint8_t mode) {
  return normalize_blank_segments(std::move(segments), mode);
}

// The spoken form: every white-space character removed, then lower-cased.
std::string spoken_form(std::string_view text);
// True when the candidate, in its spoken form, is not empty and occurs in `spoken`.
bool spoken_text_contains(std::string_view spoken, std::string_view candidate);
// An uncertain top-level choice whose default was not said takes the first option that was.
Segment align_choice_defaults(Segment segment, std::string_view spoken);
// align_choice_defaults over the list with the spoken form of the dictated text.
void align_blank_choices(std::vector<Segment>& segments, std::string_view dictated);
// The same operation under the polish flow's name.
inline std::vector<Segment> promote_heard_options(std::vector<Segment> segments, std::string_view recognised) {
  align_blank_choices(segments, recognised);
  return segments;
}

// "id:choice+text" for each blank, in order.
std::vector<std::string> blank_control_summaries(const std::vector<Segment>& segments);

// The member `key` of an object when it is a string.
std::optional<std::string> string_member(const json::Node& object, std::string_view key);

}  // namespace pelzan::blanks
