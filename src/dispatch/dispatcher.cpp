#include "dispatch/dispatcher.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json/errors.hpp"
#include "core/json/writer.hpp"
#include "dispatch/registry.hpp"

namespace pelzan::dispatch {

struct Dispatcher::Impl {
  std::shared_ptr<const ArmContext> context;
  std::shared_ptr<PathGrants> grants;
  std::array<detail::Arm, table::kCount> arms;
};

namespace {

std::shared_ptr<Dispatcher::Impl> make_impl(const Registry& registry, DispatcherOptions options) {
  auto impl = std::make_shared<Dispatcher::Impl>();
  impl->grants = options.grants ? std::move(options.grants) : std::make_shared<PathGrants>();
  impl->context = std::make_shared<const ArmContext>(ArmContext{impl->grants});
  impl->arms = registry.arms();
  return impl;
}

}  // namespace

Registry::Registry(std::shared_ptr<PathGrants> grants)
    : grants_(grants ? std::move(grants) : std::make_shared<PathGrants>()) {}

std::expected<std::shared_ptr<const Dispatcher>, std::string> Dispatcher::create(DispatcherOptions options) {
  if (!options.grants) options.grants = std::make_shared<PathGrants>();
  Registry registry(options.grants);
  wire_all(registry);
  std::vector<std::string_view> unbound;
  for (std::size_t i = 0; i < table::kCount; ++i)
    if (table::kCommands[i].wired && !registry.arms()[i].run) unbound.push_back(table::kCommands[i].name);
  if (!unbound.empty())
    return std::unexpected(fmt::format("commands marked wired in the command table have no body: {}",
                                       fmt::join(unbound, ", ")));
  return std::make_shared<const Dispatcher>(make_impl(registry, std::move(options)));
}

std::shared_ptr<const Dispatcher> Dispatcher::from_registry(const Registry& registry, DispatcherOptions options) {
  if (!options.grants) options.grants = registry.grants();
  return std::make_shared<const Dispatcher>(make_impl(registry, std::move(options)));
}

bool Dispatcher::invoke_dispatch(framework::Invocation& invocation) const {
  const int index = table::find_command(invocation.command);
  if (index < 0) return false;
  const detail::Arm& arm = impl_->arms[static_cast<std::size_t>(index)];
  if (!arm.run) {
    invocation.responder.reject_message(fmt::format("{}: not available in this build", invocation.command));
    return true;
  }
  arm.run(impl_->context, invocation, arm.body);
  return true;
}

const std::shared_ptr<PathGrants>& Dispatcher::grants() const { return impl_->grants; }

bool Dispatcher::is_bound(std::string_view name) const {
  const int index = table::find_command(name);
  return index >= 0 && impl_->arms[static_cast<std::size_t>(index)].run != nullptr;
}

std::vector<std::string_view> Dispatcher::bound_commands() const {
  std::vector<std::string_view> names;
  for (std::size_t i = 0; i < table::kCount; ++i)
    if (impl_->arms[i].run) names.push_back(table::kCommands[i].name);
  return names;
}

framework::InvokeHandler make_invoke_handler(std::shared_ptr<const Dispatcher> dispatcher) {
  return [dispatcher = std::move(dispatcher)](framework::Invocation& invocation) {
    return dispatcher->invoke_dispatch(invocation);
  };
}

// ---- helpers of the arms ------------------------------------------------------------------------

namespace detail {

bool member_type_fits(const nlohmann::ordered_json& m, table::ParamType type) {
  switch (type) {
    case table::ParamType::Object:
      return m.is_object();
    case table::ParamType::Array:
      return m.is_array();
    default:
      return true;  // any value; a record read raw is the body's to check
  }
}

std::string raw_type_error(const nlohmann::ordered_json& m, table::ParamType type) {
  const auto node = json::Node::from_nlohmann(m);
  return json::err::invalid_type(node, type == table::ParamType::Object ? "a map" : "a sequence").text();
}

std::expected<framework::Window, std::string> read_window(const framework::Invocation& inv) {
  auto window = inv.window();
  if (!window || inv.webview_label != inv.window_label)
    return std::unexpected(std::string("current webview is not a webview window"));
  return std::move(*window);
}

std::string state_not_managed(std::string_view key, std::string_view command) {
  return fmt::format(
      "state not managed for field `{}` on command `{}`. You must register the state with manage() on the "
      "application builder before using this command",
      key, command);
}

std::expected<std::string, std::string> dump_json(const nlohmann::ordered_json& value) {
  try {
    return value.dump();
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::expected<std::string, std::string> dump_json(const nlohmann::json& value) {
  try {
    return value.dump();
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::string write_node(const json::Node& value) {
  json::Writer w;
  json::write_any(w, value);
  return w.take();
}

namespace {

// The member at a dotted path ("request.audioPath") of the payload; nothing when a step is
// missing. `not_object` is set when a step exists but is not an object (a record sent in its
// array form), where the member cannot be found by name.
const nlohmann::ordered_json* member_at(const nlohmann::ordered_json& payload, std::string_view path, bool& not_object) {
  const nlohmann::ordered_json* at = &payload;
  while (true) {
    const auto dot = path.find('.');
    const std::string_view step = path.substr(0, dot);
    if (!at->is_object()) {
      not_object = at != &payload && !at->is_null();
      return nullptr;
    }
    auto it = at->find(step);
    if (it == at->end()) return nullptr;
    at = &*it;
    if (dot == std::string_view::npos) return at;
    path.remove_prefix(dot + 1);
  }
}

}  // namespace

void check_paths(const ArmContext& context, const framework::Invocation& inv, const table::CommandSpec& spec,
                 std::string& error) {
  for (const auto& rule : spec.paths) {
    if (rule.allow == table::PathAllow::Body || rule.allow == table::PathAllow::Any) continue;
    const std::string_view key = rule.arg.substr(0, rule.arg.find('.'));
    bool not_object = false;
    const auto* member = member_at(inv.payload.json(), rule.arg, not_object);
    if (not_object) {
      error = invalid_args(key, spec.name,
                           fmt::format("`{}` names a path and must be sent as a member of an object", rule.arg));
      return;
    }
    if (!member || !member->is_string()) continue;  // no path given
    if (!context.grants) {
      error = invalid_args(key, spec.name, "no path is accepted here");
      return;
    }
    auto allowed = context.grants->check(member->get_ref<const std::string&>(), rule.allow);
    if (!allowed) {
      error = invalid_args(key, spec.name, allowed.error());
      return;
    }
  }
}

void answer_exception(framework::Responder& responder, std::string_view command, const std::exception* e) {
  responder.reject_message(fmt::format("command {} failed: {}", command, e ? e->what() : "unknown error"));
}

}  // namespace detail

}  // namespace pelzan::dispatch
