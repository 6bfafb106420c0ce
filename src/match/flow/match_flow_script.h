#pragma once
// MatchFlowScript: the "Ludo" screen's controller with the match flow around the turns.
// It derives from GameScript (board, dice, moves, turns, clock, records and replay) and
// fills its hooks:
//
//  * start and presence: the start overlay, the presence mark j/<colour> once the first
//    dice chunk is in, and the overlay hidden (turn clock started) once every seat has
//    marked its presence;
//  * the loader guard every 3 s, the connection display each frame (the HTTP helper's
//    probe result and the engine's reachability), the connectivity check every 5 s;
//  * background and return: the time away, in whole seconds (truncated), comes off the
//    own turn's clock, or leaves the match when it has run out;
//  * leaving: leave button, back key, confirmation, the leave announcement lv/<key> and
//    the completion screen's buttons; the cancel flag e and the departure list s_lv that
//    the server functions keep (a departed seat's turn passes on; the last seat standing
//    wins);
//  * scoring: the running score and its record cash_users/<uid>/st, capture scores up to
//    the capture cap, the leave penalty;
//  * the dice check: the room's commitment dh as first seen, and once the server reveals
//    the seed dk, the own dice list recomputed from it (match/flow/dice_check.h), the
//    verdict logged and shown on the completion screen;
//  * the result: ManagePlayerWin (completion 1.5 s later on every screen; for the own
//    seat, once: the win view, the winner mark `win`, the pot, fee and net labels and the
//    wallet's WinTransaction), sharing a screenshot "shared img.png", rating, reporting;
//  * sounds through SoundManagerScript's class-wide sources, analytics through the App's
//    analytics service.
//
// Database events and continuations only store or hand over to the main thread; the
// frame loop and the handlers below run on the main thread. Callbacks that may outlive the
// screen carry the controller's life() token, as GameScript's do.
//
// Registering it as the "Ludo" scene's controller (the lobby and the demo):
//   kv::match::flow::RegisterLudoSceneWithFlow(app.engine());
// or, with a factory of one's own, kv::match::flow::MakeMatchFlowFactory().
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "match/flow/match_flow_views.h"
#include "match/flow/score.h"
#include "match/flow/sound_manager_script.h"
#include "match/game_script.h"
#include "platform/http/api_controller.h"

namespace kv::match::flow {

// File name of the shared screenshot in the App's temporary folder.
inline constexpr const char* kSharedImageName = "shared img.png";
inline constexpr const char* kLeftPicture = "Texture/left";

class MatchFlowScript : public GameScript {
 public:
  MatchFlowScript(LudoScene scene, MatchFlowViews views);

  void OnCreated() override;
  void OnFrame() override;
  void OnEnded() override;
  // Background (true) and return (false).
  void OnBackground(bool paused) override;

  // ---------------------------------------------------------------- start and presence
  void HandlePlayersJoined(const db::Error& err, const db::DataSnapshot& snap);
  void HideGameStartOverlay();
  void HideOnlineView();

  // ---------------------------------------------------------------- leaving
  void ExitMethod();
  void noMethod();
  void yesMethod();
  void yesGameCompleted();
  void noGameCompleted();
  void HandleExitGame(const db::Error& err, const db::DataSnapshot& snap);
  void HandlePlayersLeaving(const db::Error& err, const db::DataSnapshot& snap);
  void HandleDiceCommitment(const db::Error& err, const db::DataSnapshot& snap);
  void HandleDiceSeed(const db::Error& err, const db::DataSnapshot& snap);
  // Frame loop: once the seed is in, the own dice list against it (once per screen).
  void CheckDice();

  // ---------------------------------------------------------------- scoring and result
  void UpdateScoreWithValue(double scoreChange, double winChange, double captureChange);
  void ManageGameleavingScore();
  void updateWinBalance();
  void GameCompletedRoutine();
  void shareWin();
  void RateNowAction();
  void RateLaterAction();
  void reportUser();
  void ReportAction();
  void ShowScoreInfo();

