// The context graph: pelzan-context.json under context_lock, cleaned on every read and write.
#include <spdlog/spdlog.h>

#include <chrono>

#include "config/log_settings.hpp"
#include "config/paths.hpp"
#include "core/store_file.hpp"
#include "text/text.hpp"
#include "twin/prompt_text.hpp"
#include "twin/records.hpp"
#include "twin/twin.hpp"

namespace pelzan::twin {
namespace {

constexpr std::size_t kNameChars = 80;
constexpr std::size_t kSummaryChars = 240;
constexpr std::size_t kListItemChars = 60;
constexpr std::size_t kListItems = 24;

std::string trimmed_cut(std::string_view s, std::size_t n) { return std::string(text::take_chars(text::trim(s), n)); }

std::string normalize_kind(std::string_view kind) {
  const std::string k = text::trim_lower(kind);
  if (k == "person") return "person";
  if (k == "org" || k == "organization") return "org";
  return "topic";
}

// The file as it stands: read and parsed, or why not.
std::expected<ContextGraph, std::string> read_graph_file(const std::filesystem::path& path) {
  auto bytes = core::read_store_file(path);
  if (!bytes) return std::unexpected(bytes.error());
  if (!*bytes) return ContextGraph{};
  return parse_context_graph_file(**bytes);
}

}  // namespace

core::Poisonable<LockToken>& context_lock() {
  static core::Poisonable<LockToken> lock;
  return lock;
}

std::vector<std::string> normalize_text_list(const std::vector<std::string>& items) {
  std::vector<std::string> out;
  for (const auto& item : items) {
    if (out.size() >= kListItems) break;
    std::string v = trimmed_cut(item, kListItemChars);
    if (v.empty()) continue;
    bool repeated = false;
    for (const auto& kept : out) {
      if (text::equals_ignore_ascii_case(kept, v)) {
        repeated = true;
        break;
      }
    }
    if (!repeated) out.push_back(std::move(v));
  }
  return out;
}

ContextGraph normalize_context_graph(ContextGraph graph) {
  ContextGraph out;
  out.version = 1;
  out.entities.reserve(graph.entities.size());
  for (auto& e : graph.entities) {
    std::string name = trimmed_cut(e.name, kNameChars);
    std::string id = trimmed(e.id);
    if (id.empty() || name.empty()) continue;
    ContextEntity n;
    n.id = std::move(id);
    n.name = std::move(name);
    n.kind = normalize_kind(e.kind);
    n.summary = trimmed_cut(e.summary, kSummaryChars);
    n.aliases = normalize_text_list(e.aliases);
    n.corrections = normalize_text_list(e.corrections);
    n.first_seen = std::move(e.first_seen);
    n.last_seen = std::move(e.last_seen);
    n.mentions = e.mentions == 0 ? 1 : e.mentions;
    n.source = text::is_blank(e.source) ? std::string("manual") : std::move(e.source);
    out.entities.push_back(std::move(n));
  }
  out.edges.reserve(graph.edges.size());
  for (auto& e : graph.edges) {
    if (text::is_blank(e.id) || text::is_blank(e.src_id) || text::is_blank(e.dst_id)) continue;
    ContextEdge n;
    n.id = trimmed(e.id);
    n.src_id = std::move(e.src_id);
    n.rel = trimmed(e.rel);
    n.dst_id = std::move(e.dst_id);
    n.fact = trimmed_cut(e.fact, kSummaryChars);
    n.valid_at = std::move(e.valid_at);
    n.invalid_at = std::move(e.invalid_at);
    n.superseded_by = std::move(e.superseded_by);
    // NaN cannot come from JSON; clamp keeps the order of the two bounds.
    n.confidence = e.confidence < 0.0f ? 0.0f : (e.confidence > 1.0f ? 1.0f : e.confidence);
    out.edges.push_back(std::move(n));
  }
  return out;
}

std::expected<ContextGraph, std::string> parse_context_graph_file(std::string_view text) {
  if (!text::is_valid_utf8(text)) return std::unexpected(std::string("invalid UTF-8 in the document"));
  auto r = json::from_text<ContextGraph>(text);
  if (!r) return std::unexpected(r.error().text());
  return std::move(*r);
}

std::string context_graph_json(const ContextGraph& graph) { return json::to_text(graph); }

std::expected<ContextGraph, std::string> load_context_graph() {
  auto guard = context_lock().lock();
  if (!guard) return std::unexpected(std::string(kContextLockPoisoned));
  auto dir = config::app_data_dir();
  if (!dir) return ContextGraph{};
  auto graph = read_graph_file(*dir / std::string(kContextFile));
  if (!graph) return ContextGraph{};
  return normalize_context_graph(std::move(*graph));
}

std::expected<ContextGraph, std::string> save_context_graph(ContextGraph graph) {
  auto guard = context_lock().lock();
  if (!guard) return std::unexpected(std::string(kContextLockPoisoned));
  ContextGraph normalized = normalize_context_graph(std::move(graph));
  // A file that cannot be read as a graph showed as the empty graph; before it is replaced it
  // is kept beside the store, so that what the user built is never lost to a damaged file.
  if (auto dir = config::app_data_dir()) {
    const auto path = *dir / std::string(kContextFile);
    auto current = read_graph_file(path);
    if (!current && std::filesystem::is_regular_file(path)) {
      auto aside = core::set_aside_damaged_file(path, std::chrono::system_clock::now());
      if (aside)
        config::log_target("pelzan::commands::digital_twin")
            ->warn("[Context] {} could not be read ({}); kept as {}", path.string(), current.error(), aside->string());
    }
  }
  if (auto w = write_json_atomically(kContextFile, normalized); !w) return std::unexpected(w.error());
  return normalized;
}

}  // namespace pelzan::twin
