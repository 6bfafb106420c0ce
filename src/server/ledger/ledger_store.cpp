/*
 * Keeps the users' money in SQL as a double-entry ledger: a request that a rule accepts or refuses
 * is stored as one movement with its answer, and an accepted one also writes its transfers,
 * entries and new balances in the same transaction. Submit queues a request with the writer chosen
 * by user id; that writer's thread runs a batch in one transaction and calls back once it has
 * ended. Processor gives each request its own savepoint and answers a repeated key from the stored
 * movement. Reads go through a separate connection under reader_mu_, while mu_ guards the queues,
 * the stop flag and the commit count.
 */
#include "server/ledger/ledger_store.h"

#include <chrono>
#include <future>
#include <set>
#include <unordered_set>

#include "server/ledger/migrations.h"

namespace kv::server::ledger_sql {

using enum LedgerRefusal;
using sql::Int;
using sql::Text;
using sql::Value;

// These texts are stored in the op column, and Accepted and CreditedTo search by them, so changing
// one cuts off the rows already written.
const char* OpText(Op op) {
  switch (op) {
    case Op::kStake: return "stake";
    case Op::kGiveBack: return "giveback";
    case Op::kRefund: return "refund";
    case Op::kSeal: return "seal";
    case Op::kWin: return "win";
    case Op::kReturn: return "return";
    case Op::kCredit: return "credit";
    case Op::kDeposit: return "deposit";
    case Op::kWithdraw: return "withdraw";
    case Op::kUnwithdraw: return "unwithdraw";
    case Op::kConvert: return "convert";
    case Op::kReferral: return "referral";
    case Op::kSpin: return "spin";
    case Op::kRefWithdraw: return "refwithdraw";
    case Op::kRefUnwithdraw: return "refunwithdraw";
    case Op::kRefConvert: return "refconvert";
  }
  return "?";
}

std::string Audit::Summary() const {
  std::string t = "credits " + std::to_string(credits) + " = users " + std::to_string(users_total) + " + held " +
                  std::to_string(held) + " + pots " + std::to_string(pots) + " + fees " + std::to_string(fees) + " (" +
                  (ok() ? "ok" : "NOT OK") + "); " + std::to_string(movements) + " movements, " +
                  std::to_string(transfers) + " transfers, " + std::to_string(users) + " users";
  for (const auto& p : problems) t += "; " + p;
  return t;
}

namespace {

// Upper limit of requests in one transaction; what is left in the queue waits for the writer's
// next round.
constexpr size_t kMaxBatch = 512;
// PostgreSQL takes several writers (each a connection and a thread).
constexpr int kPostgresWriters = 4;
constexpr int kMaxAttempts = 50;

// AnswerOfRow reads these columns by position and Write binds its values in this order, so a
// change here must be made in both.
const char* kMovementColumns =
    "id, idem, uid, op, accepted, refusal, reason, amount, chips, winnings, stake, room_key, fee, t";

// Rebuilds the answer as it was first given: chips and winnings are the balances right after that
// movement, not today's. What the table does not hold, such as the stake's state, is left for the
// caller to fill.
Answer AnswerOfRow(const sql::Row& r) {
  Answer a;
  a.tid = Text(r[0]);
  a.uid = Text(r[2]);
  a.op = Text(r[3]);
  a.accepted = Int(r[4]) == 1;
  // The refusal is stored as the enumerator's number, so adding or moving enumerators before the
  // end of LedgerRefusal would change the meaning of rows already stored.
  a.refusal = static_cast<LedgerRefusal>(Int(r[5]));
  a.reason = Text(r[6]);
  a.amount = Int(r[7]);
  a.chips = Int(r[8]);
  a.winnings = Int(r[9]);
  a.stake = Text(r[10]);
  a.room_key = Text(r[11]);
  a.fee = Int(r[12]);
  a.t = Int(r[13]);
  return a;
}

// ok = false means that no rule gave an answer, unlike a refusal, which is a decision stored in
// movements.
Answer Failed(const std::string& why) {
  Answer a;
  a.ok = false;
  a.error = why;
  return a;
}

struct Stake {
  bool found = false;
  std::string uid, state, room_id, room_key;
  int64_t amount = 0;
};

// One request inside the writer's transaction.
class Processor {
 public:
  // known: users whose accounts exist (made by an earlier commit); created: the users
  // whose accounts this request made.
  Processor(sql::Connection& db, const MoneyRequest& r, const std::unordered_set<std::string>& known,
            std::vector<std::string>& created)
      : db_(db), r_(r), known_(known), created_(created) {}

