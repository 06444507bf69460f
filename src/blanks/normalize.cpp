#include "blanks/normalize.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "blanks/values.hpp"
#include "text/text.hpp"

namespace pelzan::blanks {

using json::Node;

std::uint8_t parse_blanks_mode(std::string_view word) {
  const std::string w = text::ascii_lower(word);
  if (w == "off") return kModeOff;
  if (w == "fix") return kModeFix;
  if (w == "compact") return kModeCompact;
  if (w == "full") return kModeFull;
  return kModeUnknown;
}

std::string_view blanks_mode_name(std::uint8_t mode) {
  switch (mode) {
    case kModeOff: return "off";
    case kModeFix: return "fix";
    case kModeCompact: return "compact";
    case kModeFull: return "full";
    default: return "unknown";
  }
}

namespace {

bool is_narrow(std::uint8_t mode) { return mode == kModeFix || mode == kModeCompact; }

std::string trimmed(std::string_view s) { return std::string(text::trim(s)); }

// Trimmed, empty ones and repeats dropped, first occurrences in order.
std::vector<std::string> clean_options(const std::vector<std::string>& options) {
  std::vector<std::string> out;
  for (const auto& o : options) {
    std::string t = trimmed(o);
    if (t.empty() || std::find(out.begin(), out.end(), t) != out.end()) continue;
    out.push_back(std::move(t));
  }
  return out;
}

bool contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

double round6(double v) { return std::round(v * 1000000.0) / 1000000.0; }

// Step, default and unit of a range whose bounds are usable.
void repair_range(RangeFields& r, bool slider) {
  const double range = r.max - r.min;
  if (!(std::isfinite(r.step) && r.step > 0 && r.step <= range))
    r.step = slider ? std::max(range / 10.0, std::numeric_limits<double>::epsilon()) : std::min(range, 1.0);
  double value = std::isfinite(r.default_value) ? std::clamp(r.default_value, r.min, r.max) : r.min;
  value = std::round((value - r.min) / r.step) * r.step + r.min;
  r.default_value = round6(std::clamp(value, r.min, r.max));
  if (r.unit) {
    *r.unit = trimmed(*r.unit);
    if (r.unit->empty()) r.unit.reset();
  }
}

// A calendar date "Y-M-D" with decimal numbers that exists.
std::optional<std::array<int, 3>> parse_date(std::string_view s) {
  std::array<int, 3> parts{};
  std::size_t i = 0;
  for (int k = 0; k < 3; ++k) {
    if (k > 0) {
      if (i >= s.size() || s[i] != '-') return std::nullopt;
      ++i;
    }
    const std::size_t start = i;
    long v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 9) v = v * 10 + (s[i++] - '0');
    const std::size_t digits = i - start;
    if (digits == 0 || (k == 0 && digits > 4) || (k > 0 && digits > 2)) return std::nullopt;
    parts[static_cast<std::size_t>(k)] = static_cast<int>(v);
  }
  if (i != s.size()) return std::nullopt;
  const int y = parts[0], m = parts[1], d = parts[2];
  if (m < 1 || m > 12 || d < 1) return std::nullopt;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  const int days = m == 2 && leap ? 29 : kDays[m - 1];
  if (d > days) return std::nullopt;
  return parts;
}

bool valid_iso(std::string_view iso) {
  const auto slash = iso.find('/');
  if (slash == std::string_view::npos) return parse_date(iso).has_value();
  auto from = parse_date(text::trim(iso.substr(0, slash)));
  auto to = parse_date(text::trim(iso.substr(slash + 1)));
  return from && to && *from <= *to;
}

}  // namespace

std::optional<UiNode> build_choice_node(std::string field, std::vector<std::string> options, std::string default_value) {
  std::vector<std::string> opts = clean_options(options);
  std::string def = trimmed(default_value);
  if (!def.empty() && !contains(opts, def)) opts.insert(opts.begin(), def);
  if (opts.size() > 6) opts.resize(6);
  if (opts.size() < 2) return std::nullopt;
  if (!contains(opts, def)) def = opts.front();
  return UiNode(ChoiceNode{std::move(field), std::move(opts), std::move(def)});
}

