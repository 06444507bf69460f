// A request for a JSON answer: a schema name with a strict and a loose JSON Schema; the
// provider chooses which one it sends.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace pelzan::llm {

struct StructuredOutput {
  std::string name;
  nlohmann::json strict_schema;
  nlohmann::json loose_schema;
};

}  // namespace pelzan::llm
