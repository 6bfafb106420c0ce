// Throughput of the embedded database store.
//  BM_SmallWrites/0          small writes, no listener
//  BM_SmallWrites/100        the same with 100 value listeners on the ancestors of the written leaf
//  BM_HotCounter             one counter incremented by transactions from 64 connections on 8 threads
//  BM_AttachChildAdded       child-added listener attached to a list of 10,000 children
#include <benchmark/benchmark.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/db/database.h"
#include "platform/db/embedded.h"

namespace {

using kv::Dispatch;
using kv::Task;
using kv::db::Database;
using kv::db::DataSnapshot;
using kv::db::EmbeddedStore;
using kv::db::Error;
using kv::db::Json;

// Both the stores and the dispatches here take this constant as their clock, so time stands still
// during a run.
constexpr int64_t kStartMs = 1767225600000;

// Single-threaded queues drained by the benchmark loop itself.
struct Queues {
  // Guards tasks, and is held just long enough to push or pop one.
  std::mutex mu;
  std::deque<Task> tasks;
  // The lambdas capture this, so the Queues must outlive whatever can still post through the
  // returned Dispatch.
  Dispatch dispatch() {
    Dispatch d;
    d.post_main = [this](Task t) {
      std::lock_guard<std::mutex> lock(mu);
      tasks.push_back(std::move(t));
    };
    // Worker tasks join the same queue, so they run in posting order on whichever thread calls
    // Drain.
    d.post_worker = d.post_main;
    d.now_ms = [] { return kStartMs; };
    return d;
  }
  // Runs tasks until the queue is empty, including those posted by the tasks it runs, and returns
  // how many ran.
  size_t Drain() {
    size_t n = 0;
    for (;;) {
      Task t;
      {
        std::lock_guard<std::mutex> lock(mu);
        if (tasks.empty()) return n;
        // The task is moved out and the lock released before it runs: a task that posts another
        // would otherwise lock mu twice on one thread.
        t = std::move(tasks.front());
        tasks.pop_front();
      }
      t();
      ++n;
    }
  }
};

void BM_SmallWrites(benchmark::State& state) {
  const int listeners = static_cast<int>(state.range(0));
  auto store = EmbeddedStore::Create([] { return kStartMs; });
  Queues q;
  Database db = store->Connect(q.dispatch());
  // Some unrelated data so the tree is not trivially small.
  Json filler = Json::object();
  for (int i = 0; i < 1000; ++i) filler["u" + std::to_string(i)] = {{"w_b", i}, {"name", "player"}};
  db.Ref("cash_users").SetValue(filler);

  // The written leaf lies 10 levels down; listeners are spread over its 10 ancestors.
  const std::vector<std::string> ancestors = {"g",         "g/a",         "g/a/b",         "g/a/b/c",
                                              "g/a/b/c/d", "g/a/b/c/d/e", "g/a/b/c/d/e/f", "g/a/b/c/d/e/f/h",
                                              "g/a/b/c/d/e/f/h/i", "g/a/b/c/d/e/f/h/i/j"};
  int64_t events = 0;
  for (int i = 0; i < listeners; ++i) {
    // With 100 listeners, i % 10 puts ten on each ancestor, and each timed write lies below all of
    // them.
    db.Ref(ancestors[static_cast<size_t>(i) % ancestors.size()]).OnValue([&events](const Error&, const DataSnapshot&) {
      ++events;
    });
  }
  // Flushes what the setup queued before the count is reset, so events_per_write leaves it out.
  q.Drain();
  events = 0;
  auto leaf_parent = db.Ref("g/a/b/c/d/e/f/h/i/j");
  const std::string keys[8] = {"k0", "k1", "k2", "k3", "k4", "k5", "k6", "k7"};
  int64_t n = 0;
  for (auto _ : state) {
    // n & 7 cycles through the eight keys, and n in the value makes each write differ from the
    // last one at that key: write 8 replaces write 0 at k0.
    leaf_parent.Child(keys[n & 7]).SetValue(Json{{"n", n}, {"s", "x"}});
    ++n;
    if ((n & 63) == 0) q.Drain();  // deliver the events, as a frame would
  }
  // Delivers the tail that the loop left queued: after 100 writes, the last 36.
  q.Drain();
  state.SetItemsProcessed(state.iterations());
  state.counters["events_per_write"] = static_cast<double>(events) / static_cast<double>(std::max<int64_t>(n, 1));
}
BENCHMARK(BM_SmallWrites)->Arg(0)->Arg(100);

// One iteration is 8 threads x 8 connections x 20 rounds = 1280 transactions on one path; starting
// the threads and connecting are timed too.
void BM_HotCounter(benchmark::State& state) {
  constexpr int kThreads = 8, kConnsPerThread = 8, kRoundsPerIteration = 20;
  auto store = EmbeddedStore::Create([] { return kStartMs; });
  std::atomic<int64_t> runs{0}, commits{0}, failures{0};
  for (auto _ : state) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        Queues q;
        std::vector<Database> conns;
        for (int c = 0; c < kConnsPerThread; ++c) conns.push_back(store->Connect(q.dispatch()));
        for (int r = 0; r < kRoundsPerIteration; ++r) {
          // The callbacks hold this by reference, so the round may not end before each transaction
          // has reported, committed or not.
          std::atomic<int> pending{kConnsPerThread};
          for (auto& db : conns) {
            db.Ref("cash_pb/two/10/match").RunTransaction(
                [&](const Json& cur) -> std::optional<Json> {
                  // Counts each call of the update function, so reruns after a conflict show up as
                  // runs beyond the commits.
                  runs.fetch_add(1, std::memory_order_relaxed);
                  Json next = cur.is_null() ? Json{{"ctr", 0}} : cur;
                  next["ctr"] = next["ctr"].get<int64_t>() + 1;
                  return next;
                },
                [&](const Error& e, bool committed, const DataSnapshot&) {
                  if (!e && committed) {
                    commits.fetch_add(1, std::memory_order_relaxed);
                  } else {
                    failures.fetch_add(1, std::memory_order_relaxed);
                  }
                  --pending;
                });
          }
          while (pending > 0) q.Drain();
        }
        // Closing and then draining lets tasks queued by the close run while q and the connections
        // still exist.
        for (auto& db : conns) db.Close();
        q.Drain();
      });
    }
    for (auto& th : threads) th.join();
  }
  int64_t c = commits.load();
  state.SetItemsProcessed(c);
  // Runs of failed transactions count as well: 1600 runs for 1280 commits give 0.25.
  state.counters["reruns_per_commit"] = c ? static_cast<double>(runs.load() - c) / static_cast<double>(c) : 0.0;
  // Transactions that gave up after 25 runs (the hot counter is contended on purpose).
  state.counters["failed_per_1000_commits"] = c ? 1000.0 * static_cast<double>(failures.load()) / static_cast<double>(c) : 0.0;
  state.counters["connections"] = kThreads * kConnsPerThread;
}
// Wall time is used because the work happens on the spawned threads while the benchmark's own
// thread waits in join.
BENCHMARK(BM_HotCounter)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_AttachChildAdded(benchmark::State& state) {
  constexpr int kChildren = 10000;
  auto store = EmbeddedStore::Create([] { return kStartMs; });
  Queues q;
  Database db = store->Connect(q.dispatch());
  auto list = db.Ref("chat/room1/list");
  Json updates = Json::object();
  for (int i = 0; i < kChildren; ++i) {
    updates[list.Push().Key()] = {{"m", "message text " + std::to_string(i)}, {"u", "uid"}, {"t", kStartMs + i}};
  }
  // One write of this size is over a client's limit; the server side may make it.
  Database admin = store->ConnectAdmin(q.dispatch());
  admin.Ref(list.Path()).UpdateChildren(updates);
  // Empties the queue so the first timed attach doesn't pay for the setup.
  q.Drain();
  int64_t seen = 0;
  for (auto _ : state) {
    auto h = list.OnChildAdded([&seen](const Error&, const DataSnapshot& s, const std::string&) {
      seen += s.Exists() ? 1 : 0;
    });
    // The callbacks run here, inside the timing and before the listener is detached.
    q.Drain();
    list.RemoveListener(h);
  }
  state.SetItemsProcessed(state.iterations() * kChildren);
  // Comes to 10000 when each attach reports each child once.
  state.counters["children_seen_per_attach"] =
      static_cast<double>(seen) / static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
}
BENCHMARK(BM_AttachChildAdded)->Unit(benchmark::kMillisecond);

}  // namespace
