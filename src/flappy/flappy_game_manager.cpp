/*
 * Runs the duel on the screen: it turns frame time into fixed Flight steps, draws the field and
 * exchanges scores through the room. OnCreated() builds the flight and, in a duel, waits until
 * both players have joined; then StartNextRoundTimer() and UpdateStartLabel() count down to
 * Playing. In that state OnFrame() calls StepFlight(), where a crash leads back to the countdown
 * and the end of the play time leads to PerformGameOverOperations(). The GameState in the context
 * gates play and taps, and flight_ must exist before the first DrawField() or OnFrame().
 */
#include "flappy/flappy_game_manager.h"

#include <algorithm>
#include <cctype>

#include "match/flow/sound_manager_script.h"
#include "match/match_context.h"
#include "platform/app.h"
#include "platform/host/native_plugin_manager.h"
#include "platform/http/session.h"
#include "platform/schema.h"

namespace kv::flappy {

namespace {

namespace fl = kv::schema::flappy;
using Json = nlohmann::json;
using Sound = match::flow::SoundManagerScript;

constexpr float kUnit = 100;  // screen units per field unit
constexpr int kFinishedBoard = -1;

std::string Upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Database errors, nulls and raw texts of two characters or fewer ("{}", "[]") are no news.
bool NoNews(const db::Error& e, const Json& v) { return e || v.is_null() || v.dump().size() <= 2; }

}  // namespace

GameState FlappyGameManager::state() const { return Context(app()).state; }
void FlappyGameManager::SetState(GameState s) { Context(app()).state = s; }
bool FlappyGameManager::practice() const { return Context(app()).isPracticeMatch; }

std::string FlappyGameManager::Uid() const {
  auto* s = app().Find<UserSession>();
  return s && s->SignedIn() ? s->Uid() : "";
}

std::string FlappyGameManager::RoomPath() const {
  const auto& m = match::Context(app());
  return schema::Join(m.pvtRoomRef, m.gameRoomId);
}

db::DatabaseReference FlappyGameManager::Root() const {
  auto* d = app().Find<db::Database>();
  return d ? d->Root() : db::DatabaseReference();
}

void FlappyGameManager::OnCreated() {
  // StepFlight() and GameOver() can set the scale to 0, so a new match has to start time again.
  engine().SetTimeScale(1);
  auto& c = Context(app());
  // Boards share their index with allPlayers, and myIndex also serves as the key of this player's
  // entry in the database.
  scoreboardsList.assign(c.allPlayers.size(), {{"s", 0}, {"f", kFinishedBoard}, {"r", 0}});
  std::string uid = Uid();
  for (size_t i = 0; i < c.allPlayers.size(); ++i) {
    if (c.allPlayers[i].userId == uid) {
      myIndex = static_cast<int>(i);
    } else {
      opponentIndex = static_cast<int>(i);
      w_.opponentNameLabel->text = Upper(c.allPlayers[i].userName);
    }
  }
  // The pipes of a duel come from its room; a practice match has pipes of its own.
  uint64_t seed = PipeSeedOf(c.isPracticeMatch ? "practice" : match::Context(app()).gameRoomId);
  FlightSettings s = settings_;
  // Seed, settings and taps together decide the score, so a replay needs this same play_seconds to
  // match it; play lasts one second longer than gameDuration.
  s.play_seconds = gameDuration;
  flight_ = std::make_unique<Flight>(seed, s);
  initialBirdPos = s.bird_start_y;  // the bird records its starting point
  if (auto* anim = w_.gameBackground->Get<StateMachine>()) anim->enabled = false;
  DrawField();
  if (!c.isPracticeMatch) {
    PerformGameSetup();
  } else {
    w_.opponentNameLabel->text = "Opponent Score";
    w_.opponentScoreLabel->text = "N/A";
    StartNextRoundTimer();
  }
  if (w_.tapArea) w_.tapArea->on_click.AddListener([this] { Tap(); });
}

void FlappyGameManager::OnEnded() {
  auto& c = Context(app());
  // BackToMenu() also calls this, so the handles are zeroed below and a second run removes
  // nothing.
  if (scores_handle_ && c.dbRef.Valid()) c.dbRef.RemoveListener(scores_handle_);
  if (joined_handle_ && joined_ref_.Valid()) joined_ref_.RemoveListener(joined_handle_);
  scores_handle_ = joined_handle_ = 0;
}

// ---------------------------------------------------------------- waiting and countdown

void FlappyGameManager::PerformGameSetup() {
  auto& c = Context(app());
  c.dbRef = Root().Child(RoomPath()).Child(fl::kScores);
  scores_handle_ = c.dbRef.OnValue([l = life(), this](const db::Error& e, const db::DataSnapshot& s) {
    if (l.alive()) HandleScoreUpdate(e, s);
  });
  ShowGameStartOverlay();
}

void FlappyGameManager::ShowGameStartOverlay() {
  w_.gameStartOverlay->SetVisible(true);
  db::DatabaseReference room = Root().Child(RoomPath());
  // This player's own mark goes first and the listener follows from its completion, even on an
  // error. room is captured by value because the local is gone by then.
  room.Child(fl::kJoined).Child(Uid()).SetValue(1, [l = life(), this, room](const db::Error&) {
    l.Post([this, room] {
      joined_ref_ = room.Child(fl::kJoined);
      joined_handle_ = joined_ref_.OnValue([l2 = life(), this](const db::Error& e, const db::DataSnapshot& s) {
        if (l2.alive()) HandlePlayersJoined(e, s);
      });
    });
  });
}

void FlappyGameManager::HandlePlayersJoined(const db::Error& e, const db::DataSnapshot& s) {
  Json v = s.Value();
  if (NoNews(e, v) || !v.is_object()) return;
  if (v.size() > 1) HideGameStartOverlay();
}

void FlappyGameManager::HideGameStartOverlay() {
  w_.gameStartOverlay->SetVisible(false);
  StartNextRoundTimer();
}

void FlappyGameManager::StartNextRoundTimer() {
  Cancel("startTimer");
  Every("startTimer", 1, 1, [this] { UpdateStartLabel(); });
}

void FlappyGameManager::UpdateStartLabel() {
  // From 3, four ticks take startTimer through 2, 1 and 0 to -1, and the fifth starts play.
  // OnFrame() shows TAP while it is -1.
  if (startTimer >= 0) {
    // the playing clock is play time of the flight, which stands still meanwhile
    w_.myScoreLabel->text = std::to_string(startTimer);
    --startTimer;
    return;
  }
  SetState(GameState::Playing);
  startTimer = 3;
  Cancel("startTimer");
  // Milliseconds left over when a crash stopped StepFlight() must not be played at the start of
  // the new round.
  pending_ = 0;
  if (!practice()) UpdateServerScore();
}

// ---------------------------------------------------------------- play

void FlappyGameManager::Tap() {
  // Flight::Tap() would change the bird's speed and enter the log even while play time stands
  // still, so taps in a countdown are dropped here.
  if (state() != GameState::Playing || over_) return;
  flight_->Tap();
  Sound::Play(app(), Sound::Source::Player);
}

void FlappyGameManager::OnFrame() {
  GameState st = state();
  if (st == GameState::Playing && !over_) StepFlight(engine().frame_time());
  // Read again because StepFlight() may just have crashed or ended the match. GameOver matches
  // neither branch below, so startLabel, myScoreLabel and groundSpeed keep their last values.
  st = state();
  if (st == GameState::Playing) {
    groundSpeed = 1;
    w_.startLabel->text = "SCORE";
    w_.myScoreLabel->text = std::to_string(myScore);
  } else if (st == GameState::WaitingToStart) {
    groundSpeed = 0;
    if (startTimer < 0) {
      w_.startLabel->text = "";
      w_.myScoreLabel->text = "TAP";
    } else {
      w_.startLabel->text = "Game Starts In";
      w_.myScoreLabel->text = std::to_string(startTimer);
    }
  }
  if (auto* anim = w_.ground->Get<StateMachine>()) anim->speed = groundSpeed;
  w_.opponentScoreLabel->text = practice() ? "N/A" : std::to_string(opponentScore);
  // The bird's pop-up: "+" and the gain while one is shown, during play only.
  w_.scoreText->node().SetVisible(st == GameState::Playing && scoreChange > 0);
  if (scoreChange > 0) w_.scoreText->text = "+" + std::to_string(scoreChange);
  DrawField();
}

void FlappyGameManager::StepFlight(double dt) {
  // Frame times need not be multiples of 20 ms, so the rest is carried over: frames of 16 ms give
  // no step, then one with 12 ms left, then one with 8 ms left.
  pending_ += dt * 1000;
  while (pending_ >= static_cast<double>(kStepMs) && !flight_->Over()) {
    pending_ -= static_cast<double>(kStepMs);
    StepEvents ev = flight_->Step();
    if (ev.crashed) {
      if (round >= maxRounds) {
        engine().SetTimeScale(0);  // the crash limit: everything freezes
        return;
      }
      crash_y_ = flight_->bird_y();
      // Set before Crash(), which publishes myScore in a duel. If this was the last step, the
      // countdown still runs, and the next StepFlight() finds the flight over and ends the match.
      myScore = flight_->score();
      Crash();
      return;
    }
    int gain = ev.passed * kPassPoints + ev.bonuses * kBonusPoints;
    if (gain != 0) {
      myScore = flight_->score();
      // a gap counts with no pop-up; a bonus shows its +2
      ShowScored(ev.bonuses > 0 ? ev.bonuses * kBonusPoints : 0);
      if (ev.bonuses > 0) Sound::Play(app(), Sound::Source::Win);
    }
  }
  w_.timerLabel->text = std::to_string(flight_->ClockShown());
  if (flight_->Over()) {
    over_ = true;
    SetState(GameState::GameOver);
    PerformGameOverOperations();
  }
}

void FlappyGameManager::Crash() {
  Sound::Play(app(), Sound::Source::Dismissal);
  ShowScored(kCrashPoints);
  SetState(GameState::WaitingToStart);
  StartNextRoundTimer();
  bird_frozen_at_crash_ = true;
  After("resetBird", 2, [this] { ResetBirdPos(); });
}

void FlappyGameManager::ResetBirdPos() {
  bird_frozen_at_crash_ = false;
  w_.bird->SetLocalRotationZ(0);
}

void FlappyGameManager::DrawField() {
  const auto& s = flight_->settings();
  double y = bird_frozen_at_crash_ ? crash_y_ : flight_->bird_y();
  w_.bird->SetLocalPosition({static_cast<float>(s.bird_x) * kUnit, static_cast<float>(y) * kUnit, 0});
  const auto& pipes = flight_->pipes();
  // Nodes are pooled: the list grows to the largest number of pipes drawn and spare ones are
  // hidden. A node belongs to an index, not to a pipe, so position and bonus are set anew on each
  // draw.
  while (pipe_nodes_.size() < pipes.size()) {
    Node& p = w_.pipes->AddChild("pipe" + std::to_string(pipe_nodes_.size()));
    p.SetSize({static_cast<float>(s.pipe_width) * kUnit, static_cast<float>(s.ceiling) * kUnit});
    p.Add<ImageView>().color = Color(0.2f, 0.7f, 0.2f);
    Node& bonus = p.AddChild("bonus");
    bonus.SetSize({static_cast<float>(s.bonus_radius) * 2 * kUnit, static_cast<float>(s.bonus_radius) * 2 * kUnit});
    bonus.Add<ImageView>().color = Color(1, 0.8f, 0);
    pipe_nodes_.push_back(&p);
  }
  for (size_t i = 0; i < pipe_nodes_.size(); ++i) {
    Node* n = pipe_nodes_[i];
    n->SetVisible(i < pipes.size());
    if (i >= pipes.size()) continue;
    n->SetLocalPosition({static_cast<float>(pipes[i].x) * kUnit, static_cast<float>(pipes[i].gap_y) * kUnit, 0});
    n->Find("bonus")->SetVisible(pipes[i].has_bonus && !pipes[i].bonus_taken);
  }
}

// ---------------------------------------------------------------- score

void FlappyGameManager::ShowScored(int change) {
  // A change of 0, sent for a passed gap, shows no pop-up but still publishes the score. For a
  // penalty, HideScore() first takes away a running gain so that the two don't show together.
  if (change < 0) {
    Cancel("hideScore");
    HideScore();
    ShowNegativeScore();
    After("hideScore", 0.8, [this] { HideScore(); });
    AnimateBG();
  } else if (change > 0) {
    Cancel("hideScore");
    scoreChange = change;
    After("hideScore", 0.3, [this] { HideScore(); });
  }
  if (!practice()) UpdateServerScore();
}

void FlappyGameManager::HideScore() {
  scoreChange = 0;
  w_.negativeScoreLabel->node().SetVisible(false);
}

void FlappyGameManager::ShowNegativeScore() {
  w_.negativeScoreLabel->text = std::to_string(kCrashPoints);
  w_.negativeScoreLabel->node().SetVisible(true);
}

void FlappyGameManager::AnimateBG() {
  if (auto* anim = w_.gameBackground->Get<StateMachine>()) anim->enabled = true;
  After("stopBG", 0.5, [this] { StopBGAnim(); });
}

void FlappyGameManager::StopBGAnim() {
  if (auto* anim = w_.gameBackground->Get<StateMachine>()) anim->enabled = false;
  if (auto* img = w_.gameBackground->Get<ImageView>()) img->color = Color::White();
}

void FlappyGameManager::UpdateServerScore() {
  auto& c = Context(app());
  // One write at a time: a call that finds one running sends nothing, the next call sends myScore
  // as it then is, and UpdateFinishScore() writes the final score without waiting.
  if (!scoreUpdated->load() || myIndex < 0 || !c.dbRef.Valid()) return;
  scoreUpdated->store(false);
  // The completion holds its own copy of the pointer and not this, so it never reaches into the
  // manager.
  auto flag = scoreUpdated;
  c.dbRef.Child(std::to_string(myIndex)).Child(fl::kScore).SetValue(myScore, [flag](const db::Error&) { flag->store(true); });
}

void FlappyGameManager::HandleScoreUpdate(const db::Error& e, const db::DataSnapshot& s) {
  Json v = s.Value();
  if (NoNews(e, v)) return;
  // The boards may arrive as a list or as an object keyed "0", "1"; both are read by index, and a
  // missing entry gives null.
  auto entry_of = [&v](size_t i) -> Json {
    if (v.is_array()) return i < v.size() ? v[i] : Json();
    if (v.is_object()) return v.value(std::to_string(i), Json());
    return Json();
  };
  if (!v.is_array() && !v.is_object()) return;
  for (size_t i = 0; i < scoreboardsList.size(); ++i) {
    if (static_cast<int>(i) == myIndex) continue;
    Json entry = entry_of(i);
    if (!entry.is_object()) continue;
    auto it = entry.find(std::string(fl::kScore));
    if (it == entry.end() || !it->is_number_integer()) continue;
    int score = it->get<int>();
    scoreboardsList[i]["s"] = score;
    opponentScore = score;
  }
}

// ---------------------------------------------------------------- the end

void FlappyGameManager::PerformGameOverOperations() {
  if (practice()) {
    showFinishView = true;
    w_.gameCompletionView->SetVisible(true);
    return;
  }
  UpdateFinishScore();
}

void FlappyGameManager::UpdateFinishScore() {
  auto& host = host::NativePluginManager::Instance(app());
  host.ShowLoader();
  auto& c = Context(app());
  // Score, final score and tap log go out in one write, so the final score is not sent apart from
  // the taps that produced it.
  Json board = {{std::string(fl::kScore), myScore}, {std::string(fl::kFinal), myScore}, {std::string(fl::kTaps), flight_->taps()}};
  auto done = [l = life(), this](const db::Error&) {
    // An error is treated like success: the loader has to go and showFinishView has to rise, or
    // the completion script would never start.
    l.Post([this] {
      scoreUpdated->store(true);
      host::NativePluginManager::Instance(app()).HideLoader();
      showFinishView = true;
      w_.gameCompletionView->SetVisible(true);
    });
  };
  if (myIndex < 0 || !c.dbRef.Valid()) return done(db::Error{});
  c.dbRef.Child(std::to_string(myIndex)).SetValue(board, done);
}

void FlappyGameManager::GameOver() { engine().SetTimeScale(0); }

void FlappyGameManager::BackToMenu() {
  // The listener on dbRef has to be removed while the reference is still there, so this comes
  // before the reset.
  OnEnded();
  Context(app()).dbRef = db::DatabaseReference();
  match::Context(app()).gameRoomId = "";
  engine().SwitchScene(kMainMenuScene);
}

}  // namespace kv::flappy
