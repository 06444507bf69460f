// The record toolkit. Every record of the program reads and writes JSON through it:
//
//   struct TranscribeRequest { std::string scene_id; ...; std::optional<std::string> language; };
//   template <> struct pelzan::json::Record<TranscribeRequest> {
//     static constexpr std::string_view name = "TranscribeRequest";
//     static constexpr auto fields = std::make_tuple(
//         field("sceneId", &TranscribeRequest::scene_id),
//         field("language", &TranscribeRequest::language).optional());
//   };
//
// Reading (from text or from a parsed value, same rules): keys compared exactly; unknown keys
// skipped (or refused with deny_unknown); a known key given twice refused; values read in the
// order they come, so a wrong value is reported before a missing key; then missing fields in
// declaration order: required ones fail, defaulted ones keep the value the record's default
// constructor gave them (or their default function's). The array form takes the values in
// declaration order; it may stop early only where every remaining field has a default.
// Writing: keys in declaration order, each field's emit rule decides whether it is written.
#pragma once

#include <array>
#include <cmath>
#include <charconv>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/json/errors.hpp"
#include "core/json/format.hpp"
#include "core/json/node.hpp"
#include "core/json/writer.hpp"

namespace pelzan::json {

template <class T>
using Result = std::expected<T, ReadError>;

// Specialise for a type to give it a JSON form: static Result<T> read(const Node&) and
// static void write(Writer&, const T&).
template <class T, class Enable = void>
struct Codec;

// Specialise for a record: `name` and `fields` (see above); optionally
// `static constexpr bool deny_unknown = true;`.
template <class T>
struct Record;

// Specialise for an enumeration written as one word per value: `name` and
// `static constexpr std::array<std::pair<T, std::string_view>, N> words`.
template <class T>
struct Words;

template <class T>
concept HasRecord = requires {
  Record<T>::name;
  Record<T>::fields;
};

template <class T>
concept HasWords = requires {
  Words<T>::name;
  Words<T>::words;
};

// ---------------------------------------------------------------------------------------------
// Field descriptors

enum class Missing : std::uint8_t {
  Required,  // a missing key fails the read
  Default,   // a missing key keeps the default (the record's initialiser or make_default)
  Optional,  // std::optional member: missing reads as absent; in the array form still needed
};

enum class Emit : std::uint8_t {
  Always,       // written always (an absent optional as null)
  SkipIfNone,   // an absent optional is left out
  SkipIfEmpty,  // an empty text or list (or absent optional) is left out
  SkipIf,       // left out when skip_if(value) answers true
  Never,        // read only
};

template <class C, class M>
struct FieldDef {
  using Class = C;
  using Member = M;
  std::string_view key;
  M C::*member;
  Missing missing = Missing::Required;
  Emit emit = Emit::Always;
  bool null_as_missing = false;  // null counts as a missing key
  bool array_default = false;    // in the array form a missing value takes the default too
  M (*make_default)() = nullptr;
  bool (*skip_if)(const M&) = nullptr;
  Result<M> (*reader)(const Node&) = nullptr;
  void (*writer)(Writer&, const M&) = nullptr;

