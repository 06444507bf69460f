#include "blanks/records.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace pelzan::json {

using namespace pelzan::blanks;

namespace {
bool is_false(const bool& b) { return !b; }
}  // namespace

// Readers of the variants' fields, after the tag. The names are those of the array form's
// length message ("struct variant UiNode::Group with 3 elements").
template <>
struct Record<GroupNode> {
  static constexpr std::string_view name = "variant UiNode::Group";
  static constexpr auto fields = std::make_tuple(field("title", &GroupNode::title).optional().skip_if_none(),
                                                 field("layout", &GroupNode::layout).defaulted().null_is_missing(),
                                                 field("children", &GroupNode::children));
};
template <>
struct Record<WhenNode> {
  static constexpr std::string_view name = "variant UiNode::When";
  static constexpr auto fields = std::make_tuple(field("field", &WhenNode::field), field("equals", &WhenNode::equals),
                                                 field("child", &WhenNode::child));
};
template <>
struct Record<ChoiceNode> {
  static constexpr std::string_view name = "variant UiNode::Choice";
  static constexpr auto fields = std::make_tuple(field("field", &ChoiceNode::field),
                                                 field("options", &ChoiceNode::options),
                                                 field("default", &ChoiceNode::default_value));
};
template <>
struct Record<ChipsNode> {
  static constexpr std::string_view name = "variant UiNode::Chips";
  static constexpr auto fields = std::make_tuple(
      field("field", &ChipsNode::field), field("options", &ChipsNode::options),
      field("default", &ChipsNode::default_value).defaulted(), field("max", &ChipsNode::max).optional().skip_if_none());
};
template <>
struct Record<SliderNode> {
  static constexpr std::string_view name = "variant UiNode::Slider";
  static constexpr auto fields = std::make_tuple(
      field("field", &RangeFields::field), field("min", &RangeFields::min), field("max", &RangeFields::max),
      field("step", &RangeFields::step), field("default", &RangeFields::default_value),
      field("unit", &RangeFields::unit).optional().skip_if_none());
};
template <>
struct Record<StepperNode> {
  static constexpr std::string_view name = "variant UiNode::Stepper";
  static constexpr auto fields = Record<SliderNode>::fields;
};
template <>
struct Record<Grid2dNode> {
  static constexpr std::string_view name = "variant UiNode::Grid2d";
  static constexpr auto fields = std::make_tuple(field("field", &Grid2dNode::field), field("x", &Grid2dNode::x),
                                                 field("y", &Grid2dNode::y),
                                                 field("default", &Grid2dNode::default_value));
};
template <>
struct Record<RespeakNode> {
  static constexpr std::string_view name = "variant UiNode::Respeak";
  static constexpr auto fields = std::make_tuple(field("field", &RespeakNode::field),
                                                 field("hint", &RespeakNode::hint),
                                                 field("default", &RespeakNode::default_value).defaulted());
};
template <>
struct Record<DateNode> {
  static constexpr std::string_view name = "variant UiNode::Date";
  static constexpr auto fields = std::make_tuple(
      field("field", &DateNode::field), field("default", &DateNode::default_value),
      field("iso", &DateNode::iso).optional().skip_if_none(),
      field("range", &DateNode::range).defaulted().null_is_missing().skip_when(&is_false));
};
template <>
struct Record<TextNode> {
  static constexpr std::string_view name = "variant UiNode::Text";
  static constexpr auto fields =
      std::make_tuple(field("field", &TextNode::field), field("default", &TextNode::default_value).defaulted(),
                      field("hint", &TextNode::hint).optional().skip_if_none());
};

Result<Layout> Codec<Layout>::read(const Node& n) {
  // "row", or the single-key form {"row": null}.
  static constexpr std::array<std::string_view, 2> words{"column", "row"};
  auto index = read_unit_variant(n, words, "string or map", UnknownKeyAt::Value);
  if (!index) return std::unexpected(index.error());
  return *index == 0 ? Layout::Column : Layout::Row;
}

void Codec<Layout>::write(Writer& w, Layout v) { w.string(v == Layout::Column ? "column" : "row"); }

void Codec<UiNode>::write(Writer& w, const UiNode& v) {
  w.begin_object();
  w.key("type");
  w.string(ui_kind_word(v.kind()));
  std::visit([&](const auto& node) { write_record_members(w, node); }, v.node);
  w.end_object();
}

void Codec<Segment>::write(Writer& w, const Segment& v) {
  std::visit([&](const auto& s) { write_record(w, s); }, v.value);
}

}  // namespace pelzan::json

