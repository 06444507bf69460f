#include "models/zip_archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <lzma.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

#include "models/inflate64.hpp"

namespace pelzan::models {

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kLocalSignature = 0x04034b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::size_t kEndRecordSize = 22;
constexpr std::size_t kMaxCommentSize = 65535;
constexpr std::uint16_t kMethodStored = 0;
constexpr std::uint16_t kMethodDeflate = 8;
constexpr std::uint16_t kMethodDeflate64 = 9;
constexpr std::uint16_t kMethodBzip2 = 12;
constexpr std::uint16_t kMethodLzma = 14;
constexpr std::uint16_t kMethodZstd = 93;
constexpr std::uint16_t kMethodXz = 95;
constexpr std::uint16_t kMethodPpmd = 98;
constexpr std::uint16_t kFlagLzmaEndMarker = 0x0002;
constexpr std::size_t kPiece = 65536;

std::string os_error(int err) { return std::strerror(err); }

std::uint16_t u16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t u32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t u64(const unsigned char* p) { return u32(p) | (static_cast<std::uint64_t>(u32(p + 4)) << 32); }

void put16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}
void put32(std::string& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v & 0xffff));
  put16(out, static_cast<std::uint16_t>(v >> 16));
}
void put64(std::string& out, std::uint64_t v) {
  put32(out, static_cast<std::uint32_t>(v & 0xffffffffu));
  put32(out, static_cast<std::uint32_t>(v >> 32));
}

// Reads exactly `n` bytes at `offset`; false on an error or a short file.
bool read_at(int fd, void* buffer, std::size_t n, std::uint64_t offset) {
  auto* p = static_cast<char*>(buffer);
  while (n > 0) {
    const ssize_t got = ::pread(fd, p, n, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
    offset += static_cast<std::uint64_t>(got);
  }
  return true;
}

std::expected<void, std::string> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t put = ::write(fd, data.data(), data.size());
    if (put < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(put));
  }
  return {};
}

// Writes the pieces of a member to the file while counting them and computing their CRC-32.
struct CheckedWriter {
  int fd;
  const ZipMember& m;
  std::uint64_t written = 0;
  uLong crc = ::crc32(0L, Z_NULL, 0);

  std::expected<void, std::string> operator()(std::string_view piece) {
    // A stream that decodes to more than the stored size is damaged (or a bomb): stop there.
    if (piece.size() > m.uncompressed_size - written)
      return std::unexpected(fmt::format("the member decodes to more than its stored size of {} bytes", m.uncompressed_size));
    auto done = write_all(fd, piece);
    if (!done) return done;
    crc = ::crc32_z(crc, reinterpret_cast<const Bytef*>(piece.data()), piece.size());
    written += piece.size();
    return {};
  }

  std::expected<void, std::string> check() const {
    if (written != m.uncompressed_size)
      return std::unexpected(fmt::format("size mismatch (expected {} bytes, got {})", m.uncompressed_size, written));
    if (static_cast<std::uint32_t>(crc) != m.crc32)
      return std::unexpected(fmt::format("CRC-32 mismatch (expected {:08x}, got {:08x})", m.crc32, static_cast<std::uint32_t>(crc)));
    return {};
  }
};

