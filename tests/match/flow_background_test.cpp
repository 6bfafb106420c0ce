// Going to the background and coming back on the Ludo screen: the time away, in whole
// seconds (truncated), comes off the own turn's clock or leaves the match.
#include <gtest/gtest.h>

#include "match/flow_world.h"
#include "platform/services/services.h"

namespace kv::match::flow::testing {
namespace {

using ludo::Colour;

struct BgCase {
  const char* name;
  Colour local;         // RED is in turn at the start of a two-seat match
  double awaySeconds;   // one World step of this length while in the background
  bool tappedLeave;     // the leave button was tapped (and not cancelled) before going away
  bool leaves;
  float waitAfter;      // waitTime after the return when the screen stays
  double scoreAfter;
  const char* event;    // analytics event logged on return ("" none)
};

TEST(FlowBackground, TimeAwayOnTheOwnTurnAndOnAnotherSeatsTurn) {
  const BgCase cases[] = {
      {"own turn, 25 s left, away 25.9 s: leaves without penalty", Colour::Red, 25.9, false, true, 0, 0,
       "leave_bg_timeout"},
      {"own turn, 25 s left, away 10.4 s: clock goes on from 15 s", Colour::Red, 10.4, false, false, 15, 0,
       "gameplay_bg_resume"},
      {"away 2.999 s counts 2 s", Colour::Red, 2.999, false, false, 23, 0, "gameplay_bg_resume"},
      {"leave tapped, then away past the clock: penalty and leave", Colour::Red, 30, true, true, 0, -5,
       "leave_bg_timeout"},
      {"another seat's turn: nothing, whatever the time away", Colour::Green, 120, false, false, 25, 0, ""},
  };
  for (const BgCase& c : cases) {
    SCOPED_TRACE(c.name);
    FlowWorld w;
    w.WriteDice(0, RandomFaces(1, 40));
    w.Start({c.local});
    w.RunFor(0.3);
    FlowTestScript* s = w.screen(0);
    ASSERT_EQ(s->playerTurn(), Colour::Red);
    App& app = w.app(0);
    if (c.tappedLeave) {
      ASSERT_TRUE(s->views().leaveButton->Press());
    }
    s->waitTime = 25;
    app.engine().SetPaused(true);
    w.world().Step(c.awaySeconds);
    int64_t awayMs = static_cast<int64_t>(c.awaySeconds * 1000 + 0.5);
    app.engine().SetPaused(false);
    if (c.local == Colour::Red) {
      EXPECT_EQ(s->millisSpentInBG, awayMs);
      EXPECT_EQ(s->foregroundTimeStamp - s->backgroundTimeStamp, awayMs);
    }
    auto& analytics = services::Analytics::Of(app);
    for (const char* e : {"leave_bg_timeout", "gameplay_bg_resume"})
      EXPECT_EQ(analytics.Count(e), std::string(c.event) == e ? 1 : 0) << e;
    if (!c.leaves) {
      EXPECT_FLOAT_EQ(s->waitTime, c.waitAfter);
    }
    w.RunFor(0.5);
    EXPECT_EQ(w.InLobby(0), c.leaves);
    EXPECT_EQ(Context(app).playerScore, c.scoreAfter);
    db::Json lv = w.ReadPlay("lv");
    if (c.leaves) {
      ASSERT_TRUE(lv.is_object());
      EXPECT_EQ(lv.begin().value(), ludo::ColourText(c.local));
      EXPECT_EQ(Context(app).gameRoomId, "");
      EXPECT_FALSE(Context(app).showGameLeftReasonMessage);
    } else {
      EXPECT_TRUE(lv.is_null());
    }
  }
}

// While the start overlay waits for the last seat the clock has not run yet: the seat
// first in turn has its whole turn to come back in, and only time away beyond it leaves.
TEST(FlowBackground, TimeAwayWhileTheStartOverlayWaits) {
  struct Case {
    const char* name;
    Colour away;         // RED is first in turn in a four-seat match
    double awaySeconds;
    bool leaves;
    float waitAfter;     // waitTime of the phone that was away, when it stays
    const char* event;
  } cases[] = {
      {"first in turn, away 3.5 s: 22 s left", Colour::Red, 3.5, false, 22, "gameplay_bg_resume"},
      {"first in turn, away 26 s: past the turn, leaves", Colour::Red, 26, true, 0, "leave_bg_timeout"},
      {"not in turn, away 100 s: nothing", Colour::Green, 100, false, 25, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FlowWorldOptions o;
    o.seats = 4;
    o.shouldWaitForPlayers = true;
    FlowWorld w(o);
    w.WriteDice(0, RandomFaces(1, 40));
    w.WriteDice(1, RandomFaces(2, 40));
    w.Start({Colour::Red, Colour::Blue, Colour::Green});  // YELLOW's phone has not opened the match yet
    w.RunFor(1.0);
    size_t i = c.away == Colour::Red ? 0 : 2;
    FlowTestScript* s = w.screen(i);
    ASSERT_TRUE(s->views().gameStartOverlay->visible());
    ASSERT_EQ(s->playerTurn(), Colour::Red);
    App& app = w.app(i);
    app.engine().SetPaused(true);
    w.world().Step(c.awaySeconds);
    app.engine().SetPaused(false);
    auto& analytics = services::Analytics::Of(app);
    for (const char* e : {"leave_bg_timeout", "gameplay_bg_resume"})
      EXPECT_EQ(analytics.Count(e), std::string(c.event) == e ? 1 : 0) << e;
    w.RunFor(0.5);
    EXPECT_EQ(w.InLobby(i), c.leaves);
    EXPECT_EQ(w.ReadPlay("lv").is_null(), !c.leaves);
    if (c.leaves) continue;
    EXPECT_FLOAT_EQ(s->waitTime, c.waitAfter);
    // YELLOW arrives: the overlays go and RED's turn runs on every phone.
    w.ServerWrite("j/YELLOW", 1);
    w.RunFor(1.0);
    for (size_t k = 0; k < w.size(); ++k) {
      SCOPED_TRACE(k);
      EXPECT_FALSE(w.InLobby(k));
      EXPECT_FALSE(w.screen(k)->views().gameStartOverlay->visible());
      EXPECT_TRUE(w.screen(k)->shouldAnimateTimerImage);
      EXPECT_LT(w.screen(k)->waitTime, 25.f);
    }
  }
}

TEST(FlowBackground, IgnoredWhileTheCompletionScreenIsShown) {
  FlowWorld w;
  w.Start({Colour::Red});
  w.RunFor(0.2);
  FlowTestScript* s = w.screen(0);
  s->ManagePlayerWin(Colour::Green);
  w.RunFor(1.6);
  ASSERT_TRUE(s->views().gameCompletedScreen->visible());
  s->waitTime = 25;
  App& app = w.app(0);
  app.engine().SetPaused(true);
  EXPECT_FALSE(s->isPausedPrevState) << "not even the flag changes";
  EXPECT_EQ(s->backgroundTimeStamp, 0);
  w.world().Step(60);
  app.engine().SetPaused(false);
  w.RunFor(0.3);
  EXPECT_FALSE(w.InLobby(0));
  EXPECT_EQ(s->millisSpentInBG, 0);
  EXPECT_EQ(services::Analytics::Of(app).Count("leave_bg_timeout"), 0);
}

}  // namespace
}  // namespace kv::match::flow::testing