  // Reads the accounts and any earlier answer first, then lets one rule decide on those figures.
  // The rules collect their transfers in moves_ and their own writes in later_; Write turns both
  // into rows.
  Answer Run() {
    // Returns before the savepoint is opened, so there is nothing to release.
    if (r_.idem.empty() || r_.tid.empty() || r_.uid.empty()) return Failed("request without a key, a tid or a user");
    // The user's accounts exist and are locked before the key is looked up, so a second
    // copy of the request waits here and then finds the first one's answer.
    std::string chips = "chips/" + r_.uid, win = "winnings/" + r_.uid, held = "held/" + r_.uid;
    std::vector<sql::Statement> first;
    // RunBatch rolls back to this savepoint when the request throws, so the other requests of the
    // batch keep their work. Both normal ways out of Run release it.
    first.push_back({"SAVEPOINT request", {}});
    if (!known_.count(r_.uid)) {
      first.push_back({"INSERT INTO accounts (name, kind, owner) VALUES (?1, 'chips', ?5), (?2, 'winnings', ?5), "
                       "(?3, 'referral', ?5), (?4, 'held', ?5) ON CONFLICT (name) DO NOTHING",
                       {chips, win, "referral/" + r_.uid, held, r_.uid}});
      // Reported even when the rows were there already. RunBatch takes the name into known_users
      // only after the commit, because a rollback would take the new accounts away again.
      created_.push_back(r_.uid);
    }
    // The fixed order by name makes requests on the same accounts take their locks in the same
    // order.
    first.push_back(
        {std::string("SELECT name, balance FROM accounts WHERE name IN (?1, ?2, ?3) ORDER BY name") + db_.LockRows(),
         {chips, win, held}});
    first.push_back({std::string("SELECT ") + kMovementColumns + " FROM movements WHERE idem = ?1", {r_.idem}});
    auto got = db_.RunAll(first);
    // Counted from the end because the account insert is optional: with it there are four results
    // and the balances are at index 2, without it three and index 1.
    const sql::Result& rows = got[got.size() - 2];
    const sql::Result& seen = got.back();
    for (const auto& row : rows.rows) {
      std::string n = Text(row[0]);
      if (n == chips) chips_ = Int(row[1]);
      if (n == win) winnings_ = Int(row[1]);
      if (n == held) held_ = Int(row[1]);
    }
    if (!seen.rows.empty()) {
      // A repeat moves no money. If the first run left 70 chips and 30 were credited since, the
      // answer has chips 70 and now_chips 100.
      Answer a = AnswerOfRow(seen.rows[0]);
      a.duplicate = true;
      a.now_chips = chips_;
      a.now_winnings = winnings_;
      // The stake is read afresh, since it may have been sealed, settled or returned after the
      // first answer.
      if (!a.stake.empty()) {
        Stake s = ReadStake(a.stake);
        if (s.found) {
          a.stake_state = s.state;
          a.stake_amount = s.amount;
        }
      }
      db_.Run("RELEASE SAVEPOINT request");
      return a;
    }
    switch (r_.op) {
      case Op::kStake: StakeRule(); break;
      case Op::kGiveBack: GiveBackRule(r_.op); break;
      case Op::kRefund: GiveBackRule(r_.op); break;
      case Op::kSeal: SealRule(); break;
      case Op::kWin: WinRule(); break;
      case Op::kReturn: ReturnRule(); break;
      case Op::kCredit: CreditRule(); break;
      case Op::kDeposit:
      case Op::kWithdraw:
      case Op::kUnwithdraw:
      case Op::kConvert:
      case Op::kReferral:
      case Op::kSpin:
      case Op::kRefWithdraw:
      case Op::kRefUnwithdraw:
      case Op::kRefConvert: TransferRule(); break;
    }
    return Write();
  }

 private:
  // One transfer: amount is taken from the balance of debit and added to that of credit.
  struct Leg {
    std::string debit, credit;
    int64_t amount;
  };

  void Refuse(LedgerRefusal why, std::string reason) {
    accepted_ = false;
    refusal_ = why;
    reason_ = std::move(reason);
  }
  void Accept() { accepted_ = true; }
  // Zero amounts are dropped, so a win without a fee writes no fee transfer.
  void Move(const std::string& debit, const std::string& credit, int64_t amount) {
    if (amount > 0) moves_.push_back({debit, credit, amount});
  }

  // Takes no row lock of its own. Changes by the same user are held off by the account locks from
  // Run, but a win can settle stakes of other users, which is why ReturnRule reads again under the
  // pot's lock.
  Stake ReadStake(const std::string& tid) {
    Stake s;
    auto r = db_.Run("SELECT uid, state, amount, room_id, room_key FROM stakes WHERE tid = ?1", {tid});
    if (r.rows.empty()) return s;
    s.found = true;
    s.uid = Text(r.rows[0][0]);
    s.state = Text(r.rows[0][1]);
    s.amount = Int(r.rows[0][2]);
    s.room_id = Text(r.rows[0][3]);
    s.room_key = Text(r.rows[0][4]);
    return s;
  }

  // The amount is positive here, unlike in the JSON rule. With 120 chips and a stake of 50, the
  // user is left with 70 chips, 50 go to the held account and the movement records -50.
  void StakeRule() {
    int64_t stake = r_.amount;
    if (stake == 0) return Refuse(kAmountZero, "amount is zero");
    if (stake < r_.limits.min_stake || stake > r_.limits.max_stake)
      return Refuse(kStakeOutOfBounds, "stake " + std::to_string(stake) + " outside the allowed bounds");
    if (chips_ < stake)
      return Refuse(kInsufficientChips,
                    "insufficient chips: balance " + std::to_string(chips_) + ", stake " + std::to_string(stake));
    Accept();
    Move("chips/" + r_.uid, "held/" + r_.uid, stake);
    chips_ -= stake;
    amount_ = -stake;
    // The request's tid becomes the id of the stake, which later requests name in their stake
    // member.
    stake_ = r_.tid;
    stake_state_ = ledger::kHeld;
    stake_amount_ = stake;
    later_.push_back({"INSERT INTO stakes (tid, uid, amount, state, t, request, room_id, room_key, returned_by) "
                      "VALUES (?1, ?2, ?3, 'h', ?4, ?5, '', '', '')",
                      {r_.tid, r_.uid, r_.amount, r_.now_ms, r_.idem}});
  }

