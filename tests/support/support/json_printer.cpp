#include "support/json_printer.hpp"

#include <nlohmann/json.hpp>
#include <ostream>

NLOHMANN_JSON_NAMESPACE_BEGIN

// A text that is not valid UTF-8 is printed with replacement characters: printing a value in a
// failure message must not throw.
template <class Json>
  requires std::same_as<Json, json> || std::same_as<Json, ordered_json>
void PrintTo(const Json& value, std::ostream* os) {
  *os << value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

template void PrintTo<json>(const json& value, std::ostream* os);
template void PrintTo<ordered_json>(const ordered_json& value, std::ostream* os);

NLOHMANN_JSON_NAMESPACE_END
