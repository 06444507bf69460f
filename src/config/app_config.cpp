#include "config/app_config.hpp"

#include <nlohmann/json.hpp>

#include "config/app_config_json.hpp"
#include "config/desktop.hpp"
#include "core/json/format.hpp"

namespace pelzan::config {

namespace pj = pelzan::json;

LlmProviderConfig default_llm_provider_config() { return LlmProviderConfig{}; }

LlmConfig default_llm_config() { return LlmConfig{}; }

AppConfig default_app_config() {
  AppConfig c;
  c.config_version = kConfigVersion;
  Scene polish;
  polish.id = "1";
  polish.name = "润色";
  polish.shortcut = "RightAlt";
  polish.enabled = true;
  polish.load_strategy = LoadStrategy::always();
  polish.auto_type = true;
  polish.prompt_type = "lightPolish";
  c.scenes.push_back(std::move(polish));
  c.auto_start = default_auto_start();
  c.minimize_to_tray_on_startup = false;
  c.show_in_dock = true;
  c.check_updates = true;
  c.show_shortcut_hint = true;
  c.max_history_records = 100;
  c.max_recording_duration = 180;
  c.tutorial_completed = false;
  c.log_level = "warn";
  return c;
}

void clear_api_keys(AppConfig& config) {
  config.llm.provider.api_key.reset();
  config.llm_provider.api_key.reset();
  for (auto& [id, instance] : config.llm_providers) instance.api_key.reset();
}

std::expected<AppConfig, std::string> parse_app_config(std::string_view text) {
  auto r = pj::from_text<AppConfig>(text);
  if (!r) return std::unexpected(r.error().text());
  return std::move(*r);
}

std::expected<AppConfig, std::string> app_config_from_value(const nlohmann::json& value) {
  auto r = pj::from_value<AppConfig>(value);
  if (!r) return std::unexpected(r.error().text());
  return std::move(*r);
}

std::string app_config_to_compact(const AppConfig& config) { return pj::to_text(config); }

std::string app_config_to_pretty(const AppConfig& config) { return pj::to_pretty(config); }

std::string config_file_text(const AppConfig& config) {
  AppConfig scrubbed = config;
  clear_api_keys(scrubbed);
  return pj::to_pretty(scrubbed);
}

// ---- diagnostic forms -----------------------------------------------------------------------

std::string debug_form(const std::optional<std::string>& text) {
  return text ? "Some(" + pj::debug_quote(*text) + ")" : "None";
}

std::string debug_form(const std::optional<std::uint32_t>& number) {
  return number ? "Some(" + std::to_string(*number) + ")" : "None";
}

std::string debug_form(const LoadStrategy& strategy) {
  if (strategy.kind == LoadStrategy::Kind::Always) return "Always";
  return "Lazy { idle_timeout: " + std::to_string(strategy.idle_timeout) + " }";
}

std::string debug_form(const Scene& s) {
  std::string out = "Scene { id: " + pj::debug_quote(s.id);
  out += ", name: " + pj::debug_quote(s.name);
  out += ", shortcut: " + pj::debug_quote(s.shortcut);
  out += ", model: ModelRef { model_id: " + pj::debug_quote(s.model.model_id) +
         ", quantization: " + debug_form(s.model.quantization) + " }";
  out += ", model_id: " + debug_form(s.model_id);
  out += std::string(", enabled: ") + (s.enabled ? "true" : "false");
  out += ", load_strategy: " + debug_form(s.load_strategy);
  out += std::string(", auto_type: ") + (s.auto_type ? "true" : "false");
  out += ", prompt_type: " + pj::debug_quote(s.prompt_type);
  out += ", custom_prompt: " + debug_form(s.custom_prompt) + " }";
  return out;
}

std::string debug_form(const std::vector<Scene>& scenes) {
  std::string out = "[";
  for (std::size_t i = 0; i < scenes.size(); ++i) {
    if (i) out += ", ";
    out += debug_form(scenes[i]);
  }
  return out + "]";
}

std::string debug_form(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i) out += ", ";
    out += pj::debug_quote(texts[i]);
  }
  return out + "]";
}

namespace json_forms {

pj::Result<LlmProviderType> read_provider_type(const pj::Node& n) { return read_word_or_unit_object<LlmProviderType>(n); }

void write_provider_type(pj::Writer& w, const LlmProviderType& v) { write_word(w, v); }

}  // namespace json_forms

}  // namespace pelzan::config

