// Whole Ludo matches in the pure rules core with random dice and random token choices.
#include <benchmark/benchmark.h>

#include "match/core/ludo.h"

namespace {

using namespace kv::ludo;

// Shared body of the two match benchmarks. Match seeds restart at 1 on each call, while the
// chooser is created once and used for all matches of that call.
void RunMatches(benchmark::State& state, int seats, int tokens) {
  SimOptions o;
  o.howManyPlayers = seats;
  o.tokenReqToWin = tokens;
  o.chooser = RandomChooser(12345);
  uint64_t seed = 1;
  int64_t rolls = 0, undecided = 0;
  for (auto _ : state) {
    o.seed = seed++;
    SimResult r = SimulateMatch(o);
    rolls += r.rolls;
    undecided += !r.decided;
    // Keeps the compiler from discarding a simulation whose result is otherwise barely used.
    benchmark::DoNotOptimize(r.winner);
  }
  state.SetItemsProcessed(state.iterations());  // items = whole matches
  // kIsRate divides the total by the elapsed time, whereas rolls_per_match below divides by the
  // number of matches.
  state.counters["rolls_per_second"] = benchmark::Counter(static_cast<double>(rolls), benchmark::Counter::kIsRate);
  state.counters["rolls_per_match"] = static_cast<double>(rolls) / static_cast<double>(state.iterations());
  state.counters["undecided"] = static_cast<double>(undecided);
}

void BM_LudoCore_FourSeatMatch(benchmark::State& state) { RunMatches(state, 4, 4); }
void BM_LudoCore_TwoSeatMatch(benchmark::State& state) { RunMatches(state, 2, 4); }

// Replaying a recorded four-seat match from its roll and move records.
void BM_LudoCore_ReplayFourSeatMatch(benchmark::State& state) {
  SimOptions o;
  o.howManyPlayers = 4;
  o.seed = 77;
  o.chooser = RandomChooser(5);
  o.keepRecords = true;
  // The match is simulated once before timing starts, with keepRecords set so there is something
  // to replay. The loop then measures replay alone, on the same input each time.
  SimResult sim = SimulateMatch(o);
  ReplayInput in;
  in.howManyPlayers = 4;
  in.seats = sim.records;
  for (auto _ : state) {
    ReplayResult r = ReplayMatch(in);
    benchmark::DoNotOptimize(r.winner);
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_LudoCore_FourSeatMatch);
BENCHMARK(BM_LudoCore_TwoSeatMatch);
BENCHMARK(BM_LudoCore_ReplayFourSeatMatch);
