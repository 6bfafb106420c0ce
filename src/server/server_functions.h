#pragma once
// The server functions: the trusted back end that answers the app's money requests,
// issues the dice, follows the rooms and publishes departures, seeds the configuration
// and installs the client access rules. Runs on the database's admin side.
//
// In a World:
//   auto store = kv::db::AttachStore(world);
//   kv::server::ServerFunctions server;            // settings from config/server_settings.json
//   server.Attach(world, store);                   // admin connection + stepping with the World
//   server.Start();                                // rules, defaults, triggers, re-scan
//   server.OperatorCredit("uid", 500);             // starting chips, with its own record
//   ...
//   server.Restart();                              // as a process restart: finishes what was pending
//   auto report = server.Reconcile();              // report.ok, report.Summary()
//
// Elsewhere (own process, apps/kavrel_server.cpp): Attach(connect_admin, store, dispatch)
// and call Step() from the process's loop.
//
// Duties and their units:
//   server/ledger.h        money rules over one user node (stake, give-back, refund, win,
//                          credit); record formats of the server's part of the user node
//   server/user_tx.h       a ledger rule as one transaction on the user node + its outbox
//   server/money_queues.h  gm_rq, ref_rq, the gm_id link, operator credits, re-scan
//   server/ledger_record.h the SQL ledger of record: each movement applied there first,
//                          its answer projected into the tree
//   server/rooms.h         room start, dice, archive, departures, w_rq payouts, left-over
//                          stakes, cleanup; record formats under srv/
//   server/room_key.h      a room is its full path; the key its server records go by
//   server/dice.h          secure faces and the chunk plan
//   server/config_seed.h   configuration keys and pools on an empty database
//   server/access_rules.h  the client rules table
//   server/reconcile.h     the money check
//   server/room_status.h   the states of a room and their stored text
//   server/reads.h         several reads, then one continuation on the main thread
//
// Answers written into request records: s (1 done, 0 refused), tid (transaction id of
// the movement, when done), err (the reason, when refused).
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/db/embedded.h"
#include "platform/world.h"
#include "server/metrics.h"
#include "server/reconcile.h"
#include "server/server_settings.h"
#include "server/util.h"

namespace kv::server {

class ServerContext;
class MoneyQueues;
class Rooms;
class PrivateRooms;
class TableOffers;
namespace ledger_sql {
class LedgerStore;
}
class FlappyResults;
class Referrals;
class Spins;
struct UserDirectory;
class Payments;
class PaymentsEndpoint;
class PeerChats;

struct ServerOptions {
  ServerSettings settings = ServerSettings::Defaults();
  bool install_rules = true;  // SetRules(MakeAccessRules()) on Start
  bool echo_log = false;      // also print the log to stderr
  // The ledger of record to use (kept by the caller, e.g. across two server instances
  // of one tree); none: opened from settings.ledger_url at the first Start.
  std::shared_ptr<ledger_sql::LedgerStore> ledger;
  // true: movements are queued to the ledger's writer, committed in batches and answered
  // after the commit (a live process); false: each movement is committed before the server
  // goes on (a World's deterministic steps).
  bool ledger_queued = false;
  // The uid of a valid sign-in token (the payout relay's check); none: the relay
  // answers 401 to everyone.
  std::function<std::optional<std::string>(const std::string& token)> verify_token;
};

class ServerFunctions : public Steppable {
 public:
  explicit ServerFunctions(ServerOptions options = {});
  ~ServerFunctions() override;
  ServerFunctions(const ServerFunctions&) = delete;
  ServerFunctions& operator=(const ServerFunctions&) = delete;

  // An admin connection on world.ServerDispatch(); the World steps this object.
  void Attach(World& world, std::shared_ptr<kv::db::EmbeddedStore> store);
  // Any admin connection and the dispatch its events and the triggers run on.
  void Attach(std::function<kv::db::Database()> connect_admin, std::shared_ptr<kv::db::EmbeddedStore> store,
              Dispatch dispatch);

