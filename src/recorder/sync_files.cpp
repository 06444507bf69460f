// The files of the sync directory: names, writing through exclusive temporary files, bounded
// reading without following links, the scan and the checks of revision and tombstone files.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <chrono>
#include <system_error>

#include "core/files.hpp"
#include "recorder/sync.hpp"
#include "text/text.hpp"

namespace pelzan::recorder {
namespace {

namespace fs = std::filesystem;

struct Envelope {
  std::uint32_t version = 1;
  Entry entry;
};

}  // namespace
}  // namespace pelzan::recorder

namespace pelzan::json {
template <>
struct Record<recorder::Envelope> {
  using T = recorder::Envelope;
  static constexpr std::string_view name = "Envelope";
  static constexpr bool deny_unknown = true;
  static constexpr auto fields = std::make_tuple(field("version", &T::version), field("entry", &T::entry));
};
}  // namespace pelzan::json

namespace pelzan::recorder {
namespace {

std::atomic<std::uint64_t> g_sync_write_counter{0};

SyncIoError sys_error(int e) {
  SyncIoError out;
  out.kind = e == ENOENT ? SyncIoError::Kind::NotFound
             : e == ENOTDIR ? SyncIoError::Kind::NotADirectory
             : e == EEXIST  ? SyncIoError::Kind::AlreadyExists
                            : SyncIoError::Kind::Other;
  out.text = std::generic_category().message(e);
  return out;
}
std::unexpected<SyncIoError> sys_fail(int e) { return std::unexpected(sys_error(e)); }
std::unexpected<SyncIoError> other(std::string text) {
  return std::unexpected(SyncIoError{SyncIoError::Kind::Other, std::move(text)});
}
std::unexpected<SyncIoError> not_a_directory() {
  return std::unexpected(SyncIoError{SyncIoError::Kind::NotADirectory, std::generic_category().message(ENOTDIR)});
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), out, &len, EVP_sha256(), nullptr);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) {
    hex.push_back(kDigits[out[i] >> 4]);
    hex.push_back(kDigits[out[i] & 0x0f]);
  }
  return hex;
}

bool is_lower_hex(std::string_view s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// A signed 64-bit decimal in its canonical form and at least 1.
std::optional<std::int64_t> parse_revision(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::int64_t v = 0;
  const char* first = s.data();
  if (s.front() == '+') ++first;
  auto [end, ec] = std::from_chars(first, s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  if (v < 1 || std::to_string(v) != s) return std::nullopt;
  return v;
}

std::string id_part(std::string_view name) { return std::string(name.substr(0, name.find('.'))); }

}  // namespace

// ---- names -------------------------------------------------------------------------------------

std::string revision_file_name(std::string_view id, std::int64_t revision, std::string_view digest) {
  return std::string(id) + "." + std::to_string(revision) + "." + std::string(digest) + ".json";
}
std::string tombstone_file_name(std::string_view id) { return std::string(id) + ".deleted.json"; }
std::string tombstone_text(std::string_view id) {
  return "{\"version\":1,\"id\":\"" + std::string(id) + "\",\"deleted\":true}";
}

// ---- directory and files -------------------------------------------------------------------------

SyncIo<fs::path> ensure_sync_dir(const fs::path& folder, bool create) {
  struct stat st{};
  if (::lstat(folder.c_str(), &st) != 0) return sys_fail(errno);
  if (!S_ISDIR(st.st_mode)) return not_a_directory();
  const fs::path dir = folder / kSyncDirName;
  if (create && ::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return sys_fail(errno);
  if (::lstat(dir.c_str(), &st) != 0) return sys_fail(errno);
  if (!S_ISDIR(st.st_mode)) return not_a_directory();
  return dir;
}

SyncIo<void> write_sync_file(const fs::path& dir, std::string_view name, std::string_view bytes) {
  if (bytes.size() > kMaxSyncFileBytes) return other("oversized sync file");
  const std::string id = id_part(name);
  if (!is_recording_id(id)) return other("invalid recorder sync filename");
  std::int64_t stamp = 0;
  {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    stamp = ns.count();
  }
  const fs::path target = dir / std::string(name);
  for (;;) {
    const std::uint64_t counter = g_sync_write_counter.fetch_add(1);
    const std::string temp = "." + id + ".write-" + std::to_string(stamp) + "-" + std::to_string(::getpid()) + "-" +
                             std::to_string(counter) + ".tmp";
    core::WriteFileOptions options;
    options.temp_path = dir / temp;
    options.mode = 0644;
    auto r = core::write_file_atomically(target, bytes, options);
    if (r) return {};
    if (r.error() == EEXIST) {
      // The temporary name is taken (its file is left alone): try the next counter.
      struct stat st{};
      if (::lstat(options.temp_path->c_str(), &st) == 0) continue;
    }
    return sys_fail(r.error());
  }
}

SyncIo<std::string> read_sync_file(const fs::path& dir, std::string_view name) {
  const fs::path path = dir / std::string(name);
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return sys_fail(errno);
  if (!S_ISREG(st.st_mode)) return other("not a regular sync file");
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP) return other("unsafe or oversized sync file");
    return sys_fail(errno);
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (::fstat(fd, &st) != 0) return sys_fail(errno);
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kMaxSyncFileBytes)
    return other("unsafe or oversized sync file");
  std::string out;
  out.resize(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t got = 0;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sys_fail(errno);
    }
    if (n == 0) break;
    const auto take = static_cast<std::size_t>(n);
    if (got + take > kMaxSyncFileBytes) return other("oversized sync file");
    if (out.size() < got + take) out.resize(got + take);
    std::memcpy(out.data() + got, buf, take);
    got += take;
  }
  out.resize(got);
  return out;
}