  // Missing key → the default; in the array form too.
  constexpr FieldDef defaulted() const {
    FieldDef f = *this;
    f.missing = Missing::Default;
    f.array_default = true;
    return f;
  }
  constexpr FieldDef or_default(M (*fn)()) const {
    FieldDef f = defaulted();
    f.make_default = fn;
    return f;
  }
  // Missing key or null → absent. In the array form the value is still needed unless
  // array_defaulted() is added.
  constexpr FieldDef optional() const {
    FieldDef f = *this;
    f.missing = Missing::Optional;
    return f;
  }
  constexpr FieldDef array_defaulted() const {
    FieldDef f = *this;
    f.array_default = true;
    return f;
  }
  constexpr FieldDef null_is_missing() const {
    FieldDef f = *this;
    f.null_as_missing = true;
    return f;
  }
  constexpr FieldDef skip_if_none() const {
    FieldDef f = *this;
    f.emit = Emit::SkipIfNone;
    return f;
  }
  constexpr FieldDef skip_if_empty() const {
    FieldDef f = *this;
    f.emit = Emit::SkipIfEmpty;
    return f;
  }
  constexpr FieldDef skip_when(bool (*pred)(const M&)) const {
    FieldDef f = *this;
    f.emit = Emit::SkipIf;
    f.skip_if = pred;
    return f;
  }
  constexpr FieldDef read_only() const {
    FieldDef f = *this;
    f.emit = Emit::Never;
    return f;
  }
  constexpr FieldDef with(Result<M> (*r)(const Node&), void (*w)(Writer&, const M&)) const {
    FieldDef f = *this;
    f.reader = r;
    f.writer = w;
    return f;
  }
  // A field that needs a value in the array form.
  constexpr bool needed_in_array() const { return !array_default; }
};

template <class C, class M>
constexpr FieldDef<C, M> field(std::string_view key, M C::*member) {
  return FieldDef<C, M>{key, member};
}

// ---------------------------------------------------------------------------------------------
// Entry points

template <class T>
Result<T> read(const Node& n) {
  return Codec<T>::read(n);
}

template <class T>
Result<T> from_text(std::string_view text) {
  auto n = parse_text(text);
  if (!n) return std::unexpected(n.error());
  return Codec<T>::read(*n);
}

template <class T>
Result<T> from_value(const nlohmann::json& value) {
  return Codec<T>::read(Node::from_nlohmann(value));
}

template <class T>
Result<T> from_value(const nlohmann::ordered_json& value) {
  return Codec<T>::read(Node::from_nlohmann(value));
}

template <class T>
void write(Writer& w, const T& v) {
  Codec<T>::write(w, v);
}

template <class T>
std::string to_text(const T& v, Style style = Style::Compact) {
  Writer w(style);
  Codec<T>::write(w, v);
  return w.take();
}

template <class T>
std::string to_pretty(const T& v) {
  return to_text(v, Style::Pretty);
}

// Any value as a Node.
void write_any(Writer& w, const Node& n);

// ---------------------------------------------------------------------------------------------
// Primitive codecs

template <>
struct Codec<bool> {
  static Result<bool> read(const Node& n) {
    if (n.kind != Node::Kind::Bool) return std::unexpected(err::invalid_type(n, "a boolean"));
    return n.boolean;
  }
  static void write(Writer& w, bool v) { w.boolean(v); }
};

template <>
struct Codec<std::string> {
  static Result<std::string> read(const Node& n) {
    if (n.kind != Node::Kind::String) return std::unexpected(err::invalid_type(n, "a string"));
    return n.text;
  }
  static void write(Writer& w, const std::string& v) { w.string(v); }
};

namespace detail {
template <class T>
constexpr std::string_view int_name() {
  if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
  else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
  else if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
  else if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
  else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
  else if constexpr (std::is_same_v<T, std::int64_t>) return "i64";
  else if constexpr (std::is_unsigned_v<T>) return "u64";
  else return "i64";
}
}  // namespace detail

template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static Result<T> read(const Node& n) {
    constexpr auto name = detail::int_name<T>();
    if (n.kind == Node::Kind::UInt) {
      if (n.uinteger > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        return std::unexpected(err::invalid_value("integer `" + std::to_string(n.uinteger) + "`", name, n.end));
      return static_cast<T>(n.uinteger);
    }
    if (n.kind == Node::Kind::Int) {
      if constexpr (std::is_unsigned_v<T>) {
        return std::unexpected(err::invalid_value("integer `" + std::to_string(n.integer) + "`", name, n.end));
      } else {
        if (n.integer < static_cast<std::int64_t>(std::numeric_limits<T>::min()))
          return std::unexpected(err::invalid_value("integer `" + std::to_string(n.integer) + "`", name, n.end));
        return static_cast<T>(n.integer);
      }
    }
    return std::unexpected(err::invalid_type(n, name));
  }
  static void write(Writer& w, T v) {
    if constexpr (std::is_unsigned_v<T>)
      w.uinteger(v);
    else
      w.integer(v);
  }
};

// 32-bit floats: any JSON number, read to the nearest float; a finite number beyond the
// float range is refused rather than stored as infinity.
template <>
struct Codec<float> {
  static Result<float> read(const Node& n) {
    float f = 0;
    switch (n.kind) {
      case Node::Kind::UInt:
        f = static_cast<float>(n.uinteger);
        break;
      case Node::Kind::Int:
        f = static_cast<float>(n.integer);
        break;
      case Node::Kind::Float:
        if (!n.text.empty()) {
          auto r = std::from_chars(n.text.data(), n.text.data() + n.text.size(), f);
          if (r.ec == std::errc::result_out_of_range) {
            if (std::fabs(n.number) > 1.0) return out_of_range(n);
            f = n.number < 0 ? -0.0f : 0.0f;  // underflow reads as zero
          } else if (r.ec != std::errc()) {
            f = static_cast<float>(n.number);
          }
        } else {
          if (std::isfinite(n.number) && std::fabs(n.number) > static_cast<double>(std::numeric_limits<float>::max()))
            return out_of_range(n);
          f = static_cast<float>(n.number);
        }
        break;
      default:
        return std::unexpected(err::invalid_type(n, "f32"));
    }
    return f;
  }
  static void write(Writer& w, float v) { w.f32(v); }

