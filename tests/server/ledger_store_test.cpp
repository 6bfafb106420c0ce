// The ledger of record against a real SQL store: SQLite always, PostgreSQL when
// KV_TEST_PG_URL names a server (scripts/test starts a throwaway cluster and sets it).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "server/ledger/ledger_store.h"
#include "server/ledger/migrations.h"

namespace kv::server::ledger_sql {
namespace {

using enum LedgerRefusal;
namespace fs = std::filesystem;

// A fresh, empty store for one test: a new SQLite file, or a new PostgreSQL database.
class StoreSite {
 public:
  // The process id and a counter shared by the whole process make the name unique, so runs side by
  // side on one machine and several sites within one test do not meet. The third site of process
  // 41 gets the tag 41_2. With sqlite only dir_ is filled and with PostgreSQL only admin_ and db_,
  // and the destructor goes by that.
  explicit StoreSite(const std::string& kind) : kind_(kind) {
    static std::atomic<int> counter{0};
    std::string tag = std::to_string(getpid()) + "_" + std::to_string(counter++);
    if (kind == "sqlite") {
      dir_ = fs::temp_directory_path() / ("kv_ledger_" + tag);
      fs::create_directories(dir_);
      url_ = "sqlite:" + (dir_ / "ledger.db").string();
      return;
    }
    const char* base = std::getenv("KV_TEST_PG_URL");
    // For this kind the variable must be set: base would otherwise be null here and in the string
    // made from it below. The fixture's SetUp skips the test before it gets this far.
    admin_ = sql::Open(base);
    db_ = "kv_ledger_" + tag;
    // the name is made here from digits, never from outside input
    admin_->RunScript("CREATE DATABASE " + db_);
    std::string b = base;
    // Keeps the server part up to the last slash and puts the new database's name in place of what
    // follows, so a base ending in /postgres ends in /kv_ledger_41_0 instead.
    url_ = b.substr(0, b.rfind('/') + 1) + db_;
  }
  ~StoreSite() {
    if (!dir_.empty()) fs::remove_all(dir_);
    // FORCE ends sessions still connected to the database, which would otherwise make the drop
    // fail. The admin connection is on the base database, not on the one being dropped.
    if (admin_) admin_->RunScript("DROP DATABASE IF EXISTS " + db_ + " WITH (FORCE)");
  }
  const std::string& url() const { return url_; }

 private:
  std::string kind_, url_, db_;
  fs::path dir_;
  std::unique_ptr<sql::Connection> admin_;
};

// Runs each test once per kind of store, on an empty site of its own. The parameter is the kind
// handed to StoreSite.
class LedgerStoreTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, but TearDown still runs, then on two null
    // pointers, which reset accepts.
    if (GetParam() == "postgresql" && !std::getenv("KV_TEST_PG_URL"))
      GTEST_SKIP() << "KV_TEST_PG_URL not set: no PostgreSQL server for this run";
    site_ = std::make_unique<StoreSite>(GetParam());
    store_ = std::make_unique<LedgerStore>(site_->url());
  }
  void TearDown() override {
    // The store has the database open, so it must go before the site deletes the file or drops the
    // database.
    store_.reset();
    site_.reset();
  }
  std::unique_ptr<StoreSite> site_;
  std::unique_ptr<LedgerStore> store_;
};

// Shared by all tests and threads of the process, hence atomic. The ids only have to differ from
// each other; no test relies on a particular number.
std::atomic<int> next_tid{0};
std::string Tid() { return "T" + std::to_string(100000 + next_tid++); }

