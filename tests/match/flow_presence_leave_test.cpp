// Match start and presence, leaving, the completion screen's buttons, the cancel flag and
// the departure list on the Ludo screen. The server functions are scripted here: the test
// writes `s_lv` and `e` through an admin connection where they would.
#include <gtest/gtest.h>

#include "match/flow_world.h"
#include "platform/services/services.h"

namespace kv::match::flow::testing {
namespace {

using ludo::Colour;

// -1 stands for a missing sound source. Callers compare with an earlier reading plus one, so
// without a source the check fails instead of passing unnoticed.
int ButtonPlays(App& app) {
  SoundSource* a = SoundManagerScript::Get(app, SoundManagerScript::Source::Button);
  return a ? a->play_count() : -1;
}

TEST(FlowPresence, WithoutWaitingNoMarkNoOverlayAndTheClockRuns) {
  FlowWorldOptions o;
  o.shouldWaitForPlayers = false;
  FlowWorld w(o);
  w.WriteDice(0, RandomFaces(1, 40));
  w.WriteDice(1, RandomFaces(2, 40));
  w.Start();
  w.RunFor(1.0);
  // j holds one key for each seat marked as present; without waiting, the phones write none.
  EXPECT_TRUE(w.ReadPlay("j").is_null());
  for (size_t i = 0; i < w.size(); ++i) {
    EXPECT_FALSE(w.screen(i)->views().gameStartOverlay->visible());
    EXPECT_TRUE(w.screen(i)->shouldAnimateTimerImage);
  }
  EXPECT_LT(w.screen(0)->waitTime, 25.f);  // RED's clock has been running
}

TEST(FlowPresence, OverlayWaitsForEveryMarkThenTheClockStarts) {
  FlowWorldOptions o;
  o.shouldWaitForPlayers = true;
  FlowWorld w(o);
  w.WriteDice(0, RandomFaces(1, 40));
  w.WriteDice(1, RandomFaces(2, 40));
  w.Start({Colour::Red});
  w.RunFor(5.0);
  FlowTestScript* red = w.screen(0);
  EXPECT_EQ(w.ReadPlay("j/RED"), 1);
  EXPECT_TRUE(red->views().gameStartOverlay->visible());
  EXPECT_FALSE(red->shouldAnimateTimerImage);
  EXPECT_GT(red->dice().Size(), 0u) << "the mark follows the first dice chunk";
  EXPECT_FALSE(red->scene().DiceRollButton->Press()) << "the overlay takes the taps";
  EXPECT_TRUE(red->diceRollMap(Colour::Red).empty());
  // No time limit: the overlay is still up much later.
  w.RunFor(60.0);
  EXPECT_TRUE(red->views().gameStartOverlay->visible());
  EXPECT_FALSE(w.InLobby(0));
  w.ServerWrite("j/GREEN", 1);  // the other seat's mark (written here on its behalf)
  w.RunFor(0.2);
  EXPECT_FALSE(red->views().gameStartOverlay->visible());
  EXPECT_TRUE(red->shouldAnimateTimerImage);
  // A single tap rolls here because the first dice chunk was already fetched while the overlay was
  // up; with no list yet, the first tap would go to fetching it.
  EXPECT_TRUE(red->scene().DiceRollButton->Press());
  EXPECT_FALSE(red->diceRollMap(Colour::Red).empty()) << "RED rolled";
}

TEST(FlowPresence, MarkAlreadyStoredOrMoreKeysThanSeatsHideAtOnce) {
  struct Case {
    const char* name;
    db::Json before;
  } cases[] = {
      {"opponent already marked", {{"GREEN", 1}}},
      {"more keys than seats", {{"GREEN", 1}, {"BLUE", 1}, {"YELLOW", 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FlowWorldOptions o;
    o.shouldWaitForPlayers = true;
    FlowWorld w(o);
    w.WriteDice(0, RandomFaces(1, 40));
    // The marks are stored before the phone starts, so its own mark is the last one needed. In the
    // first case that makes 2 keys for 2 seats, in the second 4, so the overlay must also go when
    // the count is past the number of seats.
    w.ServerWrite("j", c.before);
    w.Start({Colour::Red});
    w.RunFor(1.0);
    EXPECT_EQ(w.ReadPlay("j/RED"), 1);
    EXPECT_FALSE(w.screen(0)->views().gameStartOverlay->visible());
    EXPECT_TRUE(w.screen(0)->shouldAnimateTimerImage);
  }
}

TEST(FlowPresence, BothPhonesMarkAndBothOverlaysHide) {
  FlowWorldOptions o;
  o.shouldWaitForPlayers = true;
  FlowWorld w(o);
  w.WriteDice(0, RandomFaces(1, 40));
  w.WriteDice(1, RandomFaces(2, 40));
  w.Start();
  w.RunFor(2.0);
  EXPECT_EQ(w.ReadPlay("j"), (db::Json{{"GREEN", 1}, {"RED", 1}}));
  for (size_t i = 0; i < w.size(); ++i) EXPECT_FALSE(w.screen(i)->views().gameStartOverlay->visible());
}

TEST(FlowLeave, ConfirmationCancelThenLeaveAnnouncesAndPaysThePenalty) {
  FlowWorld w;
  w.WriteDice(0, RandomFaces(1, 40));
  w.Start({Colour::Red});
  w.RunFor(0.5);
  FlowTestScript* s = w.screen(0);
  App& app = w.app(0);
  const MatchFlowViews& v = s->views();
  ASSERT_TRUE(v.leaveButton->Press());
  EXPECT_TRUE(v.confirmScreen->visible());
  EXPECT_TRUE(s->leavetapped);
  EXPECT_EQ(services::Analytics::Of(app).Count("leave_btn_tap"), 1);
  int plays = ButtonPlays(app);
  // reportUser is called while the confirmation is open, so that the No button can be checked to
  // leave neither the confirmation nor the report screen up.
  s->reportUser();
  ASSERT_TRUE(v.confirmNoButton->Press());
  EXPECT_FALSE(v.confirmScreen->visible());
  EXPECT_FALSE(v.reportScreen->visible());
  EXPECT_FALSE(s->leavetapped);
  EXPECT_EQ(ButtonPlays(app), plays + 1);
  w.RunFor(0.5);
  EXPECT_TRUE(w.ReadPlay("lv").is_null());

  ASSERT_TRUE(v.leaveButton->Press());
  ASSERT_TRUE(v.confirmYesButton->Press());
  // The result of this press is not asserted. What counts is checked below: one lv entry, and a
  // score of -5 and not -10.
  v.confirmYesButton->Press();  // a second tap changes nothing
  ASSERT_TRUE(w.RunUntil([&] { return w.InLobby(0); }, 3));
  // An lv entry holds the colour as its value, so the tests read begin().value() and don't depend
  // on the key.
  db::Json lv = w.ReadPlay("lv");
  ASSERT_TRUE(lv.is_object());
  ASSERT_EQ(lv.size(), 1u);
  EXPECT_EQ(lv.begin().value(), "RED");
  MatchContext& ctx = Context(app);
  EXPECT_EQ(ctx.gameRoomId, "");
  EXPECT_FALSE(ctx.showGameLeftReasonMessage);
  EXPECT_FALSE(ctx.dbRef.Valid());
  EXPECT_EQ(ctx.playerScore, -5);
  // The penalty is stored in the user's record as well: s is the score, while c, the captures, and
  // w stay 0.
  EXPECT_EQ(w.Read("cash_users/uidR/st"), (db::Json{{"c", 0.0}, {"s", -5.0}, {"w", 0.0}}));
}

// The leave announcement's write completes after the screen has already gone (here: the
// App switched scenes at once): it is stored, and its completion does nothing to the App.
TEST(FlowLeave, AnnouncementCompletingAfterTheScreenEndedChangesNothing) {
  FlowWorld w;
  w.WriteDice(0, RandomFaces(1, 40));
  w.Start({Colour::Red});
  w.RunFor(0.5);
  FlowTestScript* s = w.screen(0);
  App& app = w.app(0);
  ASSERT_TRUE(s->views().leaveButton->Press());
  ASSERT_TRUE(s->views().confirmYesButton->Press());
  // The switch comes before another frame has run, with the announcement's write still under way.
  // The screen is gone after it, so s must not be used from here on.
  app.engine().SwitchSceneNow("Main Menu");
  ASSERT_EQ(w.screen(0), nullptr);
  w.RunFor(0.5);
  db::Json lv = w.ReadPlay("lv");
  ASSERT_TRUE(lv.is_object());
  EXPECT_EQ(lv.begin().value(), "RED");
  EXPECT_TRUE(w.InLobby(0));
  // Only the ended screen's completion would clear the room id on its way to the lobby.
  EXPECT_EQ(Context(app).gameRoomId, "room1");
}

TEST(FlowLeave, BackKeyClosesAnOpenChatPanelFirst) {
  FlowWorld w;
  w.Start({Colour::Red});
  w.RunFor(0.2);
  FlowTestScript* s = w.screen(0);
  const MatchFlowViews& v = s->views();
  // The panel counts as open by where it stands, so the test moves it straight to the visible
  // position.
  v.chatPanel->SetPosition(v.chatBoxVisiblePos->position());
  w.app(0).engine().PressBack();
  w.RunFor(0.5);
  EXPECT_FALSE(v.confirmScreen->visible());
  EXPECT_EQ(v.chatPanel->position(), v.chatBoxHiddenPos->position());
  w.app(0).engine().PressBack();
  w.RunFor(0.1);
  EXPECT_TRUE(v.confirmScreen->visible());
  EXPECT_TRUE(s->leavetapped);
}

// Each case starts a new match because every one of these ways out ends the screen. Play again is
// the one that keeps gameRoomId.
TEST(FlowLeave, CompletionScreenButtons) {
  struct Case {
    const char* name;
    int button;  // 0 leave button, 1 yesGameCompleted, 2 noGameCompleted, 3 back key
    bool roomCleared;
  } cases[] = {{"leave button", 0, true}, {"lobby", 1, true}, {"play again", 2, false}, {"back key", 3, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FlowWorld w;
    w.Start({Colour::Red});
    w.RunFor(0.2);
    FlowTestScript* s = w.screen(0);
    const MatchFlowViews& v = s->views();
    s->ManagePlayerWin(Colour::Green);  // the other seat won
    // The completion screen is due between 1.4 s and 1.6 s after the win, so it must be hidden now
    // and up after the next 0.2 s.
    w.RunFor(1.4);
    EXPECT_FALSE(v.gameCompletedScreen->visible());
    w.RunFor(0.2);
    ASSERT_TRUE(v.gameCompletedScreen->visible());
    int plays = ButtonPlays(w.app(0));
    switch (c.button) {
      case 0: s->ExitMethod(); break;
      case 1: ASSERT_TRUE(v.yesGameCompletedButton->Press()); break;
      case 2: ASSERT_TRUE(v.noGameCompletedButton->Press()); break;
      default: w.app(0).engine().PressBack(); break;
    }
    // The back key is left out of the sound check; the three other ways out each play the button
    // sound once. The count is read before the frames that lead to the lobby.
    if (c.button != 3) {
      EXPECT_EQ(ButtonPlays(w.app(0)), plays + 1);
    }
    w.RunFor(0.2);
    // Straight to the lobby: no confirmation, no announcement, no penalty.
    EXPECT_TRUE(w.InLobby(0));
    EXPECT_EQ(Context(w.app(0)).gameRoomId, c.roomCleared ? "" : "room1");
    EXPECT_TRUE(w.ReadPlay("lv").is_null());
    EXPECT_EQ(Context(w.app(0)).playerScore, 0);
  }
}

TEST(FlowCancel, CancelFlagOneSendsToTheLobbyWithTheReason) {
  struct Case {
    const char* name;
    db::Json value;
    bool leaves;
  } cases[] = {{"1", 1, true},       {"1.0", 1.0, true},   {"2", 2, false},
               {"text 1", "1", false}, {"object", {{"a", 1}}, false}};
  // A number equal to 1 cancels, whole or floating; another number, a text or an object is
  // ignored, and both phones stay in the match with their room id kept.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FlowWorld w;
    w.Start();
    w.RunFor(0.3);
    w.ServerWrite("e", c.value);
    w.RunFor(0.3);
    for (size_t i = 0; i < w.size(); ++i) {
      EXPECT_EQ(w.InLobby(i), c.leaves);
      EXPECT_EQ(Context(w.app(i)).showGameLeftReasonMessage, c.leaves);
      EXPECT_EQ(Context(w.app(i)).gameRoomId, c.leaves ? "" : "room1");
    }
  }
}

// s_lv is the server's list of departures, apart from lv, where a phone announces its own leaving.
// A seat found in s_lv goes to the lobby with the reason message set, unlike a player who leaves
// by the button.
TEST(FlowDepartures, OwnColourListedSendsToTheLobbyEvenWhenAhead) {
  FlowWorldOptions o;
  o.seats = 3;
  FlowWorld w(o);
  w.Start({Colour::Red, Colour::Green});
  w.RunFor(0.3);
  w.ServerWrite("s_lv", {{"-k1", "RED"}});
  w.RunFor(0.3);
  EXPECT_TRUE(w.InLobby(0));
  EXPECT_TRUE(Context(w.app(0)).showGameLeftReasonMessage);
  EXPECT_FALSE(w.InLobby(1));
  // GREEN's phone stays: it moves RED from remainingPlayers to playersLeft, and with YELLOW still
  // in, two seats play on.
  auto& st = w.screen(1)->match().state();
  EXPECT_TRUE(st.playersLeft.contains(Colour::Red));
  EXPECT_FALSE(st.remainingPlayers.contains(Colour::Red));
}

TEST(FlowDepartures, SeatInTurnListedPassesTheTurnAndBadEntriesAreIgnored) {
  FlowWorldOptions o;
  o.seats = 3;  // YELLOW begins
  FlowWorld w(o);
  w.Start({Colour::Red, Colour::Green});
  w.RunFor(0.3);
  FlowTestScript* red = w.screen(0);
  ASSERT_EQ(red->playerTurn(), Colour::Yellow);
  // Hostile or stray entries: not a colour, a number, a seat not in play, an empty object.
  w.ServerWrite("s_lv", {{"a", "PURPLE"}, {"b", 5}, {"c", "BLUE"}, {"d", "red"}});
  w.RunFor(0.2);
  // BLUE is a real colour but has no seat among these three, and the lower-case red is refused
  // although RED is in play, so the text must be exact.
  EXPECT_TRUE(red->match().state().playersLeft.empty());
  EXPECT_EQ(red->playerTurn(), Colour::Yellow);
  // This write replaces the whole list. PURPLE comes before YELLOW in it, so a bad entry must not
  // keep the ones after it from being read.
  w.ServerWrite("s_lv", {{"a", "PURPLE"}, {"k", "YELLOW"}});
  w.RunFor(0.2);
  for (size_t i = 0; i < w.size(); ++i) {
    FlowTestScript* s = w.screen(i);
    EXPECT_TRUE(s->match().state().playersLeft.contains(Colour::Yellow));
    EXPECT_EQ(s->playerTurn(), Colour::Red) << "YELLOW's turn passed on at once";
    EXPECT_FALSE(s->tokenNode(ludo::MakeToken(Colour::Yellow, 1))->visible());
    EXPECT_EQ(s->winScreen(Colour::Yellow)->sprite, kLeftPicture);
    EXPECT_TRUE(s->winScreen(Colour::Yellow)->node().visible());
    EXPECT_TRUE(s->winCalls.empty());
  }
  // The same list again changes nothing.
  w.ServerWrite("s_lv", {{"a", "PURPLE"}, {"k", "YELLOW"}, {"z", "YELLOW"}});
  w.RunFor(0.2);
  // YELLOW is now listed under two keys but counts once. If the departure were handled again, the
  // turn could move on from RED, which the next check rules out.
  EXPECT_EQ(w.screen(0)->match().state().playersLeft.size(), 1);
  EXPECT_EQ(w.screen(0)->playerTurn(), Colour::Red);
}

}  // namespace
}  // namespace kv::match::flow::testing
