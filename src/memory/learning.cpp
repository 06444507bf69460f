#include "memory/learning.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <limits>

#include "config/paths.hpp"
#include "framework/app.hpp"
#include "memory/dictionary_mirror.hpp"
#include "memory/gates.hpp"
#include "memory/log.hpp"
#include "memory/lookups.hpp"
#include "memory/memory.hpp"
#include "settings/settings.hpp"
#include "text/text.hpp"

namespace pelzan::memory {

namespace {

std::string join_note(const std::vector<std::string>& aliases, const std::string& right) {
  std::string note;
  for (std::size_t i = 0; i < aliases.size(); ++i) {
    if (i) note += " / ";
    note += aliases[i];
  }
  return note + " → " + right;
}

}  // namespace

std::expected<std::optional<std::string>, std::string> add_memory_correction(const framework::App& app,
                                                                            const std::string& wrong,
                                                                            const std::string& right,
                                                                            const std::optional<std::string>& source_app,
                                                                            bool confirmed) {
  const std::string w(text::trim(wrong));
  const std::string r(text::trim(right));
  const std::size_t wn = text::count_chars(w);
  const std::size_t rn = text::count_chars(r);
  if (rn < 2 || wn < 2 || rn > 40 || w == r) return std::nullopt;
  if (!is_learnable_correction(w, r)) {
    memory_log()->info("[pelzan] correction not suggested as a term (gate)");
    return std::nullopt;
  }
  const bool approve = confirmed || settings::load_settings().auto_approve_terms;
  const std::uint64_t now = now_millis(app.clock());

  std::string status;
  std::vector<std::string> aliases;
  auto saved = with_memory_store([&](MemoryStoreAccess& access) -> std::expected<void, std::string> {
    auto& items = access.edit().items;
    auto it = std::find_if(items.begin(), items.end(), [&](const MemoryItem& i) {
      return i.kind == kKindTerm && i.text == r && !i.deleted && !i.name_contexts;
    });
    if (it != items.end()) {
      if (std::find(it->aliases.begin(), it->aliases.end(), w) == it->aliases.end()) it->aliases.push_back(w);
      if (it->hits < std::numeric_limits<std::uint32_t>::max()) ++it->hits;
      if ((approve && it->status == kStatusPending) || (confirmed && it->status == kStatusRejected))
        it->status = std::string(kStatusApproved);
      it->note = join_note(it->aliases, r);
      it->updated_at = now;
      status = it->status;
      aliases = it->aliases;
    } else {
      MemoryItem item;
      item.id = config::new_uuid();
      item.kind = std::string(kKindTerm);
      item.text = r;
      item.status = std::string(approve ? kStatusApproved : kStatusPending);
      item.aliases = {w};
      item.note = w + " → " + r;
      item.source_app = source_app;
      item.created_at = item.updated_at = now;
      item.hits = 1;
      status = item.status;
      aliases = item.aliases;
      items.push_back(std::move(item));
    }
    return access.save();
  });
  if (!saved) return std::unexpected(saved.error());
  if (status == kStatusApproved) {
    if (auto m = mirror_term_to_dictionary(app, r, aliases); !m) return std::unexpected(m.error());
  }
  memory_log()->info("[pelzan] term {} → {} chars ({})", wn, rn, status);
  emit_memory_changed(app);
  return status;
}

std::expected<void, std::string> learn_confirmed_name(const framework::App& app, const NameContextHint& hint) {
  const std::uint64_t now = now_millis(app.clock());
  auto saved = with_memory_store([&](MemoryStoreAccess& access) -> std::expected<void, std::string> {
    auto& items = access.edit().items;
    auto it = std::find_if(items.begin(), items.end(), [&](const MemoryItem& i) {
      return i.kind == kKindTerm && i.text == hint.right && !i.deleted && i.name_contexts;
    });
    if (it != items.end()) {
      auto& contexts = *it->name_contexts;
      const bool known = std::any_of(contexts.begin(), contexts.end(), [&](const NameContext& c) {
        return c.heard == hint.heard && c.anchor == hint.anchor;
      });
      if (!known) contexts.push_back(NameContext{hint.heard, hint.anchor});
      if (it->hits < std::numeric_limits<std::uint32_t>::max()) ++it->hits;
      it->status = std::string(kStatusApproved);
      it->updated_at = now;
    } else {
      MemoryItem item;
      item.id = config::new_uuid();
      item.kind = std::string(kKindTerm);
      item.text = hint.right;
      item.created_at = item.updated_at = now;
      item.status = std::string(kStatusApproved);
      item.hits = 1;
      item.name_contexts = std::vector<NameContext>{NameContext{hint.heard, hint.anchor}};
      items.push_back(std::move(item));
    }
    return access.save();
  });
  if (!saved) return saved;
  emit_memory_changed(app);
  return {};
}

}  // namespace pelzan::memory
