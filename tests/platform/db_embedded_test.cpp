// The embedded store's own side: World wiring, triggers, the access-rules hook, admin
// connections, closing, and use from several threads.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "platform/db/embedded.h"
#include "platform/db/world_db.h"
#include "platform/world.h"
#include "support/db_embedded_server.h"

namespace kv::db {
namespace {

// Exercises the embedded store through its connections, whose callbacks are queued on a dispatch
// and run only when the World steps, the test server is pumped or a thread drains its own queue.
// The trigger and rules fixtures each share one server with an admin and client connections, and
// collect what the store reports in vectors that are read after pumping. The remaining tests cover
// closing, threads, reference paths, snapshots, transaction reruns, push keys and latency. A
// result checked before the queue has run shows that nothing was delivered inside the call.
TEST(DbWorld, AppConnectionDeliversOnTheAppFrameAndCompletesOnWorkers) {
  World world;
  auto store = AttachStore(world);
  App& p1 = world.AddApp("p1");
  App& p2 = world.AddApp("p2");
  Database d1 = ConnectApp(p1, *store);
  // The returned handle is dropped: connecting also places the Database in the App, where p2 looks
  // it up below.
  ConnectApp(p2, *store);
  ASSERT_NE(p2.Find<Database>(), nullptr);

  std::vector<Json> heard;
  p2.Get<Database>().Ref("rooms/r1").OnValue([&](const Error&, const DataSnapshot& s) { heard.push_back(s.Value()); });
  EXPECT_TRUE(heard.empty());  // never inside the call
  bool done = false;
  auto handle = d1.Ref("rooms/r1").SetValue({{"at", ServerTimestamp()}}, [&](const Error& e) {
    EXPECT_FALSE(e);
    done = true;
  });
  EXPECT_FALSE(done);
  EXPECT_FALSE(handle.IsCompleted());
  // Read before the step, so the stored timestamp has to match the World clock as it stood when
  // the write was made.
  int64_t write_ms = world.NowMs();
  world.Step(1.0 / 30);
  EXPECT_TRUE(done);
  EXPECT_TRUE(handle.IsCompleted());
  ASSERT_EQ(heard.size(), 2u);  // attach (absent) + the write
  EXPECT_EQ(heard[1]["at"].get<int64_t>(), write_ms);  // server clock = the World clock
  EXPECT_EQ(store->Read("rooms/r1/at"), write_ms);
}

TEST(DbWorld, AdminConnectionRunsOnTheServerDispatch) {
  World world;
  auto store = AttachStore(world);
  Database admin = ConnectAdmin(world, *store);
  App& app = world.AddApp("p");
  Database client = ConnectApp(app, *store);
  // A rule answers with the reason for refusing, so this one refuses every request that is
  // checked; the admin's calls still succeed.
  store->SetRules([](const AccessRequest&, const TreeView&) { return std::string("closed"); });
  int events = 0;
  admin.Ref("conf").OnValue([&](const Error& e, const DataSnapshot&) {
    EXPECT_FALSE(e);
    ++events;
  });
  admin.Ref("conf/turnT").SetValue(15);
  Error client_error;
  // Comes after the admin's write, so finding 15 in the store shows that this 1 was refused and
  // not just overwritten.
  client.Ref("conf/turnT").SetValue(1, [&](const Error& e) { client_error = e; });
  world.Step(0.1);
  // One event for the absent value and one for the admin's 15; the refused write causes none.
  EXPECT_EQ(events, 2);
  EXPECT_EQ(client_error.code, Error::kPermissionDenied);
  EXPECT_EQ(store->Read("conf/turnT"), 15);
}

TEST(DbWorld, RemovedAppStopsHearingAndFreesItsListeners) {
  World world;
  auto store = AttachStore(world);
  App& gone = world.AddApp("gone");
  App& writer = world.AddApp("writer");
  ConnectApp(writer, *store);
  auto counter = std::make_shared<int>(0);
  std::weak_ptr<int> watch = counter;
  {
    Database d = ConnectApp(gone, *store);
    d.Ref("x").OnValue([counter](const Error&, const DataSnapshot&) { ++*counter; });
    // From here the listener holds the only owning pointer, so the weak pointer expires exactly
    // when the listener is destroyed.
    counter.reset();
  }
  world.Step(0.1);
  // The local Database handle is already out of scope, yet the listener lives on: it belongs to
  // the App's connection, not to the handle.
  ASSERT_FALSE(watch.expired());
  EXPECT_EQ(*watch.lock(), 1);
  world.RemoveApp(gone);
  world.Step(0.1);
  // A listener left behind by the removed App would be woken by this write.
  writer.Get<Database>().Ref("x").SetValue(1);
  world.Step(0.1);
  EXPECT_TRUE(watch.expired());  // the listener (and what it held) went with the App
}

// ------------------------------------------------------------------ triggers

struct DbTriggers : ::testing::Test {
  kv::testing::EmbeddedTestServer server;
  Database admin = server.NewAdmin();
  Database client = server.NewClient();
  std::vector<Change> changes;
  std::vector<Json> seen_in_store;
  // Records each change together with what the store holds at that moment, so equal indexes in the
  // two vectors belong to the same event. The returned id is what RemoveTrigger takes.
  uint64_t Watch(const std::string& pattern) {
    return server.store().OnWrite(pattern, server.NewDispatch(), [this](const Change& c) {
      changes.push_back(c);
      seen_in_store.push_back(server.store().Read(c.path));
    });
  }
};

TEST_F(DbTriggers, RunAfterCommitWithParamsBeforeAndAfter) {
  Watch("cash_users/{uid}/gm_rq/{key}");
  auto req = client.Ref("cash_users/u1/gm_rq").Push();
  req.SetValue({{"a", -10}});
  EXPECT_TRUE(changes.empty());  // not inside the write
  server.Pump();
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].path, "cash_users/u1/gm_rq/" + req.Key());
  EXPECT_EQ(changes[0].params, (std::map<std::string, std::string>{{"uid", "u1"}, {"key", req.Key()}}));
  EXPECT_EQ(changes[0].before, Json());
  EXPECT_EQ(changes[0].after, (Json{{"a", -10}}));
  EXPECT_EQ(seen_in_store[0], (Json{{"a", -10}}));  // committed when the trigger runs

