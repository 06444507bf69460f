// The JSON forms of the memory records (record toolkit descriptions). Included by the memory
// sources only: it brings the toolkit.
#pragma once

#include "core/json/codec.hpp"
#include "memory/memory.hpp"

template <>
struct pelzan::json::Record<pelzan::memory::NameContext> {
  using T = pelzan::memory::NameContext;
  static constexpr std::string_view name = "NameContext";
  static constexpr auto fields = std::make_tuple(field("heard", &T::heard), field("anchor", &T::anchor));
};

template <>
struct pelzan::json::Record<pelzan::memory::MemoryItem> {
  using T = pelzan::memory::MemoryItem;
  static constexpr std::string_view name = "MemoryItem";
  static constexpr auto fields = std::make_tuple(
      field("id", &T::id), field("kind", &T::kind), field("text", &T::text),
      field("note", &T::note).optional().skip_if_none(), field("sourceApp", &T::source_app).optional().skip_if_none(),
      field("createdAt", &T::created_at), field("updatedAt", &T::updated_at), field("status", &T::status),
      field("deleted", &T::deleted).defaulted(), field("aliases", &T::aliases).defaulted().skip_if_empty(),
      field("hits", &T::hits).defaulted(), field("synced", &T::synced).defaulted(),
      field("nameContexts", &T::name_contexts).optional().skip_if_none());
};

template <>
struct pelzan::json::Record<pelzan::memory::MemoryStore> {
  using T = pelzan::memory::MemoryStore;
  static constexpr std::string_view name = "MemoryStore";
  static constexpr auto fields = std::make_tuple(field("items", &T::items).defaulted(),
                                                 field("syncCursor", &T::sync_cursor).defaulted(),
                                                 field("lastPushAt", &T::last_push_at).defaulted());
};

#include "memory/commands.hpp"

template <>
struct pelzan::json::Record<pelzan::memory::MemoryPatch> {
  using T = pelzan::memory::MemoryPatch;
  static constexpr std::string_view name = "MemoryPatch";
  static constexpr auto fields = std::make_tuple(
      field("text", &T::text).optional().skip_if_none(), field("note", &T::note).optional().skip_if_none(),
      field("status", &T::status).optional().skip_if_none(), field("kind", &T::kind).optional().skip_if_none());
};

#include "memory/lexicon_import.hpp"

template <>
struct pelzan::json::Record<pelzan::memory::LexiconImportResult> {
  using T = pelzan::memory::LexiconImportResult;
  static constexpr std::string_view name = "LexiconImportResult";
  static constexpr auto fields = std::make_tuple(field("added", &T::added), field("duplicates", &T::duplicates),
                                                 field("invalid", &T::invalid), field("truncated", &T::truncated));
};
