// The recorder's sync files, read from a folder other machines write into: the input is the
// content of one revision file (and of one tombstone), checked as the sync pass checks them,
// and its lines are scanned as directory entry names.
//
// Holds besides "no crash": a revision file that passes its check is exactly the canonical
// encoding of the entry read from it; a tombstone passes only as the exact tombstone text.
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "recorder/sync.hpp"

namespace {

namespace fs = std::filesystem;
namespace rec = pelzan::recorder;

constexpr const char* kId = "0b8c7e2a-1f3d-4c5b-9a6e-7d8f9e0a1b2c";

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "fuzz recorder_sync_file: %s\n", what);
  std::abort();
}

const fs::path& dir() {
  static const fs::path d = [] {
    std::string pattern = (fs::temp_directory_path() / "pelzan-fuzz-sync-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) fail("cannot make a temporary folder");
    return fs::path(pattern);
  }();
  return d;
}

void put(const std::string& name, std::string_view bytes) {
  std::ofstream out(dir() / name, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The folder is made before the handler is registered, so that it still exists when the
  // handler runs (handlers and statics end in the reverse order of their making).
  (void)dir();
  std::atexit([] {
    std::error_code ec;
    fs::remove_all(dir(), ec);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  // The input as a revision file of revision 1 (the name carries a digest of 64 hex digits:
  // the input's own when it decodes to an entry of that id, so the check goes all the way).
  std::string digest(64, '0');
  std::int64_t revision = 1;
  if (auto entry = rec::decode_sync_file(input); entry && entry->id == kId && entry->revision >= 1) {
    revision = entry->revision;
    if (auto enc = rec::encode_sync_file(*entry)) digest = enc->second;
  }
  const std::string name = rec::revision_file_name(kId, revision, digest);
  put(name, input);
  auto checked = rec::check_revision_file(dir(), kId, revision, digest);
  if (checked) {
    auto again = rec::encode_sync_file(checked->first);
    if (!again || again->first != input || again->second != digest) fail("a checked file is not its own encoding");
  }
  std::error_code ec;
  fs::remove(dir() / name, ec);

  put(rec::tombstone_file_name(kId), input);
  if (rec::check_tombstone_file(dir(), kId) && input != rec::tombstone_text(kId)) fail("a wrong tombstone passed");
  fs::remove(dir() / rec::tombstone_file_name(kId), ec);

  // The lines as the names of a directory listing.
  std::vector<std::string> names;
  std::size_t start = 0;
  while (start <= input.size() && names.size() < 256) {
    const std::size_t end = input.find('\n', start);
    names.emplace_back(input.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  for (const auto& [id, item] : rec::index_sync_names(names)) {
    if (!rec::is_recording_id(id)) fail("an index entry without a recording id");
    for (const auto& [r, d] : item.revisions)
      if (r < 1 || d.size() != 64) fail("a revision outside its grammar");
  }
  return 0;
}