  // A write below the matched location reports the whole matched record.
  admin.Ref(changes[0].path).UpdateChildren({{"s", 1}, {"tid", "t9"}});
  server.Pump();
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[1].before, (Json{{"a", -10}}));
  EXPECT_EQ(changes[1].after, (Json{{"a", -10}, {"s", 1}, {"tid", "t9"}}));

  // No change, no trigger; other paths do not match.
  admin.Ref(changes[0].path + "/s").SetValue(1);
  // As deep as the pattern, but w_rq is not the literal segment gm_rq, so it does not match.
  client.Ref("cash_users/u1/w_rq/k").SetValue(1);
  client.Ref("cash_users/u1/gm_rq").SetValue(5);  // leaf above the pattern: nothing matches after
  server.Pump();
  ASSERT_EQ(changes.size(), 3u);  // the last write deleted the request
  EXPECT_EQ(changes[2].after, Json());
  EXPECT_EQ(changes[2].before["tid"], "t9");
}

TEST_F(DbTriggers, WriteAboveThePatternReportsEveryMatch) {
  uint64_t id = Watch("rooms/{room}/game_play/lv/{k}");
  // One write two levels above game_play is split into a change for each match: a and b in r1, c
  // in r2. The dRl value lies beside lv and is not reported.
  client.Ref("rooms").SetValue({{"r1", {{"game_play", {{"lv", {{"a", 1}, {"b", 2}}}}}}},
                                {"r2", {{"game_play", {{"lv", {{"c", 3}}}, {"dRl", 4}}}}}});
  server.Pump();
  ASSERT_EQ(changes.size(), 3u);
  std::set<std::string> paths;
  // Gathered in a set so that the check does not depend on the order in which the matches are
  // reported.
  for (const auto& c : changes) paths.insert(c.path);
  EXPECT_EQ(paths, (std::set<std::string>{"rooms/r1/game_play/lv/a", "rooms/r1/game_play/lv/b",
                                          "rooms/r2/game_play/lv/c"}));
  changes.clear();
  client.Ref("rooms/r1").RemoveValue();
  server.Pump();
  ASSERT_EQ(changes.size(), 2u);
  for (const auto& c : changes) {
    EXPECT_EQ(c.params.at("room"), "r1");
    EXPECT_EQ(c.after, Json());
    EXPECT_FALSE(c.before.is_null());
  }
  changes.clear();
  // Uses the id from registration; the next write would match the pattern if the trigger were
  // still there.
  server.store().RemoveTrigger(id);
  client.Ref("rooms/r2/game_play/lv/d").SetValue(1);
  server.Pump();
  EXPECT_TRUE(changes.empty());
}