// Fills what every operation needs; the builders below add the rest. The limits are the ones the
// rules table probes: stakes from 1 to 1000 and credits up to 100000, so a stake of 1001 and a
// credit of 100001 are refused. The time is read after Tid has moved the counter, so it grows from
// one request to the next.
MoneyRequest Req(Op op, const std::string& uid, const std::string& idem) {
  MoneyRequest r;
  r.op = op;
  r.uid = uid;
  r.idem = idem;
  r.tid = Tid();
  r.limits = ledger::Limits{1, 1000, 100000};
  r.now_ms = 1000 + next_tid.load();
  return r;
}
MoneyRequest Credit(const std::string& uid, int64_t chips, const std::string& idem) {
  auto r = Req(Op::kCredit, uid, idem);
  r.amount = chips;
  return r;
}
// The caller picks the tid because later requests name the stake by it. The idempotency key comes
// from the user and key alone, so a second call with the same key and another tid is still the
// same request.
MoneyRequest Stake(const std::string& uid, int64_t chips, const std::string& key, const std::string& tid) {
  auto r = Req(Op::kStake, uid, "cash_users/" + uid + "/gm_rq/" + key);
  r.amount = chips;
  r.tid = tid;
  return r;
}
// Shares the gm_rq path with Stake, so a key already used for one of this user's stakes would make
// this a repeat of that stake. The amount has to equal the stake's: 20 against a stake of 30 is
// refused.
MoneyRequest GiveBack(const std::string& uid, const std::string& stake, int64_t chips, const std::string& key,
                      bool started = false) {
  auto r = Req(Op::kGiveBack, uid, "cash_users/" + uid + "/gm_rq/" + key);
  r.stake = stake;
  r.amount = chips;
  r.room_started = started;
  return r;
}
// Carries no amount, since the stake named decides what comes back. The ref_rq path keeps its keys
// apart from those of stakes and give-backs.
MoneyRequest Refund(const std::string& uid, const std::string& stake, const std::string& key, bool started = false) {
  auto r = Req(Op::kRefund, uid, "cash_users/" + uid + "/ref_rq/" + key);
  r.stake = stake;
  r.room_started = started;
  return r;
}
// The key holds the stake but not the room, so sealing the same stake into a second room gets the
// first answer back and moves nothing.
MoneyRequest Seal(const std::string& uid, const std::string& stake, const std::string& room) {
  auto r = Req(Op::kSeal, uid, "seal/" + stake);
  r.stake = stake;
  r.room_key = room;
  r.room_id = "g1";
  return r;
}
// The fee is passed as a function; this one ignores its argument and returns a fixed percentage.
// With 10 percent a pot of 80 pays 72 to the winner and 8 in fees.
MoneyRequest Win(const std::string& uid, const std::string& room, const std::string& key, int64_t percent) {
  auto r = Req(Op::kWin, uid, "cash_users/" + uid + "/w_rq/" + key);
  r.room_key = room;
  r.fee_percent = [percent](int64_t) { return percent; };
  return r;
}
// For operations that need no more than a user and an amount. The caller gives the whole
// idempotency key, as its form differs from one operation to the next.
MoneyRequest Move(Op op, const std::string& uid, int64_t amount, const std::string& idem) {
  auto r = Req(op, uid, idem);
  r.amount = amount;
  return r;
}
// One key per stake, so a second return of the same stake is a duplicate and pays nothing more.
MoneyRequest Return(const std::string& uid, const std::string& stake) {
  auto r = Req(Op::kReturn, uid, "return/" + stake);
  r.stake = stake;
  return r;
}

// One request and the answer it must get. The balances are those of the request's own user, even
// when the step concerns another user's stake.
struct Step {
  MoneyRequest request;
  bool accepted;
  LedgerRefusal refusal;
  int64_t chips, winnings;  // the user's balances after the step
  // True when the key was seen before in the case. The accepted flag and refusal are then those of
  // the first answer, whatever the new request asks for.
  bool duplicate = false;
};
// Steps applied in order to one empty store. Pots and fees are totals over the whole store, not
// those of one room.
struct Case {
  const char* name;
  std::vector<Step> steps;
  int64_t pots, fees;  // after the last step
};

