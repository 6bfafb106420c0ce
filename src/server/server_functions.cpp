#include "server/server_functions.h"

#include "platform/db/world_db.h"
#include "platform/schema.h"
#include "server/access_rules.h"
#include "server/config_seed.h"
#include "server/context.h"
#include "server/ledger/ledger_store.h"
#include "server/ledger/projection.h"
#include "server/ledger_record.h"
#include "server/money_queues.h"
#include "server/private_rooms.h"
#include "server/table_offers.h"
#include "server/rooms.h"

namespace kv::server {

ServerFunctions::ServerFunctions(ServerOptions options)
    : options_(std::move(options)), log_(std::make_shared<ServerLog>()) {
  log_->SetEcho(options_.echo_log);
}

ServerFunctions::~ServerFunctions() {
  Stop();
  if (world_) world_->RemoveSteppable(this);
  ctx_.reset();
  money_.reset();
  rooms_.reset();
  private_rooms_.reset();
  table_offers_.reset();
  ledger_.reset();  // answers what is queued, then closes
  RemoveLedgerFile(ledger_temp_);
}

void ServerFunctions::Attach(World& world, std::shared_ptr<kv::db::EmbeddedStore> store) {
  World* w = &world;
  auto st = store;
  Attach([w, st] { return kv::db::ConnectAdmin(*w, *st); }, store, world.ServerDispatch());
  world_ = &world;
  world.AddSteppable(this);
}

void ServerFunctions::Attach(std::function<kv::db::Database()> connect_admin,
                             std::shared_ptr<kv::db::EmbeddedStore> store, Dispatch dispatch) {
  connect_admin_ = std::move(connect_admin);
  store_ = std::move(store);
  dispatch_ = std::move(dispatch);
}

bool ServerFunctions::Running() const { return ctx_ && ctx_->Alive(); }

void ServerFunctions::Start() {
  if (!store_) throw std::logic_error("ServerFunctions::Start before Attach");
  Stop();
  if (!ledger_) {
    ledger_ = options_.ledger ? options_.ledger : OpenLedger(options_.settings, &ledger_temp_);
    log_->Line(std::string("ledger of record: ") +
               (ledger_->dialect() == sql::Dialect::kPostgres ? "PostgreSQL" : "SQLite"));
  }
  ctx_ = std::make_shared<ServerContext>(connect_admin_(), *store_, dispatch_, options_.settings, log_);
  ctx_->SetLedger(ledger_, !options_.ledger_queued);
  if (options_.install_rules) store_->SetRules(MakeAccessRules());
  money_ = std::make_shared<MoneyQueues>(ctx_);
  rooms_ = std::make_shared<Rooms>(ctx_);
  SeedConfiguration(ctx_);
  private_rooms_ = std::make_shared<PrivateRooms>(ctx_);
  table_offers_ = std::make_shared<TableOffers>(ctx_);
  money_->Start();
  rooms_->Start();
  private_rooms_->Start();
  table_offers_->Start();
  auto rooms = rooms_;
  money_->RecoverCredits();
  money_->Rescan([rooms](const std::string& uid, const std::string& key, const Json& rec) { rooms->OnClaim(uid, key, rec); });
  rooms_->Rescan();
  private_rooms_->Rescan();
  table_offers_->Rescan();
  log_->Line("server functions started");
}

void ServerFunctions::Stop() {
  if (ctx_) {
    if (ctx_->Alive()) log_->Line("server functions stopped");
    ctx_->Stop();
  }
}

void ServerFunctions::Restart() {
  Stop();
  Start();
}

void ServerFunctions::Step(double) {
  if (Running() && rooms_) rooms_->Tick();
  if (Running() && table_offers_) table_offers_->Tick();
}

void ServerFunctions::OperatorCredit(const std::string& uid, int64_t chips, std::function<void(bool, const std::string&)> done) {
  if (!Running()) {
    log_->Line("operator credit refused: server functions not running");
    if (done) done(false, "not running");
    return;
  }
  money_->OperatorCredit(uid, chips, std::move(done));
}

ReconcileReport ServerFunctions::Reconcile() const {
  if (!store_) return ReconcileReport{};
  Json root = store_->Read("");
  ReconcileReport r = ReconcileTree(root);
  if (!ledger_) return r;
  // the SQL check, then every tree figure against the ledger of record
  ledger_sql::Audit audit = ledger_->Check();
  std::vector<std::string> problems;
  for (const auto& p : audit.problems) problems.push_back("ledger: " + p);
  for (const auto& d : ledger_sql::CompareTree(Member(root, schema::kUsers), ledger_->AllBalances()))
    problems.push_back("tree against ledger: " + d);
  auto differ = [&](const char* what, int64_t tree, int64_t sql) {
    if (tree != sql)
      problems.push_back(std::string("tree against ledger: ") + what + " " + std::to_string(tree) + " in the tree, " +
                         std::to_string(sql) + " in the ledger");
  };
  differ("credits", r.credits, audit.credits);
  differ("stakes held or in play", r.stakes, audit.held + audit.pots);
  differ("fees", r.fees, audit.fees);
  r.ledger_summary = audit.Summary();
  for (auto& p : problems) r.problems.push_back(std::move(p));
  r.ok = r.ok && problems.empty();
  return r;
}

void ServerFunctions::CrashAfterCommits(int n) {
  if (ctx_) ctx_->CrashAfterCommits(n);
}

}  // namespace kv::server