// What libarchive reads for one member: a fresh local header, the member's raw compressed
// bytes from the archive, and a fresh central directory naming only that member. The headers
// carry the member's method, compression flags, CRC-32 and sizes and nothing else: a neutral
// name, no extra fields but the ZIP64 sizes, no file type, mode or owner.
class MemberView {
 public:
  MemberView(int fd, const ZipMember& m, std::uint64_t data_offset) : fd_(fd), data_offset_(data_offset), data_size_(m.compressed_size) {
    const bool zip64 = m.compressed_size >= 0xffffffffu || m.uncompressed_size >= 0xffffffffu;
    const std::uint16_t flags = m.flags & static_cast<std::uint16_t>(~0x0009u);  // no encryption, no data descriptor
    const std::uint32_t csize32 = zip64 ? 0xffffffffu : static_cast<std::uint32_t>(m.compressed_size);
    const std::uint32_t usize32 = zip64 ? 0xffffffffu : static_cast<std::uint32_t>(m.uncompressed_size);
    std::string extra;
    if (zip64) {
      put16(extra, 0x0001);
      put16(extra, 16);
      put64(extra, m.uncompressed_size);
      put64(extra, m.compressed_size);
    }
    const std::uint16_t needed = zip64 ? 45 : 20;

    put32(head_, kLocalSignature);
    put16(head_, needed);
    put16(head_, flags);
    put16(head_, m.method);
    put16(head_, m.mod_time);
    put16(head_, m.mod_date);
    put32(head_, m.crc32);
    put32(head_, csize32);
    put32(head_, usize32);
    put16(head_, 1);
    put16(head_, static_cast<std::uint16_t>(extra.size()));
    head_ += 'm';
    head_ += extra;

    std::string central;
    put32(central, kCentralSignature);
    put16(central, needed);  // made by MS-DOS: no Unix file type or mode
    put16(central, needed);
    put16(central, flags);
    put16(central, m.method);
    put16(central, m.mod_time);
    put16(central, m.mod_date);
    put32(central, m.crc32);
    put32(central, csize32);
    put32(central, usize32);
    put16(central, 1);
    put16(central, static_cast<std::uint16_t>(extra.size()));
    put16(central, 0);  // comment
    put16(central, 0);  // disk
    put16(central, 0);  // internal attributes
    put32(central, 0);  // external attributes
    put32(central, 0);  // local header offset
    central += 'm';
    central += extra;

    const std::uint64_t cd_offset = head_.size() + data_size_;
    tail_ = central;
    if (cd_offset >= 0xffffffffu) {
      const std::uint64_t end64_offset = cd_offset + central.size();
      put32(tail_, kZip64EndSignature);
      put64(tail_, 44);
      put16(tail_, 45);
      put16(tail_, 45);
      put32(tail_, 0);
      put32(tail_, 0);
      put64(tail_, 1);
      put64(tail_, 1);
      put64(tail_, central.size());
      put64(tail_, cd_offset);
      put32(tail_, kZip64LocatorSignature);
      put32(tail_, 0);
      put64(tail_, end64_offset);
      put32(tail_, 1);
    }
    put32(tail_, kEndSignature);
    put16(tail_, 0);
    put16(tail_, 0);
    put16(tail_, 1);
    put16(tail_, 1);
    put32(tail_, static_cast<std::uint32_t>(central.size()));
    put32(tail_, cd_offset >= 0xffffffffu ? 0xffffffffu : static_cast<std::uint32_t>(cd_offset));
    put16(tail_, 0);
    size_ = head_.size() + data_size_ + tail_.size();
  }

  // libarchive's callbacks.
  static la_ssize_t read(struct archive* a, void* self, const void** buffer) {
    auto* v = static_cast<MemberView*>(self);
    auto got = v->read_piece();
    if (got < 0) {
      archive_set_error(a, errno, "cannot read the archive: %s", std::strerror(errno));
      return -1;
    }
    *buffer = v->buffer_.data();
    return got;
  }
  static la_int64_t seek(struct archive*, void* self, la_int64_t offset, int whence) {
    auto* v = static_cast<MemberView*>(self);
    la_int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? static_cast<la_int64_t>(v->pos_) : static_cast<la_int64_t>(v->size_);
    const la_int64_t target = base + offset;
    if (target < 0) return ARCHIVE_FATAL;
    v->pos_ = std::min<std::uint64_t>(static_cast<std::uint64_t>(target), v->size_);
    return static_cast<la_int64_t>(v->pos_);
  }
  static la_int64_t skip(struct archive*, void* self, la_int64_t request) {
    auto* v = static_cast<MemberView*>(self);
    const std::uint64_t step = std::min<std::uint64_t>(static_cast<std::uint64_t>(request), v->size_ - v->pos_);
    v->pos_ += step;
    return static_cast<la_int64_t>(step);
  }

