// pelzan_asset_pack: turns a front-end build output directory into the embedded asset store.
//
//   pelzan_asset_pack --dist DIR --name NAME --out-blob FILE --out-cpp FILE --out-hpp FILE
//                     [--depfile FILE] [--quality 0..11]
//
// Every regular file below DIR becomes one entry, keyed "/" + its path below DIR, stored as
// one Brotli stream. The streams are concatenated into the blob, which the generated source
// pulls in with an assembler .incbin (the compiler never sees the bytes); the source holds
// the entries, the path index and the script digests, and defines
// `pelzan::context::AssetStore NAME()`, declared in the generated header.
#include <brotli/encode.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "context/asset_index.hpp"
#include "context/asset_store.hpp"

namespace fs = std::filesystem;
using pelzan::context::asset_index_slots;
using pelzan::context::asset_path_hash;

namespace {

struct Options {
  fs::path dist, out_blob, out_cpp, out_hpp, depfile;
  std::string name;
  int quality = 11;
};

struct Packed {
  std::string path;
  fs::path source;
  std::uint64_t offset = 0, stream_size = 0, unpacked_size = 0;
  std::array<std::uint8_t, 32> digest{};
};

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "pelzan_asset_pack: %s\n", message.c_str());
  std::exit(1);
}

bool is_identifier(std::string_view s) {
  if (s.empty() || (s[0] >= '0' && s[0] <= '9')) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

Options parse_args(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (i + 1 >= argc) fail("missing value after " + std::string(a));
    std::string v = argv[++i];
    if (a == "--dist") o.dist = v;
    else if (a == "--name") o.name = v;
    else if (a == "--out-blob") o.out_blob = v;
    else if (a == "--out-cpp") o.out_cpp = v;
    else if (a == "--out-hpp") o.out_hpp = v;
    else if (a == "--depfile") o.depfile = v;
    else if (a == "--quality") o.quality = std::stoi(v);
    else fail("unknown option " + std::string(a));
  }
  if (o.dist.empty() || o.out_blob.empty() || o.out_cpp.empty() || o.out_hpp.empty())
    fail("--dist, --out-blob, --out-cpp and --out-hpp are required");
  if (!is_identifier(o.name)) fail("--name must be a C++ identifier");
  if (o.quality < BROTLI_MIN_QUALITY || o.quality > BROTLI_MAX_QUALITY) fail("--quality must be 0..11");
  return o;
}

std::vector<std::uint8_t> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) fail("cannot read " + p.string());
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) fail("cannot read " + p.string());
  return bytes;
}

bool is_text(std::string_view path) {
  for (std::string_view ext : {".html", ".js", ".css", ".svg", ".json", ".txt", ".map"})
    if (path.ends_with(ext)) return true;
  return false;
}

std::vector<std::uint8_t> compress(const std::vector<std::uint8_t>& bytes, int quality, bool text) {
  std::size_t cap = std::max<std::size_t>(BrotliEncoderMaxCompressedSize(bytes.size()), 64);
  std::vector<std::uint8_t> out(cap);
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(quality, BROTLI_MAX_WINDOW_BITS, text ? BROTLI_MODE_TEXT : BROTLI_MODE_GENERIC,
                             bytes.size(), bytes.data(), &size, out.data()))
    fail("Brotli compression failed");
  out.resize(size);
  return out;
}

// A C++ string literal; octal escapes never swallow the next character.
std::string literal(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c >= 0x20 && c < 0x7f && c != '?') {
      out.push_back(static_cast<char>(c));
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    }
  }
  return out + "\"";
}

std::string hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  char buf[4];
  for (auto b : bytes) {
    std::snprintf(buf, sizeof buf, "%02x", b);
    out += buf;
  }
  return out;
}

std::string depfile_escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == ' ' || c == '#' || c == '\\') out.push_back('\\');
    if (c == '$') out.push_back('$');
    out.push_back(c);
  }
  return out;
}

