#include "blanks/parse.hpp"

#include <algorithm>
#include <map>

#include "blanks/normalize.hpp"
#include "blanks/values.hpp"
#include "text/text.hpp"

namespace pelzan::blanks {

using json::Node;

namespace {

constexpr std::string_view kFence = "```";

const Node* member(const Node& n, std::string_view key) { return n.is_object() ? n.find(key) : nullptr; }

bool is_true(const Node* n) { return n && n->kind == Node::Kind::Bool && n->boolean; }

// The value as a parsed JSON value holds it: one member per key (the last one given), keys in
// byte order.
Node as_parsed_value(Node n) {
  if (n.is_array()) {
    for (auto& e : n.items) e = as_parsed_value(std::move(e));
  } else if (n.is_object()) {
    std::map<std::string, Node> members;
    for (auto& [k, v] : n.members) members.insert_or_assign(k, as_parsed_value(std::move(v)));
    n.members.clear();
    for (auto& [k, v] : members) n.members.emplace_back(k, std::move(v));
  }
  return n;
}

std::optional<Node> parse_object(std::string_view text) {
  auto n = json::parse_text(text);
  if (!n || !n->is_object()) return std::nullopt;
  return as_parsed_value(std::move(*n));
}

std::string string_or_empty(const Node& n, std::string_view key) { return string_member(n, key).value_or(""); }

std::vector<Segment> read_compact(const Node& o) {
  std::vector<Segment> list;
  list.push_back(Segment::of_text(member(o, "t")->text));
  const Node* notes = member(o, "n");
  if (!notes || !notes->is_array()) return list;
  std::size_t counter = 0;
  const std::size_t take = std::min<std::size_t>(notes->items.size(), 2);
  for (std::size_t e = 0; e < take; ++e) {
    const Node& entry = notes->items[e];
    auto w_raw = string_member(entry, "w");
    if (!w_raw) continue;
    const std::string w(text::trim(*w_raw));
    if (w.empty()) continue;
    std::vector<std::string> raw{w};
    if (const Node* c = member(entry, "c"); c && c->is_array())
      for (const auto& item : c->items)
        if (item.is_string()) raw.push_back(item.text);
    std::vector<std::string> options = clean_option_list(raw);
    if (options.size() > 4) options.resize(4);

    std::size_t at = list.size();
    std::string matched;
    for (std::size_t i = 0; i < list.size() && at == list.size(); ++i) {
      const TextSegment* t = list[i].text();
      if (!t || t->show_if) continue;
      if (t->text.find(w) != std::string::npos) {
        matched = w;
        at = i;
        break;
      }
      for (const auto& o2 : options)
        if (t->text.find(o2) != std::string::npos) {
          matched = o2;
          at = i;
          break;
        }
    }
    if (at == list.size()) continue;

    ++counter;
    Blank b;
    b.id = "b" + std::to_string(counter);
    b.label = "哪位？";
    b.kind = BlankKind::Fix;
    b.template_text = "{who}";
    b.type = "person";
    b.unsure = true;
    std::vector<std::string> control{matched};
    control.insert(control.end(), options.begin(), options.end());
    control = clean_option_list(control);
    if (control.size() > 4) control.resize(4);
    if (control.size() >= 2)
      b.ui = ChoiceNode{"who", std::move(control), matched};
    else
      b.ui = TextNode{"who", matched, std::nullopt};

    const std::string whole = list[at].text()->text;
    const std::size_t pos = whole.find(matched);
    std::vector<Segment> replacement;
    if (pos > 0) replacement.push_back(Segment::of_text(whole.substr(0, pos)));
    replacement.push_back(Segment::of_blank(std::move(b)));
    if (pos + matched.size() < whole.size()) replacement.push_back(Segment::of_text(whole.substr(pos + matched.size())));
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(at));
    list.insert(list.begin() + static_cast<std::ptrdiff_t>(at), std::make_move_iterator(replacement.begin()),
                std::make_move_iterator(replacement.end()));
  }
  return list;
}

// One entry of `segments`: a segment, nothing (dropped), or the failure "unrecoverable_blank".
std::expected<std::optional<Segment>, std::string> read_entry(const Node& e) {
  std::optional<Cond> cond;
  if (const Node* s = member(e, "showIf"); s && !s->is_null()) {
    auto c = deserialize_cond(*s);
    cond = c ? std::move(*c) : invalid_condition();
  }
  if (const Node* t = member(e, "text"); t && t->is_string()) return Segment::of_text(t->text, std::move(cond));
  const Node* b = member(e, "blank");
  if (!b) return std::optional<Segment>{};
  if (auto exact = deserialize_blank(*b)) return Segment::of_blank(std::move(*exact), std::move(cond));

  const Node* ui = member(*b, "ui");
  std::optional<UiNode> tree = ui ? read_ui_node_lenient(*ui) : std::nullopt;
  const Node* kind = member(*b, "kind");
  const BlankKind k = kind && kind->is_string() && kind->text == "choose" ? BlankKind::Choose : BlankKind::Fix;
  if (tree) {
    Blank blank;
    blank.id = string_or_empty(*b, "id");
    blank.label = string_or_empty(*b, "label");
    blank.template_text = string_or_empty(*b, "template");
    blank.kind = k;
    blank.ui = std::move(*tree);
    blank.rewrite = is_true(member(*b, "rewrite"));
    blank.unsure = is_true(member(*b, "unsure"));
    blank.type = string_member(*b, "type");
    return Segment::of_blank(std::move(blank), std::move(cond));
  }
  const std::string tmpl = string_or_empty(*b, "template");
  const std::optional<std::string> fallback = ui ? find_ui_default_text(*ui) : std::nullopt;
  std::string rendered = render_template(tmpl, [&](std::string_view) { return fallback; });
  if (rendered.empty()) return std::unexpected("unrecoverable_blank");
  return Segment::of_text(std::move(rendered), std::move(cond));
}

}  // namespace

