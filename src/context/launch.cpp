#include "context/launch.hpp"

#include <pthread.h>

#include <exception>
#include <optional>
#include <utility>

#include <fmt/format.h>

namespace pelzan::context {

namespace {

constexpr const char* kThreadName = "gen-app-context";

struct ThreadSlot {
  ContextBuilder builder;
  AssetStore assets;
  std::optional<std::expected<AppContext, std::string>> result;
};

void* context_thread_main(void* arg) {
  auto* slot = static_cast<ThreadSlot*>(arg);
  pthread_setname_np(pthread_self(), kThreadName);
  try {
    slot->result = slot->builder(std::move(slot->assets));
  } catch (const std::exception& e) {
    slot->result = std::unexpected(std::string(e.what()));
  } catch (...) {
    slot->result = std::unexpected(std::string("unknown exception"));
  }
  return nullptr;
}

}  // namespace

std::expected<void, std::string> check_identifier(const AppContext& context, std::string_view expected) {
  if (context.identifier == expected) return {};
  return std::unexpected(fmt::format(
      "Expected bundle identifier {}, got {}. A development configuration or the local-test configuration "
      "overlay (cmake -DPELZAN_APP_IDENTIFIER=...) builds the program with another identifier; configure the "
      "build without it to run this program.",
      expected, context.identifier));
}

std::expected<AppContext, LaunchFailure> launch_app_context(AssetStore assets, std::string_view expected_identifier,
                                                            ContextBuilder builder) {
  ThreadSlot slot{std::move(builder), std::move(assets), std::nullopt};
  pthread_attr_t attr;
  pthread_t thread{};
  bool started = pthread_attr_init(&attr) == 0;
  if (started) {
    started = pthread_attr_setstacksize(&attr, kContextThreadStack) == 0 &&
              pthread_create(&thread, &attr, &context_thread_main, &slot) == 0;
    pthread_attr_destroy(&attr);
  }
  if (!started) return std::unexpected(LaunchFailure{101, "unable to create thread with 8MiB stack"});
  pthread_join(thread, nullptr);

  if (!slot.result || !*slot.result) {
    std::string why = slot.result ? slot.result->error() : std::string("no result");
    return std::unexpected(
        LaunchFailure{101, fmt::format("the generated application context panicked during creation: {}", why)});
  }
  AppContext context = std::move(**slot.result);
  if (auto ok = check_identifier(context, expected_identifier); !ok)
    return std::unexpected(LaunchFailure{1, ok.error()});
  return context;
}

std::expected<AppContext, LaunchFailure> launch_app_context(AssetStore assets, std::string_view expected_identifier) {
  return launch_app_context(std::move(assets), expected_identifier,
                            [](AssetStore store) { return build_app_context(std::move(store)); });
}

}  // namespace pelzan::context
