// The JSON writers: compact (no white space) and pretty (two spaces per level, "key": value,
// empty containers as [] and {}).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pelzan::json {

enum class Style { Compact, Pretty };

class Writer {
 public:
  explicit Writer(Style style = Style::Compact) : style_(style) {}

  void null();
  void boolean(bool v);
  void integer(std::int64_t v);
  void uinteger(std::uint64_t v);
  void f32(float v);   // shortest text; not finite → null
  void f64(double v);  // shortest text; not finite → null
  void string(std::string_view v);
  // A value already written as compact JSON text (re-indented in the pretty style).
  void raw(std::string_view json_text);

  void begin_object();
  void key(std::string_view k);
  void end_object();
  void begin_array();
  void end_array();

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();
  void newline_indent();
  Style style_;
  std::string out_;
  struct Level {
    bool array;
    bool empty = true;
  };
  std::vector<Level> stack_;
  bool after_key_ = false;
};

}  // namespace pelzan::json
