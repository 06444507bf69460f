#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>

#include "core/json/node.hpp"
#include "core/json/format.hpp"

namespace pelzan::json {

std::string ReadError::text() const {
  if (!pos.known()) return message;
  return message + " at line " + std::to_string(pos.line) + " column " + std::to_string(pos.column);
}

Node::Node() = default;
Node::~Node() = default;
Node::Node(const Node&) = default;
Node::Node(Node&&) noexcept = default;
Node& Node::operator=(const Node&) = default;
Node& Node::operator=(Node&&) noexcept = default;

const Node* Node::find(std::string_view key) const {
  const Node* found = nullptr;
  for (const auto& [k, v] : members)
    if (k == key) found = &v;
  return found;
}

namespace {

template <class J>
Node convert(const J& v) {
  Node n;
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      n.kind = Node::Kind::Null;
      break;
    case nlohmann::json::value_t::boolean:
      n.kind = Node::Kind::Bool;
      n.boolean = v.template get<bool>();
      break;
    case nlohmann::json::value_t::number_integer: {
      auto i = v.template get<std::int64_t>();
      if (i >= 0) {
        n.kind = Node::Kind::UInt;
        n.uinteger = static_cast<std::uint64_t>(i);
      } else {
        n.kind = Node::Kind::Int;
        n.integer = i;
      }
      break;
    }
    case nlohmann::json::value_t::number_unsigned:
      n.kind = Node::Kind::UInt;
      n.uinteger = v.template get<std::uint64_t>();
      break;
    case nlohmann::json::value_t::number_float:
      n.kind = Node::Kind::Float;
      n.number = v.template get<double>();
      break;
    case nlohmann::json::value_t::string:
      n.kind = Node::Kind::String;
      n.text = v.template get_ref<const std::string&>();
      break;
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::binary:
      n.kind = Node::Kind::Array;
      if (v.is_array()) {
        n.items.reserve(v.size());
        for (const auto& e : v) n.items.push_back(convert(e));
      }
      break;
    case nlohmann::json::value_t::object:
      n.kind = Node::Kind::Object;
      n.members.reserve(v.size());
      for (auto it = v.begin(); it != v.end(); ++it) n.members.emplace_back(it.key(), convert(it.value()));
      break;
  }
  return n;
}

}  // namespace

Node Node::from_nlohmann(const nlohmann::json& value) {
  // nlohmann::json keeps object members sorted by key bytes and once each, as a parsed
  // argument presents them.
  return convert(value);
}

Node Node::from_nlohmann(const nlohmann::ordered_json& value) { return convert(value); }

nlohmann::ordered_json Node::to_ordered() const {
  switch (kind) {
    case Kind::Null:
      return nullptr;
    case Kind::Bool:
      return boolean;
    case Kind::Int:
      return integer;
    case Kind::UInt:
      return uinteger;
    case Kind::Float:
      return number;
    case Kind::String:
      return text;
    case Kind::Array: {
      auto a = nlohmann::ordered_json::array();
      for (const auto& i : items) a.push_back(i.to_ordered());
      return a;
    }
    case Kind::Object: {
      auto o = nlohmann::ordered_json::object();
      for (const auto& [k, v] : members) o[k] = v.to_ordered();
      return o;
    }
  }
  return nullptr;
}

std::string describe_found(const Node& n) {
  switch (n.kind) {
    case Node::Kind::Null:
      return "null";
    case Node::Kind::Bool:
      return n.boolean ? "boolean `true`" : "boolean `false`";
    case Node::Kind::Int:
      return "integer `" + std::to_string(n.integer) + "`";
    case Node::Kind::UInt:
      return "integer `" + std::to_string(n.uinteger) + "`";
    case Node::Kind::Float:
      return "floating point `" + format_f64(n.number) + "`";
    case Node::Kind::String:
      return "string " + debug_quote(n.text);
    case Node::Kind::Array:
      return "sequence";
    case Node::Kind::Object:
      return "map";
  }
  return "value";
}

}  // namespace pelzan::json
