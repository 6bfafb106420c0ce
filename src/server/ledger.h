#pragma once
// The money rules, as pure functions over the JSON of one user node
// (`cash_users/<uid>`). Each function is the body of a transaction on that node: it
// gets the node as currently committed and returns the node to commit, so a balance
// check and the change it guards commit together, and two requests of one user racing
// each other are serialised by the store (the loser re-runs on the winner's result).
//
// Server-owned part of the user node (clients may read it, never write it):
//   sv/stk/<tid>  a stake paid: {a: chips (positive), t: ms, st, g: room id (once known),
//                 q: "<queue>/<key>" of the paying request, rk: key of the room it went
//                 into play in (server/room_key.h), set when sealed}
//                 st: "h" held (room not started) -> "p" in play (room started)
//                     -> "s" settled (pot paid out) or "r" given back.
//   sv/ob/<id>    outbox: writes outside the user node that belong to a commit here,
//                 a list of {p: path from the root, v: value}. The transaction record
//                 `wa_txn/<tid>` travels this way; the outbox is flushed right after the
//                 commit (and again by a restart), in one multi-path update that also
//                 removes the entry, so it is applied exactly once.
//   sv/cr         total chips ever credited to this user by the operator.
//   sv/won/<room key>  tid of the win paid to this user for that room.
//   sv/fee/<room key>  processing fee kept from the pot of that room.
// A room id alone names no room (the same id may stand in several places), so whatever
// concerns a room once it has started goes by its key; only the phones' own link (the
// gm_id they write) and the records they read carry the bare id.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace kv::server::ledger {

using Json = nlohmann::json;

inline constexpr const char* kHeld = "h";
inline constexpr const char* kInPlay = "p";
inline constexpr const char* kSettled = "s";
inline constexpr const char* kReturned = "r";

// Transaction type codes of wa_txn records.
inline constexpr const char* kTypeWallet = "WA";
inline constexpr const char* kTypeWin = "WA_win";
inline constexpr const char* kTypeCredit = "CR";  // operator credit

struct Limits {
  int64_t min_stake = 1;
  int64_t max_stake = 100000;
  int64_t max_credit = 1000000;
};

// Chosen outside the transaction body, so that re-runs produce the same commit.
struct Movement {
  std::string uid;
  std::string tid;  // id of the new transaction record
  int64_t now_ms = 0;
};

// Why a rule refused a request (answered s = 0) or declined to commit anything. Callers
// branch on this, never on the wording of the reason, which is for the log and the
// `err` answer only. The comments name the functions that give each one.
enum class LedgerRefusal {
  kNone,                // accepted
  kNotAnObject,         // any: the user node is neither absent nor an object
  kRequestGone,         // a request rule, Refuse: the request is gone or already answered
  kAmountNotWhole,      // gm_rq: `a` is not a whole number
  kAmountZero,          // gm_rq: `a` is 0
  kBalanceUnreadable,   // a chips or winnings balance is not a whole number >= 0
  kStakeOutOfBounds,    // gm_rq: a stake outside the stake limits
  kInsufficientChips,   // gm_rq: fewer chips than the stake
  kNoValidTid,          // give-back, ref_rq: no usable `tid`
  kNotOwnStake,         // give-back, ref_rq: `tid` names no stake of this user
  kStakeNotHeld,        // the stake is no longer held (give-back, ref_rq, LinkStake, or the caller)
  kAmountMismatch,      // give-back: `a` differs from the stake
  kRoomStarted,         // give-back, ref_rq: the stake's room has started
  kStakeClosed,         // ReturnStake: the stake is neither held nor in play
  kStakeWithoutAmount,  // ReturnStake: the stake has no positive amount
  kAlreadyPaid,         // ApplyWin: the win of this room is already paid to this user
  kNegativePayout,      // ApplyWin: a net below zero
  kCreditOutOfBounds,   // ApplyCredit: a credit outside the credit limit
  kStakeNotInState,     // SealStake, SettleStake: the stake is not in the state the change starts from
  kStakeOfOtherRoom,    // SealStake: the stake is linked to another room
  kStakeAlreadyLinked,  // LinkStake: the stake is linked already
  kRefusedByServer,     // Refuse: the caller's own decision, with the caller's reason
  kStakeAlreadyInPlay,  // the caller: the user has a stake in play for the room already
  kNoHeldStake,         // the caller: no held stake for the room
  kNoStakeInPlay,       // the caller: no stake in play for the room
};