TEST_F(DbTriggers, TriggerWritesAreCommittedInOrder) {
  // A request processor: answers each request once; its own answer triggers it again
  // with s set, which it leaves alone.
  server.store().OnWrite("q/{key}", server.NewDispatch(), [this](const Change& c) {
    // A request such as {"n": 0} has no s and is answered. That write lies below q/{key}, so the
    // trigger runs again with {"n": 0, "s": 1} and leaves it alone. The object test comes first
    // because a deleted record arrives as null.
    if (c.after.is_object() && !c.after.contains("s")) admin.Ref(c.path + "/s").SetValue(1);
    changes.push_back(c);
  });
  for (int i = 0; i < 3; ++i) client.Ref("q").Push().SetValue({{"n", i}});
  server.Pump();
  // Three requests, each reported twice: once as pushed and once with its answer.
  ASSERT_EQ(changes.size(), 6u);
  Json all = server.store().Read("q");
  ASSERT_EQ(all.size(), 3u);
  for (auto& [k, v] : all.items()) EXPECT_EQ(v["s"], 1) << k;
}

TEST_F(DbTriggers, AnInvalidPatternRegistersNothing) {
  // An empty parameter name, a name used twice and a segment with a dot; each is refused with id
  // 0, which therefore never stands for a registered trigger.
  for (const char* pattern : {"q/{}", "q/{k}/{k}", "q/a.b"}) {
    SCOPED_TRACE(pattern);
    EXPECT_EQ(server.store().OnWrite(pattern, server.NewDispatch(), [this](const Change& c) { changes.push_back(c); }),
              0u);
  }
  Watch("q/{k}");
  // Braces have a meaning only in patterns; in a written path {} is an ordinary key, and it is
  // what k captures.
  client.Ref("q/{}").SetValue(1);
  server.Pump();
  ASSERT_EQ(changes.size(), 1u);  // the valid trigger only
  EXPECT_EQ(changes[0].params.at("k"), "{}");
}

// ------------------------------------------------------------------ rules

struct DbRules : ::testing::Test {
  kv::testing::EmbeddedTestServer server;
  Database admin = server.NewAdmin();
  Database u1 = server.NewClient();
  Database anon = server.NewClient();
  std::vector<AccessRequest> asked;

  // Installs rules that answer with an empty string to allow and with a reason to refuse. The
  // reason ends up in the error message the client receives.
  void SetUp() override {
    u1.SetAuthUid("u1");
    // Users may read and write their own node; anyone signed in may read conf; a seat
    // may be written only in a room that exists.
    server.store().SetRules([this](const AccessRequest& r, const TreeView& tree) -> std::string {
      // Recorded before any decision, so refused requests can be counted as well.
      asked.push_back(r);
      std::string own = "cash_users/" + r.uid;
      // Has to come before the conf rule, which does not look at the uid and would let signed-out
      // callers read.
      if (r.uid.empty()) return "signed out";
      // The slash in the prefix keeps u1 out of the nodes of longer ids such as u10.
      if (r.path == own || r.path.rfind(own + "/", 0) == 0) return "";
      if (r.op == AccessRequest::Op::kRead && r.path.rfind("conf", 0) == 0) return "";
      if (r.op == AccessRequest::Op::kWrite && r.path.rfind("rooms/", 0) == 0) {
        // The search starts just after "rooms/". For rooms/r1/players/0 it finds the slash at 8,
        // which leaves rooms/r1; with no further slash the whole path is the room.
        auto slash = r.path.find('/', 6);
        std::string room = r.path.substr(0, slash);
        // The tree is the one before the write, so a write cannot create the room it needs.
        return tree.Read(room).is_null() ? "no such room" : "";
      }
      return "not allowed";
    });
  }
  // Starts from a fault, so a completion that never runs is not taken for success. It pumps before
  // returning because the callback writes to a local.
  Error Write(Database& d, const std::string& path, const Json& v) {
    Error out{Error::kFault, "no completion"};
    d.Ref(path).SetValue(v, [&](const Error& e) { out = e; });
    server.Pump();
    return out;
  }
};

