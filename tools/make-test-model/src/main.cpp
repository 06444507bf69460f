// make-test-model: writes a GGUF speech-model file (metadata only, no tensors).
//
//   make-test-model --output FILE [--architecture ID | --no-architecture] [--name TEXT]
//                   [--variant TEXT] [--languages en,de] [--acoustic-model DIR]
//                   [--dictionary FILE] [--language-model FILE] [--grammar FILE]
//                   [--streaming B] [--translate B] [--lang-detect B]
//                   [--string KEY=VALUE]... [--bool KEY=B]... [--u32 KEY=N]...
//                   [--padding BYTES] [--gguf-version N]
//
// The architecture defaults to "pocketsphinx", the engine of the recognition library; the
// engine file keys (pocketsphinx.*) are written only when given. B is true or false.
#include <charconv>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gguf_writer/gguf_writer.hpp"

namespace {

using pelzan::gguf_writer::GgufBuilder;

int usage(const char* message) {
  std::fprintf(stderr, "make-test-model: %s\n", message);
  std::fprintf(stderr,
               "usage: make-test-model --output FILE [--architecture ID | --no-architecture] [--name TEXT]\n"
               "       [--variant TEXT] [--languages a,b] [--acoustic-model DIR] [--dictionary FILE]\n"
               "       [--language-model FILE] [--grammar FILE] [--streaming B] [--translate B]\n"
               "       [--lang-detect B] [--string K=V]... [--bool K=B]... [--u32 K=N]...\n"
               "       [--padding BYTES] [--gguf-version N]\n");
  return 2;
}

std::optional<bool> parse_bool(std::string_view s) {
  if (s == "true" || s == "1" || s == "yes") return true;
  if (s == "false" || s == "0" || s == "no") return false;
  return std::nullopt;
}

template <typename T>
std::optional<T> parse_number(std::string_view s) {
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::vector<std::string> split_list(std::string_view s) {
  std::vector<std::string> out;
  if (s.empty()) return out;
  while (true) {
    auto comma = s.find(',');
    out.emplace_back(s.substr(0, comma));
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::string output;
  std::optional<std::string> architecture = std::string("pocketsphinx");
  std::optional<std::string> name, variant, acoustic, dictionary, lm, grammar;
  std::optional<std::vector<std::string>> languages;
  std::optional<bool> streaming, translate, lang_detect;
  std::vector<std::pair<std::string, std::string>> strings;
  std::vector<std::pair<std::string, bool>> bools;
  std::vector<std::pair<std::string, std::uint32_t>> u32s;
  std::uint64_t padding = 0;
  std::uint32_t version = 3;

  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    auto value = [&]() -> std::optional<std::string_view> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string_view(argv[++i]);
    };
    auto key_value = [](std::string_view kv) -> std::optional<std::pair<std::string, std::string>> {
      auto eq = kv.find('=');
      if (eq == std::string_view::npos || eq == 0) return std::nullopt;
      return std::pair{std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1))};
    };
    if (arg == "--no-architecture") {
      architecture.reset();
      continue;
    }
    auto v = value();
    if (!v) return usage(("missing value after " + std::string(arg)).c_str());
    if (arg == "--output" || arg == "-o") {
      output = *v;
    } else if (arg == "--architecture") {
      architecture = std::string(*v);
    } else if (arg == "--name") {
      name = std::string(*v);
    } else if (arg == "--variant") {
      variant = std::string(*v);
    } else if (arg == "--languages") {
      languages = split_list(*v);
    } else if (arg == "--acoustic-model") {
      acoustic = std::string(*v);
    } else if (arg == "--dictionary") {
      dictionary = std::string(*v);
    } else if (arg == "--language-model") {
      lm = std::string(*v);
    } else if (arg == "--grammar") {
      grammar = std::string(*v);
    } else if (arg == "--streaming" || arg == "--translate" || arg == "--lang-detect") {
      auto b = parse_bool(*v);
      if (!b) return usage("expected true or false");
      (arg == "--streaming" ? streaming : arg == "--translate" ? translate : lang_detect) = *b;
    } else if (arg == "--string") {
      auto kv = key_value(*v);
      if (!kv) return usage("expected KEY=VALUE");
      strings.push_back(*kv);
    } else if (arg == "--bool") {
      auto kv = key_value(*v);
      auto b = kv ? parse_bool(kv->second) : std::nullopt;
      if (!b) return usage("expected KEY=true or KEY=false");
      bools.emplace_back(kv->first, *b);
    } else if (arg == "--u32") {
      auto kv = key_value(*v);
      auto n = kv ? parse_number<std::uint32_t>(kv->second) : std::nullopt;
      if (!n) return usage("expected KEY=NUMBER");
      u32s.emplace_back(kv->first, *n);
    } else if (arg == "--padding") {
      auto n = parse_number<std::uint64_t>(*v);
      if (!n || *n > (64u << 20)) return usage("--padding takes a byte count up to 64 MiB");
      padding = *n;
    } else if (arg == "--gguf-version") {
      auto n = parse_number<std::uint32_t>(*v);
      if (!n) return usage("--gguf-version takes a number");
      version = *n;
    } else {
      return usage(("unknown option " + std::string(arg)).c_str());
    }
  }
  if (output.empty()) return usage("--output is required");

  GgufBuilder b(version);
  if (architecture) b.add_string("general.architecture", *architecture);
  if (name) b.add_string("general.name", *name);
  if (variant) b.add_string("stt.variant", *variant);
  if (languages) b.add_string_array("general.languages", *languages);
  if (streaming) b.add_bool("stt.capability.streaming", *streaming);
  if (translate) b.add_bool("stt.capability.translate", *translate);
  if (lang_detect) b.add_bool("stt.capability.lang_detect", *lang_detect);
  if (acoustic) b.add_string("pocketsphinx.acoustic_model", *acoustic);
  if (dictionary) b.add_string("pocketsphinx.dictionary", *dictionary);
  if (lm) b.add_string("pocketsphinx.language_model", *lm);
  if (grammar) b.add_string("pocketsphinx.grammar", *grammar);
  for (const auto& [k, s] : strings) b.add_string(k, s);
  for (const auto& [k, flag] : bools) b.add_bool(k, flag);
  for (const auto& [k, n] : u32s) b.add_u32(k, n);
  if (padding > 0) b.add_string("test.padding", std::string(padding, ' '));

  if (auto written = b.write_file(output); !written) {
    std::fprintf(stderr, "make-test-model: %s\n", written.error().c_str());
    return 1;
  }
  return 0;
}
