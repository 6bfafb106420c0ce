/*
 * Runs a match as a state machine over s_, with phase naming the step that is due. ShowRoll stores
 * the face, EvaluateRoll turns it into selectable tokens, and MoveOperation changes the step count
 * and block of one token and already hands the turn on. InitializeDice then settles the result: it
 * ranks finishers, sends captured tokens home, which gives the turn back to the capturer, and
 * passes over departed seats. The move and the capture check are linked through currentPlayerName,
 * and the steps leave their visible results in events_ in the order they occur.
 */
#include "match/core/ludo_rules.h"

#include <algorithm>

namespace kv::ludo {

namespace {
using namespace letters;
}  // namespace

Match::Match(const MatchConfig& config, const Board& board) : board_(&board) {
  s_.howManyPlayers = std::clamp(config.howManyPlayers, 2, 4);
  s_.tokenReqToWin = std::clamp(config.tokenReqToWin, 1, 4);
  s_.blockOf.fill(kNoBlock);
  s_.turnArray = TurnArray(s_.howManyPlayers);
  s_.remainingPlayers = s_.turnArray;
  s_.playerTurn = FirstInTurn(s_.howManyPlayers);
  ColourList inPlay = SeatsInPlay(s_.howManyPlayers);
  for (Colour c : kSeatColours) {
    // The masked number and its shadow must agree from the start, or the first DiceRoll of a seat
    // with the finishing rule would lock its die.
    s_.finishImposeNumber[c] = kFinishImposeOffset;
    s_.finishImposeShadow[c] = kFinishImposeOffset ^ kFinishImposeCheckKey;
    s_.finishRule[c] = config.finishRule[c] && inPlay.contains(c);
    s_.tokensHidden[c] = !inPlay.contains(c);
  }
  events_.reserve(16);
}

void Match::Emit(EventKind kind, Colour c, Picture p, TokenId token, TokenId by, int value) {
  events_.push_back(Event{kind, c, p, token, by, value});
}

bool Match::HasFinished(Colour c) const {
  // With tokenReqToWin = 2 a seat has finished at two tokens home but is full only at four.
  // FinishRanking depends on this difference.
  return IsSeatColour(c) && s_.totalInHouse[c] >= s_.tokenReqToWin;
}

bool Match::IsFull(Colour c) const { return IsSeatColour(c) && s_.totalInHouse[c] > 3; }

TokenMask Match::SelectableMask() const {
  Colour c = s_.playerTurn;
  if (!IsSeatColour(c)) return 0;
  TokenMask m = 0;
  // Token k is bit k - 1, so tokens 1 and 3 give binary 0101, which is 5.
  for (int k = 1; k <= 4; ++k)
    if (s_.selectable[MakeToken(c, k)]) m |= static_cast<TokenMask>(1u << (k - 1));
  return m;
}

TokenMask Match::MovableFor(Colour c, int f) const {
  if (!IsSeatColour(c)) return 0;
  const int n = N(c);
  TokenMask m = 0;
  for (int k = 1; k <= 4; ++k) {
    int s = s_.steps[MakeToken(c, k)];
    // A token on the board may move when the face does not overshoot; an exact hit is allowed. If
    // n were 57, a token at step 54 could use faces 1 to 3. Keep this in step with the tests in
    // EvaluateRoll.
    bool sel = !(s >= n || s < 1 || n - s < f);
    if (f == 6 && s == 0) sel = true;
    if (sel) m |= static_cast<TokenMask>(1u << (k - 1));
  }
  return m;
}

int Match::NumberOfPlayersOnPosition(BlockId block, std::array<TokenId, kTokenCount>* out) const {
  int count = 0;
  for (TokenId t : StackingOrder()) {
    // Matches the stored block and ignores the step count, so a captured token at base still
    // counts on its entry square.
    if (s_.blockOf[t] == block) {
      if (out) (*out)[static_cast<size_t>(count)] = t;
      ++count;
    }
  }
  return count;
}

// ---- Dice ------------------------------------------------------------------------------

int Match::PendingFinishNumber(Colour c) const {
  if (!IsSeatColour(c)) return -1;
  // The bare offset unmasks to 0, which falls outside 1 to 6 and so reads as none pending.
  int v = s_.finishImposeNumber[c] - kFinishImposeOffset;
  return (v >= 1 && v <= 6) ? v : -1;
}

void Match::SetFinishNumber(Colour c, int face) {
  if (!IsSeatColour(c)) return;
  s_.finishImposeNumber[c] = face + kFinishImposeOffset;
  s_.finishImposeShadow[c] = s_.finishImposeNumber[c] ^ kFinishImposeCheckKey;
}

int Match::ImposeDiceNum(Colour c) {
  int v = PendingFinishNumber(c);
  if (v < 0) return -1;
  // Taking the number also resets the overshoot count, so the seat must collect overshooting rolls
  // again before another number is armed.
  s_.finishImposeNumber[c] = kFinishImposeOffset;
  s_.finishImposeShadow[c] = kFinishImposeOffset ^ kFinishImposeCheckKey;
  s_.finishImposeCount[c] = 0;
  return v;
}

// Chooses a face without raising the roll counter. ShowRoll does that, so a NeedFetch or BadFace
// result can be tried again with the same n.
LocalRoll Match::DiceRoll(Colour local, std::span<const int> allDice, bool captureWalkRunning) {
  LocalRoll r;
  if (!IsSeatColour(local) || s_.playerTurn != local || captureWalkRunning || s_.integrityLock[local] ||
      s_.phase != Phase::AwaitRoll)
    return r;  // NotAllowed
  s_.selectDiceNumAnimation = 0;
  int imposed = -1;
  if (s_.finishRule[local]) {
    // Dice-value integrity check: the masked value must agree with its shadow copy and
    // hold "none" or a possible finishing distance (1-5).
    int masked = s_.finishImposeNumber[local];
    int v = masked - kFinishImposeOffset;
    // An armed number is a distance n - s that was smaller than a rolled face, hence at most 5. A
    // 6 here can only mean an altered value.
    if ((masked ^ kFinishImposeCheckKey) != s_.finishImposeShadow[local] || (v != 0 && (v < 1 || v > 5))) {
      s_.integrityLock[local] = true;
      r.kind = LocalRoll::Kind::IntegrityFailed;
      return r;
    }
    imposed = ImposeDiceNum(local);
  }
  const int n = s_.rollCounter[local];
  r.n = n;
  // Item n itself must exist, so a list of n items is one short. This holds for an imposed roll as
  // well, although its face does not come from the list.
  if (static_cast<int>(allDice.size()) <= n) {
    r.kind = LocalRoll::Kind::NeedFetch;
    return r;
  }
  int face = imposed > 0 ? imposed : allDice[static_cast<size_t>(n)];
  if (face < 1 || face > 6) {
    r.kind = LocalRoll::Kind::BadFace;
    r.face = face;
    return r;
  }
  r.kind = LocalRoll::Kind::Rolled;
  r.face = face;
  r.imposed = imposed > 0;
  r.fetchAfter = n % 12 == 0;
  s_.selectDiceNumAnimation = face;
  return r;
}

bool Match::ShowRoll(int face) {
  const Colour c = s_.playerTurn;
  if (!IsSeatColour(c)) return false;
  s_.selectDiceNumAnimation = face;
  // q is the number of the roll being shown; the counter already points to the next one
  // afterwards.
  const int q = s_.rollCounter[c]++;
  auto& recent = s_.recentFaces[c];
  // Slot q % 3 overwrites the oldest of the three faces, so after roll 5 the slots hold rolls 3, 4
  // and 5. A face outside 1 to 6 is kept as 0 and breaks a run of sixes.
  recent[static_cast<size_t>(q % 3)] = static_cast<uint8_t>(face >= 1 && face <= 6 ? face : 0);
  // Three sixes: the archive holds every earlier roll of the colour, so keys q, q-1 and q-2
  // exist once q >= 3 (and then it has more than two members).
  if (q >= 3 && s_.cancelledTurnMap[c] + 2 < q && recent[0] == 6 && recent[1] == 6 && recent[2] == 6) {
    // Remembering q keeps one six from counting in two cancellations. After a cancel at roll 3 the
    // next can come at roll 6 at the earliest, since 3 + 2 < q must hold.
    s_.cancelledTurnMap[c] = q;
    int i = s_.turnArray.indexOf(c);
    // The next seat is taken without looking at departures; InitializeDice, which must follow,
    // skips seats that have left.
    if (i >= 0) s_.playerTurn = s_.turnArray[(i + 1) % s_.turnArray.size()];
    Emit(EventKind::TurnCancelled, c, Picture::Unset, kNoToken, kNoToken, q);
    s_.phase = Phase::RollShown;
    return true;
  }
  s_.phase = Phase::RollShown;
  return false;
}

Evaluation Match::EvaluateRoll() {
  Evaluation ev;
  const Colour c = s_.playerTurn;
  if (!IsSeatColour(c)) return ev;
  const int f = s_.selectDiceNumAnimation;
  const int n = N(c);
  const bool rule = s_.finishRule[c];
  bool overshoot = false;
  for (int k = 1; k <= 4; ++k) {
    TokenId t = MakeToken(c, k);
    int s = s_.steps[t];
    if (s >= n || s < 1 || n - s < f) {
      s_.selectable[t] = false;
      // Only a token on the track counts as overshooting; tokens at base or already finished do
      // not.
      if (rule && s > 0 && s < n && n - s < f) {
        overshoot = true;
        // The count is read before this roll is added below. Two overshooting rolls raise it to 2
        // and the third arms a number.
        if (s_.finishImposeCount[c] >= kMinTurnsForFinishImpose) {
          // If several tokens overshoot, each call replaces the number before it, so the distance
          // of the highest-numbered one stays.
          SetFinishNumber(c, n - s);
          ev.armedFinishNumber = true;
        }
      }
    } else {
      s_.selectable[t] = true;
      ev.selectable |= static_cast<TokenMask>(1u << (k - 1));
    }
  }
  // The first loop switched base tokens off because their step is below 1; a six switches them
  // back on.
  if (f == 6) {
    for (int k = 1; k <= 4; ++k) {
      TokenId t = MakeToken(c, k);
      if (s_.steps[t] == 0) {
        s_.selectable[t] = true;
        ev.selectable |= static_cast<TokenMask>(1u << (k - 1));
      }
    }
  }
  // Raised once per roll, however many tokens overshoot.
  if (rule && overshoot) ++s_.finishImposeCount[c];
  if (ev.selectable != 0) {
    s_.phase = Phase::AwaitMove;
    return ev;
  }
  // The turn must move on before InitializeDice, which sets up whichever seat playerTurn names.
  s_.playerTurn = NextColour(c, s_.howManyPlayers);
  Emit(EventKind::TurnPassed, c);
  ev.passed = true;
  ev.next = InitializeDice();
  return ev;
}

// ---- Moves -----------------------------------------------------------------------------

MoveOutcome Match::ApplyMove(int tokenNumber) {
  const Colour c = s_.playerTurn;
  if (!IsSeatColour(c)) return {};
  // Raised before the token number is checked, so a bad record still uses up its counter and
  // replay goes on with the next one.
  ++s_.moveCounter[c];
  if (tokenNumber < 1 || tokenNumber > 4) return {};
  return MoveOperation(MakeToken(c, tokenNumber));
}

MoveOutcome Match::MoveOperation(TokenId t) {
  MoveOutcome out;
  if (!IsToken(t)) return out;
  const Colour c = TokenColour(t);
  const int f = s_.selectDiceNumAnimation;
  const int n = N(c);
  // s is a reference into the state, so fromSteps has to be copied before a branch changes it, and
  // walked reports the new value.
  int& s = s_.steps[t];
  out.token = t;
  out.fromSteps = s;
  for (int k = 1; k <= 4; ++k) s_.selectable[MakeToken(c, k)] = false;
  const auto list = board_->movement(c);

  auto walked = [&](int from, int count) {
    out.walkFrom = from;
    out.walkCount = count;
    s_.currentPlayerName = t;
    // Step s stands on list item s - 1. A walk from step 5 with face 3 enters items 5, 6 and 7 and
    // ends at step 8, so the landing block is item 5 + 3 - 1 = 7.
    if (count > 0) s_.blockOf[t] = list[static_cast<size_t>(from + count - 1)];
    out.toSteps = s;
    s_.phase = Phase::Moved;
  };

  // Strictly less: an exact hit on n is left to the finishing branch below.
  if (s_.playerTurn == c && f < n - s) {
    if (s == 0 && f == 6) {
      s = 1;
      s_.playerTurn = c;
      walked(0, 1);
      out.kind = MoveOutcome::Kind::Moved;
      return out;
    }
    if (s <= 0) {
      out.kind = MoveOutcome::Kind::NoEffect;
      out.toSteps = s;
      return out;
    }
    int from = s;
    s += f;
    // The turn changes hands before the walk is shown. CaptureCheck later returns it to the mover
    // if the landing captures a token.
    s_.playerTurn = f == 6 ? c : NextColour(c, s_.howManyPlayers);
    walked(from, std::max(f, 0));
    out.kind = MoveOutcome::Kind::Moved;
    return out;
  }
  if (s_.playerTurn == c && n - s == f) {
    int from = s;
    s = n;
    // Finishing a token earns another turn whatever the face was.
    s_.playerTurn = c;
    ++s_.totalInHouse[c];
    s_.buttonDisabled[t] = true;
    walked(from, n - from);
    out.kind = MoveOutcome::Kind::Finished;
    return out;
  }
  int others = 0;
  for (int k = 1; k <= 4; ++k) {
    TokenId o = MakeToken(c, k);
    // Steps are not negative, so a sum of 0 means the other three tokens are all at base. Without
    // a six none of them can move either, and the turn is passed.
    if (o != t) others += s_.steps[o];
  }
  out.toSteps = s;
  if (others == 0 && f != 6) {
    s_.playerTurn = NextColour(c, s_.howManyPlayers);
    Emit(EventKind::TurnPassed, c);
    out.kind = MoveOutcome::Kind::PassedTurn;
    out.next = InitializeDice();
    return out;
  }
  out.kind = MoveOutcome::Kind::NoEffect;
  return out;
}

// ---- Turns -----------------------------------------------------------------------------

Colour Match::Successor(Colour c) const { return NextColour(c, s_.howManyPlayers); }

void Match::ShowOverlay(Colour x) {
  s_.overlay[x].shown = true;
  Emit(EventKind::OverlayShown, x, s_.overlay[x].picture);
}

void Match::RankColour(Colour x) {
  // FinishRanking runs at each turn start, so a seat whose overlay is already shown must not take
  // a second rank.
  if (s_.overlay[x].shown) return;
  Emit(EventKind::WinSound, x);
  const int r = s_.rank++;
  Picture& p = s_.overlay[x].picture;
  if (s_.howManyPlayers == 4) {
    static constexpr Picture kFour[] = {Picture::Winner, Picture::Win2, Picture::Win3, Picture::Loose};
    if (r >= 0 && r < 4) p = kFour[r];
  } else {
    static constexpr Picture kThree[] = {Picture::Winner, Picture::Win2, Picture::Loose};
    if (r >= 0 && r < 3) p = kThree[r];
  }
  Emit(EventKind::Ranked, x, p, kNoToken, kNoToken, r);
}

void Match::FinishRanking() {
  const int seats = s_.howManyPlayers;
  if (seats == 2) {
    auto decide = [&](Colour w, Colour l) {
      Emit(EventKind::WinSound, w);
      Emit(EventKind::PlayerWin, w);
      s_.overlay[w].picture = Picture::Winner;
      s_.overlay[l].picture = Picture::Loose;
      ShowOverlay(w);
      ShowOverlay(l);
      s_.playerTurn = Colour::None;
    };
    if (HasFinished(R)) decide(R, G);
    if (HasFinished(G)) decide(G, R);
    return;
  }
  // Handles one finished seat that is in turn while no other seat is full. The first time it ranks
  // the seat; on later turns it shows the overlay again and moves the turn on, so a finished seat
  // does not roll.
  auto single = [&](Colour x, std::initializer_list<Colour> others) {
    if (!HasFinished(x) || s_.playerTurn != x) return;
    for (Colour o : others)
      if (IsFull(o)) return;
    if (!s_.overlay[x].shown) {
      Emit(EventKind::WinSound, x);
      Emit(EventKind::PlayerWin, x);
      RankColour(x);
    }
    ShowOverlay(x);
    s_.playerTurn = Successor(x);
  };
  if (seats == 3) {
    single(R, {G, Y});
    single(G, {R, Y});
    single(Y, {R, G});
    // With two seats finished and the third not full, the third loses at once, whoever is in turn.
    auto two = [&](Colour a, Colour b, Colour loser) {
      if (!HasFinished(a) || !HasFinished(b) || IsFull(loser)) return;
      // Ranking must come before ShowOverlay, because RankColour returns early once the overlay is
      // shown. A seat ranked earlier keeps its place.
      RankColour(a);
      RankColour(b);
      ShowOverlay(a);
      ShowOverlay(b);
      s_.overlay[loser].picture = Picture::Loose;
      ShowOverlay(loser);
      s_.playerTurn = Colour::None;
    };
    two(R, G, Y);
    two(G, Y, R);
    two(Y, R, G);
    return;
  }
  // Four seats.
  single(R, {B, G, Y});
  single(B, {R, G, Y});
  single(G, {R, B, Y});
  single(Y, {R, B, G});
  // Covers the case single gives up on: the seat in turn has finished and the other seat of the
  // pair is full. The turn goes to a seat outside the pair, chosen by which of the two was in
  // turn.
  auto pair = [&](Colour a, Colour b, Colour afterA, Colour afterB) {
    if (!HasFinished(a) || !HasFinished(b)) return;
    for (Colour o : kSeatColours) {
      if (o != a && o != b && IsFull(o)) return;
    }
    const Colour turn = s_.playerTurn;
    if (turn != a && turn != b) return;
    RankColour(a);
    RankColour(b);
    ShowOverlay(a);
    ShowOverlay(b);
    s_.playerTurn = turn == a ? afterA : afterB;
  };
  pair(R, B, G, G);
  pair(B, G, Y, Y);
  pair(G, Y, R, R);
  pair(R, Y, B, B);
  pair(Y, B, R, G);  // "GREEN" if it was BLUE's turn, "RED" if it was YELLOW's
  pair(R, G, B, Y);  // "BLUE" if it was RED's turn, "YELLOW" if it was GREEN's
  // The four-seat ending: three finished seats make the fourth the loser unless it is full, and
  // playerTurn None closes the match.
  auto three = [&](Colour a, Colour b, Colour c, Colour loser) {
    if (!HasFinished(a) || !HasFinished(b) || !HasFinished(c) || IsFull(loser)) return;
    RankColour(a);
    RankColour(b);
    RankColour(c);
    ShowOverlay(a);
    ShowOverlay(b);
    ShowOverlay(c);
    s_.overlay[loser].picture = Picture::Loose;
    ShowOverlay(loser);
    s_.playerTurn = Colour::None;
  };
  three(R, G, B, Y);
  three(R, G, Y, B);
  three(B, G, Y, R);
  three(B, R, Y, G);
}

bool Match::CaptureCheck() {
  const TokenId mover = s_.currentPlayerName;
  if (!IsToken(mover)) return false;
  s_.currentPlayer = s_.blockOf[mover];
  const BlockId at = s_.currentPlayer;
  // Exactly two tokens, mover included, must share the block. R1 landing on G2 can capture it, but
  // with G3 there too the count is 3 and nobody is sent home.
  if (NumberOfPlayersOnPosition(at) != 2) return false;
  s_.currentPlayerCausingDismissal = mover;
  const Colour mc = TokenColour(mover);
  bool captured = false;
  for (Colour x : CaptureColours(mc, s_.howManyPlayers)) {
    for (int k = 1; k <= 4; ++k) {
      TokenId t = MakeToken(x, k);
      if (s_.blockOf[t] != at || board_->isStar(at)) continue;
      int& s = s_.steps[t];
      // The event must be emitted before s is cleared, as it carries the step count the walk home
      // starts from.
      Emit(EventKind::Capture, x, Picture::Unset, t, mover, s);
      // The walk home passes the blocks s-1 .. 0: the trigger keeps the entry square.
      if (s > 0) s_.blockOf[t] = board_->movement(x)[0];
      s = 0;
      // MoveOperation may have passed the turn on already; a capture gives it back to the mover.
      s_.playerTurn = mc;
      captured = true;
    }
  }
  return captured;
}

void Match::MarkGone(Colour c) {
  if (!IsSeatColour(c)) return;
  s_.tokensHidden[c] = true;
  s_.overlay[c].picture = Picture::Left;
  s_.overlay[c].shown = true;
  Emit(EventKind::SeatGone, c, Picture::Left);
}

void Match::SeatLeft(Colour c) {
  if (!IsSeatColour(c)) return;
  // The same departure may be reported repeatedly, so it is added once. Tokens and overlay stay
  // untouched until InitializeDice finds this seat in turn.
  if (!s_.playersLeft.contains(c)) s_.playersLeft.push(c);
  s_.remainingPlayers.remove(c);
}

TurnStart Match::InitializeDice() {
  TurnStart ts;
  // Each pass either ends or moves the turn past one more departed seat, so a few passes suffice.
  for (int pass = 0; pass < 2 * kColourCount + 2; ++pass) {
    // Ranking comes first, so the extra turn from a capture overrides a turn change made by the
    // ranking.
    FinishRanking();
    if (CaptureCheck()) ts.captureWalk = true;
    if (!s_.playersLeft.contains(s_.playerTurn)) break;
    MarkGone(s_.playerTurn);
    // Counts seats that are neither departed nor ranked. With 4 seats, 2 departed and 1 ranked, 4
    // - 2 - 1 = 1 ends the match. The empty test protects the index 0 below.
    if (s_.howManyPlayers - s_.playersLeft.size() - s_.rank <= 1 && !s_.remainingPlayers.empty()) {
      Emit(EventKind::PlayerWin, s_.remainingPlayers[0]);
      ts.matchOver = true;
      s_.phase = Phase::Decided;
      return ts;
    }
    const ColourList& order = s_.turnArray;
    int i = order.indexOf(s_.playerTurn);
    Colour next = Colour::None;  // every seat gone: nobody is left to play
    // The search wraps round the turn order and ends with the starting seat itself; an index of -1
    // skips it and leaves None.
    for (int step = 1; i >= 0 && step <= order.size(); ++step) {
      Colour cand = order[(i + step) % order.size()];
      if (!s_.playersLeft.contains(cand)) {
        next = cand;
        break;
      }
    }
    s_.playerTurn = next;
  }
  if (ts.captureWalk) {
    // The face and highlights stay as they are until the caller runs SetupUIForNextTurn at the end
    // of the walk.
    s_.phase = Phase::CaptureWalk;
  } else {
    SetupUIForNextTurn();
    ts.setUp = true;
  }
  return ts;
}

void Match::SetupUIForNextTurn() {
  s_.selectDiceNumAnimation = 0;
  s_.selectable.fill(false);
  s_.phase = s_.playerTurn == Colour::None ? Phase::Decided : Phase::AwaitRoll;
}

// ---- Convenience -----------------------------------------------------------------------

void Match::Roll(int face) {
  if (ShowRoll(face)) {
    if (InitializeDice().captureWalk) SetupUIForNextTurn();
    return;
  }
  // ShowRoll also returns false when no seat is in turn, so that case must be stopped before the
  // evaluation.
  if (!IsSeatColour(s_.playerTurn)) return;
  Evaluation ev = EvaluateRoll();
  if (ev.passed && ev.next.captureWalk) SetupUIForNextTurn();
}

MoveOutcome Match::Move(int tokenNumber) {
  MoveOutcome out = ApplyMove(tokenNumber);
  if (out.kind == MoveOutcome::Kind::Moved || out.kind == MoveOutcome::Kind::Finished) {
    out.next = InitializeDice();
    // Nothing is animated here, so the set-up that would wait for the capture walk is done at
    // once.
    if (out.next.captureWalk) SetupUIForNextTurn();
  } else if (out.kind == MoveOutcome::Kind::PassedTurn && out.next.captureWalk) {
    // MoveOperation already ran InitializeDice for a passed turn; only the set-up after a capture
    // walk may still be due.
    SetupUIForNextTurn();
  }
  return out;
}

}  // namespace kv::ludo