TEST_F(DbRules, EveryClientWriteIsCheckedWithTheCallersUid) {
  // An Error converts to true when something failed, so EXPECT_FALSE here means that the write was
  // accepted.
  EXPECT_FALSE(Write(u1, "cash_users/u1/gm_rq/k", {{"a", 5}}));
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.back().uid, "u1");
  EXPECT_EQ(asked.back().op, AccessRequest::Op::kWrite);
  EXPECT_EQ(asked.back().after, (Json{{"a", 5}}));
  EXPECT_EQ(asked.back().before, Json());

  Error e = Write(u1, "cash_users/u2/w_b", 1000000);
  EXPECT_EQ(e.code, Error::kPermissionDenied);
  EXPECT_NE(e.message.find("not allowed"), std::string::npos);
  EXPECT_EQ(Write(anon, "cash_users/u1/x", 1).code, Error::kPermissionDenied);
  // Comparing the whole node shows that neither refused write left anything behind.
  EXPECT_EQ(server.store().Read("cash_users"), (Json{{"u1", {{"gm_rq", {{"k", {{"a", 5}}}}}}}}));

  // A multi-path update is checked path by path and refused as a whole.
  asked.clear();
  Error ue;
  // The u1 path alone would be allowed; the u2 path beside it is refused and must take the first
  // one down with it.
  u1.Ref("cash_users").UpdateChildren({{"u1/ok", 1}, {"u2/steal", 1}}, [&](const Error& err) { ue = err; });
  server.Pump();
  EXPECT_EQ(ue.code, Error::kPermissionDenied);
  EXPECT_EQ(asked.size(), 2u);
  EXPECT_TRUE(server.store().Read("cash_users/u1/ok").is_null());

  // Rules may read other data.
  EXPECT_EQ(Write(u1, "rooms/r1/players/0", "u1").code, Error::kPermissionDenied);
  // The admin is not bound by the rules, so it can create the room that the seat rule looks for.
  admin.Ref("rooms/r1/created").SetValue(1);
  server.Pump();
  EXPECT_FALSE(Write(u1, "rooms/r1/players/0", "u1"));

  // Transactions are checked too.
  Error te;
  // Starts as true so that the false checked below can only come from the completion.
  bool committed = true;
  u1.Ref("cash_users/u2/w_b").RunTransaction([](const Json&) -> std::optional<Json> { return 1; },
                                              [&](const Error& err, bool c, const DataSnapshot&) {
                                                te = err;
                                                committed = c;
                                              });
  server.Pump();
  EXPECT_EQ(te.code, Error::kPermissionDenied);
  EXPECT_FALSE(committed);
}

TEST_F(DbRules, RulesReadTheTreeAsItWasBeforeTheCommit) {
  admin.Ref("cash_users/u1").SetValue({{"n", 1}, {"list", Json::array({"a", "b"})}});
  server.Pump();
  std::vector<std::pair<std::string, Json>> seen;  // path written, what the rules read
  server.store().SetRules([&seen](const AccessRequest& r, const TreeView& tree) -> std::string {
    // Reads the parent of both updated paths, where a change already applied for one path would
    // show up while the other is checked.
    if (r.op == AccessRequest::Op::kWrite) seen.emplace_back(r.path, tree.Read("cash_users/u1"));
    return "";
  });
  Error out{Error::kFault, "no completion"};
  u1.Ref("cash_users/u1").UpdateChildren({{"n", 2}, {"m", 3}}, [&](const Error& e) { out = e; });
  server.Pump();
  EXPECT_FALSE(out) << out.message;
  const Json before = {{"n", 1}, {"list", Json::array({"a", "b"})}};  // read-back form
  // One check for n and one for m; both must still read n as 1, although the update sets it to 2.
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& [path, value] : seen) EXPECT_EQ(value, before) << path;
  EXPECT_EQ(server.store().Read("cash_users/u1/n"), 2);
}

