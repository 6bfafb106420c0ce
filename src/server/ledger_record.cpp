#include "server/ledger_record.h"

#include <unistd.h>

#include <atomic>
#include <filesystem>

#include "platform/schema.h"

namespace kv::server {

namespace fs = std::filesystem;
using ledger_sql::Answer;
using ledger_sql::MoneyRequest;

std::shared_ptr<ledger_sql::LedgerStore> OpenLedger(const ServerSettings& settings, std::string* temp_file) {
  if (!settings.ledger_url.empty()) return std::make_shared<ledger_sql::LedgerStore>(settings.ledger_url);
  // memory-backed where the system has it: a World's ledger lives as long as its process
  static std::atomic<int> counter{0};
  fs::path dir = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  fs::path file = dir / ("kv_ledger_" + std::to_string(getpid()) + "_" + std::to_string(counter.fetch_add(1)) + ".db");
  RemoveLedgerFile(file.string());
  if (temp_file) *temp_file = file.string();
  return std::make_shared<ledger_sql::LedgerStore>("sqlite:" + file.string());
}

void RemoveLedgerFile(const std::string& path) {
  if (path.empty()) return;
  std::error_code ec;
  for (const char* end : {"", "-wal", "-shm", "-journal"}) fs::remove(path + end, ec);
}

void ApplyInLedger(const std::shared_ptr<ServerContext>& ctx, MoneyRequest r, std::function<void(const Answer&)> then,
                   std::function<void()> failed) {
  const auto& s = ctx->settings();
  r.limits = ledger::Limits{s.min_stake, s.max_stake, s.max_credit};
  if (r.now_ms == 0) r.now_ms = ctx->Now();
  auto* store = ctx->ledger();
  if (!store) {
    ctx->Log("ledger of record not open: " + r.idem + " not processed");
    if (failed) failed();
    return;
  }
  std::string idem = r.idem;
  auto finish = [ctx, idem, then, failed](const Answer& a) {
    if (!a.ok) {
      ctx->Log("ledger: " + idem + " not processed (" + a.error + "); tried again later");
      if (failed) failed();
      return;
    }
    if (ctx->CountCommit()) return;  // stopped between the SQL commit and the tree update
    if (then) then(a);
  };
  if (ctx->ledger_sync()) {
    finish(store->Apply(std::move(r)));
    return;
  }
  store->Submit(std::move(r), [ctx, finish](const Answer& a) { ctx->Post([finish, a] { finish(a); }); });
}

void ReturnStakeInLedger(const std::shared_ptr<ServerContext>& ctx, const std::string& uid, const std::string& stake,
                         const std::string& gm_id, const std::string& why, std::function<void(const Answer&)> then,
                         std::function<void()> failed) {
  MoneyRequest r;
  r.op = ledger_sql::Op::kReturn;
  r.uid = uid;
  r.idem = "return/" + stake;
  r.tid = ctx->NewTid();
  r.stake = stake;
  ApplyInLedger(ctx, std::move(r), [ctx, uid, stake, gm_id, why, then](const Answer& a) {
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
  u[sch::UserMember(uid, sch::user::kChips)] = a.now_chips;
  u[sch::UserMember(uid, sch::user::kWinnings)] = a.now_winnings;
}

namespace {
void AddRecord(Json& u, const std::string& tid, const Json& rec) {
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
  u[std::string(sch::kServerState) + "/hs/" + stake] = nullptr;
  return u;
}

Json CreditProjection(const std::string& uid, const Answer& a, int64_t credited) {
  namespace sch = kv::schema;
  Json u = Json::object();
  AddBalances(u, uid, a);
  u[sch::UserMember(uid, "sv/cr")] = credited;
  AddRecord(u, a.tid, ledger::TxnRecord(uid, a.amount, ledger::kTypeCredit, "dbl", a.chips, a.t, "", "operator"));
  return u;
}

}  // namespace kv::server
