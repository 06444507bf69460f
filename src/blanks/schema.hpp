// The answer schema of a blanks request: the constant document "blank-schema.json", the request
// schema derived from it per blanks scenario (loose or strict) and the strict transformation.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string_view>

namespace pelzan::blanks {

// The built-in document, as text.
std::string_view blank_schema_text();

// The request schema for a blanks scenario (the blanks mode number: 1 fix, 2 compact, any other
// the full format) in its loose or strict variant. Objects hold their keys in byte order.
nlohmann::json build_blanks_json_schema(std::uint8_t scenario, bool strict);

// Makes a JSON Schema strict in place: length, count, range and description keywords removed,
// every object that declares properties closed, all its properties required and the formerly
// optional ones nullable.
void make_strict_schema(nlohmann::json& schema);

// The name of the structured output that carries the schema.
inline constexpr std::string_view kBlankResponseSchemaName = "pelzan_blank_response";

}  // namespace pelzan::blanks
