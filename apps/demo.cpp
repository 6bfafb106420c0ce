// The Kavrel demo: a World with the server functions and phones driven by bots through
// the screens, from sign-in to paid public matches, checked by the server's
// reconciliation. Exit 0 only when the reconciliation holds and every match was paid.
//
//   demo [--seed N] [--verbose]
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "sim/demo_run.h"

int main(int argc, char** argv) {
  kv::sim::DemoOptions o;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--seed") && i + 1 < argc) {
      char* end = nullptr;
      unsigned long long v = std::strtoull(argv[++i], &end, 10);
      if (!end || *end) {
        std::cerr << "demo: --seed takes a whole number\n";
        return 2;
      }
      o.seed = v;
    } else if (!std::strcmp(argv[i], "--verbose")) {
      o.verbose = true;
    } else {
      std::cerr << "usage: demo [--seed N] [--verbose]\n";
      return 2;
    }
  }
  auto t0 = std::chrono::steady_clock::now();
  kv::sim::DemoResult r = kv::sim::RunDemo(o, std::cout);
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::cout << "\n" << r.matchesFinished << " matches finished, " << r.winsPaid << " wins paid, " << r.refunded
            << " lone stakes returned, "
            << static_cast<int>(r.virtualSeconds) << " s of play in " << static_cast<int>(wall * 10) / 10.0
            << " s\n";
  for (const auto& p : r.problems) std::cout << "problem: " << p << "\n";
  if (!r.ok) {
    std::cout << "NOT reconciled\n";
    return 1;
  }
  std::cout << "reconciled: " << r.users << " users, " << r.transactions << " transactions, " << r.chips << " chips\n";
  return 0;
}
