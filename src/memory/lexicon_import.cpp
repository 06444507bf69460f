#include "memory/lexicon_import.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <optional>
#include <unordered_set>

#include "config/paths.hpp"
#include "core/files.hpp"
#include "framework/app.hpp"
#include "memory/dictionary_mirror.hpp"
#include "memory/gates.hpp"
#include "memory/log.hpp"
#include "memory/memory.hpp"
#include "text/encoding.hpp"
#include "text/text.hpp"

namespace pelzan::memory {

namespace {

constexpr std::u32string_view kLexiconPunctuation = U"。！？!?；;，,：:、";
constexpr std::size_t kPerImport = 2000;
constexpr std::size_t kApprovedTermBound = 5000;

const std::string kUtf8OrGbk = "unsupported file encoding (expected UTF-8 or GBK)";
const std::string kAnyEncoding = "unsupported file encoding (expected UTF-8, UTF-16 or GBK)";

std::expected<std::string, std::string> utf8_or_gbk(std::string_view b) {
  if (text::is_valid_utf8(b)) return std::string(b);
  auto decoded = text::decode_gb18030(b, text::Malformed::Report);
  if (!decoded) return std::unexpected(kUtf8OrGbk);
  return std::move(*decoded);
}

// Splits at every "," and "，", trimmed, empty pieces dropped.
std::vector<std::string> split_aliases(std::string_view s) {
  std::vector<std::string> out;
  std::string piece;
  auto flush = [&] {
    std::string_view t = text::trim(piece);
    if (!t.empty()) out.emplace_back(t);
    piece.clear();
  };
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] == ',') {
      flush();
      ++i;
    } else if (s.substr(i, 3) == "，") {
      flush();
      i += 3;
    } else {
      piece.push_back(s[i++]);
    }
  }
  flush();
  return out;
}

bool invalid_word(std::string_view w) {
  const std::size_t n = text::count_chars(w);
  if (n < 2 || n > 16) return true;
  if (w.find_first_of("\r\n") != std::string_view::npos) return true;
  const std::u32string chars = text::to_u32(w);
  if (std::any_of(chars.begin(), chars.end(), [](char32_t c) { return kLexiconPunctuation.find(c) != std::u32string_view::npos; }))
    return true;
  if (std::all_of(chars.begin(), chars.end(), [](char32_t c) { return text::is_numeric(c); })) return true;
  return text_looks_sensitive(w);
}

}  // namespace

std::expected<std::string, std::string> decode_lexicon_file(std::string_view b) {
  std::expected<std::string, std::string> decoded;
  if (b.starts_with("\xEF\xBB\xBF")) {
    decoded = utf8_or_gbk(b.substr(3));
  } else if (b.starts_with("\xFF\xFE") || b.starts_with("\xFE\xFF")) {
    auto t = text::decode_utf16(b.substr(2), b[0] == '\xFE', text::Malformed::Report);
    if (!t) return std::unexpected(kAnyEncoding);
    decoded = std::move(*t);
  } else {
    decoded = utf8_or_gbk(b);
  }
  if (decoded && decoded->starts_with("\xEF\xBB\xBF")) decoded->erase(0, 3);
  return decoded;
}

std::optional<LexiconEntry> parse_word_with_aliases(std::string_view s) {
  if (!s.ends_with(")")) return std::nullopt;
  const std::string_view body = s.substr(0, s.size() - 1);
  const auto open = body.rfind('(');
  if (open == std::string_view::npos) return std::nullopt;
  const std::string_view word = text::trim(body.substr(0, open));
  if (word.empty() || word.find(',') != std::string_view::npos) return std::nullopt;
  return LexiconEntry{std::string(word), split_aliases(body.substr(open + 1))};
}

