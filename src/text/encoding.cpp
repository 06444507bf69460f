#include "text/encoding.hpp"

#include <unicode/ucnv.h>
#include <unicode/ucnv_err.h>
#include <unicode/ustring.h>

#include <memory>
#include <vector>

#include "text/text.hpp"

namespace pelzan::text {

namespace {

struct ConverterClose {
  void operator()(UConverter* c) const { ucnv_close(c); }
};

// The positions of the bytes 0x80 that stand where a character begins: the WHATWG decoder
// reads those as U+20AC, ICU's GB18030 refuses them. Sequence boundaries follow the WHATWG
// decoder (lead 0x81..0xFE; then 0x30..0x39 opens a four-byte sequence, an ASCII byte is read
// again on its own).
std::string mark_single_euro(std::string_view in) {
  std::string out;
  out.reserve(in.size() + 8);
  std::size_t i = 0;
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(in[k]); };
  while (i < in.size()) {
    const unsigned char b = at(i);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
    } else if (b == 0x80) {
      out += "\xA2\xE3";  // U+20AC in GB18030's two-byte table
      ++i;
    } else if (b == 0xFF) {
      out.push_back(static_cast<char>(b));
      ++i;
    } else {
      std::size_t n = 1;
      if (i + 1 < in.size()) {
        const unsigned char t = at(i + 1);
        if (t >= 0x30 && t <= 0x39) n = std::min<std::size_t>(4, in.size() - i);
        else if (t >= 0x80 || (t >= 0x40 && t <= 0x7E)) n = 2;
      }
      out.append(in.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> decode_gb18030(std::string_view bytes, Malformed mode) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UConverter, ConverterClose> conv(ucnv_open("gb18030", &status));
  if (U_FAILURE(status)) return std::nullopt;
  ucnv_setToUCallBack(conv.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
  if (U_FAILURE(status)) return std::nullopt;
  const std::string input = mark_single_euro(bytes);
  std::u16string units(input.size() + 1, u'\0');
  const char* source = input.data();
  const char* const source_end = input.data() + input.size();
  UChar* const target_begin = reinterpret_cast<UChar*>(units.data());
  UChar* target = target_begin;
  UChar* const target_end = target_begin + units.size();
  while (true) {
    status = U_ZERO_ERROR;
    const char* before = source;
    ucnv_toUnicode(conv.get(), &target, target_end, &source, source_end, nullptr, true, &status);
    if (!U_FAILURE(status)) break;
    if (status != U_ILLEGAL_CHAR_FOUND && status != U_INVALID_CHAR_FOUND && status != U_TRUNCATED_CHAR_FOUND)
      return std::nullopt;
    if (mode == Malformed::Report) return std::nullopt;
    // The stop callback leaves the source after the bad bytes: one U+FFFD for them.
    *target++ = 0xFFFD;
    ucnv_reset(conv.get());
    if (source == before) ++source;
    if (source >= source_end) break;
  }
  units.resize(static_cast<std::size_t>(target - target_begin));
  // UTF-16 to UTF-8 (the converter's substitute for toU is U+FFFD, already a scalar value).
  std::string out;
  out.reserve(units.size() * 3);
  for (std::size_t k = 0; k < units.size(); ++k) {
    char32_t c = units[k];
    if (c >= 0xD800 && c <= 0xDBFF && k + 1 < units.size() && units[k + 1] >= 0xDC00 && units[k + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (units[k + 1] - 0xDC00);
      ++k;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    append_char(out, c);
  }
  return out;
}

std::optional<std::string> decode_utf16(std::string_view bytes, bool big_endian, Malformed mode) {
  if (bytes.size() % 2 != 0 && mode == Malformed::Report) return std::nullopt;
  const std::size_t n = bytes.size() / 2;
  auto unit = [&](std::size_t k) -> char32_t {
    const auto a = static_cast<unsigned char>(bytes[2 * k]);
    const auto b = static_cast<unsigned char>(bytes[2 * k + 1]);
    return big_endian ? (a << 8 | b) : (b << 8 | a);
  };
  std::string out;
  out.reserve(n * 2);
  for (std::size_t k = 0; k < n; ++k) {
    char32_t c = unit(k);
    if (c >= 0xD800 && c <= 0xDBFF && k + 1 < n && unit(k + 1) >= 0xDC00 && unit(k + 1) <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (unit(k + 1) - 0xDC00);
      ++k;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      if (mode == Malformed::Report) return std::nullopt;
      c = 0xFFFD;
    }
    append_char(out, c);
  }
  return out;
}

std::string decode_utf8_replacing(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) append_char(out, next_char(bytes, i));
  return out;
}

}  // namespace pelzan::text
