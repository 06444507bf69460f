// A small program that starts the way Pelzan starts up to the hand-over of the application
// context: builds it on the context thread, checks the identifier, and ends with the exit
// code start-up would use. Prints the plugin settings on success.
//
//   pelzan_context_probe [--expect IDENTIFIER] [--broken-access]
#include <cstdio>
#include <string>
#include <string_view>

#include "context/fixture_assets.hpp"
#include "context/launch.hpp"

int main(int argc, char** argv) {
  using namespace pelzan::context;
  std::string expected = build_settings().identifier;
  bool broken_access = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--expect" && i + 1 < argc) expected = argv[++i];
    else if (a == "--broken-access") broken_access = true;
    else {
      std::fprintf(stderr, "usage: pelzan_context_probe [--expect IDENTIFIER] [--broken-access]\n");
      return 2;
    }
  }
  ContextBuilder builder = [broken_access](AssetStore store) {
    if (broken_access) return build_app_context(std::move(store), build_settings(), R"({"manifests": {}, "capabilities": {"main": ["core:default"]}})");
    return build_app_context(std::move(store));
  };
  auto context = launch_app_context(fixture_assets(), expected, builder);
  if (!context) {
    std::fprintf(stderr, "%s\n", context.error().message.c_str());
    return context.error().exit_code;
  }
  std::printf("%s\n", context->plugins.to_json_text().c_str());
  return 0;
}
