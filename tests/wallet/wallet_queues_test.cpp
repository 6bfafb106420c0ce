// The wallet's request queues against the embedded database, with a scripted answerer
// that writes `s` and ids into the request records as the server functions do.
#include <gtest/gtest.h>

#include "platform/db/world_db.h"
#include "platform/host/native_plugin_manager.h"
#include "platform/world.h"
#include "support/fixed_session.h"
#include "wallet/kv_user_balance_utility.h"

namespace kv::wallet {
namespace {

using support::FixedSession;

// Here the wallet exists from the start of each test and is driven through its request queues. A
// request becomes a record under cash_users/u1 and the queue's name; Keys() finds it, Answer()
// writes the reply into it, and the wallet's listener then calls the completion given with the
// request. Requests and answers both need simulated time, so read the store after Settle() or
// Answer().
class WalletQueues : public ::testing::Test {
 protected:
  void SetUp() override {
    session = std::make_shared<FixedSession>();
    // The photo is set before the wallet is added and turns up as userImageUrl in the room entry
    // request.
    session->photo = "https://img/a.png";
    app.Provide<UserSession>(session);
    db::ConnectApp(app, *store);
    wallet = &KvUserBalanceUtility::AddTo(app.engine());
  }

  // Push keys of a queue, oldest first.
  std::vector<std::string> Keys(const std::string& queue) {
    std::vector<std::string> keys;
    // A queue without records reads as null and gives an empty list. Object members come in key
    // order, which for push keys is the order in which they were made.
    auto v = store->Read("cash_users/u1/" + queue);
    if (v.is_object())
      for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
    return keys;
  }
  db::Json Record(const std::string& queue, const std::string& key) {
    return store->Read("cash_users/u1/" + queue + "/" + key);
  }
  // The scripted answerer: writes answer members into the record.
  void Answer(const std::string& queue, const std::string& key, const db::Json& members) {
    // UpdateChildren merges, so the request's own members and those of earlier answers stay in the
    // record.
    admin.Ref("cash_users/u1/" + queue + "/" + key).UpdateChildren(members);
    world.RunFor(0.2);
  }
  void Settle() { world.RunFor(0.2); }

