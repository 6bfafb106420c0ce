#pragma once
// The whole system live on loopback: one server process (apps/kavrel_server: database
// service, server functions, ledger, HTTP front) and phone processes (apps/kavrel_phone),
// each signing in over HTTP with the code from its text-message spool and playing public
// matches over the network. The runner reads what the processes print, gives each new
// user its starting chips on the server's console, stops the phones when the time is up
// (a phone in a match finishes it first), waits until every room is settled and prints
// the rooms, every user's balances and ledger, and the server's reconciliation last.
//
// Faults it can play, timed from the start of the first match: the server killed (SIGKILL)
// and started again on the same ports and data folder; the first phone (of the 2-seat
// pool) killed; the first phone of the 4-seat pool stalled (kavrel_phone --stall-after: it
// stops reading its socket, its connection stays open). A phone a fault is played on runs
// in a process of its own, so that the fault takes that one phone only. The stalled phone
// is killed when the time is up.
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace kv::sim {

struct LiveOptions {
  std::string server_bin;          // apps/kavrel_server
  std::string phone_bin;           // apps/kavrel_phone
  std::string dir;                 // work folder (keys, data, spool, logs); "" = a fresh one under /tmp, removed
  int phones = 8;                  // phone processes: the first half (even) in the 2-seat pool, the rest in the 4-seat
  int four_seat = -1;              // phones in the 4-seat pool (-1: half, rounded down to a multiple of 4)
  int phones_per_process = 1;
  int stake = 10;
  int starting_chips = 100;
  double seconds = 30;             // how long new matches start, from the first one; then the phones finish theirs and stop
  double start_wait = 120;         // stop anyway when no match has started this long after `seconds`
  int matches = 1000;              // matches a phone plays at most
  double think = 0.05;             // the bots' thinking time
  double speed = 1;                // the phones' clocks run this many times the wall clock
  uint64_t seed = 7;
  double settle_seconds = 120;     // how long to wait for the rooms to settle after the phones stopped
  double kill_server_after = -1;   // SIGKILL the server this many seconds into the first match, start it again (<0: never)
  double kill_phone_after = -1;    // SIGKILL the first phone this many seconds into the first match (<0: never)
  double stall_phone_after = -1;   // the first 4-seat phone stops reading this many seconds into its match (<0: never)
  bool verbose = false;            // every line the phones print
  std::string operator_key;        // the dashboard's operator key, given to the server in a file ("": none)
  // Called once every room is settled, with the HTTP front's address, while the server still runs.
  std::function<void(const std::string& http_base)> on_settled;
};

struct LiveResult {
  bool ok = false;                 // reconciled, every room settled, no process failed unexpectedly
  bool reconciled = false;
  std::string reconciliation;      // the server's line
  int users = 0;
  int signed_in = 0;
  int matches_started = 0;
  int rooms_won = 0;
  int rooms_called_off = 0;
  int rooms_open = 0;              // still in play at the end
  int server_restarts = 0;
  double seconds = 0;
  // Load figures: the time from the server's commit of a roll (its server time stamp) to
  // its arrival on the other phones of the room (one machine, one wall clock), the server process's CPU time and peak
  // memory, the ledger's transactions, the rooms settled per minute of play.
  size_t latency_samples = 0;
  double latency_p50_ms = 0, latency_p99_ms = 0, latency_max_ms = 0;
  double server_cpu_seconds = 0;   // user + system, of the last server process
  double server_peak_rss_mb = 0;
  int transactions = 0;
  double play_seconds = 0;         // from the first match started to the phones stopped
  double matches_per_minute = 0;   // rooms settled per minute of play
  double transactions_per_second = 0;
  int money_requests = 0;          // movements the phones' requests made (the starting credits left out)
  double money_requests_per_second = 0;
  int rooms_paid_twice = 0;
  // What the faults did to the rooms they hit (each room: "won", "called off" or "open").
  int rooms_in_play_at_server_kill = 0;
  int rooms_in_play_at_server_kill_won = 0;
  int rooms_in_play_at_server_kill_called_off = 0;
  std::string killed_phone_room, killed_phone_room_outcome;
  bool killed_phone_room_won_by_other = false;
  std::string stalled_phone_room, stalled_phone_room_outcome;
  bool stalled_phone_room_won_by_other = false;
  int rooms_settled_after_stall = 0;  // rooms (other than the stalled one) settled after the stall began
  std::vector<std::string> problems;
};

LiveResult RunLive(const LiveOptions& options, std::ostream& out);

// The options and figures of a run as one JSON object (the load benchmark's report).
std::string LiveReportJson(const LiveOptions& options, const LiveResult& result);

}  // namespace kv::sim
