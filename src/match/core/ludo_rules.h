#pragma once
// The Ludo rules core: one match's logical state and the operations every phone runs
// in the same order (show a roll, evaluate it, apply a move, start the next turn),
// with no time, no engine and no database. The match screen calls these steps at the
// moments its frame loop and timed calls reach them (the 0.7 s evaluation, the walk,
// the 0.15 s wait); the simulator and the server-side replay call them back to back.
//
// Every step appends what the screen has to show or hand on (sounds, overlays,
// captures, departures, wins) to an event list, in the order the rules produce them.
//
// Driving one turn (phase in brackets):
//   [AwaitRoll]  local seat: DiceRoll(local, allDice) -> write the records -> ShowRoll(face);
//                another seat: ShowRoll(face of its next roll record).
//   [RollShown]  0.7 s later: EvaluateRoll() when ShowRoll returned false; after three
//                sixes (true) InitializeDice() instead. An evaluation with nothing to move
//                passes the turn and runs InitializeDice() itself (Evaluation::passed).
//   [AwaitMove]  ApplyMove(k) for the tapped token / the replayed move record (it raises the
//                colour's move counter; read moveCounter first to key the own record).
//   [Moved]      after the walk and the stored records (+0.15 s): InitializeDice().
//   [CaptureWalk] InitializeDice() started a capture walk: SetupUIForNextTurn() at its end.
//   Departures: SeatLeft(c) as the departure list arrives, InitializeDice() when the seat in
//   turn has gone. Roll() and Move() chain the steps with no time between them.
// The core keeps its own copy of each token's block (what the token triggers report on a
// board built from Board::Standard()); captures and stacking use it.
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "match/core/ludo_arrays.h"
#include "match/core/ludo_board.h"
#include "match/core/ludo_types.h"

namespace kv::ludo {

// Offset of the masked finishing number: `finishImposeNumber` holds face + offset; the
// bare offset means "none pending".
inline constexpr int kFinishImposeOffset = 0x3A5C;
// Key of the shadow copy the dice-value integrity check compares against.
inline constexpr int kFinishImposeCheckKey = 0x5F3759;
// `minTurnsForFinishImpose`.
inline constexpr int kMinTurnsForFinishImpose = 2;

// Where a match stands between steps (the core's own bookkeeping; the screen may ignore it).
enum class Phase : uint8_t {
  AwaitRoll,    // the seat in turn may roll (local die ready / waiting for its roll record)
  RollShown,    // a roll was shown; EvaluateRoll (or InitializeDice after a cancelled turn) is next
  AwaitMove,    // the roll was evaluated and some token is selectable
  Moved,        // a move was applied; InitializeDice is next (after the walk and the records)
  CaptureWalk,  // InitializeDice started a capture walk; SetupUIForNextTurn is next
  Decided,      // `playerTurn` is "NONE", or ManagePlayerWin ended InitializeDice
};

struct Overlay {
  bool shown = false;
  Picture picture = Picture::Unset;
  friend bool operator==(const Overlay&, const Overlay&) = default;
};

// All logical state of a match. Fields carry the names the match engine uses; the
// per-colour values are ByColour, the per-token values ByToken. Plain data: tests and the
// screen may read it freely; writing it directly is for setting up positions in tests.
struct MatchState {
  int howManyPlayers = 4;  // 2, 3 or 4
  int tokenReqToWin = 4;   // T, 1..4

  // `redPlayerI_Steps` ... `yellowPlayerIV_Steps`: 0 base, 1..N-1 on block s-1, N finished.
  ByToken<int> steps{};
  // Each token's trigger value (`redPlayerI_ColName` ...): the last block it entered,
  // kNoBlock ("none") before its first. A captured token keeps its entry square's block.
  ByToken<BlockId> blockOf{};
  // `totalRedInHouse` ... by colour: tokens finished; only rises.
  ByColour<int> totalInHouse{};

  Colour playerTurn = Colour::Red;
  ColourList turnArray;
  ColourList playersLeft;
  ColourList remainingPlayers;
  int rank = 0;
  ByColour<int> cancelledTurnMap{};
  // `turn_diceCountDict`: counter of the colour's next roll (own) / next roll to replay.
  ByColour<int> rollCounter{1, 1, 1, 1};
  // `turn_movementCountDict`: likewise for moves.
  ByColour<int> moveCounter{1, 1, 1, 1};
  // The newest three faces each colour has shown: recentFaces[c][q % 3] is roll q's face.
  ByColour<std::array<uint8_t, 3>> recentFaces{};

