// The score a match earns each seat, counted from the captures of its replay the way each
// seat's own phone counts them.
#include <gtest/gtest.h>

#include <vector>

#include "match/core/ludo.h"
#include "match/core/ludo_score.h"

namespace kv::ludo {
namespace {

// RED token I captured by GREEN token II, and so on.
Event Captured(Colour lost, Colour by) {
  Event e;
  e.kind = EventKind::Capture;
  e.colour = by;
  e.token = MakeToken(lost, 1);
  e.by = MakeToken(by, 2);
  return e;
}

TEST(LudoCoreScore, CapturesLossesTheCapAndWalkOuts) {
  struct Case {
    const char* what;
    std::vector<Event> events;
    ByColour<bool> walked;
    ByColour<int> want;
  };
  std::vector<Event> eleven(11, Captured(Colour::Green, Colour::Red));
  std::vector<Event> lossBetween(10, Captured(Colour::Green, Colour::Red));
  lossBetween.push_back(Captured(Colour::Red, Colour::Green));
  lossBetween.push_back(Captured(Colour::Green, Colour::Red));
  Event win;
  win.kind = EventKind::PlayerWin;
  win.colour = Colour::Red;
  std::vector<Case> cases = {
      {"nothing happened", {}, {}, {0, 0, 0, 0}},
      {"a win earns nothing", {win}, {}, {0, 0, 0, 0}},
      {"one capture", {Captured(Colour::Green, Colour::Red)}, {}, {5, -5, 0, 0}},
      // the eleventh capture earns nothing; the loser pays for every one
      {"eleven captures", eleven, {}, {50, -55, 0, 0}},
      // RED's count goes 10, 9 after its loss, 10 again: the last capture still earns,
      // so RED has 11 x 5 less 5; GREEN lost 11 and captured once
      {"ten, a loss, one more", lossBetween, {}, {55 - 5, -55 + 5, 0, 0}},
      {"walked out", {Captured(Colour::Blue, Colour::Yellow)}, {false, false, false, true}, {0, 0, 5, -10}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(MatchScoreChanges(c.events, c.walked), c.want);
  }
}

// The replay keeps the events the rules produced; the simulator of the same match
// produced the same captures.
TEST(LudoCoreScore, TheReplaysEventsAreTheMatchsOwn) {
  SimOptions o;
  o.howManyPlayers = 4;
  o.seed = 11;
  o.chooser = RandomChooser(11);
  o.keepRecords = o.keepEvents = true;
  SimResult sim = SimulateMatch(o);
  ASSERT_TRUE(sim.decided);
  ASSERT_GT(sim.captures, 0);
  ReplayInput in;
  in.howManyPlayers = 4;
  for (size_t i = 0; i < 4; ++i) in.seats[i] = sim.records[i];
  in.keepEvents = true;
  ReplayResult rep = ReplayMatch(in);
  ASSERT_TRUE(rep.decided);
  EXPECT_EQ(MatchScoreChanges(rep.events, {}), MatchScoreChanges(sim.events, {}));
  int captures = 0;
  for (const auto& e : rep.events) captures += e.kind == EventKind::Capture;
  EXPECT_EQ(captures, sim.captures);
}

}  // namespace
}  // namespace kv::ludo
