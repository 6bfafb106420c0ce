// Whole matches: the simulator, replay from records, and the board picture.
#include <gtest/gtest.h>

#include "match/core/ludo.h"

namespace kv::ludo {
namespace {

using namespace letters;

ByColour<SeatRecords> Records(const SimResult& s) { return s.records; }

ReplayInput InputFor(const SimOptions& o, const SimResult& s) {
  ReplayInput in;
  in.howManyPlayers = o.howManyPlayers;
  in.tokenReqToWin = o.tokenReqToWin;
  in.seats = Records(s);
  in.stopAtFirstWin = o.stopAtFirstWin;
  return in;
}

TEST(LudoCoreSim, ManySeedsEndAndReplayToTheSameResult) {
  for (int seats = 2; seats <= 4; ++seats) {
    for (int tokens : {1, 4}) {
      for (uint64_t seed = 1; seed <= 60; ++seed) {
        SCOPED_TRACE(testing::Message() << seats << " seats, T=" << tokens << ", seed " << seed);
        SimOptions o;
        o.howManyPlayers = seats;
        o.tokenReqToWin = tokens;
        o.seed = seed;
        o.chooser = RandomChooser(seed * 7919);
        o.keepRecords = true;
        SimResult s = SimulateMatch(o);
        ASSERT_TRUE(s.decided) << s.stopReason;
        ASSERT_TRUE(IsSeatColour(s.winner));
        EXPECT_GE(s.final.totalInHouse[s.winner], tokens);
        for (TokenId t = 0; t < kTokenCount; ++t) {
          EXPECT_GE(s.final.steps[t], 0);
          EXPECT_LE(s.final.steps[t], 57);
        }
        ReplayResult r = ReplayMatch(InputFor(o, s));
        ASSERT_FALSE(r.issue.has_value()) << r.issue->what;
        EXPECT_TRUE(r.decided);
        EXPECT_EQ(r.winner, s.winner);
        EXPECT_EQ(r.final.steps, s.final.steps);
        EXPECT_EQ(r.final.totalInHouse, s.final.totalInHouse);
        EXPECT_EQ(r.final.rollCounter, s.final.rollCounter);
        EXPECT_EQ(r.rollsReplayed, s.rolls);
      }
    }
  }
}

TEST(LudoCoreSim, PlayingOnAfterTheFirstWinRanksEverySeat) {
  for (uint64_t seed = 1; seed <= 20; ++seed) {
    for (int seats : {3, 4}) {
      SimOptions o;
      o.howManyPlayers = seats;
      o.seed = seed;
      o.stopAtFirstWin = false;
      o.chooser = RandomChooser(seed);
      SimResult s = SimulateMatch(o);
      ASSERT_TRUE(s.decided) << s.stopReason;
      EXPECT_EQ(s.final.playerTurn, Colour::None);
      EXPECT_EQ(s.ranking.size(), static_cast<size_t>(seats - 1));
      int losers = 0;
      for (Colour c : SeatsInPlay(seats)) {
        const Overlay& ov = s.overlays[c];
        EXPECT_TRUE(ov.shown);
        losers += ov.picture == Picture::Loose;
      }
      EXPECT_EQ(losers, 1);
      EXPECT_EQ(s.overlays[s.ranking[0]].picture, Picture::Winner);
    }
  }
}

TEST(LudoCoreSim, GivenDiceListsAndFinishingNumbersReplayAgainstTheLists) {
  int imposed = 0;
  for (uint64_t seed = 1; seed <= 40; ++seed) {
    SplitMix64 rng(seed);
    std::array<std::vector<int>, 2> lists;
    for (auto& l : lists)
      for (int i = 0; i < 4000; ++i) l.push_back(rng.face());
    SimOptions o;
    o.howManyPlayers = 4;
    o.diceLists = lists;
    o.chooser = RandomChooser(seed);
    o.keepRecords = true;
    SimResult s = SimulateMatch(o);
    ASSERT_TRUE(s.decided) << s.stopReason;
    imposed += s.imposedRolls;
    ReplayInput in = InputFor(o, s);
    in.diceLists = lists;
    ReplayResult r = ReplayMatch(in);
    ASSERT_FALSE(r.issue.has_value()) << r.issue->what;
    EXPECT_EQ(r.winner, s.winner);
  }
  EXPECT_GT(imposed, 0);  // the finishing number did come into play
  // A list too short stops the simulation with a reason instead of inventing faces.
  SimOptions o;
  o.diceLists = std::array<std::vector<int>, 2>{std::vector<int>{1, 6, 2}, std::vector<int>{1, 3}};
  SimResult s = SimulateMatch(o);
  EXPECT_FALSE(s.decided);
  EXPECT_NE(s.stopReason.find("exhausted"), std::string::npos);
}

TEST(LudoCoreReplay, ReportsTheFirstInconsistency) {
  SimOptions o;
  o.howManyPlayers = 2;
  o.seed = 5;
  o.chooser = RandomChooser(3);
  o.keepRecords = true;
  SimResult s = SimulateMatch(o);
  ASSERT_TRUE(s.decided);

  {  // A face out of range.
    ReplayInput in = InputFor(o, s);
    in.seats[1].rolls[3] = 7;
    ReplayResult r = ReplayMatch(in);
    ASSERT_TRUE(r.issue.has_value());
    EXPECT_EQ(r.issue->seat, G);
    EXPECT_EQ(r.issue->counter, 3);
    EXPECT_FALSE(r.decided);
  }
  {  // A move of a token that could not move: the first roll of RED was not... find one.
    ReplayInput in = InputFor(o, s);
    ASSERT_FALSE(in.seats[0].moves.empty());
    // RED's first move follows a six with every token at base: token 5 does not exist.
    in.seats[0].moves.begin()->second = 5;
    ReplayResult r = ReplayMatch(in);
    ASSERT_TRUE(r.issue.has_value());
    EXPECT_EQ(r.issue->seat, R);
    EXPECT_EQ(r.issue->counter, in.seats[0].moves.begin()->first);
  }
  {  // A missing roll leaves the replay waiting for it.
    ReplayInput in = InputFor(o, s);
    in.seats[0].rolls.erase(10);
    ReplayResult r = ReplayMatch(in);
    EXPECT_FALSE(r.issue.has_value());
    EXPECT_FALSE(r.decided);
    EXPECT_EQ(r.awaiting, R);
    EXPECT_EQ(r.awaitingWhat, "roll 10");
  }
  {  // A seat that stopped writing and is listed as gone loses; the other wins.
    ReplayInput in = InputFor(o, s);
    for (auto it = in.seats[1].rolls.lower_bound(6); it != in.seats[1].rolls.end();) it = in.seats[1].rolls.erase(it);
    in.departed = {G};
    ReplayResult r = ReplayMatch(in);
    EXPECT_FALSE(r.issue.has_value());
    EXPECT_TRUE(r.decided);
    EXPECT_EQ(r.winner, R);
  }
  {  // Faces that differ from the dice list are caught.
    SplitMix64 rng(9);
    std::array<std::vector<int>, 2> lists;
    for (auto& l : lists)
      for (int i = 0; i < 4000; ++i) l.push_back(rng.face());
    SimOptions d = o;
    d.diceLists = lists;
    SimResult ds = SimulateMatch(d);
    ReplayInput in = InputFor(d, ds);
    in.diceLists = lists;
    int& face = in.seats[0].rolls[2];
    face = face % 6 + 1;
    ReplayResult r = ReplayMatch(in);
    ASSERT_TRUE(r.issue.has_value());
    EXPECT_EQ(r.issue->counter, 2);
    EXPECT_NE(r.issue->what.find("dice list"), std::string::npos);
  }
  {  // Nonsense match settings.
    ReplayInput in;
    in.howManyPlayers = 5;
    EXPECT_TRUE(ReplayMatch(in).issue.has_value());
  }
}

TEST(LudoCorePicture, DrawsTokensByColourAndNumber) {
  MatchConfig cfg;
  cfg.howManyPlayers = 2;
  Match m(cfg);
  m.Roll(6);
  m.Move(2);  // RED II onto its entry square
  std::string p = BoardPicture(m);
  // 15 grid lines, then the legend.
  size_t lines = 0, pos = 0;
  for (int i = 0; i < 15; ++i) {
    pos = p.find('\n', pos);
    ASSERT_NE(pos, std::string::npos);
    ++pos;
    ++lines;
  }
  // RED's entry square is row 13, column 6: characters 18..20 of that line.
  size_t row13 = 0;
  for (int i = 0; i < 13; ++i) row13 = p.find('\n', row13) + 1;
  EXPECT_EQ(p.substr(row13 + 18, 3), " R2");
  EXPECT_NE(p.find(" R1"), std::string::npos);  // still at base
  EXPECT_NE(p.find(" G4"), std::string::npos);
  EXPECT_EQ(p.find(" B1"), std::string::npos);  // BLUE is not in a two-seat match
  EXPECT_NE(p.find("turn: RED"), std::string::npos);
  EXPECT_NE(p.find("RED: I=0 II=1 III=0 IV=0"), std::string::npos);
}

}  // namespace
}  // namespace kv::ludo
