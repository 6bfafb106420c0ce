#pragma once
// FlappyCompletionScript: the duel's result screen, inside the match's gameCompletionView.
// When the match controller says the match is over it reports the final score (r/<uid>)
// and waits for the result the server functions write (w); after 90 seconds of waiting it
// asks them once to decide now (f = 1). Then it shows a win (the pot, the processing fee
// and the net amount), a loss or a draw. A practice match shows a win of 0 at once.
//
// Threading: the frame upkeep, the result event and the display on the main thread; the
// report's and the flag's completions do nothing.
#include <string>

#include "platform/db/database.h"
#include "platform/engine/engine.h"

namespace kv::flappy {

class FlappyGameManager;

struct CompletionWidgets {
  Node* winView = nullptr;
  Node* waitView = nullptr;
  Node* lossView = nullptr;
  ImageView* timerImage = nullptr;
  Label* selfScoreLabel = nullptr;
  Label* opponentScoreLabel = nullptr;
  Label* opponentNameHeadingLabel = nullptr;
  Label* statusHeadingLabel = nullptr;
  Label* statusSubHeadingLabel = nullptr;
  Label* winAmountLabel = nullptr;
  Label* taxinfoLabel = nullptr;
  Button* backButton = nullptr;
};

class FlappyCompletionScript : public Controller {
 public:
  FlappyCompletionScript(FlappyGameManager& manager, CompletionWidgets w) : gameManager(manager), w_(w) {}

  void OnCreated() override;
  void OnFrame() override;
  void OnEnded() override;

  void ShowWaitingView();
  void GetFinishStatus();
  void ForceGameResult();
  void HandleGameResult(const db::Error& e, const db::DataSnapshot& s);
  // 1 win, 0 loss, 2 draw.
  void ShowResult(int status);

  bool visible = false;
  bool showTimer = false;
  bool resultForced = false;
  float totalTimerSeconds = 90;
  float remainingTime = 90;
  FlappyGameManager& gameManager;
  const CompletionWidgets& widgets() const { return w_; }

 private:
  db::DatabaseReference Room() const;
  CompletionWidgets w_;
  db::DatabaseReference result_ref_;
  db::ListenerHandle result_handle_ = 0;
};

// A number in the shortest general decimal form (2, 1.8, 0.25).
std::string ShortNumber(double v);

}  // namespace kv::flappy
