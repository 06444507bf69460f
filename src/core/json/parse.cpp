// JSON text parser producing Node trees with positions.
#include <charconv>
#include <cmath>

#include "core/json/node.hpp"

namespace pelzan::json {

namespace {

constexpr int kMaxDepth = 128;

class Parser {
 public:
  explicit Parser(std::string_view t) : t_(t) {}

  std::expected<Node, ReadError> run() {
    skip_ws();
    if (at_end()) return fail("EOF while parsing a value");
    auto v = value(0);
    if (!v) return v;
    skip_ws();
    if (!at_end()) {
      advance();
      return fail("trailing characters");
    }
    return v;
  }

 private:
  std::string_view t_;
  std::size_t i_ = 0;
  Pos pos_{1, 0};

  bool at_end() const { return i_ >= t_.size(); }
  char peek() const { return t_[i_]; }
  char advance() {
    char c = t_[i_++];
    if (c == '\n') {
      ++pos_.line;
      pos_.column = 0;
    } else {
      ++pos_.column;
    }
    return c;
  }
  std::unexpected<ReadError> fail(std::string msg) const { return std::unexpected(ReadError{std::move(msg), pos_}); }

  void skip_ws() {
    while (!at_end()) {
      char c = peek();
      if (c == ' ' || c == '\n' || c == '\t' || c == '\r')
        advance();
      else
        break;
    }
  }

  std::expected<Node, ReadError> value(int depth) {
    if (depth > kMaxDepth) return fail("recursion limit exceeded");
    char c = peek();
    Node n;
    switch (c) {
      case 'n':
        if (!literal("null")) return fail("expected value");
        n.kind = Node::Kind::Null;
        break;
      case 't':
        if (!literal("true")) return fail("expected value");
        n.kind = Node::Kind::Bool;
        n.boolean = true;
        break;
      case 'f':
        if (!literal("false")) return fail("expected value");
        n.kind = Node::Kind::Bool;
        break;
      case '"': {
        auto s = string();
        if (!s) return std::unexpected(s.error());
        n.kind = Node::Kind::String;
        n.text = std::move(*s);
        break;
      }
      case '[': {
        advance();
        n.kind = Node::Kind::Array;
        skip_ws();
        if (at_end()) return fail("EOF while parsing a list");
        if (peek() == ']') {
          advance();
          break;
        }
        for (;;) {
          skip_ws();
          if (at_end()) return fail("EOF while parsing a list");
          auto e = value(depth + 1);
          if (!e) return e;
          n.items.push_back(std::move(*e));
          skip_ws();
          if (at_end()) return fail("EOF while parsing a list");
          char d = advance();
          if (d == ']') break;
          if (d != ',') return fail("expected `,` or `]`");
          skip_ws();
          if (!at_end() && peek() == ']') {
            advance();
            return fail("trailing comma");
          }
        }
        break;
      }
      case '{': {
        advance();
        n.kind = Node::Kind::Object;
        skip_ws();
        if (at_end()) return fail("EOF while parsing an object");
        if (peek() == '}') {
          advance();
          break;
        }
        for (;;) {
          skip_ws();
          if (at_end()) return fail("EOF while parsing an object");
          if (peek() != '"') {
            advance();
            return fail(t_[i_ - 1] == '}' ? "trailing comma" : "key must be a string");
          }
          auto k = string();
          if (!k) return std::unexpected(k.error());
          skip_ws();
          if (at_end()) return fail("EOF while parsing an object");
          if (advance() != ':') return fail("expected `:`");
          skip_ws();
          if (at_end()) return fail("EOF while parsing a value");
          auto e = value(depth + 1);
          if (!e) return e;
          n.members.emplace_back(std::move(*k), std::move(*e));
          skip_ws();
          if (at_end()) return fail("EOF while parsing an object");
          char d = advance();
          if (d == '}') break;
          if (d != ',') return fail("expected `,` or `}`");
        }
        break;
      }
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          auto num = number();
          if (!num) return num;
          n = std::move(*num);
          break;
        }
        advance();
        return fail("expected value");
    }
    n.end = pos_;
    return n;
  }

  bool literal(std::string_view word) {
    for (char w : word) {
      if (at_end() || peek() != w) {
        if (!at_end()) advance();
        return false;
      }
      advance();
    }
    return true;
  }