  // A held stake back to chips: give-back (the amount must match) or refund.
  void GiveBackRule(Op op) {
    const bool refund = op == Op::kRefund;
    const std::string what = refund ? "match fee " : "stake ";
    if (r_.stake.empty()) return Refuse(kNoValidTid, refund ? "refund without a valid tid" : "give-back without a valid tid");
    // Set before the lookup, so that the movement of a refusal also names the stake asked for.
    stake_ = r_.stake;
    Stake s = ReadStake(r_.stake);
    // Another user's stake gets the same answer as one that does not exist.
    if (!s.found || s.uid != r_.uid)
      return Refuse(kNotOwnStake, "tid " + r_.stake + " is not a " + (refund ? "match fee" : "stake") + " of this user");
    if (s.state != ledger::kHeld)
      return Refuse(kStakeNotHeld, what + r_.stake + (refund ? " is not refundable (state " : " is not held (state ") +
                                       s.state + ")");
    // Only a give-back has its amount compared; in both cases the sum paid back is the one in the
    // stake row.
    if (!refund && s.amount != r_.amount)
      return Refuse(kAmountMismatch, "amount " + std::to_string(r_.amount) + " does not match stake " + r_.stake);
    if (r_.room_started) return Refuse(kRoomStarted, "room of " + what + r_.stake + " has started");
    GiveBack(s, "held/" + r_.uid);
  }

  // Shared by give-back, refund and return. from is the account where the stake lies: held/ while
  // it is held, the room's pot once it is in play. A stake of 50 with 70 chips leaves 120.
  void GiveBack(const Stake& s, const std::string& from) {
    Accept();
    Move(from, "chips/" + r_.uid, s.amount);
    chips_ += s.amount;
    amount_ = s.amount;
    room_key_ = s.room_key;
    stake_state_ = ledger::kReturned;
    stake_amount_ = s.amount;
    later_.push_back({"UPDATE stakes SET state = 'r', returned_by = ?2 WHERE tid = ?1", {r_.stake, r_.tid}});
  }

  // Moves a held stake into the pot of its room. The user's chips do not change, and amount_ stays
  // 0, so only the transfer shows the sum.
  void SealRule() {
    stake_ = r_.stake;
    room_key_ = r_.room_key;
    Stake s = ReadStake(r_.stake);
    if (!s.found || s.uid != r_.uid) return Refuse(kNotOwnStake, "tid " + r_.stake + " is not a stake of this user");
    if (s.state != ledger::kHeld) return Refuse(kStakeNotInState, "stake " + r_.stake + " is not in state h");
    // Two room ids are compared only when both are known; a stake never linked may be sealed into
    // the room given.
    if (!r_.room_id.empty() && !s.room_id.empty() && s.room_id != r_.room_id)
      return Refuse(kStakeOfOtherRoom, "stake " + r_.stake + " belongs to room " + s.room_id);
    if (r_.room_key.empty()) return Refuse(kStakeOfOtherRoom, "no room to seal stake " + r_.stake + " into");
    std::string pot = "pot/" + r_.room_key;
    // Run creates only the user's accounts, so the pot is made here, before Write sends a transfer
    // that names it. The second stake of a room finds the row already there.
    db_.Run("INSERT INTO accounts (name, kind, owner) VALUES (?1, 'pot', ?2) ON CONFLICT (name) DO NOTHING",
            {pot, r_.room_key});
    Accept();
    Move("held/" + r_.uid, pot, s.amount);
    stake_state_ = ledger::kInPlay;
    stake_amount_ = s.amount;
    // A request without a room id keeps the link that the stake already has.
    std::string room_id = r_.room_id.empty() ? s.room_id : r_.room_id;
    later_.push_back(
        {"UPDATE stakes SET state = 'p', room_id = ?2, room_key = ?3 WHERE tid = ?1", {r_.stake, room_id, r_.room_key}});
  }

