// The match flow end to end with the real server functions: departures the server
// publishes reach every phone and pass the turn, the last phone standing wins and is paid
// once, the cancel flag sends every phone to the lobby, and a four-seat pot's fee labels
// match what the server pays.
#include <gtest/gtest.h>

#include "e2e/flow_server_world.h"
#include "platform/schema.h"
#include "wallet/kv_user_balance_utility.h"

namespace kv::match::flow::e2e {
namespace {

using ludo::Colour;

TEST(FlowE2E, ASeatWhoseClockRunsOutIsListedByTheServerAndItsTurnPasses) {
  FlowServerWorld w(3);
  w.StartMatch(4, 10, 100, /*showWt=*/true);
  size_t blue = w.IndexOf(Colour::Blue);
  w.seat(blue).bot->paused = true;  // the BLUE player stops playing
  // BLUE's own clock runs out: its phone leaves with the reason message.
  ASSERT_TRUE(w.RunUntil([&] { return w.InLobby(blue); }, 120));
  EXPECT_TRUE(Context(*w.seat(blue).app).showGameLeftReasonMessage);
  // The others reported the lapse; the server lists BLUE as gone; every phone passes on.
  ASSERT_TRUE(w.RunUntil(
      [&] {
        for (size_t i = 0; i < w.size(); ++i) {
          if (i == blue) continue;
          MatchFlowScript* s = w.screen(i);
          if (!s || !s->match().state().playersLeft.contains(Colour::Blue)) return false;
        }
        return true;
      },
      60));
  EXPECT_TRUE(w.ReadPlay("lps").is_object());
  EXPECT_EQ(w.ReadPlay("s_lv"), (Json{{"BLUE", "BLUE"}}));
  std::vector<size_t> turnsAtDeparture;
  for (size_t i = 0; i < w.size(); ++i)
    turnsAtDeparture.push_back(i == blue ? 0 : w.screen(i)->turnHistory().size());
  w.RunFor(20);
  // And the turn never stays with BLUE.
  EXPECT_TRUE(w.RunUntil(
      [&] {
        for (size_t i = 0; i < w.size(); ++i)
          if (i != blue && w.screen(i) && w.screen(i)->playerTurn() == Colour::Blue) return false;
        return true;
      },
      1));
  for (size_t i = 0; i < w.size(); ++i) {
    if (i == blue) continue;
    SCOPED_TRACE(i);
    MatchFlowScript* s = w.screen(i);
    ASSERT_NE(s, nullptr) << "still in the match";
    // Every turn set up since then went to a seat still playing. (The next-colour table may
    // name BLUE for the 0.15 s before the next turn is set up, so the instant is not checked.)
    const auto& history = s->turnHistory();
    EXPECT_GT(history.size(), turnsAtDeparture[i]) << "play goes on without BLUE";
    for (size_t k = turnsAtDeparture[i]; k < history.size(); ++k)
      EXPECT_NE(history[k].playerTurn, Colour::Blue) << "turn " << k;
    EXPECT_FALSE(s->match().state().remainingPlayers.contains(Colour::Blue));
    for (int k = 1; k <= 4; ++k) EXPECT_FALSE(s->tokenNode(ludo::MakeToken(Colour::Blue, k))->visible());
    EXPECT_EQ(s->winScreen(Colour::Blue)->sprite, kLeftPicture);
    EXPECT_FALSE(s->hasWon);
  }
  // Every phone still in the match saw the same turns.
  size_t ref = w.IndexOf(Colour::Red);
  const auto& h0 = w.screen(ref)->turnHistory();
  for (size_t i = 0; i < w.size(); ++i) {
    if (i == blue || i == ref) continue;
    const auto& h = w.screen(i)->turnHistory();
    size_t n = std::min(h.size(), h0.size());
    for (size_t k = 0; k < n; ++k) ASSERT_EQ(h[k], h0[k]) << "turn " << k << " phone " << i;
  }
}

TEST(FlowE2E, TheLastPhoneStandingWinsAndIsPaidOnce) {
  FlowServerWorld w(5);
  w.StartMatch(2, 10, 100, /*showWt=*/true);
  size_t red = w.IndexOf(Colour::Red), green = w.IndexOf(Colour::Green);
  w.RunFor(3);
  ASSERT_NE(w.screen(red), nullptr);
  ASSERT_FALSE(w.screen(red)->views().gameStartOverlay->visible()) << "both seats marked presence";
  ASSERT_TRUE(w.LeaveByButton(green));
  ASSERT_TRUE(w.RunUntil([&] { return w.InLobby(green); }, 5));
  EXPECT_FALSE(Context(*w.seat(green).app).showGameLeftReasonMessage);
  EXPECT_EQ(Context(*w.seat(green).app).playerScore, -5) << "the leave penalty";
  MatchFlowScript* s = w.screen(red);
  ASSERT_TRUE(w.RunUntil([&] { return s->hasWon; }, 10));
  EXPECT_TRUE(s->views().winView->visible());
  EXPECT_EQ(s->views().winningAmountLabel->text, "\u20b920");
  EXPECT_EQ(s->views().processingFeeLabel->text, "Processing Fee : \u20b92. Net Transfer Amount : \u20b918");
  ASSERT_TRUE(w.RunUntil([&] { return w.Winnings(red) == 18; }, 10)) << w.Winnings(red);
  EXPECT_EQ(w.ReadPlay("win"), "RED");
  w.RunFor(2);
  EXPECT_TRUE(s->views().gameCompletedScreen->visible());
  // A restart of the server functions (which re-scans pending requests) and more time:
  // nothing more is asked or paid.
  w.server().Restart();
  w.RunFor(5);
  EXPECT_EQ(w.Read("cash_users/" + w.seat(red).uid + "/w_rq").size(), 1u);
  EXPECT_EQ(w.Winnings(red), 18);
  EXPECT_EQ(w.Winnings(green), 0);
  EXPECT_EQ(w.CountTxns(red, wallet::KvUserBalanceUtility::TRANSACTION_TYPE_WALLET_WIN), 1);
  EXPECT_EQ(w.CountTxns(green, wallet::KvUserBalanceUtility::TRANSACTION_TYPE_WALLET_WIN), 0);
  EXPECT_EQ(w.Chips(red), 90);
  EXPECT_EQ(w.Chips(green), 90);
  // The winner goes back to the lobby from the completion screen.
  ASSERT_TRUE(s->views().yesGameCompletedButton->Press());
  ASSERT_TRUE(w.RunUntil([&] { return w.InLobby(red); }, 2));
  EXPECT_EQ(Context(*w.seat(red).app).gameRoomId, "");
  w.ExpectReconciled();
}

TEST(FlowE2E, FourSeatPotOfFortyShowsFourAndThirtySixAndThoseArePaid) {
  FlowServerWorld w(9);
  w.StartMatch(4, 10, 100, /*showWt=*/true);
  size_t red = w.IndexOf(Colour::Red);
  w.RunFor(2);
  MatchFlowScript* s = w.screen(red);
  ASSERT_NE(s, nullptr);
  for (Colour c : {Colour::Yellow, Colour::Blue, Colour::Green}) {
    SCOPED_TRACE(std::string(ludo::ColourText(c)));
    ASSERT_FALSE(s->hasWon) << "RED wins only when it is the last seat";
    size_t i = w.IndexOf(c);
    ASSERT_TRUE(w.LeaveByButton(i));
    ASSERT_TRUE(w.RunUntil([&] { return s->match().state().playersLeft.contains(c); }, 10));
    EXPECT_TRUE(w.InLobby(i));
  }
  ASSERT_TRUE(w.RunUntil([&] { return s->hasWon; }, 5));
  EXPECT_EQ(s->views().winningAmountLabel->text, "\u20b940");
  EXPECT_EQ(s->views().processingFeeLabel->text, "Processing Fee : \u20b94. Net Transfer Amount : \u20b936");
  Json rq = w.Read("cash_users/" + w.seat(red).uid + "/w_rq");
  ASSERT_EQ(rq.size(), 1u);
  EXPECT_EQ(rq.begin().value()["a"], 40);
  EXPECT_EQ(rq.begin().value()["gid"], "flowroom4");
  ASSERT_TRUE(w.RunUntil([&] { return w.Winnings(red) == 36; }, 10)) << w.Winnings(red);
  w.RunFor(3);
  EXPECT_EQ(w.Winnings(red), 36);
  EXPECT_EQ(w.CountTxns(red, wallet::KvUserBalanceUtility::TRANSACTION_TYPE_WALLET_WIN), 1);
  w.ExpectReconciled();
}

// GREEN writes a roll with a face that was not issued. The server lists GREEN as gone at
// once, its phone returns to the lobby, and RED and YELLOW play the match out on the same
// board. The seat both phones see win is paid the pot of three stakes; nothing is called
// off and no stake comes back.
TEST(FlowE2E, ASeatWhoseRecordBreaksTheReplayForfeitsAndTheOthersPlayOn) {
  FlowServerWorld w(11);
  w.StartMatch(3, 10, 100, /*showWt=*/true);
  size_t red = w.IndexOf(Colour::Red), green = w.IndexOf(Colour::Green), yellow = w.IndexOf(Colour::Yellow);
  w.seat(green).bot->paused = true;
  MatchFlowScript* g = w.screen(green);
  ASSERT_NE(g, nullptr);
  ASSERT_TRUE(w.RunUntil([&] { return g->playerTurn() == Colour::Green && g->BoardAtRest(); }, 60));
  const int n = g->match().state().rollCounter[Colour::Green];
  Json issued = w.Read(w.RoomPath() + "/dm/1/0");
  ASSERT_TRUE(issued.is_array() && n < static_cast<int>(issued.size()));
  const int fake = issued[static_cast<size_t>(n)] == 6 ? 5 : 6;
  namespace play = schema::play;
  w.seat(green).db.Ref(schema::Join(schema::Join(w.RoomPath(), schema::room::kPlay), ludo::SeatCode(Colour::Green)))
      .UpdateChildren({{std::string(play::kRolls), {{std::to_string(n), fake}, {"-1", db::ServerTimestamp()}}},
                       {schema::Join(play::kAllRolls, std::to_string(n)), fake}});
  ASSERT_TRUE(w.RunUntil([&] { return w.ReadPlay(schema::Join(play::kDepartures, "GREEN")) == "GREEN"; }, 2))
      << "listed as gone at once";
  ASSERT_TRUE(w.RunUntil([&] { return w.InLobby(green); }, 3));
  ASSERT_TRUE(w.RunUntil([&] { return !w.screen(red)->winCalls.empty() && !w.screen(yellow)->winCalls.empty(); }, 1500));
  // Both phones saw the same seat win first; the server pays that seat alone.
  Colour won = w.screen(red)->winCalls.front();
  EXPECT_EQ(w.screen(yellow)->winCalls.front(), won);
  ASSERT_TRUE(won == Colour::Red || won == Colour::Yellow);
  size_t winner = w.IndexOf(won), loser = winner == red ? yellow : red;
  ASSERT_TRUE(w.RunUntil([&] { return w.Winnings(winner) == 27; }, 10)) << w.Winnings(winner);
  w.RunFor(3);
  EXPECT_EQ(w.screen(winner)->turnHistory(), w.screen(loser)->turnHistory()) << "the two phones left played the same board";
  EXPECT_TRUE(w.ReadPlay(std::string(play::kCancelled)).is_null());
  EXPECT_EQ(w.Winnings(loser), 0);
  EXPECT_EQ(w.Winnings(green), 0);
  for (size_t i : {red, green, yellow}) EXPECT_EQ(w.Chips(i), 90) << i;
  w.ExpectReconciled();
}

TEST(FlowE2E, CancelFlagSendsEveryPhoneToTheLobbyWithTheReason) {
  FlowServerWorld w(11);
  // BLUE's phone never opens the match: presence never completes.
  w.StartMatch(4, 10, 100, /*showWt=*/true, {Colour::Red, Colour::Green, Colour::Yellow});
  w.RunFor(5);
  for (Colour c : {Colour::Red, Colour::Green, Colour::Yellow}) {
    MatchFlowScript* s = w.screen(w.IndexOf(c));
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(s->views().gameStartOverlay->visible());
  }
  ASSERT_TRUE(w.RunUntil([&] { return w.ReadPlay("e") == 1; }, 60));
  w.RunFor(0.5);
  for (Colour c : {Colour::Red, Colour::Green, Colour::Yellow}) {
    size_t i = w.IndexOf(c);
    SCOPED_TRACE(i);
    EXPECT_TRUE(w.InLobby(i));
    EXPECT_TRUE(Context(*w.seat(i).app).showGameLeftReasonMessage);
    EXPECT_EQ(Context(*w.seat(i).app).gameRoomId, "");
  }
  // The server gives every stake back.
  ASSERT_TRUE(w.RunUntil(
      [&] {
        for (size_t i = 0; i < w.size(); ++i)
          if (w.Chips(i) != 100) return false;
        return true;
      },
      10));
  w.ExpectReconciled();
}

}  // namespace
}  // namespace kv::match::flow::e2e
