// The server functions with their ledger of record named by the settings: SQLite in a
// file, or PostgreSQL (KV_TEST_PG_URL names a server; scripts/test starts one). A match
// is staked, sealed and paid through the ledger, and a stop between the SQL commit and
// the tree update loses and doubles nothing.
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>

#include "server/ledger/ledger_store.h"
#include "server/ledger/sql.h"
#include "server_world_fixture.h"

namespace kv::server::testing {
namespace {

namespace fs = std::filesystem;

// A store of its own for one test: an SQLite file, or a PostgreSQL database made for it.
struct LedgerSite {
  explicit LedgerSite(const std::string& kind) {
    static std::atomic<int> counter{0};
    std::string tag = std::to_string(getpid()) + "_" + std::to_string(counter++);
    if (kind == "sqlite") {
      dir = fs::temp_directory_path() / ("kv_record_" + tag);
      fs::create_directories(dir);
      url = "sqlite:" + (dir / "ledger.db").string();
      return;
    }
    const char* base = std::getenv("KV_TEST_PG_URL");
    if (!base) return;
    admin = sql::Open(base);
    db = "kv_record_" + tag;  // made here from digits only
    admin->RunScript("CREATE DATABASE " + db);
    std::string b = base;
    url = b.substr(0, b.rfind('/') + 1) + db;
  }
  ~LedgerSite() {
    if (!dir.empty()) fs::remove_all(dir);
    if (admin) admin->RunScript("DROP DATABASE IF EXISTS " + db + " WITH (FORCE)");
  }
  static ServerOptions Options(const LedgerSite& site) {
    ServerOptions o = TestOptions();
    o.settings.ledger_url = site.url;
    return o;
  }
  std::string url, db;
  fs::path dir;
  std::unique_ptr<sql::Connection> admin;
};

class LedgerOfRecordWorld : public ::testing::WithParamInterface<std::string>, public LedgerSite, public ServerWorld {
 protected:
  LedgerOfRecordWorld() : LedgerSite(GetParam()), ServerWorld(LedgerSite::Options(*this)) {}
  void SetUp() override {
    if (url.empty()) GTEST_SKIP() << "KV_TEST_PG_URL not set: no PostgreSQL server for this run";
    ServerWorld::SetUp();
  }
};

TEST_P(LedgerOfRecordWorld, AMatchIsStakedSealedAndPaidInTheLedger) {
  ASSERT_EQ(server.ledger()->dialect(), GetParam() == "sqlite" ? sql::Dialect::kSqlite : sql::Dialect::kPostgres);
  Phone& a = AddPhone("ua", 100);
  Phone& b = AddPhone("ub", 100);
  Match m = StartPublicMatch({&a, &b}, 10, "0123456789abcdef0123456789abce01");
  for (Phone* p : {&a, &b}) {
    EXPECT_EQ(Chips(*p), 90);
    auto bal = server.ledger()->Balances(p->uid);
    EXPECT_EQ(bal.chips, 90);
    EXPECT_EQ(bal.held, 0);  // taken into the room's pot
  }
  auto sim = Play(m, 17);
  ASSERT_TRUE(sim.decided) << sim.stopReason;
  Phone& winner = *m.seats[SeatOfWinner(sim)].phone;
  std::string claim = Push(winner, "w_rq", {{"a", 20}, {"gid", m.rid}, {"e", 1}});
  ASSERT_TRUE(Answered(winner, "w_rq", claim));
  EXPECT_EQ(Record(winner, "w_rq", claim)["s"], 1);
  EXPECT_EQ(Winnings(winner), 18);
  EXPECT_EQ(server.ledger()->Balances(winner.uid).winnings, 18);
  // the winner's entries: the credit, the stake, its seal into the pot, the win
  std::vector<std::string> ops;
  for (const auto& e : server.ledger()->Entries(winner.uid)) ops.push_back(e.op + " " + e.account);
  EXPECT_EQ(ops, (std::vector<std::string>{"credit chips/" + winner.uid, "stake chips/" + winner.uid,
                                           "stake held/" + winner.uid, "seal held/" + winner.uid,
                                           "win winnings/" + winner.uid}));
  auto audit = server.ledger()->Check();
  EXPECT_TRUE(audit.ok()) << audit.Summary();
  EXPECT_EQ(audit.fees, 2);
  EXPECT_EQ(audit.pots, 0);
  ExpectReconciled();
}

TEST_P(LedgerOfRecordWorld, AStopBetweenTheSqlCommitAndTheTreeLosesAndDoublesNothing) {
  Phone& a = AddPhone("ua", 100);
  server.CrashAfterCommits(0);
  std::string key = Push(a, "gm_rq", {{"a", -30}, {"v", 12}});
  world.RunFor(0.5);
  ASSERT_FALSE(server.Running());
  // committed in the ledger, not answered in the tree
  EXPECT_FALSE(Record(a, "gm_rq", key).contains("s"));
  EXPECT_EQ(Chips(a), 100);
  EXPECT_EQ(server.ledger()->Balances(a.uid).chips, 70);
  EXPECT_FALSE(server.Reconcile().ok);

  server.Restart();
  ASSERT_TRUE(Answered(a, "gm_rq", key));
  Json r = Record(a, "gm_rq", key);
  EXPECT_EQ(r["s"], 1);
  EXPECT_EQ(Chips(a), 70);
  EXPECT_EQ(server.ledger()->Balances(a.uid).chips, 70);
  EXPECT_EQ(Read("wa_txn/" + r["tid"].get<std::string>() + "/dbl"), 70);
  server.Restart();
  world.RunFor(0.5);
  EXPECT_EQ(Chips(a), 70);
  ExpectReconciled();
}

INSTANTIATE_TEST_SUITE_P(Stores, LedgerOfRecordWorld, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace kv::server::testing
