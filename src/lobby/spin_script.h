#pragma once
// SpinScript: the spin wheel's screen, scene "Spin". The wheel's score is the one the
// server keeps for spins (cash_users/<uid>/sv/sc); a spin is asked for with a request
// record sp_rq/<key> = {c: a text this phone draws, h: the commitment it read at sv/sph},
// and the server answers with the prize, the score after and the spin as published
// (spin/wheel.h). The phone lays the slots out as published, turns the wheel onto the
// published slot, and checks the spin against the revealed seed before showing it: a
// spin that does not verify is reported ("the spin could not be verified"). A winner
// types a ten-digit number, stored under winners/<amount> for the payout.
//
// Per visit: idle -> asked -> answered -> wheel turning (15 s) -> 1 s -> result ->
// number -> submitted -> confirmation. `spinning` is never cleared: a second spin needs
// a new visit. Leaving loads "Main Menu".
//
// Threading: database events arrive on the main thread; write completions post through
// life().
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/db/database.h"
#include "platform/engine/engine.h"

namespace kv::lobby {

inline constexpr const char* kSpinScene = "Spin";

struct SpinWidgets {
  Node* wheel = nullptr;
  std::vector<Label*> spinLabelArray;  // 12, slot i at i x 30 degrees
  Button* spinButton = nullptr;
  Button* howToScoreButton = nullptr;
  Node* scoreInfoView = nullptr;
  Label* minScoreInfoLabel = nullptr;
  Label* mobNoLabel = nullptr;
  Label* winMessageLabel = nullptr;
  Label* errorLabel = nullptr;
  Node* winView = nullptr;
  Button* mobileNumberButton = nullptr;
  Button* submitButton = nullptr;
  Node* tryAgainView = nullptr;
  Node* confirmationView = nullptr;
  Button* backButton = nullptr;
};

SpinWidgets BuildSpinScene(Node& root);
// Registers "Spin" (nodes and SpinScript) with an engine.
void RegisterSpinScene(Engine& engine);

class SpinScript : public Controller {
 public:
  explicit SpinScript(SpinWidgets w) : w_(std::move(w)) {}
  void OnCreated() override;
  void OnFrame() override;

  void SpinWheel();
  void SpinWithAmount();
  void ShowResult();
  void openKeyboard();
  void SubmitMobAction();
  void showScoreInfoView();
  void hideScoreInfoView();
  void ExitSpinScene();

  double playerScore = 0;
  double scoreReqdToSpin = 100;
  std::vector<int> spinValueList;
  int payoutValue = 0;
  float anglePerItem = 30;
  int randomTime = 5;
  int itemNumber = -1;
  bool spinning = false, submit = false;
  bool verified = false;
  std::string mobileNumber;
  const SpinWidgets& widgets() const { return w_; }

 private:
  void ApplyScore();
  void LabelSlots();
  void Answered(const nlohmann::json& record);
  std::string Uid() const;

  SpinWidgets w_;
  std::string commitment_;
  std::vector<int> denominations_;
  db::DatabaseReference request_;
  db::ListenerHandle request_handle_ = 0;
  std::shared_ptr<Keyboard> keyboard_;
  int jitter_ = 0;
  bool turning_ = false;
  double turn_elapsed_ = 0, start_angle_ = 0, turn_angle_ = 0;
};

}  // namespace kv::lobby
