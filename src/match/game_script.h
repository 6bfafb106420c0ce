#pragma once
// GameScript: the controller of the "Ludo" scene. It reads the match context once when
// the screen is created, turns the board to the local seat, writes the local seat's rolls
// and moves to its seat node, replays the other seats' records strictly in counter order
// from the frame loop, walks the tokens (it is the screen's TokenWalk), runs the turn
// clock and drives the rules core (kv::ludo::Match), which decides every step count, turn
// and ranking. The token trigger scripts (TokenBlockNames) tell it which block each token
// stands on; DiceCollisionScript (DicePanelState) where the dice panel goes.
//
// Threading: everything runs on the App's main thread, except the completion of a dice
// chunk read (a worker task; see DiceSource, which locks the list) and the completions of
// the own writes, which only post to the main thread. Every callback that may outlive the
// screen (database events, those completions, picture loads) carries the controller's
// life() token and does nothing once the screen has ended.
//
// Match flow and scoring plug in by deriving from GameScript and overriding the hooks in
// the "match flow" section (ManagePlayerWin, ManageSelfTokenCaptured,
// ManageOpponantTokenCaptured, managePlayerLeavingUI, the start overlay and the frame-loop
// duties of the flow); register the subclass with RegisterLudoScene's factory.
#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "match/core/ludo.h"
#include "match/dice_collision_script.h"
#include "match/dice_source.h"
#include "match/ludo_scene.h"
#include "match/match_context.h"
#include "match/token_trigger_script.h"
#include "match/token_walk.h"
#include "platform/db/database.h"
#include "platform/engine/engine.h"

namespace kv::match {

using ludo::Colour;
using ludo::TokenId;

// What every App compares after each turn (the state at the end of each InitializeDice).
struct TurnSnapshot {
  ludo::ByToken<int> steps{};
  Colour playerTurn = Colour::None;
  ludo::ByColour<int> totalInHouse{};
  int rank = 0;
  ludo::ByColour<ludo::Overlay> overlays{};
  friend bool operator==(const TurnSnapshot&, const TurnSnapshot&) = default;
};
std::string Describe(const TurnSnapshot& s);

class GameScript : public Controller, public TokenWalk {
 public:
  explicit GameScript(LudoScene scene);

  void OnCreated() override;   // screen creation
  void OnFrame() override;  // the frame loop
  void OnEnded() override;

  // ---------------------------------------------------------------- dice (local seat)
  // Handler of the die button.
  void DiceRoll();
  // Fetches the next chunk of the local seat's dice list.
  TaskHandle ReadDR();
  // The pending finishing number (taken), or -1.
  int ImposeDiceNum();
  // Shows the roll in selectDiceNumAnimation for the colour in turn, then the evaluation
  // 0.7 s later (or the cancelled turn's next turn, after three sixes).
  void RollDiceAndPrepareForMovement();

