// The command dispatch: the one invoke handler of the application. It matches the name of
// every invocation that is not a plugin command against the command table (exactly, whole
// name, case-sensitive), reads the command's values in the table's order, runs the body on
// the loop thread (sync) or as a task on the application's runtime (async) and answers once.
//
// Names outside the table are not handled (the framework answers "Command {name} not
// found"). A command whose body is not built yet answers "{name}: not available in this
// build". The dispatcher keeps nothing between invocations.
//
// Start-up, after the four managed states are registered:
//
//   auto grants = std::make_shared<dispatch::PathGrants>();
//   builder.plugin(dispatch::remembering_dialogs(framework::dialogs(), grants));
//   auto dispatcher = dispatch::Dispatcher::create({.grants = grants});   // fails on a wiring fault
//   builder.invoke_handler(dispatch::make_invoke_handler(*dispatcher));
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/invoke.hpp"

namespace pelzan::dispatch {

class PathGrants;
class Registry;

struct DispatcherOptions {
  // The paths the user chose and the program handed out; nothing: a fresh, empty record.
  std::shared_ptr<PathGrants> grants;
};

class Dispatcher {
 public:
  // Every built body bound. Fails, naming them, when a row marked wired has no body.
  static std::expected<std::shared_ptr<const Dispatcher>, std::string> create(DispatcherOptions options = {});
  // Exactly the bodies of `registry` (tests); no check.
  static std::shared_ptr<const Dispatcher> from_registry(const Registry& registry, DispatcherOptions options = {});

  // Answers whether the invocation was taken; a taken invocation is answered exactly once
  // (by the time this returns for a sync command, later from its task for an async one).
  bool invoke_dispatch(framework::Invocation& invocation) const;

  const std::shared_ptr<PathGrants>& grants() const;
  // Whether `name` is a command with a body bound.
  bool is_bound(std::string_view name) const;
  // The commands with a body bound, in table order.
  std::vector<std::string_view> bound_commands() const;

  struct Impl;
  explicit Dispatcher(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

 private:
  std::shared_ptr<Impl> impl_;
};

// The framework's invoke handler over a dispatcher (which it keeps alive).
framework::InvokeHandler make_invoke_handler(std::shared_ptr<const Dispatcher> dispatcher);

}  // namespace pelzan::dispatch
