// The server's check of one Flappy report: a whole duel's tap log replayed through the
// rules core (61 seconds of play in fixed steps), as the result duty does for each seat.
#include <benchmark/benchmark.h>

#include <string>

#include "flappy/core/flappy_flight.h"

namespace {

using namespace kv::flappy;

// A pilot's tap log for the pipes of a room.
std::vector<int64_t> PilotTaps(uint64_t seed) {
  Flight f(seed);
  while (!f.Over()) {
    if (PilotWantsTap(f)) f.Tap();
    f.Step();
  }
  return f.taps();
}

void BM_FlappyCore_ReplayOneReport(benchmark::State& state) {
  uint64_t seed = PipeSeedOf("bench-room");
  auto taps = PilotTaps(seed);
  int64_t steps = 0;
  for (auto _ : state) {
    ReplayResult r = Replay(seed, taps);
    benchmark::DoNotOptimize(r.score);
    steps += 61'000 / kStepMs;
  }
  state.SetItemsProcessed(state.iterations());  // items = replayed reports
  state.counters["taps_per_report"] = static_cast<double>(taps.size());
  state.counters["steps_per_second"] = benchmark::Counter(static_cast<double>(steps), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FlappyCore_ReplayOneReport);

}  // namespace
