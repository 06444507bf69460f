// Words the user keeps in other input tools, offered to the dictionary page: a lexicon file the
// user picked (a Sogou .scel file or a plain word list), the Sogou input method's lexicon
// folders and the text replacements and spelling list of macOS under the profile folder. Every
// source ends in normalize_lexicon_words: a clean, de-duplicated list of at most 5,000 words in
// reading order. Nothing here writes anything.
//
// The profile folder is $HOME (else the passwd entry's home). The Sogou and macOS locations
// are the ones those tools use on their own systems; on a Linux desktop they normally do not
// exist, so those two imports find nothing.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelzan::dictionary {

struct LexiconPreview {
  bool found = false;
  std::vector<std::string> words;
  std::string source_label;
  bool operator==(const LexiconPreview&) const = default;
};

inline constexpr std::string_view kSogouLabel = "搜狗输入法词库";
inline constexpr std::string_view kMacosLabel = "macOS 系统词库";
inline constexpr std::uintmax_t kLexiconFileLimit = 20'971'520;

// The words of a chosen file (.scel by extension or by its first bytes, else a word list),
// normalised. Errors: "无法读取文件: …" (missing, no access, not a regular file),
// "词库文件超过 20 MB 限制", "读取词库文件失败: …", "不是有效的搜狗 .scel 词库文件".
std::expected<std::vector<std::string>, std::string> parse_sogou_lexicon_file(const std::string& path);
LexiconPreview import_sogou_dicts();
LexiconPreview import_macos_dicts();

// The pieces, for tests and the other importers.
std::expected<std::vector<std::string>, std::string> read_scel_words(std::string_view bytes);
std::vector<std::string> read_word_list_text(std::string_view bytes);
std::vector<std::string> normalize_lexicon_words(std::vector<std::string> words);
std::string decode_lexicon_text(std::string_view bytes);
std::string trim_trailing_punctuation(std::string_view text);
void find_lexicon_files(const std::filesystem::path& dir, unsigned depth, std::vector<std::filesystem::path>& files);
// The user's profile folder: $HOME, else the passwd entry's home; nothing without either.
std::optional<std::filesystem::path> profile_folder();

// A directory listing walked one entry at a time: next_walk_entry answers the full path of the
// next entry the system reports without error (others are skipped), or nothing at the end.
class WalkListing {
 public:
  explicit WalkListing(const std::filesystem::path& dir);
  ~WalkListing();
  WalkListing(const WalkListing&) = delete;
  WalkListing& operator=(const WalkListing&) = delete;
  bool open() const { return dir_ != nullptr; }
  friend std::optional<std::filesystem::path> next_walk_entry(WalkListing& listing);

 private:
  std::filesystem::path path_;
  void* dir_ = nullptr;
};
std::optional<std::filesystem::path> next_walk_entry(WalkListing& listing);

}  // namespace pelzan::dictionary
