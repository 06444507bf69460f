#include "dictionary/local_import.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <unordered_set>


#include "core/files.hpp"
#include "memory/gates.hpp"
#include "text/encoding.hpp"
#include "text/text.hpp"

namespace pelzan::dictionary {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNotScel = "不是有效的搜狗 .scel 词库文件";
constexpr std::string_view kTooLarge = "词库文件超过 20 MB 限制";
constexpr std::size_t kScelTable = 0x2628;
constexpr std::size_t kScelWordBound = 10'000;
constexpr std::size_t kKeptWords = 5'000;

bool has_scel_magic(std::string_view b) { return b.size() >= 4 && b.substr(0, 4) == std::string_view("\x40\x15\x00\x00", 4); }

// The text after the last "." of the name; none when there is no "." or only a leading one.
std::string extension_of(const fs::path& p) {
  const std::string name = p.filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

std::uint16_t u16_at(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | (static_cast<unsigned char>(b[at + 1]) << 8));
}

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (true) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    if (nl == std::string_view::npos) break;
    text = text.substr(nl + 1);
  }
  return lines;
}

// Each line trimmed, stripped of trailing punctuation and trimmed again.
void append_cleaned(std::vector<std::string>& out, std::string_view phrase) {
  out.emplace_back(text::trim(trim_trailing_punctuation(text::trim(phrase))));
}

}  // namespace

// ---- the chosen file ------------------------------------------------------------------------------

std::expected<std::vector<std::string>, std::string> parse_sogou_lexicon_file(const std::string& path) {
  auto bytes = core::read_regular_file(path, kLexiconFileLimit);
  if (!bytes) {
    using Step = core::ReadFileFailure::Step;
    switch (bytes.error().step) {
      case Step::Open:
      case Step::NotRegular:
        return std::unexpected("无法读取文件: " + bytes.error().text());
      case Step::TooLarge:
        return std::unexpected(std::string(kTooLarge));
      case Step::Read:
        return std::unexpected("读取词库文件失败: " + bytes.error().text());
    }
  }
  const bool scel = text::equals_ignore_ascii_case(extension_of(path), "scel") || has_scel_magic(*bytes);
  if (scel) {
    auto words = read_scel_words(*bytes);
    if (!words) return std::unexpected(words.error());
    return normalize_lexicon_words(std::move(*words));
  }
  return normalize_lexicon_words(read_word_list_text(*bytes));
}

std::expected<std::vector<std::string>, std::string> read_scel_words(std::string_view b) {
  if (b.size() <= kScelTable || !has_scel_magic(b)) return std::unexpected(std::string(kNotScel));
  const std::size_t len = b.size();
  std::vector<std::string> words;
  std::size_t p = kScelTable;
  while (true) {
    if (p + 4 > len || words.size() >= kScelWordBound) break;
    const std::size_t k = u16_at(b, p + 2);
    std::size_t c = p + 4 + k;
    if (c > len) break;
    const std::size_t n = u16_at(b, p);
    if (n < 1 || n > 256) break;
    bool ended = false;
    for (std::size_t i = 0; i < n && !ended; ++i) {
      if (c + 2 > len) { ended = true; break; }
      const std::size_t w = u16_at(b, c);
      if (w % 2 != 0 || w < 2 || w > 128) { ended = true; break; }
      if (c + 2 + w > len) { ended = true; break; }
      if (auto word = text::decode_utf16(b.substr(c + 2, w), false, text::Malformed::Report)) words.push_back(std::move(*word));
      if (c + 2 + w + 2 > len) { ended = true; break; }
      const std::size_t x = u16_at(b, c + 2 + w);
      c = c + 2 + w + 2 + x;
      if (c > len) { ended = true; break; }
    }
    if (ended) break;
    p = c;
  }
  return words;
}

std::vector<std::string> read_word_list_text(std::string_view bytes) {
  std::vector<std::string> words;
  for (const auto& raw : split_lines(decode_lexicon_text(bytes))) {
    const std::string_view line = text::trim(raw);
    if (line.empty() || line.starts_with("#") || line.starts_with(";") || line.starts_with("//")) continue;
    if (line.starts_with("'")) {
      const auto fields = text::split_white_space(line);
      words.emplace_back(fields.back());
      continue;
    }
    words.emplace_back(text::trim(line.substr(0, line.find('\t'))));
  }
  return words;
}

std::string decode_lexicon_text(std::string_view b) {
  if (b.starts_with("\xEF\xBB\xBF")) return text::decode_utf8_replacing(b.substr(3));
  if (b.size() >= 2 && b.starts_with("\xFF\xFE")) return *text::decode_utf16(b.substr(2), false, text::Malformed::Replace);
  if (b.size() >= 2 && b.starts_with("\xFE\xFF")) return *text::decode_utf16(b.substr(2), true, text::Malformed::Replace);
  if (text::is_valid_utf8(b)) return std::string(b);
  return text::decode_gb18030(b, text::Malformed::Replace).value_or(std::string());
}