  // ---------------------------------------------------------------- chat panel slide
  // Starts the slide of the chat panel between its two markers.
  void SlideChatPanel(Node* from, Node* to);
  bool ChatPanelOpen() const;

  // ---------------------------------------------------------------- state
  const MatchFlowViews& views() const { return views_; }
  bool GameCompletedShown() const;
  // Path of the last screenshot written ("" before the first).
  const std::string& sharedImagePath() const { return shared_image_path_; }
  // Screenshots written and shares opened (diagnostics and tests).
  int sharesOpened() const { return shares_opened_; }

  // Fields named as the match flow names them.
  bool leaving = false;
  bool leavetapped = false;
  bool canLeave = false;
  bool hasWon = false;
  bool isPausedPrevState = false;
  int64_t backgroundTimeStamp = 0;
  int64_t foregroundTimeStamp = 0;
  int64_t millisSpentInBG = 0;
  float gameCaptureCount = 0;
  int winningAmount = 0;
  db::DatabaseReference leaveRef;  // s_lv
  db::DatabaseReference exitRef;   // e
  db::DatabaseReference joinRef;   // j
  db::DatabaseReference diceCommitmentRef;  // the room node's dh
  db::DatabaseReference diceSeedRef;        // the room node's dk
  // The own dice checked against the revealed seed (diceCheckLabel shows the text).
  bool diceChecked = false;
  bool diceVerified = false;
  std::string diceCheckText;
  // The running chat-panel slide.
  Vec3 chatFromPos{};
  Vec3 chatToPos{};
  float chatAnimCounter = 0;
  bool animateChatBox = false;

 protected:
  void ManagePlayerWin(Colour colour) override;
  void ManageSelfTokenCaptured() override;
  void ManageOpponantTokenCaptured() override;
  void ShowGameStartOverlay() override;
  void RegisterMatchFlowListeners() override;
  void HideLoaderCron() override;
  void CheckConnectivity() override;
  void HandleBackKey() override;
  void UpdateConnectionDisplay() override;
  void UpdateChatPanel() override;
  void PlaySound(const std::string& source) override;
  void LogAnalyticsEvent(const std::string& name) override;

 private:
  using Handler = void (MatchFlowScript::*)(const db::Error&, const db::DataSnapshot&);
  db::ListenerHandle StartListening(const db::DatabaseReference& ref, Handler handler);
  void StopListening(db::DatabaseReference& ref, db::ListenerHandle& handle);
  // The screen goes back to the lobby: gameRoomId := "" when clearRoom, "Main Menu" loaded.
  void ReturnToLobby(bool clearRoom);
  void ForgetRefs();
  void TakeSSAndShare();
  http::APIController* Api() const;
  db::DatabaseReference UserNode() const;

  MatchFlowViews views_;
  db::ListenerHandle join_handle_ = 0, leave_handle_ = 0, exit_handle_ = 0;
  db::ListenerHandle dice_commitment_handle_ = 0, dice_seed_handle_ = 0;
  std::string dice_commitment_, dice_seed_;  // the first dh seen; dk once revealed
  bool dice_commitment_changed_ = false;
  bool returning_ = false;
  bool completed_ = false;  // the completion screen has been shown
  bool completion_started_ = false;
  std::string shared_image_path_;
  int shares_opened_ = 0;
};

// Builds the match flow's views on a freshly built Ludo scene and creates the controller.
GameScript& CreateMatchFlowScript(Engine& engine, Node& host, const LudoScene& scene);
// The factory for RegisterLudoScene.
GameScriptFactory MakeMatchFlowFactory();
// RegisterLudoScene(engine, MakeMatchFlowFactory()).
void RegisterLudoSceneWithFlow(Engine& engine);

}  // namespace kv::match::flow
