// The demo's flow at a smaller scale: two phones from sign-in to a paid public match and
// a Flappy duel from a chat-room table, with the account it prints and the
// reconciliation it ends with.
#include <gtest/gtest.h>

#include <sstream>

#include "sim/demo_run.h"

namespace kv::sim {
namespace {

TEST(DemoSmall, TwoPhonesFromSignInToAPaidMatch) {
  DemoOptions o;
  o.seed = 3;
  o.groups = {{2, 20}};
  o.tables = false;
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
  // credit x2, stake x2, win x1; the Flappy duel: stake x2, win x1; then a deposit through
  // the checkout and a withdrawal
  EXPECT_EQ(r.transactions, 10);
  for (const char* line : {"asked for a code for +91", "typed the code from the text message", "signed in",
                           "operator credit of 50 chips", "tapped 2 players at 20 chips", "match started as RED",
                           "match started as GREEN", "brought its tokens home", "won by", "== Balances and ledger ==",
                           "WA_win", "(ok)", "offers a Flappy table", "the server paired them into Flappy table",
                           "== Flappy duel ==", "scores replayed by the server",
                           "verified with the gateway", "paid out, tid", "ledger: deposits 100, paid out 20"})
    EXPECT_NE(text.find(line), std::string::npos) << line;
  EXPECT_NE(text.find("board of room"), std::string::npos) << "a board picture every few turns";
}

// The private tables of the demo: a pair of phones meets through a chat-room offer that
// the server pairs, another by a room code; both tables play for their stake to the end.
TEST(DemoSmall, TwoPairsMeetThroughAChatOfferAndARoomCodeAndPlayTheirTables) {
  DemoOptions o;
  o.seed = 5;
  o.groups = {};
  o.startingChips = 50;
  o.boardEveryTurns = 0;
  std::ostringstream out;
  DemoResult r = RunDemo(o, out);
  const std::string text = out.str();
  EXPECT_TRUE(r.ok) << text.substr(text.size() > 6000 ? text.size() - 6000 : 0);
  EXPECT_EQ(r.users, 4);
  EXPECT_EQ(r.chips, 200);
  EXPECT_EQ(r.matchesFinished, 2);
  EXPECT_EQ(r.winsPaid, 2);
  for (const char* line : {"opened LITE CLUB (chat room 0_10) and posted a table offer of ₹10, 2G",
                           "the server paired two offers of chat room 0_10: admin message",
                           "room code DEMO42 made for", "typed room code DEMO42, the table shows ₹10 2g; joined",
                           "both seated at the code table; tapped START", "room tblDEMO4", "won by", "(ok)"})
    EXPECT_NE(text.find(line), std::string::npos) << line;
}

}  // namespace
}  // namespace kv::sim