  World world;
  std::shared_ptr<db::EmbeddedStore> store = db::AttachStore(world);
  db::Database admin = db::ConnectAdmin(world, *store);
  App& app = world.AddApp("phone");
  std::shared_ptr<FixedSession> session;
  KvUserBalanceUtility* wallet = nullptr;
};

TEST_F(WalletQueues, WalletBindsToTheSignedInUser) {
  EXPECT_EQ(KvUserBalanceUtility::Instance(app), wallet);
  EXPECT_EQ(wallet->userID, "u1");
  EXPECT_EQ(wallet->userPhone, "+919876543210");
  EXPECT_EQ(wallet->userReference.Path(), "cash_users/u1");
  ASSERT_NE(wallet->apiController, nullptr);
  // The old pointer is kept for comparison and must not be dereferenced after the second setup.
  auto* first = wallet->apiController;
  wallet->SetupUserData();  // sign-in completed again: a new helper, the latest kept
  EXPECT_NE(wallet->apiController, first);
}

TEST_F(WalletQueues, SecondWalletObjectDiscardsItselfWhileTheFirstLives) {
  auto& second = KvUserBalanceUtility::AddTo(app.engine());
  // AddTo returns the object even when it has discarded itself, so a caller has to ask discarded()
  // or use Instance() to reach the working wallet.
  EXPECT_TRUE(second.discarded());
  EXPECT_EQ(KvUserBalanceUtility::Instance(app), wallet);
}

TEST_F(WalletQueues, NewSceneWalletTakesOverAfterTheOldOneEnds) {
  KvUserBalanceUtility* added = nullptr;
  // The scene's builder adds the wallet under the new root and notes its address, which is then
  // compared with what Instance() returns.
  app.engine().RegisterScene("Main Menu",
                             [&added](Engine& e, Node& root) { added = &KvUserBalanceUtility::AddTo(e, &root); });
  app.engine().SwitchSceneNow("Main Menu");
  auto* now = KvUserBalanceUtility::Instance(app);
  ASSERT_NE(now, nullptr);
  // The new scene's wallet (the old one may have left its address free for it).
  EXPECT_EQ(now, added);
  EXPECT_FALSE(now->discarded());
  EXPECT_EQ(now->userID, "u1");
}

TEST_F(WalletQueues, StakeRequestRecordAndAnswer) {
  std::vector<std::pair<bool, std::string>> got;
  wallet->UpdateBalanceForGame(-10, [&](bool ok, const std::string& tid) { got.push_back({ok, tid}); });
  Settle();
  auto keys = Keys("gm_rq");
  ASSERT_EQ(keys.size(), 1u);
  // Without a transaction id the record has no tid member at all, whereas the second request,
  // given txn_1, carries it.
  EXPECT_EQ(Record("gm_rq", keys[0]), (db::Json{{"a", -10}, {"v", 12}}));
  Answer("gm_rq", keys[0], {{"s", 1}, {"tid", "txn_1"}});
  EXPECT_EQ(got, (std::vector<std::pair<bool, std::string>>{{true, "txn_1"}}));

  wallet->UpdateBalanceForGame(10, [&](bool ok, const std::string& tid) { got.push_back({ok, tid}); }, "txn_1");
  Settle();
  keys = Keys("gm_rq");
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(Record("gm_rq", keys[1]), (db::Json{{"a", 10}, {"v", 12}, {"tid", "txn_1"}}));
}

// A queue holds one completion, not one per record. The answer to the first record therefore
// reaches the second callback, which receives t_first and then t_second. A caller that must tell
// its answers apart cannot have two requests open in the same queue.
TEST_F(WalletQueues, SecondRequestOfAQueueReplacesTheFirstCompletion) {
  int first = 0;
  std::vector<std::string> second;
  wallet->UpdateBalanceForGame(-10, [&](bool, const std::string&) { ++first; });
  wallet->UpdateBalanceForGame(-20, [&](bool, const std::string& tid) { second.push_back(tid); });
  Settle();
  auto keys = Keys("gm_rq");
  ASSERT_EQ(keys.size(), 2u);
  Answer("gm_rq", keys[0], {{"s", 1}, {"tid", "t_first"}});
  Answer("gm_rq", keys[1], {{"s", 1}, {"tid", "t_second"}});
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, (std::vector<std::string>{"t_first", "t_second"}));
}

// The completion stays in place after a refusal. An s of 0 gives false with an empty id, and the
// later s of 1 calls it again with wd_7, so callers have to cope with a second call.
TEST_F(WalletQueues, RecordAnsweredZeroThenOneCallsTheCompletionTwice) {
  std::vector<std::pair<bool, std::string>> got;
  wallet->CreateWdRequest(-100, [&](bool ok, const std::string& tid) { got.push_back({ok, tid}); }, 0);
  Settle();
  auto key = Keys("wd_rq").at(0);
  Answer("wd_rq", key, {{"s", 0}});
  Answer("wd_rq", key, {{"s", 1}, {"tid", "wd_7"}});
  EXPECT_EQ(got, (std::vector<std::pair<bool, std::string>>{{false, ""}, {true, "wd_7"}}));
}

TEST_F(WalletQueues, RecordsThatAreNoAnswerCallNothing) {
  int calls = 0;
  wallet->UpdateBalanceForGame(-10, [&](bool, const std::string&) { ++calls; });
  Settle();
  auto key = Keys("gm_rq").at(0);
  // The answers pile up in a single record, each replacing the s before it. The call count is
  // checked after the four that must be ignored, so the last one alone accounts for the single
  // call.
  Answer("gm_rq", key, {{"p", 1}});                   // no s
  Answer("gm_rq", key, {{"s", 2}});                   // not final
  Answer("gm_rq", key, {{"s", 1}});                   // done but no tid
  Answer("gm_rq", key, {{"s", "x"}});                 // not a number
  EXPECT_EQ(calls, 0);
  Answer("gm_rq", key, {{"s", 1.0}, {"tid", 991}});  // numeric forms are accepted; ids read as text
  EXPECT_EQ(calls, 1);
}

TEST_F(WalletQueues, EveryQueueWritesItsMembersAndReadsItsAnswer) {
  std::vector<std::string> log;
  auto note = [&](std::string s) { log.push_back(std::move(s)); };
  // The withdrawal record takes its fid from this account, so it must be set before
  // CreateWdRequest.
  wallet->userFundAccount = RzpFundAccount{"fa_1", "cont_1", {"asha@upi"}};

  wallet->EnterRoomWithGameId(
      "room_5", [&](bool ok, const std::string& tid, int t) { note("enter " + std::to_string(ok) + tid + std::to_string(t)); },
      1);
  wallet->BalanceConversionReq(-50, [&](bool ok) { note("conv " + std::to_string(ok)); }, 1);
  wallet->CreateOrder(200, [&](bool ok, const std::string& tid, const std::string& oid) {
    note("order " + std::to_string(ok) + tid + "/" + oid);
  });
  wallet->CreateWdRequest(-70, [&](bool ok, const std::string& tid) { note("wd " + std::to_string(ok) + tid); }, 0);
  wallet->RefundRequest("fee_9", [&](bool ok) { note("refund " + std::to_string(ok)); });
  // A win takes no completion, which is why six queues are answered but five lines are logged.
  wallet->WinTransaction(40, "room_5");
  Settle();

  // The queues are answered in the order of this table, and the log is compared in that same
  // order. The first line, enter 1e_11, is success 1, id e_1 and t 1 run together.
  struct Case {
    std::string queue;
    db::Json request;
    db::Json answer;
  } cases[] = {
      {"enterGm_rq_v2",
       {{"pi", {{"userName", "Asha"}, {"userImageUrl", "https://img/a.png"}, {"assignedColor", "RED"}, {"userId", "u1"}}},
        {"gid", "room_5"},
        {"t", 1}},
       {{"s", 1}, {"tid", "e_1"}, {"t", 1}}},
      {"c_rq", {{"a", -50}, {"e", 1}, {"r", 1}}, {{"s", 1}}},
      {"pg_t", {{"a", 200}, {"v", 12}}, {{"s", 1}, {"tid", "d_1"}, {"oid", "order_1"}}},
      {"wd_rq", {{"a", -70}, {"fid", "fa_1"}, {"e", 1}, {"r", 0}}, {{"s", 1}, {"tid", "w_1"}}},
      {"ref_rq", {{"tid", "fee_9"}, {"e", 1}}, {{"s", 0}}},
      {"w_rq", {{"a", 40}, {"gid", "room_5"}, {"e", 1}}, {{"s", 1}}},
  };
  for (auto& c : cases) {
    auto keys = Keys(c.queue);
    ASSERT_EQ(keys.size(), 1u) << c.queue;
    EXPECT_EQ(Record(c.queue, keys[0]), c.request) << c.queue;
    Answer(c.queue, keys[0], c.answer);
  }
  EXPECT_EQ(log, (std::vector<std::string>{"enter 1e_11", "conv 1", "order 1d_1/order_1", "wd 1w_1", "refund 0"}));
}

// A refusal does not hand back what was requested. The room entry was written with t 0 and
// old_tid, yet its completion gets an empty id and t 1.
TEST_F(WalletQueues, RefusalsGiveTheQueuesFailureValues) {
  std::vector<std::string> log;
  wallet->EnterRoomWithGameId(
      "r", [&](bool ok, const std::string& tid, int t) { log.push_back(std::to_string(ok) + "[" + tid + "]" + std::to_string(t)); },
      0, "old_tid");
  wallet->CreateOrder(5, [&](bool ok, const std::string& tid, const std::string& oid) {
    log.push_back(std::to_string(ok) + "[" + tid + "][" + oid + "]");
  });
  Settle();
  EXPECT_EQ(Record("enterGm_rq_v2", Keys("enterGm_rq_v2")[0])["tid"], "old_tid");
  EXPECT_EQ(Record("enterGm_rq_v2", Keys("enterGm_rq_v2")[0])["t"], 0);
  Answer("enterGm_rq_v2", Keys("enterGm_rq_v2")[0], {{"s", 0}});
  Answer("pg_t", Keys("pg_t")[0], {{"s", 0}});
  EXPECT_EQ(log, (std::vector<std::string>{"0[]1", "0[][]"}));
}

TEST_F(WalletQueues, FailedWriteAnswersFailureAtOnce) {
  auto& conn = app.Get<db::Database>();
  db::Faults f;
  // The one failure hits the write of the request itself. No record exists that could be answered
  // later, so the completion has to be called from the failed write, with the same values as a
  // refusal.
  f.fail_next = 1;
  conn.SetFaults(f);
  std::vector<std::pair<bool, int>> got;
  wallet->EnterRoomWithGameId("r", [&](bool ok, const std::string&, int t) { got.push_back({ok, t}); }, 1);
  Settle();
  EXPECT_EQ(got, (std::vector<std::pair<bool, int>>{{false, 1}}));
  EXPECT_TRUE(Keys("enterGm_rq_v2").empty());
}

// The empty scene adds no wallet, so Instance() is null once the old one has ended. Its record is
// still in the database and can be answered, but that answer must not reach a callback whose owner
// may be gone.
TEST_F(WalletQueues, AnswersAfterTheWalletEndedAreIgnored) {
  int calls = 0;
  wallet->UpdateBalanceForGame(-10, [&](bool, const std::string&) { ++calls; });
  Settle();
  auto key = Keys("gm_rq").at(0);
  app.engine().RegisterScene("Empty", [](Engine&, Node&) {});
  app.engine().SwitchSceneNow("Empty");
  EXPECT_EQ(KvUserBalanceUtility::Instance(app), nullptr);
  Answer("gm_rq", key, {{"s", 1}, {"tid", "late"}});
  EXPECT_EQ(calls, 0);
}

// A discarded wallet object has no user: asking it for money is our own fault, and a test
// run stops there instead of the request quietly going nowhere.
TEST_F(WalletQueues, DiscardedWalletAskedForAStakeStopsTheRun) {
  // The threadsafe style starts the test binary afresh for the dying statement instead of just
  // forking, which matters when other threads may be running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto& spare = KvUserBalanceUtility::AddTo(app.engine());
  ASSERT_TRUE(spare.discarded());
  // The statement runs in a child process, so its death leaves this process and its wallet
  // untouched. The text is matched against what the child writes to its error output.
  EXPECT_DEATH(spare.UpdateBalanceForGame(-10, [](bool, const std::string&) {}), "discarded wallet");
  // The live one goes on as before.
  wallet->UpdateBalanceForGame(-10, [](bool, const std::string&) {});
  Settle();
  EXPECT_EQ(Keys("gm_rq").size(), 1u);
}

TEST_F(WalletQueues, SignedOutWalletRefusesRequestsWithoutWriting) {
  // The fixture's wallet is already bound to u1, so signing out now does not affect it. The scene
  // switch ends it and brings up a wallet that finds nobody signed in.
  session->signed_in = false;
  auto& w = KvUserBalanceUtility::AddTo(app.engine());  // discarded: the first still lives
  ASSERT_TRUE(w.discarded());
  app.engine().RegisterScene("Main Menu", [](Engine& e, Node& root) { KvUserBalanceUtility::AddTo(e, &root); });
  app.engine().SwitchSceneNow("Main Menu");
  auto* fresh = KvUserBalanceUtility::Instance(app);
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(fresh->userID, "");
  // The optional starts empty, so the later comparison with false also fails if the completion was
  // not called at all.
  std::optional<bool> ok;
  fresh->UpdateBalanceForGame(-10, [&](bool b, const std::string&) { ok = b; });
  fresh->WinTransaction(10, "g");
  fresh->RegisterToken("push");
  Settle();
  EXPECT_EQ(ok, false);
  // The whole cash_users tree is checked, because a write with an empty user id would land outside
  // the u1 node.
  EXPECT_TRUE(store->Read("cash_users").is_null());
}

}  // namespace
}  // namespace kv::wallet