  // ---------------------------------------------------------------- moves
  // Tap on a token button (the sixteen handlers below are names of this one).
  void TokenTapped(TokenId token);
  void redPlayerI_UI() { TokenTapped(ludo::MakeToken(Colour::Red, 1)); }
  void redPlayerII_UI() { TokenTapped(ludo::MakeToken(Colour::Red, 2)); }
  void redPlayerIII_UI() { TokenTapped(ludo::MakeToken(Colour::Red, 3)); }
  void redPlayerIV_UI() { TokenTapped(ludo::MakeToken(Colour::Red, 4)); }
  void greenPlayerI_UI() { TokenTapped(ludo::MakeToken(Colour::Green, 1)); }
  void greenPlayerII_UI() { TokenTapped(ludo::MakeToken(Colour::Green, 2)); }
  void greenPlayerIII_UI() { TokenTapped(ludo::MakeToken(Colour::Green, 3)); }
  void greenPlayerIV_UI() { TokenTapped(ludo::MakeToken(Colour::Green, 4)); }
  void yellowPlayerI_UI() { TokenTapped(ludo::MakeToken(Colour::Yellow, 1)); }
  void yellowPlayerII_UI() { TokenTapped(ludo::MakeToken(Colour::Yellow, 2)); }
  void yellowPlayerIII_UI() { TokenTapped(ludo::MakeToken(Colour::Yellow, 3)); }
  void yellowPlayerIV_UI() { TokenTapped(ludo::MakeToken(Colour::Yellow, 4)); }
  void bluePlayerI_UI() { TokenTapped(ludo::MakeToken(Colour::Blue, 1)); }
  void bluePlayerII_UI() { TokenTapped(ludo::MakeToken(Colour::Blue, 2)); }
  void bluePlayerIII_UI() { TokenTapped(ludo::MakeToken(Colour::Blue, 3)); }
  void bluePlayerIV_UI() { TokenTapped(ludo::MakeToken(Colour::Blue, 4)); }
  // The move operation of one token by selectDiceNumAnimation (the sixteen names below
  // are this one): step count, next turn, the walk.
  void MoveToken(TokenId token);
  void redPlayerI_UI_DB_Action() { MoveToken(ludo::MakeToken(Colour::Red, 1)); }
  void redPlayerII_UI_DB_Action() { MoveToken(ludo::MakeToken(Colour::Red, 2)); }
  void redPlayerIII_UI_DB_Action() { MoveToken(ludo::MakeToken(Colour::Red, 3)); }
  void redPlayerIV_UI_DB_Action() { MoveToken(ludo::MakeToken(Colour::Red, 4)); }
  void greenPlayerI_UI_DB_Action() { MoveToken(ludo::MakeToken(Colour::Green, 1)); }
  void greenPlayerII_UI_DB_Action() { MoveToken(ludo::MakeToken(Colour::Green, 2)); }
  void greenPlayerIII_UI_DB_Action() { MoveToken(ludo::MakeToken(Colour::Green, 3)); }
  void greenPlayerIV_UI_DB_Action() { MoveToken(ludo::MakeToken(Colour::Green, 4)); }
  void yellowPlayerI_UI_DB_Action() { MoveToken(ludo::MakeToken(Colour::Yellow, 1)); }
  void yellowPlayerII_UI_DB_Action() { MoveToken(ludo::MakeToken(Colour::Yellow, 2)); }
  void yellowPlayerIII_UI_DB_Action() { MoveToken(ludo::MakeToken(Colour::Yellow, 3)); }
  void yellowPlayerIV_UI_DB_Action() { MoveToken(ludo::MakeToken(Colour::Yellow, 4)); }
  void bluePlayerI_UI_DB_Action() { MoveToken(ludo::MakeToken(Colour::Blue, 1)); }
  void bluePlayerII_UI_DB_Action() { MoveToken(ludo::MakeToken(Colour::Blue, 2)); }
  void bluePlayerIII_UI_DB_Action() { MoveToken(ludo::MakeToken(Colour::Blue, 3)); }
  void bluePlayerIV_UI_DB_Action() { MoveToken(ludo::MakeToken(Colour::Blue, 4)); }
  // Replay of another seat's move record: token number playerNumber of the colour in turn.
  void movePlayer(int playerNumber);
  // Starts the capture walk of a token back to its home position.
  void animatePlayerDismissal(TokenId token, int fromSteps);
  // Writes the own move record for token number k.
  void SendPlayerMove(int player);

  // ---------------------------------------------------------------- turns
  void InitializeDice();
  void SetupUIForNextTurn();
  void PlayersNotInitialized();  // the roll evaluation, 0.7 s after the roll is shown
  void CancelTurn();             // after three sixes: InitializeDice 0.7 s later
  void TurnTimeLapsed();
  void SetNextTurnAfterTimeLapse();
  // Forced exit of the local seat to the lobby ("Main Menu").
  void ShowSelfTimerLapsedUI();
  // A seat has left the match (the departure list): appended to playersLeft once.
  void SeatLeft(Colour c);

  // ---------------------------------------------------------------- board helpers
  // Counts the tokens standing on block `currentPosition` and, with two or more, spreads
  // them over the block's stacking spots at scale 0.6.
  int NumberOfPlayersOnPosition(const std::string& currentPosition);
  // The nine stacking spots of a block (from its collider's bounds).
  std::array<Vec3, 9> getChildPositions(Node& column) const;
  // World positions of movement-list items steps-1 ... 0 of colour c.
  std::vector<Vec3> createPath(int steps, Colour c) const;

