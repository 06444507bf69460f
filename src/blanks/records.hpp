// The records of a blanks answer: segments of plain text and blanks, the blank with its kind and
// show condition, and the tree of controls (`UiNode`) with which the user settles a blank in its
// card. Their JSON forms (read from model answers and from the front end, written back to the
// front end and into prompts) are defined here through the record toolkit.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json/codec.hpp"
#include "records/shared.hpp"

namespace pelzan::blanks {

using records::Cond;

enum class Layout : std::uint8_t { Column, Row };
enum class BlankKind : std::uint8_t { Fix, Choose };

// An owning pointer that copies what it owns (a when node's one child).
template <class T>
class Box {
 public:
  Box() : p_(std::make_unique<T>()) {}
  Box(T value) : p_(std::make_unique<T>(std::move(value))) {}  // NOLINT: implicit on purpose
  Box(const Box& o) : p_(std::make_unique<T>(*o)) {}
  Box(Box&& o) noexcept = default;
  Box& operator=(const Box& o) {
    if (this != &o) p_ = std::make_unique<T>(*o);
    return *this;
  }
  Box& operator=(Box&& o) noexcept = default;
  ~Box() = default;
  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }

 private:
  std::unique_ptr<T> p_;
};

struct UiNode;

struct GroupNode {
  std::optional<std::string> title;
  Layout layout = Layout::Column;
  std::vector<UiNode> children;
};

struct WhenNode {
  std::string field;
  json::Node equals;  // any JSON value, kept as read
  Box<UiNode> child;
};

struct ChoiceNode {
  std::string field;
  std::vector<std::string> options;
  std::string default_value;
};

struct ChipsNode {
  std::string field;
  std::vector<std::string> options;
  std::vector<std::string> default_value;
  std::optional<std::uint32_t> max;
};

struct RangeFields {
  std::string field;
  double min = 0;
  double max = 0;
  double step = 0;
  double default_value = 0;
  std::optional<std::string> unit;
};
struct SliderNode : RangeFields {};
struct StepperNode : RangeFields {};

struct Grid2dNode {
  std::string field;
  std::array<std::string, 2> x;
  std::array<std::string, 2> y;
  std::array<double, 2> default_value{};
};

struct RespeakNode {
  std::string field;
  std::string hint;
  std::string default_value;
};

struct DateNode {
  std::string field;
  std::string default_value;
  std::optional<std::string> iso;
  bool range = false;
};

struct TextNode {
  std::string field;
  std::string default_value;
  std::optional<std::string> hint;
};

// The variant order is the order of the tags and of error messages.
enum class UiKind : std::uint8_t { Group, When, Choice, Chips, Slider, Grid2d, Respeak, Date, Stepper, Text };

struct UiNode {
  std::variant<GroupNode, WhenNode, ChoiceNode, ChipsNode, SliderNode, Grid2dNode, RespeakNode, DateNode, StepperNode,
               TextNode>
      node;

  UiNode() = default;
  template <class N>
    requires(!std::is_same_v<std::remove_cvref_t<N>, UiNode>)
  UiNode(N&& n) : node(std::forward<N>(n)) {}  // NOLINT: implicit on purpose

  UiKind kind() const { return static_cast<UiKind>(node.index()); }
  bool is_leaf() const { return kind() != UiKind::Group && kind() != UiKind::When; }
  // The `field` of a leaf (or of a when node); nullptr for a group.
  const std::string* field() const;
  std::string* field();
  template <class N>
  const N* as() const {
    return std::get_if<N>(&node);
  }
  template <class N>
  N* as() {
    return std::get_if<N>(&node);
  }
};

// "group", "when", "choice", ... in variant order.
std::string_view ui_kind_word(UiKind k);

struct Blank {
  std::string id;
  std::string label;
  BlankKind kind = BlankKind::Fix;
  UiNode ui;
  std::string template_text;
  bool rewrite = false;
  std::optional<std::string> type;
  bool unsure = false;
};

struct TextSegment {
  std::string text;
  std::optional<Cond> show_if;
};

struct BlankSegment {
  Blank blank;
  std::optional<Cond> show_if;
};

struct Segment {
  std::variant<TextSegment, BlankSegment> value;

  static Segment of_text(std::string text, std::optional<Cond> show_if = std::nullopt) {
    return Segment{TextSegment{std::move(text), std::move(show_if)}};
  }
  static Segment of_blank(Blank blank, std::optional<Cond> show_if = std::nullopt) {
    return Segment{BlankSegment{std::move(blank), std::move(show_if)}};
  }
  bool is_blank() const { return value.index() == 1; }
  const Blank* blank() const;
  Blank* blank();
  const TextSegment* text() const { return std::get_if<TextSegment>(&value); }
  TextSegment* text() { return std::get_if<TextSegment>(&value); }
  const std::optional<Cond>& show_if() const;
  std::optional<Cond>& show_if();
};

// ---- readers (the same result from JSON text and from a parsed value) -------------------------------