// Steps build on each other, so changing an amount shifts the balances of all later steps of that
// user. A stake is either held or sealed: give-back and refund take only a held one, a return
// takes a sealed one whose room has not paid out. A winner's claim empties the pot, so the other
// player's claim is refused as already paid although its key is new. Conversion and withdrawal
// draw on winnings, yet a shortfall there is also reported as kInsufficientChips.
std::vector<Case> Cases() {
  return {
      {"stake",
       {{Credit("u1", 100, "c1"), true, kNone, 100, 0}, {Stake("u1", 30, "k1", "S1"), true, kNone, 70, 0}},
       0, 0},
      {"over-stake refused",
       {{Credit("u1", 100, "c1"), true, kNone, 100, 0},
        {Stake("u1", 101, "k1", "S1"), false, kInsufficientChips, 100, 0},
        {Stake("u1", 0, "k2", "S2"), false, kAmountZero, 100, 0},
        {Stake("u1", 1001, "k3", "S3"), false, kStakeOutOfBounds, 100, 0},
        {Stake("u1", 100, "k4", "S4"), true, kNone, 0, 0},
        {Stake("u1", 1, "k5", "S5"), false, kInsufficientChips, 0, 0}},
       0, 0},
      {"give-back once",
       {{Credit("u1", 100, "c1"), true, kNone, 100, 0},
        {Credit("u2", 100, "c2"), true, kNone, 100, 0},
        {Stake("u1", 30, "k1", "S1"), true, kNone, 70, 0},
        {GiveBack("u1", "S1", 20, "k2"), false, kAmountMismatch, 70, 0},
        {GiveBack("u1", "S1", 30, "k3", true), false, kRoomStarted, 70, 0},
        {GiveBack("u2", "S1", 30, "k4"), false, kNotOwnStake, 100, 0},
        {GiveBack("u1", "", 30, "k5"), false, kNoValidTid, 70, 0},
        {GiveBack("u1", "S1", 30, "k6"), true, kNone, 100, 0},
        {GiveBack("u1", "S1", 30, "k7"), false, kStakeNotHeld, 100, 0}},
       0, 0},
      {"win paid once from the room's pot",
       {{Credit("u1", 100, "c1"), true, kNone, 100, 0},
        {Credit("u2", 100, "c2"), true, kNone, 100, 0},
        {Stake("u1", 40, "k1", "S1"), true, kNone, 60, 0},
        {Stake("u2", 40, "k1", "S2"), true, kNone, 60, 0},
        {Win("u1", "roomA", "w0", 10), false, kNoStakeInPlay, 60, 0},  // nothing in its pot yet
        {Seal("u1", "S1", "roomA"), true, kNone, 60, 0},
        {Seal("u2", "S2", "roomA"), true, kNone, 60, 0},
        {Seal("u2", "S2", "roomB"), true, kNone, 60, 0, true},  // a stake is sealed once: the first answer
        {GiveBack("u2", "S2", 40, "k2"), false, kStakeNotHeld, 60, 0},
        {Win("u1", "roomA", "w1", 10), true, kNone, 60, 72},  // pot 80, fee 8
        {Win("u1", "roomA", "w2", 10), false, kAlreadyPaid, 60, 72},
        {Win("u2", "roomA", "w1", 10), false, kAlreadyPaid, 60, 0},
        {Return("u2", "S2"), false, kStakeClosed, 60, 0}},
       0, 8},
      {"refund after the limit",
       {{Credit("u1", 100, "c1"), true, kNone, 100, 0},
        {Stake("u1", 25, "k1", "S1"), true, kNone, 75, 0},
        {Stake("u1", 25, "k2", "S2"), true, kNone, 50, 0},
        {Refund("u1", "S1", "r1", true), false, kRoomStarted, 50, 0},
        {Refund("u1", "S1", "r2"), true, kNone, 75, 0},
        {Refund("u1", "S1", "r3"), false, kStakeNotHeld, 75, 0},
        {Seal("u1", "S2", "roomA"), true, kNone, 75, 0},
        {Refund("u1", "S2", "r4"), false, kStakeNotHeld, 75, 0},
        {Return("u1", "S2"), true, kNone, 100, 0},  // the room was called off
        {Return("u1", "S2"), true, kNone, 100, 0, true}},
       0, 0},
      {"operator credit",
       {{Credit("u1", 500, "c1"), true, kNone, 500, 0},
        {Credit("u1", 0, "c2"), false, kCreditOutOfBounds, 500, 0},
        {Credit("u1", 100001, "c3"), false, kCreditOutOfBounds, 500, 0},
        {Credit("u1", -5, "c4"), false, kCreditOutOfBounds, 500, 0},
        {Credit("u1", 100000, "c5"), true, kNone, 100500, 0}},
       0, 0},
      {"same request twice",
       {{Credit("u1", 100, "c1"), true, kNone, 100, 0},
        {Credit("u1", 100, "c1"), true, kNone, 100, 0, true},
        {Stake("u1", 30, "k1", "S1"), true, kNone, 70, 0},
        {Stake("u1", 30, "k1", "S9"), true, kNone, 70, 0, true},
        {Stake("u1", 500, "k2", "S2"), false, kInsufficientChips, 70, 0},
        {Stake("u1", 5, "k2", "S3"), false, kInsufficientChips, 70, 0, true}},  // the stored answer, as first given
       0, 0},
      {"deposit, spin prize, conversion, withdrawal and its failed payout",
       {{Move(Op::kDeposit, "u1", 100, "deposit/o1"), true, kNone, 100, 0},
        {Move(Op::kDeposit, "u1", 100, "deposit/o1"), true, kNone, 100, 0, true},
        {Move(Op::kSpin, "u1", 60, "cash_users/u1/sp_rq/k1"), true, kNone, 100, 60},
        {Move(Op::kConvert, "u1", 20, "cash_users/u1/c_rq/k1"), true, kNone, 120, 40},
        {Move(Op::kConvert, "u1", 50, "cash_users/u1/c_rq/k2"), false, kInsufficientChips, 120, 40},
        {Move(Op::kWithdraw, "u1", 30, "cash_users/u1/wd_rq/k1"), true, kNone, 120, 10},
        {Move(Op::kWithdraw, "u1", 30, "cash_users/u1/wd_rq/k2"), false, kInsufficientChips, 120, 10},
        {Move(Op::kUnwithdraw, "u1", 30, "unwithdraw/T1"), true, kNone, 120, 40},
        {Move(Op::kUnwithdraw, "u1", 30, "unwithdraw/T1"), true, kNone, 120, 40, true},
        {Move(Op::kDeposit, "u1", 0, "deposit/o2"), false, kAmountZero, 120, 40}},
       0, 0},
  };
}