  int selectDiceNumAnimation = 0;  // face of the roll being shown; 0 between turns
  // Highlights shown (selectable tokens) of the colour in turn after its evaluation.
  ByToken<bool> selectable{};
  // Token buttons disabled for good (finished tokens).
  ByToken<bool> buttonDisabled{};
  ByColour<bool> tokensHidden{};  // seat marked gone

  TokenId currentPlayerName = kNoToken;              // last mover ("none" at start)
  BlockId currentPlayer = kNoBlock;                  // its landing block, read by InitializeDice
  TokenId currentPlayerCausingDismissal = kNoToken;  // last capturer

  ByColour<Overlay> overlay{};

  // Finishing-number rule, per colour; only colours whose `finishRule` is on use it (on a
  // phone: the local seat; in a simulation: every seat, each being local on its phone).
  ByColour<bool> finishRule{};
  ByColour<int> finishImposeNumber{};  // masked; kFinishImposeOffset = none
  ByColour<int> finishImposeShadow{};  // finishImposeNumber ^ kFinishImposeCheckKey
  ByColour<int> finishImposeCount{};
  ByColour<bool> integrityLock{};     // die locked for the rest of the match

  Phase phase = Phase::AwaitRoll;
};

struct MatchConfig {
  int howManyPlayers = 4;
  int tokenReqToWin = 4;
  ByColour<bool> finishRule{};  // see MatchState::finishRule
};

enum class EventKind : uint8_t {
  WinSound,      // play the sound manager's win sound
  PlayerWin,     // ManagePlayerWin(colour)
  Ranked,        // colour ranked with rank index `value` (0 = first); overlay picture now `picture`
  OverlayShown,  // colour's overlay shown with `picture`
  Capture,       // `token` captured by `by` (its capture walk starts from step count `value`; now 0)
  SeatGone,      // managePlayerLeavingUI(colour): its tokens hidden, overlay "Texture/left" shown
  TurnPassed,    // nothing could move: the turn passed from `colour` at once
  TurnCancelled, // third six in a row of `colour` (roll counter `value`): CancelTurn
};

struct Event {
  EventKind kind{};
  Colour colour = Colour::None;
  Picture picture = Picture::Unset;
  TokenId token = kNoToken;
  TokenId by = kNoToken;
  int value = 0;
  friend bool operator==(const Event&, const Event&) = default;
};

// Result of InitializeDice.
struct TurnStart {
  bool captureWalk = false;  // a capture walk runs: call SetupUIForNextTurn when it ends
  bool matchOver = false;    // ManagePlayerWin ended it (departures), no turn set up
  bool setUp = false;        // SetupUIForNextTurn ran
};

// Result of the move operation.
struct MoveOutcome {
  enum class Kind : uint8_t {
    Ignored,    // token number not 1..4, or no colour in turn
    Moved,      // walked `walk` blocks; step count `fromSteps` -> `toSteps`
    Finished,   // walked exactly onto the finish cell
    NoEffect,   // the move operation changed nothing (token at base without a six, ...)
    PassedTurn, // could not move; the other tokens at base and no six: turn passed, InitializeDice ran
  };
  Kind kind = Kind::Ignored;
  TokenId token = kNoToken;
  int fromSteps = 0;
  int toSteps = 0;
  // The walk: the movement-list items walkFrom .. walkFrom + walkCount - 1 of the token's colour.
  int walkFrom = 0;
  int walkCount = 0;
  TurnStart next;  // for PassedTurn
};

// Result of the roll evaluation.
struct Evaluation {
  TokenMask selectable = 0;  // tokens of the colour that may move
  bool passed = false;       // none selectable: turn passed and InitializeDice ran
  bool armedFinishNumber = false;
  TurnStart next;            // when passed
};

// Decision of the local die tap (`DiceRoll`, steps 1-6); the caller writes the records.
struct LocalRoll {
  enum class Kind : uint8_t {
    NotAllowed,       // not the local seat's turn, a capture walk runs, or the die is locked
    IntegrityFailed,  // the finishing number failed its check: die locked for the match
    NeedFetch,        // the dice list holds n faces or fewer: fetch, no roll (an imposed face is spent)
    BadFace,          // the list's item n is not a face 1-6: no roll (log it; the die stays ready)
    Rolled,           // face chosen; record it (dRl, all/n), then ShowRoll(face)
  };
  Kind kind = Kind::NotAllowed;
  int n = 0;              // the roll counter used
  int face = 0;
  bool imposed = false;   // a finishing number: write impH/<flag>/<ImpHash(uid, n)> := 1
  bool fetchAfter = false;  // n is a multiple of 12: start a fetch
};

class Match {
 public:
  explicit Match(const MatchConfig& config, const Board& board = Board::Standard());

  const Board& board() const { return *board_; }
  const MatchState& state() const { return s_; }
  MatchState& state() { return s_; }

