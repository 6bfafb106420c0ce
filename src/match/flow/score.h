#pragma once
// The running score a user carries from match to match (the spin wheel spends it) and the
// score-rules view that explains its values.
//
// The running score itself is MatchContext::playerScore (the lobby's value, shown by the
// match screen's score label); the other score values live here, per App
// (app.State<ScoreValues>()), for the whole app run. Nothing is read back from the
// database: each change overwrites cash_users/<uid>/st with this run's totals.
#include <string>

#include "platform/engine/engine.h"

namespace kv::match::flow {

struct ScoreValues {
  double totalCaptured = 0;           // opponent tokens captured (counted ones only)
  double myTotalwins = 0;             // wins (a win adds 0)
  double selfCapturedScore = -5;      // one of the user's tokens is captured
  double opponentCapturedScore = 5;   // the user captures an opponent's token
  double captureCap = 10;             // captures per match that earn opponentCapturedScore
  double leaveGamePenalty = -5;       // walking out of a match
  double gameWinScore = 10;           // shown in the score-rules view only
};

// Shortest decimal form that reads back as the same number: -5, 12.5, 36, 4 (a float
// 3.3f gives "3.3", not its double expansion).
std::string ShortNumber(double v);
std::string ShortNumber(float v);

// A user id that can name a user node: non-empty and free of the characters a database
// path or key cannot hold ('/', '.', '#', '$', '[', ']') and of control characters.
bool IsSafeUserId(const std::string& uid);

// The score-rules view. When created it fills its labels from the App's ScoreValues (as
// they are at that moment): winScore "+10", selfCap "-5", opponentCap "+5",
// leavePenalty "-5" with the defaults. Its close button hides the view.
class ScoreInfoScript : public Controller {
 public:
  ScoreInfoScript(Label* winScore, Label* selfCap, Label* opponentCap, Label* leavePenalty, Button* closeButton)
      : winScore(winScore), selfCap(selfCap), opponentCap(opponentCap), leavePenalty(leavePenalty),
        closeButton(closeButton) {}
  void OnCreated() override;
  // closeButton: hides the view.
  void hide();

  Label* winScore;
  Label* selfCap;
  Label* opponentCap;
  Label* leavePenalty;
  Button* closeButton;
};

}  // namespace kv::match::flow