TEST_P(LedgerStoreTest, RulesTable) {
  for (auto& c : Cases()) {
    SCOPED_TRACE(c.name);
    // The cases reuse user names, keys and stake ids, so each needs an empty store; on a shared
    // one the second case's c1 would be answered as a repeat of the first's.
    auto site = std::make_unique<StoreSite>(GetParam());
    auto store = std::make_unique<LedgerStore>(site->url());
    // The tid first answered for each idempotency key, which a duplicate has to bring back.
    std::map<std::string, std::string> first_tid;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      SCOPED_TRACE("step " + std::to_string(i) + " " + s.request.idem);
      Answer a = store->Apply(s.request);
      // ok says that the store could answer at all. A request refused by the rules still has ok
      // set, with accepted false and a reason.
      ASSERT_TRUE(a.ok) << a.error;
      EXPECT_EQ(a.duplicate, s.duplicate);
      EXPECT_EQ(a.accepted, s.accepted) << a.reason;
      EXPECT_EQ(a.refusal, s.refusal) << a.reason;
      EXPECT_EQ(a.accepted, a.reason.empty());
      if (!a.duplicate) {
        EXPECT_EQ(a.tid, s.request.tid);
        first_tid[s.request.idem] = a.tid;
        // the answer's balances are those of the user now
        UserBalances b = store->Balances(s.request.uid);
        EXPECT_EQ(b.chips, s.chips);
        EXPECT_EQ(b.winnings, s.winnings);
      } else {
        // The repeated stake k1 arrives with tid S9 but must be answered with S1, the id its money
        // was booked under.
        EXPECT_EQ(a.tid, first_tid[s.request.idem]);  // answered as the first time
        EXPECT_EQ(store->Balances(s.request.uid).chips, s.chips);
      }
      // Checked after every step, refusals and duplicates included, so that the trace names the
      // step that upset the books.
      Audit audit = store->Check();
      EXPECT_TRUE(audit.ok()) << audit.Summary();
    }
    Audit audit = store->Check();
    EXPECT_EQ(audit.pots, c.pots);
    EXPECT_EQ(audit.fees, c.fees);
  }
}

TEST_P(LedgerStoreTest, AReferralBonusReachesTheReferralBalanceOnceAndCountsAsPutIn) {
  auto bonus = Move(Op::kReferral, "u1", 10, "referral/9876543210/9123456780");
  Answer first = store_->Apply(bonus);
  ASSERT_TRUE(first.accepted) << first.reason;
  EXPECT_EQ(first.referral, 10);
  // A new tid under the old key: the key alone decides what counts as the same request.
  bonus.tid = Tid();
  EXPECT_TRUE(store_->Apply(bonus).duplicate);
  UserBalances b = store_->Balances("u1");
  EXPECT_EQ(b.referral, 10);
  EXPECT_EQ(b.chips + b.winnings, 0);
  Audit audit = store_->Check();
  EXPECT_TRUE(audit.ok()) << audit.Summary();
  // The bonus has to count as money put in, or the 10 now held by users would have no source and
  // the audit would not balance.
  EXPECT_EQ(audit.credits, 10);
  EXPECT_EQ(audit.users_total, 10);
}

