// ZIP extraction into a model's folder over real archives written by the test: every
// compression method, damaged and encrypted members, unsafe names and links, the flattening of
// a wrapping folder, a leftover extraction folder and the merge into an existing folder.
#include "models/zip_extract.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>
#include <string>

#include "models/zip_archive.hpp"
#include "models/zip_writer.hpp"
#include "support/env.hpp"
#include "support/sanitizers.hpp"

namespace pelzan::models {
namespace {

namespace fs = std::filesystem;
using testsupport::make_zip;
using testsupport::read_file;
using testsupport::write_file;
using testsupport::ZipMemberSpec;
using testsupport::ZipMethod;

::testing::AssertionResult succeeded(const std::expected<void, std::string>& r) {
  if (r) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << r.error();
}

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen() & 0xff);
  return s;
}

// Compressible but not trivial: numbered lines with some random words.
std::string sample_text(std::size_t n) {
  std::string s;
  std::mt19937 gen(7);
  while (s.size() < n) s += "line " + std::to_string(s.size()) + " word" + std::to_string(gen() % 50) + "\n";
  s.resize(n);
  return s;
}

// Every path below `root`, relative, directories marked with a trailing "/".
std::set<std::string> tree(const fs::path& root) {
  std::set<std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = fs::relative(it->path(), root).string();
    if (it->symlink_status().type() == fs::file_type::directory) rel += "/";
    if (it->symlink_status().type() == fs::file_type::symlink) rel += "@";
    out.insert(rel);
  }
  return out;
}

class ZipExtractTest : public ::testing::Test {
 protected:
  fs::path root_ = testsupport::make_temp_dir("zip");
  fs::path dest_ = root_ / "models" / "sense-voice";
  fs::path archive_ = root_ / "download.tmp";

  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  void write_archive(const std::vector<ZipMemberSpec>& members) { write_file(archive_, make_zip(members)); }

  // A Deflate64 archive of `files` (written under a scratch folder) made by 7-Zip.
  void write_deflate64_archive(const std::vector<std::pair<std::string, std::string>>& files) {
    const fs::path src = root_ / "src7z";
    for (const auto& [name, data] : files) write_file(src / name, data);
    const std::string cmd = "cd '" + src.string() + "' && 7z a -tzip -mm=Deflate64 '" + archive_.string() + "' . >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << "7z (package p7zip-full) is needed to write Deflate64 archives";
    fs::remove_all(src);
  }
};

