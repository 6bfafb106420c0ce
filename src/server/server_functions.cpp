/*
 * Builds the server's units on one shared context, starts them in a fixed order and drives them
 * from Step. Attach only records the store, the dispatch and a way to connect; Start needs them,
 * and makes a new context and new units each time it runs. The ledger, the payment endpoint, the
 * metrics and the user directory outlive a Stop, so a restart picks up the same record and
 * address. Calls that move chips or points are refused while the context is not alive. Reconcile
 * reads the store and ledger directly and works without a running context.
 */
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
#include "server/payments.h"
#include "server/private_rooms.h"
#include "server/table_offers.h"
#include "server/peer_chats.h"
#include "server/rooms.h"
#include "server/flappy_results.h"
#include "server/referrals.h"
#include "server/spins.h"

namespace kv::server {

ServerFunctions::ServerFunctions(ServerOptions options)
    : options_(std::move(options)), log_(std::make_shared<ServerLog>()) {
  log_->SetEcho(options_.echo_log);
}

ServerFunctions::~ServerFunctions() {
  // Stopping comes first, so the context is stopped before the units that work through it are
  // released.
  Stop();
  payments_endpoint_.reset();
  if (world_) world_->RemoveSteppable(this);
  ctx_.reset();
  money_.reset();
  rooms_.reset();
  private_rooms_.reset();
  table_offers_.reset();
  ledger_.reset();  // answers what is queued, then closes
  // The path is filled in only by OpenLedger in Start, so it stays empty when the options supplied
  // the ledger.
  RemoveLedgerFile(ledger_temp_);
}

void ServerFunctions::Attach(World& world, std::shared_ptr<kv::db::EmbeddedStore> store) {
  World* w = &world;
  auto st = store;
  // The connector keeps a bare pointer to the world but shares ownership of the store, so the
  // world has to outlive each later Start or Restart.
  Attach([w, st] { return kv::db::ConnectAdmin(*w, *st); }, store, world.ServerDispatch());
  world_ = &world;
  world.AddSteppable(this);
}

void ServerFunctions::Attach(std::function<kv::db::Database()> connect_admin,
                             std::shared_ptr<kv::db::EmbeddedStore> store, Dispatch dispatch) {
  // Nothing connects here: Start calls connect_admin_ each time, which gives every run its own
  // admin connection.
  connect_admin_ = std::move(connect_admin);
  store_ = std::move(store);
  dispatch_ = std::move(dispatch);
}

bool ServerFunctions::Running() const { return ctx_ && ctx_->Alive(); }

void ServerFunctions::Start() {
  if (!store_) throw std::logic_error("ServerFunctions::Start before Attach");
  // Ends a run still going, so that two contexts never answer the same requests.
  Stop();
  // Opened once and kept over restarts; the options' ledger wins over one opened from the
  // settings.
  if (!ledger_) {
    ledger_ = options_.ledger ? options_.ledger : OpenLedger(options_.settings, &ledger_temp_);
    log_->Line(std::string("ledger of record: ") +
               (ledger_->dialect() == sql::Dialect::kPostgres ? "PostgreSQL" : "SQLite"));
  }
  ctx_ = std::make_shared<ServerContext>(connect_admin_(), *store_, dispatch_, options_.settings, log_);
  // The flag is inverted: the context gets true when movements are to be committed at once, not
  // queued.
  ctx_->SetLedger(ledger_, !options_.ledger_queued);
  ctx_->SetMetrics(metrics_);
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
  flappy_ = std::make_shared<FlappyResults>(ctx_);
  flappy_->Start();
  auto rooms = rooms_;
  money_->RecoverCredits();
  // Claims found by this re-scan go straight to the rooms, so rooms_ has to be built and started
  // before it runs.
  money_->Rescan([rooms](const std::string& uid, const std::string& key, const Json& rec) { rooms->OnClaim(uid, key, rec); });
  rooms_->Rescan();
  private_rooms_->Rescan();
  table_offers_->Rescan();
  flappy_->Rescan();
  referrals_ = std::make_shared<Referrals>(ctx_);
  if (directory_) referrals_->SetDirectory(*directory_);
  referrals_->Start();
  referrals_->Rescan();
  spins_ = std::make_shared<Spins>(ctx_);
  spins_->Start();
  spins_->Rescan();
  StartPayments();
  peer_chats_ = std::make_shared<PeerChats>(ctx_);
  peer_chats_->Start();
  peer_chats_->Rescan();
  log_->Line("server functions started");
}

void ServerFunctions::StartPayments() {
  const ServerSettings& s = options_.settings;
  std::optional<gateway::GatewayKeys> keys;
  // With both settings empty, payments stay off without a log line; with either one set, unusable
  // keys are logged.
  if (!s.gateway_base.empty() || !s.gateway_secret_file.empty()) {
    std::string why;
    keys = gateway::GatewayKeys::FromFile(s.gateway_secret_file, &why);
    if (!keys) log_->Line("payments not configured: " + why);
  }
  // An endpoint that is already listening is kept, so a restart does not bind the port again.
  if (keys && !payments_endpoint_) {
    auto endpoint = std::make_unique<PaymentsEndpoint>(static_cast<uint16_t>(s.payments_port));
    std::string why;
    if (endpoint->Start(&why)) {
      payments_endpoint_ = std::move(endpoint);
    } else {
      log_->Line("payment endpoints not started: " + why);
    }
  }
  // Built even without keys or an endpoint, so payments_ exists after every Start and Configured()
  // tells the difference.
  payments_ = std::make_shared<Payments>(ctx_, keys, s.gateway_base, options_.verify_token);
  if (directory_) payments_->SetDirectory(*directory_);
  payments_->Start();
  payments_->Rescan();
  // The kept endpoint still points at the previous run's Payments until this hands it the new one.
  if (payments_endpoint_) payments_endpoint_->SetTarget(payments_);
}

std::string ServerFunctions::PaymentsUrl() const {
  return payments_endpoint_ && payments_ && payments_->Configured() ? payments_endpoint_->BaseUrl() : "";
}

void ServerFunctions::DropPayoutAnswers(bool on) {
  if (payments_) payments_->DropPayoutAnswers(on);
}

void ServerFunctions::Stop() {
  if (ctx_) {
    // Logged only for a live context, so the Stop inside a first Start or after an earlier Stop
    // adds no line.
    if (ctx_->Alive()) log_->Line("server functions stopped");
    ctx_->Stop();
  }
}

void ServerFunctions::Restart() {
  Stop();
  Start();
}

void ServerFunctions::Step(double dt) {
  // Running is asked again before each unit, because a tick can commit money and CrashAfterCommits
  // may stop the context in the middle of a step.
  if (Running() && rooms_) rooms_->Tick();
  if (Running() && table_offers_) table_offers_->Tick();
  if (Running() && flappy_) flappy_->Tick();
  if (Running() && payments_) {
    payments_tick_ += dt;
    // The sum restarts from zero, so steps of 0.5 tick on every fourth one, and a single step of
    // 10 gives one tick, not five.
    if (payments_tick_ >= 2) {
      payments_tick_ = 0;
      payments_->Tick();
    }
  }
  if (Running() && peer_chats_) peer_chats_->Tick();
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
  // Before a ledger is open, only the tree's own check is reported.
  if (!ledger_) return r;
  // the SQL check, then every tree figure against the ledger of record
  ledger_sql::Audit audit = ledger_->Check();
  std::vector<std::string> problems;
  for (const auto& p : audit.problems) problems.push_back("ledger: " + p);
  for (const auto& d : ledger_sql::CompareTree(Member(root, schema::kUsers), ledger_->AllBalances()))
    problems.push_back("tree against ledger: " + d);
  // Any difference is a problem, with no tolerance. For credits of 500, deposits of 200, 50 paid
  // out and 30 pending, the tree's figure is 620 and the ledger must hold exactly that.
  auto differ = [&](const char* what, int64_t tree, int64_t sql) {
    if (tree != sql)
      problems.push_back(std::string("tree against ledger: ") + what + " " + std::to_string(tree) + " in the tree, " +
                         std::to_string(sql) + " in the ledger");
  };
  // what came in from outside less what went out through the gateway, as the ledger's
  // credits and clearing accounts hold it
  differ("credits", r.credits + r.deposits - r.paid_out - r.payouts_pending, audit.credits);
  // The tree has one figure for both kinds of stake, the ledger two: 40 held and 60 in pots must
  // match 100 in the tree.
  differ("stakes held or in play", r.stakes, audit.held + audit.pots);
  differ("fees", r.fees, audit.fees);
  r.ledger_summary = audit.Summary();
  for (auto& p : problems) r.problems.push_back(std::move(p));
  // The loop above moved the strings out but left the vector's size alone, so empty() still tells
  // whether the ledger checks found anything.
  r.ok = r.ok && problems.empty();
  return r;
}

void ServerFunctions::SetUserDirectory(UserDirectory directory) {
  // Kept here as well, so that a directory set before Start, or before a restart, reaches the
  // units made later.
  directory_ = std::make_shared<UserDirectory>(std::move(directory));
  if (Running() && referrals_) {
    referrals_->SetDirectory(*directory_);
    referrals_->Rescan();
  }
  if (Running() && payments_) {
    payments_->SetDirectory(*directory_);
    payments_->Rescan();
  }
}

void ServerFunctions::CreditSpinScore(const std::string& uid, int64_t points,
                                      std::function<void(bool, const std::string&)> done) {
  if (!Running() || !spins_) {
    if (done) done(false, "not running");
    return;
  }
  spins_->CreditScore(uid, points, std::move(done));
}

void ServerFunctions::CrashAfterCommits(int n) {
  // The count lives in the current context: without one the call does nothing, and the next Start
  // drops it.
  if (ctx_) ctx_->CrashAfterCommits(n);
}

}  // namespace kv::server