TEST(DbTreeView, ReadsStoredFormBackAndInvalidPathsAsNull) {
  // The stored form keeps a list as an object with index keys; Read turns the keys 0 and 1 back
  // into an array.
  const Json stored = {{"a", {{"0", "x"}, {"1", "y"}}}, {"b", 1}};
  TreeView view(stored);
  EXPECT_EQ(view.Read("a"), Json::array({"x", "y"}));
  EXPECT_EQ(view.Read("/a/1/"), "y");
  EXPECT_EQ(view.Read(""), (Json{{"a", Json::array({"x", "y"})}, {"b", 1}}));
  // Going below a plain value, asking for an absent key and giving a path with an invalid key all
  // read as null, so rules need no separate check for them.
  EXPECT_TRUE(view.Read("b/deeper").is_null());
  EXPECT_TRUE(view.Read("c").is_null());
  EXPECT_TRUE(view.Read("a.b").is_null());
  EXPECT_TRUE(view.Read(".info/connected").is_null());
}

TEST_F(DbRules, FailingRulesDeny) {
  server.store().SetRules([](const AccessRequest&, const TreeView& tree) -> std::string {
    // The conf node is absent and reads as null, and calling at on a null Json throws. The store
    // has to turn the exception into a refusal, not into an accepted write.
    return tree.Read("conf").at("missing").get<std::string>();  // throws
  });
  Error e = Write(u1, "cash_users/u1/x", 1);
  EXPECT_EQ(e.code, Error::kPermissionDenied);
  EXPECT_TRUE(server.store().Read("cash_users").is_null());
}

TEST_F(DbRules, ReadsAndListenersAreCheckedAdminBypasses) {
  admin.Ref("cash_users/u2/w_b").SetValue(50);
  admin.Ref("conf/v").SetValue(3);
  server.Pump();
  Error read_error;
  Json read_value;
  u1.Ref("cash_users/u2").GetValue([&](const Error& e, const DataSnapshot& s) {
    read_error = e;
    read_value = s.Value();
  });
  Error listen_error;
  int listen_events = 0;
  u1.Ref("cash_users/u2/w_b").OnValue([&](const Error& e, const DataSnapshot&) {
    listen_error = e;
    ++listen_events;
  });
  Json conf;
  u1.Ref("conf/v").GetValue([&](const Error& e, const DataSnapshot& s) {
    EXPECT_FALSE(e);
    conf = s.Value();
  });
  server.Pump();
  EXPECT_EQ(read_error.code, Error::kPermissionDenied);
  EXPECT_TRUE(read_value.is_null());
  EXPECT_EQ(listen_error.code, Error::kPermissionDenied);
  EXPECT_EQ(conf, 3);
  // Would wake the refused listener if it had been attached after all.
  admin.Ref("cash_users/u2/w_b").SetValue(60);
  server.Pump();
  EXPECT_EQ(listen_events, 1);  // refused once, never attached

  Json admin_seen;
  admin.Ref("cash_users/u2/w_b").GetValue([&](const Error& e, const DataSnapshot& s) {
    EXPECT_FALSE(e);
    admin_seen = s.Value();
  });
  server.Pump();
  EXPECT_EQ(admin_seen, 60);
}

TEST_F(DbRules, RulesSeeTheQueryOfAReadOrListener) {
  // A list readable only through the query on the caller's own id.
  server.store().SetRules([](const AccessRequest& r, const TreeView&) -> std::string {
    const auto& q = r.query;
    // The optional equal_to is tested before it is read, so a plain read with no query is refused
    // and not dereferenced.
    bool own = q.order == kv::db::QuerySpec::Order::kByChild && q.order_child == "u_id" && q.equal_to &&
               *q.equal_to == r.uid;
    return own ? "" : "only the own query";
  });
  admin.Ref("wa_txn").SetValue({{"t1", {{"u_id", "u1"}, {"a", 5}}}, {"t2", {{"u_id", "u2"}, {"a", 7}}}});
  server.Pump();
  // Each error starts as the opposite of what is expected: the allowed read has to clear its
  // fault, and the two refused requests have to set theirs.
  Error own_error{Error::kFault, "no completion"}, plain_error, other_error;
  Json own_value;
  u1.Ref("wa_txn").OrderByChild("u_id").EqualTo("u1").GetValue([&](const Error& e, const DataSnapshot& s) {
    own_error = e;
    own_value = s.Value();
  });
  u1.Ref("wa_txn").GetValue([&](const Error& e, const DataSnapshot&) { plain_error = e; });
  u1.Ref("wa_txn").OrderByChild("u_id").EqualTo("u2").OnValue(
      [&](const Error& e, const DataSnapshot&) { other_error = e; });
  server.Pump();
  EXPECT_FALSE(own_error) << own_error.message;
  // The rules only admit the query; the query itself leaves out t2, which belongs to u2.
  EXPECT_EQ(own_value, (Json{{"t1", {{"u_id", "u1"}, {"a", 5}}}}));
  EXPECT_EQ(plain_error.code, Error::kPermissionDenied);
  EXPECT_EQ(other_error.code, Error::kPermissionDenied);
}

