// After a paid match, against the real server functions: the phones recompute their dice
// from the seed the server reveals and find them as committed, and the server credits the
// score each seat earned (here the walk-out) to the score its spins spend, once.
#include <gtest/gtest.h>

#include "e2e/flow_server_world.h"
#include "platform/schema.h"

namespace kv::match::flow::e2e {
namespace {

using ludo::Colour;

TEST(MatchVerifyE2E, ThePhonesVerifyTheirDiceAndTheWalkOutCostsTheServersScore) {
  FlowServerWorld w(5);
  w.StartMatch(2, 10, 100, /*showWt=*/true, {}, /*bots=*/false);
  size_t red = w.IndexOf(Colour::Red), green = w.IndexOf(Colour::Green);
  for (size_t i : {red, green}) {
    bool done = false;
    w.server().CreditSpinScore(w.seat(i).uid, 20, [&](bool, const std::string&) { done = true; });
    ASSERT_TRUE(w.RunUntil([&] { return done; }, 2));
  }
  w.RunFor(3);
  MatchFlowScript* s = w.screen(red);
  ASSERT_NE(s, nullptr);
  ASSERT_GT(s->dice().Size(), 1u) << "the first chunk was fetched";
  EXPECT_FALSE(s->diceChecked) << "the seed stays secret while the match is on";
  ASSERT_TRUE(w.LeaveByButton(green));
  ASSERT_TRUE(w.RunUntil([&] { return s->hasWon; }, 10));
  ASSERT_TRUE(w.RunUntil([&] { return w.Winnings(red) == 18; }, 10)) << w.Winnings(red);
  ASSERT_TRUE(w.RunUntil([&] { return s->diceChecked; }, 5));
  EXPECT_TRUE(s->diceVerified) << s->diceCheckText;
  EXPECT_EQ(s->diceCheckText.rfind("Dice verified: the ", 0), 0u) << s->diceCheckText;
  w.RunFor(2);
  EXPECT_EQ(s->views().diceCheckLabel->text, s->diceCheckText);

  auto kept = [&](size_t i, std::string_view member) {
    return w.Read(schema::Path({schema::kUsers, w.seat(i).uid, schema::user::kServerKept, member}));
  };
  EXPECT_EQ(kept(red, schema::user_sv::kSpinScore), 20);
  EXPECT_EQ(kept(green, schema::user_sv::kSpinScore), 15) << "the walk-out penalty";
  EXPECT_EQ(kept(red, schema::user_sv::kMatchesPlayed), 1);
  EXPECT_EQ(kept(green, schema::user_sv::kMatchesPlayed), 1);
  w.server().Restart();
  w.RunFor(3);
  EXPECT_EQ(kept(green, schema::user_sv::kSpinScore), 15);
  EXPECT_EQ(kept(green, schema::user_sv::kMatchesPlayed), 1);
  w.ExpectReconciled();
}

}  // namespace
}  // namespace kv::match::flow::e2e
