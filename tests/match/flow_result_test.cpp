// Scoring, the win with its payout request and labels, the completion, rating, reporting
// and the score-rules view on the Ludo screen.
#include <gtest/gtest.h>

#include "match/flow_world.h"
#include "platform/host/native_plugin_manager.h"
#include "platform/services/services.h"

namespace kv::match::flow::testing {
namespace {

using ludo::Colour;

// Null while the user has no payout request; otherwise the node has one child per request, which
// the win tests count.
db::Json WinRequests(FlowWorld& w, const std::string& uid) { return w.Read("cash_users/" + uid + "/w_rq"); }

// A capture adds 5, so ten give 50. The eleventh still raises gameCaptureCount to 11 but adds
// neither score nor totalCaptured, and the stored c stays at 10.
TEST(FlowScore, ElevenCapturesWithoutALossAddTenCaptureScores) {
  FlowWorld w;
  w.Start({Colour::Red});
  w.RunFor(0.2);
  FlowTestScript* s = w.screen(0);
  for (int i = 0; i < 11; ++i) s->ManageOpponantTokenCaptured();
  w.RunFor(0.2);
  App& app = w.app(0);
  EXPECT_EQ(Context(app).playerScore, 50);
  EXPECT_EQ(app.State<ScoreValues>().totalCaptured, 10);
  EXPECT_EQ(s->gameCaptureCount, 11);
  EXPECT_EQ(w.Read("cash_users/uidR/st"), (db::Json{{"c", 10.0}, {"s", 50.0}, {"w", 0.0}}));
  EXPECT_EQ(s->scene().scoreLabel->text, "50");
}

// The limit looks at the net count, not at all captures made. Ten captures give 50, the loss takes
// the count to 9 and the label to 45, and the next capture scores again: count 10, score 50. A
// loss does not lower totalCaptured, so it ends at 11.
TEST(FlowScore, AnOwnLossMakesRoomForOneMoreCaptureScore) {
  FlowWorld w;
  w.Start({Colour::Red});
  w.RunFor(0.2);
  FlowTestScript* s = w.screen(0);
  for (int i = 0; i < 10; ++i) s->ManageOpponantTokenCaptured();
  s->ManageSelfTokenCaptured();
  EXPECT_EQ(s->gameCaptureCount, 9);
  EXPECT_EQ(s->scene().scoreLabel->text, "45");
  s->ManageOpponantTokenCaptured();
  EXPECT_EQ(s->gameCaptureCount, 10);
  EXPECT_EQ(Context(w.app(0)).playerScore, 50);
  EXPECT_EQ(w.app(0).State<ScoreValues>().totalCaptured, 11);
}

TEST(FlowScore, AFreshRunOverwritesTheStoredRecordAndLossesShowNegative) {
  FlowWorld w;
  // Stored and drained before the start, so the screen meets an existing record. The first capture
  // must replace its fields, not add to them: s becomes 5, not 104.
  w.admin().Ref("cash_users/uidR/st").SetValue({{"s", 99}, {"c", 7}, {"w", 3}});
  w.world().DrainWorkers();
  w.Start({Colour::Red});
  w.RunFor(0.2);
  FlowTestScript* s = w.screen(0);
  s->ManageOpponantTokenCaptured();
  w.RunFor(0.2);
  EXPECT_EQ(w.Read("cash_users/uidR/st"), (db::Json{{"c", 1.0}, {"s", 5.0}, {"w", 0.0}}));
  s->ManageSelfTokenCaptured();
  s->ManageSelfTokenCaptured();
  // One capture and two losses give 5 - 5 - 5 = -5; the label is not held at zero.
  EXPECT_EQ(s->scene().scoreLabel->text, "-5");
}

TEST(FlowScore, AnUnsafeUserIdWritesNothing) {
  FlowWorld w;
  w.Start({Colour::Red});
  w.RunFor(0.2);
  // Changed only after the start, so the screen comes up with an ordinary id. Resolved as a path,
  // the dots lead from cash_users to conf, hence the check of both nodes. The local score still
  // counts the capture.
  Context(w.app(0)).myPlayerInfo.userId = "uidR/../../conf";
  w.screen(0)->ManageOpponantTokenCaptured();
  w.RunFor(0.2);
  EXPECT_EQ(Context(w.app(0)).playerScore, 5);
  EXPECT_TRUE(w.Read("cash_users/uidR/st").is_null());
  EXPECT_TRUE(w.Read("conf").is_null());
  EXPECT_TRUE(w.app(0).engine().LogContains("cannot name a user node"));
}

TEST(FlowScore, ScoreRulesViewShowsTheValues) {
  FlowWorld w;
  w.Start({Colour::Red});
  w.RunFor(0.1);
  const MatchFlowViews& v = w.screen(0)->views();
  ASSERT_TRUE(v.scoreInfoButton->Press());
  EXPECT_TRUE(v.scoreInfoView->visible());
  EXPECT_EQ(v.scoreInfo->winScore->text, "+10");
  EXPECT_EQ(v.scoreInfo->selfCap->text, "-5");
  EXPECT_EQ(v.scoreInfo->opponentCap->text, "+5");
  EXPECT_EQ(v.scoreInfo->leavePenalty->text, "-5");
  ASSERT_TRUE(v.scoreInfo->closeButton->Press());
  EXPECT_FALSE(v.scoreInfoView->visible());
}

TEST(FlowWin, FourSeatPotOfFortyAtTenPercentAndASecondWinRequestsNothing) {
  FlowWorldOptions o;
  o.seats = 4;
  o.gameEntryFee = 10;
  FlowWorld w(o);
  w.Start({Colour::Red});
  w.RunFor(0.2);
  FlowTestScript* s = w.screen(0);
  const MatchFlowViews& v = s->views();
  // The pot is seats times stake, 4 x 10 = 40, although one App runs here. The ten percent fee is
  // 4, which leaves 36.
  s->ManagePlayerWin(Colour::Red);
  EXPECT_TRUE(s->hasWon);
  EXPECT_TRUE(s->canLeave);
  EXPECT_TRUE(v.winView->visible());
  EXPECT_EQ(v.winningAmountLabel->text, "\u20b940");
  EXPECT_EQ(v.processingFeeLabel->text, "Processing Fee : \u20b94. Net Transfer Amount : \u20b936");
  w.RunFor(0.2);
  EXPECT_EQ(w.ReadPlay("win"), "RED");
  db::Json rq = WinRequests(w, "uidR");
  ASSERT_EQ(rq.size(), 1u);
  // The request carries the whole pot of 40, not the net 36.
  EXPECT_EQ(rq.begin().value(), (db::Json{{"a", 40}, {"e", 1}, {"gid", "room1"}}));
  EXPECT_EQ(Context(w.app(0)).playerScore, 0) << "a win changes no score";
  // The same seat wins again (tokens home, then a departure event): nothing more.
  v.winView->SetVisible(false);
  // A marker over RED: if the second win wrote the node again, the marker would be gone. The view
  // is hidden beforehand for the same reason.
  w.ServerWrite("win", "none");
  s->ManagePlayerWin(Colour::Red);
  w.RunFor(0.2);
  EXPECT_EQ(WinRequests(w, "uidR").size(), 1u);
  EXPECT_EQ(w.ReadPlay("win"), "none");
  EXPECT_FALSE(v.winView->visible());
  w.RunFor(1.5);
  EXPECT_TRUE(v.gameCompletedScreen->visible());
  EXPECT_EQ(services::Analytics::Of(w.app(0)).Count("game_completed"), 2) << "each start runs the completion again";
}

TEST(FlowWin, FeeBandsAndFractionalFees) {
  // The fee is a percentage of the pot, printed without trailing zeros: 3 x 11 = 33 gives 3.3 and
  // 29.7. The band from 0 to 30 at 5 percent makes the fee on a pot of 20 equal to 1. The 2 x 50
  // game lies outside the band and falls back to ten percent, 10 of 100.
  struct Case {
    int seats, stake;
    db::Json bands;
    const char* fee;
    const char* net;
  } cases[] = {
      {2, 10, db::Json(), "2", "18"},
      {3, 11, db::Json(), "3.3", "29.7"},
      {2, 10, db::Json::array({{{"min", 0}, {"max", 30}, {"fee", 5}}}), "1", "19"},
      {2, 50, db::Json::array({{{"min", 0}, {"max", 30}, {"fee", 5}}}), "10", "90"},
  };
  for (const auto& c : cases) {
    FlowWorldOptions o;
    o.seats = c.seats;
    o.gameEntryFee = c.stake;
    FlowWorld w(o);
    w.Start({Colour::Red});
    w.RunFor(0.1);
    // Must precede the win, which fills in the label during the call.
    if (!c.bands.is_null()) wallet::KvUserBalanceUtility::feeList(w.app(0)) = c.bands;
    w.screen(0)->ManagePlayerWin(Colour::Red);
    EXPECT_EQ(w.screen(0)->views().processingFeeLabel->text, std::string("Processing Fee : \u20b9") + c.fee +
                                                                 ". Net Transfer Amount : \u20b9" + c.net);
  }
}

TEST(FlowWin, AnotherSeatWinsFirstCompletionWithoutRequest) {
  FlowWorldOptions o;
  o.seats = 4;
  FlowWorld w(o);
  w.Start({Colour::Red});
  w.RunFor(0.2);
  FlowTestScript* s = w.screen(0);
  s->ManagePlayerWin(Colour::Green);
  w.RunFor(1.4);
  // Still hidden at 1.4 s and visible at 1.6 s: the two checks bracket the delay between a win and
  // the completed screen.
  EXPECT_FALSE(s->views().gameCompletedScreen->visible());
  w.RunFor(0.2);
  const LudoScene& sc = s->scene();
  EXPECT_TRUE(s->views().gameCompletedScreen->visible());
  EXPECT_FALSE(s->shouldAnimateTimerImage);
  EXPECT_FALSE(sc.dicePanel->visible());
  for (Node* t : sc.tokens) EXPECT_FALSE(t->visible());
  for (Node* f : sc.frames) EXPECT_FALSE(f->visible());
  EXPECT_FALSE(s->views().controlPanel->visible());
  EXPECT_FALSE(s->views().chatPanel->visible());
  EXPECT_FALSE(sc.DiceRollButton->node().visible());
  EXPECT_FALSE(s->views().winView->visible());
  EXPECT_FALSE(s->hasWon);
  // This App plays Red, so Green's win leaves both the payout request and the room's win node
  // unwritten here.
  EXPECT_TRUE(WinRequests(w, "uidR").is_null());
  EXPECT_TRUE(w.ReadPlay("win").is_null());
  // The clock stays stopped from now on: no lapse sends the player away.
  w.RunFor(40);
  EXPECT_FALSE(w.InLobby(0));
  EXPECT_TRUE(w.ReadPlay("lps").is_null());
}

TEST(FlowWin, RatingAndReporting) {
  FlowWorld w;
  w.Start({Colour::Red});
  w.RunFor(0.1);
  FlowTestScript* s = w.screen(0);
  const MatchFlowViews& v = s->views();
  App& app = w.app(0);
  v.ratePopup->SetVisible(true);
  ASSERT_TRUE(v.rateLaterButton->Press());
  EXPECT_FALSE(v.ratePopup->visible());
  EXPECT_TRUE(app.engine().BrowserUrls().empty());
  v.ratePopup->SetVisible(true);
  ASSERT_TRUE(v.rateNowButton->Press());
  // The rating is stored through the database, so time must pass before it can be read back.
  w.RunFor(0.2);
  EXPECT_FALSE(v.ratePopup->visible());
  EXPECT_EQ(w.Read("cash_users/uidR/r"), true);
  ASSERT_EQ(app.engine().BrowserUrls().size(), 1u);
  EXPECT_EQ(app.engine().BrowserUrls()[0], app.settings().GetString("store_url"));
  EXPECT_EQ(services::Analytics::Of(app).Count("android_rate_tap"), 1);

  ASSERT_TRUE(v.reportButton->Press());
  EXPECT_TRUE(v.reportScreen->visible());
  ASSERT_TRUE(v.reportConfirmButton->Press());
  EXPECT_FALSE(v.reportScreen->visible());
  auto toasts = host::NativePluginManager::Instance(app).host()->Toasts();
  ASSERT_FALSE(toasts.empty());
  EXPECT_EQ(toasts.back(), "User Reported !");
}

}  // namespace
}  // namespace kv::match::flow::testing