 private:
  la_ssize_t read_piece() {
    if (pos_ >= size_) return 0;
    const std::uint64_t data_end = head_.size() + data_size_;
    if (pos_ < head_.size()) {
      const std::size_t n = head_.size() - pos_;
      std::memcpy(buffer_.data(), head_.data() + pos_, n);
      pos_ += n;
      return static_cast<la_ssize_t>(n);
    }
    if (pos_ < data_end) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size(), data_end - pos_));
      if (!read_at(fd_, buffer_.data(), n, data_offset_ + (pos_ - head_.size()))) {
        if (errno == 0) errno = EIO;
        return -1;
      }
      pos_ += n;
      return static_cast<la_ssize_t>(n);
    }
    const std::size_t n = static_cast<std::size_t>(size_ - pos_);
    std::memcpy(buffer_.data(), tail_.data() + (pos_ - data_end), n);
    pos_ += n;
    return static_cast<la_ssize_t>(n);
  }

  int fd_;
  std::uint64_t data_offset_;
  std::uint64_t data_size_;
  std::string head_;
  std::string tail_;
  std::uint64_t size_ = 0;
  std::uint64_t pos_ = 0;
  std::vector<char> buffer_ = std::vector<char>(kPiece);
};

// libarchive's error text, without the line end some of its texts carry.
std::string archive_text(struct archive* a) {
  const char* text = archive_error_string(a);
  std::string out = text != nullptr ? text : "";
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) out.pop_back();
  return out.empty() ? "unknown archive error" : out;
}

std::expected<void, std::string> extract_with_libarchive(int fd, const ZipMember& m, std::uint64_t data_offset, CheckedWriter& out) {
  MemberView view(fd, m, data_offset);
  std::unique_ptr<struct archive, int (*)(struct archive*)> a(archive_read_new(), archive_read_free);
  if (!a) return std::unexpected(std::string("cannot start the archive reader"));
  archive_read_support_format_zip_seekable(a.get());
  archive_read_set_read_callback(a.get(), &MemberView::read);
  archive_read_set_seek_callback(a.get(), &MemberView::seek);
  archive_read_set_skip_callback(a.get(), &MemberView::skip);
  archive_read_set_callback_data(a.get(), &view);
  if (archive_read_open1(a.get()) != ARCHIVE_OK) return std::unexpected(archive_text(a.get()));
  struct archive_entry* entry = nullptr;
  if (archive_read_next_header(a.get(), &entry) < ARCHIVE_WARN) return std::unexpected(archive_text(a.get()));
  std::vector<char> buffer(kPiece);
  for (;;) {
    const la_ssize_t got = archive_read_data(a.get(), buffer.data(), buffer.size());
    if (got < 0) return std::unexpected(archive_text(a.get()));
    if (got == 0) break;
    auto done = out(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
    if (!done) return done;
  }
  return {};
}

// The compressed bytes of one member, read piece by piece.
class MemberSource {
 public:
  MemberSource(int fd, std::uint64_t offset, std::uint64_t size) : fd_(fd), pos_(offset), left_(size) {}

  std::uint64_t left() const { return left_; }

  // Up to `capacity` bytes (0 at the end), or the read's error.
  std::expected<std::size_t, std::string> read(void* buffer, std::size_t capacity) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(capacity, left_));
    if (n == 0) return std::size_t{0};
    if (!read_at(fd_, buffer, n, pos_)) return std::unexpected("cannot read the archive: " + os_error(errno != 0 ? errno : EIO));
    pos_ += n;
    left_ -= n;
    return n;
  }

  // Exactly `n` bytes, or false.
  bool read_exactly(void* buffer, std::size_t n) {
    auto got = read(buffer, n);
    return got && *got == n;
  }

 private:
  int fd_;
  std::uint64_t pos_;
  std::uint64_t left_;
};

std::string mib(std::uint64_t bytes) { return fmt::format("{} MiB", (bytes + (1u << 20) - 1) >> 20); }

std::string lzma_failure(lzma_ret r, const char* format, std::uint64_t limit) {
  switch (r) {
    case LZMA_MEMLIMIT_ERROR:
      return fmt::format("the member's {} dictionary needs more memory than the {} a member may use", format, mib(limit));
    case LZMA_MEM_ERROR: return fmt::format("not enough memory to decode the member's {} stream", format);
    case LZMA_FORMAT_ERROR:
    case LZMA_OPTIONS_ERROR:
    case LZMA_DATA_ERROR: return fmt::format("damaged {} stream", format);
    case LZMA_BUF_ERROR: return fmt::format("the {} stream ends early", format);
    default: return fmt::format("the {} decoder failed (code {})", format, static_cast<int>(r));
  }
}

