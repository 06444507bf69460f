#include "blanks/schema.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

namespace pelzan::blanks {

namespace {
#include "blanks/blank_schema_text.inc"
}  // namespace

std::string_view blank_schema_text() { return kBlankSchemaText; }

void make_strict_schema(nlohmann::json& schema) {
  if (schema.is_array()) {
    for (auto& e : schema) make_strict_schema(e);
    return;
  }
  if (!schema.is_object()) return;
  for (const char* key : {"minItems", "maxItems", "maxLength", "minLength", "minimum", "maximum", "exclusiveMinimum",
                          "exclusiveMaximum", "description"})
    schema.erase(key);
  auto props = schema.find("properties");
  const bool has_properties = props != schema.end() && props->is_object();
  if (has_properties) {
    std::set<std::string> required;
    if (auto r = schema.find("required"); r != schema.end() && r->is_array())
      for (const auto& e : *r)
        if (e.is_string()) required.insert(e.get<std::string>());
    nlohmann::json names = nlohmann::json::array();
    for (auto& [name, sub] : props->items()) {
      make_strict_schema(sub);
      if (!required.contains(name))
        sub = nlohmann::json{{"anyOf", nlohmann::json::array({sub, nlohmann::json{{"type", "null"}}})}};
      names.push_back(name);
    }
    schema["required"] = std::move(names);
    schema["additionalProperties"] = false;
  }
  for (auto& [key, value] : schema.items()) {
    if (has_properties && key == "properties") continue;
    make_strict_schema(value);
  }
}

namespace {

nlohmann::json compact_schema() {
  using nlohmann::json;
  json note = {{"type", "object"},
               {"properties", {{"w", {{"type", "string"}}}, {"c", {{"type", "array"}, {"items", {{"type", "string"}}}}}}},
               {"required", json::array({"w", "c"})},
               {"additionalProperties", false}};
  return json{{"type", "object"},
              {"properties", {{"t", {{"type", "string"}}}, {"n", {{"type", "array"}, {"items", note}}}}},
              {"required", json::array({"t"})},
              {"additionalProperties", false}};
}

}  // namespace

nlohmann::json build_blanks_json_schema(std::uint8_t scenario, bool strict) {
  using nlohmann::json;
  if (scenario == 2) {
    json s = compact_schema();
    if (strict) make_strict_schema(s);
    return s;
  }
  json doc = json::parse(kBlankSchemaText, nullptr, false);
  if (doc.is_discarded()) {
    std::fputs("blank-schema.json is valid JSON\n", stderr);
    std::abort();
  }
  if (doc.is_object())
    for (const char* key : {"$schema", "$id", "title", "description", "x-limits"}) doc.erase(key);
  if (scenario == 1 && doc.is_object()) {
    auto defs = doc.find("$defs");
    if (defs != doc.end() && defs->is_object()) {
      for (const char* name : {"Chips", "Slider", "Grid2d", "Date", "Stepper"}) defs->erase(name);
      json any = json::array();
      for (const char* name : {"Group", "When", "Choice", "Respeak", "Text"})
        any.push_back(json{{"$ref", std::string("#/$defs/") + name}});
      (*defs)["UiNode"] = json{{"anyOf", std::move(any)}};
      auto blank = defs->find("Blank");
      if (blank != defs->end() && blank->is_object()) {
        auto props = blank->find("properties");
        if (props != blank->end() && props->is_object()) {
          if (props->contains("kind")) (*props)["kind"] = json{{"type", "string"}, {"enum", json::array({"fix"})}};
          if (props->contains("type"))
            (*props)["type"] =
                json{{"type", "string"}, {"enum", json::array({"person", "number", "choice", "text"})}};
          props->erase("rewrite");
        }
      }
    }
  }
  if (strict) make_strict_schema(doc);
  return doc;
}

}  // namespace pelzan::blanks
