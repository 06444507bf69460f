// A codec for records whose stores and peers only ever hold the object form: the array form
// is refused. Used as `template <> struct Codec<R> : ObjectOnlyCodec<R> {};`.
#pragma once

#include <string>

#include "core/json/codec.hpp"

namespace pelzan::json {

template <HasRecord T>
struct ObjectOnlyCodec {
  static Result<T> read(const Node& n) {
    if (!n.is_object()) return std::unexpected(err::invalid_type(n, "struct " + std::string(Record<T>::name)));
    return read_record<T>(n);
  }
  static void write(Writer& w, const T& v) { write_record(w, v); }
};

}  // namespace pelzan::json
