// Building the application context at start-up: on a thread of its own with an 8 MiB stack,
// joined by the caller, then checked against the identifier the program expects. The
// failures carry the text for standard error and the exit code of the process.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "context/app_context.hpp"

namespace pelzan::context {

inline constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;

struct LaunchFailure {
  int exit_code = 1;
  std::string message;  // one line, for standard error
};

using ContextBuilder = std::function<std::expected<AppContext, std::string>(AssetStore)>;

// The identifier check: "Expected bundle identifier {expected}, got {actual}." and a hint.
std::expected<void, std::string> check_identifier(const AppContext& context, std::string_view expected);

// Runs build_app_context on the context thread and checks the identifier.
//   thread not created     → 101, "unable to create thread with 8MiB stack"
//   construction failed    → 101, "the generated application context panicked during creation: …"
//   another identifier     → 1, the identifier message
std::expected<AppContext, LaunchFailure> launch_app_context(AssetStore assets, std::string_view expected_identifier);
// The same with another builder (tests).
std::expected<AppContext, LaunchFailure> launch_app_context(AssetStore assets, std::string_view expected_identifier,
                                                            ContextBuilder builder);

}  // namespace pelzan::context