TEST_P(LedgerStoreTest, EveryTransferHasTwoEntriesAndTheEntriesListTheUsersMoney) {
  ASSERT_TRUE(store_->Apply(Credit("u1", 100, "c1")).accepted);
  ASSERT_TRUE(store_->Apply(Stake("u1", 40, "k1", "S1")).accepted);
  ASSERT_TRUE(store_->Apply(Seal("u1", "S1", "roomA")).accepted);
  ASSERT_TRUE(store_->Apply(Win("u1", "roomA", "w1", 25)).accepted);  // pot 40: fee 10, net 30
  // Lists only the accounts of this user. The other side of the credit and the pot and fee sides
  // of the seal and the win belong to no user, so five transfers give five lines here, not ten.
  auto lines = store_->Entries("u1");
  std::vector<std::pair<std::string, int64_t>> got;
  for (const auto& l : lines) got.emplace_back(l.account, l.amount);
  // In the order the money moved: the stake passes from chips to held, the seal takes it out of
  // held, and the win brings the net 30.
  std::vector<std::pair<std::string, int64_t>> want = {
      {"chips/u1", 100}, {"chips/u1", -40}, {"held/u1", 40}, {"held/u1", -40}, {"winnings/u1", 30}};
  EXPECT_EQ(got, want);
  Audit a = store_->Check();
  EXPECT_TRUE(a.ok()) << a.Summary();
  EXPECT_EQ(a.credits, 100);
  // 60 chips left and 30 won. With the 10 in fees that makes up the 100 credited.
  EXPECT_EQ(a.users_total, 90);
  EXPECT_EQ(a.fees, 10);
  EXPECT_EQ(a.transfers, 5);  // credit, stake, seal, win net, win fee
}

TEST_P(LedgerStoreTest, AuditFindsABalanceThatIsNotTheSumOfItsEntries) {
  ASSERT_TRUE(store_->Apply(Credit("u1", 100, "c1")).accepted);
  ASSERT_TRUE(store_->Check().ok());
  // A connection of its own goes around the store, so the balance changes without any entry being
  // written.
  auto db = sql::Open(site_->url());
  // The values bind by number, not by place in the text: ?1 is the account name and ?2 the 5
  // added.
  db->Run("UPDATE accounts SET balance = balance + ?2 WHERE name = ?1", {std::string("chips/u1"), int64_t{5}});
  Audit a = store_->Check();
  EXPECT_FALSE(a.ok());
  // The one change shows up twice: the account differs from its entries, 105 against 100, and the
  // sum over all accounts is off.
  ASSERT_GE(a.problems.size(), 2u);
  EXPECT_NE(a.Summary().find("chips/u1 holds 105 but its entries sum to 100"), std::string::npos) << a.Summary();
  EXPECT_NE(a.Summary().find("money does not add up"), std::string::npos);
}

TEST_P(LedgerStoreTest, TwoWritersRacingForTheLastChipsTakeThemOnce) {
  // a second store on the same data: another server instance
  auto other = std::make_unique<LedgerStore>(site_->url());
  ASSERT_TRUE(store_->Apply(Credit("u1", 100, "c1")).accepted);
  std::atomic<int> accepted{0}, refused{0}, failed{0};
  std::vector<std::thread> threads;
  // Every stake has its own key, so none is a duplicate and only the balance can stop it. Of 100
  // chips three stakes of 30 fit, leaving 10, and the other 13 are refused whichever threads come
  // first.
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&, i] {
      LedgerStore& s = (i % 2) ? *other : *store_;
      Answer a = s.Apply(Stake("u1", 30, "k" + std::to_string(i), "R" + std::to_string(i)));
      if (!a.ok) ++failed;
      else if (a.accepted) ++accepted;
      else if (a.refusal == kInsufficientChips) ++refused;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(accepted, 3);
  EXPECT_EQ(refused, 13);
  EXPECT_EQ(store_->Balances("u1").chips, 10);
  EXPECT_EQ(store_->Balances("u1").held, 90);
  EXPECT_TRUE(store_->Check().ok()) << store_->Check().Summary();
}

TEST_P(LedgerStoreTest, OneRequestDeliveredToTwoWritersAtOnceIsAppliedOnce) {
  auto other = std::make_unique<LedgerStore>(site_->url());
  ASSERT_TRUE(store_->Apply(Credit("u1", 1000, "c1")).accepted);
  for (int round = 0; round < 10; ++round) {
    std::string key = "k" + std::to_string(round);
    Answer a1, a2;
    std::thread t1([&] { a1 = store_->Apply(Stake("u1", 10, key, "A" + std::to_string(round))); });
    std::thread t2([&] { a2 = other->Apply(Stake("u1", 10, key, "B" + std::to_string(round))); });
    t1.join();
    t2.join();
    ASSERT_TRUE(a1.ok && a2.ok) << a1.error << a2.error;
    EXPECT_TRUE(a1.accepted && a2.accepted);
    // Which writer wins is left to chance, but exactly one answer is the original, and both carry
    // its tid, be it the A or the B one.
    EXPECT_NE(a1.duplicate, a2.duplicate);
    EXPECT_EQ(a1.tid, a2.tid);
  }
  // Ten rounds took 10 chips each, not 20.
  EXPECT_EQ(store_->Balances("u1").chips, 900);
  EXPECT_TRUE(store_->Check().ok());
}

