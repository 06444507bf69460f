#include "context/framework_adapter.hpp"

#include <spdlog/spdlog.h>

namespace pelzan::context {

namespace {

std::vector<framework::ScopeEntry> convert(const std::vector<ScopeEntry>& entries) {
  std::vector<framework::ScopeEntry> out;
  out.reserve(entries.size());
  for (const auto& e : entries) out.push_back({e.key, e.value});
  return out;
}

framework::Scope convert(const Scope& scope) { return {convert(scope.allow), convert(scope.deny)}; }

}  // namespace

std::optional<std::vector<std::uint8_t>> FrameworkAssets::get(std::string_view path) const {
  auto bytes = store_->get(path);
  if (bytes) return std::move(*bytes);
  if (bytes.error().kind == AssetError::Kind::Corrupt) spdlog::error("[Assets] {}", bytes.error().message);
  return std::nullopt;
}

framework::AccessCheck framework_access_check(std::shared_ptr<const AccessTable> table) {
  return [table = std::move(table)](
             const framework::AccessRequest& request) -> std::expected<framework::AccessGrants, std::string> {
    const bool local = request.origin != nullptr && request.origin->is_local();
    auto admitted = table->check(AccessRequest{request.command, request.window_label, request.webview_label,
                                               local ? CallOrigin::Local : CallOrigin::Remote});
    if (!admitted) return std::unexpected(admitted.error());
    framework::AccessGrants grants;
    grants.grants = admitted->grants;
    grants.command_scope = convert(admitted->command_scope);
    grants.plugin_scope = convert(admitted->plugin_scope);
    return grants;
  };
}

framework::Context framework_context(const AppContext& context) {
  framework::Context out;
  out.identifier = context.identifier;
  out.product_name = context.product_name;
  out.version = context.version.to_string();
  for (const auto& [name, json] : context.plugins.entries()) out.plugin_settings[name] = json;
  out.assets = std::make_shared<FrameworkAssets>(context.assets);
  const Icon& icon = context.default_window_icon;
  if (auto image = framework::Image::from_rgba(icon.rgba, icon.width, icon.height)) out.default_window_icon = *image;
  out.access = framework_access_check(context.access);
  return out;
}

}  // namespace pelzan::context