  // Pays out the whole pot. Two stakes of 50 make a pot of 100; at 5 percent the fee is 5, the
  // winner gets 95 and the pot ends at 0.
  void WinRule() {
    room_key_ = r_.room_key;
    if (r_.room_key.empty()) return Refuse(kNoStakeInPlay, "win without a room");
    // the pot is locked first: a second claim on the room waits here, then finds it paid
    std::string pot_account = "pot/" + r_.room_key;
    auto pot_row =
        db_.Run(std::string("SELECT balance FROM accounts WHERE name = ?1") + db_.LockRows(), {pot_account});
    // Looked up before the pot's balance is judged: after a win the pot is empty, and a second
    // claim would otherwise be refused as an empty pot and not as already paid.
    auto paid = db_.Run("SELECT uid FROM wins WHERE room_key = ?1", {r_.room_key});
    if (!paid.rows.empty()) return Refuse(kAlreadyPaid, "room " + r_.room_key + " already paid");
    int64_t pot = pot_row.rows.empty() ? 0 : Int(pot_row.rows[0][0]);
    if (pot <= 0) return Refuse(kNoStakeInPlay, "pot of room " + r_.room_key + " is empty");
    // Without a fee_percent function no fee is kept.
    int64_t percent = r_.fee_percent ? r_.fee_percent(pot) : 0;
    int64_t fee = ledger::FeeAmount(pot, percent);
    int64_t net = pot - fee;
    Accept();
    Move(pot_account, "winnings/" + r_.uid, net);
    Move(pot_account, "fees", fee);
    winnings_ += net;
    amount_ = net;
    fee_ = fee;
    // Settles the stakes of all players in the room, not only the winner's. The pot is emptied in
    // the same transaction, so Check still finds it equal to the stakes in play.
    later_.push_back({"UPDATE stakes SET state = 's' WHERE room_key = ?1 AND state = 'p'", {r_.room_key}});
    later_.push_back({"INSERT INTO wins (room_key, uid, movement, pot, net, fee) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                      {r_.room_key, r_.uid, r_.tid, pot, net, fee}});
  }

  // Unlike GiveBackRule this does not look at room_started and also takes stakes in play, which
  // are drawn from the pot.
  void ReturnRule() {
    stake_ = r_.stake;
    Stake s = ReadStake(r_.stake);
    if (!s.found || s.uid != r_.uid) return Refuse(kNotOwnStake, "tid " + r_.stake + " is not a stake of this user");
    if (s.state == ledger::kHeld) return GiveBack(s, "held/" + r_.uid);
    if (s.state == ledger::kInPlay) {
      // the pot is locked before it is drawn on, and the stake read again under that lock:
      // a win of the room may have settled it meanwhile
      db_.Run(std::string("SELECT balance FROM accounts WHERE name = ?1") + db_.LockRows(), {"pot/" + s.room_key});
      // If the room's win was committed while this waited for the lock, the state now read is s
      // and the return is refused, so the stake is not paid out twice.
      s = ReadStake(r_.stake);
      if (s.state == ledger::kInPlay) return GiveBack(s, "pot/" + s.room_key);
    }
    Refuse(kStakeClosed, "stake " + r_.stake + " is not held or in play");
  }

  // The credits account is the source and goes below zero: a credit of 500 leaves it 500 lower and
  // the user's chips 500 higher. Check reads the sum given out as minus its balance.
  void CreditRule() {
    if (r_.amount <= 0 || r_.amount > r_.limits.max_credit)
      return Refuse(kCreditOutOfBounds, "credit " + std::to_string(r_.amount) + " outside the allowed bounds");
    Accept();
    Move("credits", "chips/" + r_.uid, r_.amount);
    chips_ += r_.amount;
    amount_ = r_.amount;
  }

  // One transfer between a user's account and the house's or the gateway's (or two of
  // the user's own); a user's account is never drawn below zero.
  void TransferRule() {
    std::string chips = "chips/" + r_.uid, win = "winnings/" + r_.uid, ref = "referral/" + r_.uid;
    std::string from, to;
    switch (r_.op) {
      case Op::kDeposit: from = "clearing", to = chips; break;
      case Op::kWithdraw: from = win, to = "clearing"; break;
      case Op::kUnwithdraw: from = "clearing", to = win; break;
      case Op::kConvert: from = win, to = chips; break;
      case Op::kReferral: from = "referrals", to = ref; break;
      case Op::kRefWithdraw: from = ref, to = "clearing"; break;
      case Op::kRefUnwithdraw: from = "clearing", to = ref; break;
      case Op::kRefConvert: from = ref, to = chips; break;
      // Of the operations that Run sends here, only kSpin reaches the default.
      default: from = "spins", to = win; break;
    }
    if (r_.amount <= 0) return Refuse(kAmountZero, "amount is not positive");
    // Run does not load the referral balance, so it is read here, with a lock so that the amount
    // tested is still there when Write draws on it. A missing account counts as 0.
    auto referral_now = [&] {
      auto row = db_.Run(std::string("SELECT balance FROM accounts WHERE name = ?1") + db_.LockRows(), {ref});
      return row.rows.empty() ? int64_t{0} : Int(row.rows[0][0]);
    };
    if (from == win && winnings_ < r_.amount)
      return Refuse(kInsufficientChips, "insufficient winnings: balance " + std::to_string(winnings_) + ", asked " +
                                            std::to_string(r_.amount));
    if (from == ref) {
      int64_t referral = referral_now();
      if (referral < r_.amount)
        return Refuse(kInsufficientChips, "insufficient referral balance: balance " + std::to_string(referral) +
                                              ", asked " + std::to_string(r_.amount));
    }
    Accept();
    Move(from, to, r_.amount);
    if (from == win) winnings_ -= r_.amount;
    if (to == win) winnings_ += r_.amount;
    if (to == chips) chips_ += r_.amount;
    // The balance in the table changes only in Write, so the transfer is worked in by hand: 80
    // with 30 converted to chips gives 50.
    referral_ = referral_now() + (to == ref ? r_.amount : 0) - (from == ref ? r_.amount : 0);
    // Signed as seen from the account drawn on: converting 40 of winnings records -40, although
    // the chips grow by 40, and a deposit of 40 records 40.
    amount_ = from == win || from == ref ? -r_.amount : r_.amount;
  }

  // Stores the movement for refusals too, so a repeat of the key gets the same refusal even if the
  // balance would allow it by then. Transfers and the rule's own writes follow only when the
  // request was accepted.
  Answer Write() {
    Answer a;
    a.accepted = accepted_;
    a.refusal = accepted_ ? kNone : refusal_;
    a.reason = accepted_ ? "" : reason_;
    a.tid = r_.tid;
    a.op = OpText(r_.op);
    a.uid = r_.uid;
    a.amount = accepted_ ? amount_ : 0;
    a.chips = chips_;
    a.winnings = winnings_;
    a.stake = stake_;
    a.room_key = room_key_;
    a.fee = accepted_ ? fee_ : 0;
    a.t = r_.now_ms;
    a.now_chips = chips_;
    a.now_winnings = winnings_;
    a.referral = referral_;
    a.stake_state = accepted_ ? stake_state_ : "";
    a.stake_amount = accepted_ ? stake_amount_ : 0;
    std::vector<sql::Statement> w;
    // Sent ahead of the transfers and entries, which carry its id.
    w.push_back({std::string("INSERT INTO movements (") + kMovementColumns +
                     ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)",
                 {a.tid, r_.idem, a.uid, a.op, int64_t{a.accepted ? 1 : 0}, int64_t{static_cast<int>(a.refusal)},
                  a.reason, a.amount, a.chips, a.winnings, a.stake, a.room_key, a.fee, a.t}});
    if (accepted_) {
      // Numbers the transfers of a movement from 1, and the entries carry the same number: a win
      // with a fee has 1 for the net and 2 for the fee.
      int64_t n = 0;
      for (const auto& m : moves_) {
        ++n;
        w.push_back({"INSERT INTO transfers (movement, n, debit, credit, amount) VALUES (?1, ?2, ?3, ?4, ?5)",
                     {r_.tid, n, m.debit, m.credit, m.amount}});
        // Two entries of opposite sign, so each transfer adds up to zero: a stake of 50 gives -50
        // on chips and 50 on held.
        w.push_back({"INSERT INTO entries (movement, n, account, amount) VALUES (?1, ?2, ?3, ?4), (?1, ?2, ?5, ?6)",
                     {r_.tid, n, m.debit, -m.amount, m.credit, m.amount}});
        // Changes both balances in one statement, by the same amounts as the entries. Check
        // compares each balance with the sum of its entries, so no balance may be changed without
        // them.
        w.push_back({"UPDATE accounts SET balance = balance + CASE WHEN name = ?1 THEN -CAST(?3 AS BIGINT) "
                     "ELSE CAST(?3 AS BIGINT) END WHERE name IN (?1, ?2)",
                     {m.debit, m.credit, m.amount}});
      }
      for (auto& st : later_) w.push_back(std::move(st));
    }
    w.push_back({"RELEASE SAVEPOINT request", {}});
    // (a transfer between accounts that do not exist is refused by the foreign keys)
    db_.RunAll(w);
    return a;
  }

  sql::Connection& db_;
  const MoneyRequest& r_;
  const std::unordered_set<std::string>& known_;
  std::vector<std::string>& created_;
  // Working balances, loaded by Run and changed by the rules only for the answer. The table is
  // updated from moves_, so a rule that calls Move must change these by the same amount, or the
  // stored answer will differ from the account.
  int64_t chips_ = 0, winnings_ = 0, held_ = 0, referral_ = 0;
  bool accepted_ = false;
  LedgerRefusal refusal_ = kNone;
  std::string reason_;
  int64_t amount_ = 0, fee_ = 0;
  std::string stake_, room_key_, stake_state_;
  int64_t stake_amount_ = 0;
  std::vector<Leg> moves_;
  std::vector<sql::Statement> later_;  // the rule's own writes, after the transfers
};

// A text array literal of PostgreSQL ({"a","b"}), each element quoted.
std::string ArrayLiteral(const std::set<std::string>& items) {
  // Quotes and backslashes inside an element get a backslash in front, so they cannot end the
  // element early: a"b becomes "a\"b". An empty set gives {}.
  std::string out = "{";
  for (const auto& item : items) {
    if (out.size() > 1) out += ',';
    out += '"';
    for (char c : item) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "}";
}

// Called while another error is being handled; a failing rollback must not take its place.
void QuietRollback(sql::Connection& db) {
  try {
    db.Rollback();
  } catch (const sql::SqlError&) {
  }
}

}  // namespace

// Brings the schema up to date on the first connection before the reader and the other writers are
// opened, so that they find the tables ready. The first writer then takes over that connection.
LedgerStore::LedgerStore(const std::string& url, const std::string& migrations_dir) {
  auto first = sql::Open(url);
  dialect_ = first->dialect();
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  ApplyMigrations(*first, ReadMigrations(migrations_dir.empty() ? DefaultMigrationsDir() : migrations_dir),
                  now.count());
  reader_ = sql::Open(url);
  const int count = dialect_ == sql::Dialect::kPostgres ? kPostgresWriters : 1;
  for (int i = 0; i < count; ++i) {
    auto w = std::make_unique<Writer>();
    w->db = i == 0 ? std::move(first) : sql::Open(url);
    writers_.push_back(std::move(w));
  }
  // Started only when all writers have their connections: if opening one throws, no thread is
  // running yet that would have to be joined.
  for (auto& w : writers_) w->thread = std::thread([this, wp = w.get()] { WriterLoop(*wp); });
}

// Requests already queued are still run and answered, because a writer's loop ends only when its
// queue is empty.
LedgerStore::~LedgerStore() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  for (auto& w : writers_) w->cv.notify_all();
  for (auto& w : writers_)
    if (w->thread.joinable()) w->thread.join();
}

// The same user id gives the same writer, so one user's requests run in the order they were
// queued. done runs on the writer's thread and must not call Apply, which could wait for that very
// thread.
void LedgerStore::Submit(MoneyRequest request, std::function<void(const Answer&)> done) {
  Writer& w = *writers_[std::hash<std::string>{}(request.uid) % writers_.size()];
  {
    std::lock_guard<std::mutex> lock(mu_);
    w.queue.push_back({std::move(request), std::move(done)});
  }
  w.cv.notify_one();
}

Answer LedgerStore::Apply(MoneyRequest request) {
  // Shared because the callback is kept in a std::function, which must be copyable, and a promise
  // can only be moved.
  auto promise = std::make_shared<std::promise<Answer>>();
  auto future = promise->get_future();
  Submit(std::move(request), [promise](const Answer& a) { promise->set_value(a); });
  return future.get();
}

int64_t LedgerStore::commits() const {
  std::lock_guard<std::mutex> lock(mu_);
  return commits_;
}

void LedgerStore::WriterLoop(Writer& w) {
  for (;;) {
    std::vector<Pending> batch;
    {
      std::unique_lock<std::mutex> lock(mu_);
      w.cv.wait(lock, [&] { return stopping_ || !w.queue.empty(); });
      if (w.queue.empty()) return;  // stopping, and everything answered
      // The batch is whatever has gathered by now; a single request does not wait for more to
      // arrive.
      while (!w.queue.empty() && batch.size() < kMaxBatch) {
        batch.push_back(std::move(w.queue.front()));
        w.queue.pop_front();
      }
    }
    // Runs without mu_, so new requests can be queued while the database works.
    std::vector<Answer> answers = RunBatch(w, batch);
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++commits_;
    }
    // Callbacks come after the transaction has ended, so an accepted answer is already committed.
    // They run outside mu_ and may therefore call Submit.
    for (size_t i = 0; i < batch.size(); ++i)
      if (batch[i].done) batch[i].done(answers[i]);
  }
}

// Several writers on one PostgreSQL: each batch first locks the existing accounts its
// requests will draw on, all in one statement in name order, so that two batches never
// hold one row each while waiting for the other's (a deadlock the store only breaks after
// a second). The requests lock their rows again as they run (a no-op by then).
void LedgerStore::LockBatchRows(sql::Connection& db, const std::vector<Pending>& batch) {
  // The set removes doubles when several requests of the batch touch one account. Names without a
  // row are harmless: the select finds nothing for them, and the rule creates or refuses later.
  std::set<std::string> names;
  for (const auto& p : batch) {
    const MoneyRequest& r = p.request;
    if (r.uid.empty()) continue;
    for (const char* kind : {"chips/", "winnings/", "held/"}) names.insert(kind + r.uid);
    if ((r.op == Op::kSeal || r.op == Op::kWin) && !r.room_key.empty()) names.insert("pot/" + r.room_key);
    if (r.op == Op::kWin) names.insert("fees");
    if (r.op == Op::kCredit) names.insert("credits");
    if (r.op == Op::kDeposit || r.op == Op::kWithdraw || r.op == Op::kUnwithdraw) names.insert("clearing");
    if (r.op == Op::kSpin) names.insert("spins");
    if (r.op == Op::kReferral) names.insert("referrals"), names.insert("referral/" + r.uid);
    if (r.op == Op::kRefWithdraw || r.op == Op::kRefUnwithdraw) names.insert("clearing");
    if (r.op == Op::kRefWithdraw || r.op == Op::kRefUnwithdraw || r.op == Op::kRefConvert)
      names.insert("referral/" + r.uid);
  }
  if (names.empty()) return;
  db.Run("SELECT name FROM accounts WHERE name = ANY (CAST(?1 AS TEXT[])) ORDER BY name FOR UPDATE",
         {ArrayLiteral(names)});
}

// Answers come back in the order of the batch, one for each request. An error of a single request
// is contained by its savepoint; a retry error undoes the transaction and runs the whole batch
// again, with new Processors on the unchanged requests.
std::vector<Answer> LedgerStore::RunBatch(Writer& w, std::vector<Pending>& batch) {
  sql::Connection& db = *w.db;
  std::string last_error;
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    std::vector<Answer> answers;
    answers.reserve(batch.size());
    std::vector<std::string> created;
    try {
      db.Begin();
      if (dialect_ == sql::Dialect::kPostgres) LockBatchRows(db, batch);
      for (auto& p : batch) {
        Answer a;
        // a unique key taken by a racing writer in the meantime: the second run finds its answer
        for (int run = 0; run < 2; ++run) {
          try {
            size_t made = created.size();
            try {
              a = Processor(db, p.request, w.known_users, created).Run();
            } catch (...) {
              // Drops the user noted by the failed run, since its account insert is undone too;
              // otherwise later requests would skip an insert that is still needed.
              created.resize(made);  // rolled back below
              throw;
            }
            break;
          } catch (const sql::SqlError& e) {
            // A retry error concerns the whole transaction, so it goes to the outer handler.
            if (e.kind() == sql::SqlError::kRetry) throw;
            // Undoes this request alone. The release then removes the savepoint, and the next
            // request opens one of the same name.
            db.Run("ROLLBACK TO SAVEPOINT request");
            db.Run("RELEASE SAVEPOINT request");
            // Stands only if no second run follows or that run fails as well; a good second run
            // replaces it.
            a = Failed(e.what());
            if (e.kind() != sql::SqlError::kConstraint) break;
          }
        }
        answers.push_back(std::move(a));
      }
      db.Commit();
      w.known_users.insert(created.begin(), created.end());
      return answers;
    } catch (const sql::SqlError& e) {
      QuietRollback(db);
      last_error = e.what();
      if (e.kind() != sql::SqlError::kRetry) break;
      // Waits 1 to 8 ms, growing with each attempt and then starting over: attempt 0 waits 1,
      // attempt 7 waits 8, attempt 8 waits 1 again.
      std::this_thread::sleep_for(std::chrono::milliseconds(1 + attempt % 8));
    }
  }
  // The rollback undid the whole batch, so answers already worked out are dropped and each request
  // gets the failure.
  std::vector<Answer> failed(batch.size(), Failed("ledger store: " + last_error));
  return failed;
}

