#include "models/inflate64.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

namespace pelzan::models {

namespace {

struct InflateFailure {
  std::string text;
};

[[noreturn]] void fail(std::string text) { throw InflateFailure{std::move(text)}; }

constexpr int kMaxBits = 15;
constexpr std::size_t kWindow = 65536;         // the farthest a match may reach back
constexpr std::size_t kBuffer = 4 * kWindow;   // output kept before it is handed on

// Bits are taken least significant first, as deflate packs them.
class BitReader {
 public:
  explicit BitReader(const InflateSource& source) : source_(source), input_(kInput) {}

  std::uint32_t bits(int count) {
    while (count_ < count) {
      bitbuf_ |= static_cast<std::uint64_t>(next_byte()) << count_;
      count_ += 8;
    }
    const auto value = static_cast<std::uint32_t>(bitbuf_ & ((std::uint64_t{1} << count) - 1));
    bitbuf_ >>= count;
    count_ -= count;
    return value;
  }

  // Drops the bits up to the next byte boundary (before a stored block).
  void align() {
    const int drop = count_ % 8;
    bitbuf_ >>= drop;
    count_ -= drop;
  }

 private:
  static constexpr std::size_t kInput = 65536;

  std::uint8_t next_byte() {
    if (pos_ == len_) {
      auto got = source_(input_.data(), input_.size());
      if (!got) fail(got.error());
      if (*got == 0) fail("unexpected end of compressed data");
      len_ = *got;
      pos_ = 0;
    }
    return static_cast<std::uint8_t>(input_[pos_++]);
  }

  const InflateSource& source_;
  std::vector<char> input_;
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  std::uint64_t bitbuf_ = 0;
  int count_ = 0;
};

class Output {
 public:
  explicit Output(const InflateSink& sink) : sink_(sink), buf_(kBuffer) {}

  void put(char byte) {
    if (pos_ == buf_.size()) slide();
    buf_[pos_++] = byte;
    ++total_;
  }

  void copy(std::size_t distance, std::size_t length) {
    if (distance > total_) fail("invalid distance too far back");
    if (pos_ + length > buf_.size()) slide();
    char* out = buf_.data() + pos_;
    const char* from = out - distance;
    for (std::size_t i = 0; i < length; ++i) out[i] = from[i];  // overlapping copies repeat bytes
    pos_ += length;
    total_ += length;
  }

  void finish() { flush(); }

 private:
  void flush() {
    if (pos_ > flushed_) {
      auto done = sink_(std::string_view(buf_.data() + flushed_, pos_ - flushed_));
      if (!done) fail(done.error());
    }
    flushed_ = pos_;
  }

  // Hands on what is pending and keeps the last window of output for later matches.
  void slide() {
    flush();
    const std::size_t keep = pos_ < kWindow ? pos_ : kWindow;
    std::memmove(buf_.data(), buf_.data() + pos_ - keep, keep);
    pos_ = flushed_ = keep;
  }

  const InflateSink& sink_;
  std::vector<char> buf_;
  std::size_t pos_ = 0;
  std::size_t flushed_ = 0;
  std::uint64_t total_ = 0;
};

// A canonical Huffman code: how many codes have each length, and the symbols in code order.
struct Huffman {
  std::array<std::uint16_t, kMaxBits + 1> count{};
  std::array<std::uint16_t, 320> symbol{};
};

// Builds the code from the code lengths; an over-subscribed set of lengths is refused. An
// incomplete code is accepted: its unused codes fail when they are met.
void build(Huffman& h, const std::uint8_t* lengths, int n) {
  h.count.fill(0);
  for (int s = 0; s < n; ++s) ++h.count[lengths[s]];
  if (h.count[0] == n) return;  // no codes: any use fails
  int left = 1;
  for (int len = 1; len <= kMaxBits; ++len) {
    left <<= 1;
    left -= h.count[len];
    if (left < 0) fail("invalid code lengths (over-subscribed)");
  }
  std::array<std::uint16_t, kMaxBits + 1> offs{};
  for (int len = 1; len < kMaxBits; ++len) offs[len + 1] = offs[len] + h.count[len];
  for (int s = 0; s < n; ++s)
    if (lengths[s] != 0) h.symbol[offs[lengths[s]]++] = static_cast<std::uint16_t>(s);
}

int decode(BitReader& in, const Huffman& h) {
  int code = 0, first = 0, index = 0;
  for (int len = 1; len <= kMaxBits; ++len) {
    code |= static_cast<int>(in.bits(1));
    const int count = h.count[len];
    if (code - count < first) return h.symbol[index + (code - first)];
    index += count;
    first += count;
    first <<= 1;
    code <<= 1;
  }
  fail("invalid Huffman code");
}

constexpr std::array<std::uint16_t, 29> kLengthBase = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                                       31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 3};
constexpr std::array<std::uint8_t, 29> kLengthExtra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                       2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 16};
constexpr std::array<std::uint16_t, 32> kDistanceBase = {
    1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,    65,    97,    129,   193,
    257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
constexpr std::array<std::uint8_t, 32> kDistanceExtra = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,  6,
                                                         7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14};