  // Installs the rules, writes absent configuration defaults and pools, registers the
  // triggers, then re-scans: unanswered requests are answered, outboxes flushed, rooms
  // a previous run left active or mid-payout are finished.
  void Start();
  // Stops like a killed process: triggers removed, pending continuations dropped.
  void Stop();
  // Stop, then Start with fresh state (a restart of the server process).
  void Restart();
  bool Running() const;

  // Periodic duties (turn-lapse checks, presence and idle limits, stale stakes, cleanup).
  void Step(double dt) override;

  // Credits chips to a user with a transaction record of type "CR" (support tool; the
  // demo's starting chips). done(ok, tid or reason) runs on the server's dispatch.
  void OperatorCredit(const std::string& uid, int64_t chips, std::function<void(bool, const std::string&)> done = {});

  // Balances + stakes in play + fees kept == credits ever made, from one snapshot.
  ReconcileReport Reconcile() const;

  ServerLog& Log() { return *log_; }
  const ServerSettings& Settings() const { return options_.settings; }
  Rooms* rooms() { return rooms_.get(); }
  // Tables and their entry requests; the chat rooms' offer pairing.
  PrivateRooms* private_rooms() { return private_rooms_.get(); }
  TableOffers* table_offers() { return table_offers_.get(); }
  // The Flappy duels' results and payouts.
  FlappyResults* flappy_results() { return flappy_.get(); }
  // Support and person-to-person chats, notification copies and their HTTP answer.
  PeerChats* peer_chats() { return peer_chats_.get(); }
  // Fault injection: stop right after the n-th next committed money transaction.
  void CrashAfterCommits(int n);

  // The ledger of record (open once Start has run; null before).
  ledger_sql::LedgerStore* ledger() const { return ledger_.get(); }
  std::shared_ptr<ledger_sql::LedgerStore> shared_ledger() const { return ledger_; }
  // Who a user is, from the authentication service's user table: referrals wait for it.
  // Kept over restarts; setting it re-scans the referrals waiting.
  void SetUserDirectory(UserDirectory directory);
  // Adds points to the score a user's spins may spend (server/spins.h).
  void CreditSpinScore(const std::string& uid, int64_t points, std::function<void(bool, const std::string&)> done = {});
  // Deposits, withdrawals, conversions and the payout relay (server/payments.h).
  Payments* payments() { return payments_.get(); }
  // Base address of the payment endpoints (the gateway's notifications, the relay);
  // "" when the gateway is not configured. Stays the same across Restart.
  std::string PaymentsUrl() const;
  // Fault injection: the gateway's answers to payouts are dropped from now on until the
  // next Start (a server killed between the gateway's payout and the settlement).
  void DropPayoutAnswers(bool on);
  // The counters of this instance (kept over restarts): requests answered, refusals,
  // matches finished (server/metrics.h).
  const ServerMetrics& metrics() const { return *metrics_; }

 private:
  ServerOptions options_;
  std::shared_ptr<ServerLog> log_;
  World* world_ = nullptr;
  std::shared_ptr<kv::db::EmbeddedStore> store_;
  std::function<kv::db::Database()> connect_admin_;
  Dispatch dispatch_;
  std::shared_ptr<ServerContext> ctx_;
  std::shared_ptr<MoneyQueues> money_;
  std::shared_ptr<Rooms> rooms_;
  std::shared_ptr<PrivateRooms> private_rooms_;
  std::shared_ptr<TableOffers> table_offers_;
  std::shared_ptr<ledger_sql::LedgerStore> ledger_;
  std::string ledger_temp_;   // the SQLite file opened for want of a ledger_url, removed at the end
  std::shared_ptr<FlappyResults> flappy_;
  std::shared_ptr<Referrals> referrals_;
  std::shared_ptr<Spins> spins_;
  std::shared_ptr<UserDirectory> directory_;
  std::shared_ptr<Payments> payments_;
  std::unique_ptr<PaymentsEndpoint> payments_endpoint_;
  double payments_tick_ = 0;
  void StartPayments();
  std::shared_ptr<PeerChats> peer_chats_;
  std::shared_ptr<ServerMetrics> metrics_ = std::make_shared<ServerMetrics>();
};

}  // namespace kv::server