// Gives only what was stored with the movement; now_chips, now_winnings and the stake's state are
// not looked up as they are for a repeat in Run.
std::optional<Answer> LedgerStore::Find(const std::string& idem) {
  std::lock_guard<std::mutex> lock(reader_mu_);
  auto r = reader_->Run(std::string("SELECT ") + kMovementColumns + " FROM movements WHERE idem = ?1", {idem});
  if (r.rows.empty()) return std::nullopt;
  Answer a = AnswerOfRow(r.rows[0]);
  a.duplicate = true;
  return a;
}

namespace {
void AddBalance(UserBalances& b, const std::string& kind, int64_t v) {
  if (kind == "chips") b.chips = v;
  if (kind == "winnings") b.winnings = v;
  if (kind == "referral") b.referral = v;
  if (kind == "held") b.held = v;
}
}  // namespace

UserBalances LedgerStore::Balances(const std::string& uid) {
  std::lock_guard<std::mutex> lock(reader_mu_);
  UserBalances b;
  b.uid = uid;
  auto r = reader_->Run("SELECT kind, balance FROM accounts WHERE owner = ?1 AND kind IN ('chips', 'winnings', "
                        "'referral', 'held')",
                        {uid});
  for (const auto& row : r.rows) AddBalance(b, Text(row[0]), Int(row[1]));
  return b;
}

