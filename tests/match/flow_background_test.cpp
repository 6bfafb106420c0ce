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
