// Re-speak clips: the short recordings the card and the pick window make when the user says a
// word again, written to a file for the recognition command and removed afterwards. Clips live
// in a private directory of this user ($XDG_RUNTIME_DIR/pelzan, else a directory made once per
// process under the temporary directory), mode 0700, so no other user can plant a file or link
// under a name the program is about to write.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace pelzan::core {
class Clock;
}

namespace pelzan::dictation {

inline constexpr std::string_view kRespeakClipPrefix = "pelzan-respeak-";
inline constexpr std::string_view kNotARespeakClip = "not a re-speak clip";

// The private clip directory, made (or checked) on first use.
std::expected<std::filesystem::path, std::string> respeak_clip_dir();

// pelzan_save_wav: writes the bytes unchanged to a new clip; answers its path.
std::expected<std::string, std::string> save_respeak_clip(const std::vector<std::uint8_t>& data);
std::expected<std::string, std::string> save_respeak_clip(const std::vector<std::uint8_t>& data, const core::Clock& clock);
// pelzan_discard_wav: deletes a clip this program made (a missing one counts as deleted).
std::expected<void, std::string> discard_respeak_clip(const std::string& path);

// The counter value the next clip name takes (for tests).
std::uint64_t peek_respeak_clip_counter();

}  // namespace pelzan::dictation
