// The records the connectors keep: an Item fetched from a service, the Connection of one
// connected service, the CacheEntry of its last fetched items, and FetchedContext, what one
// successful read gives. Their JSON forms (records_json.hpp) are those of the three connector
// files: compact, members in table order, maps in UTF-8 byte order of their keys.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"

namespace pelzan::connectors {

enum class ItemKind { Note, Page, Event, Issue, Repo, Team, Reminder };

// "note", "page", "event", "issue", "repo", "team", "reminder".
std::string_view item_kind_text(ItemKind kind);

struct Item {
  ItemKind kind = ItemKind::Note;
  std::string title;
  std::optional<std::string> detail;
  std::optional<std::string> start;  // a date-time in RFC 3339 or a date "%Y-%m-%d"
  std::optional<std::string> path;
  bool operator==(const Item&) const = default;
};

using TextMap = std::map<std::string, std::string>;  // std::less: UTF-8 byte order

struct Connection {
  std::string connected_at;
  TextMap config;
  std::string account;
  std::optional<std::string> last_sync_at;
  std::optional<std::string> last_error;
  std::uint64_t item_count = 0;
  bool operator==(const Connection&) const = default;
};

struct CacheEntry {
  std::string connected_at;
  std::vector<Item> items;
  bool operator==(const CacheEntry&) const = default;
};

using ConnectionMap = std::map<std::string, Connection>;
using CacheMap = std::map<std::string, CacheEntry>;

// The whole of the connections file.
struct ConnectionsFile {
  ConnectionMap connections;
  bool operator==(const ConnectionsFile&) const = default;
};

// One successful fetch, in memory only.
struct FetchedContext {
  std::string account;
  std::vector<Item> items;
  bool operator==(const FetchedContext&) const = default;
};

// The readers refuse a file as a whole on any broken record (the error names the first).
std::expected<ConnectionMap, std::string> read_connections_text(std::string_view text);
std::expected<CacheMap, std::string> read_cache_text(std::string_view text);
std::string write_connections_text(const ConnectionMap& connections);
std::string write_cache_text(const CacheMap& cache);

// An instant as RFC 3339 in UTC: "2025-03-04T05:06:07.120+00:00", the fraction of 0, 3, 6 or
// 9 digits (the shortest that keeps every non-zero digit), the offset never "Z".
std::string format_rfc3339_utc(core::WallTime when);

}  // namespace pelzan::connectors
