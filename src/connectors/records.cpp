#include "connectors/records.hpp"

#include <time.h>

#include <cstdio>

#include "connectors/records_json.hpp"

namespace pelzan::connectors {

std::string_view item_kind_text(ItemKind kind) { return json::word_of(kind); }

std::expected<ConnectionMap, std::string> read_connections_text(std::string_view text) {
  auto read = json::from_text<ConnectionsFile>(text);
  if (!read) return std::unexpected(read.error().text());
  return std::move(read->connections);
}

std::expected<CacheMap, std::string> read_cache_text(std::string_view text) {
  auto read = json::from_text<CacheMap>(text);
  if (!read) return std::unexpected(read.error().text());
  return std::move(*read);
}

std::string write_connections_text(const ConnectionMap& connections) {
  ConnectionsFile file{connections};
  return json::to_text(file);
}

std::string write_cache_text(const CacheMap& cache) { return json::to_text(cache); }

std::string format_rfc3339_utc(core::WallTime when) {
  using namespace std::chrono;
  const auto since = when.time_since_epoch();
  auto secs = duration_cast<seconds>(since);
  auto nanos = duration_cast<nanoseconds>(since - secs).count();
  if (nanos < 0) {
    nanos += 1'000'000'000;
    secs -= seconds(1);
  }
  const time_t t = static_cast<time_t>(secs.count());
  tm parts{};
  gmtime_r(&t, &parts);
  char head[80];
  std::snprintf(head, sizeof head, "%04d-%02d-%02dT%02d:%02d:%02d", parts.tm_year + 1900, parts.tm_mon + 1,
                parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
  std::string out(head);
  if (nanos != 0) {
    char frac[32];
    if (nanos % 1'000'000 == 0) {
      std::snprintf(frac, sizeof frac, ".%03lld", static_cast<long long>(nanos / 1'000'000));
    } else if (nanos % 1'000 == 0) {
      std::snprintf(frac, sizeof frac, ".%06lld", static_cast<long long>(nanos / 1'000));
    } else {
      std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(nanos));
    }
    out += frac;
  }
  return out + "+00:00";
}

}  // namespace pelzan::connectors