TEST_F(ZipExtractTest, EveryMethodExtractsByteIdentical) {
  const std::string text = sample_text(150'000);
  const std::string mixed = random_bytes(20'000, 1) + text.substr(0, 30'000);
  for (ZipMethod method : {ZipMethod::Stored, ZipMethod::Deflate, ZipMethod::Bzip2, ZipMethod::Lzma, ZipMethod::Zstd, ZipMethod::Xz}) {
    SCOPED_TRACE(static_cast<int>(method));
    write_archive({{"a.txt", text, method}, {"b.bin", mixed, method}, {"empty.txt", "", method}});
    ASSERT_TRUE(succeeded(extract_zip(archive_, dest_)));
    EXPECT_EQ(read_file(dest_ / "a.txt"), text);
    EXPECT_EQ(read_file(dest_ / "b.bin"), mixed);
    EXPECT_TRUE(fs::is_regular_file(dest_ / "empty.txt"));
    EXPECT_EQ(fs::file_size(dest_ / "empty.txt"), 0u);
    EXPECT_FALSE(fs::exists(zip_extraction_dir(dest_)));
    fs::remove_all(dest_);
  }
}

TEST_F(ZipExtractTest, Deflate64MembersAreDecoded) {
  // More than 64 KiB, with matches reaching more than 32 KiB back (only Deflate64 can say so).
  const std::string block = random_bytes(40'000, 2);
  const std::string big = block + random_bytes(20'000, 3) + block + sample_text(200'000) + block;
  const std::string small = sample_text(5'000);
  write_deflate64_archive({{"big.bin", big}, {"small.txt", small}});
  auto zip = ZipArchive::open(archive_);
  ASSERT_TRUE(zip) << zip.error();
  for (std::size_t i = 0; i < zip->size(); ++i) EXPECT_EQ((*zip->member(i))->method, 9);
  ASSERT_TRUE(succeeded(extract_zip(archive_, dest_)));
  EXPECT_EQ(read_file(dest_ / "big.bin"), big);
  EXPECT_EQ(read_file(dest_ / "small.txt"), small);
}

TEST_F(ZipExtractTest, CrcMismatchFailsToWriteAndKeepsTheExtractionFolder) {
  const fs::path out = zip_extraction_dir(dest_) / "bad.txt";
  const std::string want = "Failed to write file " + out.string() + ": ";
  for (ZipMethod method : {ZipMethod::Stored, ZipMethod::Deflate, ZipMethod::Zstd}) {
    SCOPED_TRACE(static_cast<int>(method));
    write_archive({{"ok.txt", "fine", method}, {"bad.txt", sample_text(3000), method, 0100644, true}});
    auto r = extract_zip(archive_, dest_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().substr(0, want.size()), want) << r.error();
    EXPECT_TRUE(fs::exists(zip_extraction_dir(dest_) / "ok.txt"));
    EXPECT_FALSE(fs::exists(dest_ / "ok.txt"));
  }

  // More data than the stored size: stopped at that size, whatever the method.
  for (ZipMethod method : {ZipMethod::Stored, ZipMethod::Deflate, ZipMethod::Lzma, ZipMethod::Zstd, ZipMethod::Xz}) {
    SCOPED_TRACE(static_cast<int>(method));
    ZipMemberSpec bomb{"bad.txt", std::string(100'000, 'z'), method};
    bomb.stored_size = 1000;
    write_archive({bomb});
    auto r = extract_zip(archive_, dest_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().substr(0, want.size()), want) << r.error();
    EXPECT_LE(fs::file_size(out), 1000u);
  }

  // Deflate64: the stored CRC-32 of the central directory (and the local header) is changed.
  write_deflate64_archive({{"bad.txt", sample_text(70'000)}});
  std::string bytes = read_file(archive_);
  for (const std::string& sig : {std::string("PK\3\4"), std::string("PK\1\2")}) {
    const std::size_t at = bytes.find(sig);
    ASSERT_NE(at, std::string::npos);
    bytes[at + (sig[2] == 3 ? 14 : 16)] ^= 0x55;
  }
  write_file(archive_, bytes);
  auto r = extract_zip(archive_, dest_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().substr(0, want.size()), want) << r.error();
  EXPECT_NE(r.error().find("CRC"), std::string::npos) << r.error();
}

// The only member of the archive extracted into a file with a decoder limited to `limit`
// bytes: "ok" when it came out as `want`, else the reader's error.
std::string extract_only(const fs::path& archive, const fs::path& out, std::uint64_t limit, const std::string& want) {
  auto zip = ZipArchive::open(archive);
  if (!zip) return zip.error();
  auto member = zip->member(0);
  if (!member) return member.error();
  const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return "cannot create the output file";
  auto done = zip->extract_to(**member, fd, limit);
  ::close(fd);
  if (!done) return done.error();
  return read_file(out) == want ? "ok" : "other bytes";
}

// A member's header announces how much memory its decoder needs (an LZMA or XZ dictionary, a
// zstd window, a PPMd model); more than the limit refuses the member before that memory is
// taken. Short and damaged streams of the same decoders fail with their own texts.
TEST_F(ZipExtractTest, DecodersStayWithinTheirMemoryLimit) {
  using testsupport::zipw::lzma_zip;
  const std::string text = sample_text(20'000);
  // ZIP's LZMA member: version (2 bytes), properties' size (2), lc/lp/pb (1), dictionary (4).
  const auto lzma_with_dictionary = [&](std::uint32_t dictionary) {
    std::string packed = lzma_zip(text);
    for (int i = 0; i < 4; ++i) packed[5 + i] = static_cast<char>((dictionary >> (8 * i)) & 0xff);
    return packed;
  };
  const std::string lzma = lzma_zip(text);
  const std::string xz9 = testsupport::zipw::xz_preset(text, 9);  // a 64 MiB dictionary
  const std::string zstd27 = testsupport::zipw::zstd_window(text, 27);
  constexpr std::uint64_t k16MiB = 16ull << 20;
  struct Case {
    const char* name;
    ZipMethod method;
    std::string packed;
    std::uint64_t limit;
    std::string result;
  };
  const std::vector<Case> cases = {
      {"LZMA dictionary of nearly 4 GiB", ZipMethod::Lzma, lzma_with_dictionary(0xFF800000u), kMemberDecoderMemoryLimit,
       "the member's LZMA dictionary of 4286578688 bytes is larger than the 256 MiB a member may use"},
      {"LZMA dictionary one byte over", ZipMethod::Lzma, lzma_with_dictionary((256u << 20) + 1), kMemberDecoderMemoryLimit,
       "the member's LZMA dictionary of 268435457 bytes is larger than the 256 MiB a member may use"},
      {"LZMA dictionary of 200 MiB for 20 kB", ZipMethod::Lzma, lzma_with_dictionary(200u << 20), kMemberDecoderMemoryLimit, "ok"},
      {"LZMA under a small limit", ZipMethod::Lzma, lzma_with_dictionary(17u << 20), k16MiB,
       "the member's LZMA dictionary of 17825792 bytes is larger than the 16 MiB a member may use"},
      {"LZMA cut in its header", ZipMethod::Lzma, lzma.substr(0, 6), kMemberDecoderMemoryLimit, "the LZMA stream ends early"},
      {"LZMA cut in its stream", ZipMethod::Lzma, lzma.substr(0, lzma.size() / 2), kMemberDecoderMemoryLimit,
       "the LZMA stream ends early"},
      {"LZMA with bad properties", ZipMethod::Lzma, lzma.substr(0, 4) + std::string(1, '\xff') + lzma.substr(5),
       kMemberDecoderMemoryLimit, "damaged LZMA stream"},
      {"XZ of level 9", ZipMethod::Xz, xz9, kMemberDecoderMemoryLimit, "ok"},
      {"XZ of level 9 under a small limit", ZipMethod::Xz, xz9, k16MiB,
       "the member's XZ dictionary needs more memory than the 16 MiB a member may use"},
      {"XZ cut short", ZipMethod::Xz, xz9.substr(0, xz9.size() - 20), kMemberDecoderMemoryLimit, "the XZ stream ends early"},
      {"XZ that is none", ZipMethod::Xz, text.substr(0, 100), kMemberDecoderMemoryLimit, "damaged XZ stream"},
      {"zstd window of 128 MiB", ZipMethod::Zstd, zstd27, kMemberDecoderMemoryLimit, "ok"},
      {"zstd window of 128 MiB under a small limit", ZipMethod::Zstd, zstd27, k16MiB,
       "the member's zstd window is larger than the 16 MiB a member may use"},
      {"zstd cut short", ZipMethod::Zstd, zstd27.substr(0, zstd27.size() / 2), kMemberDecoderMemoryLimit,
       "the zstd stream ends early"},
      {"zstd that is none", ZipMethod::Zstd, text.substr(0, 100), kMemberDecoderMemoryLimit,
       "damaged zstd stream: Unknown frame descriptor"},
      {"a method whose low byte is LZMA's", static_cast<ZipMethod>(0x100E), lzma_with_dictionary(0xFF800000u),
       kMemberDecoderMemoryLimit, "unsupported compression method 4110"},
      {"PPMd model of 256 MiB under a small limit", ZipMethod::Ppmd, std::string("\xf7\x0f") + text.substr(0, 100), k16MiB,
       "the member's PPMd model of 256 MiB is larger than the 16 MiB a member may use"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ZipMemberSpec spec{"m.bin", text, c.method};
    spec.packed = c.packed;
    write_archive({spec});
    EXPECT_EQ(extract_only(archive_, root_ / "out.bin", c.limit, text), c.result);
  }
  // Through the extraction, the refusal is the member's write error.
  ZipMemberSpec huge{"m.bin", text, ZipMethod::Lzma};
  huge.packed = lzma_with_dictionary(0xFF800000u);
  write_archive({huge});
  auto r = extract_zip(archive_, dest_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to write file " + (zip_extraction_dir(dest_) / "m.bin").string() +
                           ": the member's LZMA dictionary of 4286578688 bytes is larger than the 256 MiB a member may use");
}

// An LZMA member announcing a 200 MiB dictionary for 20 kB of contents decodes in a process
// whose address space has only 64 MiB left: the dictionary taken is the size of the contents.
TEST_F(ZipExtractTest, AnLzmaDictionaryIsNoLargerThanTheContents) {
  if (testsupport::under_address_sanitizer())
    GTEST_SKIP() << "AddressSanitizer's allocator does not keep within an address-space limit";
  const std::string text = sample_text(20'000);
  std::string packed = testsupport::zipw::lzma_zip(text);
  const std::uint32_t dictionary = 200u << 20;
  for (int i = 0; i < 4; ++i) packed[5 + i] = static_cast<char>((dictionary >> (8 * i)) & 0xff);
  ZipMemberSpec spec{"m.bin", text, ZipMethod::Lzma};
  spec.packed = packed;
  write_archive({spec});
  auto zip = ZipArchive::open(archive_);
  ASSERT_TRUE(zip) << zip.error();
  const ZipMember& member = **zip->member(0);
  const int fd = ::open((root_ / "out.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::string maps = read_file("/proc/self/statm");
    const std::uint64_t pages = std::strtoull(maps.c_str(), nullptr, 10);
    const rlimit limit{pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)) + (64ull << 20), RLIM_INFINITY};
    ::setrlimit(RLIMIT_AS, &limit);
    _exit(zip->extract_to(member, fd) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::close(fd);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(read_file(root_ / "out.bin") == text);
}

TEST_F(ZipExtractTest, UnreadableArchivesAndMembers) {
  write_archive({{"a.txt", "one"}, {"b.txt", "two", ZipMethod::Deflate, 0100644, false, true}});
  auto r = extract_zip(archive_, dest_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Failed to read zip entry 1: ")) << r.error();

  write_archive({{"a.txt", sample_text(5000)}, {"b.txt", sample_text(5000)}});
  const std::string whole = read_file(archive_);
  for (const std::string& bad : {whole.substr(0, whole.size() / 2), std::string("not an archive at all, just some text"), std::string()}) {
    write_file(archive_, bad);
    r = extract_zip(archive_, dest_);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("Failed to read zip archive: ")) << r.error();
  }

  r = extract_zip(root_ / "missing.zip", dest_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Failed to open zip file: ")) << r.error();
}

TEST_F(ZipExtractTest, UnsafeNamesAreSkippedAndLinksBecomePlainFiles) {
  const fs::path absolute = root_ / "abs" / "x.txt";
  write_archive({
      {"../evil.txt", "evil"},
      {absolute.string(), "evil"},
      {"C:\\x", "evil"},
      {"a\\..\\..\\x", "evil"},
      {std::string("nul\0.txt", 8), "evil"},
      {"", "evil"},
      {"keep/../inside.txt", "inside"},
      {"dir\\file.txt", "backslash"},
      {"link", "../../outside", ZipMethod::Stored, 0120777},
      {"good.txt", "good"},
  });
  ASSERT_TRUE(succeeded(extract_zip(archive_, dest_)));
  EXPECT_EQ(tree(root_), (std::set<std::string>{"download.tmp", "models/", "models/sense-voice/", "models/sense-voice/keep/",
                                                "models/sense-voice/inside.txt", "models/sense-voice/dir/",
                                                "models/sense-voice/dir/file.txt", "models/sense-voice/link",
                                                "models/sense-voice/good.txt"}));
  EXPECT_EQ(read_file(dest_ / "link"), "../../outside");
  EXPECT_EQ(fs::status(dest_ / "good.txt").permissions() & fs::perms::all, fs::perms(0600));
}

TEST(ZipSafePath, Rule) {
  struct Case {
    std::string name;
    std::optional<std::string> path;
  };
  const Case cases[] = {
      {"a/b.txt", "a/b.txt"},     {"./a", "./a"},        {"a/../b", "a/../b"}, {"a\\b", "a/b"},
      {"..", std::nullopt},       {"a/../../b", std::nullopt}, {"/x", std::nullopt}, {"\\x", std::nullopt},
      {"\\\\?\\C:\\x", std::nullopt}, {"c:x", std::nullopt}, {"./../x", std::nullopt},
      {std::string("a\0b", 3), std::nullopt}, {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = zip_safe_relative_path(c.name);
    EXPECT_EQ(got.has_value(), c.path.has_value());
    if (got && c.path) {
      EXPECT_EQ(got->string(), *c.path);
    }
  }
}

TEST_F(ZipExtractTest, FlatteningOfASingleWrappingFolder) {
  struct Case {
    const char* what;
    std::vector<std::string> names;  // a trailing "/" is a directory member
    std::set<std::string> expected;
  };
  const Case cases[] = {
      {"named like the model", {"sense-voice-small/", "sense-voice-small/model.onnx", "sense-voice-small/sub/t.txt"},
       {"model.onnx", "sub/", "sub/t.txt"}},
      {"inside the model's name", {"sense/model.onnx"}, {"model.onnx"}},
      {"named models", {"models/model.onnx"}, {"model.onnx"}},
      {"unrelated", {"weights/model.onnx"}, {"weights/", "weights/model.onnx"}},
      {"two folders", {"a/x.txt", "b/y.txt"}, {"a/", "a/x.txt", "b/", "b/y.txt"}},
      {"one file", {"model.onnx"}, {"model.onnx"}},
      {"an empty folder beside a file", {"empty/", "f.txt"}, {"empty/", "f.txt"}},
      {"only an empty unrelated folder", {"empty/"}, {"empty/"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<ZipMemberSpec> members;
    for (const auto& n : c.names) members.push_back({n, n.ends_with("/") ? "" : "data of " + n});
    write_archive(members);
    ASSERT_TRUE(succeeded(extract_zip(archive_, dest_)));
    EXPECT_EQ(tree(dest_), c.expected);
    EXPECT_FALSE(fs::exists(zip_extraction_dir(dest_)));
    fs::remove_all(dest_);
  }
}

TEST_F(ZipExtractTest, ALeftoverExtractionFolderIsNotReused) {
  const fs::path outside = root_ / "outside";
  fs::create_directories(outside);
  const fs::path temp = zip_extraction_dir(dest_);
  EXPECT_EQ(temp, root_ / "models" / "sense-voice.extract_tmp");
  write_file(temp / "stale.txt", "cut short");
  fs::create_directory_symlink(outside, temp / "link");
  write_archive({{"link/evil.txt", "through the link?"}, {"model.bin", "model"}});
  ASSERT_TRUE(succeeded(extract_zip(archive_, dest_)));
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_EQ(tree(dest_), (std::set<std::string>{"link/", "link/evil.txt", "model.bin"}));
  EXPECT_FALSE(fs::exists(temp));
}

TEST_F(ZipExtractTest, MergesIntoAnExistingDestination) {
  write_file(dest_ / "keep.txt", "mine");
  write_file(dest_ / "same.txt", "old");
  write_file(dest_ / "sub" / "other.txt", "mine too");
  write_archive({{"same.txt", "new"}, {"sub/n.txt", "n"}});
  ASSERT_TRUE(succeeded(extract_zip(archive_, dest_)));
  EXPECT_EQ(read_file(dest_ / "keep.txt"), "mine");
  EXPECT_EQ(read_file(dest_ / "same.txt"), "new");
  EXPECT_EQ(read_file(dest_ / "sub" / "other.txt"), "mine too");
  EXPECT_EQ(read_file(dest_ / "sub" / "n.txt"), "n");
  EXPECT_TRUE(fs::exists(archive_));
}

TEST_F(ZipExtractTest, CopyDirRecursiveReportsAMissingSource) {
  auto r = copy_dir_recursive(root_ / "nope", root_ / "target");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to read directory " + (root_ / "nope").string() + ": No such file or directory");
  EXPECT_TRUE(fs::is_directory(root_ / "target"));
}

}  // namespace
}  // namespace pelzan::models
