// The GGUF metadata reader on buffers written with the GGUF writer: header cases, limits,
// truncation needs, early stop and the typed getters.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "asr/gguf.hpp"
#include "gguf_writer/gguf_writer.hpp"

namespace pelzan::asr {
namespace {

using gguf_writer::ByteWriter;
using gguf_writer::GgufBuilder;
using gguf_writer::Type;
using Kind = GgufError::Kind;

constexpr std::array<std::string_view, 2> kWanted = {"general.architecture", "general.languages"};

std::expected<GgufMetadata, GgufError> read(const std::vector<std::uint8_t>& bytes,
                                            std::span<const std::string_view> wanted = kWanted) {
  return read_gguf_metadata(bytes, wanted);
}

std::vector<std::uint8_t> header(std::uint32_t version, std::uint64_t kv_count) {
  return ByteWriter().raw("GGUF").u32(version).u64(0).u64(kv_count).take();
}

std::vector<std::uint8_t> operator+(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<std::uint8_t> prefix(std::vector<std::uint8_t> bytes, std::size_t n) {
  bytes.resize(n);
  return bytes;
}

::testing::AssertionResult fails_with(const std::expected<GgufMetadata, GgufError>& r, const GgufError& want) {
  if (r) return ::testing::AssertionFailure() << "read succeeded, expected " << want.display();
  if (r.error() == want) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "got \"" << r.error().display() << "\", expected \"" << want.display()
                                       << "\"";
}

TEST(GgufReader, HeaderCases) {
  auto valid = GgufBuilder(3).add_string("general.architecture", "whisper").build();
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    GgufError want;
  };
  const Case cases[] = {
      {"empty", {}, GgufError::truncated(4)},
      {"3 bytes", prefix(valid, 3), GgufError::truncated(4)},
      {"bad magic, 3 bytes", ByteWriter().raw("XYZ").take(), GgufError::truncated(4)},
      {"magic alone", prefix(valid, 4), GgufError::truncated(8)},
      {"bad magic", GgufBuilder(3).set_magic("GGML").build(), GgufError::not_gguf()},
      {"lower-case magic", GgufBuilder(3).set_magic("gguf").build(), GgufError::not_gguf()},
      {"version 1", GgufBuilder(1).build(), GgufError::unsupported_version(1)},
      {"version 4", GgufBuilder(4).build(), GgufError::unsupported_version(4)},
      {"version 0, 8 bytes", prefix(GgufBuilder(0).build(), 8), GgufError::unsupported_version(0)},
      {"version 3, 8 bytes", prefix(valid, 8), GgufError::truncated(16)},
      {"version 3, 15 bytes", prefix(valid, 15), GgufError::truncated(16)},
      {"20 bytes", prefix(valid, 20), GgufError::truncated(24)},
      {"count over the limit", header(3, 1'000'001), GgufError::malformed("absurd metadata kv count")},
      {"count at the limit, no pairs", header(3, 1'000'000), GgufError::truncated(32)},
      {"count of one, no pairs", header(2, 1), GgufError::truncated(32)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(fails_with(read(c.bytes), c.want));
  }
}

TEST(GgufReader, VersionsTwoAndThreeReadAlike) {
  for (std::uint32_t version : {2u, 3u}) {
    SCOPED_TRACE(version);
    auto bytes = GgufBuilder(version)
                     .add_u32("general.alignment", 32)
                     .add_string("general.architecture", "sensevoice")
                     .add_string_array("general.languages", {"zh", "en"})
                     .build();
    auto meta = read(bytes);
    ASSERT_TRUE(meta) << meta.error().display();
    EXPECT_EQ(meta->size(), 2u);
    EXPECT_EQ(meta->get_string("general.architecture"), "sensevoice");
    EXPECT_EQ(meta->get_string_array("general.languages"), (std::vector<std::string>{"zh", "en"}));
    EXPECT_EQ(meta->find("general.alignment"), nullptr);
  }
}

TEST(GgufReader, EmptyMetadataAndMissingKeys) {
  auto meta = read(header(3, 0));
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->size(), 0u);
  EXPECT_EQ(meta->get_string("general.architecture"), std::nullopt);
}

// String lengths at and over the 64 MiB limit, for keys, skipped values and wanted values.
// A length that passes the check then needs its bytes: Truncated with the string's end.
TEST(GgufReader, StringLengthLimit) {
  constexpr std::uint64_t kLimit = 67'108'864;
  struct Where {
    const char* name;
    std::vector<std::uint8_t> before;  // bytes from offset 24 up to the length field
  };
  const Where places[] = {
      {"key", {}},
      {"skipped value", ByteWriter().str("other.key").u32(8).take()},
      {"wanted value", ByteWriter().str("general.architecture").u32(8).take()},
      {"wanted array element", ByteWriter().str("general.languages").u32(9).u32(8).u64(1).take()},
      {"skipped array element", ByteWriter().str("other.list").u32(9).u32(8).u64(1).take()},
  };
  for (const auto& where : places) {
    SCOPED_TRACE(where.name);
    std::size_t length_at = 24 + where.before.size();
    auto at_limit = header(3, 1) + where.before + ByteWriter().u64(kLimit).raw("abc").take();
    EXPECT_TRUE(fails_with(read(at_limit), GgufError::truncated(length_at + 8 + kLimit)));
    auto over = header(3, 1) + where.before + ByteWriter().u64(kLimit + 1).raw("abc").take();
    EXPECT_TRUE(fails_with(read(over), GgufError::malformed("string length too large")));
  }
}

TEST(GgufReader, ArrayLimits) {
  constexpr std::uint64_t kMax = 16'777'216;
  // An unwanted array at the limit is skipped in full, and the wanted key after it is found.
  std::vector<std::uint8_t> elements(kMax, 7);
  auto skipped = GgufBuilder()
                     .add_array("tokenizer.scores", Type::U8, kMax, elements)
                     .add_string("general.architecture", "whisper")
                     .build();
  auto meta = read(skipped);
  ASSERT_TRUE(meta) << meta.error().display();
  EXPECT_EQ(meta->get_string("general.architecture"), "whisper");

  auto over = header(3, 1) + ByteWriter().str("tokenizer.scores").u32(9).u32(0).u64(kMax + 1).take();
  EXPECT_TRUE(fails_with(read(over), GgufError::malformed("array length too large")));
  auto wanted_over = header(3, 1) + ByteWriter().str("general.languages").u32(9).u32(0).u64(kMax + 1).take();
  EXPECT_TRUE(fails_with(read(wanted_over), GgufError::malformed("array length too large")));

  // A wanted array may hold 4,096 elements, not more.
  std::vector<std::string> many(4096, "xx");
  auto stored = read(GgufBuilder().add_string_array("general.languages", many).build());
  ASSERT_TRUE(stored) << stored.error().display();
  EXPECT_EQ(stored->get_string_array("general.languages")->size(), 4096u);
  many.push_back("yy");
  EXPECT_TRUE(fails_with(read(GgufBuilder().add_string_array("general.languages", many).build()),
                         GgufError::malformed("stored array length too large")));
  // The same array is merely skipped when it is not wanted.
  auto not_wanted = read(GgufBuilder().add_string_array("other.list", many).build());
  EXPECT_TRUE(not_wanted);
}

TEST(GgufReader, TypeErrors) {
  auto pair = [](std::string_view key, const std::vector<std::uint8_t>& type_and_value) {
    return header(3, 1) + ByteWriter().str(key).raw(type_and_value).take();
  };
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::string_view message;
  };
  const Case cases[] = {
      {"unwanted value of type 13", pair("x", ByteWriter().u32(13).u64(0).take()), "unknown value type"},
      {"wanted value of type 13", pair("general.architecture", ByteWriter().u32(13).u64(0).take()),
       "unknown value type"},
      {"unwanted array of type 13, empty", pair("x", ByteWriter().u32(9).u32(13).u64(0).take()),
       "unknown array element type"},
      {"wanted array of type 13, one element", pair("general.languages", ByteWriter().u32(9).u32(13).u64(1).take()),
       "unknown value type"},
      {"unwanted nested array", pair("x", ByteWriter().u32(9).u32(9).u64(0).take()), "nested arrays are not allowed"},
      {"wanted nested array", pair("general.languages", ByteWriter().u32(9).u32(9).u64(0).take()),
       "nested arrays are not allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(fails_with(read(c.bytes), GgufError::malformed(c.message)));
  }
  // An empty wanted array of an unknown element type is an empty list.
  auto empty = read(pair("general.languages", ByteWriter().u32(9).u32(13).u64(0).take()));
  ASSERT_TRUE(empty) << empty.error().display();
  EXPECT_EQ(empty->get_string_array("general.languages"), std::vector<std::string>{});
}

TEST(GgufReader, TruncatedNeeds) {
  // A key string at offset 100 of length 1,000 in a 600-byte buffer needs 1,108 bytes.
  auto bytes = header(3, 2) + ByteWriter().str("pad").u32(8).str(std::string(53, 'p')).take();
  ASSERT_EQ(bytes.size(), 100u);
  bytes = bytes + ByteWriter().u64(1000).take();
  bytes.resize(600, 'k');
  EXPECT_TRUE(fails_with(read(bytes), GgufError::truncated(1108)));

  auto full = GgufBuilder()
                  .add_u64("other.number", 5)
                  .add_string("general.architecture", "whisper")
                  .add_string_array("general.languages", {"en"})
                  .build(false);
  // Cut inside the key length, the key, the type code, a skipped number, the wanted string.
  const std::pair<std::size_t, std::size_t> cuts[] = {
      {24 + 3, 24 + 8},                     // key length
      {24 + 8 + 5, 24 + 8 + 12},            // key bytes ("other.number")
      {24 + 8 + 12 + 1, 24 + 8 + 12 + 4},   // type code
      {24 + 8 + 12 + 4 + 7, 24 + 8 + 12 + 4 + 8},  // the skipped u64
  };
  for (auto [cut, need] : cuts) {
    SCOPED_TRACE(cut);
    EXPECT_TRUE(fails_with(read(prefix(full, cut)), GgufError::truncated(need)));
  }
  EXPECT_TRUE(fails_with(read(prefix(full, full.size() - 1)), GgufError::truncated(full.size())));
}

TEST(GgufReader, StopsOnceEveryWantedKeyIsFound) {
  auto damaged_tail = header(3, 3) +
                      ByteWriter()
                          .str("general.languages").u32(9).u32(8).u64(1).str("en")
                          .str("general.architecture").u32(8).str("whisper")
                          .str("broken").u32(99)
                          .take();
  auto meta = read(damaged_tail);
  ASSERT_TRUE(meta) << meta.error().display();
  EXPECT_EQ(meta->get_string("general.architecture"), "whisper");

  // With a third wanted key that never appears, the damage is reached.
  constexpr std::array<std::string_view, 3> three = {"general.architecture", "general.languages", "general.name"};
  EXPECT_TRUE(fails_with(read(damaged_tail, three), GgufError::malformed("unknown value type")));
}

TEST(GgufReader, LaterDuplicateWins) {
  auto bytes = GgufBuilder()
                   .add_string("general.architecture", "first")
                   .add_string("general.architecture", "second")
                   .build();
  constexpr std::array<std::string_view, 2> wanted = {"general.architecture", "general.name"};
  auto meta = read(bytes, wanted);
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->get_string("general.architecture"), "second");
}

TEST(GgufReader, InvalidUtf8BecomesReplacementCharacters) {
  auto bytes = GgufBuilder()
                   .add_string("bad.\xff.key", "ignored")
                   .add_string("general.architecture", "wh\xe2\x82isper\xff")
                   .build();
  auto meta = read(bytes);
  ASSERT_TRUE(meta) << meta.error().display();
  EXPECT_EQ(meta->get_string("general.architecture"), "wh\uFFFDisper\uFFFD");

  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"\xc3\xa9t\xc3\xa9", "\u00e9t\u00e9"},
      {"\xf0\x9f\x98\x80", "\U0001F600"},
      {"a\x80z", "a\uFFFDz"},
      {"\xe2\x82", "\uFFFD"},
      {"\xe2\x82z", "\uFFFDz"},
      {"\xc0\xaf", "\uFFFD\uFFFD"},
      {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},
      {"\xf4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"\xf0\x9f\x98", "\uFFFD"},
  };
  for (const auto& c : cases) {
    std::span<const std::uint8_t> in(reinterpret_cast<const std::uint8_t*>(c.in.data()), c.in.size());
    EXPECT_EQ(utf8_lossy(in), c.out) << c.in;
  }
}

