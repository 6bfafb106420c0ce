// What the operator's dashboard costs the server functions.
//  BM_MetricsAnswered            one answered request counted (every money request pays this)
//  BM_MetricsSnapshot            the counters' snapshot with the answer-time ring full
//  BM_DashboardSnapshot/<users>  the whole snapshot (rooms, counters, the ledger's check and the
//                                reconciliation of the tree) over <users> credited users each
//                                with a stake answered: built once a second while watched
#include <benchmark/benchmark.h>

#include <string>

#include "platform/db/world_db.h"
#include "platform/world.h"
#include "server/dashboard.h"
#include "server/metrics.h"
#include "server/server_functions.h"

namespace {

void BM_MetricsAnswered(benchmark::State& state) {
  kv::server::ServerMetrics m;
  int64_t t = 0;
  for (auto _ : state) {
    m.Answered("gm_rq", true, t, t - 3);
    t += 7;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MetricsAnswered);

void BM_MetricsSnapshot(benchmark::State& state) {
  kv::server::ServerMetrics m;
  for (int64_t i = 0; i < 10000; ++i) m.Answered(i % 10 ? "gm_rq" : "w_rq", i % 13 != 0, i * 5, i * 5 - i % 50, "low");
  for (auto _ : state) benchmark::DoNotOptimize(m.Snapshot(50000));
}
BENCHMARK(BM_MetricsSnapshot)->Unit(benchmark::kMicrosecond);

void BM_DashboardSnapshot(benchmark::State& state) {
  const int users = static_cast<int>(state.range(0));
  kv::World world;
  auto tree = kv::db::AttachStore(world);
  auto admin = kv::db::ConnectAdmin(world, *tree);
  kv::server::ServerOptions options;
  options.settings.stake_refund_after_s = 1 << 30;
  options.settings.sweep_interval_s = 1e9;
  kv::server::ServerFunctions server(options);
  server.Attach(world, tree);
  server.Start();
  int credited = 0;
  for (int u = 0; u < users; ++u)
    server.OperatorCredit("u" + std::to_string(u), 1000, [&credited](bool ok, const std::string&) { credited += ok; });
  while (credited < users) world.Step(0.001);
  kv::db::Json update = kv::db::Json::object();
  for (int u = 0; u < users; ++u) update["cash_users/u" + std::to_string(u) + "/gm_rq/k"] = {{"a", -10}, {"v", 12}};
  admin.Root().UpdateChildren(update);
  world.RunFor(1.0);
  for (auto _ : state) benchmark::DoNotOptimize(kv::server::DashboardSnapshot(server, *tree, world.NowMs()));
  auto s = kv::server::DashboardSnapshot(server, *tree, world.NowMs());
  if (s["requests"]["done"] != users || s["reconcile"]["ok"] != true) state.SkipWithError("the requests were not answered");
}
BENCHMARK(BM_DashboardSnapshot)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
