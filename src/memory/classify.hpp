// The classification of a committed dictation into memory: in the background, the configured
// language model is asked whether the text is worth remembering and of which kind (meeting,
// todo, memo, idea); a usable answer becomes a pending memory item with the dictated text as its
// note. Never blocks the commit; fails silently or with one warning.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace pelzan::framework {
class App;
}

namespace pelzan::memory {

// The system prompt of the request (308 characters, 736 bytes).
std::string_view classification_prompt();

struct Classification {
  std::string kind;  // "todo", "memo", "idea" or "meeting"
  std::string text;  // trimmed, not empty
  bool operator==(const Classification&) const = default;
};

// The object from the first "{" to the last "}" of the answer, parsed once.
std::optional<Classification> parse_classification_answer(std::string_view answer);

// A provider's note as the warning prints it: Some("…") with quotes and backslashes escaped,
// or None.
std::string note_debug_form(const std::optional<std::string>& note);

// Appends the pending item (note: the first 2,000 characters of the dictated text) and saves.
std::expected<void, std::string> add_classified_memory_item(const Classification& c, std::string_view dictated,
                                                            const std::optional<std::string>& source_app,
                                                            std::uint64_t time);

// The background task (run by the commit through its port). Bounded by 30 seconds on the
// application's clock; the request itself carries the same limit, so a late model is cut off.
void classify_dictation_memory(const framework::App& app, const std::string& text,
                               const std::optional<std::string>& source_app);

}  // namespace pelzan::memory
