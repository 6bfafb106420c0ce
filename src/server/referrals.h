#pragma once
// Referrals: a new user's en_ref (the ten-digit code it typed at sign-in) credits the
// referrer, once. The code is the referrer's own number without its "+91" prefix; the
// server keeps ref_tbl/<code>: the referral balance w_b, the total earned t, and one
// entry per referred user under all_refs, keyed by that user's ten-digit number.
//
// Who is who comes from the authentication service's user table (a UserDirectory the
// server's host hands over), never from what a phone wrote: the referred user's number
// and name, and the user whose number is the code.
//
// Steps, each a transaction, so a restart between them finishes the referral and never
// pays it twice:
//   1. cash_users/<uid>/sv/rf := {c: code, m, st: "q"} (queued) when absent; a user with a
//      referral record already is not looked at again;
//   2. ref_tbl/<code>: entry, w_b and t += bonus, sv/cr += bonus, sv/by/<uid> := tid and
//      the wa_txn record in sv/ob/<tid>; nothing when sv/by/<uid> or all_refs/<number>
//      is there already;
//   3. the outbox flushed (wa_txn/<tid>) and sv/rf st := "p" (paid, tid, m: the referred
//      number) or "x" (refused, why). Refused: a code that is not ten digits or names no
//      user, the user's own code, a user without a number, a number referred already.
// The entry's gp (games played) follows the matches the server counts for the referred
// user (SyncReferralGames): those before the referral was paid, and each one after.
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "server/context.h"

namespace kv::server {

struct DirectoryEntry {
  std::string uid;
  std::string phone;  // "+91" and ten digits for a phone user, "" for a guest
  std::string name;
};

// Look-ups in the authentication service's user table. Either may be empty: then no
// referral is decided (requests wait, logged) until a directory is set.
struct UserDirectory {
  std::function<std::optional<DirectoryEntry>(const std::string& uid)> by_uid;
  // The user whose number without its first three characters is the code.
  std::function<std::optional<DirectoryEntry>(const std::string& code)> by_code;
  bool usable() const { return by_uid && by_code; }
};

// The referral code of a number: the number without its first three characters ("+91"),
// "" when that is not ten digits.
std::string ReferralCodeOf(const std::string& phone);
bool IsReferralCode(const std::string& code);

// Brings the games played (gp) of a referred user's entry in the referrer's table up to
// the matches the server counted for that user (sv/gp). Only for a paid referral; an
// entry never goes down.
void SyncReferralGames(const std::shared_ptr<ServerContext>& ctx, const std::string& uid);

class Referrals : public std::enable_shared_from_this<Referrals> {
 public:
  explicit Referrals(std::shared_ptr<ServerContext> ctx);
  void SetDirectory(UserDirectory directory) { directory_ = std::move(directory); }
  void Start();
  // Every user with an en_ref and no finished referral record; every referral node's
  // outbox. At start, and after a directory is set.
  void Rescan();
  // A user's en_ref as it stands (the trigger's value or a re-scan's).
  void OnEntered(const std::string& uid, const Json& code);

 private:
  void Refuse(const std::string& uid, const std::string& code, const std::string& why);
  void Queue(const std::string& uid, const std::string& code, const DirectoryEntry& referred,
             const DirectoryEntry& referrer);
  void Credit(const std::string& uid, const std::string& code, const DirectoryEntry& referred,
              const DirectoryEntry& referrer);
  void CreditInTable(const std::string& uid, const std::string& code, const DirectoryEntry& referred,
                     const DirectoryEntry& referrer, const std::string& tid);
  void Finish(const std::string& uid, const Json& record);
  void FlushOutbox(const std::string& code, const Json& node);

  std::shared_ptr<ServerContext> ctx_;
  UserDirectory directory_;
  std::set<std::string> inflight_;  // uids being handled (main thread)
};

}  // namespace kv::server
