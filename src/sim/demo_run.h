#pragma once
// The demo: one World with the embedded database, the server functions, the
// authentication service and several phones, each driven by a PhoneBot that acts only
// through the screens. Every phone signs in with its number and the code from its text
// messages; the operator credit gives each user starting chips; groups of phones play
// public matches (two-seat and four-seat) through matchmaking, the seat timer and the
// Ludo screen to the end; the server pays the winners. The account goes to `out`: stages,
// a text picture of a board every few turns, who won, then every user's balances and
// ledger and the reconciliation.
//
// Used by apps/demo.cpp and by the end-to-end demo test (smaller groups).
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace kv::sim {

struct DemoGroup {
  int seats = 2;         // 2 or 4: the pool
  int stake = 10;        // chips
  int phones = 0;        // phones that play in this pool (0: as many as seats); one alone is refunded
  double stagger = 0;    // seconds between the taps of the group's phones
};

struct DemoOptions {
  uint64_t seed = 7;
  std::vector<DemoGroup> groups{{2, 20, 0, 4}, {4, 10, 0, 2}, {2, 50, 1, 0}};
  int startingChips = 100;
  int boardEveryTurns = 40;     // a board picture every this many turns of a match (0: none)
  double timeoutSeconds = 3600; // virtual seconds
  double frameSeconds = 0.1;
  bool verbose = false;         // engine logs of the phones on stderr when a phone is stuck
  // Two more pairs of phones play private two-seat tables: one pair meets through a table
  // offer in a lobby chat room, the other by a room code (sim/demo_tables.h).
  bool tables = true;
  bool flappyDuel = true;       // then one Flappy duel from a chat-room table (sim/demo_flappy.h)
  // The first phone is switched off after this many turns of its match (0: never) and
  // switched on again `offSeconds` later, within the turn limit: it goes back into its
  // match from its stored sign-in and plays it to the end.
  int switchOffAfterTurns = 30;
  double offSeconds = 8;
};

struct DemoResult {
  bool ok = false;             // every match played to the end, winners paid, lone phones refunded, reconciled
  bool reconciled = false;
  int users = 0;
  int transactions = 0;
  int64_t chips = 0;           // chips credited (and accounted for)
  int matchesFinished = 0;
  int winsPaid = 0;
  int refunded = 0;            // lone phones whose stake came back
  double virtualSeconds = 0;
  int returned = 0;            // phones switched off mid-match that went back into it
  std::vector<std::string> problems;
};

DemoResult RunDemo(const DemoOptions& options, std::ostream& out);

}  // namespace kv::sim