// Runs a liblzma decoder set up in `stream` over `prefix` and then the rest of the source.
std::expected<void, std::string> run_lzma(lzma_stream& stream, std::string_view prefix, MemberSource& source,
                                          CheckedWriter& out, const char* format, std::uint64_t limit) {
  std::vector<std::uint8_t> input(kPiece), output(kPiece);
  stream.next_in = reinterpret_cast<const std::uint8_t*>(prefix.data());
  stream.avail_in = prefix.size();
  for (;;) {
    if (stream.avail_in == 0 && source.left() > 0) {
      auto got = source.read(input.data(), input.size());
      if (!got) return std::unexpected(got.error());
      stream.next_in = input.data();
      stream.avail_in = *got;
    }
    const lzma_action action = stream.avail_in == 0 && source.left() == 0 ? LZMA_FINISH : LZMA_RUN;
    stream.next_out = output.data();
    stream.avail_out = output.size();
    const lzma_ret r = lzma_code(&stream, action);
    const std::size_t produced = output.size() - stream.avail_out;
    if (produced > 0) {
      auto done = out(std::string_view(reinterpret_cast<const char*>(output.data()), produced));
      if (!done) return done;
    }
    if (r == LZMA_STREAM_END) return {};
    if (r != LZMA_OK) return std::unexpected(lzma_failure(r, format, limit));
  }
}

struct LzmaEnd {
  void operator()(lzma_stream* s) const { lzma_end(s); }
};

// ZIP's LZMA: a 2-byte encoder version, the size of the properties (5) and the properties
// (lc/lp/pb, then the dictionary size), then the raw stream, with an end marker when the
// flags say so. A dictionary over the limit refuses the member before anything is allocated;
// the one allocated is no larger than the member's stored size, since no match reaches
// further back than what was decoded.
std::expected<void, std::string> extract_lzma(MemberSource& source, const ZipMember& m, CheckedWriter& out,
                                              std::uint64_t limit) {
  unsigned char head[9];
  if (!source.read_exactly(head, sizeof head)) return std::unexpected(std::string("the LZMA stream ends early"));
  if (u16(head + 2) != 5 || head[4] >= 9 * 5 * 5) return std::unexpected(std::string("damaged LZMA stream"));
  const std::uint32_t dictionary = u32(head + 5);
  if (dictionary > limit)
    return std::unexpected(fmt::format("the member's LZMA dictionary of {} bytes is larger than the {} a member may use",
                                       dictionary, mib(limit)));
  const auto used = static_cast<std::uint32_t>(std::min<std::uint64_t>(dictionary, std::max<std::uint64_t>(m.uncompressed_size, 4096)));
  // The .lzma header liblzma's decoder reads: properties, dictionary size, uncompressed size
  // (all ones: unknown, the end marker ends the stream).
  std::string alone;
  alone.push_back(static_cast<char>(head[4]));
  put32(alone, used);
  put64(alone, (m.flags & kFlagLzmaEndMarker) != 0 ? ~std::uint64_t{0} : m.uncompressed_size);
  lzma_stream stream = LZMA_STREAM_INIT;
  if (const lzma_ret r = lzma_alone_decoder(&stream, limit); r != LZMA_OK) return std::unexpected(lzma_failure(r, "LZMA", limit));
  std::unique_ptr<lzma_stream, LzmaEnd> end(&stream);
  return run_lzma(stream, alone, source, out, "LZMA", limit);
}

// An XZ stream, its blocks' dictionaries held to the limit by liblzma.
std::expected<void, std::string> extract_xz(MemberSource& source, CheckedWriter& out, std::uint64_t limit) {
  lzma_stream stream = LZMA_STREAM_INIT;
  if (const lzma_ret r = lzma_stream_decoder(&stream, limit, 0); r != LZMA_OK) return std::unexpected(lzma_failure(r, "XZ", limit));
  std::unique_ptr<lzma_stream, LzmaEnd> end(&stream);
  return run_lzma(stream, {}, source, out, "XZ", limit);
}