TEST(GgufReader, GetBoolByStoredType) {
  struct Case {
    const char* name;
    GgufBuilder builder;
    std::optional<bool> want;
  };
  const std::string_view k = "stt.capability.translate";
  Case cases[] = {
      {"bool true", GgufBuilder().add_bool(k, true), true},
      {"bool false", GgufBuilder().add_bool(k, false), false},
      {"u8 1", GgufBuilder().add_u8(k, 1), true},
      {"u8 0", GgufBuilder().add_u8(k, 0), false},
      {"i8 -1", GgufBuilder().add_i8(k, -1), true},
      {"u32 2", GgufBuilder().add_u32(k, 2), true},
      {"i32 0", GgufBuilder().add_i32(k, 0), false},
      {"u16 1", GgufBuilder().add_u16(k, 1), std::nullopt},
      {"u64 1", GgufBuilder().add_u64(k, 1), std::nullopt},
      {"f32 1", GgufBuilder().add_f32(k, 1.0f), std::nullopt},
      {"f64 1", GgufBuilder().add_f64(k, 1.0), std::nullopt},
      {"string", GgufBuilder().add_string(k, "true"), std::nullopt},
      {"array", GgufBuilder().add_string_array(k, {"true"}), std::nullopt},
  };
  const std::array<std::string_view, 1> wanted = {k};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto meta = read(c.builder.build(), wanted);
    ASSERT_TRUE(meta) << meta.error().display();
    EXPECT_EQ(meta->get_bool(k), c.want);
  }
}