namespace pelzan::json {

namespace {

using config::LoadStrategy;

constexpr std::string_view kLoadStrategyShape = "adjacently tagged enum LoadStrategy";
constexpr std::array<std::string_view, 2> kLoadStrategyVariants{"Always", "Lazy"};

Result<LoadStrategy::Kind> read_tag(const Node& n) {
  if (!n.is_string()) return std::unexpected(err::invalid_type(n, "variant identifier"));
  if (n.text == "Always") return LoadStrategy::Kind::Always;
  if (n.text == "Lazy") return LoadStrategy::Kind::Lazy;
  return std::unexpected(err::unknown_variant(n.text, kLoadStrategyVariants, n.end));
}

// The content of a variant: null for Always; {"idle_timeout": N} or [N] for Lazy.
Result<LoadStrategy> read_content(LoadStrategy::Kind kind, const Node& c) {
  if (kind == LoadStrategy::Kind::Always) {
    if (!c.is_null()) return std::unexpected(err::invalid_type(c, "unit variant"));
    return LoadStrategy::always();
  }
  static constexpr std::string_view lazy = "struct variant LoadStrategy::Lazy";
  if (c.is_object()) {
    std::optional<std::uint64_t> timeout;
    for (const auto& [k, v] : c.members) {
      if (k != "idle_timeout") continue;
      if (timeout) return std::unexpected(err::duplicate_field("idle_timeout", v.end));
      auto t = Codec<std::uint64_t>::read(v);
      if (!t) return std::unexpected(t.error());
      timeout = *t;
    }
    if (!timeout) return std::unexpected(err::missing_field("idle_timeout", c.end));
    return LoadStrategy::lazy(*timeout);
  }
  if (c.is_array()) {
    static const std::string one = std::string(lazy) + " with 1 element";
    if (c.items.empty()) return std::unexpected(err::invalid_length(0, one, c.end));
    auto t = Codec<std::uint64_t>::read(c.items[0]);
    if (!t) return std::unexpected(t.error());
    if (c.items.size() > 1) return std::unexpected(err::invalid_length(c.items.size(), "fewer elements in array", c.end));
    return LoadStrategy::lazy(*t);
  }
  return std::unexpected(err::invalid_type(c, lazy));
}

}  // namespace

Result<LoadStrategy> Codec<LoadStrategy>::read(const Node& n) {
  if (n.is_object()) {
    std::optional<LoadStrategy::Kind> tag;
    const Node* content = nullptr;
    std::optional<LoadStrategy> value;
    for (const auto& [k, v] : n.members) {
      if (k == "type") {
        if (tag) return std::unexpected(err::duplicate_field("type", v.end));
        auto t = read_tag(v);
        if (!t) return std::unexpected(t.error());
        tag = *t;
        if (content) {
          auto r = read_content(*tag, *content);
          if (!r) return r;
          value = *r;
        }
      } else if (k == "idle_timeout") {
        if (content) return std::unexpected(err::duplicate_field("idle_timeout", v.end));
        content = &v;
        if (tag) {
          auto r = read_content(*tag, v);
          if (!r) return r;
          value = *r;
        }
      }
    }
    if (!tag) return std::unexpected(err::missing_field("type", n.end));
    if (value) return *value;
    if (*tag == LoadStrategy::Kind::Always) return LoadStrategy::always();
    return std::unexpected(err::missing_field("idle_timeout", n.end));
  }
  if (n.is_array()) {
    if (n.items.size() < 2) return std::unexpected(err::invalid_length(n.items.size(), kLoadStrategyShape, n.end));
    auto t = read_tag(n.items[0]);
    if (!t) return std::unexpected(t.error());
    auto r = read_content(*t, n.items[1]);
    if (!r) return r;
    if (n.items.size() > 2) return std::unexpected(err::invalid_length(n.items.size(), "fewer elements in array", n.end));
    return r;
  }
  return std::unexpected(err::invalid_type(n, kLoadStrategyShape));
}

void Codec<LoadStrategy>::write(Writer& w, const LoadStrategy& v) {
  w.begin_object();
  w.key("type");
  if (v.kind == LoadStrategy::Kind::Always) {
    w.string("Always");
  } else {
    w.string("Lazy");
    w.key("idle_timeout");
    w.begin_object();
    w.key("idle_timeout");
    w.uinteger(v.idle_timeout);
    w.end_object();
  }
  w.end_object();
}

}  // namespace pelzan::json
