// The whole system live on loopback: one server process and phone processes that sign in
// over HTTP and play public 2- and 4-seat matches over the network for a given time; then
// the account of the rooms, the balances and the ledger, and the reconciliation line last.
//
//   kavrel_live [--phones N] [--per-process K] [--seconds S] [--stake N] [--seed N]
//               [--kill-server-at S] [--kill-phone-at S] [--stall-phone-at S] [--dir DIR]
//               [--verbose] [--json]
// The faults are timed from the start of the first match (the stall: from the start of
// the stalled phone's match). --json: the account goes to standard error and standard
// output holds one JSON object with the figures and the faults' outcomes.
//
// Exit 0 only when the reconciliation holds and every room was settled.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "sim/live_run.h"

namespace {

// The folder of this executable (the server and the phone are built beside it).
std::string SelfDir() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  std::string p(buf, static_cast<size_t>(n));
  return p.substr(0, p.rfind('/'));
}

}  // namespace

int main(int argc, char** argv) {
  kv::sim::LiveOptions o;
  o.server_bin = SelfDir() + "/kavrel_server";
  o.phone_bin = SelfDir() + "/kavrel_phone";
  // The screens' animations are timed: on the wall clock's pace a two-seat match of bots takes
  // minutes, longer than the phones wait, so the phones' clocks run ten times as fast unless told.
  o.speed = 10;
  const char* usage =
      "usage: kavrel_live [--phones N] [--per-process K] [--seconds S] [--stake N] [--seed N] [--speed X (10)]\n"
      "                   [--kill-server-at S] [--kill-phone-at S] [--stall-phone-at S] [--dir DIR]\n"
      "                   [--verbose] [--json]\n";
  bool json = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--verbose") {
      o.verbose = true;
      continue;
    }
    if (a == "--json") {
      json = true;
      continue;
    }
    if (a == "--help" || i + 1 >= argc) {
      std::cerr << usage;
      return a == "--help" ? 0 : 2;
    }
    std::string v = argv[++i];
    char* end = nullptr;
    double x = std::strtod(v.c_str(), &end);
    bool number = !v.empty() && !*end && x >= 0 && x <= 100000;
    if (a == "--dir") {
      o.dir = v;
      continue;
    }
    if (!number) {
      std::cerr << a << " takes a number\n";
      return 2;
    }
    if (a == "--phones") o.phones = static_cast<int>(x);
    else if (a == "--per-process") o.phones_per_process = std::max(1, static_cast<int>(x));
    else if (a == "--seconds") o.seconds = x;
    else if (a == "--stake") o.stake = static_cast<int>(x);
    else if (a == "--seed") o.seed = static_cast<uint64_t>(x);
    else if (a == "--speed") o.speed = x > 0 ? x : 1;
    else if (a == "--kill-server-at") o.kill_server_after = x;
    else if (a == "--kill-phone-at") o.kill_phone_after = x;
    else if (a == "--stall-phone-at") o.stall_phone_after = x;
    else {
      std::cerr << usage;
      return 2;
    }
  }
  std::ostream& account = json ? std::cerr : std::cout;
  std::cout << std::unitbuf;  // a live account: each line as it happens
  kv::sim::LiveResult r = kv::sim::RunLive(o, account);
  if (json) std::cout << kv::sim::LiveReportJson(o, r) << "\n";
  account << "\n" << r.signed_in << " phones signed in, " << r.matches_started << " matches started, " << r.rooms_won
            << " won and paid, " << r.rooms_called_off << " called off with stakes back, " << r.server_restarts
            << " server restarts, in " << static_cast<int>(r.seconds) << " s\n";
  for (const auto& p : r.problems) account << "problem: " << p << "\n";
  if (!r.ok) {
    account << "NOT reconciled: " << r.reconciliation << "\n";
    return 1;
  }
  account << "reconciled: " << r.reconciliation << "\n";
  return 0;
}
