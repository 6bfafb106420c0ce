// Requests in the tree applied in the SQL ledger and answered in the tree in one update;
// a server stopped between the SQL commit and the tree update, restarted, loses and
// doubles nothing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "platform/db/world_db.h"
#include "platform/world.h"
#include "server/ledger/projection.h"

namespace kv::server::ledger_sql {
namespace {

namespace fs = std::filesystem;

class ProjectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static int n = 0;
    dir_ = fs::temp_directory_path() / ("kv_proj_" + std::to_string(getpid()) + "_" + std::to_string(n++));
    fs::create_directories(dir_);
    url_ = "sqlite:" + (dir_ / "ledger.db").string();
    admin_ = kv::db::ConnectAdmin(world_, *store_);
  }
  void TearDown() override {
    StopServer();
    fs::remove_all(dir_);
  }

  // A server instance: the ledger store, a projector and the triggers of both queues.
  void StartServer() {
    ledger_ = std::make_shared<LedgerStore>(url_);
    projector_ = std::make_shared<Projector>(admin_, ledger_, world_.ServerDispatch(), ledger::Limits{1, 1000, 100000});
    for (std::string q : {"gm_rq", "ref_rq"}) {
      auto p = projector_;
      triggers_.push_back(store_->OnWrite("cash_users/{uid}/" + q + "/{key}", world_.ServerDispatch(),
                                          [p, q](const kv::db::Change& c) {
                                            p->OnRequest(q, c.params.at("uid"), c.params.at("key"), c.after);
                                          }));
    }
  }
  void StopServer() {
    for (auto id : triggers_) store_->RemoveTrigger(id);
    triggers_.clear();
    projector_.reset();
    ledger_.reset();
  }
  // Steps the World until the projector has answered everything sent (real time: the
  // store's writer runs on a thread of its own).
  void Settle() {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int quiet = 0;
    while (std::chrono::steady_clock::now() < until && quiet < 5) {
      world_.Step(0.01);
      quiet = projector_->pending() == 0 ? quiet + 1 : 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(projector_->pending(), 0);
  }
  void Credit(const std::string& uid, int64_t chips) {
    MoneyRequest r;
    r.op = Op::kCredit;
    r.uid = uid;
    r.idem = "credit/" + uid;
    r.tid = "C" + uid;
    r.amount = chips;
    r.limits = ledger::Limits{1, 1000, 100000};
    ASSERT_TRUE(ledger_->Apply(r).accepted);
    admin_.Ref("cash_users/" + uid).UpdateChildren({{"d_b", chips}, {"w_b", 0}});
  }
  void Write(const std::string& path, const Json& v) { admin_.Ref(path).SetValue(v); }

  World world_;
  std::shared_ptr<kv::db::EmbeddedStore> store_ = kv::db::AttachStore(world_);
  kv::db::Database admin_{nullptr};
  fs::path dir_;
  std::string url_;
  std::shared_ptr<LedgerStore> ledger_;
  std::shared_ptr<Projector> projector_;
  std::vector<uint64_t> triggers_;
};

TEST_F(ProjectionTest, AnswerBalancesStakeAndRecordLandInOneUpdate) {
  StartServer();
  Credit("u1", 100);
  world_.Step(0.01);
  Write("cash_users/u1/gm_rq/k1", {{"a", -30}});
  Settle();
  Json u = store_->Read("cash_users/u1");
  ASSERT_EQ(u["gm_rq"]["k1"]["s"], 1) << u.dump();
  std::string tid = u["gm_rq"]["k1"]["tid"];
  EXPECT_EQ(u["d_b"], 70);
  EXPECT_EQ(u["sv"]["stk"][tid]["st"], "h");
  EXPECT_EQ(u["sv"]["stk"][tid]["a"], 30);
  Json rec = store_->Read("wa_txn/" + tid);
  EXPECT_EQ(rec["a"], -30);
  EXPECT_EQ(rec["dbl"], 70);
  EXPECT_EQ(rec["u_id"], "u1");
  EXPECT_EQ(rec["rq"], "gm_rq/k1");
  EXPECT_EQ(store_->Read("srv/hs/" + tid)["u"], "u1");

  // refused requests are answered with the reason, and change nothing
  Write("cash_users/u1/gm_rq/k2", {{"a", -80}});
  Write("cash_users/u1/gm_rq/k3", {{"a", "-5"}});
  Write("cash_users/u1/ref_rq/r1", {{"tid", "nope"}});
  Settle();
  world_.RunFor(0.1);
  u = store_->Read("cash_users/u1");
  EXPECT_EQ(u["gm_rq"]["k2"]["s"], 0);
  EXPECT_NE(u["gm_rq"]["k2"]["err"].get<std::string>().find("insufficient chips"), std::string::npos);
  EXPECT_EQ(u["gm_rq"]["k3"]["s"], 0);
  EXPECT_EQ(u["ref_rq"]["r1"]["s"], 0);
  EXPECT_EQ(u["d_b"], 70);

  // the stake refunded: back in chips, the stake's records closed
  Write("cash_users/u1/ref_rq/r2", {{"tid", tid}});
  Settle();
  u = store_->Read("cash_users/u1");
  EXPECT_EQ(u["ref_rq"]["r2"]["s"], 1);
  EXPECT_EQ(u["d_b"], 100);
  EXPECT_EQ(u["sv"]["stk"][tid]["st"], "r");
  EXPECT_TRUE(store_->Read("srv/hs/" + tid).is_null());
  EXPECT_EQ(store_->Read("wa_txn/" + tid + "/c_s"), 1);

  EXPECT_TRUE(CompareTree(store_->Read("cash_users"), ledger_->AllBalances()).empty());
  EXPECT_TRUE(ledger_->Check().ok());
}

TEST_F(ProjectionTest, CompareTreeNamesEveryDifference) {
  StartServer();
  Credit("u1", 100);
  world_.Step(0.01);
  EXPECT_TRUE(CompareTree(store_->Read("cash_users"), ledger_->AllBalances()).empty());
  Write("cash_users/u1/d_b", 150);
  Write("cash_users/u2/w_b", 3);
  world_.Step(0.01);
  auto diff = CompareTree(store_->Read("cash_users"), ledger_->AllBalances());
  ASSERT_EQ(diff.size(), 2u);
  EXPECT_EQ(diff[0], "chips of u1: tree 150, ledger 100");
  EXPECT_EQ(diff[1], "winnings of u2: tree 3, ledger 0");
}

// The server is stopped after a random number of tree updates while requests of several
// users are being answered: the SQL commits after that point reach no tree. The next
// instance sends every unanswered request again; the store answers each from its commit.
TEST_F(ProjectionTest, StoppedBetweenCommitAndTreeUpdateLosesAndDoublesNothing) {
  std::mt19937 rng(7);
  const int kUsers = 4, kRequests = 12;  // 12 stakes of 10 from 100 chips: 10 taken, 2 refused
  int left_unanswered = 0;
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::string prefix = "r" + std::to_string(round) + "u";
    StartServer();
    for (int u = 0; u < kUsers; ++u) Credit(prefix + std::to_string(u), 100);
    world_.Step(0.01);
    projector_->StopTreeUpdatesAfter(static_cast<int>(rng() % (kUsers * kRequests)));
    for (int i = 0; i < kRequests; ++i)
      for (int u = 0; u < kUsers; ++u)
        Write("cash_users/" + prefix + std::to_string(u) + "/gm_rq/k" + std::to_string(i), {{"a", -10}});
    Settle();
    StopServer();  // killed: what was committed in SQL after the stop point is not in the tree
    for (int u = 0; u < kUsers; ++u) {
      Json recs = store_->Read("cash_users/" + prefix + std::to_string(u) + "/gm_rq");
      for (const auto& rec : recs) left_unanswered += rec.contains("s") ? 0 : 1;
    }
    StartServer();
    projector_->Recover(store_->Read("cash_users"));
    Settle();
    for (int u = 0; u < kUsers; ++u) {
      std::string uid = prefix + std::to_string(u);
      Json node = store_->Read("cash_users/" + uid);
      int taken = 0, refused = 0;
      for (auto& [k, rec] : node["gm_rq"].items()) {
        ASSERT_TRUE(rec.contains("s")) << uid << "/" << k << " left unanswered";
        (rec["s"] == 1 ? taken : refused)++;
        if (rec["s"] == 1) EXPECT_EQ(store_->Read("wa_txn/" + rec["tid"].get<std::string>() + "/a"), -10);
      }
      EXPECT_EQ(taken, 10);
      EXPECT_EQ(refused, 2);
      EXPECT_EQ(node["d_b"], 0);
      EXPECT_EQ(ledger_->Balances(uid).held, 100);
    }
    EXPECT_TRUE(CompareTree(store_->Read("cash_users"), ledger_->AllBalances()).empty());
    Audit a = ledger_->Check();
    EXPECT_TRUE(a.ok()) << a.Summary();
    StopServer();
  }
  EXPECT_GT(left_unanswered, 0);  // the stops did cut answers off
}

}  // namespace
}  // namespace kv::server::ledger_sql
