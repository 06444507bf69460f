// How GoogleTest prints a JSON value in a failure message: as its text. Without this, GoogleTest
// chooses a printer for each value type an EXPECT_EQ or a matcher meets by trying every kind it
// knows on it (a container, a pointer, a protocol buffer, a stream's operator<<), and for a JSON
// value, which is a range of JSON values convertible from nearly anything, that weighing is among
// the costliest things a test source compiles; its operator<< also throws on a text that is not
// valid UTF-8, which lost the failure message. GoogleTest finds this printer through
// argument-dependent lookup, so it lives in the library's namespace; test_paths.hpp includes
// this header, which every test source is compiled with.
#pragma once

#include <concepts>
#include <iosfwd>
#include <nlohmann/json_fwd.hpp>

NLOHMANN_JSON_NAMESPACE_BEGIN

// A template for the two value types only: a plain function taking a JSON value would be a
// candidate for every type of this namespace's templates (a vector or map of values, which a
// JSON value can be made from), and weighing that conversion costs more than it saves.
template <class Json>
  requires std::same_as<Json, json> || std::same_as<Json, ordered_json>
void PrintTo(const Json& value, std::ostream* os);

NLOHMANN_JSON_NAMESPACE_END
