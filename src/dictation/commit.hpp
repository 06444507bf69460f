// The commit of a review card (pelzan_commit): a plain card's text is pasted into the
// application that had the focus; a draft-session card's text is handed to the clipboard as
// the session's fallback (this platform has no direct insertion). Commits run one at a time.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace pelzan::framework {
class App;
}

namespace pelzan::dictation {

struct ReviewPayload;

// A confirmed written form of a heard name, tied to the name anchor of the card slot where the
// user confirmed it (the memory store's name memory keeps it).
struct NameContextHint {
  std::string heard;   // what recognition produced
  std::string right;   // the written form the user chose
  std::string anchor;  // 16 lower-case hexadecimal characters
  bool operator==(const NameContextHint&) const = default;
};

// The name spelling the user fixed on the card; read leniently (a bad value counts as absent).
struct NameCorrection {
  std::string slot_id;
  std::string right;
  std::uint64_t start = 0;  // offset of `right` in the committed text, in UTF-16 code units
};
std::optional<NameCorrection> parse_name_correction(const nlohmann::json& value);

// The hint when `anchor` is 16 lower-case hexadecimal digits, `heard` differs from `right` and
// both pass the term gate (ReviewPorts::is_term_candidate); otherwise nothing.
std::optional<NameContextHint> name_context_hint(std::string_view heard, std::string_view right,
                                                 std::string_view anchor);
std::optional<NameContextHint> confirmed_name_correction(const ReviewPayload& card, std::string_view committed,
                                                       const std::optional<NameCorrection>& correction);

// Starts the memory classification of a committed text when the preference asks for it and
// the trimmed text has more than 7 characters; answers whether it started.
bool spawn_memory_classification(const framework::App& app, const std::string& text);

// pelzan_commit {text, send, directSession, nameCorrection}.
std::expected<void, std::string> pelzan_commit(const framework::App& app, const std::string& text,
                                               std::optional<bool> send, std::optional<std::uint64_t> direct_session,
                                               const std::optional<nlohmann::json>& name_correction);

}  // namespace pelzan::dictation