 private:
  static std::unexpected<ReadError> out_of_range(const Node& n) {
    return std::unexpected(err::invalid_value("floating point `" + format_f64(n.number) + "`", "f32", n.end));
  }
};

template <>
struct Codec<double> {
  static Result<double> read(const Node& n) {
    switch (n.kind) {
      case Node::Kind::UInt:
        return static_cast<double>(n.uinteger);
      case Node::Kind::Int:
        return static_cast<double>(n.integer);
      case Node::Kind::Float:
        return n.number;
      default:
        return std::unexpected(err::invalid_type(n, "f64"));
    }
  }
  static void write(Writer& w, double v) { w.f64(v); }
};

// Any JSON value, kept as it came.
template <>
struct Codec<Node> {
  static Result<Node> read(const Node& n) { return n; }
  static void write(Writer& w, const Node& v) { write_any(w, v); }
};

template <class T>
struct Codec<std::optional<T>> {
  static Result<std::optional<T>> read(const Node& n) {
    if (n.is_null()) return std::optional<T>{};
    auto v = Codec<T>::read(n);
    if (!v) return std::unexpected(v.error());
    return std::optional<T>(std::move(*v));
  }
  static void write(Writer& w, const std::optional<T>& v) {
    if (v)
      Codec<T>::write(w, *v);
    else
      w.null();
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static Result<std::vector<T>> read(const Node& n) {
    if (!n.is_array()) return std::unexpected(err::invalid_type(n, "a sequence"));
    std::vector<T> out;
    out.reserve(n.items.size());
    for (const auto& e : n.items) {
      auto v = Codec<T>::read(e);
      if (!v) return std::unexpected(v.error());
      out.push_back(std::move(*v));
    }
    return out;
  }
  static void write(Writer& w, const std::vector<T>& v) {
    w.begin_array();
    for (const auto& e : v) Codec<T>::write(w, e);
    w.end_array();
  }
};

template <class T, std::size_t N>
struct Codec<std::array<T, N>> {
  static Result<std::array<T, N>> read(const Node& n) {
    static const std::string expected = "an array of length " + std::to_string(N);
    if (!n.is_array()) return std::unexpected(err::invalid_type(n, expected));
    std::array<T, N> out{};
    for (std::size_t i = 0; i < N; ++i) {
      if (i >= n.items.size()) return std::unexpected(err::invalid_length(i, expected, n.end));
      auto v = Codec<T>::read(n.items[i]);
      if (!v) return std::unexpected(v.error());
      out[i] = std::move(*v);
    }
    if (n.items.size() > N)
      return std::unexpected(err::invalid_length(n.items.size(), "fewer elements in array", n.end));
    return out;
  }
  static void write(Writer& w, const std::array<T, N>& v) {
    w.begin_array();
    for (const auto& e : v) Codec<T>::write(w, e);
    w.end_array();
  }
};

template <class A, class B>
struct Codec<std::pair<A, B>> {
  static Result<std::pair<A, B>> read(const Node& n) {
    if (!n.is_array()) return std::unexpected(err::invalid_type(n, "a tuple of size 2"));
    if (n.items.size() < 2) return std::unexpected(err::invalid_length(n.items.size(), "a tuple of size 2", n.end));
    auto a = Codec<A>::read(n.items[0]);
    if (!a) return std::unexpected(a.error());
    auto b = Codec<B>::read(n.items[1]);
    if (!b) return std::unexpected(b.error());
    if (n.items.size() > 2)
      return std::unexpected(err::invalid_length(n.items.size(), "fewer elements in array", n.end));
    return std::pair<A, B>(std::move(*a), std::move(*b));
  }
  static void write(Writer& w, const std::pair<A, B>& v) {
    w.begin_array();
    Codec<A>::write(w, v.first);
    Codec<B>::write(w, v.second);
    w.end_array();
  }
};

// Objects read as maps: a repeated key keeps its last value.
template <class T>
struct Codec<std::map<std::string, T>> {
  static Result<std::map<std::string, T>> read(const Node& n) {
    if (!n.is_object()) return std::unexpected(err::invalid_type(n, "a map"));
    std::map<std::string, T> out;
    for (const auto& [k, e] : n.members) {
      auto v = Codec<T>::read(e);
      if (!v) return std::unexpected(v.error());
      out.insert_or_assign(k, std::move(*v));
    }
    return out;
  }
  static void write(Writer& w, const std::map<std::string, T>& v) {
    w.begin_object();
    for (const auto& [k, e] : v) {
      w.key(k);
      Codec<T>::write(w, e);
    }
    w.end_object();
  }
};

// Objects as an ordered list of members (written in that order).
template <class T>
struct Codec<std::vector<std::pair<std::string, T>>> {
  static Result<std::vector<std::pair<std::string, T>>> read(const Node& n) {
    if (!n.is_object()) return std::unexpected(err::invalid_type(n, "a map"));
    std::vector<std::pair<std::string, T>> out;
    for (const auto& [k, e] : n.members) {
      auto v = Codec<T>::read(e);
      if (!v) return std::unexpected(v.error());
      bool replaced = false;
      for (auto& [ok, ov] : out)
        if (ok == k) {
          ov = std::move(*v);
          replaced = true;
        }
      if (!replaced) out.emplace_back(k, std::move(*v));
    }
    return out;
  }
  static void write(Writer& w, const std::vector<std::pair<std::string, T>>& v) {
    w.begin_object();
    for (const auto& [k, e] : v) {
      w.key(k);
      Codec<T>::write(w, e);
    }
    w.end_object();
  }
};

// ---------------------------------------------------------------------------------------------
// Word enumerations

template <HasWords T>
struct Codec<T> {
  static constexpr auto names() {
    constexpr auto& words = Words<T>::words;
    std::array<std::string_view, words.size()> out{};
    for (std::size_t i = 0; i < words.size(); ++i) out[i] = words[i].second;
    return out;
  }
  static Result<T> read(const Node& n) {
    if (!n.is_string()) return std::unexpected(err::invalid_type(n, "variant identifier"));
    for (const auto& [value, word] : Words<T>::words)
      if (word == n.text) return value;
    static constexpr auto accepted = names();
    return std::unexpected(err::unknown_variant(n.text, accepted, n.end));
  }
  static void write(Writer& w, const T& v) { w.string(word(v)); }
  static std::string_view word(const T& v) {
    for (const auto& [value, wd] : Words<T>::words)
      if (value == v) return wd;
    return {};
  }
};

template <HasWords T>
std::string_view word_of(const T& v) {
  return Codec<T>::word(v);
}

// A unit variant written as "word" or as an object with one member named after the word and
// holding null ({"word": null}); answers the word's index in `accepted`. `expected` names what
// a value of any other kind should have been. An unknown word of the object form is reported
// at the end of the whole value (`UnknownKeyAt::Value`) or of the member's value (`Member`).
enum class UnknownKeyAt : std::uint8_t { Value, Member };
Result<std::size_t> read_unit_variant(const Node& n, std::span<const std::string_view> accepted, std::string_view expected,
                                      UnknownKeyAt key_at);

// ---------------------------------------------------------------------------------------------
// Records

namespace detail {

template <std::size_t N, class F>
constexpr void for_each_index(F&& f) {
  [&]<std::size_t... I>(std::index_sequence<I...>) { (f(std::integral_constant<std::size_t, I>{}), ...); }(
      std::make_index_sequence<N>{});
}

template <class F>
Result<typename F::Member> read_field(const F& f, const Node& n) {
  if (f.reader) return f.reader(n);
  return Codec<typename F::Member>::read(n);
}

template <class F>
void write_field(const F& f, Writer& w, const typename F::Member& v) {
  if (f.writer)
    f.writer(w, v);
  else
    Codec<typename F::Member>::write(w, v);
}

template <class M>
bool is_none(const M& v) {
  if constexpr (requires { v.has_value(); })
    return !v.has_value();
  else
    return false;
}

template <class M>
bool is_empty(const M& v) {
  if constexpr (requires { v.has_value(); }) {
    if (!v.has_value()) return true;
    if constexpr (requires { v->empty(); })
      return v->empty();
    else
      return false;
  } else if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else {
    return false;
  }
}

template <class F>
void apply_default(const F& f, typename F::Class& out) {
  if (f.make_default) out.*(f.member) = f.make_default();
}

}  // namespace detail

// Reads the record's own fields from `n` into `out` (which holds the defaults).
template <HasRecord T>
Result<T> read_record(const Node& n) {
  using R = Record<T>;
  constexpr auto& fields = R::fields;
  constexpr std::size_t N = std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>;
  static const std::string struct_name = "struct " + std::string(R::name);
  T out{};

  if (n.is_object()) {
    std::array<bool, N> seen{};
    for (const auto& [k, v] : n.members) {
      bool matched = false;
      std::optional<ReadError> error;
      detail::for_each_index<N>([&](auto I) {
        if (matched || error) return;
        const auto& f = std::get<I.value>(fields);
        if (k != f.key) return;
        matched = true;
        if (seen[I.value]) {
          error = err::duplicate_field(k, v.end);
          return;
        }
        if (f.null_as_missing && v.is_null()) return;
        seen[I.value] = true;
        auto r = detail::read_field(f, v);
        if (!r) {
          error = r.error();
          return;
        }
        out.*(f.member) = std::move(*r);
      });
      if (error) return std::unexpected(*error);
      if constexpr (requires { R::deny_unknown; }) {
        if (R::deny_unknown && !matched) {
          static constexpr auto keys = [&] {
            std::array<std::string_view, N> ks{};
            detail::for_each_index<N>([&](auto I) { ks[I.value] = std::get<I.value>(fields).key; });
            return ks;
          }();
          return std::unexpected(err::unknown_field(k, keys, v.end));
        }
      }
    }
    std::optional<ReadError> error;
    detail::for_each_index<N>([&](auto I) {
      if (error || seen[I.value]) return;
      const auto& f = std::get<I.value>(fields);
      if (f.missing == Missing::Required) {
        error = err::missing_field(f.key, n.end);
        return;
      }
      detail::apply_default(f, out);
    });
    if (error) return std::unexpected(*error);
    return out;
  }

  if (n.is_array()) {
    std::optional<ReadError> error;
    const std::size_t len = n.items.size();
    detail::for_each_index<N>([&](auto I) {
      if (error) return;
      const auto& f = std::get<I.value>(fields);
      if (I.value < len) {
        const Node& v = n.items[I.value];
        if (f.null_as_missing && v.is_null()) {
          detail::apply_default(f, out);
          return;
        }
        auto r = detail::read_field(f, v);
        if (!r) {
          error = r.error();
          return;
        }
        out.*(f.member) = std::move(*r);
        return;
      }
      if (f.needed_in_array()) {
        // Like a sequential reader, report the position of the first value that is needed
        // and missing (fields with defaults before it were filled in).
        error = err::invalid_length(I.value, struct_name + " with " + std::to_string(N) + (N == 1 ? " element" : " elements"),
                                    n.end);
        return;
      }
      detail::apply_default(f, out);
    });
    if (error) return std::unexpected(*error);
    if (len > N) return std::unexpected(err::invalid_length(len, "fewer elements in array", n.end));
    return out;
  }

  return std::unexpected(err::invalid_type(n, struct_name));
}

// Writes the record's fields as members of an object that the caller has begun (for records
// that add members of their own).
template <HasRecord T>
void write_record_members(Writer& w, const T& v) {
  constexpr auto& fields = Record<T>::fields;
  constexpr std::size_t N = std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>;
  detail::for_each_index<N>([&](auto I) {
    const auto& f = std::get<I.value>(fields);
    const auto& value = v.*(f.member);
    switch (f.emit) {
      case Emit::Never:
        return;
      case Emit::SkipIfNone:
        if (detail::is_none(value)) return;
        break;
      case Emit::SkipIfEmpty:
        if (detail::is_empty(value)) return;
        break;
      case Emit::SkipIf:
        if (f.skip_if && f.skip_if(value)) return;
        break;
      case Emit::Always:
        break;
    }
    w.key(f.key);
    detail::write_field(f, w, value);
  });
}

template <HasRecord T>
void write_record(Writer& w, const T& v) {
  w.begin_object();
  write_record_members(w, v);
  w.end_object();
}

template <HasRecord T>
struct Codec<T> {
  static Result<T> read(const Node& n) { return read_record<T>(n); }
  static void write(Writer& w, const T& v) { write_record(w, v); }
};

}  // namespace pelzan::json
