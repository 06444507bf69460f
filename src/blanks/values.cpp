#include "blanks/values.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "text/text.hpp"

namespace pelzan::blanks {

using json::Node;

bool same_json_value(const Node& a, const Node& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case Node::Kind::Null: return true;
    case Node::Kind::Bool: return a.boolean == b.boolean;
    case Node::Kind::Int: return a.integer == b.integer;
    case Node::Kind::UInt: return a.uinteger == b.uinteger;
    case Node::Kind::Float: return a.number == b.number;
    case Node::Kind::String: return a.text == b.text;
    case Node::Kind::Array:
      if (a.items.size() != b.items.size()) return false;
      for (std::size_t i = 0; i < a.items.size(); ++i)
        if (!same_json_value(a.items[i], b.items[i])) return false;
      return true;
    case Node::Kind::Object: {
      // Compared as maps: the last member of each key counts.
      auto keys = [](const Node& n) {
        std::vector<std::string> k;
        for (const auto& [key, v] : n.members) k.push_back(key);
        std::sort(k.begin(), k.end());
        k.erase(std::unique(k.begin(), k.end()), k.end());
        return k;
      };
      const auto ka = keys(a);
      if (ka != keys(b)) return false;
      for (const auto& k : ka)
        if (!same_json_value(*a.find(k), *b.find(k))) return false;
      return true;
    }
  }
  return false;
}

bool same_condition(const std::optional<Cond>& a, const std::optional<Cond>& b) {
  if (!a || !b) return !a && !b;
  return a->field == b->field && same_json_value(a->equals, b->equals);
}

Node string_value(std::string s) {
  Node n;
  n.kind = Node::Kind::String;
  n.text = std::move(s);
  return n;
}

Node number_value(double v) {
  Node n;
  n.kind = Node::Kind::Float;
  n.number = v;
  return n;
}

namespace {

double as_double(const Node& n) {
  switch (n.kind) {
    case Node::Kind::Int: return static_cast<double>(n.integer);
    case Node::Kind::UInt: return static_cast<double>(n.uinteger);
    default: return n.number;
  }
}

}  // namespace

std::string format_blank_number(double x) {
  const double r = std::round(x);
  if (std::fabs(x - r) < 1e-9) {
    std::int64_t i = 0;
    if (std::isnan(r))
      i = 0;
    else if (r >= 9223372036854775807.0)
      i = std::numeric_limits<std::int64_t>::max();
    else if (r <= -9223372036854775808.0)
      i = std::numeric_limits<std::int64_t>::min();
    else
      i = static_cast<std::int64_t>(r);
    return std::to_string(i);
  }
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.2f", x);
  std::string s(buf);
  while (!s.empty() && s.back() == '0') s.pop_back();
  while (!s.empty() && s.back() == '.') s.pop_back();
  // A small negative value rounds to zero: it reads "0", not "-0".
  if (s == "-0" || s.empty()) return "0";
  return s;
}

std::string value_compare_text(const Node& v) {
  switch (v.kind) {
    case Node::Kind::Bool: return v.boolean ? "true" : "false";
    case Node::Kind::Int:
    case Node::Kind::UInt:
    case Node::Kind::Float: return format_blank_number(as_double(v));
    case Node::Kind::String: return std::string(text::trim(v.text));
    default: return {};
  }
}

bool value_matches(const Node& v, const Node& expected) {
  if (v.is_array()) {
    for (const auto& e : v.items)
      if (value_matches(e, expected)) return true;
    return false;
  }
  if (same_json_value(v, expected)) return true;
  const std::string a = value_compare_text(v);
  return !a.empty() && a == value_compare_text(expected);
}

