#include "connectors/obsidian.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <utility>
#include <vector>

#include "connectors/items.hpp"
#include "text/lossy.hpp"
#include "text/text.hpp"

namespace pelzan::connectors {

namespace {

namespace fs = std::filesystem;

struct Note {
  Item item;
  fs::file_time_type written;
};

// The vault path with trailing separators removed (a root stays as it is).
fs::path without_trailing_separator(std::string_view raw) {
  std::string s(raw);
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return fs::path(s);
}

}  // namespace

std::expected<FetchedContext, std::string> scan_obsidian_vault(std::string_view vault_text) {
  const fs::path vault = without_trailing_separator(vault_text);
  std::error_code ec;
  const fs::file_status status = fs::status(vault, ec);
  if (ec || !fs::exists(status)) return std::unexpected("找不到这个文件夹");
  if (!fs::is_directory(status)) return std::unexpected("请选择一个文件夹");
  if (!fs::is_directory(vault / ".obsidian", ec)) {
    return std::unexpected("这个文件夹不是 Obsidian 仓库（里面没有 .obsidian 文件夹）");
  }

  std::vector<Note> notes;
  std::vector<std::pair<fs::path, int>> stack{{vault, 0}};
  std::size_t seen = 0;
  bool full = false;
  while (!stack.empty() && !full) {
    auto [folder, depth] = std::move(stack.back());
    stack.pop_back();
    fs::directory_iterator it(folder, ec);
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      if (seen >= kVaultEntryLimit) {
        full = true;
        break;
      }
      ++seen;
      const fs::path entry = it->path();
      const std::string name = entry.filename().string();
      if (name.empty() || name.front() == '.') continue;
      std::error_code entry_ec;
      const fs::file_status own = fs::symlink_status(entry, entry_ec);
      if (entry_ec || fs::is_symlink(own)) continue;
      if (fs::is_directory(own)) {
        if (depth < kVaultDepthLimit) stack.emplace_back(entry, depth + 1);
        continue;
      }
      if (!fs::is_regular_file(own)) continue;
      if (name.size() < 3 || text::ascii_lower(name.substr(name.size() - 3)) != ".md") continue;
      const std::string_view title = text::trim(std::string_view(name).substr(0, name.size() - 3));
      if (title.empty()) continue;
      const auto written = fs::last_write_time(entry, entry_ec);
      if (entry_ec) continue;
      Item item = new_item(ItemKind::Note, text::lossy_utf8(title));
      item.path = text::lossy_utf8(entry.lexically_relative(vault).generic_string());
      notes.push_back({std::move(item), written});
    }
    if (ec) ec.clear();
  }

  std::stable_sort(notes.begin(), notes.end(), [](const Note& a, const Note& b) { return a.written > b.written; });
  if (notes.size() > kVaultNoteLimit) notes.resize(kVaultNoteLimit);

  FetchedContext out;
  const std::string last = vault.filename().string();
  out.account = text::lossy_utf8(last.empty() ? vault.string() : last);
  out.items.reserve(notes.size());
  for (auto& n : notes) out.items.push_back(std::move(n.item));
  return out;
}

std::expected<FetchedContext, std::string> fetch_obsidian(core::Runtime& runtime, std::string vault_path) {
  return runtime.run_blocking([path = std::move(vault_path)] { return scan_obsidian_vault(path); });
}

std::string_view strip_front_matter(std::string_view text) {
  static constexpr std::string_view kBom = "\xEF\xBB\xBF";
  while (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  std::size_t first_line = 0;
  if (text.starts_with("---\n")) {
    first_line = 4;
  } else if (text.starts_with("---\r\n")) {
    first_line = 5;
  } else {
    return text;
  }
  // The closing line: a line feed followed by "---" in the text after the opening line.
  const std::size_t close = text.find("\n---", first_line);
  if (close == std::string_view::npos) return text;
  const std::size_t end_of_line = text.find('\n', close + 4);
  if (end_of_line == std::string_view::npos) return {};
  return text.substr(end_of_line + 1);
}

std::optional<std::string> read_obsidian_note_excerpt(std::string_view vault_path, const Item& item) {
  if (!item.path) return std::nullopt;
  std::error_code ec;
  const fs::path vault = fs::canonical(fs::path(std::string(vault_path)), ec);
  if (ec) return std::nullopt;
  const fs::path note = fs::canonical(vault / fs::path(*item.path), ec);
  if (ec) return std::nullopt;
  // Inside the vault by whole components, and not the vault itself.
  auto [v, n] = std::mismatch(vault.begin(), vault.end(), note.begin(), note.end());
  if (v != vault.end() || n == note.end()) return std::nullopt;
  if (!fs::is_regular_file(note, ec)) return std::nullopt;
  std::ifstream in(note, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes(kExcerptByteLimit, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (in.bad()) return std::nullopt;
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  const std::string decoded = text::lossy_utf8(bytes);
  std::string excerpt = compact_snippet(strip_front_matter(decoded), kExcerptCharLimit);
  if (excerpt.empty()) return std::nullopt;
  return excerpt;
}

}  // namespace pelzan::connectors