struct Outcome {
  // false: nothing to commit (request gone or already answered); abort the transaction.
  bool commit = false;
  bool accepted = false;  // the answer s: 1 accepted, 0 refused
  // Why it was refused or declined (kNone when accepted); reason says it in words
  // (logged; also stored as `err` in the record).
  LedgerRefusal refusal = LedgerRefusal::kNone;
  std::string reason;
  Json node;              // the user node to commit
  std::string stake_tid;  // the stake touched, when there is one
};

// Nothing to commit, for the reason given: what a rule returns when it declines, and
// what a caller's own transaction body returns when it decides not to call a rule.
Outcome Decline(LedgerRefusal refusal, const std::string& reason);

// Processing fee percentage of a pot: the first band of feelist with min < pot <= max
// (entries lacking min, max or fee are skipped), else default_percent.
int64_t FeePercent(const Json& feelist, int64_t pot, int64_t default_percent);
// Fee in whole chips, rounded down (in the player's favour), never above the pot.
int64_t FeeAmount(int64_t pot, int64_t percent);

// The wa_txn record of one movement. closing_member is "dbl" (chips) or "bl" (winnings).
Json TxnRecord(const std::string& uid, int64_t amount, const std::string& type, const std::string& closing_member,
               int64_t closing, int64_t t, const std::string& gm_id, const std::string& request);

// gm_rq/<key>: a negative `a` pays a stake from chips; a positive `a` with `tid` gives
// that stake back while it is still held. room_started: the stake's room is known to
// have started (the caller looked it up), which refuses a give-back.
Outcome ProcessGameRequest(const Json& user, const std::string& key, const Movement& m, const Limits& limits,
                           bool room_started);
// ref_rq/<key>: gives back a held stake named by `tid`; marks that record c_s = 1.
Outcome ProcessRefundRequest(const Json& user, const std::string& key, const Movement& m, bool room_started);
// Answers <queue>/<key> with s = 0 and the reason, if it is still unanswered.
Outcome Refuse(const Json& user, const std::string& queue, const std::string& key, const std::string& reason);

// Pays a win: w_b += net; answers w_rq/<key> (when still present) with s = 1 and tid.
// Refuses to pay twice for one room (room_key); the record names the room by its id.
Outcome ApplyWin(const Json& user, const std::string& key, const Movement& m, int64_t net, const std::string& room_key,
                 const std::string& room_id);
// Operator credit of chips.
Outcome ApplyCredit(const Json& user, const Movement& m, int64_t chips, const Limits& limits);

// The stake this user paid for a room that has just started: the held stake linked to
// the room, else the newest held, unlinked stake of that amount (fee > 0 only: a room
// whose stake is not known takes linked stakes only). "" when none.
std::string FindStakeForRoom(const Json& user, const std::string& room, int64_t fee);
// Marks that stake in play for the room (held -> in play), linked to room_id and tied to
// room_key. commit false when it is not held or is linked to another room id.
Outcome SealStake(const Json& user, const std::string& tid, const std::string& room_id, const std::string& room_key);
// Links a held stake to its room (the lobby's gm_id write).
Outcome LinkStake(const Json& user, const std::string& tid, const std::string& room);
// The key of the room a stake record went into play in: its rk, or for a stake sealed
// before stakes were tied to a room key, its room id ("" when neither).
std::string StakeRoomKey(const Json& stake);
// The stake of this user in play in the room of room_key ("" when none).
std::string FindStakeInPlay(const Json& user, const std::string& room_key);
// in play -> settled (the pot was paid out).
Outcome SettleStake(const Json& user, const std::string& tid);
// Gives back a stake that is held or in play (room called off, stake left over):
// d_b += a, with its own transaction record. commit false when already settled/returned.
Outcome ReturnStake(const Json& user, const std::string& tid, const Movement& m, const std::string& why);

// Chips + winnings of a user node (0 for missing members).
int64_t Balance(const Json& user);
// Sum of the stakes of a user node that are held or in play.
int64_t StakesInPlay(const Json& user);

// Entries of an outbox node, as (path, value) pairs; malformed entries are skipped.
std::vector<std::pair<std::string, Json>> OutboxWrites(const Json& entry);

}  // namespace kv::server::ledger
