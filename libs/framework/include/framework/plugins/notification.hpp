// Desktop notifications (native callers only; pages have no grant for them).
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "framework/backend.hpp"
#include "framework/plugin.hpp"

namespace pelzan::framework {

class Notifications : public Plugin {
 public:
  std::string_view name() const override { return "notification"; }
  virtual std::expected<void, std::string> show(const Notification& notification) = 0;
};

std::shared_ptr<Notifications> notifications();

}  // namespace pelzan::framework