// ------------------------------------------------------------------ closing and threads

TEST(DbEmbedded, ClosedConnectionFailsAndHearsNothing) {
  kv::testing::EmbeddedTestServer server;
  Database a = server.NewClient();
  Database b = server.NewClient();
  int heard = 0;
  a.Ref("k").OnValue([&](const Error&, const DataSnapshot&) { ++heard; });
  // Delivers the first event, for the absent value, which is the one counted in heard at the end.
  server.Pump();
  a.Close();
  b.Ref("k").SetValue(1);
  bool called = false;
  TaskHandle h = a.Ref("k").SetValue(2, [&](const Error&) { called = true; });
  server.Pump();
  // The handle still completes, so code waiting on it does not hang although its callback is
  // dropped.
  EXPECT_TRUE(h.IsCompleted());
  EXPECT_FALSE(called);  // a closed connection runs no more callbacks
  EXPECT_EQ(heard, 1);
  // Holds b's value: the write made through the closed connection never reached the store.
  EXPECT_EQ(server.store().Read("k"), 1);
}

// Real threads: each has its own queues and drains them itself.
TEST(DbEmbedded, ConcurrentTransactionsFromThreadsLoseNothing) {
  auto store = EmbeddedStore::Create([] { return int64_t{1767225600000}; });
  constexpr int kThreads = 4, kEach = 200;
  std::atomic<int> committed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mutex mu;
      std::deque<Task> q;
      Dispatch d;
      // The lock lets the store post a task from another thread while this one is draining the
      // queue.
      d.post_main = [&](Task fn) {
        std::lock_guard<std::mutex> lock(mu);
        q.push_back(std::move(fn));
      };
      // Both kinds of task share one queue, so the single loop below runs listeners and
      // completions alike.
      d.post_worker = d.post_main;
      d.now_ms = [] { return int64_t{1767225600000}; };
      Database db = store->Connect(d);
      db.Ref("listen/" + std::to_string(t)).OnValue([](const Error&, const DataSnapshot&) {});
      for (int i = 0; i < kEach; ++i) {
        // Lives for one round only; the loop below does not leave the round before the completion
        // has set it, so the captured reference stays valid.
        std::atomic<bool> done{false};
        db.Ref("ctr").RunTransaction(
            [](const Json& cur) -> std::optional<Json> { return (cur.is_null() ? 0 : cur.get<int64_t>()) + 1; },
            [&](const Error& e, bool c, const DataSnapshot&) {
              if (!e && c) ++committed;
              done = true;
            });
        // Its completion is not awaited; it adds unrelated commits between the transactions on the
        // shared counter.
        db.Ref("writes/" + std::to_string(t)).SetValue(i);
        while (!done) {
          Task fn;
          {
            std::lock_guard<std::mutex> lock(mu);
            // Leaves the block and so releases the lock before trying again, which gives other
            // threads the chance to post.
            if (q.empty()) continue;
            fn = std::move(q.front());
            q.pop_front();
          }
          // Run outside the lock: a task may post to this same queue, and taking the mutex a
          // second time on one thread would deadlock.
          fn();
        }
      }
      // Closed before the queue and mutex go out of scope, since the dispatch given to the store
      // refers to both.
      db.Close();
      std::lock_guard<std::mutex> lock(mu);
      q.clear();
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(committed.load(), kThreads * kEach);
  // Four threads with 200 increments each make 800. A commit based on a stale value would lose an
  // increment and leave the counter lower.
  EXPECT_EQ(store->Read("ctr"), kThreads * kEach);
}

}  // namespace
}  // namespace kv::db

