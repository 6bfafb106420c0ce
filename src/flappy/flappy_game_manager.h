#pragma once
// FlappyGameManager: the controller of the "Flappy" scene. It waits for both players
// (each marks j/<uid> in the room node), runs the countdowns, steps the flight of the
// rules core (flappy/core) while playing - the bird, the pipes, the scoring zones, the
// crash penalty - keeps and publishes the own score (g_p/<position>/s), shows the
// opponent's, and at the end of play writes the final scoreboard with the tap log the
// server replays ({s, f, t}); the result screen (FlappyCompletionScript) takes over.
// A practice match runs the same screen with no database traffic.
//
// The clock counts play time of the core, in whole seconds: gameDuration down to 0, so a
// match has gameDuration + 1 seconds of play; countdowns are not play time. A tap is
// taken only while playing (tapArea's button, or Tap()).
//
// Threading: everything on the main thread, except the completion of a score write,
// which sets scoreUpdated (atomic) from a worker; the other completions post through life().
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "flappy/core/flappy_flight.h"
#include "flappy/flappy_context.h"
#include "platform/db/database.h"
#include "platform/engine/engine.h"

namespace kv::flappy {

struct FlappyWidgets {
  Label* myScoreLabel = nullptr;
  Label* startLabel = nullptr;
  Label* negativeScoreLabel = nullptr;
  Label* timerLabel = nullptr;
  Label* opponentScoreLabel = nullptr;
  Label* opponentNameLabel = nullptr;
  Label* scoreText = nullptr;  // the pop-up near the bird
  Node* gameBackground = nullptr;
  Node* ground = nullptr;
  Node* gameStartOverlay = nullptr;
  Node* gameCompletionView = nullptr;
  Node* bird = nullptr;
  Node* pipes = nullptr;  // parent of the pipe nodes
  Button* tapArea = nullptr;
};

class FlappyGameManager : public Controller {
 public:
  FlappyGameManager(FlappyWidgets w, FlightSettings settings = {}) : w_(w), settings_(settings) {}

  void OnCreated() override;
  void OnFrame() override;
  void OnEnded() override;

  void PerformGameSetup();
  void ShowGameStartOverlay();
  void HandlePlayersJoined(const db::Error& e, const db::DataSnapshot& s);
  void HideGameStartOverlay();
  void StartNextRoundTimer();
  void UpdateStartLabel();
  void ShowScored(int change);
  void HideScore();
  void ShowNegativeScore();
  void AnimateBG();
  void StopBGAnim();
  void UpdateServerScore();
  void HandleScoreUpdate(const db::Error& e, const db::DataSnapshot& s);
  void PerformGameOverOperations();
  void UpdateFinishScore();
  void GameOver();
  void BackToMenu();
  // A tap on the screen: lifts the bird while playing; does nothing otherwise.
  void Tap();

  // ---- fields named as the duel names them
  int myScore = 0;
  int opponentScore = 0;
  int startTimer = 3;
  int gameDuration = 60;
  int round = 1, maxRounds = 2;
  int scoreChange = 0;
  int myIndex = -1;
  int opponentIndex = 0;
  std::vector<std::map<std::string, int>> scoreboardsList;
  std::shared_ptr<std::atomic<bool>> scoreUpdated = std::make_shared<std::atomic<bool>>(true);
  bool showFinishView = false;
  double initialBirdPos = 0;
  float groundSpeed = 0;  // the ground's animator speed

  GameState state() const;
  const Flight& flight() const { return *flight_; }
  const FlappyWidgets& widgets() const { return w_; }
  bool practice() const;
  std::string Uid() const;
  // The room node's path (pvtRoomRef/gameRoomId).
  std::string RoomPath() const;

 private:
  void SetState(GameState s);
  void StepFlight(double dt);
  void Crash();
  void ResetBirdPos();
  void DrawField();
  db::DatabaseReference Root() const;

  FlappyWidgets w_;
  FlightSettings settings_;
  std::unique_ptr<Flight> flight_;
  double pending_ = 0;  // play time not yet stepped
  bool bird_frozen_at_crash_ = false;
  double crash_y_ = 0;
  bool over_ = false;
  db::DatabaseReference joined_ref_;
  db::ListenerHandle scores_handle_ = 0, joined_handle_ = 0;
  std::vector<Node*> pipe_nodes_;
};

}  // namespace kv::flappy
