// Whole matches on the Ludo screen in a World: one App per seat, bots tapping the die and
// highlighted tokens, dice lists written into the room node by the fixture.
#include <gtest/gtest.h>

#include <iostream>

#include "match/ludo_test_world.h"

namespace kv::match::testing {

using ludo::Colour;

namespace {

bool AllDecided(LudoWorld& w) {
  for (size_t i = 0; i < w.size(); ++i) {
    GameScript* gs = w.screen(i);
    if (!gs || gs->playerTurn() != Colour::None || gs->positionObserveObj) return false;
  }
  return true;
}

// Every App went through the same turns: same step counts, turn, finished counts, ranking.
void ExpectSameTurns(LudoWorld& w) {
  const auto& ref = w.screen(0)->turnHistory();
  for (size_t i = 1; i < w.size(); ++i) {
    const auto& h = w.screen(i)->turnHistory();
    ASSERT_EQ(h.size(), ref.size()) << "App " << i;
    for (size_t k = 0; k < h.size(); ++k)
      ASSERT_EQ(h[k], ref[k]) << "turn " << k << " App " << i << "\n " << Describe(h[k]) << "\n " << Describe(ref[k]);
  }
  for (size_t i = 0; i < w.size(); ++i) EXPECT_EQ(w.screen(i)->blockNameMismatches(), 0) << "App " << i;
}

}  // namespace

// Plays a match with bots to the end (playerTurn "NONE" on every App) or, with
// untilFirstWin, until every App has reached its first ManagePlayerWin (where the match
// flow closes the match), then checks that every App went through the same turns.
void PlayToEnd(int seats, uint64_t seed, int tokensToWin, double timeout, bool untilFirstWin = false) {
  LudoWorldOptions o;
  o.seats = seats;
  o.seed = seed;
  o.tokenReqToWin = tokensToWin;
  o.frameDt = 0.1;
  o.thinkSeconds = 0.1;
  LudoWorld w(o);
  w.WriteDice(0, RandomFaces(seed * 31 + 1, 1500), 12);
  w.WriteDice(1, RandomFaces(seed * 31 + 2, 1500), 30);
  w.Start();
  auto finished = [&] {
    if (!untilFirstWin) return AllDecided(w);
    for (size_t i = 0; i < w.size(); ++i)
      if (!w.screen(i) || w.screen(i)->winCalls.empty() || w.screen(i)->positionObserveObj) return false;
    return true;
  };
  bool done = w.RunUntil(finished, timeout);
  if (!done) {
    for (size_t i = 0; i < w.size(); ++i) {
      GameScript* g = w.screen(i);
      std::cerr << "App " << i << " scene " << w.app(i).engine().ActiveScene() << " gs " << (g != nullptr);
      if (g) std::cerr << " turns " << g->turnHistory().size() << " " << Describe(g->Snapshot()) << " dice " << g->dice().Size()
                       << " listenDice " << g->global_listenDiceRoll << " listenMove " << g->global_listenPlayerMovement
                       << " taps " << w.bot(i)->dieTaps() << "/" << w.bot(i)->tokenTaps();
      std::cerr << "\n";
      auto lines = w.app(i).engine().LogLines();
      for (size_t k = lines.size() > 15 ? lines.size() - 15 : 0; k < lines.size(); ++k) std::cerr << "   " << lines[k] << "\n";
    }
  }
  ASSERT_TRUE(done) << "seed " << seed;
  ExpectSameTurns(w);
  // The ranking is complete and the same everywhere.
  GameScript* gs = w.screen(0);
  if (!untilFirstWin) EXPECT_EQ(gs->match().state().playerTurn, Colour::None);
  EXPECT_FALSE(gs->winCalls.empty());
  for (size_t i = 1; i < w.size(); ++i) EXPECT_EQ(w.screen(i)->winCalls, gs->winCalls);
}

namespace {

struct MatchCase {
  int seats;
  int tokensToWin;
  uint64_t seed;
};

class LudoScreenMatches : public ::testing::TestWithParam<MatchCase> {};

TEST_P(LudoScreenMatches, EveryAppHoldsTheSameBoardAfterEveryTurn) {
  const MatchCase& c = GetParam();
  PlayToEnd(c.seats, c.seed, c.tokensToWin, 5000);
}

INSTANTIATE_TEST_SUITE_P(Seeds, LudoScreenMatches,
                         ::testing::Values(MatchCase{2, 4, 1}, MatchCase{2, 1, 2}, MatchCase{3, 1, 5},
                                           MatchCase{4, 1, 8}),
                         [](const ::testing::TestParamInfo<MatchCase>& i) {
                           return std::to_string(i.param.seats) + "seats_T" + std::to_string(i.param.tokensToWin) +
                                  "_seed" + std::to_string(i.param.seed);
                         });

}  // namespace
}  // namespace kv::match::testing
