// Native resources handed to a page by number ("rid"), closed by the page through
// `plugin:resources|close` {rid} or by the native side.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace pelzan::framework {

using ResourceId = std::uint32_t;

class Resource {
 public:
  virtual ~Resource() = default;
  // Called once when the resource is closed (before it is dropped).
  virtual void close() {}
};

class ResourceTable {
 public:
  ResourceId add(std::shared_ptr<Resource> resource);
  std::shared_ptr<Resource> get(ResourceId rid) const;
  template <class T>
  std::shared_ptr<T> get_as(ResourceId rid) const {
    return std::dynamic_pointer_cast<T>(get(rid));
  }
  // "resource id {rid} is invalid" when there is none.
  std::expected<void, std::string> close(ResourceId rid);
  void clear();
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  ResourceId next_ = 1;
  std::map<ResourceId, std::shared_ptr<Resource>> entries_;
};

}  // namespace pelzan::framework
