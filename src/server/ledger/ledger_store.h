#pragma once
// The ledger of record: double-entry accounts in an SQL store (server/ledger/sql.h),
// applying the money rules of server/ledger.h to one money request or server step at a
// time, each under an idempotency key (the request's path) that the store keeps unique.
//
// Accounts: chips/<uid>, winnings/<uid>, referral/<uid> and held/<uid> of each user;
// pot/<room key> of each room; fees; credits (the operator's, negative: what was put
// in); clearing (the gateway's). Every movement is a set of transfers, each one debit and
// one credit of the same amount, written with its two entries and the new balances in
// the same SQL transaction as the rule's checks, so a user balance can never go below
// zero and a request is applied once: the same key again returns the stored answer.
//
//   stake     chips/<uid>   -> held/<uid>       (gm_rq with a negative a)
//   give-back held/<uid>    -> chips/<uid>      (gm_rq with a positive a and tid)
//   refund    held/<uid>    -> chips/<uid>      (ref_rq)
//   seal      held/<uid>    -> pot/<room key>   (the room started with the stake)
//   win       pot/<room key> -> winnings/<uid> (net) and -> fees (fee): the whole pot
//   return    held/<uid> or pot/<room key> -> chips/<uid>  (room called off, stake left over)
//   credit    credits       -> chips/<uid>      (operator credit)
//   deposit   clearing      -> chips/<uid>      (a deposit the gateway confirmed)
//   withdraw  winnings/<uid> -> clearing        (a withdrawal, taken before its payout)
//   unwithdraw clearing     -> winnings/<uid>   (a payout that failed: the winnings back)
//   convert   winnings/<uid> -> chips/<uid>     (winnings into chips)
//   referral  referrals     -> referral/<uid>   (a referral bonus)
//   spin      spins         -> winnings/<uid>   (a spin prize)
//   refwithdraw   referral/<uid> -> clearing     (a withdrawal of the referral balance)
//   refunwithdraw clearing -> referral/<uid>     (its payout failed: the balance back)
//   refconvert    referral/<uid> -> chips/<uid>  (the referral balance into chips)
//
// A writer thread owns a write connection and commits the requests queued while its
// previous commit was being made together, in one SQL transaction (each request in a
// savepoint of its own, so a failing statement costs only that request); answers are
// handed out only after the commit. SQLite has one writer; PostgreSQL several, each
// taking the requests of its share of the users (a user's requests are answered in the
// order they were submitted either way).
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "server/ledger.h"
#include "server/ledger/sql.h"