std::string field_value_display(const UiNode* leaf, const Node& v) {
  switch (v.kind) {
    case Node::Kind::Bool: return v.boolean ? "是" : "否";
    case Node::Kind::Int:
    case Node::Kind::UInt:
    case Node::Kind::Float: return format_blank_number(as_double(v));
    case Node::Kind::String: return v.text;
    case Node::Kind::Array: {
      if (const auto* grid = leaf ? leaf->as<Grid2dNode>() : nullptr) {
        const double x = !v.items.empty() && v.items[0].is_number() ? as_double(v.items[0]) : 0.5;
        const double y = v.items.size() > 1 && v.items[1].is_number() ? as_double(v.items[1]) : 0.5;
        std::string out;
        auto add = [&](const std::string& label) {
          if (!out.empty()) out += "\u00B7";
          out += label;
        };
        if (x < 0.4) add(grid->x[0]);
        else if (x > 0.6) add(grid->x[1]);
        if (y < 0.4) add(grid->y[0]);
        else if (y > 0.6) add(grid->y[1]);
        return out.empty() ? "适中" : out;
      }
      std::string out;
      for (const auto& e : v.items) {
        std::string part = field_value_display(nullptr, e);
        if (part.empty()) continue;
        if (!out.empty()) out += "\u3001";
        out += part;
      }
      return out;
    }
    default: return {};
  }
}

BlankValues effective_blank_values(const Blank& blank, const BlankValues* provided) {
  BlankValues out;
  for (const auto* leaf : ui_leaves(blank.ui)) out.insert_or_assign(*leaf->field(), ui_leaf_default_value(*leaf));
  if (provided)
    for (const auto& [k, v] : *provided) {
      if (v.is_null()) continue;
      auto it = out.find(k);
      if (it != out.end()) it->second = v;
    }
  return out;
}

std::string render_template(std::string_view t, const PlaceholderLookup& lookup) {
  std::string out;
  std::size_t i = 0;
  while (true) {
    const std::size_t open = t.find('{', i);
    if (open == std::string_view::npos) {
      out.append(t.substr(i));
      break;
    }
    out.append(t.substr(i, open - i));
    const std::size_t close = t.find('}', open + 1);
    if (close == std::string_view::npos) {
      out.append(t.substr(open));
      break;
    }
    const std::string_view inner = t.substr(open + 1, close - open - 1);
    const std::string_view name = text::trim(inner);
    if (auto value = lookup(name)) {
      out += *value;
    } else if (name.empty() || name.find('{') != std::string_view::npos) {
      out += '{';
      out.append(inner);
      out += '}';
    }
    i = close + 1;
  }
  return out;
}

std::string render_blank_template(const Blank& blank, const BlankValues* provided) {
  const BlankValues values = effective_blank_values(blank, provided);
  const auto leaves = ui_leaves(blank.ui);
  return render_template(blank.template_text, [&](std::string_view name) -> std::optional<std::string> {
    auto it = values.find(std::string(name));
    if (it == values.end()) return std::nullopt;
    const UiNode* owner = nullptr;
    for (const auto* leaf : leaves)
      if (*leaf->field() == name) {
        owner = leaf;
        break;
      }
    return field_value_display(owner, it->second);
  });
}

std::vector<std::string> template_placeholders(std::string_view t) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (true) {
    const std::size_t open = t.find('{', i);
    if (open == std::string_view::npos) break;
    const std::size_t close = t.find('}', open + 1);
    if (close == std::string_view::npos) break;
    const std::string_view inner = t.substr(open + 1, close - open - 1);
    if (!inner.empty() && inner.find('{') == std::string_view::npos && text::count_chars(inner) <= 32)
      out.emplace_back(text::trim(inner));
    i = close + 1;
  }
  return out;
}

std::string render_segments_text(const std::vector<Segment>& segments, const AnswerValues* values) {
  auto provided_for = [&](const Blank& b) -> const BlankValues* {
    if (!values) return nullptr;
    auto it = values->find(b.id);
    return it == values->end() ? nullptr : &it->second;
  };
  std::map<std::string, Node> conditions;
  for (const auto& s : segments)
    if (const auto* b = s.blank())
      for (auto& [field, value] : effective_blank_values(*b, provided_for(*b)))
        conditions.insert_or_assign(b->id + "." + field, std::move(value));
  std::string out;
  for (const auto& s : segments) {
    if (const auto& cond = s.show_if()) {
      auto it = conditions.find(cond->field);
      if (it == conditions.end() || !value_matches(it->second, cond->equals)) continue;
    }
    if (const auto* t = s.text())
      out += t->text;
    else
      out += render_blank_template(*s.blank(), provided_for(*s.blank()));
  }
  return out;
}

}  // namespace pelzan::blanks
