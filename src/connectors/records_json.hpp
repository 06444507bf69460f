// The JSON forms of the connector records for the record toolkit (core/json). Records read
// only from objects (the files never hold the array form).
#pragma once

#include "connectors/records.hpp"
#include "core/json/codec.hpp"
#include "core/json/object_only.hpp"

namespace pelzan::json {

template <>
struct Words<connectors::ItemKind> {
  using K = connectors::ItemKind;
  static constexpr std::string_view name = "ItemKind";
  static constexpr std::array<std::pair<K, std::string_view>, 7> words{{{K::Note, "note"},
                                                                        {K::Page, "page"},
                                                                        {K::Event, "event"},
                                                                        {K::Issue, "issue"},
                                                                        {K::Repo, "repo"},
                                                                        {K::Team, "team"},
                                                                        {K::Reminder, "reminder"}}};
};

template <>
struct Record<connectors::Item> {
  using T = connectors::Item;
  static constexpr std::string_view name = "Item";
  static constexpr auto fields = std::make_tuple(
      field("kind", &T::kind), field("title", &T::title), field("detail", &T::detail).optional().skip_if_none(),
      field("start", &T::start).optional().skip_if_none(), field("path", &T::path).optional().skip_if_none());
};

template <>
struct Record<connectors::Connection> {
  using T = connectors::Connection;
  static constexpr std::string_view name = "Connection";
  static constexpr auto fields = std::make_tuple(
      field("connectedAt", &T::connected_at), field("config", &T::config).defaulted(),
      field("account", &T::account).defaulted(), field("lastSyncAt", &T::last_sync_at).optional(),
      field("lastError", &T::last_error).optional(), field("itemCount", &T::item_count).defaulted());
};

template <>
struct Record<connectors::CacheEntry> {
  using T = connectors::CacheEntry;
  static constexpr std::string_view name = "CacheEntry";
  static constexpr auto fields = std::make_tuple(field("connectedAt", &T::connected_at), field("items", &T::items));
};

template <>
struct Record<connectors::ConnectionsFile> {
  using T = connectors::ConnectionsFile;
  static constexpr std::string_view name = "ConnectionsFile";
  static constexpr auto fields = std::make_tuple(field("connections", &T::connections).defaulted());
};

template <>
struct Codec<connectors::Item> : ObjectOnlyCodec<connectors::Item> {};
template <>
struct Codec<connectors::Connection> : ObjectOnlyCodec<connectors::Connection> {};
template <>
struct Codec<connectors::CacheEntry> : ObjectOnlyCodec<connectors::CacheEntry> {};
template <>
struct Codec<connectors::ConnectionsFile> : ObjectOnlyCodec<connectors::ConnectionsFile> {};

}  // namespace pelzan::json
