// The command and event protocol against the headless back end.
#include "protocol_suite.hpp"

namespace pelzan::framework::testing {
namespace {

struct HeadlessEnv {
  std::unique_ptr<Harness> harness;
  static std::expected<std::unique_ptr<HeadlessEnv>, std::string> start(Harness::Configure configure, AccessCheck access) {
    HarnessOptions options;
    options.context.access = std::move(access);
    auto h = Harness::start(std::move(configure), std::move(options));
    if (!h) return std::unexpected(h.error());
    auto env = std::make_unique<HeadlessEnv>();
    env->harness = std::move(*h);
    return env;
  }
  PageDriver& page(const std::string& label) { return harness->page(label); }
  App app() { return harness->app(); }
  bool flush() { return harness->flush(); }
};

INSTANTIATE_TYPED_TEST_SUITE_P(Headless, ProtocolSuite, ::testing::Types<HeadlessEnv>);

}  // namespace
}  // namespace pelzan::framework::testing