// zstd frames whose window leaves room for the decoder's buffers (about 1 MiB) within the limit.
std::expected<void, std::string> extract_zstd(MemberSource& source, CheckedWriter& out, std::uint64_t limit) {
  int window_log = 10;
  while (window_log < 31 && (std::uint64_t{1} << (window_log + 1)) + (1u << 20) <= limit) ++window_log;
  std::unique_ptr<ZSTD_DCtx, std::size_t (*)(ZSTD_DCtx*)> dctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
  if (!dctx) return std::unexpected(std::string("not enough memory to decode the member's zstd stream"));
  if (ZSTD_isError(ZSTD_DCtx_setParameter(dctx.get(), ZSTD_d_windowLogMax, window_log)))
    return std::unexpected(std::string("the zstd decoder failed"));
  std::vector<char> input(kPiece), output(kPiece);
  ZSTD_inBuffer in{input.data(), 0, 0};
  std::size_t pending = 1;  // 0 once a frame is complete, as the last call that moved anything says
  for (;;) {
    if (in.pos == in.size && source.left() > 0) {
      auto got = source.read(input.data(), input.size());
      if (!got) return std::unexpected(got.error());
      in = ZSTD_inBuffer{input.data(), *got, 0};
    }
    const bool input_done = in.pos == in.size && source.left() == 0;
    ZSTD_outBuffer o{output.data(), output.size(), 0};
    const std::size_t consumed = in.pos;
    const std::size_t r = ZSTD_decompressStream(dctx.get(), &o, &in);
    if (ZSTD_isError(r)) {
      if (ZSTD_getErrorCode(r) == ZSTD_error_frameParameter_windowTooLarge)
        return std::unexpected(fmt::format("the member's zstd window is larger than the {} a member may use", mib(limit)));
      return std::unexpected(fmt::format("damaged zstd stream: {}", ZSTD_getErrorName(r)));
    }
    if (in.pos != consumed || o.pos > 0) pending = r;
    if (o.pos > 0) {
      auto done = out(std::string_view(output.data(), o.pos));
      if (!done) return done;
    }
    if (input_done && o.pos < o.size) break;
  }
  if (pending != 0) return std::unexpected(std::string("the zstd stream ends early"));
  return {};
}

// libarchive's PPMd reader allocates the model size its first two bytes announce (1 to 256 MiB).
std::expected<void, std::string> check_ppmd_model(MemberSource source, std::uint64_t limit) {
  unsigned char head[2];
  if (!source.read_exactly(head, sizeof head)) return {};  // libarchive reports the short stream
  const std::uint64_t model = (static_cast<std::uint64_t>((u16(head) >> 4) & 0xff) + 1) << 20;
  if (model > limit)
    return std::unexpected(fmt::format("the member's PPMd model of {} is larger than the {} a member may use", mib(model), mib(limit)));
  return {};
}

}  // namespace

bool ZipMember::is_directory() const {
  return !raw_name.empty() && (raw_name.back() == '/' || raw_name.back() == '\\');
}