// Two writers whose batches take the rows of several users and shared pots in different
// orders (a deadlock the store breaks and the writer retries): every request is answered,
// none fails, and the books hold.
TEST_P(LedgerStoreTest, WritersCrossingUsersAndPotsAnswerEveryRequest) {
  auto other = std::make_unique<LedgerStore>(site_->url());
  const int kUsers = 6, kThreads = 8, kRounds = 20, kRooms = 4;
  for (int u = 0; u < kUsers; ++u)
    ASSERT_TRUE(store_->Apply(Credit("x" + std::to_string(u), 1000, "cx" + std::to_string(u))).accepted);
  std::atomic<int> failed{0}, staked{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      LedgerStore& s = (t % 2) ? *other : *store_;
      for (int i = 0; i < kRounds; ++i) {
        // Each thread walks the users from a different starting point, so the writers meet on the
        // same rows in varying order. No user stakes more than 28 times, 280 of its 1000 chips, so
        // a refusal here cannot come from an empty balance.
        std::string uid = "x" + std::to_string((t + i) % kUsers), tid = "X" + std::to_string(t) + "_" + std::to_string(i);
        Answer a = s.Apply(Stake(uid, 10, "t" + std::to_string(t) + "i" + std::to_string(i), tid));
        if (!a.ok || !a.accepted) {
          ++failed;
          ADD_FAILURE() << "stake " << tid << ": " << a.error << a.reason;
          // Without its stake the seal would fail too and count the same fault twice.
          continue;
        }
        ++staked;
        Answer b = s.Apply(Seal(uid, tid, "room" + std::to_string((t * 7 + i) % kRooms)));
        if (!b.ok || !b.accepted) {
          ++failed;
          ADD_FAILURE() << "seal of " << tid << ": " << b.error << b.reason;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(staked, kThreads * kRounds);
  Audit before = store_->Check();
  EXPECT_TRUE(before.ok()) << before.Summary();
  // All 160 stakes of 10 were sealed, so the pots together hold 1600.
  EXPECT_EQ(before.pots, 10 * kThreads * kRounds);
  int64_t paid = 0;
  for (int r = 0; r < kRooms; ++r) {
    // A winner needs a stake in the room: thread 0 in its round r stakes as user r and seals into
    // room r, so user r has one in each of the four rooms.
    Answer w = (r % 2 ? *other : *store_).Apply(Win("x" + std::to_string(r), "room" + std::to_string(r), "wx", 10));
    ASSERT_TRUE(w.ok && w.accepted) << w.reason << w.error;
    // Net and fee together are the whole pot. Each room got 40 stakes, 400 chips, which splits
    // into 360 and 40.
    paid += w.amount + w.fee;
  }
  EXPECT_EQ(paid, 10 * kThreads * kRounds);
  Audit after = store_->Check();
  EXPECT_TRUE(after.ok()) << after.Summary();
  EXPECT_EQ(after.pots, 0);
}

TEST_P(LedgerStoreTest, AStakeOfManyRoomsGoesToEachRoomsOwnPot) {
  const int rooms = 20;
  for (int i = 0; i < rooms * 2; ++i)
    ASSERT_TRUE(store_->Apply(Credit("p" + std::to_string(i), 50, "c" + std::to_string(i))).accepted);
  // queued together: the writer commits them in batches
  std::atomic<int> ok{0};
  std::mutex mu;
  std::condition_variable cv;
  int left = rooms * 2;
  for (int i = 0; i < rooms * 2; ++i) {
    std::string uid = "p" + std::to_string(i);
    // Submit does not wait for the answer, and the callback refers to locals of this test, so the
    // test may not leave before the last one has run. Users 2r and 2r+1 stake the same 10 + r, at
    // most 29 of their 50 chips.
    store_->Submit(Stake(uid, 10 + i / 2, "k", "ST" + std::to_string(i)), [&](const Answer& a) {
      if (a.ok && a.accepted) ++ok;
      // ok is raised before the count drops, so it is final once left reaches 0. Notifying under
      // the lock keeps the waiter from returning, and cv from being destroyed, during the call.
      std::lock_guard<std::mutex> l(mu);
      if (--left == 0) cv.notify_all();
    });
  }
  {
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return left == 0; });
  }
  EXPECT_EQ(ok, rooms * 2);
  for (int i = 0; i < rooms * 2; ++i)
    ASSERT_TRUE(store_->Apply(Seal("p" + std::to_string(i), "ST" + std::to_string(i), "room" + std::to_string(i / 2)))
                    .accepted);
  // each winner is paid exactly what its own room holds
  for (int r = 0; r < rooms; ++r) {
    // With no fee the winner gets both stakes: in room 3 users p6 and p7 put in 13 each, and p6 is
    // paid 26.
    Answer a = store_->Apply(Win("p" + std::to_string(2 * r), "room" + std::to_string(r), "w", 0));
    ASSERT_TRUE(a.accepted) << a.reason;
    EXPECT_EQ(a.amount, 2 * (10 + r));
  }
  Audit a = store_->Check();
  EXPECT_TRUE(a.ok()) << a.Summary();
  EXPECT_EQ(a.pots, 0);
}

// The ledger's process is killed at a random moment while it applies requests (inside
// a transaction, between two, right after a commit). Reopened, the store holds every
// request it answered, none twice, and every transfer balances; the requests sent again
// are answered from the store or applied now, once.
TEST_P(LedgerStoreTest, KilledAtRandomPointsLosesAndDoublesNothing) {
  // fork copies only the calling thread; a lock held by a writer thread at that moment would stay
  // locked in the child.
  store_.reset();  // no writer thread of this process across the forks
  std::string url = site_->url();
  const int kRequests = 400;
  // Depends on i alone, so the child, the checks and the later rounds all build the same request.
  // Request 8 credits u1 with 4 chips under key c8 and tid X8; the fixed tid replaces the one from
  // the counter.
  auto request = [](int i) {
    MoneyRequest r = Credit("u" + std::to_string(i % 7), 1 + i % 5, "c" + std::to_string(i));
    r.tid = "X" + std::to_string(i);
    return r;
  };
  int64_t expected = 0;
  // The amounts run 1 to 5, 15 chips for every five requests, so 400 requests come to 1200.
  for (int i = 0; i < kRequests; ++i) expected += 1 + i % 5;
  std::mt19937 rng(42);
  int answered_total = 0;
  for (int round = 0; round < 5; ++round) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit on every path, so it never goes on into the rest of the test
    // or the cleanup it inherited. It starts at request 0 each round; those committed in earlier
    // rounds are answered as duplicates.
    if (child == 0) {
      close(fds[0]);
      LedgerStore store(url);
      for (int i = 0; i < kRequests; ++i) {
        Answer a = store.Apply(request(i));
        if (!a.ok) _exit(3);
        int32_t n = i;
        // Sent only after Apply has returned, so a number in the pipe proves that its request was
        // answered. All 400 come to 1600 bytes, little enough for the pipe to take without
        // blocking the child.
        if (write(fds[1], &n, sizeof n) != sizeof n) _exit(4);
      }
      _exit(0);
    }
    // While the parent held this end open the pipe would never report its end, and the read loop
    // after the kill would hang.
    close(fds[1]);
    // The kill comes once the writer answers (its start can take long on a loaded
    // machine), at a random moment after that.
    int last = -1;
    int32_t n;
    // Waits for the first answer. If the child ends without one, the read returns 0 and last stays
    // -1.
    if (read(fds[0], &n, sizeof n) == sizeof n) last = n;
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 40));
    // A child that has already finished stays a zombie until waitpid, so its process id cannot
    // have passed to another process.
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    while (read(fds[0], &n, sizeof n) == sizeof n) last = n;
    close(fds[0]);
    // last is an index from 0, so 41 means 42 answers, and -1 adds nothing. Answers repeated from
    // earlier rounds count again.
    answered_total += last + 1;
    // Closed at the end of the round, so no writer thread of this process is alive at the next
    // fork.
    LedgerStore store(url);
    Audit a = store.Check();
    EXPECT_TRUE(a.ok()) << a.Summary();
    // every answered request is in the store
    for (int i = 0; i <= last; ++i) ASSERT_TRUE(store.Find(request(i).idem)) << "request " << i << " lost";
  }
  // All requests are sent once more: those committed before a kill come back as duplicates, the
  // others are applied now. The total and the number of movements then show that none is missing
  // and none was booked twice.
  LedgerStore store(url);
  int64_t total = 0;
  for (int i = 0; i < kRequests; ++i) {
    Answer a = store.Apply(request(i));
    ASSERT_TRUE(a.ok && a.accepted);
    EXPECT_EQ(a.tid, "X" + std::to_string(i));
  }
  for (const auto& b : store.AllBalances()) total += b.chips;
  EXPECT_EQ(total, expected);
  Audit a = store.Check();
  EXPECT_TRUE(a.ok()) << a.Summary();
  EXPECT_EQ(a.movements, kRequests);
  EXPECT_GT(answered_total, 0);  // the kills came while requests were being answered
}