namespace pelzan::blanks {

namespace err = json::err;
using json::Node;
using json::Result;

namespace {

constexpr std::array<std::string_view, 10> kUiWords{"group",   "when", "choice",  "chips", "slider",
                                                    "grid2d",  "respeak", "date", "stepper", "text"};

Result<std::size_t> read_tag(const Node& tag) {
  if (tag.is_string()) {
    for (std::size_t i = 0; i < kUiWords.size(); ++i)
      if (kUiWords[i] == tag.text) return i;
    return std::unexpected(err::unknown_variant(tag.text, kUiWords, tag.end));
  }
  if (tag.kind == Node::Kind::UInt) {
    if (tag.uinteger < kUiWords.size()) return static_cast<std::size_t>(tag.uinteger);
    return std::unexpected(
        err::invalid_value("integer `" + std::to_string(tag.uinteger) + "`", "variant index 0 <= i < 10", tag.end));
  }
  return std::unexpected(err::invalid_type(tag, "variant identifier"));
}

template <class N>
Result<UiNode> read_variant(const Node& fields) {
  auto r = json::read_record<N>(fields);
  if (!r) return std::unexpected(r.error());
  return UiNode(std::move(*r));
}

Result<UiNode> read_by_index(std::size_t index, const Node& fields) {
  switch (static_cast<UiKind>(index)) {
    case UiKind::Group: return read_variant<GroupNode>(fields);
    case UiKind::When: return read_variant<WhenNode>(fields);
    case UiKind::Choice: return read_variant<ChoiceNode>(fields);
    case UiKind::Chips: return read_variant<ChipsNode>(fields);
    case UiKind::Slider: return read_variant<SliderNode>(fields);
    case UiKind::Grid2d: return read_variant<Grid2dNode>(fields);
    case UiKind::Respeak: return read_variant<RespeakNode>(fields);
    case UiKind::Date: return read_variant<DateNode>(fields);
    case UiKind::Stepper: return read_variant<StepperNode>(fields);
    case UiKind::Text: return read_variant<TextNode>(fields);
  }
  return std::unexpected(err::custom("unreachable UiNode variant"));
}

}  // namespace

std::string_view ui_kind_word(UiKind k) { return kUiWords[static_cast<std::size_t>(k)]; }

const std::string* UiNode::field() const {
  return std::visit(
      [](const auto& n) -> const std::string* {
        if constexpr (requires { n.field; }) return &n.field;
        else return nullptr;
      },
      node);
}

std::string* UiNode::field() { return const_cast<std::string*>(std::as_const(*this).field()); }

const Blank* Segment::blank() const {
  const auto* b = std::get_if<BlankSegment>(&value);
  return b ? &b->blank : nullptr;
}
Blank* Segment::blank() {
  auto* b = std::get_if<BlankSegment>(&value);
  return b ? &b->blank : nullptr;
}
const std::optional<Cond>& Segment::show_if() const {
  return std::visit([](const auto& s) -> const std::optional<Cond>& { return s.show_if; }, value);
}
std::optional<Cond>& Segment::show_if() {
  return std::visit([](auto& s) -> std::optional<Cond>& { return s.show_if; }, value);
}

// ---- readers ----------------------------------------------------------------------------------------

Result<UiNode> deserialize_ui_node(const Node& n) {
  if (n.is_array()) {
    // The sequence form: the tag, then the fields in declaration order.
    if (n.items.empty()) return std::unexpected(err::invalid_length(0, "internally tagged enum UiNode", n.end));
    auto index = read_tag(n.items.front());
    if (!index) return std::unexpected(index.error());
    Node rest;
    rest.kind = Node::Kind::Array;
    rest.end = n.end;
    rest.items.assign(n.items.begin() + 1, n.items.end());
    return read_by_index(*index, rest);
  }
  if (!n.is_object()) return std::unexpected(err::invalid_type(n, "internally tagged enum UiNode"));
  const Node* tag = nullptr;
  Node rest;
  rest.kind = Node::Kind::Object;
  rest.end = n.end;
  rest.members.reserve(n.members.size());
  for (const auto& [k, v] : n.members) {
    if (k == "type") {
      if (tag) return std::unexpected(err::duplicate_field("type", v.end));
      tag = &v;
    } else {
      rest.members.emplace_back(k, v);
    }
  }
  if (!tag) return std::unexpected(err::missing_field("type", n.end));
  auto index = read_tag(*tag);
  if (!index) return std::unexpected(index.error());
  return read_by_index(*index, rest);
}

Result<BlankKind> deserialize_blank_kind(const Node& n) {
  static constexpr std::array<std::string_view, 2> words{"fix", "choose"};
  auto index = json::read_unit_variant(n, words, "string or map", json::UnknownKeyAt::Value);
  if (!index) return std::unexpected(index.error());
  return *index == 0 ? BlankKind::Fix : BlankKind::Choose;
}

Result<Blank> deserialize_blank(const Node& n) { return json::read_record<Blank>(n); }

Result<Cond> deserialize_cond(const Node& n) { return json::read_record<Cond>(n); }

Result<Segment> deserialize_segment(const Node& n) {
  static const std::string untagged = "data did not match any variant of untagged enum Segment";
  if (n.is_object()) {
    if (auto b = json::read_record<BlankSegment>(n)) return Segment{std::move(*b)};
    if (auto t = json::read_record<TextSegment>(n)) return Segment{std::move(*t)};
  }
  return std::unexpected(err::custom(untagged));
}

Result<std::vector<Segment>> read_segment_list(const Node& n) {
  if (!n.is_array()) return std::unexpected(err::invalid_type(n, "a sequence"));
  std::vector<Segment> out;
  out.reserve(n.items.size());
  for (const auto& item : n.items) {
    auto s = deserialize_segment(item);
    if (!s) return std::unexpected(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

// ---- writers --------------------------------------------------------------------------------------

std::string serialize_segment(const Segment& s) { return json::to_text(s); }
std::string serialize_segment_list(const std::vector<Segment>& list) { return json::to_text(list); }
std::string serialize_blank(const Blank& b) { return json::to_text(b); }
std::string serialize_blank_kind(BlankKind k) { return json::to_text(k); }
std::string serialize_cond(const Cond& c) { return json::to_text(c); }
void serialize_ui_node(const UiNode& n, std::string& out) { out += json::to_text(n); }

namespace {
// The compact text read back into a tree whose objects are sorted by key.
nlohmann::json as_value(const std::string& text) { return nlohmann::json::parse(text); }
}  // namespace

nlohmann::json segment_to_json_value(const Segment& s) { return as_value(serialize_segment(s)); }
nlohmann::json segment_list_to_json_value(const std::vector<Segment>& list) {
  return as_value(serialize_segment_list(list));
}
nlohmann::json blank_to_json_value(const Blank& b) { return as_value(serialize_blank(b)); }
nlohmann::json serialize_ui_node_value(const UiNode& n) { return as_value(json::to_text(n)); }

// ---- tree helpers -----------------------------------------------------------------------------------

void collect_ui_leaves(const UiNode& n, std::vector<const UiNode*>& out) {
  if (const auto* g = n.as<GroupNode>()) {
    for (const auto& c : g->children) collect_ui_leaves(c, out);
  } else if (const auto* w = n.as<WhenNode>()) {
    collect_ui_leaves(*w->child, out);
  } else {
    out.push_back(&n);
  }
}

std::vector<const UiNode*> ui_leaves(const UiNode& n) {
  std::vector<const UiNode*> out;
  collect_ui_leaves(n, out);
  return out;
}

std::size_t ui_tree_depth(const UiNode& n) {
  if (const auto* g = n.as<GroupNode>()) {
    std::size_t deepest = 0;
    for (const auto& c : g->children) deepest = std::max(deepest, ui_tree_depth(c));
    return 1 + deepest;
  }
  if (const auto* w = n.as<WhenNode>()) return 1 + ui_tree_depth(*w->child);
  return 1;
}

namespace {
Node string_node(const std::string& s) {
  Node n;
  n.kind = Node::Kind::String;
  n.text = s;
  return n;
}
Node number_node(double v) {
  Node n;
  n.kind = Node::Kind::Float;
  n.number = v;
  return n;
}
Node array_node(std::vector<Node> items) {
  Node n;
  n.kind = Node::Kind::Array;
  n.items = std::move(items);
  return n;
}
}  // namespace

json::Node ui_leaf_default_value(const UiNode& leaf) {
  return std::visit(
      [](const auto& n) -> Node {
        using N = std::remove_cvref_t<decltype(n)>;
        if constexpr (std::is_same_v<N, GroupNode> || std::is_same_v<N, WhenNode>) {
          return Node{};
        } else if constexpr (std::is_same_v<N, ChipsNode>) {
          std::vector<Node> items;
          for (const auto& s : n.default_value) items.push_back(string_node(s));
          return array_node(std::move(items));
        } else if constexpr (std::is_same_v<N, SliderNode> || std::is_same_v<N, StepperNode>) {
          return number_node(n.default_value);
        } else if constexpr (std::is_same_v<N, Grid2dNode>) {
          return array_node({number_node(n.default_value[0]), number_node(n.default_value[1])});
        } else {
          return string_node(n.default_value);
        }
      },
      leaf.node);
}

std::set<std::string> collect_field_names(const UiNode& n) {
  std::set<std::string> out;
  for (const auto* leaf : ui_leaves(n)) out.insert(*leaf->field());
  return out;
}

std::set<std::string> qualified_field_names(const std::vector<Segment>& list) {
  std::set<std::string> out;
  for (const auto& s : list)
    if (const auto* b = s.blank())
      for (const auto* leaf : ui_leaves(b->ui)) out.insert(b->id + "." + *leaf->field());
  return out;
}

void retain_valid_show_conditions(std::vector<Segment>& list, const std::set<std::string>& known) {
  std::erase_if(list, [&](const Segment& s) {
    const auto& cond = s.show_if();
    if (!cond) return false;
    if (known.empty() || !known.contains(cond->field)) return true;
    if (const auto* b = s.blank()) {
      const std::string own = b->id + ".";
      if (cond->field.starts_with(own)) return true;
    }
    const auto k = cond->equals.kind;
    const bool usable = k == Node::Kind::Bool || k == Node::Kind::String || cond->equals.is_number();
    return !usable;
  });
}

}  // namespace pelzan::blanks