SyncIo<void> remove_sync_file(const fs::path& dir, std::string_view name, const std::set<std::string>& placeholders) {
  const fs::path path = dir / std::string(name);
  if (::unlink(path.c_str()) == 0) return {};
  const int e = errno;
  if (e != ENOENT) return sys_fail(e);
  if (placeholders.contains(std::string(name)))
    return other("an iCloud placeholder needs to be downloaded before deletion");
  return {};
}

// ---- encoding ----------------------------------------------------------------------------------

std::expected<std::pair<std::string, std::string>, std::string> encode_sync_file(const Entry& entry) {
  std::string text;
  try {
    text = json::to_text(Envelope{1, entry});
  } catch (const std::exception& e) {
    return std::unexpected(std::string("RECORDER_SYNC_ENCODE_FAILED: ") + e.what());
  }
  std::string digest = sha256_hex(text);
  return std::pair{std::move(text), std::move(digest)};
}

std::expected<Entry, std::string> decode_sync_file(std::string_view bytes) {
  auto envelope = json::from_text<Envelope>(bytes);
  if (!envelope) return std::unexpected(envelope.error().text());
  if (envelope->version != 1) return std::unexpected(std::string("unsupported version"));
  return std::move(envelope->entry);
}

// ---- scanning ----------------------------------------------------------------------------------

namespace {

void index_name(FolderIndex& index, std::string name) {
  if (name.empty() || !text::is_valid_utf8(name)) return;
  bool placeholder = false;
  if (name.starts_with(".") && name.size() >= 8 && name.ends_with(".icloud")) {
    name = name.substr(1, name.size() - 8);
    if (name.empty()) return;
    placeholder = true;
  }
  if (name.starts_with(".")) {
    if (name.size() < 5 || !name.ends_with(".tmp")) return;
    const std::string_view inner = std::string_view(name).substr(1, name.size() - 5);
    const auto at = inner.find(".write-");
    if (at == std::string_view::npos || at != 36) return;
    const std::string id(inner.substr(0, 36));
    if (!is_recording_id(id)) return;
    const std::string_view tail = inner.substr(at + 7);
    if (tail.size() > 64) return;
    for (char c : tail)
      if (!((c >= '0' && c <= '9') || c == '-')) return;
    auto& item = index[id];
    item.temporaries.insert(name);
    if (placeholder) item.placeholders.insert(name);
    return;
  }
  if (name.size() < 5 || !name.ends_with(".json")) return;
  const std::string_view stem = std::string_view(name).substr(0, name.size() - 5);
  const auto dot = stem.find('.');
  if (dot == std::string_view::npos) return;
  const std::string id(stem.substr(0, dot));
  if (!is_recording_id(id)) return;
  const std::string_view rest = stem.substr(dot + 1);
  if (rest == "deleted") {
    index[id].tombstone = true;
    return;
  }
  const auto second = rest.find('.');
  if (second == std::string_view::npos) return;
  auto revision = parse_revision(rest.substr(0, second));
  const std::string_view digest = rest.substr(second + 1);
  if (!revision || digest.size() != 64 || !is_lower_hex(digest)) return;
  auto& item = index[id];
  item.revisions.emplace(*revision, std::string(digest));
  if (placeholder) item.placeholders.insert(name);
}

}  // namespace

FolderIndex index_sync_names(const std::vector<std::string>& names) {
  FolderIndex index;
  for (const auto& n : names) index_name(index, n);
  return index;
}

std::expected<FolderIndex, std::string> scan_sync_dir(const fs::path& dir, std::optional<std::string>& first_error) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr)
    return std::unexpected("RECORDER_SYNC_FOLDER_UNAVAILABLE: " + std::generic_category().message(errno));
  FolderIndex index;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0 && !first_error)
        first_error = "RECORDER_SYNC_FOLDER_UNAVAILABLE: " + std::generic_category().message(errno);
      break;
    }
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    index_name(index, name);
  }
  ::closedir(d);
  return index;
}

// ---- checks ------------------------------------------------------------------------------------

std::expected<std::pair<Entry, std::string>, std::string> check_revision_file(const fs::path& dir, std::string_view id,
                                                                             std::int64_t revision,
                                                                             std::string_view digest) {
  auto bytes = read_sync_file(dir, revision_file_name(id, revision, digest));
  if (!bytes) return std::unexpected("cannot read revision: " + bytes.error().text);
  auto envelope = json::from_text<Envelope>(*bytes);
  if (!envelope) return std::unexpected(std::string("invalid revision JSON"));
  const Entry& entry = envelope->entry;
  if (envelope->version != 1 || entry.id != id || entry.revision != revision || in_progress(entry.status))
    return std::unexpected(std::string("invalid revision metadata"));
  auto encoded = encode_sync_file(entry);
  if (!encoded) return std::unexpected(encoded.error());
  if (encoded->first != *bytes || encoded->second != digest)
    return std::unexpected(std::string("revision content does not match its filename"));
  return std::pair{entry, std::string(digest)};
}

std::expected<void, std::string> check_tombstone_file(const fs::path& dir, std::string_view id) {
  auto bytes = read_sync_file(dir, tombstone_file_name(id));
  if (!bytes) return std::unexpected(bytes.error().text);
  if (*bytes != tombstone_text(id)) return std::unexpected(std::string("invalid tombstone"));
  return {};
}

}  // namespace pelzan::recorder