TEST_P(LedgerStoreTest, ValuesAreBoundNeverSpliced) {
  // A quote that would end the literal and start a new statement, the characters PostgreSQL treats
  // specially in array text, and text that looks like a placeholder.
  for (std::string hostile : {"u1'); DROP TABLE accounts; --", "u\\\"{a,b}\\", "u'?1"}) {
    SCOPED_TRACE(hostile);
    Answer a = store_->Apply(Credit(hostile, 10, "c?1'" + hostile));
    ASSERT_TRUE(a.ok) << a.error;
    ASSERT_TRUE(store_->Apply(Stake(hostile, 4, "k'", "S" + std::to_string(next_tid++))).accepted);
    EXPECT_EQ(store_->Balances(hostile).chips, 6);
    // One line for the credit and two for the stake: 4 out of chips and 4 into held.
    EXPECT_EQ(store_->Entries(hostile).size(), 3u);
  }
  EXPECT_TRUE(store_->Check().ok());
  // Numbered placeholders take PostgreSQL's dollar form with all their digits, ?12 becoming $12,
  // while the ?1 inside the quoted text stays as it is.
  EXPECT_EQ(sql::DollarParameters("SELECT '?1', ?12 WHERE a = ?2"), "SELECT '?1', $12 WHERE a = $2");
}

