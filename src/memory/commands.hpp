// The memory page's commands: add, list, delete and update memory items. Item answers are the
// compact JSON form of the store (name contexts folded into aliases where the list and the
// update answer).
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "memory/memory.hpp"

namespace pelzan::framework {
class App;
}

namespace pelzan::memory {

// The `patch` of pelzan_memory_update: a missing or null key leaves the field unchanged.
struct MemoryPatch {
  std::optional<std::string> text;
  std::optional<std::string> note;
  std::optional<std::string> status;
  std::optional<std::string> kind;
};

// The five item kinds and three statuses the commands accept (compared exactly).
bool is_memory_kind(std::string_view kind);
bool is_memory_status(std::string_view status);

std::expected<MemoryItem, std::string> pelzan_memory_add(const framework::App& app, const std::string& kind,
                                                         const std::string& text, const std::optional<std::string>& note);
std::vector<MemoryItem> pelzan_memory_list(const std::optional<std::string>& kind, const std::optional<std::string>& query);
std::expected<void, std::string> pelzan_memory_delete(const framework::App& app, const std::string& id);
std::expected<MemoryItem, std::string> pelzan_memory_update(const framework::App& app, const std::string& id,
                                                            const MemoryPatch& patch);

}  // namespace pelzan::memory