  // Events appended since the last ClearEvents.
  std::span<const Event> events() const { return events_; }
  void ClearEvents() { events_.clear(); }

  // N for a colour and the step count of a token.
  int N(Colour c) const { return board_->length(c); }
  int steps(TokenId t) const { return s_.steps[t]; }
  // Block name of a token as its trigger holds it ("none" before the first block).
  std::string_view blockName(TokenId t) const { return board_->name(s_.blockOf[t]); }

  // ---- Dice ---------------------------------------------------------------------------
  // `DiceRoll` for seat `local`, steps 1 and 3-6, with the seat's dice list as fetched
  // (`allDice`, index n is the n-th roll). `captureWalkRunning` is the screen's
  // `dismissalAnimation`. Spends a pending finishing number even when it then needs a fetch.
  LocalRoll DiceRoll(Colour local, std::span<const int> allDice, bool captureWalkRunning = false);
  // `ImposeDiceNum`: the pending finishing number of `c` (cleared, count reset), or -1.
  int ImposeDiceNum(Colour c);
  // The pending finishing number of `c` without taking it, or -1.
  int PendingFinishNumber(Colour c) const;
  // Stores a pending finishing number (masked, with its shadow copy).
  void SetFinishNumber(Colour c, int face);

  // `RollDiceAndPrepareForMovement` step 1 and 4 for the colour in turn with `face`:
  // sets `selectDiceNumAnimation`, raises the roll counter, applies the three-sixes rule.
  // Returns true when the turn is cancelled (call InitializeDice after 0.7 s), false when
  // the roll is to be evaluated (call EvaluateRoll after 0.7 s). Does nothing with "NONE".
  bool ShowRoll(int face);
  // `PlayersNotInitialized` after the 0.7 s: selectable tokens, the finishing-number rule,
  // and the immediate pass when nothing may move.
  Evaluation EvaluateRoll();

  // ---- Moves --------------------------------------------------------------------------
  // Tap on / replayed record of token number k (1..4) of the colour in turn: raises that
  // colour's move counter (as SendPlayerMove / the replay do), then runs the move operation.
  MoveOutcome ApplyMove(int tokenNumber);
  // The move operation of one token (`redPlayerI_UI_DB_Action` ...) by `selectDiceNumAnimation`.
  MoveOutcome MoveOperation(TokenId t);

  // ---- Turns --------------------------------------------------------------------------
  // `InitializeDice`: finish ranking, capture check, departed seats, then SetupUIForNextTurn
  // unless a capture walk started.
  TurnStart InitializeDice();
  // `SetupUIForNextTurn`: resets the face and the highlights for the seat in turn.
  void SetupUIForNextTurn();
  // A seat has left (the departure list): appended to `playersLeft` once and removed
  // from `remainingPlayers`.
  void SeatLeft(Colour c);

  // Convenience for simulation and replay: ShowRoll, then EvaluateRoll or (cancelled)
  // InitializeDice; a capture walk's set-up is done at once.
  void Roll(int face);
  // ApplyMove, then (for a walked move) InitializeDice, with capture walks set up at once.
  MoveOutcome Move(int tokenNumber);

  // ---- Queries ------------------------------------------------------------------------
  // `NumberOfPlayersOnPosition` without the spreading: the tokens whose block equals
  // `block`, in StackingOrder(); returns their number. `out` (optional) receives them.
  // The screen spreads them when two or more match and `block` is not kNoBlock.
  int NumberOfPlayersOnPosition(BlockId block, std::array<TokenId, kTokenCount>* out = nullptr) const;
  // A colour has finished (>= T tokens home) / is full (4 home).
  bool HasFinished(Colour c) const;
  bool IsFull(Colour c) const;
  // Selectable tokens of the colour in turn (after EvaluateRoll) as a mask.
  TokenMask SelectableMask() const;
  // The tokens of c that a face f would make selectable (the evaluation's rule, no side effects).
  TokenMask MovableFor(Colour c, int face) const;
  bool Decided() const { return s_.phase == Phase::Decided; }

 private:
  void Emit(EventKind kind, Colour c, Picture p = Picture::Unset, TokenId token = kNoToken,
            TokenId by = kNoToken, int value = 0);
  void RankColour(Colour x);
  void ShowOverlay(Colour x);
  void FinishRanking();
  bool CaptureCheck();
  void MarkGone(Colour c);
  Colour Successor(Colour c) const;

  const Board* board_;
  MatchState s_;
  std::vector<Event> events_;
};

// The stacking spot index of the i-th token collected by NumberOfPlayersOnPosition.
inline constexpr int StackSpotIndex(int i) { return i % 9; }

}  // namespace kv::ludo
