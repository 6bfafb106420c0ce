#pragma once
// The money rules of deposits, withdrawals and conversions, as pure functions over the
// JSON of one user node, like server/ledger.h (each is the body of a transaction on the
// node, so a balance check and the change it guards commit together).
//
// Server-owned part of the user node that these rules keep:
//   sv/dep/<order id>  a deposit order: {tid, a: rupees, st, q: "pg_t/<key>"}
//                      st: "o" open -> "c" credited | "f" failed (final both)
//   sv/dp              rupees ever deposited (credited deposits)
//   sv/wd/<tid>        a withdrawal: {a: rupees, fa: fund account paid to, st, q, po}
//                      st: "q" debited, payout not final -> "p" paid | "f" given back;
//                      src "r" and rc: <code> when it was drawn from the referral balance
//   sv/po              rupees ever paid out
//   sv/pc              the contact the relay made for the user at the gateway
//   sv/pa              the payout account registered through the server's relay:
//                      {c_id: contact id, ac_id: fund-account id, vpa}. Withdrawals pay
//                      only this account; the phone-written wd_ac is the phone's copy.
// Outside the node (through the outbox): wa_txn/<tid>, srv/ord/<order id> = {u, t}
// (whose order it is), srv/pev/<event id> = t (gateway notifications taken).
//
// Transaction records: a deposit "D" is written with s = 2 (not final) when the order
// is made and gets s = 1 or 0 when the gateway has told; a withdrawal "W_D" (a < 0) has
// s = 2 until its payout is final, then s = 1, or s = 0 with a "W_D_rev" record giving
// the winnings back. A conversion writes two records in one commit: "C_W" taking the
// winnings (a < 0, bl) and "C" adding the chips (a > 0, dbl).
//
// The referral balance (r = 1 in wd_rq and c_rq) is kept in ref_tbl/<code>, outside the
// user node, and in the ledger of record's referral/<uid>. Such a request is applied in
// the ledger of record first (the only check that decides: two racing requests cannot
// both draw on one balance), then ref_tbl/<code>/w_b moves by the amount once
// (MoveReferralBalance, remembered under sv/mv/<tid>), then the user node answers. A
// withdrawal's record is "REF_W_D" (bl: the referral balance after it); a conversion
// writes "C_R" (a < 0, bl) and "C" (a > 0, dbl); a failed payout gives the referral
// balance back with a "W_D_rev" record.
#include <cstdint>
#include <string>

#include "server/ledger.h"

