// The GBK/GB18030 and UTF-16 decoders against the points where the WHATWG decoder is exact.
#include <gtest/gtest.h>

#include "text/encoding.hpp"

namespace pelzan::text {
namespace {

TEST(Gb18030, DecodesTwoAndFourByteSequencesAndTheSingleEuroByte) {
  struct Case {
    const char* what;
    std::string bytes;
    std::optional<std::string> reported;
    std::string replaced;
  };
  const Case cases[] = {
      {"ASCII", "abc", "abc", "abc"},
      {"two-byte", "\xC4\xE3\xBA\xC3", "你好", "你好"},
      {"four-byte, outside the BMP", "\x95\x32\x82\x36", "𠀀", "𠀀"},
      {"four-byte, inside the BMP", "\x81\x30\x81\x30", "\u0080", "\u0080"},
      {"the single byte 0x80", "a\x80" "b", "a€b", "a€b"},
      {"0x80 as a trail byte", "\x81\x80", "亐", "亐"},
      {"a lead byte at the end", "ab\xC4", std::nullopt, "ab\uFFFD"},
      {"0xFF", "a\xFF" "b", std::nullopt, "a\uFFFDb"},
      {"an ASCII byte after a lead is read again", "\xC4 a", std::nullopt, "\uFFFD a"},
      {"a cut four-byte sequence", "\x95\x32\x82", std::nullopt, "\uFFFD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_gb18030(c.bytes, Malformed::Report), c.reported) << c.what;
    EXPECT_EQ(decode_gb18030(c.bytes, Malformed::Replace), c.replaced) << c.what;
  }
}

TEST(Utf16, BothOrdersSurrogatesAndOddBytes) {
  EXPECT_EQ(decode_utf16(std::string("\x60\x4F\x7D\x59", 4), false, Malformed::Report), "你好");
  EXPECT_EQ(decode_utf16(std::string("\x4F\x60\x59\x7D", 4), true, Malformed::Report), "你好");
  EXPECT_EQ(decode_utf16(std::string("\x3D\xD8\x00\xDE", 4), false, Malformed::Report), "😀");
  EXPECT_EQ(decode_utf16(std::string("\x3D\xD8" "a\x00", 4), false, Malformed::Report), std::nullopt);
  EXPECT_EQ(decode_utf16(std::string("\x3D\xD8" "a\x00", 4), false, Malformed::Replace), "\uFFFDa");
  EXPECT_EQ(decode_utf16(std::string("a\x00" "b", 3), false, Malformed::Report), std::nullopt);
  EXPECT_EQ(decode_utf16(std::string("a\x00" "b", 3), false, Malformed::Replace), "a");
  EXPECT_EQ(decode_utf8_replacing("a\xFF" "b"), "a\uFFFDb");
}

}  // namespace
}  // namespace pelzan::text