void write_text(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) fail("cannot write " + p.string());
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse_args(argc, argv);
  std::error_code ec;
  if (!fs::is_directory(o.dist, ec)) fail("no front-end build output at " + o.dist.string());

  std::vector<Packed> files;
  std::vector<fs::path> dirs{o.dist};
  for (auto it = fs::recursive_directory_iterator(o.dist, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_directory()) {
      dirs.push_back(it->path());
      continue;
    }
    if (!it->is_regular_file()) continue;
    Packed p;
    p.source = it->path();
    p.path = "/" + it->path().lexically_relative(o.dist).generic_string();
    files.push_back(std::move(p));
  }
  if (ec) fail("cannot list " + o.dist.string() + ": " + ec.message());
  if (files.empty()) fail("no files in " + o.dist.string());
  std::sort(files.begin(), files.end(), [](const Packed& a, const Packed& b) { return a.path < b.path; });

  std::vector<std::uint8_t> blob;
  std::vector<std::string> digests;
  for (auto& f : files) {
    auto bytes = read_file(f.source);
    auto stream = compress(bytes, o.quality, is_text(f.path));
    f.offset = blob.size();
    f.stream_size = stream.size();
    f.unpacked_size = bytes.size();
    f.digest = pelzan::context::sha256(bytes);
    blob.insert(blob.end(), stream.begin(), stream.end());
    if (f.path.ends_with(".js")) digests.push_back(pelzan::context::csp_digest_text(f.digest));
  }

  const std::size_t slots = asset_index_slots(files.size());
  std::vector<std::uint32_t> index(slots, 0);
  for (std::size_t i = 0; i < files.size(); ++i) {
    std::size_t s = asset_path_hash(files[i].path) & (slots - 1);
    while (index[s] != 0) s = (s + 1) & (slots - 1);
    index[s] = static_cast<std::uint32_t>(i + 1);
  }

  {
    std::ofstream out(o.out_blob, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(blob.data()), static_cast<std::streamsize>(blob.size()));
    out.close();
    if (!out) fail("cannot write " + o.out_blob.string());
  }

  const std::string sym = "pelzan_assets_" + o.name + "_blob";
  const std::string blob_path = fs::absolute(o.out_blob).generic_string();
  std::string asm_path;
  for (char c : blob_path) {
    if (c == '"' || c == '\\') asm_path.push_back('\\');
    asm_path.push_back(c);
  }

  std::string cpp;
  cpp += "// Generated by pelzan_asset_pack from " + o.dist.generic_string() + "; do not edit.\n";
  cpp += "#include <array>\n#include <cstdint>\n#include <span>\n#include <string_view>\n\n";
  cpp += "#include \"context/asset_store.hpp\"\n\n";
  cpp += "extern \"C\" {\n__attribute__((visibility(\"hidden\"))) extern const std::uint8_t " + sym + "[];\n}\n\n";
  // The blob's digest sits in the assembler text so that a changed blob changes this source.
  cpp += "__asm__(\n";
  cpp += "    \"# blob sha256 " + hex(pelzan::context::sha256(blob)) + "\\n\"\n";
  cpp += "    \".pushsection .rodata." + sym + ", \\\"a\\\", @progbits\\n\"\n";
  cpp += "    \".balign 16\\n\"\n";
  cpp += "    \".globl " + sym + "\\n\"\n";
  cpp += "    \".hidden " + sym + "\\n\"\n";
  cpp += "    \".type " + sym + ", @object\\n\"\n";
  cpp += "    \"" + sym + ":\\n\"\n";
  {
    std::string escaped;
    for (char c : asm_path) {
      if (c == '"' || c == '\\') escaped.push_back('\\');
      escaped.push_back(c);
    }
    cpp += "    \".incbin \\\"" + escaped + "\\\"\\n\"\n";
  }
  cpp += "    \".size " + sym + ", . - " + sym + "\\n\"\n";
  cpp += "    \".popsection\\n\");\n\n";
  cpp += "namespace {\n\n";
  cpp += "using pelzan::context::AssetEntry;\n\n";
  cpp += "constexpr std::size_t kBlobSize = " + std::to_string(blob.size()) + ";\n\n";
  cpp += "constexpr std::array<AssetEntry, " + std::to_string(files.size()) + "> kEntries{{\n";
  for (const auto& f : files) {
    cpp += "    {std::string_view(" + literal(f.path) + ", " + std::to_string(f.path.size()) + "), " +
           std::to_string(f.offset) + "u, " + std::to_string(f.stream_size) + "u, " + std::to_string(f.unpacked_size) +
           "u, {{";
    for (std::size_t i = 0; i < f.digest.size(); ++i) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "%s0x%02x", i ? ", " : "", f.digest[i]);
      cpp += buf;
    }
    cpp += "}}},\n";
  }
  cpp += "}};\n\n";
  cpp += "constexpr std::array<std::uint32_t, " + std::to_string(index.size()) + "> kIndex{{";
  for (std::size_t i = 0; i < index.size(); ++i) cpp += (i % 16 == 0 ? "\n    " : " ") + std::to_string(index[i]) + "u,";
  cpp += "\n}};\n\n";
  cpp += "constexpr std::array<std::string_view, " + std::to_string(digests.size()) + "> kScriptDigests{{\n";
  for (const auto& d : digests) cpp += "    " + literal(d) + ",\n";
  cpp += "}};\n\n}  // namespace\n\n";
  cpp += "namespace pelzan::context {\n\n";
  cpp += "AssetStore " + o.name + "() {\n";
  cpp += "  return AssetStore(AssetTable{std::span<const std::uint8_t>(" + sym + ", kBlobSize), kEntries, kIndex,\n";
  cpp += "                               kScriptDigests});\n";
  cpp += "}\n\n}  // namespace pelzan::context\n";
  write_text(o.out_cpp, cpp);

  std::string hpp;
  hpp += "// Generated by pelzan_asset_pack; do not edit.\n#pragma once\n\n";
  hpp += "#include \"context/asset_store.hpp\"\n\n";
  hpp += "namespace pelzan::context {\n\n";
  hpp += "// The store packed from " + o.dist.generic_string() + ".\n";
  hpp += "AssetStore " + o.name + "();\n\n}  // namespace pelzan::context\n";
  write_text(o.out_hpp, hpp);

  if (!o.depfile.empty()) {
    std::string dep = depfile_escape(fs::absolute(o.out_cpp).generic_string()) + ":";
    for (const auto& d : dirs) dep += " \\\n  " + depfile_escape(fs::absolute(d).generic_string());
    for (const auto& f : files) dep += " \\\n  " + depfile_escape(fs::absolute(f.source).generic_string());
    dep += "\n";
    write_text(o.depfile, dep);
  }
  return 0;
}
