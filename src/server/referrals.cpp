/*
 * Turns the referral code a user entered into one bonus for the referrer, surviving restarts at
 * each step. OnEntered, reached from the write trigger or from Rescan, validates the code against
 * the directory and either refuses it or passes it through Queue, Credit, CreditInTable and
 * Finish. The user's own record holds the progress, while the referral node decides whether the
 * bonus was already given. Database callbacks post back to the main thread before they touch
 * inflight_, which keeps a second run for the same user out until the first one ends.
 */
#include "server/referrals.h"

#include <atomic>

#include "platform/schema.h"
#include "server/ledger.h"
#include "server/ledger_record.h"
#include "server/reads.h"

namespace kv::server {

namespace {

namespace ref = schema::referral;
// States of a user's referral record. Queued is the one state that may still change; Rescan passes
// over paid and refused ones, and the transactions in Refuse and Queue leave them as they are.
constexpr const char* kQueued = "q";
constexpr const char* kPaid = "p";
constexpr const char* kRefused = "x";
constexpr const char* kTypeReferral = "RF";

std::string RefPath(const std::string& code) { return schema::Join(schema::kReferrals, code); }
std::string RecordPath(const std::string& uid) {
  return schema::Path({schema::kUsers, uid, schema::user::kServerKept, schema::user_sv::kReferral});
}

// Step 2 as a pure body over ref_tbl/<code>: nullopt when the referral is there already.
std::optional<Json> CreditBody(const Json& current, const std::string& uid, const std::string& mobile,
                               const std::string& name, const std::string& referrer_uid, const std::string& tid,
                               int64_t bonus, int64_t now) {
  // Works on a copy and has no side effects, so it can serve both as a transaction body that is
  // run again on contention and as the dry run in Credit.
  Json node = current.is_object() ? current : Json::object();
  if (!current.is_null() && !current.is_object()) return std::nullopt;  // hostile node: leave it
  // This reference stays valid while more keys are added to node below, because nlohmann::json
  // keeps object members in a std::map.
  Json& sv = node[std::string(ref::kServerKept)];
  if (!sv.is_object()) sv = Json::object();
  // Two separate guards: the first stops a second bonus for the same uid, the second stops one for
  // the same number held by another uid. CreditInTable tells the two cases apart afterwards by
  // looking at the uid's mark.
  if (Member(Member(sv, ref::kByUser), uid).is_string()) return std::nullopt;
  if (!Member(Member(node, ref::kReferred), mobile).is_null()) return std::nullopt;
  int64_t balance = AsInt(Member(node, ref::kBalance)).value_or(0);
  int64_t total = AsInt(Member(node, ref::kTotal)).value_or(0);
  // With a balance of 100, a total of 300 and a bonus of 50 the node gets 150 and 350. The
  // credited sum grows by the same 50, which is what reconciliation sets against the balance.
  node[std::string(ref::kBalance)] = balance + bonus;
  node[std::string(ref::kTotal)] = total + bonus;
  node[std::string(ref::kReferred)][mobile] = {{std::string(ref::kName), name},
                                               {std::string(ref::kGamesPlayed), "0"},
                                               {std::string(ref::kMobile), mobile},
                                               {std::string(ref::kTime), now}};
  sv[std::string(ref::kCredited)] = AsInt(Member(sv, ref::kCredited)).value_or(0) + bonus;
  sv[std::string(ref::kByUser)][uid] = tid;
  // With a bonus of 0 the entry and the uid's mark are still written, but there is no money
  // movement to record.
  if (bonus > 0) {
    Json rec = ledger::TxnRecord(referrer_uid, bonus, kTypeReferral, "rbl", balance + bonus, now, "",
                                 "ref/" + uid);
    // Each field of the record becomes its own path and value pair, in the form FlushOutbox reads
    // back. Keeping them in the node means the balance and the pending record are committed
    // together, so a restart cannot lose the record.
    Json writes = Json::array();
    for (auto it = rec.begin(); it != rec.end(); ++it)
      writes.push_back({{"p", std::string(schema::kTransactions) + "/" + tid + "/" + it.key()}, {"v", it.value()}});
    sv[std::string(ref::kOutbox)][tid] = std::move(writes);
  }
  return node;
}

}  // namespace

std::string ReferralCodeOf(const std::string& phone) {
  // substr(3) throws on a string shorter than three characters, and a guest's phone is empty.
  // Example: "+910123456789" gives "0123456789"; "+91" alone gives an empty code, which fails the
  // length check.
  if (phone.size() < 3) return "";
  std::string code = phone.substr(3);
  return IsReferralCode(code) ? code : "";
}

bool IsReferralCode(const std::string& code) {
  if (code.size() != ref::kCodeLength) return false;
  for (char c : code)
    if (c < '0' || c > '9') return false;
  return true;
}

void SyncReferralGames(const std::shared_ptr<ServerContext>& ctx, const std::string& uid) {
  if (!SafeKey(uid)) return;
  // A failed read leaves a null value, so the state test below does not match and nothing is
  // changed.
  ReadPaths(ctx, {schema::Path({schema::kUsers, uid, schema::user::kServerKept})}, [ctx, uid](const PathValues& v) {
    const Json& kept = v[0].value;
    const Json& rec = Member(kept, schema::user_sv::kReferral);
    std::string code = StringMember(rec, "c").value_or(""), mobile = StringMember(rec, "m").value_or("");
    if (StringMember(rec, "st").value_or("") != kPaid || !IsReferralCode(code) || !IsReferralCode(mobile)) return;
    int64_t games = AsInt(Member(kept, schema::user_sv::kMatchesPlayed)).value_or(0);
    // Only an entry that is there is brought up to date, and never lowered: counts that
    // arrive out of order leave the highest.
    ctx->Ref(schema::Path({schema::kReferrals, code, ref::kReferred, mobile, ref::kGamesPlayed}))
        .RunTransaction(
            [games](const Json& cur) -> std::optional<Json> {
              // Writing here when the entry is absent would create a partial one holding only the
              // games count, and CreditBody would then take the number as referred already.
              if (cur.is_null()) return std::nullopt;
              int64_t had = 0;
              // The count is stored as text. Parsing with exceptions turned off yields a discarded
              // value for bad text instead of throwing inside the transaction.
              if (cur.is_string()) had = AsInt(Json::parse(cur.get<std::string>(), nullptr, false)).value_or(0);
              // Example: with "5" stored, a count of 7 writes "7", and a late call carrying 6 then
              // changes nothing.
              if (had >= games) return std::nullopt;
              return Json(std::to_string(games));
            },
            [ctx, uid](const kv::db::Error& e, bool, const kv::db::DataSnapshot&) {
              // An abort is the body's own decision to leave the entry alone, so it is not logged
              // as a failure.
              if (e && e.code != kv::db::Error::kAborted) ctx->Log("games played of " + uid + " not shown to the referrer: " + e.message);
            });
  });
}

Referrals::Referrals(std::shared_ptr<ServerContext> ctx) : ctx_(std::move(ctx)) {}

void Referrals::Start() {
  // The callbacks hold a shared pointer to this object so that it outlives them; the object must
  // therefore already be owned by a shared_ptr when this is called.
  auto self = shared_from_this();
  ctx_->OnWrite(schema::Path({schema::kUsers, "{uid}", schema::user::kEnteredReferral}),
                [self](const kv::db::Change& c) { self->OnEntered(c.params.at("uid"), c.after); });
}

void Referrals::Rescan() {
  auto self = shared_from_this();
  ReadPaths(ctx_, {std::string(schema::kUsers), std::string(schema::kReferrals)}, [self](const PathValues& v) {
    const Json& users = v[0].value;
    if (users.is_object())
      for (auto u = users.begin(); u != users.end(); ++u) {
        const Json& code = Member(u.value(), schema::user::kEnteredReferral);
        if (code.is_null()) continue;
        const Json& rec = Member(Member(u.value(), schema::user::kServerKept), schema::user_sv::kReferral);
        std::string st = StringMember(rec, "st").value_or("");
        // A queued record is not skipped: it marks a referral that stopped between steps, and
        // OnEntered takes it up again.
        if (st == kPaid || st == kRefused) continue;
        self->OnEntered(u.key(), code);
      }
    const Json& refs = v[1].value;
    if (refs.is_object())
      for (auto r = refs.begin(); r != refs.end(); ++r)
        if (IsReferralCode(r.key())) self->FlushOutbox(r.key(), r.value());
  });
}

void Referrals::OnEntered(const std::string& uid, const Json& value) {
  // Deleting the entered code also fires the trigger, with a null value. The inflight_ test drops
  // a repeated write or a rescan that arrives while the user's referral is still under way.
  if (value.is_null() || !SafeKey(uid) || inflight_.count(uid)) return;
  std::string code = value.is_string() ? value.get<std::string>() : "";
  // Waiting leaves no record behind, unlike a refusal, so a later Rescan finds the user again.
  if (!directory_.usable()) {
    ctx_->Log("referral of " + uid + " waits: no user directory");
    return;
  }
  // A value that is not a string became an empty code above and is refused here.
  if (!IsReferralCode(code)) return Refuse(uid, code, "a referral code is ten digits");
  auto referred = directory_.by_uid(uid);
  if (!referred) {
    ctx_->Log("referral of " + uid + " waits: user unknown to the directory");
    return;
  }
  std::string mobile = ReferralCodeOf(referred->phone);
  if (mobile.empty()) return Refuse(uid, code, "only a user with a phone number can be referred");
  if (mobile == code) return Refuse(uid, code, "a user cannot refer itself");
  auto referrer = directory_.by_code(code);
  if (!referrer || referrer->uid == uid) return Refuse(uid, code, "no user has this referral code");
  // Marked only after the checks have passed, so the refusals and waits above have nothing to
  // release. From here on, the paths that end the handling must erase the uid, or later calls for
  // this user are ignored.
  inflight_.insert(uid);
  Queue(uid, code, *referred, *referrer);
}

void Referrals::Refuse(const std::string& uid, const std::string& code, const std::string& why) {
  ctx_->Log("referral of " + uid + " refused: " + why);
  Json rec = {{"c", code}, {"st", kRefused}, {"why", why}};
  ctx_->Ref(RecordPath(uid)).RunTransaction(
      [rec](const Json& cur) -> std::optional<Json> {
        // A paid or refused record is final and is kept. A queued one may be replaced, for example
        // when the directory no longer knows the code after a restart.
        if (!cur.is_null() && StringMember(cur, "st").value_or("") != kQueued) return std::nullopt;
        return rec;
      },
      [](const kv::db::Error&, bool, const kv::db::DataSnapshot&) {});
}

void Referrals::Queue(const std::string& uid, const std::string& code, const DirectoryEntry& referred,
                      const DirectoryEntry& referrer) {
  auto self = shared_from_this();
  // Carries the body's finding to the completion callback, since declining to write looks the same
  // for a referral to resume and for one already handled.
  auto resume = std::make_shared<std::atomic<bool>>(false);
  int64_t now = ctx_->Now();
  std::string mobile = ReferralCodeOf(referred.phone);
  ctx_->Ref(RecordPath(uid)).RunTransaction(
      [code, mobile, now, resume](const Json& cur) -> std::optional<Json> {
        // The body may run several times on contention, so a finding from an earlier run must be
        // cleared first.
        resume->store(false);
        if (cur.is_null()) return Json{{"c", code}, {"m", mobile}, {"st", kQueued}, {"t", now}};
        // A queued referral of this code is finished (a restart came between the steps).
        if (StringMember(cur, "st").value_or("") == kQueued && StringMember(cur, "c").value_or("") == code) {
          resume->store(true);
          return std::nullopt;
        }
        return std::nullopt;  // handled already: a user is referred once
      },
      [self, uid, code, referred, referrer, resume](const kv::db::Error& e, bool committed, const kv::db::DataSnapshot&) {
        // Goes on after a fresh queue entry or when one for the same code was found. A queued
        // record for a different code does not continue, so entering another code later does not
        // start a second referral.
        bool go = committed || resume->load();
        self->ctx_->Post([self, uid, code, referred, referrer, go, e] {
          if (!go) {
            self->inflight_.erase(uid);
            if (e && e.code != kv::db::Error::kAborted) self->ctx_->Log("referral of " + uid + " not queued: " + e.message);
            return;
          }
          if (self->ctx_->CountCommit()) return;
          self->Credit(uid, code, referred, referrer);
        });
      });
}

void Referrals::Credit(const std::string& uid, const std::string& code, const DirectoryEntry& referred,
                       const DirectoryEntry& referrer) {
  auto self = shared_from_this();
  std::string tid = ctx_->NewTid(), mobile = ReferralCodeOf(referred.phone);
  int64_t bonus = ctx_->settings().referral_bonus, now = ctx_->Now();
  // The bonus is paid in the ledger of record first (once per referred number and code),
  // then into the referral table.
  ReadPaths(ctx_, {RefPath(code)}, [self, uid, code, referred, referrer, tid, mobile, bonus, now](const PathValues& v) {
    if (v[0].failed) {
      self->inflight_.erase(uid);
      self->ctx_->Log("referral of " + uid + " to " + code + " not credited (table unreadable); a restart retries");
      return;
    }
    // A dry run against the node just read, so the ledger is not asked for money the table would
    // decline. When the referral is there already, or the bonus is 0, CreditInTable still runs to
    // settle the user's record.
    auto trial = CreditBody(v[0].value, uid, mobile, referred.name, referrer.uid, tid, bonus, now);
    if (!trial || bonus <= 0) return self->CreditInTable(uid, code, referred, referrer, tid);
    ledger_sql::MoneyRequest r;
    r.op = ledger_sql::Op::kReferral;
    r.uid = referrer.uid;
    // Built from the code and number and not from the tid, which is new on each attempt. A retry
    // after a restart therefore presents the same key to the ledger.
    r.idem = "referral/" + code + "/" + mobile;
    r.tid = tid;
    r.amount = bonus;
    ApplyInLedger(self->ctx_, std::move(r), [self, uid, code, referred, referrer, tid](const ledger_sql::Answer& a) {
      if (!a.accepted) {
        self->inflight_.erase(uid);
        return self->ctx_->Log("referral of " + uid + " to " + code + " refused by the ledger of record: " + a.reason);
      }
      // Continues with the tid from the ledger's answer instead of the one made above, so the
      // table and the transaction record refer to the ledger's movement.
      self->CreditInTable(uid, code, referred, referrer, a.tid);
    }, [self, uid] { self->inflight_.erase(uid); });
  });
}

void Referrals::CreditInTable(const std::string& uid, const std::string& code, const DirectoryEntry& referred,
                              const DirectoryEntry& referrer, const std::string& tid) {
  auto self = shared_from_this();
  std::string mobile = ReferralCodeOf(referred.phone);
  int64_t bonus = ctx_->settings().referral_bonus, now = ctx_->Now();
  ctx_->Ref(RefPath(code)).RunTransaction(
      [uid, mobile, name = referred.name, referrer_uid = referrer.uid, tid, bonus, now](const Json& cur) {
        // The check is made again inside the transaction because the node may have changed since
        // Credit read it.
        return CreditBody(cur, uid, mobile, name, referrer_uid, tid, bonus, now);
      },
      [self, uid, code, mobile, tid, bonus](const kv::db::Error& e, bool committed, const kv::db::DataSnapshot& snap) {
        Json node = snap.Value();
        self->ctx_->Post([self, uid, code, mobile, tid, bonus, e, committed, node] {
          // Other errors leave the user's record queued, which is what lets the rescan after a
          // restart resume here. An abort goes on, since the node itself shows why the body
          // declined.
          if (e && e.code != kv::db::Error::kAborted) {
            self->inflight_.erase(uid);
            self->ctx_->Log("referral of " + uid + " to " + code + " not credited (" + e.message + "); a restart retries");
            return;
          }
          if (committed && self->ctx_->CountCommit()) return;
          // Runs also when nothing was committed, so outbox entries left by an earlier run are
          // flushed as well.
          self->FlushOutbox(code, node);
          // Paid by this run or an earlier one of this user, or the number was referred
          // already (by another account holding the same number).
          const Json& paid = Member(Member(Member(node, ref::kServerKept), ref::kByUser), uid);
          if (paid.is_string()) {
            if (committed) self->ctx_->Log("referral bonus of " + std::to_string(bonus) + " to " + code + " for " + uid + ", tid " + tid);
            // The stored mark is written as the tid, not this run's own, so a resumed referral
            // names the movement that really paid.
            self->Finish(uid, {{"c", code}, {"m", mobile}, {"st", kPaid}, {"tid", paid}});
          } else {
            self->ctx_->Log("referral of " + uid + " refused: this number was referred already");
            self->Finish(uid, {{"c", code}, {"st", kRefused}, {"why", "this number was referred already"}});
          }
        });
      });
}

void Referrals::Finish(const std::string& uid, const Json& record) {
  auto self = shared_from_this();
  ctx_->Ref(RecordPath(uid)).SetValue(record, [self, uid](const kv::db::Error& e) {
    self->ctx_->Post([self, uid, e] {
      // Released only once the write has completed. Erasing earlier would let another trigger
      // start over while the record still says queued.
      self->inflight_.erase(uid);
      if (e) self->ctx_->Log("referral record of " + uid + " not finished (" + e.message + "); a restart retries");
      // matches counted before the entry was there
      if (!e) SyncReferralGames(self->ctx_, uid);
    });
  });
}

void Referrals::FlushOutbox(const std::string& code, const Json& node) {
  const Json& ob = Member(Member(node, ref::kServerKept), ref::kOutbox);
  if (!ob.is_object()) return;
  std::string prefix = std::string(schema::kTransactions) + "/";
  for (auto it = ob.begin(); it != ob.end(); ++it) {
    Json update = Json::object();
    // Only paths under the transaction records are taken from the outbox. The update is applied at
    // the root of the database, so without this test a stray path in an entry could overwrite
    // other data.
    for (auto& [path, value] : ledger::OutboxWrites(it.value()))
      if (path.rfind(prefix, 0) == 0) update[path] = value;
    // A null value deletes the outbox entry in the same update that writes its record. If the
    // update fails, the entry stays, and flushing it again writes the same values to the same
    // paths, so a repeat does no harm.
    update[schema::Path({schema::kReferrals, code, ref::kServerKept, ref::kOutbox, it.key()})] = nullptr;
    auto ctx = ctx_;
    std::string id = it.key();
    ctx_->Ref("").UpdateChildren(update, [ctx, code, id](const kv::db::Error& e) {
      if (e) ctx->Log("referral outbox " + code + "/" + id + " not flushed (" + e.message + "); a restart retries");
    });
  }
}

}  // namespace kv::server