std::vector<std::string> normalize_lexicon_words(std::vector<std::string> words) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (auto& word : words) {
    const std::string_view t = text::trim(word);
    const std::size_t n = text::count_chars(t);
    if (n < 2 || n > 24) continue;
    if (t.find_first_of("\r\n") != std::string_view::npos) continue;
    bool bad = false;
    for (std::string_view c : {",", "，", "(", ")", "（", "）"}) bad = bad || t.find(c) != std::string_view::npos;
    if (bad) continue;
    const std::u32string chars = text::to_u32(t);
    if (std::none_of(chars.begin(), chars.end(), [](char32_t c) { return text::is_alphabetic(c); })) continue;
    if (memory::text_looks_sensitive(t)) continue;
    if (!seen.insert(text::ascii_lower(t)).second) continue;
    out.emplace_back(t);
    if (out.size() == kKeptWords) break;
  }
  return out;
}

std::string trim_trailing_punctuation(std::string_view t) {
  static constexpr std::u32string_view kMarks = U"!,.;?！，；？。";
  std::u32string chars = text::to_u32(t);
  while (!chars.empty() && kMarks.find(chars.back()) != std::u32string_view::npos) chars.pop_back();
  return text::from_u32(chars);
}

// ---- the folders ---------------------------------------------------------------------------------

WalkListing::WalkListing(const fs::path& dir) : path_(dir), dir_(::opendir(dir.c_str())) {}
WalkListing::~WalkListing() {
  if (dir_) ::closedir(static_cast<DIR*>(dir_));
}

std::optional<fs::path> next_walk_entry(WalkListing& listing) {
  while (listing.dir_) {
    errno = 0;
    const dirent* e = ::readdir(static_cast<DIR*>(listing.dir_));
    if (!e) {
      if (errno != 0) continue;  // an entry reported as an error: skipped
      ::closedir(static_cast<DIR*>(listing.dir_));
      listing.dir_ = nullptr;
      break;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    return listing.path_ / std::string(name);
  }
  return std::nullopt;
}

void find_lexicon_files(const fs::path& dir, unsigned depth, std::vector<fs::path>& files) {
  if (depth > 3 || files.size() >= 16) return;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return;
  WalkListing listing(dir);
  while (auto entry = next_walk_entry(listing)) {
    if (fs::is_directory(*entry, ec)) {
      find_lexicon_files(*entry, depth + 1, files);
    } else {
      const std::string ext = extension_of(*entry);
      if (text::equals_ignore_ascii_case(ext, "txt") || text::equals_ignore_ascii_case(ext, "scel")) files.push_back(*entry);
    }
  }
}

std::optional<fs::path> profile_folder() {
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) return fs::path(pw->pw_dir);
  return std::nullopt;
}

LexiconPreview import_sogou_dicts() {
  LexiconPreview preview{.found = false, .words = {}, .source_label = std::string(kSogouLabel)};
  const auto profile = profile_folder();
  if (!profile) return preview;
  std::vector<fs::path> files;
  for (const char* root : {"Library/Application Support/SogouInput", "Library/Preferences/SogouInput"})
    find_lexicon_files(*profile / root, 0, files);
  if (files.empty()) return preview;
  std::vector<std::string> gathered;
  for (const auto& f : files) {
    auto words = parse_sogou_lexicon_file(f.string());
    if (!words) continue;
    gathered.insert(gathered.end(), std::make_move_iterator(words->begin()), std::make_move_iterator(words->end()));
    if (gathered.size() >= kScelWordBound) break;
  }
  preview.words = normalize_lexicon_words(std::move(gathered));
  preview.found = !preview.words.empty();
  return preview;
}

LexiconPreview import_macos_dicts() {
  LexiconPreview preview{.found = false, .words = {}, .source_label = std::string(kMacosLabel)};
  const auto profile = profile_folder();
  if (!profile) return preview;
  std::vector<std::string> phrases;
  const fs::path db_path = *profile / "Library/KeyboardServices/TextReplacements.db";
  struct stat st{};
  if (::stat(db_path.c_str(), &st) == 0) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_stmt* stmt = nullptr;
      if (sqlite3_prepare_v2(db, "SELECT ZPHRASE FROM ZTEXTREPLACEMENTENTRY WHERE COALESCE(ZWASDELETED, 0) = 0", -1,
                             &stmt, nullptr) == SQLITE_OK) {
        while (sqlite3_step(stmt) == SQLITE_ROW) {
          if (sqlite3_column_type(stmt, 0) != SQLITE_TEXT) continue;
          const auto* v = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
          const std::string_view phrase(v, static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0)));
          if (!text::is_valid_utf8(phrase)) continue;
          append_cleaned(phrases, phrase);
        }
      }
      sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
  }
  if (auto list = core::read_regular_file(*profile / "Library/Spelling/LocalDictionary", kLexiconFileLimit)) {
    for (const auto& line : split_lines(decode_lexicon_text(*list))) append_cleaned(phrases, line);
  }
  preview.words = normalize_lexicon_words(std::move(phrases));
  preview.found = !preview.words.empty();
  return preview;
}

}  // namespace pelzan::dictionary