namespace kv::server::ledger {

inline constexpr const char* kTypeDeposit = "D";
inline constexpr const char* kTypeWithdraw = "W_D";
inline constexpr const char* kTypeWithdrawReversed = "W_D_rev";
inline constexpr const char* kTypeConvertFrom = "C_W";
inline constexpr const char* kTypeConvertTo = "C";
inline constexpr const char* kTypeRefWithdraw = "REF_W_D";
inline constexpr const char* kTypeRefConvertFrom = "C_R";
inline constexpr const char* kSourceReferral = "r";  // sv/wd/<tid>/src

inline constexpr const char* kDepositOpen = "o";
inline constexpr const char* kDepositCredited = "c";
inline constexpr const char* kDepositFailed = "f";
inline constexpr const char* kPayoutQueued = "q";
inline constexpr const char* kPayoutPaid = "p";
inline constexpr const char* kPayoutReturned = "f";

inline constexpr int kPendingStatus = 2;  // wa_txn s of a movement not final yet

struct MoneyBounds {
  int64_t min = 1;
  int64_t max = 100000;
};

// The whole rupees a request record asks to move: pg_t gives a positive `a`, c_rq and
// wd_rq a negative one. None (with *why) when `a` is not a whole number of that sign
// within bounds, or r is neither absent, 0 nor (c_rq and wd_rq only) 1.
std::optional<int64_t> RequestedRupees(const Json& rec, bool positive, const MoneyBounds& bounds, std::string* why);
// r = 1: the request draws on the referral balance.
bool FromReferral(const Json& rec);

// The "D" record of a deposit order not final yet (the members of wa_txn/<m.tid>).
Json DepositRecord(const Movement& m, int64_t rupees, const std::string& order_id, const std::string& key);
// pg_t/<key>: records the gateway's order for the requested amount and answers s = 1
// with tid and oid. Nothing changes balances yet.
Outcome OpenDeposit(const Json& user, const std::string& key, const Movement& m, const std::string& order_id,
                    const MoneyBounds& bounds);
// The gateway confirmed the order paid (paid) or failed: an open deposit is credited to
// the chips (d_b += a) or marked failed. Declines (kRequestGone) once final, so a deposit
// is credited once however often the gateway tells.
// paid_paise: what the gateway says it took; a paid order of another amount declines.
Outcome SettleDeposit(const Json& user, const std::string& order_id, bool paid, const std::string& payment_id,
                      int64_t paid_paise, int64_t now_ms);
// wd_rq/<key>: takes the winnings at once into a payout not yet final (sv/wd/<m.tid>),
// counts the withdrawal (wd_c) and answers s = 1 with tid. Refused without a payout
// account registered through the relay, or beyond the winnings.
Outcome DebitWithdrawal(const Json& user, const std::string& key, const Movement& m, const MoneyBounds& bounds);
// Records the gateway's payout id of a withdrawal still not final.
Outcome NotePayout(const Json& user, const std::string& tid, const std::string& payout_id);
// The payout of withdrawal tid is final: paid, or failed and the winnings given back
// with a "W_D_rev" record of id reversal.tid. Declines once final.
Outcome SettleWithdrawal(const Json& user, const std::string& tid, bool paid, const Movement& reversal);
// c_rq/<key>: winnings into chips in one commit; records m.tid and chips_tid.
Outcome ConvertToChips(const Json& user, const std::string& key, const Movement& m, const std::string& chips_tid,
                       const MoneyBounds& bounds);
// ---- the referral balance

// What a referral-balance request (queue wd_rq or c_rq, r = 1) asks, checked on the user
// node before the ledger of record is asked: kGone (answered or deleted: nothing to do),
// kRefused (with *why: a bad amount, no payout account for a withdrawal) or kAsk
// (*rupees to take).
enum class ReferralAsk { kGone, kRefused, kAsk };
ReferralAsk AskReferral(const Json& user, const std::string& queue, const std::string& key, const MoneyBounds& bounds,
                        int64_t* rupees, std::string* why);
// Body of the transaction on ref_tbl/<code>: w_b += delta for movement tid, once
// (remembered in sv/mv/<tid> = {a: delta, bl: the balance after}). None when tid was
// applied already or the node is hostile.
std::optional<Json> MoveReferralBalance(const Json& table, const std::string& tid, int64_t delta);
// The referral balance after movement tid, as MoveReferralBalance remembered it.
std::optional<int64_t> ReferralClosing(const Json& table, const std::string& tid);
// wd_rq/<key>, once the ledger of record took rupees from the referral balance of code
// as movement m.tid: a payout not yet final (sv/wd/<m.tid>, src "r"), the withdrawal
// counted, s = 1 with tid, the "REF_W_D" record.
Outcome DebitReferralWithdrawal(const Json& user, const std::string& key, const Movement& m, const std::string& code,
                                int64_t rupees, int64_t referral_closing);
// c_rq/<key>, once the ledger of record moved rupees from the referral balance into the
// chips as movement m.tid: chips and winnings as the ledger holds them, s = 1 with
// chips_tid, the "C_R" (m.tid) and "C" (chips_tid) records.
Outcome ConvertReferralToChips(const Json& user, const std::string& key, const Movement& m,
                               const std::string& chips_tid, int64_t rupees, int64_t referral_closing,
                               int64_t chips_now, int64_t winnings_now);
// The payout of referral withdrawal tid failed and the ledger of record gave the rupees
// back as reversal.tid: final, with its "W_D_rev" record. Declines once final.
Outcome ReturnReferralWithdrawal(const Json& user, const std::string& tid, const Movement& reversal,
                                 int64_t referral_closing);

// The relay's payout account: the contact created for the user, then the fund account.
Outcome SavePayoutContact(const Json& user, const std::string& contact_id);
Outcome SavePayoutAccount(const Json& user, const std::string& contact_id, const std::string& account_id,
                          const std::string& vpa);

}  // namespace kv::server::ledger
