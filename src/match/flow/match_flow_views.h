#pragma once
// The views of the match flow on the "Ludo" screen, built in code on top of the board:
// the start overlay, the leave confirmation, the report view, the completion screen with
// the win view, the rating pop-up, the reachability and back-online views, the chat panel
// with its two markers, the control panel (leave, report and score-rules buttons), the
// score-rules view and the sound object.
//
// Units as in the Ludo scene: pixels of a 1080 x 1920 portrait screen, origin at the
// bottom left. Every view starts hidden except the control panel and the chat panel
// (standing at its hidden marker).
#include "match/ludo_scene.h"
#include "platform/engine/engine.h"

namespace kv::match::flow {

class ScoreInfoScript;
class SoundManagerScript;

struct MatchFlowViews {
  Node* gameStartOverlay = nullptr;
  Label* gameStartLabel = nullptr;

  Node* confirmScreen = nullptr;
  Button* confirmYesButton = nullptr;  // yesMethod
  Button* confirmNoButton = nullptr;   // noMethod

  Node* reportScreen = nullptr;
  Button* reportConfirmButton = nullptr;  // ReportAction
  Button* reportCancelButton = nullptr;   // noMethod

  Node* gameCompletedScreen = nullptr;
  Button* yesGameCompletedButton = nullptr;
  Button* noGameCompletedButton = nullptr;
  Button* shareButton = nullptr;        // shareWin
  Button* rateButton = nullptr;         // shows ratePopup
  Button* completedReportButton = nullptr;  // reportUser
  Label* diceCheckLabel = nullptr;  // the phone's own check of its dice, once the seed is revealed

  Node* winView = nullptr;
  Label* winningAmountLabel = nullptr;
  Label* processingFeeLabel = nullptr;

  Node* ratePopup = nullptr;
  Button* rateNowButton = nullptr;
  Button* rateLaterButton = nullptr;

  Node* reachabilityView = nullptr;
  Node* backOnlineView = nullptr;

  Node* chatPanel = nullptr;
  Node* chatBoxVisiblePos = nullptr;
  Node* chatBoxHiddenPos = nullptr;

  Node* controlPanel = nullptr;
  Button* leaveButton = nullptr;      // ExitMethod
  Button* reportButton = nullptr;     // reportUser
  Button* scoreInfoButton = nullptr;  // shows the score-rules view

  Node* scoreInfoView = nullptr;
  ScoreInfoScript* scoreInfo = nullptr;

  SoundManagerScript* sounds = nullptr;
};

// Builds the views under root and the sound manager on the scene's "SoundManager" object.
MatchFlowViews BuildMatchFlowViews(Engine& engine, Node& root, const LudoScene& scene);

}  // namespace kv::match::flow
