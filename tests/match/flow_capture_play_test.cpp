// Captures in played matches reach the scoring: bots play two-seat matches on the Ludo
// screen, and every capture one phone makes is a loss on the other phone, each scored and
// stored in the user's score record.
#include <gtest/gtest.h>

#include "match/flow_world.h"

namespace kv::match::flow::testing {
namespace {

using ludo::Colour;

TEST(FlowCapturePlay, CapturesInPlayedMatchesAreScoredOnBothPhones) {
  int capturesSeen = 0;
  for (uint64_t seed : {3u, 4u, 5u}) {
    SCOPED_TRACE(seed);
    FlowWorldOptions o;
    o.seed = seed;
    o.bots = true;
    o.frameDt = 1.0 / 20.0;
    FlowWorld w(o);
    w.WriteDice(0, RandomFaces(seed * 17 + 1, 1200));
    w.WriteDice(1, RandomFaces(seed * 17 + 2, 1200));
    w.Start();
    w.RunFor(150);
    FlowTestScript* red = w.screen(0);
    FlowTestScript* green = w.screen(1);
    ASSERT_NE(red, nullptr);
    ASSERT_NE(green, nullptr);
    EXPECT_EQ(red->opponentCapturedCalls, green->selfCapturedCalls);
    EXPECT_EQ(green->opponentCapturedCalls, red->selfCapturedCalls);
    for (size_t i = 0; i < 2; ++i) {
      FlowTestScript* s = w.screen(i);
      App& app = w.app(i);
      int made = s->opponentCapturedCalls, lost = s->selfCapturedCalls;
      capturesSeen += made;
      EXPECT_EQ(s->gameCaptureCount, static_cast<float>(made - lost));
      if (made <= 10) {
        EXPECT_EQ(Context(app).playerScore, 5.0 * made - 5.0 * lost);
        EXPECT_EQ(app.State<ScoreValues>().totalCaptured, made);
      }
      if (made + lost > 0) {
        std::string uid = FlowWorld::Uid(i == 0 ? Colour::Red : Colour::Green);
        db::Json st = w.Read("cash_users/" + uid + "/st");
        EXPECT_EQ(st["s"], Context(app).playerScore);
        EXPECT_EQ(st["c"], app.State<ScoreValues>().totalCaptured);
        EXPECT_EQ(st["w"], 0.0);
      }
    }
  }
  EXPECT_GT(capturesSeen, 0) << "the matches played had captures";
}

}  // namespace
}  // namespace kv::match::flow::testing