void codes(BitReader& in, Output& out, const Huffman& lit, const Huffman& dist) {
  for (;;) {
    const int symbol = decode(in, lit);
    if (symbol < 256) {
      out.put(static_cast<char>(symbol));
    } else if (symbol == 256) {
      return;
    } else {
      const int l = symbol - 257;
      if (l >= 29) fail("invalid literal/length code");
      const std::size_t length = kLengthBase[l] + in.bits(kLengthExtra[l]);
      const int d = decode(in, dist);
      if (d >= 32) fail("invalid distance code");
      const std::size_t distance = kDistanceBase[d] + in.bits(kDistanceExtra[d]);
      out.copy(distance, length);
    }
  }
}

void stored(BitReader& in, Output& out) {
  in.align();
  const std::uint32_t len = in.bits(16);
  const std::uint32_t nlen = in.bits(16);
  if ((len ^ 0xffffu) != nlen) fail("invalid stored block lengths");
  for (std::uint32_t i = 0; i < len; ++i) out.put(static_cast<char>(in.bits(8)));
}

void fixed(BitReader& in, Output& out) {
  static const auto tables = [] {
    std::array<std::uint8_t, 288> lengths{};
    int s = 0;
    for (; s < 144; ++s) lengths[s] = 8;
    for (; s < 256; ++s) lengths[s] = 9;
    for (; s < 280; ++s) lengths[s] = 7;
    for (; s < 288; ++s) lengths[s] = 8;
    std::pair<Huffman, Huffman> t;
    build(t.first, lengths.data(), 288);
    std::array<std::uint8_t, 32> d{};
    d.fill(5);
    build(t.second, d.data(), 32);
    return t;
  }();
  codes(in, out, tables.first, tables.second);
}

void dynamic(BitReader& in, Output& out) {
  static constexpr std::array<std::uint8_t, 19> kOrder = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
  const int nlen = static_cast<int>(in.bits(5)) + 257;
  const int ndist = static_cast<int>(in.bits(5)) + 1;
  const int ncode = static_cast<int>(in.bits(4)) + 4;
  if (nlen > 286) fail("invalid literal/length count");
  std::array<std::uint8_t, 320> lengths{};
  for (int i = 0; i < ncode; ++i) lengths[kOrder[i]] = static_cast<std::uint8_t>(in.bits(3));
  Huffman lencode;
  build(lencode, lengths.data(), 19);
  lengths.fill(0);
  int index = 0;
  while (index < nlen + ndist) {
    int symbol = decode(in, lencode);
    if (symbol < 16) {
      lengths[index++] = static_cast<std::uint8_t>(symbol);
      continue;
    }
    std::uint8_t value = 0;
    int repeat = 0;
    if (symbol == 16) {
      if (index == 0) fail("repeat with no first length");
      value = lengths[index - 1];
      repeat = 3 + static_cast<int>(in.bits(2));
    } else if (symbol == 17) {
      repeat = 3 + static_cast<int>(in.bits(3));
    } else {
      repeat = 11 + static_cast<int>(in.bits(7));
    }
    if (index + repeat > nlen + ndist) fail("too many code lengths");
    while (repeat-- > 0) lengths[index++] = value;
  }
  if (lengths[256] == 0) fail("missing end-of-block code");
  Huffman lit, dist;
  build(lit, lengths.data(), nlen);
  build(dist, lengths.data() + nlen, ndist);
  codes(in, out, lit, dist);
}

}  // namespace

std::expected<void, std::string> inflate64(const InflateSource& source, const InflateSink& sink) {
  try {
    BitReader in(source);
    Output out(sink);
    for (bool last = false; !last;) {
      last = in.bits(1) != 0;
      switch (in.bits(2)) {
        case 0: stored(in, out); break;
        case 1: fixed(in, out); break;
        case 2: dynamic(in, out); break;
        default: fail("invalid block type");
      }
    }
    out.finish();
    return {};
  } catch (const InflateFailure& f) {
    return std::unexpected(f.text);
  }
}

}  // namespace pelzan::models
