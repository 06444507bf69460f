// The capability reader on real files in a temporary folder: metadata answers, file-name
// families, the growing re-reads and the display names.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "asr/gguf_capabilities.hpp"
#include "gguf_writer/gguf_writer.hpp"

namespace pelzan::asr {
namespace {

namespace fs = std::filesystem;
using gguf_writer::GgufBuilder;
using gguf_writer::Type;
using Strings = std::vector<std::string>;

class GgufCapabilitiesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/pelzan-gguf-caps-XXXXXX";
    ASSERT_NE(::mkdtemp(templ), nullptr);
    dir_ = templ;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  fs::path write(const std::string& name, const GgufBuilder& builder) {
    fs::path p = dir_ / name;
    auto written = builder.write_file(p);
    EXPECT_TRUE(written) << written.error();
    return p;
  }
  fs::path write_raw(const std::string& name, const std::string& bytes) {
    fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }

  fs::path dir_;
};

// The expected record; a null architecture or language list is absent.
GgufCapabilities caps(const char* arch, const Strings* languages, bool unrecognised, std::optional<bool> streaming,
                      std::optional<bool> translate, std::optional<bool> lang_detect) {
  GgufCapabilities c;
  if (arch != nullptr) c.architecture = arch;
  if (languages != nullptr) c.languages = *languages;
  c.architecture_unrecognised = unrecognised;
  c.streaming = streaming;
  c.translate = translate;
  c.lang_detect = lang_detect;
  return c;
}

const Strings kEn = {"en"};
const Strings kZhEn = {"zh", "en"};
const Strings kSense = {"zh", "en", "yue", "ja", "ko"};
const Strings kNone = {};

TEST_F(GgufCapabilitiesTest, FromMetadata) {
  const Strings de = {"de"};
  struct Case {
    const char* name;
    GgufBuilder builder;
    GgufCapabilities want;
  };
  Case cases[] = {
      {"known id in other letter case takes the defaults",
       GgufBuilder().add_string("general.architecture", "Whisper"),
       caps("whisper", &kZhEn, false, false, true, true)},
      {"metadata flags and languages win over the defaults",
       GgufBuilder()
           .add_string("general.architecture", "whisper")
           .add_bool("stt.capability.translate", false)
           .add_u8("stt.capability.lang_detect", 0)
           .add_string_array("general.languages", {"de"}),
       caps("whisper", &de, false, false, false, false)},
      {"unknown id keeps its case and gets no defaults",
       GgufBuilder().add_string("general.architecture", "Llama"),
       caps("Llama", nullptr, true, false, std::nullopt, std::nullopt)},
      {"known id without defaults", GgufBuilder().add_string("general.architecture", "granite_speech"),
       caps("granite_speech", nullptr, false, false, std::nullopt, std::nullopt)},
      {"metadata never makes a model stream",
       GgufBuilder().add_string("general.architecture", "parakeet").add_bool("stt.capability.streaming", true),
       caps("parakeet", &kEn, false, false, false, false)},
      {"empty language array is kept",
       GgufBuilder().add_string("general.architecture", "sensevoice").add_string_array("general.languages", {}),
       caps("sensevoice", &kNone, false, false, false, true)},
      {"language array of numbers counts as missing",
       GgufBuilder()
           .add_string("general.architecture", "sensevoice")
           .add_array("general.languages", Type::U8, 2, std::vector<std::uint8_t>{1, 2}),
       caps("sensevoice", &kSense, false, false, false, true)},
      {"translate as UINT8 1", GgufBuilder().add_string("general.architecture", "sensevoice").add_u8("stt.capability.translate", 1),
       caps("sensevoice", &kSense, false, false, true, true)},
      {"translate as FLOAT32 counts as missing",
       GgufBuilder().add_string("general.architecture", "sensevoice").add_f32("stt.capability.translate", 1.0f),
       caps("sensevoice", &kSense, false, false, false, true)},
      {"architecture stored as a number counts as absent",
       GgufBuilder().add_u32("general.architecture", 7).add_bool("stt.capability.translate", true),
       caps(nullptr, nullptr, true, false, true, std::nullopt)},
      {"the recognition library's own engine",
       GgufBuilder()
           .add_string("general.architecture", "pocketsphinx")
           .add_string_array("general.languages", {"en"})
           .add_bool("stt.capability.streaming", true)
           .add_bool("stt.capability.translate", false)
           .add_bool("stt.capability.lang_detect", false),
       caps("pocketsphinx", &kEn, true, false, false, false)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_gguf_capabilities(write("model-q8_0.gguf", c.builder)), c.want);
  }
}

TEST_F(GgufCapabilitiesTest, ReadableMetadataIsNeverMatchedByName) {
  auto p = write("parakeet-tdt-q8_0.gguf", GgufBuilder().add_string("general.name", "Parakeet"));
  EXPECT_EQ(read_gguf_capabilities(p), caps(nullptr, nullptr, true, false, std::nullopt, std::nullopt));
}

TEST_F(GgufCapabilitiesTest, FileNameFamilies) {
  const Strings qwen = {"zh", "en", "ja", "ko"}, en_zh = {"en", "zh"}, ru = {"ru"};
  struct Case {
    const char* file;
    GgufCapabilities want;
  };
  const Case cases[] = {
      {"sensevoice-small-q8_0.gguf", caps("sensevoice", &kSense, false, false, false, true)},
      {"ggml-large-q5_0.bin", caps("whisper", &kZhEn, false, false, true, true)},
      {"my-ggml-model.bin", caps(nullptr, nullptr, true, std::nullopt, std::nullopt, std::nullopt)},
      {"qwen3-audio-chat.gguf", caps("qwen3_asr", &qwen, false, false, false, true)},
      {"canary-vs-parakeet.gguf", caps("parakeet", &kEn, false, true, false, true)},
      {"Voxtral-Mini.GGUF", caps("voxtral", &en_zh, false, true, false, true)},
      {"canary-1b.gguf", caps("canary", &kEn, false, true, true, true)},
      {"gigaam-v2-f16.gguf", caps("gigaam", &ru, false, true, false, false)},
      {"nemotron-q4_0.gguf", caps("nemotron", &kEn, false, true, false, true)},
      {"moonshine-tiny.gguf", caps("moonshine", &kEn, false, false, false, false)},
      {"cohere-asr.gguf", caps("cohere", &kEn, false, false, false, false)},
      {"distil-whisper.bin", caps("whisper", &kZhEn, false, false, true, true)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // Missing, and present but not GGUF: both fall back to the name.
    EXPECT_EQ(read_gguf_capabilities(dir_ / c.file), c.want);
    EXPECT_EQ(read_gguf_capabilities(write_raw(c.file, "not a model file at all")), c.want);
  }
}

TEST_F(GgufCapabilitiesTest, GrowingReads) {
  const auto keys = capability_keys();

  // Metadata ending at byte 100,000 without every wanted key: read twice.
  GgufBuilder big;
  big.add_string("general.architecture", "whisper");
  std::size_t so_far = big.build(false).size();
  std::size_t pad_pair_overhead = 8 + std::string("test.padding").size() + 4 + 8;
  big.add_string("test.padding", std::string(100'000 - so_far - pad_pair_overhead, 'x'));
  ASSERT_EQ(big.build(false).size(), 100'000u);
  auto p = write("big.gguf", big);
  std::vector<std::size_t> sizes;
  auto meta = read_gguf_file_metadata(p, keys, &sizes);
  ASSERT_TRUE(meta) << meta.error().display();
  EXPECT_EQ(meta->get_string("general.architecture"), "whisper");
  EXPECT_EQ(sizes, (std::vector<std::size_t>{65'536, 131'072}));

  // A 40,000-byte file whose metadata claims more: one attempt.
  GgufBuilder claims;
  claims.add_string("general.architecture", "whisper").add_raw("test.padding", 8, {});
  auto bytes = claims.build(false);
  gguf_writer::ByteWriter tail;
  tail.u64(80'000);
  bytes.insert(bytes.end(), tail.bytes().begin(), tail.bytes().end());
  bytes.resize(40'000, ' ');
  auto short_file = dir_ / "short-whisper.gguf";
  ASSERT_TRUE(gguf_writer::write_bytes(short_file, bytes));
  sizes.clear();
  auto shorter = read_gguf_file_metadata(short_file, keys, &sizes);
  ASSERT_FALSE(shorter);
  EXPECT_EQ(shorter.error().display(), "malformed GGUF: file shorter than its header");
  EXPECT_EQ(sizes, std::vector<std::size_t>{65'536});

  // Metadata that needs more than 16 MiB: the need jumps straight to the 16 MiB cap, which
  // still ends Truncated, and the capability answer comes from the name.
  auto huge = dir_ / "sensevoice-huge-q8_0.gguf";
  GgufBuilder hb;
  hb.add_raw("test.padding", 8, {});
  auto head = hb.build(false);
  gguf_writer::ByteWriter length;
  length.u64(20'000'000);
  head.insert(head.end(), length.bytes().begin(), length.bytes().end());
  ASSERT_TRUE(gguf_writer::write_bytes(huge, head));
  fs::resize_file(huge, 17'000'000);  // sparse: cheap to make
  sizes.clear();
  auto truncated = read_gguf_file_metadata(huge, keys, &sizes);
  ASSERT_FALSE(truncated);
  EXPECT_EQ(truncated.error().kind, GgufError::Kind::Truncated);
  EXPECT_EQ(sizes, (std::vector<std::size_t>{65'536, 16'777'216}));
  EXPECT_EQ(read_gguf_capabilities(huge).architecture, "sensevoice");

  // A folder cannot be read.
  auto folder = read_gguf_file_metadata(dir_, keys);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().display(), "malformed GGUF: cannot read file");
}

TEST(GgufCapabilityTables, DisplayNamesAndDefaults) {
  auto named = [](std::optional<std::string> arch) {
    GgufCapabilities c;
    c.architecture = std::move(arch);
    return model_family_display_name(c);
  };
  EXPECT_EQ(named(std::nullopt), "Unknown");
  EXPECT_EQ(named("qwen3_asr"), "Qwen3-ASR");
  EXPECT_EQ(named("gigaam"), "GigaAM");
  EXPECT_EQ(named("canary_qwen"), "canary_qwen");
  EXPECT_EQ(named("Whisper"), "Whisper");
  EXPECT_EQ(named("pocketsphinx"), "pocketsphinx");

  EXPECT_EQ(default_languages_for_architecture("sensevoice"), kSense);
  EXPECT_EQ(default_languages_for_architecture("Whisper"), std::nullopt);
  EXPECT_EQ(default_languages_for_architecture("funasr_nano"), std::nullopt);
  EXPECT_EQ(default_streaming_for_architecture("parakeet"), true);
  EXPECT_EQ(default_lang_detect_for_architecture("parakeet"), false);
  EXPECT_EQ(default_translate_for_architecture("canary_qwen"), true);
  EXPECT_EQ(default_streaming_for_architecture("medasr"), std::nullopt);
  EXPECT_TRUE(is_known_architecture("granite_speech_nar"));
  EXPECT_FALSE(is_known_architecture("pocketsphinx"));
}

}  // namespace
}  // namespace pelzan::asr