Cond invalid_condition() { return Cond{std::string("\0invalid", 8), Node{}}; }

std::vector<std::string> clean_option_list(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  for (const auto& entry : list) {
    std::string t(text::trim(entry));
    if (t.empty() || std::find(out.begin(), out.end(), t) != out.end()) continue;
    out.push_back(std::move(t));
  }
  return out;
}

std::optional<std::string> find_ui_default_text(const Node& v) {
  if (auto d = string_member(v, "default")) return d;
  if (const Node* c = member(v, "child"))
    if (auto d = find_ui_default_text(*c)) return d;
  if (const Node* cs = member(v, "children"); cs && cs->is_array())
    for (const auto& c : cs->items)
      if (auto d = find_ui_default_text(c)) return d;
  return std::nullopt;
}

std::vector<UiNode> read_ui_node_list(const std::vector<Node>& values) {
  std::vector<UiNode> out;
  for (const auto& v : values)
    if (auto n = read_ui_node_lenient(v)) out.push_back(std::move(*n));
  return out;
}

std::optional<UiNode> read_ui_node_lenient(const Node& v) {
  if (auto exact = deserialize_ui_node(v)) return std::move(*exact);
  const std::string type = string_member(v, "type").value_or("");
  const bool has_type = string_member(v, "type").has_value();
  if (has_type && type == "when") {
    const Node* child = member(v, "child");
    if (!child) return std::nullopt;
    auto c = read_ui_node_lenient(*child);
    if (!c) return std::nullopt;
    const Node* eq = member(v, "equals");
    return UiNode(WhenNode{string_or_empty(v, "field"), eq ? *eq : Node{}, std::move(*c)});
  }
  if (has_type && type == "text")
    return UiNode(TextNode{string_or_empty(v, "field"), string_or_empty(v, "default"), string_member(v, "hint")});
  if (has_type && type == "date")
    return UiNode(DateNode{string_or_empty(v, "field"), string_or_empty(v, "default"), string_member(v, "iso"),
                           is_true(member(v, "range"))});
  if (has_type && type == "respeak")
    return UiNode(RespeakNode{string_or_empty(v, "field"), string_or_empty(v, "hint"), string_or_empty(v, "default")});
  if (has_type && type == "group") {
    GroupNode g;
    if (const Node* cs = member(v, "children"); cs && cs->is_array()) g.children = read_ui_node_list(cs->items);
    const Node* layout = member(v, "layout");
    g.layout = layout && layout->is_string() && layout->text == "row" ? Layout::Row : Layout::Column;
    g.title = string_member(v, "title");
    return UiNode(std::move(g));
  }
  // Everything else survives only as a single choice.
  auto as_text = [](const Node& n) -> std::optional<std::string> {
    if (n.is_string()) return n.text;
    if (n.is_number()) return value_compare_text(n);
    return std::nullopt;
  };
  std::vector<std::string> options;
  if (const Node* os = member(v, "options"); os && os->is_array())
    for (const auto& o : os->items)
      if (auto t = as_text(o)) options.push_back(std::move(*t));
  if (options.size() < 2) return std::nullopt;
  std::string def;
  if (const Node* d = member(v, "default")) {
    if (d->is_string() || d->is_number())
      def = *as_text(*d);
    else if (d->is_array() && !d->items.empty() && d->items.front().is_string())
      def = d->items.front().text;
  }
  if (def.empty()) def = options.front();
  return UiNode(ChoiceNode{string_or_empty(v, "field"), std::move(options), std::move(def)});
}

std::expected<std::vector<Segment>, std::string> parse_blanks_response(std::string_view answer, std::uint8_t mode) {
  std::string_view a = text::trim(answer);
  if (a.size() >= 7 && a.starts_with(kFence) && (a.substr(3, 4) == "json" || a.substr(3, 4) == "JSON"))
    a = text::trim(a.substr(7));
  else if (a.size() >= 3 && a.starts_with(kFence))
    a = text::trim(a.substr(3));
  if (a.size() >= 3 && a.ends_with(kFence)) a = text::trim(a.substr(0, a.size() - 3));

  std::optional<Node> o = parse_object(a);
  if (!o) {
    const std::size_t open = a.find('{');
    const std::size_t close = a.rfind('}');
    if (open == std::string_view::npos || close == std::string_view::npos || close <= open)
      return std::unexpected("bad_json");
    o = parse_object(a.substr(open, close - open + 1));
    if (!o) return std::unexpected("bad_json");
  }

  std::vector<Segment> segments;
  const Node* segs = o->find("segments");
  const Node* t = o->find("t");
  if (!segs && t && t->is_string()) {
    segments = read_compact(*o);
  } else {
    if (!segs || !segs->is_array()) return std::unexpected("no_segments");
    for (const auto& e : segs->items) {
      auto s = read_entry(e);
      if (!s) return std::unexpected(s.error());
      if (*s) segments.push_back(std::move(**s));
    }
  }
  return resolve_blanks(std::move(segments), mode);
}

}  // namespace pelzan::blanks