std::vector<UserBalances> LedgerStore::AllBalances() {
  std::lock_guard<std::mutex> lock(reader_mu_);
  std::vector<UserBalances> out;
  auto r = reader_->Run(
      "SELECT owner, kind, balance FROM accounts WHERE kind IN ('chips', 'winnings', 'referral', 'held') "
      "ORDER BY owner");
  for (const auto& row : r.rows) {
    std::string uid = Text(row[0]);
    // The rows come ordered by owner, so a change of owner starts the next user; without that
    // order a user would appear more than once.
    if (out.empty() || out.back().uid != uid) out.push_back(UserBalances{uid});
    AddBalance(out.back(), Text(row[1]), Int(row[2]));
  }
  return out;
}

std::vector<Answer> LedgerStore::Accepted(Op op) {
  std::lock_guard<std::mutex> lock(reader_mu_);
  auto r = reader_->Run(std::string("SELECT ") + kMovementColumns +
                            " FROM movements WHERE op = ?1 AND accepted = 1 ORDER BY t, id",
                        {std::string(OpText(op))});
  std::vector<Answer> out;
  for (const auto& row : r.rows) out.push_back(AnswerOfRow(row));
  return out;
}

// "" stands both for an unknown stake and for one not yet sealed into a room.
std::string LedgerStore::StakeRoomKey(const std::string& stake) {
  std::lock_guard<std::mutex> lock(reader_mu_);
  auto r = reader_->Run("SELECT room_key FROM stakes WHERE tid = ?1", {stake});
  return r.rows.empty() ? "" : Text(r.rows[0][0]);
}

