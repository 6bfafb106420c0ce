// Whole matches on the Ludo screen in a World: one App per seat, bots tapping the die and
// highlighted tokens, dice lists written into the room node by the fixture.
#include <gtest/gtest.h>

#include <iostream>

#include "match/ludo_test_world.h"

namespace kv::match::testing {

using ludo::Colour;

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