namespace kv::db {
namespace {

TEST(DbClient, UnconnectedReferenceReportsInsteadOfCrashing) {
  DatabaseReference none;
  std::vector<Error::Code> codes;
  none.Child("a").SetValue(1, [&](const Error& e) { codes.push_back(e.code); });
  none.GetValue([&](const Error& e, const DataSnapshot&) { codes.push_back(e.code); });
  none.OnValue([&](const Error& e, const DataSnapshot&) { codes.push_back(e.code); });
  none.RunTransaction([](const Json& v) { return std::optional<Json>(v); },
                      [&](const Error& e, bool, const DataSnapshot&) { codes.push_back(e.code); });
  // Nothing is pumped here: a reference without a connection has no dispatch to queue on, so all
  // four callbacks run inside their calls.
  EXPECT_EQ(codes, std::vector<Error::Code>(4, Error::kDisconnected));
  EXPECT_FALSE(none.Valid());
}

TEST(DbClient, ReferencePathsAreNormalisedButNotChecked) {
  kv::testing::EmbeddedTestServer server;
  Database db = server.NewClient();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""}, {"/", ""}, {"a/b", "a/b"}, {"/a//b/", "a/b"}, {"a//b.c/", "a/b.c"}, {"///", ""}};
  for (const auto& [given, held] : cases) {
    // Empty segments vanish, so /a//b/ is held as a/b. The dot in b.c stays, because the reference
    // does not judge keys.
    EXPECT_EQ(db.Ref(given).Path(), held) << given;
    // A child path that normalises to nothing leaves the parent as it is, with no trailing slash.
    EXPECT_EQ(db.Ref("r").Child(given).Path(), held.empty() ? "r" : "r/" + held) << given;
  }
  EXPECT_EQ(db.Ref("a//b.c").Key(), "b.c");  // refused by the backend, not by the reference
}

TEST(DbClient, SnapshotNavigation) {
  DataSnapshot s("rooms/r1", Json{{"players", Json::array({"a", nullptr, "c"})}, {"n", 2}});
  EXPECT_EQ(s.Key(), "r1");
  EXPECT_EQ(s.ChildrenCount(), 2u);
  EXPECT_EQ(s.Child("players/2").Value(), "c");
  EXPECT_EQ(s.Child("players/2").Path(), "rooms/r1/players/2");
  EXPECT_EQ(s.Child("/players//2/").Value(), "c");
  EXPECT_EQ(s.Child("/players//2/").Path(), "rooms/r1/players/2");
  EXPECT_EQ(s.Child("").Value(), s.Value());
  // A null entry in the list counts as absent, just like an index past its end or a step below a
  // number.
  EXPECT_FALSE(s.Child("players/1").Exists());
  EXPECT_FALSE(s.Child("players/9").Exists());
  EXPECT_FALSE(s.Child("n/deeper").Exists());
  std::vector<std::string> keys;
  for (const auto& c : s.Child("players").Children()) keys.push_back(c.Key());
  // The hole at index 1 is skipped and the later entry keeps its own index; keys are not
  // renumbered.
  EXPECT_EQ(keys, (std::vector<std::string>{"0", "2"}));
  EXPECT_EQ(DataSnapshot().GetRawJsonValue(), "null");
  EXPECT_FALSE(DataSnapshot().Exists());
}

}  // namespace
}  // namespace kv::db