std::optional<UiNode> normalize_ui_leaf(UiNode leaf, UiNormalizeState& state) {
  if (state.leaf_count >= 4 || !leaf.is_leaf()) return std::nullopt;
  std::string name = trimmed(*leaf.field());
  if (name.empty()) name = "f" + std::to_string(++state.name_counter);
  if (state.kept_fields.contains(name)) return std::nullopt;
  const bool narrow = is_narrow(state.mode);

  std::optional<UiNode> repaired;
  switch (leaf.kind()) {
    case UiKind::Choice: {
      auto& c = *leaf.as<ChoiceNode>();
      repaired = build_choice_node(name, std::move(c.options), std::move(c.default_value));
      break;
    }
    case UiKind::Chips: {
      auto& c = *leaf.as<ChipsNode>();
      std::string first = c.default_value.empty() ? std::string() : c.default_value.front();
      if (narrow) {
        repaired = build_choice_node(name, std::move(c.options), std::move(first));
        break;
      }
      std::vector<std::string> opts = clean_options(c.options);
      if (opts.size() > 8) opts.resize(8);
      if (opts.size() < 2) {
        repaired = build_choice_node(name, std::move(opts), std::move(first));
        break;
      }
      if (c.max) c.max = *c.max == 0 ? 1u : std::min<std::uint32_t>(*c.max, static_cast<std::uint32_t>(opts.size()));
      std::vector<std::string> defs;
      for (auto& d : clean_options(c.default_value))
        if (contains(opts, d)) defs.push_back(std::move(d));
      if (c.max && defs.size() > *c.max) defs.resize(*c.max);
      c.options = std::move(opts);
      c.default_value = std::move(defs);
      repaired = std::move(leaf);
      break;
    }
    case UiKind::Slider:
    case UiKind::Stepper: {
      if (narrow) break;
      const bool slider = leaf.kind() == UiKind::Slider;
      RangeFields& r = slider ? static_cast<RangeFields&>(*leaf.as<SliderNode>())
                              : static_cast<RangeFields&>(*leaf.as<StepperNode>());
      if (!std::isfinite(r.min) || !std::isfinite(r.max) || !(r.max > r.min)) break;
      repair_range(r, slider);
      repaired = std::move(leaf);
      break;
    }
    case UiKind::Grid2d: {
      if (narrow) break;
      auto& g = *leaf.as<Grid2dNode>();
      bool empty_label = false;
      for (auto* labels : {&g.x, &g.y})
        for (auto& l : *labels) {
          l = trimmed(l);
          empty_label = empty_label || l.empty();
        }
      if (empty_label) break;
      for (auto& v : g.default_value) v = std::isfinite(v) ? std::clamp(v, 0.0, 1.0) : 0.5;
      repaired = std::move(leaf);
      break;
    }
    case UiKind::Date: {
      auto& d = *leaf.as<DateNode>();
      d.default_value = trimmed(d.default_value);
      if (d.iso) {
        *d.iso = trimmed(*d.iso);
        if (d.iso->empty() || !valid_iso(*d.iso)) d.iso.reset();
      }
      if (d.default_value.empty() || narrow) break;
      d.range = d.range || (d.iso && d.iso->find('/') != std::string::npos);
      repaired = std::move(leaf);
      break;
    }
    case UiKind::Respeak: {
      auto& r = *leaf.as<RespeakNode>();
      r.hint = trimmed(r.hint);
      if (r.hint.empty()) r.hint = "再说一遍";
      r.default_value = trimmed(r.default_value);
      repaired = std::move(leaf);
      break;
    }
    case UiKind::Text: {
      auto& t = *leaf.as<TextNode>();
      t.default_value = trimmed(t.default_value);
      if (t.hint) {
        *t.hint = std::string(text::take_chars(text::trim(*t.hint), 24));
        if (t.hint->empty()) t.hint.reset();
      }
      repaired = std::move(leaf);
      break;
    }
    case UiKind::Group:
    case UiKind::When: break;
  }
  if (!repaired) return std::nullopt;
  ++state.leaf_count;
  state.kept_fields.insert(name);
  *repaired->field() = std::move(name);
  return repaired;
}

