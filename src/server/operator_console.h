#pragma once
// The operator console of a server process: one command line in, its text answer out.
// kavrel_server feeds it the lines of standard input and of its console socket; tests
// drive it directly. Runs on the server functions' main thread.
//
//   credit <uid> <chips>    operator credit with its own transaction record
//   reconcile               balances + stakes in play + fees against the credits
//   ledger <uid>            the entries of the user's accounts in the ledger of record
//   audit                   the reconciliation in detail: the SQL check, the tree against it
//   read <path>             the stored JSON at a path
//   dump <path>             "dump <path> <JSON on one line>"
//   rooms                   the rooms in play, one a line
//   replay <room>           a match from the server's archive, record by record, with the
//                           board after each turn (the room's key, id or path)
//   verify room|spin <path> a finished match's dice or a spin, from its revealed seed
//   restart                 restart the server functions (finishes what was pending)
//   drain                   refuse new money requests (no new matches either: a match
//                           starts with its stakes); answers "draining ...", then
//                           "drained ..." once no request and no match is in flight
//   stop | quit             the process stops gracefully (QuitAsked)
//   help
//
// Draining is a guard around the client access rules (GuardRules): while it is on, a
// phone's write that makes a new request record that starts something (a stake taken, a
// table joined, a conversion, a deposit, a withdrawal, a spin) is denied with
// kDrainingRefusal, which the wallet takes as a request not written. A stake given back,
// a table left, a win claim and a refund go on, as do the records already written.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/db/embedded.h"

namespace kv::server {

class ServerFunctions;

// What is still in flight, from one read of the tree.
struct InFlight {
  int64_t requests = 0;  // money requests without an answer (stakes, entries, refunds, wins, payments, spins)
  int64_t outbox = 0;    // committed movements whose records are not written out yet
  int64_t rooms = 0;     // matches in play
  bool MoneyDone() const { return requests == 0 && outbox == 0; }
  std::string Text() const;  // "2 requests unanswered, 0 records to write, 1 match in play"
};
InFlight InFlightOf(const nlohmann::json& users, const nlohmann::json& server_rooms);

// The match of a registered room as text: its seats, then every roll and move record in
// the order the rules take them, with who wrote it, and the board after each turn;
// last, how the replay ends (the winner, the record awaited, the record that broke it).
// srv: srv/rooms/<key>; archive: srv/arch/<key>; node: the room node (its issued dice).
std::string ReplayText(const std::string& key, const nlohmann::json& srv, const nlohmann::json& archive,
                       const nlohmann::json& node);

inline constexpr const char* kDrainingRefusal = "the server is about to restart; try again in a minute";

class OperatorConsole {
 public:
  // Called with each part of an answer: once for most commands (possibly later, on the
  // main thread: credit), twice for drain. Text is whole lines, each ending in '\n'.
  using Reply = std::function<void(const std::string& text)>;

  OperatorConsole(ServerFunctions& server, std::shared_ptr<kv::db::EmbeddedStore> store);

  void Run(const std::string& line, Reply reply);
  // Periodic (the process loop): reports a drain once nothing is in flight.
  void Tick();

  bool QuitAsked() const { return quit_; }
  bool Draining() const { return draining_->load(); }
  // Starts refusing new money requests (as the drain command does).
  void BeginDrain();
  InFlight Pending() const;

  // The client access rules with the drain guard around them.
  kv::db::AccessRules GuardRules(kv::db::AccessRules rules) const;

 private:
  std::string Ledger(const std::string& uid) const;
  std::string Audit() const;
  std::string Rooms() const;
  std::string Replay(const std::string& room) const;

  ServerFunctions& server_;
  std::shared_ptr<kv::db::EmbeddedStore> store_;
  std::shared_ptr<std::atomic<bool>> draining_ = std::make_shared<std::atomic<bool>>(false);
  Reply drain_reply_;  // the drain to report once drained
  bool quit_ = false;
};

}  // namespace kv::server