namespace kv::db {
namespace {

TEST(DbEmbedded, TransactionFirstRunOnNullThenOnTheStoredValue) {
  kv::testing::EmbeddedTestServer server;
  Database a = server.NewClient();
  a.Ref("room/players").SetValue(Json::array({"p1"}));
  Faults f;
  // Makes the first run receive null although a value is stored, so an update function must be
  // ready for a null that is not the real state.
  f.transaction_first_run_null = true;
  a.SetFaults(f);
  std::vector<Json> inputs;
  bool committed = false;
  Json result;
  a.Ref("room").RunTransaction(
      [&](const Json& cur) -> std::optional<Json> {
        inputs.push_back(cur);
        // Handing the null back does not erase the room: the function runs again with the stored
        // value, and only that result is committed.
        if (cur.is_null()) return cur;  // "success unchanged": the service retries
        Json next = cur;
        next["players"].push_back("p2");
        return next;
      },
      [&](const Error& e, bool c, const DataSnapshot& s) {
        EXPECT_FALSE(e);
        committed = c;
        result = s.Value();
      });
  server.Pump();
  ASSERT_EQ(inputs.size(), 2u);
  EXPECT_TRUE(inputs[0].is_null());
  EXPECT_EQ(inputs[1], (Json{{"players", Json::array({"p1"})}}));
  EXPECT_TRUE(committed);
  EXPECT_EQ(result, (Json{{"players", Json::array({"p1", "p2"})}}));

  // On an absent value the null run is the real one: unchanged, nothing written.
  inputs.clear();
  a.Ref("nothing").RunTransaction([&](const Json& cur) -> std::optional<Json> {
    inputs.push_back(cur);
    return cur;
  });
  server.Pump();
  // With nothing stored, null is already the true value, so no second run follows.
  EXPECT_EQ(inputs.size(), 1u);
  EXPECT_TRUE(server.store().Read("nothing").is_null());
}

TEST(DbEmbedded, TooManyRetriesNamesTheRunLimit) {
  kv::testing::EmbeddedTestServer server;
  Database a = server.NewClient();
  Database b = server.NewClient();
  int runs = 0;
  std::optional<Error> err;
  a.Ref("hot").RunTransaction(
      [&](const Json&) -> std::optional<Json> {
        // Writes from a second connection while the update function runs, so the value read is out
        // of date at commit. Counting up makes each write a real change.
        b.Ref("hot").SetValue(++runs);  // always stale by the time it commits
        return -1;
      },
      [&](const Error& e, bool, const DataSnapshot&) { err = e; });
  // The cap of 200 rounds ends the test with a failure if the run limit never takes effect.
  for (int i = 0; i < 200 && !err; ++i) server.Advance(10);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->code, Error::kTooManyRetries);
  EXPECT_EQ(runs, kMaxTransactionRuns);
  EXPECT_EQ(err->message, "transaction on hot saw a changed value " + std::to_string(kMaxTransactionRuns) + " times");
}

TEST(DbEmbedded, SameOperationsGiveSamePushKeys) {
  // Builds a fresh server each time, so equal keys come from the same sequence of operations and
  // not from shared state.
  auto run = [] {
    kv::testing::EmbeddedTestServer server;
    Database a = server.NewClient();
    Database b = server.NewClient();
    std::vector<std::string> keys;
    for (int i = 0; i < 30; ++i) {
      // Connection b pushes when i is a multiple of 3 and a pushes otherwise, so both create keys
      // at the same clock reading.
      keys.push_back((i % 3 ? a : b).Ref("q").Push().Key());
      // Moves the clock after i = 0, 7, 14, 21 and 28, so the keys in between are created without
      // any time passing.
      if (i % 7 == 0) server.Advance(3);
    }
    return keys;
  };
  auto first = run();
  EXPECT_EQ(first, run());
  std::set<std::string> unique(first.begin(), first.end());
  // All 30 keys differ, also between the two connections.
  EXPECT_EQ(unique.size(), first.size());
}

TEST(DbWorld, LatencyDelaysEventsByWorldTime) {
  World world;
  auto store = AttachStore(world);
  App& p = world.AddApp("p");
  Database d = ConnectApp(p, *store);
  Faults f;
  f.latency_ms = 500;
  // Set on this connection; the admin below connects separately and gets no faults of its own.
  d.SetFaults(f);
  std::vector<Json> heard;
  d.Ref("x").OnValue([&](const Error&, const DataSnapshot& s) { heard.push_back(s.Value()); });
  Database admin = ConnectAdmin(world, *store);
  admin.Ref("x").SetValue(1);
  // After 0.3 s the 500 ms delay has not passed; the next run brings the total to 0.7 s and both
  // events are due.
  world.RunFor(0.3);
  EXPECT_TRUE(heard.empty());
  world.RunFor(0.4);
  // The attach saw the value before the write; both events come late, in order.
  EXPECT_EQ(heard, (std::vector<Json>{Json(), 1}));
}

}  // namespace
}  // namespace kv::db
