#include "framework/resources.hpp"

#include <fmt/format.h>

namespace pelzan::framework {

ResourceId ResourceTable::add(std::shared_ptr<Resource> resource) {
  std::lock_guard g(mutex_);
  const ResourceId rid = next_++;
  entries_.emplace(rid, std::move(resource));
  return rid;
}

std::shared_ptr<Resource> ResourceTable::get(ResourceId rid) const {
  std::lock_guard g(mutex_);
  auto it = entries_.find(rid);
  return it == entries_.end() ? nullptr : it->second;
}

std::expected<void, std::string> ResourceTable::close(ResourceId rid) {
  std::shared_ptr<Resource> r;
  {
    std::lock_guard g(mutex_);
    auto it = entries_.find(rid);
    if (it == entries_.end()) return std::unexpected(fmt::format("resource id {} is invalid", rid));
    r = std::move(it->second);
    entries_.erase(it);
  }
  if (r) r->close();
  return {};
}

void ResourceTable::clear() {
  std::map<ResourceId, std::shared_ptr<Resource>> taken;
  {
    std::lock_guard g(mutex_);
    taken.swap(entries_);
  }
  for (auto& [rid, r] : taken)
    if (r) r->close();
}

std::size_t ResourceTable::size() const {
  std::lock_guard g(mutex_);
  return entries_.size();
}

}  // namespace pelzan::framework
