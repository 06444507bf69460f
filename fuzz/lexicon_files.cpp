// The readers of lexicon files the user picks: the Sogou .scel table, plain word lists in any
// encoding, the filter after them, the GBK / UTF-16 decoders, and the memory's word-list import
// (its decoding and line forms). Checked besides "no crash":
// every kept word is 2 to 24 characters of valid UTF-8, at most 5,000 of them, and a .scel
// table never yields more than 10,255 words.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "dictionary/local_import.hpp"
#include "memory/lexicon_import.hpp"
#include "text/encoding.hpp"
#include "text/text.hpp"

namespace {

void check_kept(const std::vector<std::string>& words) {
  if (words.size() > 5000) std::abort();
  for (const auto& w : words) {
    const auto n = pelzan::text::count_chars(w);
    if (n < 2 || n > 24 || !pelzan::text::is_valid_utf8(w)) {
      std::fprintf(stderr, "fuzz lexicon_files: a kept word breaks the filter\n");
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pelzan;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto words = dictionary::read_scel_words(bytes)) {
    if (words->size() > 10'255) std::abort();
    check_kept(dictionary::normalize_lexicon_words(std::move(*words)));
  }
  check_kept(dictionary::normalize_lexicon_words(dictionary::read_word_list_text(bytes)));
  for (auto mode : {text::Malformed::Report, text::Malformed::Replace}) {
    if (auto t = text::decode_gb18030(bytes, mode); t && !text::is_valid_utf8(*t)) std::abort();
    if (auto t = text::decode_utf16(bytes, false, mode); t && !text::is_valid_utf8(*t)) std::abort();
  }
  if (!text::decode_gb18030(bytes, text::Malformed::Replace)) std::abort();  // replacing never fails
  if (auto decoded = memory::decode_lexicon_file(bytes)) {
    if (!text::is_valid_utf8(*decoded)) std::abort();
    for (const auto& e : memory::parse_lexicon_lines(*decoded))
      if (!text::is_valid_utf8(e.word)) std::abort();
  }
  return 0;
}
