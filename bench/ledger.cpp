// Money requests per second through the SQL ledger of record.
//  BM_LedgerRooms/<rooms>/sqlite      stake, seal and win of every seat of <rooms> two-seat rooms in
//                                     play at once, submitted together (5 requests per room)
//  BM_LedgerRooms/<rooms>/postgresql  the same on PostgreSQL (KV_BENCH_PG_URL names a database)
//  BM_TreeToTree/<users>              end to end: a stake request written to the tree, applied in
//                                     SQLite, answered in the tree with balances and record
//  BM_ServerFunctions/<users>/sqlite  end to end through the server functions as a live process runs
//                                     them (movements queued to the ledger's writer): every user's
//                                     stake request written to the tree at once, each applied in
//                                     the ledger of record and answered in the tree
//  BM_ServerFunctions/<users>/postgresql  the same with the ledger on PostgreSQL
// The SQLite file lives in the working directory (a real disk: every commit is synced).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <thread>

#include "platform/db/world_db.h"
#include "platform/world.h"
#include "server/ledger/ledger_store.h"
#include "server/ledger/projection.h"
#include "server/server_functions.h"

namespace {

using namespace kv::server::ledger_sql;
namespace fs = std::filesystem;

std::string SqliteUrl(const std::string& name) {
  fs::path dir = fs::current_path() / ("kv_bench_ledger_" + std::to_string(getpid()));
  fs::create_directories(dir);
  fs::remove(dir / (name + ".db"));
  fs::remove(dir / (name + ".db-wal"));
  fs::remove(dir / (name + ".db-shm"));
  return "sqlite:" + (dir / (name + ".db")).string();
}

void RemoveSqliteDir() { fs::remove_all(fs::current_path() / ("kv_bench_ledger_" + std::to_string(getpid()))); }

// Submits every request at once and waits for all answers.
void SubmitAll(LedgerStore& store, std::vector<MoneyRequest> requests) {
  std::mutex mu;
  std::condition_variable cv;
  size_t left = requests.size();
  for (auto& r : requests)
    store.Submit(std::move(r), [&](const Answer& a) {
      if (!a.ok || !a.accepted) std::abort();
      std::lock_guard<std::mutex> lock(mu);
      if (--left == 0) cv.notify_all();
    });
  std::unique_lock<std::mutex> lock(mu);
  cv.wait(lock, [&] { return left == 0; });
}

MoneyRequest Make(Op op, const std::string& uid, const std::string& idem, const std::string& tid) {
  MoneyRequest r;
  r.op = op;
  r.uid = uid;
  r.idem = idem;
  r.tid = tid;
  r.limits = kv::server::ledger::Limits{1, 1000, 1000000000};
  return r;
}

void LedgerRooms(benchmark::State& state, const std::string& url) {
  const int rooms = static_cast<int>(state.range(0));
  auto store = std::make_unique<LedgerStore>(url);
  std::vector<MoneyRequest> credits;
  for (int p = 0; p < rooms * 2; ++p) {
    auto r = Make(Op::kCredit, "p" + std::to_string(p), "credit/p" + std::to_string(p), "C" + std::to_string(p));
    r.amount = 1000000000;
    credits.push_back(r);
  }
  SubmitAll(*store, credits);
  int64_t round = 0, requests = 0, commits0 = store->commits();
  for (auto _ : state) {
    std::string g = std::to_string(round++);
    std::vector<MoneyRequest> stakes, seals, wins;
    for (int p = 0; p < rooms * 2; ++p) {
      std::string uid = "p" + std::to_string(p), tid = "S" + g + "_" + std::to_string(p);
      auto s = Make(Op::kStake, uid, "cash_users/" + uid + "/gm_rq/" + g, tid);
      s.amount = 10;
      stakes.push_back(s);
      auto seal = Make(Op::kSeal, uid, "seal/" + tid, "L" + tid);
      seal.stake = tid;
      seal.room_key = "room" + g + "_" + std::to_string(p / 2);
      seals.push_back(seal);
    }
    for (int r = 0; r < rooms; ++r) {
      std::string uid = "p" + std::to_string(2 * r);
      auto w = Make(Op::kWin, uid, "cash_users/" + uid + "/w_rq/" + g, "W" + g + "_" + std::to_string(r));
      w.room_key = "room" + g + "_" + std::to_string(r);
      w.fee_percent = [](int64_t) { return 5; };
      wins.push_back(w);
    }
    SubmitAll(*store, stakes);
    SubmitAll(*store, seals);
    SubmitAll(*store, wins);
    requests += rooms * 5;
  }
  state.SetItemsProcessed(requests);
  state.counters["requests_per_commit"] =
      static_cast<double>(requests) / static_cast<double>(std::max<int64_t>(1, store->commits() - commits0));
  if (!store->Check().ok()) state.SkipWithError("audit failed");
}

void BM_LedgerRoomsSqlite(benchmark::State& state) {
  LedgerRooms(state, SqliteUrl("rooms"));
  RemoveSqliteDir();
}
BENCHMARK(BM_LedgerRoomsSqlite)->Name("BM_LedgerRooms/sqlite")->Arg(1)->Arg(50)->Arg(500)->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_LedgerRoomsPostgres(benchmark::State& state) {
  const char* url = std::getenv("KV_BENCH_PG_URL");
  if (!url) {
    state.SkipWithError("KV_BENCH_PG_URL not set");
    for (auto _ : state) {
    }
    return;
  }
  {
    // a fresh schema each run
    auto db = kv::server::sql::Open(url);
    db->RunScript("DROP SCHEMA public CASCADE; CREATE SCHEMA public;");
  }
  LedgerRooms(state, url);
}
BENCHMARK(BM_LedgerRoomsPostgres)->Name("BM_LedgerRooms/postgresql")->Arg(1)->Arg(50)->Arg(500)->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// End to end through the tree: requests written by the admin connection, the trigger
// hands them to the projector, the answer lands in the tree.
void BM_TreeToTree(benchmark::State& state) {
  const int users = static_cast<int>(state.range(0));
  kv::World world;
  auto tree = kv::db::AttachStore(world);
  auto admin = kv::db::ConnectAdmin(world, *tree);
  auto ledger = std::make_shared<LedgerStore>(SqliteUrl("tree"));
  auto projector = std::make_shared<Projector>(admin, ledger, world.ServerDispatch(),
                                               kv::server::ledger::Limits{1, 1000, 1000000000});
  tree->OnWrite("cash_users/{uid}/gm_rq/{key}", world.ServerDispatch(), [projector](const kv::db::Change& c) {
    projector->OnRequest("gm_rq", c.params.at("uid"), c.params.at("key"), c.after);
  });
  std::vector<MoneyRequest> credits;
  for (int u = 0; u < users; ++u) {
    auto r = Make(Op::kCredit, "u" + std::to_string(u), "credit/u" + std::to_string(u), "C" + std::to_string(u));
    r.amount = 1000000000;
    credits.push_back(r);
  }
  SubmitAll(*ledger, credits);
  int64_t round = 0, requests = 0;
  for (auto _ : state) {
    std::string k = "k" + std::to_string(round++);
    kv::db::Json update = kv::db::Json::object();
    for (int u = 0; u < users; ++u) update["cash_users/u" + std::to_string(u) + "/gm_rq/" + k] = {{"a", -1}};
    admin.Root().UpdateChildren(update);
    int64_t want = requests + users;
    while (projector->projected() < want) world.Step(0.001);
    world.Step(0.001);  // the last updates committed
    requests = want;
  }
  state.SetItemsProcessed(requests);
  if (tree->Read("cash_users/u0/d_b") != 1000000000 - round) state.SkipWithError("balances not projected");
  ledger.reset();
  RemoveSqliteDir();
}
BENCHMARK(BM_TreeToTree)->Arg(100)->Arg(1000)->UseRealTime()->Unit(benchmark::kMillisecond);

void ServerFunctionsEndToEnd(benchmark::State& state, const std::string& url) {
  const int users = static_cast<int>(state.range(0));
  kv::World world;
  auto tree = kv::db::AttachStore(world);
  auto admin = kv::db::ConnectAdmin(world, *tree);
  kv::server::ServerOptions options;
  options.settings.ledger_url = url;
  options.settings.max_credit = 1000000000;
  // the stakes stay held: no left-over stake is given back while the benchmark steps
  options.settings.stake_refund_after_s = 1 << 30;
  options.settings.sweep_interval_s = 1e9;
  options.ledger_queued = true;
  auto server = std::make_unique<kv::server::ServerFunctions>(options);
  server->Attach(world, tree);
  server->Start();
  std::atomic<int64_t> answered{0};
  tree->OnWrite("cash_users/{uid}/gm_rq/{key}/s", world.ServerDispatch(), [&answered](const kv::db::Change& c) {
    if (c.before.is_null() && !c.after.is_null()) ++answered;
  });
  int credited = 0;
  for (int u = 0; u < users; ++u)
    server->OperatorCredit("u" + std::to_string(u), 1000000000, [&credited](bool ok, const std::string&) {
      if (ok) ++credited;
    });
  while (credited < users) world.Step(0.001);
  int64_t round = 0, requests = 0;
  for (auto _ : state) {
    std::string k = "k" + std::to_string(round++);
    kv::db::Json update = kv::db::Json::object();
    for (int u = 0; u < users; ++u) update["cash_users/u" + std::to_string(u) + "/gm_rq/" + k] = {{"a", -1}, {"v", 12}};
    admin.Root().UpdateChildren(update);
    int64_t want = requests + users;
    while (answered.load() < want) world.Step(0.001);
    requests = want;
  }
  state.SetItemsProcessed(requests);
  world.Step(0.001);
  if (tree->Read("cash_users/u0/d_b") != 1000000000 - round) {
    std::cerr << tree->Read("cash_users/u0").dump().substr(0, 600) << "\n";
    state.SkipWithError("balances not projected");
  }
  if (!server->Reconcile().ok) state.SkipWithError("not reconciled");
  server.reset();
}

void BM_ServerFunctionsSqlite(benchmark::State& state) {
  ServerFunctionsEndToEnd(state, SqliteUrl("server"));
  RemoveSqliteDir();
}
BENCHMARK(BM_ServerFunctionsSqlite)->Name("BM_ServerFunctions/sqlite")->Arg(100)->Arg(1000)->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_ServerFunctionsPostgres(benchmark::State& state) {
  const char* url = std::getenv("KV_BENCH_PG_URL");
  if (!url) {
    state.SkipWithError("KV_BENCH_PG_URL not set");
    for (auto _ : state) {
    }
    return;
  }
  {
    auto db = kv::server::sql::Open(url);
    db->RunScript("DROP SCHEMA public CASCADE; CREATE SCHEMA public;");
  }
  ServerFunctionsEndToEnd(state, url);
}
BENCHMARK(BM_ServerFunctionsPostgres)->Name("BM_ServerFunctions/postgresql")->Arg(100)->Arg(1000)->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