std::optional<UiNode> normalize_ui_node(UiNode node, std::size_t depth, UiNormalizeState& state) {
  if (depth >= 4) return std::nullopt;
  if (auto* g = node.as<GroupNode>()) {
    std::vector<UiNode> kept;
    for (auto& c : g->children)
      if (auto n = normalize_ui_node(std::move(c), depth + 1, state)) kept.push_back(std::move(*n));
    if (kept.empty()) return std::nullopt;
    g->children = std::move(kept);
    if (g->title) {
      *g->title = trimmed(*g->title);
      if (g->title->empty()) g->title.reset();
    }
    return node;
  }
  if (auto* w = node.as<WhenNode>()) {
    auto child = normalize_ui_node(std::move(*w->child), depth + 1, state);
    if (!child) return std::nullopt;
    w->child = std::move(*child);
    w->field = trimmed(w->field);
    return node;
  }
  return normalize_ui_leaf(std::move(node), state);
}

std::optional<UiNode> prune_when_nodes(UiNode node, const UiNormalizeState& state) {
  if (auto* g = node.as<GroupNode>()) {
    std::vector<UiNode> kept;
    for (auto& c : g->children)
      if (auto n = prune_when_nodes(std::move(c), state)) kept.push_back(std::move(*n));
    if (kept.empty()) return std::nullopt;
    g->children = std::move(kept);
    return node;
  }
  if (auto* w = node.as<WhenNode>()) {
    const auto k = w->equals.kind;
    const bool usable = k == Node::Kind::Bool || k == Node::Kind::String || w->equals.is_number();
    if (!usable || !state.kept_fields.contains(w->field)) return std::nullopt;
    auto child = prune_when_nodes(std::move(*w->child), state);
    if (!child) return std::nullopt;
    w->child = std::move(*child);
    return node;
  }
  return node;
}

std::optional<UiNode> normalize_ui_tree(const UiNode& tree, std::uint8_t mode) {
  UiNormalizeState state;
  state.mode = mode;
  auto n = normalize_ui_node(tree, 1, state);
  if (!n) return std::nullopt;
  return prune_when_nodes(std::move(*n), state);
}

namespace {

// The template rendered at the defaults; when empty, the display text of the first leaf's
// default (nothing without leaves).
std::string blank_default_text(const Blank& b) {
  std::string t = render_blank_template(b, nullptr);
  if (!t.empty()) return t;
  const auto leaves = ui_leaves(b.ui);
  if (leaves.empty()) return {};
  return field_value_display(leaves.front(), ui_leaf_default_value(*leaves.front()));
}

bool has_kind(const std::vector<const UiNode*>& leaves, std::initializer_list<UiKind> kinds) {
  for (const auto* l : leaves)
    for (UiKind k : kinds)
      if (l->kind() == k) return true;
  return false;
}

std::string settle_type(const std::optional<std::string>& given, const std::vector<const UiNode*>& leaves) {
  if (given) {
    const std::string t = text::ascii_lower(text::trim(*given));
    using K = UiKind;
    if (t == "date" && has_kind(leaves, {K::Date})) return t;
    if (t == "text" && has_kind(leaves, {K::Text})) return t;
    if (t == "number" && has_kind(leaves, {K::Text, K::Slider, K::Stepper, K::Choice})) return t;
    if (t == "person" && has_kind(leaves, {K::Choice, K::Text, K::Respeak})) return t;
    if (t == "choice" && !has_kind(leaves, {K::Slider, K::Stepper, K::Date})) return t;
  }
  switch (leaves.front()->kind()) {
    case UiKind::Slider:
    case UiKind::Stepper: return "number";
    case UiKind::Date: return "date";
    case UiKind::Text: return "text";
    default: return "choice";
  }
}

void erase_all(std::string& s, const std::string& what) {
  for (std::size_t at = s.find(what); at != std::string::npos; at = s.find(what, at)) s.erase(at, what.size());
}

}  // namespace