TEST(GgufReader, GetStringArray) {
  const std::array<std::string_view, 1> wanted = {"general.languages"};
  auto numbers = std::vector<std::uint8_t>{1, 0, 0, 0, 2, 0, 0, 0};
  auto of_numbers = read(GgufBuilder().add_array("general.languages", Type::U32, 2, numbers).build(), wanted);
  ASSERT_TRUE(of_numbers);
  EXPECT_EQ(of_numbers->get_string_array("general.languages"), std::nullopt);

  auto text = read(GgufBuilder().add_string("general.languages", "en").build(), wanted);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->get_string_array("general.languages"), std::nullopt);
  EXPECT_EQ(text->get_string("general.languages"), "en");

  auto empty = read(GgufBuilder().add_string_array("general.languages", {}).build(), wanted);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->get_string_array("general.languages"), std::vector<std::string>{});
}

TEST(GgufReader, ErrorDisplayTexts) {
  EXPECT_EQ(GgufError::not_gguf().display(), "not a GGUF file");
  EXPECT_EQ(GgufError::unsupported_version(4).display(), "unsupported GGUF version 4");
  EXPECT_EQ(GgufError::truncated(1108).display(), "buffer truncated, need at least 1108 bytes");
  EXPECT_EQ(GgufError::malformed("nested arrays are not allowed").display(),
            "malformed GGUF: nested arrays are not allowed");
}

}  // namespace
}  // namespace pelzan::asr