// Counts operator credits only, not deposits; a user without credits gets 0.
int64_t LedgerStore::CreditedTo(const std::string& uid) {
  std::lock_guard<std::mutex> lock(reader_mu_);
  auto r = reader_->Run("SELECT COALESCE(SUM(amount), 0) FROM movements WHERE uid = ?1 AND op = 'credit' AND accepted = 1",
                        {uid});
  return r.rows.empty() ? 0 : Int(r.rows[0][0]);
}

std::vector<EntryLine> LedgerStore::Entries(const std::string& uid) {
  std::lock_guard<std::mutex> lock(reader_mu_);
  // A transfer between two of the user's own accounts gives two lines: a stake of 50 shows -50 on
  // chips and 50 on held.
  auto r = reader_->Run(
      "SELECT e.movement, m.op, m.idem, e.account, e.amount, m.t FROM entries e "
      "JOIN accounts a ON a.name = e.account JOIN movements m ON m.id = e.movement "
      "WHERE a.owner = ?1 AND a.kind IN ('chips', 'winnings', 'referral', 'held') ORDER BY m.t, m.id, e.n",
      {uid});
  std::vector<EntryLine> out;
  for (const auto& row : r.rows)
    out.push_back({Text(row[0]), Text(row[1]), Text(row[2]), Text(row[3]), Int(row[4]), Int(row[5])});
  return out;
}