std::expected<std::vector<Segment>, std::string> normalize_blank_segments(std::vector<Segment> segments,
                                                                          std::uint8_t mode) {
  std::vector<Segment> out;
  out.reserve(segments.size());
  std::size_t kept = 0;
  std::set<std::string> ids;
  std::size_t id_counter = 0;

  for (auto& seg : segments) {
    if (!seg.is_blank()) {
      out.push_back(std::move(seg));
      continue;
    }
    auto& bs = std::get<BlankSegment>(seg.value);
    Blank& b = bs.blank;
    auto become_text = [&](std::string text) { out.push_back(Segment::of_text(std::move(text), std::move(bs.show_if))); };

    if (kept >= 3) {
      // Past the last blank place: the template at its defaults. A correction whose template
      // renders empty still stands for the heard word, so it keeps its first leaf's default.
      std::string t = render_blank_template(b, nullptr);
      if (t.empty() && b.kind == BlankKind::Fix) t = blank_default_text(b);
      become_text(std::move(t));
      continue;
    }
    const std::string default_text = blank_default_text(b);
    const bool admitted = mode == kModeFull || (is_narrow(mode) && b.kind == BlankKind::Fix);
    if (!admitted) {
      become_text(default_text);
      continue;
    }
    UiNormalizeState state;
    state.mode = mode;
    auto tree = normalize_ui_node(b.ui, 1, state);
    if (tree) tree = prune_when_nodes(std::move(*tree), state);
    if (!tree) {
      become_text(default_text);
      continue;
    }
    const std::set<std::string> fields = collect_field_names(*tree);
    if (fields.empty()) {
      become_text(default_text);
      continue;
    }
    const auto leaves = ui_leaves(*tree);
    const UiNode& first = *leaves.front();
    const std::size_t depth = ui_tree_depth(*tree);

    // Template.
    std::string t = b.template_text;
    auto placeholders = template_placeholders(t);
    if (ui_tree_depth(b.ui) == 1 && fields.size() == 1 && placeholders.size() == 1 &&
        text::trim(t) == "{" + placeholders.front() + "}") {
      t = "{" + *fields.begin() + "}";
      placeholders = template_placeholders(t);
    }
    if (!placeholders.empty()) {
      const bool all_known =
          std::all_of(placeholders.begin(), placeholders.end(), [&](const std::string& p) { return fields.contains(p); });
      if (!all_known) {
        become_text(default_text);
        continue;
      }
    } else {
      const bool empty = text::is_blank(t);
      if (empty && mode == kModeFull && b.kind == BlankKind::Choose) {
        t.clear();
      } else {
        const UiKind k = first.kind();
        const bool by_leaf = empty || depth == 1;
        if (by_leaf && (k == UiKind::Choice || k == UiKind::Respeak || k == UiKind::Date || k == UiKind::Text)) {
          t = "{" + *first.field() + "}";
        } else if (by_leaf && k == UiKind::Stepper) {
          t = "{" + *first.field() + "}" + first.as<StepperNode>()->unit.value_or("");
        } else if (empty) {
          t = "{" + *first.field() + "}";
        }
      }
    }

    // Label.
    std::string label(text::take_chars(text::trim(b.label), 24));
    if (label.empty()) label = "确认一下";

    // Grid placeholders are taken out of the text: the grid's value is carried by a rewrite.
    const bool has_grid = has_kind(leaves, {UiKind::Grid2d});
    if (has_grid) {
      for (const auto* l : leaves)
        if (l->kind() == UiKind::Grid2d) erase_all(t, "{" + *l->field() + "}");
      if (template_placeholders(t).empty()) t.clear();
    }

    const bool rewrite = mode == kModeFull && (has_grid || (b.kind == BlankKind::Choose && b.rewrite));
    std::string type = settle_type(b.type, leaves);
    const bool unsure = b.unsure && b.kind == BlankKind::Fix &&
                        (first.kind() == UiKind::Choice || first.kind() == UiKind::Respeak ||
                         first.kind() == UiKind::Text);

    std::string id = trimmed(b.id);
    if (id.empty() || id.find('.') != std::string::npos || ids.contains(id)) {
      do {
        id = "b" + std::to_string(++id_counter);
      } while (ids.contains(id));
    }
    ids.insert(id);

    Blank nb;
    nb.id = std::move(id);
    nb.label = std::move(label);
    nb.kind = b.kind;
    nb.ui = std::move(*tree);
    nb.template_text = std::move(t);
    nb.rewrite = rewrite;
    nb.type = std::move(type);
    nb.unsure = unsure;
    out.push_back(Segment::of_blank(std::move(nb), std::move(bs.show_if)));
    ++kept;
  }

  retain_valid_show_conditions(out, qualified_field_names(out));

  std::vector<Segment> joined;
  joined.reserve(out.size());
  for (auto& seg : out) {
    if (auto* t = seg.text()) {
      if (!joined.empty() && joined.back().text() && same_condition(joined.back().show_if(), t->show_if)) {
        joined.back().text()->text += t->text;
        continue;
      }
      if (t->text.empty()) continue;
    }
    joined.push_back(std::move(seg));
  }

  if (joined.empty() || text::is_blank(render_segments_text(joined, nullptr))) return std::unexpected("empty");
  return joined;
}

