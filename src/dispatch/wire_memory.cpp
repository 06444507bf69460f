// The memory page's commands and its word-list import.
#include "dispatch/registry.hpp"
#include "memory/commands.hpp"
#include "memory/lexicon_import.hpp"
#include "memory/records.hpp"

namespace pelzan::dispatch {

void wire_memory(Registry& r) {
  r.bind<"pelzan_memory_add">(&memory::pelzan_memory_add);
  r.bind<"pelzan_memory_list">(&memory::pelzan_memory_list);
  r.bind<"pelzan_memory_delete">(&memory::pelzan_memory_delete);
  r.bind<"pelzan_memory_update">(&memory::pelzan_memory_update);
  r.bind<"pelzan_lexicon_import">(&memory::import_lexicon_file);
}

}  // namespace pelzan::dispatch
