// The JSON value tree the record readers work on. Built either from JSON text (members in
// the order of the text, repeated keys kept so readers can refuse them, the position of
// every value kept for error texts) or from an already parsed nlohmann value (members once
// each, in ascending byte order of their keys, no positions).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelzan::json {

// A place in JSON text: 1-based line, and the column of the last byte read (0 before any).
struct Pos {
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  bool known() const { return line != 0; }
};

// A failed read: the reader's message and, when reading text, where reading stopped.
struct ReadError {
  std::string message;
  Pos pos;
  // The message with " at line L column C" appended when the position is known.
  std::string text() const;
};

class Node {
 public:
  enum class Kind : std::uint8_t { Null, Bool, Int, UInt, Float, String, Array, Object };

  // Declared here and defined in value.cpp: a member vector of pairs holding Node itself
  // must not have its destructor instantiated while Node is still incomplete (clang does so
  // when a trait of Node is asked inside the class).
  Node();
  ~Node();
  Node(const Node&);
  Node(Node&&) noexcept;
  Node& operator=(const Node&);
  Node& operator=(Node&&) noexcept;

  Kind kind = Kind::Null;
  bool boolean = false;
  std::int64_t integer = 0;    // Kind::Int (negative integers)
  std::uint64_t uinteger = 0;  // Kind::UInt (non-negative integers)
  double number = 0;           // Kind::Float
  std::string text;            // Kind::String: the value; numbers: the token as written (may be empty)
  std::vector<Node> items;     // Kind::Array
  std::vector<std::pair<std::string, Node>> members;  // Kind::Object
  Pos end;                     // position of the value's last byte in the text

  bool is_null() const { return kind == Kind::Null; }
  bool is_object() const { return kind == Kind::Object; }
  bool is_array() const { return kind == Kind::Array; }
  bool is_string() const { return kind == Kind::String; }
  bool is_number() const { return kind == Kind::Int || kind == Kind::UInt || kind == Kind::Float; }

  // The last member with this key, or nullptr.
  const Node* find(std::string_view key) const;

  static Node from_nlohmann(const nlohmann::json& value);
  static Node from_nlohmann(const nlohmann::ordered_json& value);
  nlohmann::ordered_json to_ordered() const;
};

// Parses JSON text. Syntax errors carry their position; trailing characters other than
// white space are refused.
std::expected<Node, ReadError> parse_text(std::string_view text);

// "null", "boolean `true`", "integer `5`", "floating point `2.5`", "string \"x\"",
// "sequence", "map": how a value is named in an invalid-type error.
std::string describe_found(const Node& n);

}  // namespace pelzan::json