std::optional<fs::path> zip_safe_relative_path(std::string_view raw_name) {
  if (raw_name.empty() || raw_name.find('\0') != std::string_view::npos) return std::nullopt;
  auto separator = [](char c) { return c == '/' || c == '\\'; };
  if (separator(raw_name.front())) return std::nullopt;  // a root, or a "\\?\" or "\\server" prefix
  const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (raw_name.size() >= 2 && letter(raw_name[0]) && raw_name[1] == ':') return std::nullopt;  // a drive
  int depth = 0;
  std::size_t start = 0;
  while (start <= raw_name.size()) {
    std::size_t end = start;
    while (end < raw_name.size() && !separator(raw_name[end])) ++end;
    const std::string_view part = raw_name.substr(start, end - start);
    if (part == "..") {
      if (depth == 0) return std::nullopt;
      --depth;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
    start = end + 1;
  }
  std::string name(raw_name);
  std::replace(name.begin(), name.end(), '\\', '/');
  return fs::path(name);
}

ZipArchive::ZipArchive(ZipArchive&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      file_size_(other.file_size_),
      central_directory_offset_(other.central_directory_offset_),
      members_(std::move(other.members_)) {}

ZipArchive& ZipArchive::operator=(ZipArchive&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    file_size_ = other.file_size_;
    central_directory_offset_ = other.central_directory_offset_;
    members_ = std::move(other.members_);
  }
  return *this;
}

ZipArchive::~ZipArchive() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<ZipArchive, std::string> ZipArchive::open(const fs::path& path) {
  ZipArchive zip;
  zip.fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (zip.fd_ < 0) return std::unexpected("Failed to open zip file: " + os_error(errno));
  auto damaged = [](std::string_view why) { return std::unexpected("Failed to read zip archive: " + std::string(why)); };
  struct stat st {};
  if (::fstat(zip.fd_, &st) != 0) return std::unexpected("Failed to read zip archive: " + os_error(errno));
  if (!S_ISREG(st.st_mode)) return damaged("not a regular file");
  zip.file_size_ = static_cast<std::uint64_t>(st.st_size);

  // The end record: the last signature that leaves room for its comment.
  if (zip.file_size_ < kEndRecordSize) return damaged("not a ZIP archive (too short)");
  const std::size_t tail_size = static_cast<std::size_t>(std::min<std::uint64_t>(zip.file_size_, kEndRecordSize + kMaxCommentSize));
  std::vector<unsigned char> tail(tail_size);
  const std::uint64_t tail_offset = zip.file_size_ - tail_size;
  if (!read_at(zip.fd_, tail.data(), tail_size, tail_offset)) return damaged("cannot read the end of the file");
  std::optional<std::size_t> end_at;
  for (std::size_t i = tail_size - kEndRecordSize + 1; i-- > 0;) {
    if (u32(&tail[i]) == kEndSignature && i + kEndRecordSize + u16(&tail[i + 20]) <= tail_size) {
      end_at = i;
      break;
    }
  }
  if (!end_at) return damaged("not a ZIP archive (no end of central directory record)");
  const unsigned char* end = &tail[*end_at];
  const std::uint64_t end_offset = tail_offset + *end_at;
  std::uint64_t count = u16(end + 10);
  std::uint64_t cd_size = u32(end + 12);
  std::uint64_t cd_offset = u32(end + 16);
  if (u16(end + 4) != 0 || u16(end + 6) != 0) return damaged("archives split across several disks are not supported");

  if (end_offset >= 20) {
    unsigned char locator[20];
    if (read_at(zip.fd_, locator, sizeof locator, end_offset - 20) && u32(locator) == kZip64LocatorSignature) {
      const std::uint64_t end64_offset = u64(locator + 8);
      unsigned char end64[56];
      if (end64_offset > end_offset || !read_at(zip.fd_, end64, sizeof end64, end64_offset) || u32(end64) != kZip64EndSignature)
        return damaged("damaged ZIP64 end of central directory record");
      count = u64(end64 + 32);
      cd_size = u64(end64 + 40);
      cd_offset = u64(end64 + 48);
    }
  }
  if (cd_offset > end_offset || cd_size > end_offset - cd_offset) return damaged("the central directory lies outside the file");
  if (count > cd_size / 46) return damaged("damaged central directory (too many members)");
  zip.central_directory_offset_ = cd_offset;

  std::vector<unsigned char> cd(static_cast<std::size_t>(cd_size));
  if (!read_at(zip.fd_, cd.data(), cd.size(), cd_offset)) return damaged("cannot read the central directory");
  zip.members_.reserve(static_cast<std::size_t>(count));
  std::size_t at = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    if (at + 46 > cd.size() || u32(&cd[at]) != kCentralSignature) return damaged(fmt::format("damaged central directory at member {}", i));
    const unsigned char* h = &cd[at];
    ZipMember m;
    m.version_made_by = u16(h + 4);
    m.flags = u16(h + 8);
    m.method = u16(h + 10);
    m.mod_time = u16(h + 12);
    m.mod_date = u16(h + 14);
    m.crc32 = u32(h + 16);
    m.compressed_size = u32(h + 20);
    m.uncompressed_size = u32(h + 24);
    const std::size_t name_len = u16(h + 28), extra_len = u16(h + 30), comment_len = u16(h + 32);
    m.external_attributes = u32(h + 38);
    m.local_header_offset = u32(h + 42);
    if (at + 46 + name_len + extra_len + comment_len > cd.size()) return damaged(fmt::format("damaged central directory at member {}", i));
    m.raw_name.assign(reinterpret_cast<const char*>(h + 46), name_len);
    // ZIP64 sizes and offset, each present when its 32-bit field is saturated.
    const unsigned char* x = h + 46 + name_len;
    for (std::size_t xi = 0; xi + 4 <= extra_len;) {
      const std::uint16_t id = u16(x + xi), len = u16(x + xi + 2);
      if (xi + 4 + len > extra_len) break;
      if (id == 0x0001) {
        const unsigned char* f = x + xi + 4;
        std::size_t left = len;
        auto take = [&](std::uint64_t& field) {
          if (field != 0xffffffffu) return;
          if (left < 8) return;
          field = u64(f);
          f += 8;
          left -= 8;
        };
        take(m.uncompressed_size);
        take(m.compressed_size);
        take(m.local_header_offset);
      }
      xi += 4 + len;
    }
    zip.members_.push_back(std::move(m));
    at += 46 + name_len + extra_len + comment_len;
  }
  return zip;
}

