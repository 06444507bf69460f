// A later launch on the GTK back end: `second_instance_helper <identifier> <args…>` builds an
// application with the single-instance plugin. When another process of that identifier runs,
// the plugin hands the arguments over and ends this one with code 0 during the build; a
// build that gets through means nobody listened (code 3).
#include <cstdio>
#include <string>
#include <vector>

#include "framework/app.hpp"
#include "framework/gtk.hpp"
#include "framework/plugins/single_instance.hpp"

int main(int argc, char** argv) {
  using namespace pelzan::framework;
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <identifier> [args…]\n", argv[0]);
    return 2;
  }
  Builder b(std::make_shared<GtkBackend>());
  b.args(std::vector<std::string>(argv, argv + argc));
  b.plugin(single_instance({}));
  Context context;
  context.identifier = argv[1];
  auto app = b.build(std::move(context));
  if (!app) {
    std::fprintf(stderr, "build failed: %s\n", app.error().c_str());
    return 4;
  }
  std::puts("primary");
  return 3;
}