// Recomputes the books from the rows and lists each difference in problems instead of stopping at
// the first. Database errors are thrown on.
Audit LedgerStore::Check() {
  std::lock_guard<std::mutex> lock(reader_mu_);
  Audit a;
  sql::Connection& db = *reader_;
  // one snapshot for every figure
  db.Run(dialect_ == sql::Dialect::kPostgres ? "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY" : "BEGIN");
  try {
    a.transfers = Int(db.Run("SELECT COUNT(*) FROM transfers").rows[0][0]);
    a.movements = Int(db.Run("SELECT COUNT(*) FROM movements").rows[0][0]);
    a.users = Int(db.Run("SELECT COUNT(*) FROM accounts WHERE kind = 'chips'").rows[0][0]);
    // Each transfer needs exactly two entries under its number: minus the amount on the debit
    // account and the amount on the credit account.
    auto unbalanced = db.Run(
        "SELECT t.movement, t.n FROM transfers t WHERE "
        "(SELECT COUNT(*) FROM entries e WHERE e.movement = t.movement AND e.n = t.n) <> 2 OR "
        "NOT EXISTS (SELECT 1 FROM entries e WHERE e.movement = t.movement AND e.n = t.n AND e.account = t.debit "
        "AND e.amount = -t.amount) OR "
        "NOT EXISTS (SELECT 1 FROM entries e WHERE e.movement = t.movement AND e.n = t.n AND e.account = t.credit "
        "AND e.amount = t.amount)");
    for (const auto& row : unbalanced.rows)
      a.problems.push_back("transfer " + Text(row[0]) + "/" + Text(row[1]) + " does not balance");
    // The left join keeps accounts without entries, whose balance must then be 0.
    auto loose = db.Run(
        "SELECT a.name, a.balance, COALESCE(s.total, 0) FROM accounts a LEFT JOIN "
        "(SELECT account, SUM(amount) AS total FROM entries GROUP BY account) s ON s.account = a.name "
        "WHERE a.balance <> COALESCE(s.total, 0)");
    for (const auto& row : loose.rows)
      a.problems.push_back("account " + Text(row[0]) + " holds " + Text(row[1]) + " but its entries sum to " +
                           Text(row[2]));
    // Credits and clearing are where money enters from outside, so a negative balance is normal
    // there.
    auto negative = db.Run("SELECT name, balance FROM accounts WHERE kind NOT IN ('credits', 'clearing') AND balance < 0");
    for (const auto& row : negative.rows)
      a.problems.push_back("account " + Text(row[0]) + " is negative: " + Text(row[1]));
    auto kinds = db.Run("SELECT kind, COALESCE(SUM(balance), 0) FROM accounts GROUP BY kind");
    int64_t outside = 0;
    for (const auto& row : kinds.rows) {
      std::string k = Text(row[0]);
      int64_t v = Int(row[1]);
      // The sign is turned so that money brought in counts as positive. With 1000 credited,
      // credits stands at -1000 and adds 1000 here; users 850, held 50, pots 95 and fees 5 make
      // the same 1000.
      if (k == "credits" || k == "clearing") outside -= v;
      if (k == "chips" || k == "winnings" || k == "referral") a.users_total += v;
      if (k == "held") a.held = v;
      if (k == "pot") a.pots = v;
      if (k == "fees") a.fees = v;
    }
    a.credits = outside;
    if (a.credits != a.users_total + a.held + a.pots + a.fees) a.problems.push_back("money does not add up");
    // A held account must equal the user's stakes in state h, so a rule that changes a stake's
    // state has to move its money as well.
    auto held = db.Run(
        "SELECT a.name, a.balance FROM accounts a WHERE a.kind = 'held' AND a.balance <> "
        "(SELECT COALESCE(SUM(s.amount), 0) FROM stakes s WHERE s.uid = a.owner AND s.state = 'h')");
    for (const auto& row : held.rows) a.problems.push_back("account " + Text(row[0]) + " differs from its held stakes");
    // A pot's owner is its room key, which ties it to the stakes in play there; after a win both
    // sides are 0.
    auto pots = db.Run(
        "SELECT a.name, a.balance FROM accounts a WHERE a.kind = 'pot' AND a.balance <> "
        "(SELECT COALESCE(SUM(s.amount), 0) FROM stakes s WHERE s.room_key = a.owner AND s.state = 'p')");
    for (const auto& row : pots.rows) a.problems.push_back("account " + Text(row[0]) + " differs from its stakes in play");
    auto wins = db.Run("SELECT room_key FROM wins WHERE pot <> net + fee");
    for (const auto& row : wins.rows) a.problems.push_back("win of room " + Text(row[0]) + " does not add up");
    db.Commit();
  } catch (...) {
    // Ends the open transaction, since the other reads share this connection.
    QuietRollback(db);
    throw;
  }
  return a;
}

}  // namespace kv::server::ledger_sql
