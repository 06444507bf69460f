// The memory sync run: push in batches, mark, pull, merge, mirror the terms.
#include "cloud/memory_sync.hpp"

#include <charconv>
#include <limits>

#include "cloud/requests.hpp"
#include "core/runtime.hpp"
#include "framework/app.hpp"
#include "memory/memory.hpp"
#include "memory/sync.hpp"
#include "settings/settings.hpp"

namespace pelzan::cloud {

namespace {

json::Node text_node(std::string_view s) {
  json::Node n;
  n.kind = json::Node::Kind::String;
  n.text = std::string(s);
  return n;
}
json::Node uint_node(std::uint64_t v) {
  json::Node n;
  n.kind = json::Node::Kind::UInt;
  n.uinteger = v;
  return n;
}
json::Node bool_node(bool v) {
  json::Node n;
  n.kind = json::Node::Kind::Bool;
  n.boolean = v;
  return n;
}
json::Node optional_text_node(const std::optional<std::string>& s) { return s ? text_node(*s) : json::Node{}; }

// The nine keys of a pushed item; aliases, hits, the synced flag and name contexts stay here.
json::Node pushed_item(const memory::MemoryItem& item) {
  json::Node n;
  n.kind = json::Node::Kind::Object;
  n.members.emplace_back("id", text_node(item.id));
  n.members.emplace_back("kind", text_node(item.kind));
  n.members.emplace_back("text", text_node(item.text));
  n.members.emplace_back("note", optional_text_node(item.note));
  n.members.emplace_back("sourceApp", optional_text_node(item.source_app));
  n.members.emplace_back("createdAt", uint_node(item.created_at));
  n.members.emplace_back("updatedAt", uint_node(item.updated_at));
  n.members.emplace_back("status", text_node(item.status));
  n.members.emplace_back("deleted", bool_node(item.deleted));
  return n;
}

}  // namespace

// The pulled items when every element reads as a memory item; otherwise none at all.
std::vector<memory::MemoryItem> read_pulled_memory_items(const json::Node* items) {
  std::vector<memory::MemoryItem> out;
  if (items == nullptr || !items->is_array()) return out;
  for (const auto& element : items->items) {
    json::Writer w(json::Style::Compact);
    json::write_any(w, element);
    auto item = memory::parse_memory_item(w.take());
    if (!item) return {};
    out.push_back(std::move(*item));
  }
  return out;
}

std::optional<std::uint64_t> read_pull_cursor(const json::Node* cursor) {
  if (cursor == nullptr) return std::nullopt;
  if (cursor->kind == json::Node::Kind::UInt) return cursor->uinteger;
  if (cursor->kind == json::Node::Kind::Int) {
    if (cursor->integer < 0) return std::nullopt;
    return static_cast<std::uint64_t>(cursor->integer);
  }
  if (cursor->kind != json::Node::Kind::String) return std::nullopt;
  std::string_view s = cursor->text;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return value;
}

core::AsyncFifoLock& memory_sync_lock() {
  // Never destroyed: a run may still hold it while the process ends.
  static auto* lock = new core::AsyncFifoLock();
  return *lock;
}

std::expected<CloudSyncResult, std::string> run_memory_sync(const framework::App& app, CloudAccount& account) {
  if (!account.load_session()) return CloudSyncResult{0, 0, std::string(kSignedOutMessage)};
  if (!settings::load_settings().memory_sync_enabled) return CloudSyncResult{0, 0, std::string(kNotSyncingMessage)};

  const memory::PushSelection selection = memory::memory_items_to_push(memory::now_millis(app.clock()));
  for (std::size_t first = 0; first < selection.items.size(); first += kMemoryPushBatch) {
    json::Node list;
    list.kind = json::Node::Kind::Array;
    const std::size_t last = std::min(selection.items.size(), first + kMemoryPushBatch);
    for (std::size_t i = first; i < last; ++i) list.items.push_back(pushed_item(selection.items[i]));
    json::Node body;
    body.kind = json::Node::Kind::Object;
    body.members.emplace_back("items", std::move(list));
    if (auto answer = cloud_post(account, "/v1/memory/items/batch", body); !answer) return std::unexpected(answer.error());
  }

  std::vector<std::string> ids;
  ids.reserve(selection.items.size());
  for (const auto& item : selection.items) ids.push_back(item.id);
  if (auto marked = memory::mark_memory_items_pushed(ids, selection.watermark); !marked)
    return std::unexpected(marked.error());

  auto answer = cloud_get(account, "/v1/memory/items?since=" + std::to_string(memory::memory_sync_cursor()));
  if (!answer) return std::unexpected(answer.error());
  const json::Node* items = answer->is_object() ? answer->find("items") : nullptr;
  const json::Node* cursor = answer->is_object() ? answer->find("cursor") : nullptr;
  std::vector<memory::MemoryChange> changes;
  if (auto merged = memory::merge_pulled_memory_items(changes, read_pulled_memory_items(items), read_pull_cursor(cursor));
      !merged)
    return std::unexpected(merged.error());

  for (const auto& change : changes) memory::sync_term_to_dictionary(app, change.before, change.after);
  if (!selection.items.empty() || !changes.empty()) memory::emit_memory_changed(app);
  return CloudSyncResult{selection.items.size(), changes.size(), std::nullopt};
}

std::expected<CloudSyncResult, std::string> sync_memory_with_cloud(const framework::App& app, CloudAccount& account) {
  auto held = memory_sync_lock().lock();
  return run_memory_sync(app, account);
}

void sync_memory_with_cloud_later(const framework::App& app, CloudSyncReply reply, CloudAccount& account) {
  memory_sync_lock().acquire([app, reply = std::move(reply), &account](core::AsyncFifoLock::Held held) mutable {
    app.runtime().spawn_blocking([app, reply = std::move(reply), &account, held]() mutable {
      auto result = run_memory_sync(app, account);
      // Answered before the next run starts.
      reply(std::move(result));
      held.release();
    });
  });
}

}  // namespace pelzan::cloud
