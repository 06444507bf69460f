// The "obsidian" connector: a local vault folder of Markdown notes. The scan lists the notes
// (bounded: 50,000 entries examined, 12 folder levels, the 5,000 newest notes kept) and never
// follows a link; the excerpt reader gives the start of one note for the dictation context,
// only from inside the vault.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "connectors/records.hpp"
#include "core/runtime.hpp"

namespace pelzan::connectors {

inline constexpr std::size_t kVaultEntryLimit = 50'000;
inline constexpr int kVaultDepthLimit = 12;
inline constexpr std::size_t kVaultNoteLimit = 5'000;
inline constexpr std::size_t kExcerptByteLimit = 16'384;
inline constexpr std::size_t kExcerptCharLimit = 240;

// Blocking file-system work.
std::expected<FetchedContext, std::string> scan_obsidian_vault(std::string_view vault_path);
// The scan as one job on the runtime's blocking pool, awaited.
std::expected<FetchedContext, std::string> fetch_obsidian(core::Runtime& runtime, std::string vault_path);

// The text after leading byte-order marks and a closed "---" front matter block.
std::string_view strip_front_matter(std::string_view text);

// At most 16,384 bytes of the note named by the item's path, front matter removed, cut to
// 240 characters; nothing on any problem (no path, outside the vault, not a regular file,
// unreadable, empty).
std::optional<std::string> read_obsidian_note_excerpt(std::string_view vault_path, const Item& item);

}  // namespace pelzan::connectors