  // ---------------------------------------------------------------- state
  ludo::Match& match() { return *match_; }
  const ludo::Match& match() const { return *match_; }
  Colour localColour() const { return local_; }
  Colour playerTurn() const { return match_->state().playerTurn; }
  const LudoScene& scene() const { return scene_; }
  DiceSource& dice() { return *dice_; }
  const std::vector<TurnSnapshot>& turnHistory() const { return turn_history_; }
  TurnSnapshot Snapshot() const;
  Node* tokenNode(TokenId t) const { return scene_.tokens[t]; }
  // Each colour's screen elements after the board orientation.
  ImageView* winScreen(Colour c) const { return win_screen_[c]; }
  Label* nameLabel(Colour c) const { return name_label_[c]; }
  TextureView* photo(Colour c) const { return photo_[c]; }
  Node* memeCell(Colour c) const { return meme_cell_[c]; }
  // Where a token stood when the match screen was created (its home).
  Vec3 homePosition(TokenId t) const { return home_pos_[t]; }
  // Block names the trigger scripts reported that differed from the core's bookkeeping.
  int blockNameMismatches() const { return block_mismatches_; }
  // The own `dRl` / `mvt` maps and every map by colour (counter -> value).
  const ludo::RecordMap& diceRollMap(Colour c) const { return dice_roll_map_[c]; }
  const ludo::RecordMap& playerMovementMap(Colour c) const { return player_movement_map_[c]; }
  const ludo::RecordMap& diceArchiveMap(Colour c) const { return dice_archive_map_[c]; }

  // Fields named as the match engine names them.
  bool global_listenDiceRoll = false;
  bool global_listenPlayerMovement = false;
  bool shouldAnimateTimerImage = false;
  bool shouldChecksentMoveAndPerformInitDice = false;
  bool checkLeftPrecautionaryCalled = false;
  bool dismissalAnimation = false;  // a capture walk is running or queued
  bool reportingroot = false;
  float waitTime = 0;  // the turn limit from screen creation on
  ImageView* timeLapseImage = nullptr;
  // Set false when an own record is written, true when the write has completed.
  std::atomic<bool> diceSent{true};
  std::atomic<bool> moveSent{true};
  db::DatabaseReference actionRef;  // the own seat node
  db::DatabaseReference memeRef;    // spare reference, never filled here

  // The screen has put the local seat out or is returning to the lobby.
  bool HasLeft() const { return left_; }
  // No roll is being shown or evaluated, no token walks, no move waits for its records or
  // for the next turn: the board is at rest awaiting a roll or a move. A departure takes
  // effect only here; otherwise the step under way reaches the next turn by itself.
  bool BoardAtRest() const;
  // For the token trigger scripts.
  void PlaySoundPublic(const std::string& source) { PlaySound(source); }

  // Counts of the match-flow hooks reached (diagnostics; the hooks themselves are below).
  std::vector<Colour> winCalls;
  int selfCapturedCalls = 0;
  int opponentCapturedCalls = 0;

 protected:
  // ---------------------------------------------------------------- match flow hooks
  // The places where match start and presence, leaving, scoring and the result plug in.
  // The defaults do only what the turns need to go on; they are not the match flow.

  // A seat has brought its tokens home, or is the last one standing. Default: records the
  // call and logs it; no completion screen, no winner mark, no payout request.
  virtual void ManagePlayerWin(Colour colour);
  // One of the local seat's tokens was captured / a local token captured. Default: counts.
  virtual void ManageSelfTokenCaptured();
  virtual void ManageOpponantTokenCaptured();
  // The turn reached a seat that has left: hides its four tokens and shows its result
  // overlay with "Texture/left" (the whole of what a departed seat looks like on the board).
  virtual void managePlayerLeavingUI(Colour colour);
  // With shouldWaitForPlayers: the start overlay and the presence marks. Default: reads the
  // first dice chunk and starts the turn clock once it is there (no overlay, no marks).
  virtual void ShowGameStartOverlay();
  // Screen creation, step 3: listeners on s_lv, e and c. Default: none.
  virtual void RegisterMatchFlowListeners() {}
  // Screen creation, step 10: the meme listener of another seat. Default: none.
  virtual void ListenMemes(Colour) {}
  // Scheduled 3 s after screen creation. Default: nothing.
  virtual void HideLoaderCron() {}
  // Every 5 s after an own record's write completed. Default: nothing.
  virtual void CheckConnectivity() {}
  // Frame-loop duties of the flow, in their place in the loop. Defaults: nothing.
  virtual void ReportRoot() {}
  virtual void HandleBackKey() {}
  virtual void HandleKeyboard() {}
  virtual void UpdateConnectionDisplay() {}
  virtual void UpdateMemeScroll() {}
  virtual void UpdateChatPanel() {}
  // Sounds and analytics. Defaults: the scene's sound sources; an engine log line.
  virtual void PlaySound(const std::string& source);
  virtual void LogAnalyticsEvent(const std::string& name);

