/*
 * Moves money in the SQL store first and lets the tree follow from the store's answer. User rules
 * and stake returns build a request and pass it to ApplyInLedger, which hands back an answer,
 * accepted or refused, or else reports a failure. The projection builders turn an answer into one
 * map of paths, so that balances, stake and transaction record change together. The balances
 * written are the store's own figures, not sums worked out in the tree, so writing the same answer
 * twice does not count the money twice.
 */
#include "server/ledger_record.h"

#include <unistd.h>

#include <atomic>
#include <filesystem>

#include "platform/schema.h"
#include "server/reads.h"
#include "server/util.h"

namespace kv::server {

namespace fs = std::filesystem;
using ledger_sql::Answer;
using ledger_sql::MoneyRequest;

// With a URL set, temp_file is not written, so a caller that starts from an empty string can hand
// it to RemoveLedgerFile in both cases.
std::shared_ptr<ledger_sql::LedgerStore> OpenLedger(const ServerSettings& settings, std::string* temp_file) {
  if (!settings.ledger_url.empty()) return std::make_shared<ledger_sql::LedgerStore>(settings.ledger_url);
  // memory-backed where the system has it: a World's ledger lives as long as its process
  static std::atomic<int> counter{0};
  fs::path dir = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  // The pid separates processes and the counter separates stores within one: process 812 opens
  // kv_ledger_812_0.db, then kv_ledger_812_1.db.
  fs::path file = dir / ("kv_ledger_" + std::to_string(getpid()) + "_" + std::to_string(counter.fetch_add(1)) + ".db");
  // Pids are reused, so a file left by an earlier process may bear this name; its old movements
  // would otherwise show up in the new ledger.
  RemoveLedgerFile(file.string());
  if (temp_file) *temp_file = file.string();
  return std::make_shared<ledger_sql::LedgerStore>("sqlite:" + file.string());
}

void RemoveLedgerFile(const std::string& path) {
  if (path.empty()) return;
  std::error_code ec;
  // SQLite keeps its log and journal beside the database under these suffixes. The error_code
  // overload keeps a removal that fails from throwing.
  for (const char* end : {"", "-wal", "-shm", "-journal"}) fs::remove(path + end, ec);
}

void ApplyInLedger(const std::shared_ptr<ServerContext>& ctx, MoneyRequest r, std::function<void(const Answer&)> then,
                   std::function<void()> failed) {
  const auto& s = ctx->settings();
  r.limits = ledger::Limits{s.min_stake, s.max_stake, s.max_credit};
  // 0 stands for no time given. A recovered credit brings its own time, which has to stay.
  if (r.now_ms == 0) r.now_ms = ctx->Now();
  auto* store = ctx->ledger();
  // Without a store, and in ledger_sync mode below, the callbacks run before this function
  // returns, so a caller must have its own state in place before calling.
  if (!store) {
    ctx->Log("ledger of record not open: " + r.idem + " not processed");
    if (failed) failed();
    return;
  }
  // Copied out because r is moved into the store before finish needs the key for its log line.
  std::string idem = r.idem;
  auto finish = [ctx, idem, then, failed](const Answer& a) {
    // ok tells whether the store worked at all. A refusal by the ledger has ok set and accepted
    // false, and goes on to then.
    if (!a.ok) {
      ctx->Log("ledger: " + idem + " not processed (" + a.error + "); tried again later");
      if (failed) failed();
      return;
    }
    // In this case neither then nor failed runs.
    if (ctx->CountCommit()) return;  // stopped between the SQL commit and the tree update
    if (then) then(a);
  };
  if (ctx->ledger_sync()) {
    finish(store->Apply(std::move(r)));
    return;
  }
  // The answer is copied into the posted task, because finish runs later, after the store's
  // callback has returned.
  store->Submit(std::move(r), [ctx, finish](const Answer& a) { ctx->Post([finish, a] { finish(a); }); });
}

namespace {

// The amount a rule moves by op, from the balances before and after it.
int64_t MovedAmount(ledger_sql::Op op, const Json& before, const Json& after) {
  // A balance that is missing or not an integer counts as 0.
  auto bal = [](const Json& u, std::string_view m) { return AsInt(Member(u, std::string(m))).value_or(0); };
  int64_t dd = bal(after, schema::user::kChips) - bal(before, schema::user::kChips);
  int64_t dw = bal(after, schema::user::kWinnings) - bal(before, schema::user::kWinnings);
  switch (op) {
    // Each kind accepts one pattern of change and yields a positive amount for it. Chips 100 to
    // 150 with winnings unchanged is a deposit of 50; winnings 80 to 30 with chips 100 to 150 is a
    // conversion of 50. Another pattern gives 0, and the right pattern in the wrong direction
    // gives a negative amount.
    case ledger_sql::Op::kDeposit: return dw == 0 ? dd : 0;
    case ledger_sql::Op::kWithdraw: return dd == 0 ? -dw : 0;
    case ledger_sql::Op::kConvert: return dd == -dw ? dd : 0;
    case ledger_sql::Op::kUnwithdraw:
    case ledger_sql::Op::kSpin: return dd == 0 ? dw : 0;
    default: return 0;
  }
}

}  // namespace

// When money moves, body runs at least twice, once as a trial and again inside the transaction, so
// it must have no side effects and must judge by the node it is given.
void RunLedgerUserTransaction(const std::shared_ptr<ServerContext>& ctx, const std::string& uid, ledger_sql::Op op,
                              const std::string& idem, UserBody body, UserDone done) {
  ReadPaths(ctx, {schema::Join(schema::kUsers, uid)}, [ctx, uid, op, idem, body, done](const PathValues& v) {
    // Stops before body could take an unreadable node for a user without money.
    if (v[0].failed) {
      if (done) done(false, ledger::Decline(ledger::LedgerRefusal::kBalanceUnreadable, "user node unreadable"));
      return;
    }
    ledger::Outcome trial = body(v[0].value);
    if (!trial.commit || !trial.accepted) return RunUserTransaction(ctx, uid, body, done);
    int64_t amount = MovedAmount(op, v[0].value, trial.node);
    // An amount of 0 can also mean a pattern that does not fit op, such as a conversion with chips
    // up 50 and winnings down 40. Comparing both balances tells that apart from a rule that moves
    // nothing.
    if (amount == 0 && AsInt(Member(trial.node, std::string(schema::user::kChips))) ==
                           AsInt(Member(v[0].value, std::string(schema::user::kChips))) &&
        AsInt(Member(trial.node, std::string(schema::user::kWinnings))) ==
            AsInt(Member(v[0].value, std::string(schema::user::kWinnings))))
      return RunUserTransaction(ctx, uid, body, done);  // nothing moves: the tree alone answers
    if (amount <= 0) {
      ctx->Log("ledger: " + idem + " moves money unlike a " + ledger_sql::OpText(op) + "; not applied");
      if (done) done(false, ledger::Decline(ledger::LedgerRefusal::kBalanceUnreadable, "movement not of its kind"));
      return;
    }
    MoneyRequest r;
    r.op = op;
    r.uid = uid;
    r.idem = idem;
    r.tid = ctx->NewTid();
    r.amount = amount;
    ApplyInLedger(
        ctx, std::move(r),
        [ctx, uid, idem, body, done](const Answer& a) {
          if (!a.accepted) {
            // Refused in SQL (another movement took the money first): the rule runs again
            // on the tree, which shows that movement by now and answers the refusal in its
            // own words; a tree that would still accept is left as it was.
            std::string reason = a.reason;
            // The wrapped rule turns an acceptance into a decline, so the tree cannot move money
            // that SQL refused; the rule's own refusals pass through unchanged.
            RunUserTransaction(
                ctx, uid,
                [body, reason](const Json& user) {
                  ledger::Outcome o = body(user);
                  if (o.commit && o.accepted)
                    return ledger::Decline(ledger::LedgerRefusal::kBalanceUnreadable,
                                           "refused by the ledger of record: " + reason);
                  return o;
                },
                [ctx, idem, done](bool committed, const ledger::Outcome& o) {
                  if (!committed) ctx->Log("ledger: " + idem + " refused (" + o.reason + "); the tree is left as it was");
                  if (done) done(committed, o);
                });
            return;
          }
          RunUserTransaction(
              ctx, uid,
              [body, a](const Json& user) {
                ledger::Outcome o = body(user);
                if (o.commit && o.accepted) {
                  // The rule worked from the tree's balances, which may lag behind. If it made 150
                  // chips while the store holds 170, 170 is written.
                  o.node[std::string(schema::user::kChips)] = a.now_chips;
                  o.node[std::string(schema::user::kWinnings)] = a.now_winnings;
                }
                return o;
              },
              done);
        },
        [done] {
          if (done) done(false, ledger::Decline(ledger::LedgerRefusal::kBalanceUnreadable, "ledger of record unavailable"));
        });
  });
}

void ReturnStakeInLedger(const std::shared_ptr<ServerContext>& ctx, const std::string& uid, const std::string& stake,
                         const std::string& gm_id, const std::string& why, std::function<void(const Answer&)> then,
                         std::function<void()> failed) {
  MoneyRequest r;
  r.op = ledger_sql::Op::kReturn;
  r.uid = uid;
  // The key depends on the stake alone, so returns asked for from different places, with different
  // reasons, are one movement.
  r.idem = "return/" + stake;
  r.tid = ctx->NewTid();
  // No amount is set here; the projection takes it from the answer.
  r.stake = stake;
  ApplyInLedger(ctx, std::move(r), [ctx, uid, stake, gm_id, why, then](const Answer& a) {
    // A refused return leaves the tree alone but still reaches then.
    if (a.accepted) ctx->Ref("").UpdateChildren(ReturnProjection(uid, stake, a, gm_id, why));
    if (then) then(a);
  }, std::move(failed));
}

std::string LedgerStakeRoomKey(const std::shared_ptr<ServerContext>& ctx, const std::string& stake) {
  if (!ctx->ledger()) return "";
  try {
    return ctx->ledger()->StakeRoomKey(stake);
  } catch (const std::exception& e) {
    ctx->Log(std::string("ledger not read: ") + e.what());
    return "";
  }
}

int64_t LedgerCredited(const std::shared_ptr<ServerContext>& ctx, const std::string& uid) {
  if (!ctx->ledger()) return 0;
  try {
    return ctx->ledger()->CreditedTo(uid);
  } catch (const std::exception& e) {
    ctx->Log(std::string("ledger not read: ") + e.what());
    return 0;
  }
}

void AddBalances(Json& u, const std::string& uid, const Answer& a) {
  namespace sch = kv::schema;
  // Absolute values rather than increments, so a repeated projection of the same answer changes
  // nothing.
  u[sch::UserMember(uid, sch::user::kChips)] = a.now_chips;
  u[sch::UserMember(uid, sch::user::kWinnings)] = a.now_winnings;
}

namespace {
void AddRecord(Json& u, const std::string& tid, const Json& rec) {
  // Each field gets a path of its own, so the record is merged into the transaction's node and
  // other fields there survive.
  for (auto it = rec.begin(); it != rec.end(); ++it) u[kv::schema::TransactionPath(tid) + "/" + it.key()] = it.value();
}
}  // namespace

Json ReturnProjection(const std::string& uid, const std::string& stake, const Answer& a, const std::string& gm_id,
                      const std::string& why) {
  namespace sch = kv::schema;
  Json u = Json::object();
  AddBalances(u, uid, a);
  std::string stk = sch::UserMember(uid, "sv/stk/" + stake) + "/";
  u[stk + "st"] = ledger::kReturned;
  u[stk + "rt"] = a.tid;
  AddRecord(u, a.tid, ledger::TxnRecord(uid, a.amount, ledger::kTypeWallet, "dbl", a.chips, a.t, gm_id, why));
  // The null removes the stake's entry from the server state in the same update that closes the
  // stake's record.
  u[std::string(sch::kServerState) + "/hs/" + stake] = nullptr;
  return u;
}

Json CreditProjection(const std::string& uid, const Answer& a, int64_t credited) {
  namespace sch = kv::schema;
  Json u = Json::object();
  AddBalances(u, uid, a);
  // credited is the user's whole total, not this credit's amount, and replaces the old figure.
  u[sch::UserMember(uid, "sv/cr")] = credited;
  AddRecord(u, a.tid, ledger::TxnRecord(uid, a.amount, ledger::kTypeCredit, "dbl", a.chips, a.t, "", "operator"));
  return u;
}

}  // namespace kv::server