std::expected<const ZipMember*, std::string> ZipArchive::member(std::size_t index) const {
  if (index >= members_.size()) return std::unexpected(std::string("no such member"));
  const ZipMember& m = members_[index];
  if (m.encrypted() || (m.flags & 0x0040u) != 0 || m.method == 99)
    return std::unexpected(std::string("the member is encrypted (a password would be needed)"));
  if (m.local_header_offset >= central_directory_offset_) return std::unexpected(std::string("the member's local header lies outside the archive"));
  return &m;
}

std::expected<std::uint64_t, std::string> ZipArchive::data_offset(const ZipMember& m) const {
  unsigned char local[30];
  if (!read_at(fd_, local, sizeof local, m.local_header_offset) || u32(local) != kLocalSignature)
    return std::unexpected(std::string("damaged local header"));
  const std::uint64_t data = m.local_header_offset + 30 + u16(local + 26) + u16(local + 28);
  if (data > file_size_ || m.compressed_size > file_size_ - data) return std::unexpected(std::string("the member's data lies beyond the end of the archive"));
  return data;
}

std::expected<void, std::string> ZipArchive::extract_to(const ZipMember& m, int fd, std::uint64_t memory_limit) const {
  auto offset = data_offset(m);
  if (!offset) return std::unexpected(offset.error());
  CheckedWriter out{fd, m};
  MemberSource source(fd_, *offset, m.compressed_size);
  std::expected<void, std::string> done;
  if (m.uncompressed_size == 0) {
    // Nothing to decode (some encoders write no valid stream for an empty member).
  } else if (m.method == kMethodDeflate64) {
    InflateSource from = [&](char* buffer, std::size_t capacity) { return source.read(buffer, capacity); };
    InflateSink sink = [&](std::string_view piece) { return out(piece); };
    done = inflate64(from, sink);
  } else if (m.method == kMethodLzma) {
    done = extract_lzma(source, m, out, memory_limit);
  } else if (m.method == kMethodXz) {
    done = extract_xz(source, out, memory_limit);
  } else if (m.method == kMethodZstd) {
    done = extract_zstd(source, out, memory_limit);
  } else if (m.method == kMethodStored || m.method == kMethodDeflate || m.method == kMethodBzip2 || m.method == kMethodPpmd) {
    // Only these: libarchive reads a method by its low byte, so 0x100E would be LZMA to it.
    if (m.method == kMethodPpmd) done = check_ppmd_model(source, memory_limit);
    if (done) done = extract_with_libarchive(fd_, m, *offset, out);
  } else {
    done = std::unexpected(fmt::format("unsupported compression method {}", m.method));
  }
  if (!done) return done;
  return out.check();
}

}  // namespace pelzan::models
