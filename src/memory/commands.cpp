#include "memory/commands.hpp"

#include <algorithm>
#include <array>

#include "config/paths.hpp"
#include "framework/app.hpp"
#include "memory/dictionary_mirror.hpp"
#include "memory/lookups.hpp"
#include "text/text.hpp"

namespace pelzan::memory {

namespace {

constexpr std::array<std::string_view, 5> kKinds = {"todo", "memo", "idea", "term", "meeting"};
constexpr std::array<std::string_view, 3> kStatuses = {kStatusApproved, kStatusPending, kStatusRejected};

// A note that holds anything but white space, kept as given; otherwise no note.
std::optional<std::string> note_or_none(const std::optional<std::string>& note) {
  if (!note || text::is_blank(*note)) return std::nullopt;
  return note;
}

}  // namespace

bool is_memory_kind(std::string_view kind) { return std::find(kKinds.begin(), kKinds.end(), kind) != kKinds.end(); }
bool is_memory_status(std::string_view status) {
  return std::find(kStatuses.begin(), kStatuses.end(), status) != kStatuses.end();
}

std::expected<MemoryItem, std::string> pelzan_memory_add(const framework::App& app, const std::string& kind,
                                                         const std::string& text, const std::optional<std::string>& note) {
  if (!is_memory_kind(kind)) return std::unexpected("bad kind " + kind);
  const std::string trimmed(text::trim(text));
  if (trimmed.empty()) return std::unexpected(std::string("empty"));
  MemoryItem item;
  item.id = config::new_uuid();
  item.kind = kind;
  item.text = trimmed;
  item.note = note_or_none(note);
  item.created_at = item.updated_at = now_millis(app.clock());
  item.status = std::string(kStatusApproved);
  auto saved = with_memory_store([&](MemoryStoreAccess& access) {
    access.edit().items.push_back(item);
    return access.save();
  });
  if (!saved) return std::unexpected(saved.error());
  if (item.kind == kKindTerm) (void)mirror_term_to_dictionary(app, item.text, {});
  emit_memory_changed(app);
  return item;
}

std::vector<MemoryItem> pelzan_memory_list(const std::optional<std::string>& kind, const std::optional<std::string>& query) {
  std::optional<std::string> q;
  if (query) {
    std::string lowered = text::lower(text::trim(*query));
    if (!lowered.empty()) q = std::move(lowered);
  }
  std::vector<MemoryItem> items = with_memory_store([&](MemoryStoreAccess& access) {
    std::vector<MemoryItem> found = filter_memory_items(access.store().items, kind, q);
    for (auto& item : found) item = fold_name_contexts(item);
    return found;
  });
  std::stable_sort(items.begin(), items.end(),
                   [](const MemoryItem& a, const MemoryItem& b) { return a.updated_at > b.updated_at; });
  return items;
}

std::expected<void, std::string> pelzan_memory_delete(const framework::App& app, const std::string& id) {
  const std::uint64_t now = now_millis(app.clock());
  std::optional<std::pair<MemoryItem, MemoryItem>> change;
  auto saved = with_memory_store([&](MemoryStoreAccess& access) -> std::expected<void, std::string> {
    auto& items = access.edit().items;
    auto it = std::find_if(items.begin(), items.end(), [&](const MemoryItem& i) { return i.id == id; });
    if (it == items.end()) return {};
    MemoryItem before = *it;
    MemoryItem after = *it;
    after.deleted = true;
    if (it->synced && !it->name_contexts) {
      it->deleted = true;
      it->updated_at = now;
      after = *it;
    } else {
      items.erase(it);
    }
    change.emplace(std::move(before), std::move(after));
    return access.save();
  });
  if (!saved) return saved;
  if (change) mirror_item_change_to_dictionary(app, change->first, change->second);
  emit_memory_changed(app);
  return {};
}

std::expected<MemoryItem, std::string> pelzan_memory_update(const framework::App& app, const std::string& id,
                                                            const MemoryPatch& patch) {
  if (patch.status && !is_memory_status(*patch.status)) return std::unexpected("bad status " + *patch.status);
  if (patch.kind && !is_memory_kind(*patch.kind)) return std::unexpected("bad kind " + *patch.kind);
  const std::uint64_t now = now_millis(app.clock());
  MemoryItem before, after;
  auto saved = with_memory_store([&](MemoryStoreAccess& access) -> std::expected<void, std::string> {
    auto& items = access.edit().items;
    auto it = std::find_if(items.begin(), items.end(), [&](const MemoryItem& i) { return i.id == id; });
    if (it == items.end()) return std::unexpected(std::string("not found"));
    if (it->name_contexts) {
      const bool edits_text = patch.text && std::string_view(text::trim(*patch.text)) != it->text;
      const bool edits_kind = patch.kind && *patch.kind != it->kind;
      if (edits_text || edits_kind || patch.note)
        return std::unexpected(std::string("Confirmed name corrections can only be learned from a committed review"));
    }
    before = *it;
    if (patch.text) {
      const std::string_view t = text::trim(*patch.text);
      if (!t.empty()) it->text = std::string(t);
    }
    if (patch.note) it->note = note_or_none(patch.note);
    if (patch.status) it->status = *patch.status;
    if (patch.kind) it->kind = *patch.kind;
    it->updated_at = now;
    after = *it;
    return access.save();
  });
  if (!saved) return std::unexpected(saved.error());
  mirror_item_change_to_dictionary(app, before, after);
  emit_memory_changed(app);
  return fold_name_contexts(after);
}

}  // namespace pelzan::memory