// The kind doubles as the suffix of the test name, so it may hold only characters allowed there.
// The strings must match those compared in StoreSite and SetUp.
INSTANTIATE_TEST_SUITE_P(Stores, LedgerStoreTest, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& info) { return info.param; });

TEST(LedgerMigrations, AppliedOnceInVersionOrder) {
  auto dir = fs::temp_directory_path() / ("kv_mig_" + std::to_string(getpid()));
  fs::create_directories(dir / "m");
  // Written before version 1 so that the order of creation cannot stand in for the order of
  // versions. Each temporary stream closes at the end of its statement, so the files are complete
  // when read.
  std::ofstream(dir / "m" / "0002_more.sql") << "CREATE TABLE b (x INTEGER REFERENCES a (x));";
  std::ofstream(dir / "m" / "0001_first.sql") << "CREATE TABLE a (x INTEGER PRIMARY KEY);";
  auto db = sql::Open("sqlite:" + (dir / "l.db").string());
  auto ms = ReadMigrations((dir / "m").string());
  ASSERT_EQ(ms.size(), 2u);
  EXPECT_EQ(ms[0].version, 1);
  EXPECT_EQ(ApplyMigrations(*db, ms, 5), 2);
  // The result is 2 again although nothing was left to do, so it does not count what this call
  // applied.
  EXPECT_EQ(ApplyMigrations(*db, ms, 6), 2);  // nothing applied twice (CREATE TABLE would fail)
  EXPECT_EQ(sql::Int(db->Run("SELECT COUNT(*) FROM ledger_schema").rows[0][0]), 2);
  // a broken version is applied not at all
  std::ofstream(dir / "m" / "0003_broken.sql") << "CREATE TABLE c (x INTEGER); CREATE TABLE nonsense (;";
  // The first statement of version 3 is valid and the second is not, so table c shows whether the
  // version was undone as a whole.
  EXPECT_THROW(ApplyMigrations(*db, ReadMigrations((dir / "m").string()), 7), sql::SqlError);
  EXPECT_EQ(sql::Int(db->Run("SELECT COUNT(*) FROM sqlite_master WHERE name = 'c'").rows[0][0]), 0);
  std::ofstream(dir / "m" / "0003_again.sql") << "";
  // The clash is found while reading the files, before any database is involved.
  EXPECT_THROW(ReadMigrations((dir / "m").string()), sql::SqlError);  // two files of version 3
  fs::remove_all(dir);
}


}  // namespace
}  // namespace kv::server::ledger_sql
