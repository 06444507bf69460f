#include "wayland/sway_messages.hpp"

#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <map>

#include <nlohmann/json.hpp>

namespace pelzan::platform::wayland::sway {
namespace {

using json = nlohmann::json;

// Parses without exceptions; a discarded value for what is not JSON.
json parse(std::string_view payload) { return json::parse(payload.begin(), payload.end(), nullptr, false); }

// The member `key` of an object when it is a string.
const std::string* string_member(const json& j, const char* key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

bool true_member(const json& j, const char* key) {
  if (!j.is_object()) return false;
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

const json* member(const json& j, const char* key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::optional<int> to_int(std::string_view s) {
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// sway's modifier names, each with the one name used here; their order in a normal form.
constexpr std::array<std::pair<const char*, const char*>, 14> kModifiers{{
    {"ctrl", "Ctrl"}, {"control", "Ctrl"}, {"shift", "Shift"}, {"mod1", "Mod1"}, {"alt", "Mod1"},
    {"mod4", "Mod4"}, {"super", "Mod4"}, {"mod2", "Mod2"}, {"mod3", "Mod3"}, {"mod5", "Mod5"},
    {"lock", "Lock"}, {"caps", "Lock"}, {"group1", "Group1"}, {"group2", "Group2"},
}};
constexpr std::array<const char*, 10> kModifierOrder{"Ctrl", "Shift", "Mod1", "Mod4", "Mod2", "Mod3", "Mod5", "Lock", "Group1", "Group2"};

std::optional<std::string> modifier_name(std::string_view part) {
  const std::string l = lower(part);
  for (const auto& [name, normal] : kModifiers)
    if (l == name) return std::string(normal);
  return std::nullopt;
}

std::string key_name(std::string_view key, bool code) {
  if (code) return "code:" + std::string(key);
  const std::string k(key);
  xkb_keysym_t sym = xkb_keysym_from_name(k.c_str(), XKB_KEYSYM_NO_FLAGS);
  if (sym == XKB_KEY_NoSymbol) sym = xkb_keysym_from_name(k.c_str(), XKB_KEYSYM_CASE_INSENSITIVE);
  char name[64];
  if (sym != XKB_KEY_NoSymbol && xkb_keysym_get_name(sym, name, sizeof name) > 0) return name;
  return lower(key);
}

std::string normal_form(std::string_view combo, bool code) {
  std::vector<std::string> mods;
  std::string key;
  std::size_t start = 0;
  while (start <= combo.size()) {
    std::size_t plus = combo.find('+', start);
    // A trailing "+" is the plus key itself ("Ctrl++").
    if (plus == start && plus + 1 == combo.size()) plus = std::string_view::npos;
    const std::string_view part = combo.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start);
    if (plus == std::string_view::npos) {
      key = key_name(part, code);
      break;
    }
    if (auto m = modifier_name(part)) mods.push_back(*m);
    else mods.push_back(std::string(part));
    start = plus + 1;
  }
  auto rank = [](const std::string& m) {
    auto it = std::find(kModifierOrder.begin(), kModifierOrder.end(), m);
    return static_cast<std::size_t>(it - kModifierOrder.begin());
  };
  std::sort(mods.begin(), mods.end(), [&](const std::string& a, const std::string& b) {
    return rank(a) != rank(b) ? rank(a) < rank(b) : a < b;
  });
  mods.erase(std::unique(mods.begin(), mods.end()), mods.end());
  std::string out;
  for (const auto& m : mods) out += m + "+";
  return out + key;
}

// The words of a configuration line: runs of non-blanks, quotes kept together and taken off.
std::vector<std::string> words(std::string_view line) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    if (i >= line.size()) break;
    std::string w;
    char quote = 0;
    for (; i < line.size(); ++i) {
      const char c = line[i];
      if (quote) {
        if (c == quote) quote = 0;
        else w += c;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (std::isspace(static_cast<unsigned char>(c))) {
        break;
      } else {
        w += c;
      }
    }
    out.push_back(std::move(w));
  }
  return out;
}

// The variables of `set`, with their names longest first (the order sway puts them in) and
// their size in all, both kept as they change.
class Variables {
 public:
  // Sets `name`, unless that passes kVariableLimit or kVariablesSizeLimit.
  bool set(const std::string& name, std::string value) {
    auto it = vars_.find(name);
    const std::size_t before = it == vars_.end() ? 0 : name.size() + it->second.size();
    if (it == vars_.end() && vars_.size() >= kVariableLimit) return false;
    if (size_ - before + name.size() + value.size() > kVariablesSizeLimit) return false;
    size_ = size_ - before + name.size() + value.size();
    if (it != vars_.end()) {
      it->second = std::move(value);
      return true;
    }
    auto made = vars_.emplace(name, std::move(value)).first;
    order_.insert(std::upper_bound(order_.begin(), order_.end(), &*made,
                                   [](auto* a, auto* b) { return a->first.size() > b->first.size(); }),
                  &*made);
    return true;
  }
  bool full(const std::string& name) const { return !vars_.contains(name) && vars_.size() >= kVariableLimit; }
  const std::vector<const std::pair<const std::string, std::string>*>& order() const { return order_; }

 private:
  std::map<std::string, std::string> vars_;
  std::vector<const std::pair<const std::string, std::string>*> order_;
  std::size_t size_ = 0;
};

// The variables of `set` put in, the longest name first (as sway does); nothing when the line
// would grow past kExpandedLimit.
std::optional<std::string> expand(std::string line, const Variables& vars) {
  const auto& order = vars.order();
  for (std::size_t pos = line.find('$'); pos != std::string::npos; pos = line.find('$', pos + 1)) {
    for (auto* v : order) {
      if (line.compare(pos, v->first.size(), v->first) == 0) {
        if (line.size() - v->first.size() + v->second.size() > kExpandedLimit) return std::nullopt;
        line.replace(pos, v->first.size(), v->second);
        break;
      }
    }
  }
  return line;
}

}  // namespace

std::expected<void, std::string> read_command_result(std::string_view payload) {
  const json j = parse(payload);
  if (!j.is_array() || j.empty()) return std::unexpected(std::string("sway answered something that is not a command result"));
  for (const auto& r : j) {
    if (true_member(r, "success")) continue;
    if (const std::string* error = string_member(r, "error")) return std::unexpected(*error);
    return std::unexpected(std::string("sway refused the command"));
  }
  return {};
}

bool read_subscribed(std::string_view payload) { return true_member(parse(payload), "success"); }

std::optional<BindingEvent> read_binding_event(std::string_view payload) {
  const json j = parse(payload);
  const json* binding = member(j, "binding");
  if (!binding || !binding->is_object()) return std::nullopt;
  const std::string* command = string_member(*binding, "command");
  if (!command) return std::nullopt;
  BindingEvent e;
  e.command = *command;
  if (const std::string* symbol = string_member(*binding, "symbol")) e.symbol = *symbol;
  if (const json* mask = member(*binding, "event_state_mask"); mask && mask->is_array())
    for (const auto& m : *mask)
      if (m.is_string() && !m.get_ref<const std::string&>().empty()) e.modifiers.push_back(m.get<std::string>());
  return e;
}

std::optional<WindowEvent> read_window_event(std::string_view payload) {
  const json j = parse(payload);
  const std::string* change = string_member(j, "change");
  if (!change) return std::nullopt;
  WindowEvent e;
  e.change = *change;
  if (const json* c = member(j, "container"))
    if (const json* w = member(*c, "window"); w && w->is_number_unsigned()) e.x11_window = w->get<std::uint64_t>();
  return e;
}

std::optional<std::string> read_change(std::string_view payload) {
  const json j = parse(payload);
  const std::string* change = string_member(j, "change");
  return change ? std::optional<std::string>(*change) : std::nullopt;
}

std::optional<std::string> read_mode_name(std::string_view payload) {
  const json j = parse(payload);
  const std::string* name = string_member(j, "name");
  return name ? std::optional<std::string>(*name) : std::nullopt;
}

std::optional<std::uint32_t> read_focused_pid(std::string_view payload) {
  const json tree = parse(payload);
  // Depth first, with a stack of its own: a deep tree cannot run the thread out of stack.
  std::vector<std::pair<const json*, int>> stack{{&tree, 0}};
  while (!stack.empty()) {
    auto [node, depth] = stack.back();
    stack.pop_back();
    if (!node->is_object()) continue;
    if (true_member(*node, "focused")) {
      const json* pid = member(*node, "pid");
      if (pid && pid->is_number_unsigned() && pid->get<std::uint64_t>() <= UINT32_MAX)
        return static_cast<std::uint32_t>(pid->get<std::uint64_t>());
      return std::nullopt;
    }
    if (depth >= 64) continue;
    for (const char* key : {"floating_nodes", "nodes"}) {
      const json* children = member(*node, key);
      if (!children || !children->is_array()) continue;
      for (auto it = children->rbegin(); it != children->rend(); ++it) stack.push_back({&*it, depth + 1});
    }
  }
  return std::nullopt;
}

std::optional<std::string> read_config_text(std::string_view payload) {
  const json j = parse(payload);
  const std::string* config = string_member(j, "config");
  return config ? std::optional<std::string>(*config) : std::nullopt;
}

std::string normal_combo(std::string_view combo) { return normal_form(combo, false); }

ConfigFacts read_config_facts(std::string_view config) {
  ConfigFacts facts;
  Variables vars;
  std::optional<int> longest_delay, slowest_rate;
  auto repeat = [&](const std::vector<std::string>& w, std::size_t at) {
    for (std::size_t i = at; i + 1 < w.size(); ++i) {
      auto v = to_int(w[i + 1]);
      if (!v || *v < 0) continue;
      if (w[i] == "repeat_delay") longest_delay = std::max(longest_delay.value_or(0), *v);
      if (w[i] == "repeat_rate") slowest_rate = std::min(slowest_rate.value_or(*v), *v);
    }
  };
  // The blocks open at this line: what each is.
  enum class Block { Other, Mode, BindSym, BindCode, Input };
  std::vector<std::pair<Block, bool>> blocks;  // and whether a mode block is another than "default"
  auto in_other_mode = [&] {
    return std::any_of(blocks.begin(), blocks.end(), [](const auto& b) { return b.first == Block::Mode && b.second; });
  };
  auto add_binding = [&](const std::vector<std::string>& w, std::size_t at, bool code) {
    while (at < w.size() && w[at].rfind("--", 0) == 0) ++at;
    if (at < w.size() && !in_other_mode()) facts.bound.push_back(normal_form(w[at], code));
  };

  std::string line;
  std::size_t pos = 0;
  while (pos <= config.size()) {
    std::size_t end = config.find('\n', pos);
    if (end == std::string_view::npos) end = config.size();
    std::string_view piece = config.substr(pos, end - pos);
    pos = end + 1;
    if (!piece.empty() && piece.back() == '\\') {  // continued on the next line
      line.append(piece.substr(0, piece.size() - 1));
      if (pos <= config.size()) continue;
    } else {
      line.append(piece);
    }
    const std::string text = std::move(line);
    line.clear();
    std::size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos || text[first] == '#') continue;
    std::vector<std::string> w = words(text);
    if (w.empty()) continue;
    if (w[0] == "set" && w.size() >= 2 && w[1].size() > 1 && w[1][0] == '$') {
      if (vars.full(w[1])) {
        ++facts.unset;
        continue;
      }
      std::string value;
      bool over = false;
      for (std::size_t i = 2; i < w.size() && !over; ++i) {
        auto part = expand(w[i], vars);
        over = !part || value.size() + part->size() + 1 > kExpandedLimit;
        if (!over) value += (i > 2 ? " " : "") + *part;
      }
      // A variable whose value grows past the limit is left unset (sway itself would spend
      // gigabytes on a few such lines).
      if (over) ++facts.unexpanded;
      else if (!vars.set(w[1], std::move(value))) ++facts.unset;
      continue;
    }
    auto expanded = expand(text, vars);
    if (!expanded) {
      ++facts.unexpanded;
      continue;
    }
    w = words(*expanded);
    if (w.empty()) continue;
    if (w[0] == "}") {
      if (!blocks.empty()) blocks.pop_back();
      continue;
    }
    const bool opens = w.back() == "{";
    if (opens) w.pop_back();
    const Block inside = blocks.empty() ? Block::Other : blocks.back().first;
    if (inside == Block::BindSym || inside == Block::BindCode) {
      if (!w.empty()) add_binding(w, 0, inside == Block::BindCode);
    } else if (!w.empty() && (w[0] == "bindsym" || w[0] == "bindcode")) {
      const bool code = w[0] == "bindcode";
      if (opens) {
        blocks.push_back({code ? Block::BindCode : Block::BindSym, false});
        continue;
      }
      add_binding(w, 1, code);
    } else if (inside == Block::Input) {
      repeat(w, 0);
    } else if (!w.empty() && w[0] == "input") {
      repeat(w, 2);
    }
    if (opens && !w.empty() && w[0] != "bindsym" && w[0] != "bindcode") {
      if (w[0] == "mode") {
        std::size_t at = 1;
        while (at < w.size() && w[at].rfind("--", 0) == 0) ++at;
        blocks.push_back({Block::Mode, at >= w.size() || w[at] != "default"});
      } else {
        blocks.push_back({w[0] == "input" ? Block::Input : Block::Other, false});
      }
    }
  }
  // A delay past a minute is held as one: no hold waits longer to be told broken.
  if (longest_delay) facts.repeat_delay_ms = std::min(*longest_delay, 60'000);
  if (slowest_rate) facts.repeat_rate = *slowest_rate;
  return facts;
}

bool user_binds(const ConfigFacts& facts, std::string_view combo, std::optional<int> code) {
  const std::string normal = normal_form(combo, false);
  std::string by_code;
  if (code) {
    const auto plus = normal.rfind('+');
    by_code = (plus == std::string::npos ? std::string() : normal.substr(0, plus + 1)) + "code:" + std::to_string(*code);
  }
  return std::any_of(facts.bound.begin(), facts.bound.end(),
                     [&](const std::string& b) { return b == normal || (code && b == by_code); });
}

}  // namespace pelzan::platform::wayland::sway
