#include "core/json/writer.hpp"

#include "core/json/format.hpp"
#include "core/json/node.hpp"

namespace pelzan::json {

void Writer::newline_indent() {
  out_.push_back('\n');
  out_.append(stack_.size() * 2, ' ');
}

void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  Level& l = stack_.back();
  if (!l.empty) out_.push_back(',');
  l.empty = false;
  if (style_ == Style::Pretty) newline_indent();
}

void Writer::null() {
  before_value();
  out_.append("null");
}
void Writer::boolean(bool v) {
  before_value();
  out_.append(v ? "true" : "false");
}
void Writer::integer(std::int64_t v) {
  before_value();
  out_.append(std::to_string(v));
}
void Writer::uinteger(std::uint64_t v) {
  before_value();
  out_.append(std::to_string(v));
}
void Writer::f32(float v) {
  before_value();
  out_.append(format_f32(v));
}
void Writer::f64(double v) {
  before_value();
  out_.append(format_f64(v));
}
void Writer::string(std::string_view v) {
  before_value();
  append_json_string(out_, v);
}

namespace {
void write_node(Writer& w, const Node& n) {
  switch (n.kind) {
    case Node::Kind::Null:
      w.null();
      break;
    case Node::Kind::Bool:
      w.boolean(n.boolean);
      break;
    case Node::Kind::Int:
      w.integer(n.integer);
      break;
    case Node::Kind::UInt:
      w.uinteger(n.uinteger);
      break;
    case Node::Kind::Float:
      w.f64(n.number);
      break;
    case Node::Kind::String:
      w.string(n.text);
      break;
    case Node::Kind::Array:
      w.begin_array();
      for (const auto& i : n.items) write_node(w, i);
      w.end_array();
      break;
    case Node::Kind::Object:
      w.begin_object();
      for (const auto& [k, v] : n.members) {
        w.key(k);
        write_node(w, v);
      }
      w.end_object();
      break;
  }
}
}  // namespace

void Writer::raw(std::string_view json_text) {
  if (style_ == Style::Compact) {
    before_value();
    out_.append(json_text);
    return;
  }
  auto n = parse_text(json_text);
  if (!n) {
    null();
    return;
  }
  write_node(*this, *n);
}

void Writer::begin_object() {
  before_value();
  out_.push_back('{');
  stack_.push_back({false});
}

void Writer::key(std::string_view k) {
  before_value();
  append_json_string(out_, k);
  out_.append(style_ == Style::Pretty ? ": " : ":");
  after_key_ = true;
}

void Writer::end_object() {
  bool empty = stack_.back().empty;
  stack_.pop_back();
  if (!empty && style_ == Style::Pretty) newline_indent();
  out_.push_back('}');
}

void Writer::begin_array() {
  before_value();
  out_.push_back('[');
  stack_.push_back({true});
}

void Writer::end_array() {
  bool empty = stack_.back().empty;
  stack_.pop_back();
  if (!empty && style_ == Style::Pretty) newline_indent();
  out_.push_back(']');
}

void write_any(Writer& w, const Node& n) { write_node(w, n); }

}  // namespace pelzan::json
