// A small ZIP writer for test archives: members stored or compressed with deflate, bzip2,
// LZMA, zstd or XZ, with their raw names (NULs and separators as given), Unix modes (links
// among them), and faults on request (a wrong CRC-32, the encryption flag).
#pragma once

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace pelzan::testsupport {

enum class ZipMethod : std::uint16_t { Stored = 0, Deflate = 8, Bzip2 = 12, Lzma = 14, Zstd = 93, Xz = 95, Ppmd = 98 };

struct ZipMemberSpec {
  std::string name;
  std::string data;
  ZipMethod method = ZipMethod::Deflate;
  std::uint32_t unix_mode = 0100644;  // a symlink: 0120777
  bool wrong_crc = false;
  bool encrypted_flag = false;
  std::optional<std::uint32_t> stored_size;  // a wrong uncompressed size in the headers
  std::optional<std::string> packed;         // the member's stored bytes as given, not encoded from `data`
};

namespace zipw {

inline void put16(std::string& o, std::uint32_t v) {
  o.push_back(static_cast<char>(v & 0xff));
  o.push_back(static_cast<char>((v >> 8) & 0xff));
}
inline void put32(std::string& o, std::uint32_t v) {
  put16(o, v & 0xffff);
  put16(o, v >> 16);
}

inline std::string deflate_raw(const std::string& in) {
  z_stream z{};
  if (deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflateInit2");
  std::string out(deflateBound(&z, in.size()) + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

inline std::string bzip2(const std::string& in) {
  std::string out(in.size() + in.size() / 100 + 700, '\0');
  auto len = static_cast<unsigned>(out.size());
  if (BZ2_bzBuffToBuffCompress(out.data(), &len, const_cast<char*>(in.data()), static_cast<unsigned>(in.size()), 9, 0, 0) != BZ_OK)
    throw std::runtime_error("bzip2");
  out.resize(len);
  return out;
}

// ZIP's LZMA: a 2-byte encoder version, the properties' size and the 5 properties, then the
// raw LZMA stream with its end marker.
inline std::string lzma_zip(const std::string& in) {
  lzma_options_lzma options;
  lzma_lzma_preset(&options, 6);
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  std::uint32_t props_size = 0;
  lzma_properties_size(&props_size, &filters[0]);
  std::string props(props_size, '\0');
  lzma_properties_encode(&filters[0], reinterpret_cast<std::uint8_t*>(props.data()));
  std::string out(in.size() + in.size() / 2 + 1024, '\0');
  std::size_t pos = 0;
  if (lzma_raw_buffer_encode(filters, nullptr, reinterpret_cast<const std::uint8_t*>(in.data()), in.size(),
                             reinterpret_cast<std::uint8_t*>(out.data()), &pos, out.size()) != LZMA_OK)
    throw std::runtime_error("lzma");
  out.resize(pos);
  std::string head;
  head.push_back(9);
  head.push_back(20);
  put16(head, props_size);
  return head + props + out;
}

inline std::string xz(const std::string& in) {
  std::string out(lzma_stream_buffer_bound(in.size()), '\0');
  std::size_t pos = 0;
  if (lzma_easy_buffer_encode(6, LZMA_CHECK_CRC64, nullptr, reinterpret_cast<const std::uint8_t*>(in.data()), in.size(),
                              reinterpret_cast<std::uint8_t*>(out.data()), &pos, out.size()) != LZMA_OK)
    throw std::runtime_error("xz");
  out.resize(pos);
  return out;
}

// XZ with the dictionary of the preset (level 9: 64 MiB).
inline std::string xz_preset(const std::string& in, std::uint32_t preset) {
  std::string out(lzma_stream_buffer_bound(in.size()), '\0');
  std::size_t pos = 0;
  if (lzma_easy_buffer_encode(preset, LZMA_CHECK_CRC64, nullptr, reinterpret_cast<const std::uint8_t*>(in.data()), in.size(),
                              reinterpret_cast<std::uint8_t*>(out.data()), &pos, out.size()) != LZMA_OK)
    throw std::runtime_error("xz");
  out.resize(pos);
  return out;
}

// One zstd frame without its content size, whose header announces a window of 2^log bytes.
inline std::string zstd_window(const std::string& in, int log) {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, log);
  ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 0);
  std::string out(ZSTD_compressBound(in.size()) + 64, '\0');
  // Given in two calls, so the encoder never learns the size and keeps the window asked for.
  ZSTD_inBuffer i{in.data(), in.size(), 0};
  ZSTD_outBuffer o{out.data(), out.size(), 0};
  std::size_t left = ZSTD_compressStream2(c, &o, &i, ZSTD_e_continue);
  ZSTD_inBuffer none{nullptr, 0, 0};
  if (!ZSTD_isError(left)) left = ZSTD_compressStream2(c, &o, &none, ZSTD_e_end);
  ZSTD_freeCCtx(c);
  if (ZSTD_isError(left) || left != 0 || i.pos != i.size) throw std::runtime_error("zstd");
  out.resize(o.pos);
  return out;
}

inline std::string zstd(const std::string& in) {
  std::string out(ZSTD_compressBound(in.size()), '\0');
  const std::size_t n = ZSTD_compress(out.data(), out.size(), in.data(), in.size(), 3);
  if (ZSTD_isError(n)) throw std::runtime_error("zstd");
  out.resize(n);
  return out;
}

}  // namespace zipw

// The whole archive as bytes.
inline std::string make_zip(const std::vector<ZipMemberSpec>& members) {
  using namespace zipw;
  std::string body, central;
  for (const auto& m : members) {
    std::string packed;
    std::uint16_t flags = 0;
    switch (m.method) {
      case ZipMethod::Stored: packed = m.data; break;
      case ZipMethod::Deflate: packed = deflate_raw(m.data); break;
      case ZipMethod::Bzip2: packed = bzip2(m.data); break;
      case ZipMethod::Lzma: packed = lzma_zip(m.data); flags |= 2; break;
      case ZipMethod::Zstd: packed = zstd(m.data); break;
      case ZipMethod::Xz: packed = xz(m.data); break;
      case ZipMethod::Ppmd: break;  // no encoder here: only `packed`
    }
    if (m.packed) packed = *m.packed;
    if (m.encrypted_flag) flags |= 1;
    std::uint32_t crc = static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(m.data.data()), static_cast<uInt>(m.data.size())));
    if (m.wrong_crc) crc ^= 0x5a5a5a5au;
    const std::uint16_t version = m.method == ZipMethod::Lzma ? 63 : 20;
    const auto offset = static_cast<std::uint32_t>(body.size());
    put32(body, 0x04034b50);
    put16(body, version);
    put16(body, flags);
    put16(body, static_cast<std::uint16_t>(m.method));
    put16(body, 0);       // time
    put16(body, 0x5a21);  // date
    put32(body, crc);
    put32(body, static_cast<std::uint32_t>(packed.size()));
    put32(body, m.stored_size.value_or(static_cast<std::uint32_t>(m.data.size())));
    put16(body, static_cast<std::uint32_t>(m.name.size()));
    put16(body, 0);
    body += m.name;
    body += packed;

    put32(central, 0x02014b50);
    put16(central, (3u << 8) | version);  // made by Unix
    put16(central, version);
    put16(central, flags);
    put16(central, static_cast<std::uint16_t>(m.method));
    put16(central, 0);
    put16(central, 0x5a21);
    put32(central, crc);
    put32(central, static_cast<std::uint32_t>(packed.size()));
    put32(central, m.stored_size.value_or(static_cast<std::uint32_t>(m.data.size())));
    put16(central, static_cast<std::uint32_t>(m.name.size()));
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put32(central, m.unix_mode << 16);
    put32(central, offset);
    central += m.name;
  }
  std::string out = body + central;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<std::uint32_t>(members.size()));
  put16(out, static_cast<std::uint32_t>(members.size()));
  put32(out, static_cast<std::uint32_t>(central.size()));
  put32(out, static_cast<std::uint32_t>(body.size()));
  put16(out, 0);
  return out;
}

}  // namespace pelzan::testsupport