json::Result<Segment> deserialize_segment(const json::Node& n);
json::Result<std::vector<Segment>> read_segment_list(const json::Node& n);
json::Result<Blank> deserialize_blank(const json::Node& n);
json::Result<Cond> deserialize_cond(const json::Node& n);
json::Result<BlankKind> deserialize_blank_kind(const json::Node& n);
json::Result<UiNode> deserialize_ui_node(const json::Node& n);

// ---- writers --------------------------------------------------------------------------------------

// Compact JSON text.
std::string serialize_segment(const Segment& s);
std::string serialize_segment_list(const std::vector<Segment>& list);
std::string serialize_blank(const Blank& b);
std::string serialize_blank_kind(BlankKind k);
std::string serialize_cond(const Cond& c);
void serialize_ui_node(const UiNode& n, std::string& out);

// JSON value trees (object members in byte order of their keys).
nlohmann::json segment_to_json_value(const Segment& s);
nlohmann::json segment_list_to_json_value(const std::vector<Segment>& list);
nlohmann::json blank_to_json_value(const Blank& b);
nlohmann::json serialize_ui_node_value(const UiNode& n);

// ---- tree helpers -----------------------------------------------------------------------------------

// Every leaf of the tree in document order (a when node stands for its child whatever its
// condition, a group for its children).
void collect_ui_leaves(const UiNode& n, std::vector<const UiNode*>& out);
std::vector<const UiNode*> ui_leaves(const UiNode& n);
// A leaf counts 1; a when 1 plus its child; a group 1 plus its deepest child (1 without children).
std::size_t ui_tree_depth(const UiNode& n);
// The JSON value of a leaf's `default` (the display text of a date, not `iso`); null for a group
// or a when node.
json::Node ui_leaf_default_value(const UiNode& leaf);
// The distinct `field` names of the leaves of a tree.
std::set<std::string> collect_field_names(const UiNode& n);
// "blankId.field" for every leaf of every blank of the list.
std::set<std::string> qualified_field_names(const std::vector<Segment>& list);

// Removes every segment whose show condition cannot be honoured: its field is not in `known`, it
// is a blank's condition on one of its own fields, or its `equals` is not a boolean, number or
// string.
void retain_valid_show_conditions(std::vector<Segment>& list, const std::set<std::string>& known);

}  // namespace pelzan::blanks

namespace pelzan::json {

template <>
struct Codec<blanks::Layout> {
  static Result<blanks::Layout> read(const Node& n);
  static void write(Writer& w, blanks::Layout v);
};

template <>
struct Codec<blanks::BlankKind> {
  static Result<blanks::BlankKind> read(const Node& n) { return blanks::deserialize_blank_kind(n); }
  static void write(Writer& w, blanks::BlankKind v) { w.string(v == blanks::BlankKind::Fix ? "fix" : "choose"); }
};

template <>
struct Codec<blanks::UiNode> {
  static Result<blanks::UiNode> read(const Node& n) { return blanks::deserialize_ui_node(n); }
  static void write(Writer& w, const blanks::UiNode& v);
};

template <>
struct Codec<blanks::Box<blanks::UiNode>> {
  static Result<blanks::Box<blanks::UiNode>> read(const Node& n) {
    auto r = blanks::deserialize_ui_node(n);
    if (!r) return std::unexpected(r.error());
    return blanks::Box<blanks::UiNode>(std::move(*r));
  }
  static void write(Writer& w, const blanks::Box<blanks::UiNode>& v) { Codec<blanks::UiNode>::write(w, *v); }
};

template <>
struct Codec<blanks::Segment> {
  static constexpr std::string_view name = "Segment";
  static Result<blanks::Segment> read(const Node& n) { return blanks::deserialize_segment(n); }
  static void write(Writer& w, const blanks::Segment& v);
};

template <>
struct Record<blanks::Blank> {
  static constexpr std::string_view name = "Blank";
  static bool is_false(const bool& b) { return !b; }
  static constexpr auto fields = std::make_tuple(
      field("id", &blanks::Blank::id), field("label", &blanks::Blank::label), field("kind", &blanks::Blank::kind),
      field("ui", &blanks::Blank::ui), field("template", &blanks::Blank::template_text),
      field("rewrite", &blanks::Blank::rewrite).defaulted().null_is_missing().skip_when(&is_false),
      field("type", &blanks::Blank::type).optional().array_defaulted().skip_if_none(),
      field("unsure", &blanks::Blank::unsure).defaulted().null_is_missing().skip_when(&is_false));
};

template <>
struct Record<blanks::TextSegment> {
  static constexpr std::string_view name = "TextSegment";
  static constexpr auto fields = std::make_tuple(field("text", &blanks::TextSegment::text),
                                                 field("showIf", &blanks::TextSegment::show_if).optional().skip_if_none());
};

template <>
struct Record<blanks::BlankSegment> {
  static constexpr std::string_view name = "BlankSegment";
  static constexpr auto fields = std::make_tuple(field("blank", &blanks::BlankSegment::blank),
                                                 field("showIf", &blanks::BlankSegment::show_if).optional().skip_if_none());
};

}  // namespace pelzan::json
