// The application context as the window framework takes it: the asset store behind the
// framework's asset interface, the access table behind its access check, and the
// framework's Context made from an AppContext.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "context/app_context.hpp"
#include "framework/access.hpp"
#include "framework/app.hpp"
#include "framework/asset.hpp"

namespace pelzan::context {

// A damaged entry is logged ("[Assets] …") and answered as missing, so the framework never
// serves wrong bytes.
class FrameworkAssets : public framework::AssetSource {
 public:
  explicit FrameworkAssets(std::shared_ptr<const AssetStore> store) : store_(std::move(store)) {}
  std::optional<std::vector<std::uint8_t>> get(std::string_view path) const override;

 private:
  std::shared_ptr<const AssetStore> store_;
};

// The framework's check over the table; a request without an origin counts as remote.
framework::AccessCheck framework_access_check(std::shared_ptr<const AccessTable> table);

framework::Context framework_context(const AppContext& context);

}  // namespace pelzan::context
