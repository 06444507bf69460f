// Decoders of the legacy text encodings that word lists and lexicon files come in: GBK in the
// form of the WHATWG Encoding Standard's gb18030 decoder (two- and four-byte sequences, the
// single byte 0x80 as U+20AC), and UTF-16 in either byte order. Each either reports a malformed
// sequence (Report: no text) or replaces it with U+FFFD (Replace). Output is UTF-8.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pelzan::text {

enum class Malformed { Report, Replace };

// GBK / GB18030. A lead byte cut off by the end of the input is malformed.
std::optional<std::string> decode_gb18030(std::string_view bytes, Malformed mode);
// UTF-16 without a byte-order mark of its own; an unpaired surrogate or an odd last byte is
// malformed (in Replace mode an odd last byte is dropped).
std::optional<std::string> decode_utf16(std::string_view bytes, bool big_endian, Malformed mode);
// UTF-8 with every malformed sequence replaced by U+FFFD.
std::string decode_utf8_replacing(std::string_view bytes);

}  // namespace pelzan::text
