/*
 * Shows the outcome of a duel once the game manager raises showFinishView. OnFrame() acts on that
 * flag one time and, outside practice, goes through ShowWaitingView() to GetFinishStatus(), which
 * writes the score and then listens for the result. From there the listener drives
 * HandleGameResult() and ShowResult(), while OnFrame() runs the countdown that ends in
 * ForceGameResult(). The manager must have set opponentIndex before OnCreated() for the opponent's
 * name to appear.
 */
#include "flappy/flappy_completion_script.h"

#include <cstdio>

#include "flappy/flappy_context.h"
#include "flappy/flappy_game_manager.h"
#include "match/match_context.h"
#include "platform/app.h"
#include "platform/schema.h"
#include "wallet/kv_user_balance_utility.h"

namespace kv::flappy {

namespace {
namespace fl = kv::schema::flappy;
using Json = nlohmann::json;
using wallet::KvUserBalanceUtility;
}  // namespace

std::string ShortNumber(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

db::DatabaseReference FlappyCompletionScript::Room() const {
  auto* d = app().Find<db::Database>();
  return d ? d->Root().Child(gameManager.RoomPath()) : db::DatabaseReference();
}

void FlappyCompletionScript::OnCreated() {
  auto& c = Context(app());
  if (c.isPracticeMatch) {
    w_.opponentNameHeadingLabel->text = "Opponent Score";
  } else if (gameManager.opponentIndex >= 0 && static_cast<size_t>(gameManager.opponentIndex) < c.allPlayers.size()) {
    w_.opponentNameHeadingLabel->text = c.allPlayers[static_cast<size_t>(gameManager.opponentIndex)].userName;
  }
  if (w_.backButton) w_.backButton->on_click.AddListener([this] { gameManager.BackToMenu(); });
}

void FlappyCompletionScript::OnEnded() {
  // A handle of 0 means no listener was attached, as in a practice match.
  if (result_handle_ && result_ref_.Valid()) result_ref_.RemoveListener(result_handle_);
  result_handle_ = 0;
}

void FlappyCompletionScript::OnFrame() {
  bool practice = Context(app()).isPracticeMatch;
  w_.selfScoreLabel->text = std::to_string(gameManager.myScore);
  if (practice) {
    w_.opponentScoreLabel->text = "NA";
  } else {
    const auto& boards = gameManager.scoreboardsList;
    // An index of -1 becomes a huge size_t, fails the bounds test below and shows 0.
    size_t o = static_cast<size_t>(gameManager.opponentIndex);
    w_.opponentScoreLabel->text = o < boards.size() ? std::to_string(boards[o].at("s")) : "0";
  }
  if (gameManager.showFinishView && !visible) {
    visible = true;
    w_.waitView->SetVisible(true);
    if (practice) {
      const std::string r = KvUserBalanceUtility::RUPEE_SYMBOL;
      w_.waitView->SetVisible(false);
      w_.winView->SetVisible(true);
      w_.winAmountLabel->text = r + "0";
      w_.taxinfoLabel->text = "Processing Fee : " + r + "0. Net Transfer Amount : " + r + "0";
    } else {
      ShowWaitingView();
    }
  }
  if (showTimer) {
    if (remainingTime <= 0 && !resultForced) {
      // Set before the call so that the request goes out once, however long the result takes after
      // it.
      resultForced = true;
      ForceGameResult();
      return;
    }
    remainingTime -= static_cast<float>(engine().frame_time());
    if (w_.timerImage) w_.timerImage->SetFill(remainingTime / totalTimerSeconds);
  }
}

void FlappyCompletionScript::ShowWaitingView() {
  w_.waitView->SetVisible(true);
  w_.winView->SetVisible(false);
  w_.lossView->SetVisible(false);
  showTimer = true;
  GetFinishStatus();
}

void FlappyCompletionScript::GetFinishStatus() {
  auto room = Room();
  if (!room.Valid()) return;
  room.Child(fl::kReports).Child(gameManager.Uid()).SetValue(gameManager.myScore);
  result_ref_ = room.Child(fl::kResult);
  // The event can arrive after this controller has ended, so the life token is tested before any
  // member is touched.
  result_handle_ = result_ref_.OnValue([l = life(), this](const db::Error& e, const db::DataSnapshot& s) {
    if (l.alive()) HandleGameResult(e, s);
  });
}

void FlappyCompletionScript::ForceGameResult() {
  auto room = Room();
  if (room.Valid()) room.Child(fl::kForce).SetValue(1);
}

void FlappyCompletionScript::HandleGameResult(const db::Error& e, const db::DataSnapshot& s) {
  Json v = s.Value();
  // An incomplete value is passed over and the wait goes on, since the listener stays attached for
  // the next one.
  if (e || v.is_null() || v.dump().size() <= 2 || !v.is_object()) return;
  auto st = v.find(std::string(fl::kResultStatus));
  if (st == v.end() || !st->is_number_integer()) return;
  // The database's status differs from ShowResult()'s: 1 means decided, with the winner's id
  // telling win from loss, and 0 means a draw, passed on as 2.
  if (st->get<int>() == 1) {
    auto u = v.find(std::string(fl::kWinner));
    if (u == v.end() || !u->is_string()) return;
    ShowResult(u->get<std::string>() == gameManager.Uid() ? 1 : 0);
  } else if (st->get<int>() == 0) {
    ShowResult(2);
  }
}

void FlappyCompletionScript::ShowResult(int status) {
  w_.waitView->SetVisible(true);
  if (status == 1) {
    w_.waitView->SetVisible(false);
    w_.winView->SetVisible(true);
    int pot = match::Context(app()).gameEntryFee * 2;
    const std::string r = KvUserBalanceUtility::RUPEE_SYMBOL;
    w_.winAmountLabel->text = r + std::to_string(pot);
    // p is a percentage: an entry fee of 10 makes a pot of 20, and p = 10 then gives a fee of 2
    // and a net amount of 18.
    double p = KvUserBalanceUtility::ProcessingFeeOf(app(), pot);
    double fee = p * pot / 100.0, net = pot - fee;
    w_.taxinfoLabel->text =
        "Processing Fee : " + r + ShortNumber(fee) + ". Net Transfer Amount : " + r + ShortNumber(net);
    return;
  }
  w_.winView->SetVisible(false);
  w_.lossView->SetVisible(true);
  if (status == 2) {
    w_.statusHeadingLabel->text = "MATCH DRAW";
    w_.statusSubHeadingLabel->text = "Match fee will be refunded";
  } else {
    w_.statusHeadingLabel->text = "You Lost This Match";
    w_.statusSubHeadingLabel->text = "You played well !\nPractice harder for your next match.";
  }
}

}  // namespace kv::flappy