namespace kv::server::ledger_sql {

using ledger::LedgerRefusal;

enum class Op { kStake, kGiveBack, kRefund, kSeal, kWin, kReturn, kCredit,
                kDeposit, kWithdraw, kUnwithdraw, kConvert, kReferral, kSpin,
                kRefWithdraw, kRefUnwithdraw, kRefConvert };
const char* OpText(Op op);

struct MoneyRequest {
  Op op = Op::kStake;
  std::string idem;  // idempotency key: the request's path, or <step>/<subject>
  std::string uid;
  std::string tid;   // id of the movement (its wa_txn record), chosen by the caller
  int64_t amount = 0;     // stake: the chips staked (> 0); give-back: the amount given back; credit: chips;
                          // deposit ... spin: the amount moved (> 0)
  std::string stake;      // give-back, refund, seal, return: the stake's tid
  std::string room_key;   // seal, win: the room
  std::string room_id;    // seal: the room id the stake is linked to
  bool room_started = false;  // give-back, refund: the stake's room has started
  // win: the fee percent of a pot (the fee bands); none keeps no fee
  std::function<int64_t(int64_t pot)> fee_percent;
  ledger::Limits limits;
  int64_t now_ms = 0;
};

struct Answer {
  bool ok = true;          // false: the store failed (nothing committed; error says why)
  std::string error;
  bool duplicate = false;  // the key had been processed: this is the stored answer
  bool accepted = false;
  LedgerRefusal refusal = LedgerRefusal::kNone;
  std::string reason;
  std::string tid;         // the movement's id (of the first processing, for a duplicate)
  std::string op;
  std::string uid;
  int64_t amount = 0;      // change to the user's money (negative: a stake)
  int64_t chips = 0;       // the user's balances after the movement
  int64_t winnings = 0;
  std::string stake;
  std::string room_key;
  int64_t fee = 0;
  int64_t t = 0;
  // As the store holds them when this answer was given (a duplicate's first answer
  // shows the balances of then): what a projection of the answer into the tree writes.
  int64_t now_chips = 0, now_winnings = 0;
  int64_t referral = 0;     // the user's referral balance after the movement
  std::string stake_state;  // the touched stake's state now, or ""
  int64_t stake_amount = 0;
};

struct UserBalances {
  std::string uid;
  int64_t chips = 0, winnings = 0, referral = 0, held = 0;
};

struct EntryLine {
  std::string movement, op, idem, account;
  int64_t amount = 0, t = 0;
};

struct Audit {
  int64_t transfers = 0, movements = 0, users = 0;
  int64_t credits = 0;   // put in by the operator (and the gateway), as a positive figure
  int64_t users_total = 0, held = 0, pots = 0, fees = 0;
  std::vector<std::string> problems;  // empty when the ledger holds
  bool ok() const { return problems.empty(); }
  std::string Summary() const;
};

class LedgerStore {
 public:
  // Opens the store (sqlite:<path> or postgresql://...) and applies the migrations of
  // migrations_dir (default: this repository's). Throws sql::SqlError.
  explicit LedgerStore(const std::string& url, const std::string& migrations_dir = "");
  ~LedgerStore();  // answers what is queued, then stops the writer
  LedgerStore(const LedgerStore&) = delete;
  LedgerStore& operator=(const LedgerStore&) = delete;

  // Queues a request; done runs on the writer thread after its commit.
  void Submit(MoneyRequest request, std::function<void(const Answer&)> done);
  // Submits and waits for the answer.
  Answer Apply(MoneyRequest request);

  // The stored answer of a key, if it was processed.
  std::optional<Answer> Find(const std::string& idem);
  UserBalances Balances(const std::string& uid);
  std::vector<UserBalances> AllBalances();
  // The accepted movements of one kind (OpText), oldest first.
  std::vector<Answer> Accepted(Op op);
  // The room key a stake went into play under ("" when it is not known or never sealed).
  std::string StakeRoomKey(const std::string& stake);
  // Chips the operator has credited to the user, in all.
  int64_t CreditedTo(const std::string& uid);
  // The entries of the user's accounts, oldest first.
  std::vector<EntryLine> Entries(const std::string& uid);
  // Every transfer balances, every balance is the sum of its entries, user balances +
  // held + pots + fees = credits, held and pot balances equal their stakes.
  Audit Check();

  // Commits made and requests answered so far (batches show as fewer commits).
  int64_t commits() const;
  sql::Dialect dialect() const { return dialect_; }

 private:
  struct Pending {
    MoneyRequest request;
    std::function<void(const Answer&)> done;
  };
  struct Writer {
    std::unique_ptr<sql::Connection> db;
    std::unordered_set<std::string> known_users;  // accounts made (its thread only)
    std::condition_variable cv;
    std::deque<Pending> queue;  // under mu_
    std::thread thread;
  };
  void WriterLoop(Writer& w);
  std::vector<Answer> RunBatch(Writer& w, std::vector<Pending>& batch);
  static void LockBatchRows(sql::Connection& db, const std::vector<Pending>& batch);

  std::unique_ptr<sql::Connection> reader_;
  std::mutex reader_mu_;
  sql::Dialect dialect_;
  std::vector<std::unique_ptr<Writer>> writers_;

  mutable std::mutex mu_;
  bool stopping_ = false;
  int64_t commits_ = 0;
};

}  // namespace kv::server::ledger_sql