std::string spoken_form(std::string_view s) { return text::lower(text::remove_white_space(s)); }

bool spoken_text_contains(std::string_view spoken, std::string_view candidate) {
  const std::string c = spoken_form(candidate);
  return !c.empty() && spoken.find(c) != std::string_view::npos;
}

Segment align_choice_defaults(Segment segment, std::string_view spoken) {
  Blank* b = segment.blank();
  if (!b || !b->unsure) return segment;
  auto* choice = b->ui.as<ChoiceNode>();
  if (!choice || spoken_text_contains(spoken, choice->default_value)) return segment;
  for (std::size_t i = 0; i < choice->options.size(); ++i) {
    if (!spoken_text_contains(spoken, choice->options[i])) continue;
    std::string heard = std::move(choice->options[i]);
    choice->options.erase(choice->options.begin() + static_cast<std::ptrdiff_t>(i));
    choice->options.insert(choice->options.begin(), heard);
    choice->default_value = std::move(heard);
    break;
  }
  return segment;
}

void align_blank_choices(std::vector<Segment>& segments, std::string_view dictated) {
  const std::string spoken = spoken_form(dictated);
  for (auto& s : segments) s = align_choice_defaults(std::move(s), spoken);
}

std::vector<std::string> blank_control_summaries(const std::vector<Segment>& segments) {
  std::vector<std::string> out;
  for (const auto& s : segments) {
    const Blank* b = s.blank();
    if (!b) continue;
    std::string line = b->id + ":";
    bool first = true;
    for (const auto* leaf : ui_leaves(b->ui)) {
      if (!first) line += "+";
      line += ui_kind_word(leaf->kind());
      first = false;
    }
    out.push_back(std::move(line));
  }
  return out;
}

std::optional<std::string> string_member(const Node& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  const Node* m = object.find(key);
  if (!m || !m->is_string()) return std::nullopt;
  return m->text;
}

}  // namespace pelzan::blanks
