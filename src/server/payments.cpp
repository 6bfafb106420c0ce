/*
 * Answers the deposit, withdrawal and conversion requests that appear in users' queues, and deals
 * with the payment gateway over HTTP on their behalf. OnRequest marks a record in flight and
 * passes it to a handler, whose user transaction writes the answer and whose callback clears the
 * mark. Deposits and payouts outlive their answer: they wait in deposits_open_ and
 * payouts_pending_, and Tick keeps asking the gateway until they are final. Requests on the
 * referral balance pass through the ledger, then the referral table, then the user node, in that
 * order. PaymentsEndpoint takes HTTP requests and forwards them to the Payments object set as its
 * target.
 */
#include "server/payments.h"

#include "platform/http/client.h"
#include "platform/http/server.h"
#include "platform/schema.h"
#include "server/ledger_record.h"
#include "server/referrals.h"
#include "server/reads.h"
#include "server/user_tx.h"

namespace kv::server {

namespace {

// These names are also part of the in-flight ids and of the idempotency keys given to the ledger,
// so changing one would make a repeated request look like a new one.
constexpr const char* kDeposit = "pg_t";
constexpr const char* kWithdraw = "wd_rq";
constexpr const char* kConvert = "c_rq";

http::Response JsonResponse(int status, const Json& body) {
  http::Response r;
  r.status = status;
  r.body = body.dump();
  return r;
}

http::Response ErrorResponse(int status, const std::string& description) {
  return JsonResponse(status, {{"error", {{"description", description}}}});
}

// Turns a missing text member into an empty string, so callers need one comparison instead of a
// test for presence and another for content.
std::string Text(const Json& j, const char* key) { return StringMember(j, key).value_or(""); }

}  // namespace

// Both keys and verify_token may be empty. Without keys the gateway work is refused while
// conversions from winnings still run; without a verifier no phone counts as signed in.
Payments::Payments(std::shared_ptr<ServerContext> ctx, std::optional<gateway::GatewayKeys> keys,
                   std::string gateway_base, TokenVerifier verify_token)
    : ctx_(std::move(ctx)),
      keys_(std::move(keys)),
      gateway_base_(std::move(gateway_base)),
      verify_token_(std::move(verify_token)),
      client_(std::make_unique<http::HttpClient>()) {}

// Defined here because http::HttpClient is a complete type in this file, which unique_ptr needs in
// order to delete it.
Payments::~Payments() = default;

// Read from the settings at each call, so a request is measured against the limits in force when
// it is handled.
ledger::MoneyBounds Payments::Bounds() const { return ledger::MoneyBounds{1, ctx_->settings().max_credit}; }

void Payments::Start() {
  // The checkout is opened with the key id alone; the key secret stays here.
  if (keys_) ctx_->Ref("conf/p_c/r_k").SetValue(keys_->key_id);
  // Needs the object to be owned by a shared_ptr already, so Start cannot be called from the
  // constructor. The listeners hold it weakly and do nothing once it is gone.
  std::weak_ptr<Payments> weak = weak_from_this();
  for (const char* q : {kDeposit, kWithdraw, kConvert}) {
    std::string queue = q;
    ctx_->OnWrite("cash_users/{uid}/" + queue + "/{key}", [weak, queue](const kv::db::Change& c) {
      if (auto self = weak.lock()) self->OnRequest(queue, c.params.at("uid"), c.params.at("key"), c.after);
    });
  }
}

// Reached from the write listener and from Rescan, so the same record can arrive twice; the "s"
// test and inflight_ keep it from being handled twice at once. A handler must erase the id on each
// way out, or the record is ignored for as long as this object lives.
void Payments::OnRequest(const std::string& queue, const std::string& uid, const std::string& key, const Json& rec) {
  if (!rec.is_object() || rec.contains("s")) return;  // deleted, hostile or answered
  if (!SafeKey(uid) || !SafeKey(key)) return;
  std::string id = uid + "/" + queue + "/" + key;
  if (inflight_.count(id)) return;
  inflight_.insert(id);
  // Deposits are sorted out first, so the referral source is looked at for withdrawals and
  // conversions only.
  if (queue == kDeposit) {
    OpenDeposit(uid, key, rec);
  } else if (ledger::FromReferral(rec)) {
    FromReferralBalance(queue, uid, key);
  } else if (queue == kWithdraw) {
    Withdraw(uid, key);
  } else {
    Convert(uid, key);
  }
}

// Writes the refusal through a user transaction. The in-flight mark goes whether or not that
// commits, so a refusal that was not stored leaves the record unanswered and open to a later
// Rescan.
void Payments::RefuseRequest(const std::string& queue, const std::string& uid, const std::string& key,
                             const std::string& reason) {
  auto self = shared_from_this();
  std::string id = uid + "/" + queue + "/" + key;
  RunUserTransaction(
      ctx_, uid, [queue, key, reason](const Json& user) { return ledger::Refuse(user, queue, key, reason); },
      [self, id, queue, reason](bool committed, const ledger::Outcome&) {
        self->inflight_.erase(id);
        if (committed) self->ctx_->Log(queue + " " + id + " refused: " + reason);
        if (committed) self->ctx_->metrics().Refused(queue, reason, self->ctx_->Now());
      });
}

// ------------------------------------------------------------------------ deposits

void Payments::OpenDeposit(const std::string& uid, const std::string& key, const Json& rec) {
  // Checks the amount, opens an order at the gateway, writes the transaction record, and only then
  // answers the request. A failure before the last step leaves no accepted deposit behind.
  std::string why;
  auto rupees = ledger::RequestedRupees(rec, true, Bounds(), &why);
  if (!rupees) return RefuseRequest(kDeposit, uid, key, why);
  if (!keys_) return RefuseRequest(kDeposit, uid, key, "payments are not configured");
  // The gateway counts in paise: 250 rupees are sent as 25000. The rupee amount is kept separately
  // for the transaction record.
  Json order = {{"amount", *rupees * 100}, {"currency", "INR"}, {"receipt", key}, {"notes", {{"uid", uid}}}};
  int64_t amount = *rupees;
  CallGateway("POST", "/v1/orders", order, [uid, key, amount](Payments& self, const GatewayAnswer& a) {
    std::string order_id = Text(a.body, "id");
    // The order id will be used in store paths, so an answer without a usable one is treated like
    // a refusal.
    if (a.status != 200 || !SafeKey(order_id)) {
      std::string why = a.reached ? "the gateway refused the order (HTTP " + std::to_string(a.status) + ")"
                                  : "the gateway cannot be reached";
      return self.RefuseRequest(kDeposit, uid, key, why);
    }
    // Id and time are fixed here, ahead of both writes, so that the record and the answer that
    // names it agree.
    ledger::Movement m{uid, self.ctx_->NewTid(), self.ctx_->Now()};
    auto bounds = self.Bounds();
    std::string id = uid + "/" + kDeposit + "/" + key;
    auto me = self.shared_from_this();
    // The phone listens to the record's status as soon as it has the answer, and may read
    // only a record that names it: the record is in place before the answer (the commit's
    // outbox writes the same values again).
    Json members = ledger::DepositRecord(m, amount, order_id, key), record = Json::object();
    // Gives each member its own path below the transaction, so a single UpdateChildren from the
    // root writes them all.
    for (auto it = members.begin(); it != members.end(); ++it)
      record[schema::TransactionPath(m.tid) + "/" + it.key()] = it.value();
    self.ctx_->Ref("").UpdateChildren(record, [me, uid, key, m, order_id, bounds, id](const kv::db::Error& e) {
      // Goes back through Post before touching inflight_, so this state is changed from the
      // context's queue and not from the store's callback.
      me->ctx_->Post([me, uid, key, m, order_id, bounds, id, e] {
        if (e) {
          // The request stays unanswered, so a later Rescan takes it up again from the beginning,
          // which means with a new order.
          me->inflight_.erase(id);
          return me->ctx_->Log("pg_t " + id + " record not written (" + e.message + "); tried again later");
        }
        RunUserTransaction(
            me->ctx_, uid,
            [key, m, order_id, bounds](const Json& user) { return ledger::OpenDeposit(user, key, m, order_id, bounds); },
            [me, id, m, order_id](bool committed, const ledger::Outcome& o) {
              me->inflight_.erase(id);
              if (committed) me->ctx_->metrics().Answered(kDeposit, o.accepted, me->ctx_->Now(), -1, o.reason);
              if (committed && o.accepted) {
                me->ctx_->Log("pg_t " + id + " order " + order_id + ", tid " + m.tid);
                // From here on Tick asks about the order, so the deposit is settled even if no
                // notification arrives.
                me->deposits_open_.insert({m.uid, order_id});
              } else if (committed) {
                me->ctx_->Log("pg_t " + id + " refused: " + o.reason);
              }
            });
      });
    });
  });
}

// Asks the gateway about an order and settles the deposit as the gateway has it.
// done(HTTP-like status): 200 settled now, 409 not final at the gateway or final
// already, 502 the gateway cannot be asked.
void Payments::CheckOrder(const std::string& uid, const std::string& order_id, std::function<void(int)> asked) {
  // Marks the order as being asked about, which makes Tick skip it until `done` has run.
  orders_inflight_.insert(order_id);
  // Every outcome must pass through `done`, since it clears the mark. It holds a plain `this`,
  // which works because the callbacks that run it hold the object themselves; a new use must do
  // the same.
  auto done = [this, uid, order_id, asked](int status) {
    orders_inflight_.erase(order_id);
    // Other results leave the deposit open for the next Tick, apart from the case below where
    // there is nothing left to settle.
    if (status == 200) deposits_open_.erase({uid, order_id});
    asked(status);
  };
  CallGateway("GET", "/v1/orders/" + order_id, nullptr, [uid, order_id, done](Payments& self, const GatewayAnswer& a) {
    // The id in the answer has to be the one asked for; a mismatch counts as no answer, so another
    // order's status is not applied to this user.
    if (a.status != 200 || Text(a.body, "id") != order_id) return done(502);
    std::string status = Text(a.body, "status");
    // Any other status is not final yet. Nothing is written and the order stays open.
    if (status != "paid" && status != "failed") return done(409);
    bool paid = status == "paid";
    std::string payment = Text(a.body, "payment_id");
    // A missing amount becomes -1, which no order can have, so it cannot pass for the sum that was
    // asked.
    int64_t paise = IntMember(a.body, "amount").value_or(-1);
    int64_t now = self.ctx_->Now();
    auto me = self.shared_from_this();
    // The key is made from the order id alone, so a notification and a Tick that both find the
    // order paid use the same key, and the deposit is entered once.
    RunLedgerUserTransaction(
        self.ctx_, uid, ledger_sql::Op::kDeposit, "deposit/" + order_id,
        [order_id, paid, payment, paise, now](const Json& user) {
          return ledger::SettleDeposit(user, order_id, paid, payment, paise, now);
        },
        [me, uid, order_id, paid, done](bool committed, const ledger::Outcome& o) {
          if (committed) {
            me->ctx_->Log("deposit of order " + order_id + " for " + uid + (paid ? " credited" : " failed"));
            return done(200);
          }
          // Nothing is left to settle for this order, so asking again would be useless. Any other
          // refusal is logged and the order stays open.
          if (o.refusal == ledger::LedgerRefusal::kRequestGone) me->deposits_open_.erase({uid, order_id});
          else me->ctx_->Log("deposit of order " + order_id + " not settled: " + o.reason);
          done(409);
        });
  });
}

// Checks in a fixed order: signature, ids, whether the event was taken before, who owns the order.
// Only then is the gateway asked, and its answer, not the notification, decides about the money.
void Payments::OnNotification(const http::Request& request, http::Responder respond) {
  if (!keys_) return respond(ErrorResponse(503, "payments are not configured"));
  // The signature covers the body as received, so it is compared before parsing; a re-serialised
  // body could differ in its bytes.
  if (!gateway::SignatureMatches(keys_->webhook_secret, request.body, request.Header(gateway::kSignatureHeader))) {
    ctx_->Log("gateway notification refused: bad or missing signature");
    return respond(ErrorResponse(401, "signature does not match"));
  }
  // With exceptions switched off, malformed text yields a discarded value instead of a throw.
  Json event = Json::parse(request.body, nullptr, false);
  std::string event_id = Text(event, "id"), order_id = Text(event, "order_id");
  if (!SafeKey(event_id) || !SafeKey(order_id)) return respond(ErrorResponse(400, "event id or order id missing"));
  auto self = shared_from_this();
  ReadPaths(ctx_, {"srv/pev/" + event_id, "srv/ord/" + order_id}, [self, event_id, order_id, respond](const PathValues& v) {
    // A failed read also has no value. Without this test it would look like an event not seen
    // before, so the sender is told to try again.
    if (v[0].failed || v[1].failed) return respond(ErrorResponse(503, "try again"));
    if (!v[0].value.is_null()) {
      self->ctx_->Log("gateway notification " + event_id + " refused: replayed");
      return respond(ErrorResponse(409, "notification taken already"));
    }
    auto uid = StringMember(v[1].value, "u");
    if (!uid || !SafeKey(*uid)) {
      self->ctx_->Log("gateway notification " + event_id + " refused: unknown order " + order_id);
      return respond(ErrorResponse(404, "unknown order"));
    }
    // The notification only says that something happened; what happened is the
    // gateway's own answer about the order.
    self->CheckOrder(*uid, order_id, [self, event_id, respond](int status) {
      // Returns before the event is recorded, so the same notification can be sent again once the
      // gateway can be asked.
      if (status == 502) return respond(ErrorResponse(502, "the gateway cannot be asked now"));
      // Recorded for 409 as well as for 200: once the gateway has given an answer, the event is
      // used up. An order that is not final yet is left to Tick.
      self->ctx_->Ref("srv/pev/" + event_id).SetValue(self->ctx_->Now());
      if (status == 409) return respond(ErrorResponse(409, "order not settled by this notification"));
      respond(JsonResponse(200, {{"ok", true}}));
    });
  });
}

// ---------------------------------------------------------------------- withdrawals

void Payments::Withdraw(const std::string& uid, const std::string& key) {
  // Refused before anything is debited, because without keys no payout could follow.
  if (!keys_) return RefuseRequest(kWithdraw, uid, key, "payments are not configured");
  ledger::Movement m{uid, ctx_->NewTid(), ctx_->Now()};
  auto bounds = Bounds();
  auto self = shared_from_this();
  std::string id = uid + "/" + kWithdraw + "/" + key;
  // The balance is debited first and the gateway asked afterwards, so the same money cannot be
  // spent while the payout runs. The record's path serves as the idempotency key, so handling the
  // request again does not debit twice.
  RunLedgerUserTransaction(
      ctx_, uid, ledger_sql::Op::kWithdraw, schema::QueuePath(uid, kWithdraw) + "/" + key,
      [key, m, bounds](const Json& user) { return ledger::DebitWithdrawal(user, key, m, bounds); },
      [self, id, uid, m](bool committed, const ledger::Outcome& o) {
        self->inflight_.erase(id);
        if (!committed) return;
        self->ctx_->metrics().Answered(kWithdraw, o.accepted, self->ctx_->Now(), m.now_ms, o.reason);
        if (!o.accepted) return self->ctx_->Log("wd_rq " + id + " refused: " + o.reason);
        self->ctx_->Log("wd_rq " + id + " debited, tid " + m.tid);
        // Entered before Payout is called, so a payout whose answer gets lost is still found by
        // Tick.
        self->payouts_pending_.insert({uid, m.tid});
        // Takes the withdrawal as the transaction has just left it, which saves another read.
        self->Payout(uid, m.tid, Member(Member(Member(o.node, "sv"), "wd"), m.tid));
      });
}

// Called after a debit, from Rescan and from Tick, so the set of running payouts has to stop a
// second call for the same tid.
void Payments::Payout(const std::string& uid, const std::string& tid, const Json& withdrawal) {
  if (payouts_inflight_.count(tid)) return;
  auto rupees = IntMember(withdrawal, "a");
  std::string account = Text(withdrawal, "fa");
  // No valid request can be built from such a record and asking again would not help, so it leaves
  // the pending set without any money being moved.
  if (!rupees || *rupees <= 0 || account.empty()) {
    ctx_->Log("withdrawal " + tid + " of " + uid + " is damaged; left for support");
    payouts_pending_.erase({uid, tid});
    return;
  }
  payouts_inflight_.insert(tid);
  // An amount of 300 rupees goes out as 30000 paise. The tid travels as reference_id and is the
  // same on every repeat; PollPayout compares it with what the gateway reports.
  Json body = {{"fund_account_id", account}, {"amount", *rupees * 100}, {"currency", "INR"},
               {"mode", "UPI"},              {"purpose", "payout"},     {"reference_id", tid}};
  CallGateway("POST", "/v1/payouts", body, [uid, tid](Payments& self, const GatewayAnswer& a) {
    if (self.drop_payout_answers_) return;  // as if the process died here
    // No answer, or a server error, does not tell whether the payout was made. Giving the money
    // back here could pay it twice, so the withdrawal stays pending.
    if (!a.reached || a.status >= 500) {
      self.payouts_inflight_.erase(tid);  // asked again by Tick
      return;
    }
    // A definite refusal, so the debit can be reversed.
    if (a.status != 200) {
      self.ctx_->Log("payout of withdrawal " + tid + " refused by the gateway (HTTP " + std::to_string(a.status) + ")");
      return self.SettlePayout(uid, tid, false);
    }
    // Accepting the payout does not mean it has been made; only its status, asked for next,
    // settles the withdrawal.
    self.PollPayout(uid, tid, Text(a.body, "id"), 0);
  });
}

// Asks up to four times, with tries running from 0 to 3, each time as soon as the previous answer
// is in. After that the mark is cleared and the withdrawal waits for Tick, which goes through
// Payout again.
void Payments::PollPayout(const std::string& uid, const std::string& tid, const std::string& payout_id, int tries) {
  // Without a usable id there is nothing to ask about. The withdrawal stays pending and Payout
  // starts over.
  if (!SafeKey(payout_id)) {
    payouts_inflight_.erase(tid);
    return;
  }
  CallGateway("GET", "/v1/payouts/" + payout_id, nullptr, [uid, tid, payout_id, tries](Payments& self,
                                                                                       const GatewayAnswer& a) {
    if (self.drop_payout_answers_) return;
    std::string status = Text(a.body, "status");
    // The reference must be this withdrawal's tid; an answer about another payout is handled like
    // one that is not final.
    if (a.status == 200 && Text(a.body, "reference_id") == tid) {
      if (status == "processed") return self.SettlePayout(uid, tid, true);
      // These statuses mean the money will not arrive, so it is given back. An unknown status is
      // not taken for a failure and only leads to another question.
      if (status == "failed" || status == "rejected" || status == "reversed" || status == "cancelled")
        return self.SettlePayout(uid, tid, false);
    }
    if (tries < 3) return self.PollPayout(uid, tid, payout_id, tries + 1);
    self.payouts_inflight_.erase(tid);  // not final yet: Tick asks again
  });
}

void Payments::SettlePayout(const std::string& uid, const std::string& tid, bool paid) {
  if (!paid) {
    // A failed payout goes back to the balance it was drawn from.
    auto self = shared_from_this();
    // Only the stored withdrawal tells which balance it was drawn from, so it is read first. A
    // payout that succeeded gives nothing back and skips this step.
    ReadPaths(ctx_, {"cash_users/" + uid + "/sv/wd/" + tid}, [self, uid, tid](const PathValues& v) {
      if (v[0].failed) {
        self->payouts_inflight_.erase(tid);  // asked again by Tick
        return;
      }
      if (Text(v[0].value, "src") == ledger::kSourceReferral) return self->ReturnReferralPayout(uid, tid, v[0].value);
      self->SettleWinningsPayout(uid, tid, false);
    });
    return;
  }
  SettleWinningsPayout(uid, tid, true);
}

// Closes a withdrawal either way: successful payouts from both balances end here, while failed
// ones come here only if they were drawn from winnings.
void Payments::SettleWinningsPayout(const std::string& uid, const std::string& tid, bool paid) {
  ledger::Movement reversal{uid, ctx_->NewTid(), ctx_->Now()};
  auto self = shared_from_this();
  // The key depends on the withdrawal's tid and not on the new reversal id, so a repeated attempt
  // cannot give the money back twice.
  RunLedgerUserTransaction(
      ctx_, uid, ledger_sql::Op::kUnwithdraw, "unwithdraw/" + tid,
      [tid, paid, reversal](const Json& user) { return ledger::SettleWithdrawal(user, tid, paid, reversal); },
      [self, uid, tid, paid](bool committed, const ledger::Outcome& o) {
        self->payouts_inflight_.erase(tid);
        // Leaves the pending set when the settlement is stored or nothing is left to settle; after
        // any other result Tick tries again.
        if (committed || o.refusal == ledger::LedgerRefusal::kRequestGone) self->payouts_pending_.erase({uid, tid});
        if (committed)
          self->ctx_->Log("withdrawal " + tid + " of " + uid + (paid ? " paid out" : " failed; winnings given back"));
      });
}

// ---------------------------------------------------------------------- conversions

void Payments::Convert(const std::string& uid, const std::string& key) {
  // Needs no gateway, so there is no test for keys. Two transaction ids are drawn, one for the
  // movement and one for the chips, and both are fixed before the transaction function runs.
  ledger::Movement m{uid, ctx_->NewTid(), ctx_->Now()};
  std::string chips_tid = ctx_->NewTid();
  auto bounds = Bounds();
  auto self = shared_from_this();
  std::string id = uid + "/" + kConvert + "/" + key;
  RunLedgerUserTransaction(
      ctx_, uid, ledger_sql::Op::kConvert, schema::QueuePath(uid, kConvert) + "/" + key,
      [key, m, chips_tid, bounds](const Json& user) { return ledger::ConvertToChips(user, key, m, chips_tid, bounds); },
      [self, id, seen = m.now_ms](bool committed, const ledger::Outcome& o) {
        self->inflight_.erase(id);
        if (committed) self->ctx_->Log("c_rq " + id + (o.accepted ? " converted" : " refused: " + o.reason));
        if (committed) self->ctx_->metrics().Answered(kConvert, o.accepted, self->ctx_->Now(), seen, o.reason);
      });
}

// ---------------------------------------------------------------------- referral balance

std::string Payments::ReferralCode(const std::string& uid) const {
  // Gives an empty string unless the directory names this very user as the holder of the code.
  // When two users come to the same code, only the one by_code returns can spend the balance;
  // otherwise both could draw on one table.
  auto user = directory_.by_uid(uid);
  if (!user) return "";
  std::string code = ReferralCodeOf(user->phone);
  // the table of a code is its first holder's (as the referrals credit it)
  auto holder = code.empty() ? std::nullopt : directory_.by_code(code);
  return holder && holder->uid == uid ? code : "";
}

// Takes three separate commits: the ledger, the referral table, the user node. The ledger goes
// first because it decides whether the money is there. If a later step fails, the request stays
// unanswered, and a repeat under the same key finishes it.
void Payments::FromReferralBalance(const std::string& queue, const std::string& uid, const std::string& key) {
  std::string id = uid + "/" + queue + "/" + key;
  if (queue == kWithdraw && !keys_) return RefuseRequest(queue, uid, key, "payments are not configured");
  // A missing directory is a condition of the server and not a fault of the request, so the record
  // is left unanswered instead of being refused.
  if (!directory_.usable()) {
    inflight_.erase(id);
    ctx_->Log(queue + " " + id + " waits: no user directory for the referral balance");
    return;
  }
  std::string code = ReferralCode(uid);
  if (code.empty()) return RefuseRequest(queue, uid, key, "no referral balance: the user has no number of its own");
  bool withdrawal = queue == kWithdraw;
  auto bounds = Bounds();
  auto self = shared_from_this();
  // Reads the user afresh, since the record may have been answered or changed since OnRequest saw
  // it.
  ReadPaths(ctx_, {schema::Join(schema::kUsers, uid)}, [self, queue, uid, key, id, code, withdrawal,
                                                        bounds](const PathValues& v) {
    if (v[0].failed) {
      self->inflight_.erase(id);
      return;
    }
    int64_t rupees = 0;
    std::string why;
    // Only kAsk goes on. A request that is gone just loses its mark, as there is nothing left to
    // answer.
    switch (ledger::AskReferral(v[0].value, queue, key, bounds, &rupees, &why)) {
      case ledger::ReferralAsk::kGone: self->inflight_.erase(id); return;
      case ledger::ReferralAsk::kRefused: return self->RefuseRequest(queue, uid, key, why);
      case ledger::ReferralAsk::kAsk: break;
    }
    ledger_sql::MoneyRequest r;
    r.op = withdrawal ? ledger_sql::Op::kRefWithdraw : ledger_sql::Op::kRefConvert;
    r.uid = uid;
    // The same key for every attempt at this record, although each attempt draws a new tid.
    r.idem = schema::QueuePath(uid, queue) + "/" + key;
    r.tid = self->ctx_->NewTid();
    r.amount = rupees;
    ApplyInLedger(
        self->ctx_, std::move(r),
        [self, queue, uid, key, id, code, withdrawal](const ledger_sql::Answer& a) {
          if (!a.accepted) return self->RefuseRequest(queue, uid, key, a.reason);
          // The ledger reports what was taken as a negative amount: -200 gives taken = 200, and
          // the referral table is then moved by -200.
          int64_t taken = -a.amount;
          // Uses the id and time from the ledger's answer and not the ones drawn above, so the
          // steps that follow name the movement the ledger holds.
          ledger::Movement m{uid, a.tid, a.t};
          self->MoveReferral(code, a.tid, -taken, [self, queue, uid, key, id, code, withdrawal, taken, m,
                                                   a](bool applied, int64_t closing) {
            // The ledger has already taken the money, so refusing the request now would be wrong.
            // Only the mark is cleared, and the record remains to be finished.
            if (!applied) {
              self->inflight_.erase(id);
              return self->ctx_->Log(queue + " " + id + ": referral table not written; a restart finishes it");
            }
            if (!withdrawal) {
              // Derived from the movement's id instead of drawn anew, so a repeated run arrives at
              // the same chips record.
              std::string chips_tid = m.tid + "c";
              return RunUserTransaction(
                  self->ctx_, uid,
                  [key, m, chips_tid, taken, closing, a](const Json& user) {
                    return ledger::ConvertReferralToChips(user, key, m, chips_tid, taken, closing, a.now_chips,
                                                          a.now_winnings);
                  },
                  [self, id, seen = m.now_ms](bool committed, const ledger::Outcome& o) {
                    self->inflight_.erase(id);
                    if (!committed) return;
                    self->ctx_->Log("c_rq " + id + " converted from the referral balance");
                    self->ctx_->metrics().Answered(kConvert, o.accepted, self->ctx_->Now(), seen, o.reason);
                  });
            }
            // The code goes along with the withdrawal because ReturnReferralPayout needs one to
            // find the table if the payout fails.
            RunUserTransaction(
                self->ctx_, uid,
                [key, m, code, taken, closing](const Json& user) {
                  return ledger::DebitReferralWithdrawal(user, key, m, code, taken, closing);
                },
                [self, id, uid, m](bool committed, const ledger::Outcome& o) {
                  self->inflight_.erase(id);
                  if (!committed) return;
                  self->ctx_->metrics().Answered(kWithdraw, o.accepted, self->ctx_->Now(), m.now_ms, o.reason);
                  self->ctx_->Log("wd_rq " + id + " debited from the referral balance, tid " + m.tid);
                  // From here the withdrawal follows the same course as one from winnings; the two
                  // part again only when a payout fails.
                  self->payouts_pending_.insert({uid, m.tid});
                  self->Payout(uid, m.tid, Member(Member(Member(o.node, "sv"), "wd"), m.tid));
                });
          });
        },
        [self, id] { self->inflight_.erase(id); });
  });
}

// Changes one referral table by a signed amount under a tid and hands the balance after that
// movement to `done`. On failure it passes false and 0.
void Payments::MoveReferral(const std::string& code, const std::string& tid, int64_t delta,
                            std::function<void(bool, int64_t)> done) {
  auto self = shared_from_this();
  ctx_->Ref(schema::Join(schema::kReferrals, code))
      .RunTransaction([tid, delta](const Json& cur) { return ledger::MoveReferralBalance(cur, tid, delta); },
                      [self, tid, done](const kv::db::Error& e, bool committed, const kv::db::DataSnapshot& snap) {
                        Json node = snap.Value();
                        self->ctx_->Post([self, tid, done, e, committed, node] {
                          // When CountCommit returns true after a commit, the chain ends here
                          // without calling `done`, so the caller's in-flight mark stays set.
                          if (committed && self->ctx_->CountCommit()) return;
                          auto closing = ledger::ReferralClosing(node, tid);
                          // Success is judged by the node and not by the commit: an aborted
                          // transaction still counts if the table shows a closing balance for this
                          // tid, as it does for a movement made earlier. Any other error, or no
                          // such balance, is a failure.
                          if ((e && e.code != kv::db::Error::kAborted) || !closing) {
                            if (e) self->ctx_->Log("referral table not written: " + e.message);
                            return done(false, 0);
                          }
                          done(true, *closing);
                        });
                      });
}

// The way back for a failed payout from the referral balance, in the same order as the debit:
// ledger, referral table, user node.
void Payments::ReturnReferralPayout(const std::string& uid, const std::string& tid, const Json& withdrawal) {
  auto rupees = IntMember(withdrawal, "a");
  std::string code = Text(withdrawal, "rc");
  // A withdrawal that is no longer queued has been settled and is dropped quietly. One that is
  // still queued but lacks a valid amount or code is logged, because its money has not been
  // returned.
  if (Text(withdrawal, "st") != ledger::kPayoutQueued || !rupees || *rupees <= 0 || !IsReferralCode(code)) {
    payouts_inflight_.erase(tid);
    payouts_pending_.erase({uid, tid});
    if (Text(withdrawal, "st") == ledger::kPayoutQueued)
      ctx_->Log("withdrawal " + tid + " of " + uid + " is damaged; left for support");
    return;
  }
  ledger_sql::MoneyRequest r;
  r.op = ledger_sql::Op::kRefUnwithdraw;
  r.uid = uid;
  // Built from the withdrawal's tid, so a second attempt after a failure further down is the same
  // request to the ledger.
  r.idem = "unwithdraw/" + tid;
  r.tid = ctx_->NewTid();
  r.amount = *rupees;
  auto self = shared_from_this();
  ApplyInLedger(
      ctx_, std::move(r),
      [self, uid, tid, code](const ledger_sql::Answer& a) {
        // The withdrawal stays in payouts_pending_, so Tick comes back to it.
        if (!a.accepted) {
          self->payouts_inflight_.erase(tid);
          return self->ctx_->Log("withdrawal " + tid + " of " + uid + " not given back: " + a.reason);
        }
        ledger::Movement reversal{uid, a.tid, a.t};
        // The amount is passed on with the ledger's own sign, here as a credit, whereas the debit
        // passes a negative one.
        self->MoveReferral(code, a.tid, a.amount, [self, uid, tid, reversal](bool applied, int64_t closing) {
          if (!applied) {
            self->payouts_inflight_.erase(tid);  // asked again by Tick
            return;
          }
          RunUserTransaction(
              self->ctx_, uid,
              [tid, reversal, closing](const Json& user) {
                return ledger::ReturnReferralWithdrawal(user, tid, reversal, closing);
              },
              [self, uid, tid](bool committed, const ledger::Outcome& o) {
                self->payouts_inflight_.erase(tid);
                // Pending ends only with the last of the three steps, so a stop after the ledger
                // or the table is picked up again.
                if (committed || o.refusal == ledger::LedgerRefusal::kRequestGone)
                  self->payouts_pending_.erase({uid, tid});
                if (committed)
                  self->ctx_->Log("withdrawal " + tid + " of " + uid + " failed; referral balance given back");
              });
        });
      },
      [self, tid] { self->payouts_inflight_.erase(tid); });
}

// ---------------------------------------------------------------------- re-scan

void Payments::Rescan() {
  // Takes up work left in the store, which the in-memory sets do not know about after a restart:
  // unanswered requests, open deposits and queued payouts. It can run beside live listeners, as
  // OnRequest and Payout skip what is already under way.
  auto self = shared_from_this();
  ReadPaths(ctx_, {"cash_users"}, [self](const PathValues& v) {
    const Json& users = v[0].value;
    if (!users.is_object()) return;
    for (auto u = users.begin(); u != users.end(); ++u) {
      const std::string& uid = u.key();
      if (!SafeKey(uid) || !u.value().is_object()) continue;
      for (const char* q : {kDeposit, kWithdraw, kConvert}) {
        const Json& recs = Member(u.value(), q);
        if (!recs.is_object()) continue;
        // All records are passed on, answered ones too; OnRequest sorts those out.
        for (auto r = recs.begin(); r != recs.end(); ++r) self->OnRequest(q, uid, r.key(), r.value());
      }
      const Json& sv = Member(u.value(), "sv");
      const Json& deps = Member(sv, "dep");
      // Open deposits and queued payouts can only move on with the gateway's help, so they are
      // skipped when there are no keys.
      if (deps.is_object() && self->keys_)
        for (auto d = deps.begin(); d != deps.end(); ++d)
          if (Text(d.value(), "st") == ledger::kDepositOpen && SafeKey(d.key())) {
            self->deposits_open_.insert({uid, d.key()});
            self->CheckOrder(uid, d.key(), [](int) {});
          }
      const Json& wds = Member(sv, "wd");
      if (wds.is_object() && self->keys_)
        for (auto w = wds.begin(); w != wds.end(); ++w)
          if (Text(w.value(), "st") == ledger::kPayoutQueued) {
            self->payouts_pending_.insert({uid, w.key()});
            self->Payout(uid, w.key(), w.value());
          }
    }
  });
}

void Payments::Tick() {
  if (!keys_) return;
  // Iterates over a copy, because settling an order erases it from deposits_open_ and would
  // invalidate the iterator.
  auto open = deposits_open_;
  for (const auto& [uid, order] : open)
    if (!orders_inflight_.count(order)) CheckOrder(uid, order, [](int) {});
  // The stored withdrawal is read again before each new attempt, so a payout settled in the
  // meantime is not asked for a second time.
  for (const auto& [uid, tid] : payouts_pending_) {
    if (payouts_inflight_.count(tid)) continue;
    auto self = shared_from_this();
    // Plain copies for the callback, which may run when the set entry behind the loop's references
    // no longer exists.
    std::string u = uid, t = tid;
    ReadPaths(ctx_, {"cash_users/" + uid + "/sv/wd/" + tid}, [self, u, t](const PathValues& v) {
      if (Text(v[0].value, "st") == ledger::kPayoutQueued) {
        self->Payout(u, t, v[0].value);
      } else if (!v[0].failed) {
        // The read worked and the withdrawal is not queued any more, so there is nothing to wait
        // for. After a failed read the entry is kept.
        self->payouts_pending_.erase({u, t});
      }
    });
  }
}

// ---------------------------------------------------------------------- HTTP

void Payments::Accept(const http::Request& request, http::Responder respond) {
  auto self = shared_from_this();
  // All the work is posted to the context, where the gateway callbacks run as well, so the sets
  // are not touched from the HTTP server's side.
  ctx_->Post([self, request, respond] {
    // Comes before the sign-in check because the gateway proves itself by its signature and has no
    // user token.
    if (request.method == "POST" && request.path == "/gateway/notify") return self->OnNotification(request, respond);
    bool contacts = request.path == "/v1/contacts", accounts = request.path == "/v1/fund_accounts";
    if (request.method != "POST" || (!contacts && !accounts)) return respond(ErrorResponse(404, "no such endpoint"));
    if (!self->keys_) return respond(ErrorResponse(503, "payments are not configured"));
    std::string auth = request.Header("authorization");
    std::optional<std::string> uid;
    // The prefix "Bearer " is seven characters long, so substr(7) leaves the token. With no
    // verifier set, uid stays empty and the answer is 401.
    if (auth.rfind("Bearer ", 0) == 0 && self->verify_token_) uid = self->verify_token_(auth.substr(7));
    if (!uid || !SafeKey(*uid)) return respond(ErrorResponse(401, "sign-in required"));
    Json body = Json::parse(request.body, nullptr, false);
    if (!body.is_object()) return respond(ErrorResponse(400, "body is not a JSON object"));
    if (contacts) return self->RelayContact(*uid, body, respond);
    self->RelayFundAccount(*uid, body, respond);
  });
}

// Builds the gateway request from chosen fields and does not forward the body as it came. The
// reference is the signed-in uid, so a phone cannot register a contact under another user.
void Payments::RelayContact(const std::string& uid, const Json& body, http::Responder respond) {
  Json out = {{"name", Text(body, "name")}, {"reference_id", uid}, {"type", "customer"}};
  // A contact value longer than 15 characters is left out, and the request goes on without it.
  if (auto c = StringMember(body, "contact"); c && c->size() <= 15) out["contact"] = *c;
  CallGateway("POST", "/v1/contacts", out, [uid, respond](Payments& self, const GatewayAnswer& a) {
    if (!a.reached) return respond(ErrorResponse(502, "the gateway cannot be reached"));
    std::string contact = Text(a.body, "id");
    if (a.status != 200 || !SafeKey(contact)) return respond(JsonResponse(a.status, a.body));
    // The phone gets the contact only after it is saved for the user, because RelayFundAccount
    // accepts nothing but the stored one. If saving fails the answer is 503, although the gateway
    // already has the contact.
    RunUserTransaction(
        self.ctx_, uid, [contact](const Json& user) { return ledger::SavePayoutContact(user, contact); },
        [respond, a](bool committed, const ledger::Outcome&) {
          respond(committed ? JsonResponse(200, a.body) : ErrorResponse(503, "try again"));
        });
  });
}

// Links a payout address to the user's contact. The contact is compared with the stored one before
// the gateway is asked, so an account cannot be attached to somebody else's contact.
void Payments::RelayFundAccount(const std::string& uid, const Json& body, http::Responder respond) {
  std::string contact = Text(body, "contact_id");
  std::string address = Text(Member(body, "vpa"), "address");
  auto self = shared_from_this();
  ReadPaths(ctx_, {"cash_users/" + uid + "/sv/pc"}, [self, uid, contact, address, respond](const PathValues& v) {
    // A missing or unreadable stored contact ends in the same refusal as a wrong one.
    if (contact.empty() || !v[0].value.is_string() || v[0].value.get<std::string>() != contact)
      return respond(ErrorResponse(403, "the contact is not yours"));
    Json out = {{"contact_id", contact}, {"account_type", "vpa"}, {"vpa", {{"address", address}}}};
    self->CallGateway("POST", "/v1/fund_accounts", out, [uid, contact, respond](Payments& me, const GatewayAnswer& a) {
      if (!a.reached) return respond(ErrorResponse(502, "the gateway cannot be reached"));
      std::string account = Text(a.body, "id");
      // The address that gets saved is the one in the gateway's answer, not the one the phone
      // sent.
      std::string vpa = Text(Member(a.body, "vpa"), "address");
      if (a.status != 200 || !SafeKey(account)) return respond(JsonResponse(a.status, a.body));
      RunUserTransaction(
          me.ctx_, uid,
          [contact, account, vpa](const Json& user) { return ledger::SavePayoutAccount(user, contact, account, vpa); },
          [respond, a](bool committed, const ledger::Outcome&) {
            respond(committed ? JsonResponse(200, a.body) : ErrorResponse(503, "try again"));
          });
    });
  });
}

// Sends one request and delivers its answer through the context's queue. `done` receives a live
// object by reference; if the object has gone in the meantime, the answer is dropped and `done`
// does not run.
void Payments::CallGateway(const std::string& method, const std::string& path, const Json& body, GatewayDone done) {
  http::ClientRequest req;
  req.method = method;
  req.url = gateway_base_ + path;
  req.headers = {{"Authorization", keys_ ? keys_->BasicAuth() : ""}, {"Content-Type", "application/json"}};
  if (!body.is_null()) req.body = body.dump();
  req.timeout = std::chrono::milliseconds(10000);
  // A weak pointer, so a slow gateway does not keep the object alive. The context is held strongly
  // because the reply has to be posted to it in any case.
  std::weak_ptr<Payments> weak = weak_from_this();
  auto ctx = ctx_;
  client_->Send(std::move(req), [weak, ctx, done](http::ClientResult r) {
    GatewayAnswer a;
    // With no completed exchange, reached is false and status is 0, so a test for 200 alone
    // already catches it.
    a.reached = r.completed;
    a.status = r.completed ? r.status : 0;
    // A body that is not a JSON object becomes null, so callers read its members without checking
    // the shape first.
    Json parsed = Json::parse(r.body, nullptr, false);
    a.body = parsed.is_object() ? parsed : Json();
    ctx->Post([weak, done, a] {
      if (auto self = weak.lock()) done(*self, a);
    });
  });
}

// ---------------------------------------------------------------------- endpoint

PaymentsEndpoint::PaymentsEndpoint(uint16_t port) {
  // Kept apart from Payments so that the port can stay open while the object behind it is replaced
  // through SetTarget. Bodies are limited to 64 * 1024 = 65536 bytes.
  http::ServerOptions o;
  o.port = port;
  o.max_body_bytes = 64 * 1024;
  server_ = std::make_unique<http::HttpServer>(o, [this](const http::Request& r, http::Responder respond) {
    std::shared_ptr<Payments> target;
    {
      // The lock covers only the copying of the pointer. Accept runs outside it, on a shared
      // pointer that keeps the target alive for the call, so SetTarget does not have to wait for a
      // request.
      std::lock_guard<std::mutex> lock(mu_);
      target = target_.lock();
    }
    if (!target) return respond(ErrorResponse(503, "server functions not running"));
    target->Accept(r, std::move(respond));
  });
}

// The handler uses `this`, the mutex and the target, so the server is stopped before those members
// are destroyed.
PaymentsEndpoint::~PaymentsEndpoint() { server_->Stop(); }

bool PaymentsEndpoint::Start(std::string* error) { return server_->Start(error); }

// The target is held weakly: the endpoint does not prolong its life, and once it is gone requests
// are answered with 503.
void PaymentsEndpoint::SetTarget(std::weak_ptr<Payments> target) {
  std::lock_guard<std::mutex> lock(mu_);
  target_ = std::move(target);
}

std::string PaymentsEndpoint::BaseUrl() const { return server_->BaseUrl(); }

}  // namespace kv::server
