// Reading a model file's GGUF metadata inside the recognition library.
//
// Only the metadata section is read (values that are not kept are skipped by seeking), so a
// model file of any size costs a few reads. Limits keep a damaged or hostile file from
// causing large allocations.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "transcribe.h"

namespace transcribe_impl {

using MetaValue = std::variant<bool, std::int64_t, double, std::string, std::vector<std::string>>;

struct ModelFile {
  std::uint32_t version = 0;
  std::map<std::string, MetaValue, std::less<>> metadata;

  std::optional<std::string> string(std::string_view key) const;
  std::optional<std::vector<std::string>> strings(std::string_view key) const;
};

struct ModelFileError {
  transcribe_status status = TRANSCRIBE_STATUS_INVALID_MODEL_FILE;
  std::string message;
};

// Reads the header and metadata of `path`; answers the status a model load reports when the
// file cannot be used: MODEL_NOT_FOUND, INVALID_MODEL_FILE, UNSUPPORTED_FILE_VERSION or
// MODEL_LOAD_FAILED (unreadable).
std::variant<ModelFile, ModelFileError> read_model_file(const std::filesystem::path& path);

}  // namespace transcribe_impl
