// Background and return on the Ludo screen with the real server functions: leaving on
// return announces the departure, the server lists it and the other phone wins and is paid;
// a short absence only shortens the own clock; another seat's turn is left alone.
#include <gtest/gtest.h>

#include "e2e/flow_server_world.h"

namespace kv::match::flow::e2e {
namespace {

using ludo::Colour;

TEST(FlowE2EBackground, ReturnFromTheBackgroundWithTheServer) {
  struct Case {
    const char* name;
    Colour away;        // whose phone goes to the background
    bool tappedLeave;   // the leave button was tapped (not cancelled) before going away
    double seconds;     // time away
    bool leaves;
    double score;       // running score of the phone that went away
  } cases[] = {
      {"own turn, 25 s left, back after 25.9 s: leaves without penalty", Colour::Red, false, 25.9, true, 0},
      {"own turn, 25 s left, back after 10.4 s: the clock goes on from 15 s", Colour::Red, false, 10.4, false, 0},
      {"leave tapped, away past the clock: penalty and leave", Colour::Red, true, 26, true, -5},
      {"another seat's turn: nothing happens", Colour::Green, false, 10, false, 0},
  };
  uint64_t seed = 21;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FlowServerWorld w(seed++);
    w.StartMatch(2, 10, 100, /*showWt=*/true);
    size_t red = w.IndexOf(Colour::Red), green = w.IndexOf(Colour::Green);
    // RED is in turn and stays in turn: nobody plays.
    w.seat(red).bot->paused = true;
    w.seat(green).bot->paused = true;
    w.RunFor(1.0);
    size_t i = w.IndexOf(c.away), other = i == red ? green : red;
    MatchFlowScript* s = w.screen(i);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(s->playerTurn(), Colour::Red);
    ASSERT_FALSE(s->views().gameStartOverlay->visible());
    if (c.tappedLeave) {
      ASSERT_TRUE(s->views().leaveButton->Press());
    }
    s->waitTime = 25;
    float before = s->waitTime;
    Engine& e = w.seat(i).app->engine();
    e.SetPaused(true);
    w.RunFor(c.seconds);
    e.SetPaused(false);
    EXPECT_EQ(s->millisSpentInBG / 1000, static_cast<int64_t>(c.seconds));
    if (!c.leaves) {
      EXPECT_FLOAT_EQ(s->waitTime, c.away == Colour::Red ? before - static_cast<float>(static_cast<int>(c.seconds)) : before);
    }
    w.RunFor(1.0);
    EXPECT_EQ(w.InLobby(i), c.leaves);
    EXPECT_EQ(Context(*w.seat(i).app).playerScore, c.score);
    if (c.leaves) {
      EXPECT_FALSE(Context(*w.seat(i).app).showGameLeftReasonMessage);
      // The server lists the seat; the other phone is the last one standing and is paid.
      ASSERT_TRUE(w.RunUntil([&] { return w.Winnings(other) == 18; }, 10)) << w.Winnings(other);
      EXPECT_EQ(w.ReadPlay("s_lv"), (Json{{"RED", "RED"}}));
      EXPECT_TRUE(w.screen(other)->hasWon);
    } else {
      EXPECT_TRUE(w.ReadPlay("lv").is_null());
      EXPECT_NE(w.screen(i), nullptr);
    }
  }
}

}  // namespace
}  // namespace kv::match::flow::e2e