std::vector<LexiconEntry> parse_lexicon_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (true) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl != std::string_view::npos && line.ends_with("\r")) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text = text.substr(nl + 1);
  }
  // A header block "---" … "...": everything up to the "..." goes.
  std::size_t first = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (text::trim(lines[i]) != "---") continue;
    for (std::size_t k = i + 1; k < lines.size(); ++k)
      if (text::trim(lines[k]) == "...") {
        first = k + 1;
        break;
      }
    break;
  }
  std::vector<LexiconEntry> entries;
  for (std::size_t i = first; i < lines.size(); ++i) {
    const std::string_view line = text::trim(lines[i]);
    if (line.empty() || line.starts_with("#")) continue;
    const std::string_view column = text::trim(line.substr(0, line.find('\t')));
    if (column.starts_with("'")) {
      const auto pieces = text::split_white_space(column);
      entries.push_back({std::string(pieces.size() > 1 ? pieces[1] : pieces[0]), {}});
    } else if (auto form = parse_word_with_aliases(column)) {
      entries.push_back(std::move(*form));
    } else if (const auto comma = column.find(','); comma != std::string_view::npos) {
      std::string_view field = text::trim(column.substr(0, comma));
      if (text::count_chars(field) >= 2 && field.starts_with("\"") && field.ends_with("\""))
        field = text::trim(field.substr(1, field.size() - 2));
      if (auto inner = parse_word_with_aliases(field)) entries.push_back(std::move(*inner));
      else entries.push_back({std::string(field), {}});
    } else {
      entries.push_back({std::string(column), {}});
    }
  }
  return entries;
}

std::expected<LexiconImportResult, std::string> import_lexicon_file(const framework::App& app, const std::string& path) {
  auto bytes = core::read_regular_file(path);
  if (!bytes) return std::unexpected("failed to read lexicon file: " + bytes.error().text());
  auto decoded = decode_lexicon_file(*bytes);
  if (!decoded) return std::unexpected(decoded.error());
  const std::vector<LexiconEntry> entries = parse_lexicon_lines(*decoded);
  const std::uint64_t now = now_millis(app.clock());

  LexiconImportResult result;
  std::vector<config::DictionaryEntry> accepted;
  auto saved = with_memory_store([&](MemoryStoreAccess& access) -> std::expected<void, std::string> {
    auto& items = access.edit().items;
    std::size_t approved = 0;
    std::unordered_set<std::string> seen;
    for (const auto& item : items) {
      if (is_active_term(item)) ++approved;
      if (item.kind == kKindTerm && !item.deleted) seen.insert(text::lower(text::trim(item.text)));
    }
    const std::size_t capacity = approved >= kApprovedTermBound ? 0 : std::min(kPerImport, kApprovedTermBound - approved);
    for (const auto& entry : entries) {
      const std::string w(text::trim(entry.word));
      if (invalid_word(w)) {
        ++result.invalid;
        continue;
      }
      if (!seen.insert(text::lower(w)).second) {
        ++result.duplicates;
        continue;
      }
      if (accepted.size() >= capacity) {
        ++result.truncated;
        continue;
      }
      std::vector<std::string> aliases;
      for (const auto& a : entry.aliases) {
        std::string t(text::trim(a));
        if (text::count_chars(t) < 2 || t == w || std::find(aliases.begin(), aliases.end(), t) != aliases.end()) continue;
        aliases.push_back(std::move(t));
      }
      MemoryItem item;
      item.id = config::new_uuid();
      item.kind = std::string(kKindTerm);
      item.text = w;
      item.status = std::string(kStatusApproved);
      item.aliases = aliases;
      item.created_at = item.updated_at = now;
      items.push_back(std::move(item));
      accepted.push_back({w, std::move(aliases)});
      ++result.added;
    }
    if (accepted.empty()) return {};
    return access.save();
  });
  if (!saved) return std::unexpected(saved.error());
  if (!accepted.empty()) {
    if (auto w = write_dictionary_entries(app, accepted); !w) return std::unexpected(w.error());
    emit_memory_changed(app);
  }
  memory_log()->info("[pelzan] lexicon import: added={}, duplicates={}, invalid={}, truncated={}", result.added,
                     result.duplicates, result.invalid, result.truncated);
  return result;
}

}  // namespace pelzan::memory
