// The dispatcher's own cost per call: name matching, reading the arguments and forming the
// answer of a trivial synchronous command, against the bare cost of an invocation the
// framework builds and answers without any dispatcher.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <optional>
#include <string>

#include "dispatch/command_table.hpp"
#include "dispatch/dispatcher.hpp"
#include "framework/testing/harness.hpp"

namespace {

using namespace pelzan;

struct Fixture {
  std::unique_ptr<framework::testing::Harness> harness;
  std::shared_ptr<const dispatch::Dispatcher> dispatcher;

  static Fixture& get() {
    static Fixture f = [] {
      Fixture x;
      auto h = framework::testing::Harness::start();
      if (!h) std::abort();
      x.harness = std::move(*h);
      auto d = dispatch::Dispatcher::create();
      if (!d) std::abort();
      x.dispatcher = *d;
      return x;
    }();
    return f;
  }
};

framework::Invocation make_invocation(const framework::App& app, const std::string& command,
                                      const framework::Payload& payload, std::size_t& answers) {
  return framework::Invocation(app, command, payload, "main",
                               framework::Responder(command, [&answers](framework::Answer) { ++answers; }));
}

void run(benchmark::State& state, const std::string& command, const nlohmann::ordered_json& args, bool dispatch) {
  auto& f = Fixture::get();
  const auto app = f.harness->app();
  const auto payload = framework::Payload::from_json(args);
  std::size_t answers = 0;
  for (auto _ : state) {
    auto inv = make_invocation(app, command, payload, answers);
    if (dispatch) {
      benchmark::DoNotOptimize(f.dispatcher->invoke_dispatch(inv));
    } else {
      inv.responder.resolve_json("null");
    }
  }
  if (answers != static_cast<std::size_t>(state.iterations())) state.SkipWithError("an invocation was not answered once");
}

void BM_InvocationWithoutDispatch(benchmark::State& state) { run(state, "set_dock_visibility", {}, false); }
void BM_DispatchNoArguments(benchmark::State& state) { run(state, "get_app_version", {}, true); }
void BM_DispatchOneBoolean(benchmark::State& state) { run(state, "set_dock_visibility", {{"visible", true}}, true); }

// A command of the table that has no body yet (synchronous, without parameters when there is
// one), taken at run time: the set shrinks as modules are wired.
std::optional<std::string> unwired_command() {
  std::optional<std::string> any;
  for (const auto& c : dispatch::table::kCommands) {
    if (c.wired || c.async) continue;
    if (c.params.empty()) return std::string(c.name);
    if (!any) any = std::string(c.name);
  }
  return any;
}

// The not-available answer; the case is left out once every command is wired.
const bool kNotAvailableRegistered = [] {
  auto name = unwired_command();
  if (!name) return false;
  benchmark::RegisterBenchmark("BM_DispatchNotAvailable",
                               [command = *name](benchmark::State& state) { run(state, command, {}, true); });
  return true;
}();

void BM_FindCommand(benchmark::State& state) {
  const std::string names[] = {"exit_app", "pelzan_digital_twin_save_card_png", "load_history_paged", "nope_nope"};
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(dispatch::table::find_command(names[i++ & 3]));
}

BENCHMARK(BM_InvocationWithoutDispatch);
BENCHMARK(BM_DispatchNoArguments);
BENCHMARK(BM_DispatchOneBoolean);
BENCHMARK(BM_FindCommand);

}  // namespace
