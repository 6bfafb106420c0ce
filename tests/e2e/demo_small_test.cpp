// The demo's flow at a smaller scale: two phones from sign-in to a paid public match,
// with the account it prints and the reconciliation it ends with.
#include <gtest/gtest.h>

#include <sstream>

#include "sim/demo_run.h"

namespace kv::sim {
namespace {

TEST(DemoSmall, TwoPhonesFromSignInToAPaidMatch) {
  DemoOptions o;
  o.seed = 3;
  o.groups = {{2, 20}};
  o.startingChips = 50;
  o.boardEveryTurns = 30;
  std::ostringstream out;
  DemoResult r = RunDemo(o, out);
  const std::string text = out.str();
  EXPECT_TRUE(r.ok) << text.substr(text.size() > 4000 ? text.size() - 4000 : 0);
  EXPECT_TRUE(r.reconciled);
  EXPECT_EQ(r.users, 2);
  EXPECT_EQ(r.chips, 100);
  EXPECT_EQ(r.matchesFinished, 1);
  EXPECT_EQ(r.winsPaid, 1);
  // credit x2, stake x2, win x1, then a deposit through the checkout and a withdrawal
  EXPECT_EQ(r.transactions, 7);
  for (const char* line : {"asked for a code for +91", "typed the code from the text message", "signed in",
                           "operator credit of 50 chips", "tapped 2 players at 20 chips", "match started as RED",
                           "match started as GREEN", "brought its tokens home", "won by", "== Balances and ledger ==",
                           "WA_win", "(ok)",
                           "verified with the gateway", "paid out, tid", "ledger: deposits 100, paid out 20"})
    EXPECT_NE(text.find(line), std::string::npos) << line;
  EXPECT_NE(text.find("board of room"), std::string::npos) << "a board picture every few turns";
}

}  // namespace
}  // namespace kv::sim