  MatchContext& ctx() const;

 private:
  void ScreenCreation();
  void OrientBoard();
  void ListenToSeat(Colour c);
  void HandleDiceRoll(Colour c, const db::Error& err, const db::DataSnapshot& snap);
  void HandleMovement(Colour c, const db::Error& err, const db::DataSnapshot& snap);
  void RestartConnectivityCheck();
  void RecordOwnRoll(int n, int face);
  void WriteImpH(int n);
  void ReportIntegrity(int n);
  void ApplyMoveOutcome(const ludo::MoveOutcome& out);
  void ApplyTurnStart(const ludo::TurnStart& ts);
  void ProcessEvents();
  void SyncBoardUI();
  void ApplyTurnUI();
  void ApplyHighlights(Colour c);
  // Copies the trigger scripts' block names into the rules' bookkeeping (counting
  // disagreements when asked: at the start of a turn, when no walk runs, they must agree).
  void SyncBlocksFromTriggers(bool countMismatches);
  // Before a rules step that may run the capture check: the block names, and the spreading
  // of the last mover's block (NumberOfPlayersOnPosition).
  void PrepareCaptureCheck(bool countMismatches);
  void StartNextDismissal();
  void WalkStep();
  void WaitForRecordsStep();
  bool ReplayStep();  // false: a seat was found gone, end this frame's loop
  void TurnClockStep();
  void RecordTurn();
  Vec3 BlockPosition(ludo::BlockId id) const;
  db::Json RecordJson(const ludo::RecordMap& map) const;

  // ---------------------------------------------------------------- return into a match
  // (game_script_resume.cpp) With resumeMatch in the context: rebuilds the board from the
  // room node read before the screen opened, by replaying every seat's records in counter
  // order with the rules core (no sounds, no walks), places the tokens, sets the turn's
  // state and its clock from the records' times, and fetches the own dice list as far as
  // the next own roll.
  void ResumeFromRoom();
  void PlaceTokensFromRules();
  void FetchDiceUpTo(int n);
  // The record of counter n of seat c: the seat's recent records, else those a catch-up
  // read fetched. A catch-up (the seat's whole `all` / `am`) is started when the recent
  // records have moved past n: records missed while the connection was down.
  const int* FindRoll(Colour c, int n);
  const int* FindMove(Colour c, int n);
  void CatchUp(Colour c, bool rolls);
  ludo::ByColour<ludo::RecordMap> catch_up_rolls_;
  ludo::ByColour<ludo::RecordMap> catch_up_moves_;
  ludo::ByColour<bool> catch_up_rolls_running_{};
  ludo::ByColour<bool> catch_up_moves_running_{};

  LudoScene scene_;
  std::unique_ptr<ludo::Match> match_;
  std::shared_ptr<DiceSource> dice_;
  Colour local_ = Colour::None;
  db::DatabaseReference game_play_;
  struct Listener {
    db::DatabaseReference ref;
    db::ListenerHandle handle;
  };
  std::vector<Listener> listeners_;
  ludo::ByColour<ludo::RecordMap> dice_roll_map_;
  ludo::ByColour<ludo::RecordMap> player_movement_map_;
  ludo::ByColour<ludo::RecordMap> dice_archive_map_;
  ludo::ByColour<ImageView*> win_screen_{};
  ludo::ByColour<Label*> name_label_{};
  ludo::ByColour<TextureView*> photo_{};
  ludo::ByColour<Node*> meme_cell_{};
  ludo::ByToken<Vec3> home_pos_{};
  struct Dismissal {
    TokenId token;
    int fromSteps;
  };
  std::deque<Dismissal> dismissals_;  // capture walks waiting for the running walk to end
  bool left_ = false;
  bool final_logged_ = false;
  std::vector<TurnSnapshot> turn_history_;
  int block_mismatches_ = 0;
};

}  // namespace kv::match