  std::expected<Node, ReadError> number() {
    std::size_t start = i_;
    bool is_float = false;
    if (peek() == '-') advance();
    if (at_end()) return fail("EOF while parsing a value");
    if (peek() == '0') {
      advance();
      if (!at_end() && peek() >= '0' && peek() <= '9') {
        advance();
        return fail("invalid number");
      }
    } else if (peek() >= '1' && peek() <= '9') {
      while (!at_end() && peek() >= '0' && peek() <= '9') advance();
    } else {
      advance();
      return fail("invalid number");
    }
    if (!at_end() && peek() == '.') {
      is_float = true;
      advance();
      if (at_end() || !(peek() >= '0' && peek() <= '9')) {
        if (!at_end()) advance();
        return fail("invalid number");
      }
      while (!at_end() && peek() >= '0' && peek() <= '9') advance();
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      is_float = true;
      advance();
      if (!at_end() && (peek() == '+' || peek() == '-')) advance();
      if (at_end() || !(peek() >= '0' && peek() <= '9')) {
        if (!at_end()) advance();
        return fail("invalid number");
      }
      while (!at_end() && peek() >= '0' && peek() <= '9') advance();
    }
    std::string_view tok = t_.substr(start, i_ - start);
    Node n;
    n.text = std::string(tok);
    const char* b = tok.data();
    const char* e = tok.data() + tok.size();
    if (!is_float) {
      if (tok[0] == '-') {
        std::int64_t v = 0;
        auto r = std::from_chars(b, e, v);
        if (r.ec == std::errc() && r.ptr == e) {
          if (v == 0) {
            n.kind = Node::Kind::UInt;  // "-0" is the integer 0
            n.uinteger = 0;
          } else {
            n.kind = Node::Kind::Int;
            n.integer = v;
          }
          return n;
        }
      } else {
        std::uint64_t v = 0;
        auto r = std::from_chars(b, e, v);
        if (r.ec == std::errc() && r.ptr == e) {
          n.kind = Node::Kind::UInt;
          n.uinteger = v;
          return n;
        }
      }
      // Integers beyond 64 bits read as floating point.
    }
    double d = 0;
    auto r = std::from_chars(b, e, d);
    if (r.ec == std::errc::result_out_of_range) {
      // Underflow reads as zero; overflow is out of range.
      bool tiny = false;
      for (std::size_t k = 0; k < tok.size(); ++k)
        if ((tok[k] == 'e' || tok[k] == 'E') && k + 1 < tok.size() && tok[k + 1] == '-') tiny = true;
      if (!tiny) return fail("number out of range");
      d = tok[0] == '-' ? -0.0 : 0.0;
    } else if (r.ec != std::errc()) {
      return fail("invalid number");
    }
    n.kind = Node::Kind::Float;
    n.number = d;
    return n;
  }

  static void put_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  std::expected<std::uint32_t, ReadError> hex4() {
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      if (at_end()) return fail("EOF while parsing a string");
      char c = advance();
      v <<= 4;
      if (c >= '0' && c <= '9')
        v |= static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f')
        v |= static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        v |= static_cast<std::uint32_t>(c - 'A' + 10);
      else
        return fail("invalid escape");
    }
    return v;
  }

  // Validates one UTF-8 sequence starting at the current byte and copies it.
  bool utf8_sequence(std::string& out) {
    auto b0 = static_cast<unsigned char>(peek());
    int len = b0 < 0x80 ? 1 : (b0 >> 5) == 6 ? 2 : (b0 >> 4) == 14 ? 3 : (b0 >> 3) == 30 ? 4 : 0;
    if (len == 0 || i_ + static_cast<std::size_t>(len) > t_.size()) return false;
    std::uint32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (int k = 1; k < len; ++k) {
      auto b = static_cast<unsigned char>(t_[i_ + static_cast<std::size_t>(k)]);
      if ((b >> 6) != 2) return false;
      cp = (cp << 6) | (b & 0x3F);
    }
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    for (int k = 0; k < len; ++k) out.push_back(advance());
    return true;
  }

  std::expected<std::string, ReadError> string() {
    advance();  // opening quote
    std::string out;
    for (;;) {
      if (at_end()) return fail("EOF while parsing a string");
      char c = peek();
      if (c == '"') {
        advance();
        return out;
      }
      if (static_cast<unsigned char>(c) < 0x20) {
        advance();
        return fail("control character (\\u0000-\\u001F) found while parsing a string");
      }
      if (c == '\\') {
        advance();
        if (at_end()) return fail("EOF while parsing a string");
        char e = advance();
        switch (e) {
          case '"':
            out.push_back('"');
            break;
          case '\\':
            out.push_back('\\');
            break;
          case '/':
            out.push_back('/');
            break;
          case 'b':
            out.push_back('\b');
            break;
          case 'f':
            out.push_back('\f');
            break;
          case 'n':
            out.push_back('\n');
            break;
          case 'r':
            out.push_back('\r');
            break;
          case 't':
            out.push_back('\t');
            break;
          case 'u': {
            auto cp = hex4();
            if (!cp) return std::unexpected(cp.error());
            std::uint32_t v = *cp;
            if (v >= 0xDC00 && v <= 0xDFFF) return fail("lone leading surrogate in hex escape");
            if (v >= 0xD800 && v <= 0xDBFF) {
              if (i_ + 1 >= t_.size() || t_[i_] != '\\' || t_[i_ + 1] != 'u')
                return fail("unexpected end of hex escape");
              advance();
              advance();
              auto lo = hex4();
              if (!lo) return std::unexpected(lo.error());
              if (*lo < 0xDC00 || *lo > 0xDFFF) return fail("lone leading surrogate in hex escape");
              v = 0x10000 + ((v - 0xD800) << 10) + (*lo - 0xDC00);
            }
            put_utf8(out, v);
            break;
          }
          default:
            return fail("invalid escape");
        }
        continue;
      }
      if (!utf8_sequence(out)) {
        advance();
        return fail("invalid unicode code point");
      }
    }
  }
};

}  // namespace

std::expected<Node, ReadError> parse_text(std::string_view text) { return Parser(text).run(); }

}  // namespace pelzan::json
