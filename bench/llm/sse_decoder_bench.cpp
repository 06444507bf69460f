#include <benchmark/benchmark.h>

#include <string>

#include "llm/stream.hpp"

namespace pelzan::llm {
namespace {

// One event whose data line of `bytes` bytes arrives in 16 KiB pieces, as the HTTP client hands
// them on: the work per byte stays the same however long the line grows.
void BM_SseOneLongLine(benchmark::State& state) {
  const std::size_t bytes = static_cast<std::size_t>(state.range(0));
  const std::string piece(16 * 1024, 'a');
  for (auto _ : state) {
    SseDecoder d;
    benchmark::DoNotOptimize(d.feed("data: "));
    for (std::size_t sent = 0; sent < bytes; sent += piece.size()) benchmark::DoNotOptimize(d.feed(piece));
    auto events = d.feed("\n\n");
    benchmark::DoNotOptimize(events);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_SseOneLongLine)->Arg(1 << 20)->Arg(8 << 20)->Arg(32 << 20)->Unit(benchmark::kMillisecond);

// Many small events in the same pieces.
void BM_SseSmallEvents(benchmark::State& state) {
  std::string stream;
  while (stream.size() < static_cast<std::size_t>(state.range(0)))
    stream += "data: {\"choices\":[{\"delta\":{\"content\":\"aaaaaaaa\"}}]}\n\n";
  for (auto _ : state) {
    SseDecoder d;
    for (std::size_t at = 0; at < stream.size(); at += 16 * 1024)
      benchmark::DoNotOptimize(d.feed(std::string_view(stream).substr(at, 16 * 1024)));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(stream.size()));
}
BENCHMARK(BM_SseSmallEvents)->Arg(1 << 20)->Arg(8 << 20)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace pelzan::llm
