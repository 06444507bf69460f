// The console report of a benchmark program, then one line made from the real times of two of
// its benchmarks (in their own units), printed when both ran without an error.
#pragma once

#include <benchmark/benchmark.h>

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace pelzan::bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  using Line = std::function<void(double first, double second)>;
  RatioReporter(std::string first, std::string second, Line line)
      : first_(std::move(first)), second_(std::move(second)), line_(std::move(line)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs)
      if (!r.error_occurred) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    auto first = times_.find(first_);
    auto second = times_.find(second_);
    if (first != times_.end() && second != times_.end()) line_(first->second, second->second);
  }

 private:
  std::string first_;
  std::string second_;
  Line line_;
  std::map<std::string, double> times_;
};

// The benchmark program's main with that reporter.
inline int run_with_ratio(int argc, char** argv, RatioReporter& reporter) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace pelzan::bench
