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

// A confirmed spelling of a name, for the memory store.
struct ConfirmedName {
  std::string wrong;   // what was heard
  std::string right;   // the spelling the user chose
  std::string anchor;  // 16 lower-case hexadecimal characters
  bool operator==(const ConfirmedName&) const = default;
};

// The name spelling the user fixed on the card; read leniently (a bad value counts as absent).
struct NameCorrection {
  std::string slot_id;
  std::string right;
  std::uint64_t start = 0;  // offset of `right` in the committed text, in UTF-16 code units
};
std::optional<NameCorrection> parse_name_correction(const nlohmann::json& value);

std::optional<ConfirmedName> name_memory_entry_from(std::string_view heard, std::string_view right,
                                                    std::string_view anchor);
std::optional<ConfirmedName> confirmed_name_correction(const ReviewPayload& card, std::string_view committed,
                                                       const std::optional<NameCorrection>& correction);

// Starts the memory classification of a committed text when the preference asks for it and
// the trimmed text has more than 7 characters; answers whether it started.
bool spawn_memory_classification(const framework::App& app, const std::string& text);

// pelzan_commit {text, send, directSession, nameCorrection}.
std::expected<void, std::string> pelzan_commit(const framework::App& app, const std::string& text,
                                               std::optional<bool> send, std::optional<std::uint64_t> direct_session,
                                               const std::optional<nlohmann::json>& name_correction);

}  // namespace pelzan::dictation
