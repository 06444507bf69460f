// The reader of an Obsidian note: the excerpt of a note file in a vault folder (front matter,
// byte-order marks, invalid UTF-8, the 16 KiB cut), and the front matter rule on its own.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "connectors/obsidian.hpp"
#include "text/text.hpp"

namespace {
std::filesystem::path vault() {
  static const std::filesystem::path dir = [] {
    auto p = std::filesystem::temp_directory_path() / ("pelzan-fuzz-vault-" + std::to_string(::getpid()));
    std::filesystem::create_directories(p / ".obsidian");
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(std::filesystem::temp_directory_path() /
                                      ("pelzan-fuzz-vault-" + std::to_string(::getpid())),
                                  ec);
    });
    return p;
  }();
  return dir;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pelzan::connectors;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string_view stripped = strip_front_matter(bytes);
  // A tail of the input.
  if (stripped.size() > bytes.size() || bytes.substr(bytes.size() - stripped.size()) != stripped) std::abort();
  {
    std::ofstream out(vault() / "Note.md", std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  Item item{ItemKind::Note, "Note", {}, {}, "Note.md"};
  if (auto excerpt = read_obsidian_note_excerpt(vault().string(), item)) {
    if (excerpt->empty() || pelzan::text::count_chars(*excerpt) > kExcerptCharLimit) std::abort();
    if (!pelzan::text::is_valid_utf8(*excerpt)) std::abort();
  }
  return 0;
}
