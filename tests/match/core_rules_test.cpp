// Moves, captures, turns, three sixes, the finishing number, departures and the finish ranking.
#include <gtest/gtest.h>

#include <algorithm>

#include "match/core/ludo.h"

namespace kv::ludo {
namespace {

using namespace letters;
// Step count of a token on its finish: 0 is base, 1 the entry square and 57 the last item of the
// movement list.
constexpr int kN = 57;

Match Make(int seats, int tokens = 4, ByColour<bool> rule = {}) {
  MatchConfig cfg;
  cfg.howManyPlayers = seats;
  cfg.tokenReqToWin = tokens;
  cfg.finishRule = rule;
  return Match(cfg);
}

TokenId Tok(Colour c, int k) { return MakeToken(c, k); }

void Place(Match& m, Colour c, int k, int steps) {
  TokenId t = Tok(c, k);
  m.state().steps[t] = steps;
  m.state().blockOf[t] = steps == 0 ? kNoBlock : m.board().blockAtSteps(c, steps);
}

// Step count of a colour's token standing on `block` (which must be on its list).
int StepsOn(const Match& m, Colour c, BlockId block) {
  // The same square has a different step count for each colour, since every list starts at its own
  // entry. Step 1 is list item 0, hence the added one: for RED, block 10 is item 10 and gives 11.
  auto list = m.board().movement(c);
  auto it = std::find(list.begin(), list.end(), block);
  EXPECT_NE(it, list.end());
  return static_cast<int>(it - list.begin()) + 1;
}

// Puts the last `home` tokens of colour c on the finish, counted as home.
void Home(Match& m, Colour c, int home) {
  for (int k = 4; k > 4 - home; --k) Place(m, c, k, kN);
  m.state().totalInHouse[c] = home;
}

// Colour::None works as a wildcard and counts the kind for all colours. Events pile up over the
// match, so a count covers everything since the start or the last ClearEvents.
int Count(const Match& m, EventKind kind, Colour c = Colour::None) {
  int n = 0;
  for (const Event& e : m.events()) n += e.kind == kind && (c == Colour::None || e.colour == c);
  return n;
}

TEST(LudoCoreMoves, LeavingBaseOnlyOnSix) {
  struct Case { int face; int steps; Colour turn; bool selectable; };
  for (const Case& k : {Case{6, 1, R, true}, Case{5, 0, B, false}, Case{1, 0, B, false}, Case{3, 0, B, false}}) {
    Match m = Make(4);
    m.Roll(k.face);
    // Bit k - 1 of the mask stands for token k. With all four at base a six frees them all, while
    // any other face gives an empty mask and Roll has already passed the turn to BLUE.
    EXPECT_EQ(m.SelectableMask(), k.selectable ? 0b1111 : 0) << "face " << k.face;
    if (k.selectable) {
      MoveOutcome mv = m.Move(1);
      EXPECT_EQ(mv.kind, MoveOutcome::Kind::Moved);
      EXPECT_EQ(mv.walkFrom, 0);
      // Leaving base costs the whole six but walks a single square, from step 0 to step 1.
      EXPECT_EQ(mv.walkCount, 1);
      EXPECT_EQ(m.blockName(Tok(R, 1)), "Track 00 Red Entry Star");
    }
    EXPECT_EQ(m.steps(Tok(R, 1)), k.steps) << "face " << k.face;
    EXPECT_EQ(m.state().playerTurn, k.turn) << "face " << k.face;
  }
  // The move operation itself leaves a token at base for any face but six.
  Match m = Make(4);
  m.state().selectDiceNumAnimation = 4;
  Place(m, R, 2, 9);
  EXPECT_EQ(m.MoveOperation(Tok(R, 1)).kind, MoveOutcome::Kind::NoEffect);
  EXPECT_EQ(m.steps(Tok(R, 1)), 0);
  EXPECT_EQ(m.state().playerTurn, R);
}

TEST(LudoCoreMoves, SixKeepsTheTurnOtherFacesPassByTheTable) {
  struct Case { int seats; int face; Colour turn; };
  for (const Case& k : {Case{4, 5, B}, Case{3, 5, G}, Case{2, 5, G}, Case{4, 6, R}, Case{2, 6, R}}) {
    Match m = Make(k.seats);
    // A three-seat match opens with YELLOW, so RED has to be put in turn for the rows to be
    // comparable.
    m.state().playerTurn = R;
    Place(m, R, 1, 10);
    m.Roll(k.face);
    // The six also lets the three tokens at base out, so all four bits are set; a five leaves just
    // token I, which is on the board.
    ASSERT_EQ(m.SelectableMask(), k.face == 6 ? 0b1111 : 0b0001);
    m.Move(1);
    EXPECT_EQ(m.steps(Tok(R, 1)), 10 + k.face);
    EXPECT_EQ(m.state().playerTurn, k.turn) << k.seats << " seats, face " << k.face;
    EXPECT_EQ(m.state().phase, Phase::AwaitRoll);
    // The face is cleared to 0 once the move is done, so it cannot be applied a second time.
    EXPECT_EQ(m.state().selectDiceNumAnimation, 0);
  }
}

TEST(LudoCoreMoves, ExactFinishOnly) {
  // s = N - 3: a 3 finishes and gives another roll; a 4 does not move and, with the
  // other tokens at base, passes the turn.
  Match m = Make(4);
  Place(m, R, 1, kN - 3);
  m.Roll(3);
  ASSERT_EQ(m.SelectableMask(), 0b0001);
  MoveOutcome mv = m.Move(1);
  EXPECT_EQ(mv.kind, MoveOutcome::Kind::Finished);
  EXPECT_EQ(mv.walkCount, 3);
  EXPECT_EQ(m.steps(Tok(R, 1)), kN);
  EXPECT_EQ(m.state().totalInHouse[0], 1);
  EXPECT_TRUE(m.state().buttonDisabled[Tok(R, 1)]);
  EXPECT_EQ(m.state().playerTurn, R);
  EXPECT_EQ(m.blockName(Tok(R, 1)), "Red Finish");

  Match o = Make(4);
  Place(o, R, 1, kN - 3);
  o.Roll(4);
  EXPECT_EQ(o.steps(Tok(R, 1)), kN - 3);
  EXPECT_EQ(o.state().playerTurn, B);
  EXPECT_EQ(Count(o, EventKind::TurnPassed, R), 1);

  // A finished token is never selectable again, not even on a six.
  Match f = Make(4);
  Home(f, R, 1);
  Place(f, R, 1, 20);
  f.Roll(6);
  EXPECT_EQ(f.SelectableMask(), 0b0111);

  // Applying an overshooting move directly: passes only when the others sum to 0 and f != 6.
  Match d = Make(4);
  Place(d, R, 1, kN - 2);
  d.state().selectDiceNumAnimation = 5;
  EXPECT_EQ(d.MoveOperation(Tok(R, 1)).kind, MoveOutcome::Kind::PassedTurn);
  EXPECT_EQ(d.state().playerTurn, B);
  Match e = Make(4);
  Place(e, R, 1, kN - 2);
  Place(e, R, 2, 4);
  e.state().selectDiceNumAnimation = 5;
  EXPECT_EQ(e.MoveOperation(Tok(R, 1)).kind, MoveOutcome::Kind::NoEffect);
  EXPECT_EQ(e.state().playerTurn, R);
}

TEST(LudoCoreMoves, EvaluationSelectsTokensAndPassesWhenNothingMoves) {
  Match m = Make(4);
  Place(m, R, 1, 30);
  Place(m, R, 2, kN - 1);  // one short of the finish
  m.Roll(6);
  EXPECT_EQ(m.SelectableMask(), 0b1101);  // I on the board, III and IV at base; II overshoots
  Match n = Make(4);
  Place(n, R, 1, kN - 1);
  Place(n, R, 2, kN - 4);
  n.Roll(5);  // larger than both distances, nothing at base can leave
  EXPECT_EQ(n.SelectableMask(), 0);
  EXPECT_EQ(n.state().playerTurn, B);
  EXPECT_EQ(n.state().phase, Phase::AwaitRoll);
}

// Passing needs no Move here, so one Roll per seat exposes the order. The loops run one turn
// longer than the number of seats to show that the order wraps round.
TEST(LudoCoreMoves, ThreeSeatTurnOrderStartsWithYellow) {
  Match m = Make(3);
  std::vector<Colour> seen;
  for (int i = 0; i < 4; ++i) {
    seen.push_back(m.state().playerTurn);
    m.Roll(2);  // everybody at base: the turn passes
  }
  EXPECT_EQ(seen, (std::vector<Colour>{Y, R, G, Y}));
  Match f = Make(4);
  seen.clear();
  for (int i = 0; i < 5; ++i) {
    seen.push_back(f.state().playerTurn);
    f.Roll(2);
  }
  EXPECT_EQ(seen, (std::vector<Colour>{R, B, G, Y, R}));
}

struct CaptureCase {
  const char* name;
  int seats;
  int landingTrack;                  // track index RED I lands on (walking 2 from landingTrack - 1)
  std::vector<std::pair<Colour, int>> others;  // tokens (colour, number) put on the landing block
  bool captured;
  Colour turnAfter;
};

TEST(LudoCoreCapture, CaptureTable) {
  const std::vector<CaptureCase> cases = {
      {"lone opponent on a plain square", 4, 10, {{G, 1}}, true, R},
      {"lone opponent, two seats", 2, 10, {{G, 1}}, true, R},
      {"lone opponent, three seats", 3, 30, {{Y, 2}}, true, R},
      {"lone opponent on a Star square", 4, 8, {{G, 1}}, false, B},
      {"opponent on its own entry Star", 4, 26, {{G, 1}}, false, B},
      {"two opponent tokens", 4, 10, {{G, 1}, {B, 3}}, false, B},
      {"two tokens of one opponent", 4, 10, {{G, 1}, {G, 2}}, false, B},
      {"next to an own token", 4, 10, {{R, 2}}, false, B},
  };
  for (const CaptureCase& k : cases) {
    SCOPED_TRACE(k.name);
    Match m = Make(k.seats);
    m.state().playerTurn = R;
    const BlockId landing = static_cast<BlockId>(k.landingTrack);
    Place(m, R, 1, k.landingTrack - 1);  // on track landingTrack - 2, a 2 lands on landingTrack
    std::vector<int> before;
    for (auto [c, num] : k.others) {
      Place(m, c, num, StepsOn(m, c, landing));
      before.push_back(m.steps(Tok(c, num)));
    }
    m.Roll(2);
    m.Move(1);
    ASSERT_EQ(m.state().blockOf[Tok(R, 1)], landing);
    EXPECT_EQ(Count(m, EventKind::Capture), k.captured ? 1 : 0);
    for (size_t i = 0; i < k.others.size(); ++i) {
      auto [c, num] = k.others[i];
      EXPECT_EQ(m.steps(Tok(c, num)), k.captured ? 0 : before[i]);
      if (k.captured) {
        EXPECT_EQ(m.state().blockOf[Tok(c, num)], m.board().movement(c)[0]);
        const Event& e = *std::find_if(m.events().begin(), m.events().end(),
                                       [](const Event& ev) { return ev.kind == EventKind::Capture; });
        EXPECT_EQ(e.token, Tok(c, num));
        EXPECT_EQ(e.by, Tok(R, 1));
        EXPECT_EQ(e.value, before[i]);  // walk home from there
      }
    }
    EXPECT_EQ(m.state().playerTurn, k.turnAfter);
    EXPECT_EQ(m.state().currentPlayerName, Tok(R, 1));
  }
}

TEST(LudoCoreCapture, CaptureWalkHoldsTheTurnSetUp) {
  Match m = Make(4);
  Place(m, R, 1, 9);
  Place(m, G, 1, StepsOn(m, G, 10));
  m.Roll(2);
  ASSERT_EQ(m.ApplyMove(1).kind, MoveOutcome::Kind::Moved);
  TurnStart ts = m.InitializeDice();
  EXPECT_TRUE(ts.captureWalk);
  EXPECT_FALSE(ts.setUp);
  EXPECT_EQ(m.state().phase, Phase::CaptureWalk);
  // The list is long enough for the roll and holds valid faces, so the refusal below can come only
  // from the phase. The same list is accepted once SetupUIForNextTurn has ended the walk.
  std::vector<int> list(20, 3);
  EXPECT_EQ(m.DiceRoll(R, list).kind, LocalRoll::Kind::NotAllowed);  // not while the captured token walks
  m.SetupUIForNextTurn();
  EXPECT_EQ(m.state().phase, Phase::AwaitRoll);
  EXPECT_EQ(m.DiceRoll(R, list).kind, LocalRoll::Kind::Rolled);
}

TEST(LudoCoreCapture, NumberOfPlayersOnPositionCountsInTheFixedOrder) {
  Match m = Make(4);
  std::array<TokenId, kTokenCount> out{};
  // Tokens that never left base all carry kNoBlock, so asking for that value counts all sixteen.
  EXPECT_EQ(m.NumberOfPlayersOnPosition(kNoBlock), 16);  // nobody has entered a block yet
  const BlockId b = 10;
  Place(m, R, 3, StepsOn(m, R, b));
  Place(m, B, 1, StepsOn(m, B, b));
  EXPECT_EQ(m.NumberOfPlayersOnPosition(b, &out), 2);
  EXPECT_EQ(out[0], Tok(B, 1));  // BLUE I comes before RED III
  EXPECT_EQ(out[1], Tok(R, 3));
  EXPECT_EQ(m.NumberOfPlayersOnPosition(11), 0);
}

// ShowRoll returns true when the face is cancelled, and the turn has then passed already. The test
// calls it directly to see that result, which is why EvaluateRoll has to follow by hand before a
// Move.
TEST(LudoCoreTurns, ThreeSixesCancelTheThirdRoll) {
  Match m = Make(4);
  m.Roll(6);
  m.Move(1);  // leaves base
  m.Roll(6);
  m.Move(1);
  ASSERT_EQ(m.steps(Tok(R, 1)), 7);
  EXPECT_TRUE(m.ShowRoll(6));  // third six
  // The map holds the counter of the cancelled roll. Sixes up to that counter are used up, so
  // RED's rolls 4 and 5 move normally and roll 6 is the next to be cancelled.
  EXPECT_EQ(m.state().cancelledTurnMap[0], 3);
  EXPECT_EQ(m.state().playerTurn, B);
  EXPECT_EQ(Count(m, EventKind::TurnCancelled, R), 1);
  m.InitializeDice();
  EXPECT_EQ(m.steps(Tok(R, 1)), 7);  // no token moved for it
  EXPECT_EQ(m.state().phase, Phase::AwaitRoll);
  for (int i = 0; i < 3; ++i) m.Roll(2);  // BLUE, GREEN, YELLOW pass
  ASSERT_EQ(m.state().playerTurn, R);
  // The fourth six counts only together with two further sixes.
  EXPECT_FALSE(m.ShowRoll(6));
  m.EvaluateRoll();
  m.Move(1);
  EXPECT_FALSE(m.ShowRoll(6));
  m.EvaluateRoll();
  m.Move(1);
  EXPECT_TRUE(m.ShowRoll(6));
  EXPECT_EQ(m.state().cancelledTurnMap[0], 6);
  // Two sixes counted after the cancelled one: 7 + 6 + 6 = 19. The cancelled sixth roll adds
  // nothing.
  EXPECT_EQ(m.steps(Tok(R, 1)), 19);
}

// The check looks at the seat's three latest rolls, not at its total of sixes. RED rolls 6, 6, 2,
// 6, and GREEN's roll in between has its own counter.
TEST(LudoCoreTurns, SixesBrokenByAnotherFaceDoNotCancel) {
  Match m = Make(2);
  m.Roll(6);
  m.Move(1);
  m.Roll(6);
  m.Move(1);
  m.Roll(2);
  m.Move(1);  // turn to GREEN
  m.Roll(4);  // GREEN passes
  ASSERT_EQ(m.state().playerTurn, R);
  EXPECT_FALSE(m.ShowRoll(6));  // keys 4, 3, 2 are 6, 2, 6
}

TEST(LudoCoreTurns, DepartedSeatsAreSkippedAndTheLastSeatWins) {
  Match m = Make(4);
  m.SeatLeft(B);
  m.SeatLeft(B);  // listed once
  EXPECT_EQ(m.state().playersLeft.size(), 1);
  m.Roll(5);  // RED passes to BLUE, which is gone
  EXPECT_EQ(m.state().playerTurn, G);
  EXPECT_EQ(Count(m, EventKind::SeatGone, B), 1);
  EXPECT_TRUE(m.state().tokensHidden[B]);
  EXPECT_EQ(m.state().overlay[B], (Overlay{true, Picture::Left}));
  m.ClearEvents();
  m.SeatLeft(Y);
  m.SeatLeft(G);
  TurnStart ts = m.InitializeDice();  // GREEN in turn and gone; only RED remains
  EXPECT_TRUE(ts.matchOver);
  EXPECT_FALSE(ts.setUp);
  ASSERT_EQ(Count(m, EventKind::PlayerWin), 1);
  EXPECT_EQ(Count(m, EventKind::PlayerWin, R), 1);
  EXPECT_TRUE(m.Decided());
}

TEST(LudoCoreDice, FirstRollUsesIndexOneAndChunksOfTwelve) {
  Match m = Make(4);
  std::vector<int> one{4};
  // Counters start at 1 and index the list directly, so entry 0 is never rolled and a list of one
  // entry cannot serve the first roll.
  EXPECT_EQ(m.DiceRoll(R, one).kind, LocalRoll::Kind::NeedFetch);
  std::vector<int> chunk(12, 2);  // indexes 0..11
  for (int n = 1; n <= 11; ++n) {
    // A 2 with all tokens at base passes the turn, so RED is put back for the next round. DiceRoll
    // merely picks the face; the Roll call below is what advances the counter.
    m.state().playerTurn = R;
    LocalRoll r = m.DiceRoll(R, chunk);
    ASSERT_EQ(r.kind, LocalRoll::Kind::Rolled) << n;
    EXPECT_EQ(r.n, n);
    EXPECT_FALSE(r.fetchAfter);
    m.Roll(r.face);
  }
  m.state().playerTurn = R;
  LocalRoll r12 = m.DiceRoll(R, chunk);
  EXPECT_EQ(r12.kind, LocalRoll::Kind::NeedFetch);
  EXPECT_EQ(r12.n, 12);
  // Roll 12 needs index 12, the first entry of the second chunk, so the face changes from 2 to 3.
  // The flag fetchAfter turns true on this roll, after being false for rolls 1 to 11.
  chunk.insert(chunk.end(), 12, 3);
  r12 = m.DiceRoll(R, chunk);
  EXPECT_EQ(r12.kind, LocalRoll::Kind::Rolled);
  EXPECT_EQ(r12.face, 3);
  EXPECT_TRUE(r12.fetchAfter);
  // Only the seat in turn rolls; a bad face in the list is refused, not shown.
  EXPECT_EQ(m.DiceRoll(G, chunk).kind, LocalRoll::Kind::NotAllowed);
  std::vector<int> bad(30, 9);
  m.Roll(3);
  m.state().playerTurn = R;
  EXPECT_EQ(m.DiceRoll(R, bad).kind, LocalRoll::Kind::BadFace);
}

// RED I two short of the finish, the other RED tokens at base; the others pass on 1s.
TEST(LudoCoreDice, FinishingNumberArmedOnTheThirdOvershootingTurn) {
  Match m = Make(4, 4, {true, false, false, false});
  Place(m, R, 1, kN - 2);
  const int overshoot[] = {5, 4, 5};
  for (int turn = 0; turn < 3; ++turn) {
    ASSERT_EQ(m.state().playerTurn, R);
    EXPECT_EQ(m.state().finishImposeCount[0], turn);
    m.ShowRoll(overshoot[turn]);
    Evaluation ev = m.EvaluateRoll();
    EXPECT_TRUE(ev.passed);
    EXPECT_EQ(ev.armedFinishNumber, turn == 2);
    EXPECT_EQ(m.PendingFinishNumber(R), turn == 2 ? 2 : -1);
    for (int i = 0; i < 3; ++i) m.Roll(1);
  }
  EXPECT_EQ(m.state().finishImposeNumber[0], 2 + kFinishImposeOffset);  // kept masked
  EXPECT_EQ(m.state().finishImposeCount[0], 3);
  // The list holds nothing but sixes, so a face of 2 can come only from the finishing number. The
  // imposed roll still uses up counter 4.
  std::vector<int> list(40, 6);
  LocalRoll r = m.DiceRoll(R, list);
  ASSERT_EQ(r.kind, LocalRoll::Kind::Rolled);
  EXPECT_TRUE(r.imposed);
  EXPECT_EQ(r.face, 2);
  EXPECT_EQ(r.n, 4);
  // DiceRoll spends the number as it hands it out, before the roll is shown. Storing the bare
  // offset means that nothing is pending.
  EXPECT_EQ(m.state().finishImposeCount[0], 0);
  EXPECT_EQ(m.state().finishImposeNumber[0], kFinishImposeOffset);
  m.Roll(r.face);
  m.Move(1);
  EXPECT_EQ(m.steps(Tok(R, 1)), kN);
  // A seat without the rule (another phone's seat) never arms one.
  Match o = Make(4, 4, {false, true, true, true});
  Place(o, R, 1, kN - 2);
  for (int turn = 0; turn < 5; ++turn) {
    o.Roll(5);
    for (int i = 0; i < 3; ++i) o.Roll(1);
  }
  EXPECT_EQ(o.PendingFinishNumber(R), -1);
  EXPECT_EQ(o.state().finishImposeCount[0], 0);
}

TEST(LudoCoreDice, PendingFinishingNumberIsSpentByATapThatOnlyFetches) {
  Match m = Make(4, 4, {true, false, false, false});
  m.SetFinishNumber(R, 3);
  std::vector<int> shortList{1};
  // The request for more dice already clears the pending 3, so the next roll takes its face from
  // index 1 of the list, a 5.
  EXPECT_EQ(m.DiceRoll(R, shortList).kind, LocalRoll::Kind::NeedFetch);
  EXPECT_EQ(m.PendingFinishNumber(R), -1);
  std::vector<int> list{1, 5, 5};
  LocalRoll r = m.DiceRoll(R, list);
  EXPECT_EQ(r.kind, LocalRoll::Kind::Rolled);
  EXPECT_FALSE(r.imposed);
  EXPECT_EQ(r.face, 5);
}

TEST(LudoCoreDice, TamperedFinishingNumberLocksTheDie) {
  Match m = Make(4, 4, {true, false, false, false});
  m.state().finishImposeNumber[0] = kFinishImposeOffset + 6;  // written without its shadow copy
  std::vector<int> list(10, 2);
  // The first attempt finds the mismatch and sets the seat's lock; from then on the roll is
  // refused at once, although RED is in turn and the list is long enough.
  EXPECT_EQ(m.DiceRoll(R, list).kind, LocalRoll::Kind::IntegrityFailed);
  EXPECT_TRUE(m.state().integrityLock[0]);
  EXPECT_EQ(m.DiceRoll(R, list).kind, LocalRoll::Kind::NotAllowed);
}

// ---- Finish ranking ----------------------------------------------------------------------

struct RankCase {
  const char* name;
  int seats, tokens;
  std::array<int, 4> home;          // tokens home by colour index (RED, GREEN, YELLOW, BLUE)
  Colour turn;
  std::vector<Colour> shownBefore;  // overlays already shown (ranked earlier), in rank order
  Colour turnAfter;
  // Not every ranked colour appears here: in the rows where RED and another colour both have four
  // tokens home, the second gets its Win2 picture without a PlayerWin event.
  std::vector<Colour> wins;         // ManagePlayerWin calls
  std::array<Picture, 4> pictures;  // overlay pictures afterwards
};

TEST(LudoCoreRanking, RankingCases) {
  using P = Picture;
  const P U = P::Unset;
  const std::vector<RankCase> cases = {
      {"2 seats, RED home with T=4", 2, 4, {4, 1, 0, 0}, R, {}, Colour::None, {R}, {P::Winner, P::Loose, U, U}},
      {"2 seats, GREEN first with T=1", 2, 1, {0, 1, 0, 0}, G, {}, Colour::None, {G}, {P::Loose, P::Winner, U, U}},
      {"4 seats, GREEN first", 4, 4, {1, 4, 0, 2}, G, {}, Y, {G}, {U, P::Winner, U, U}},
      {"4 seats, a finished colour's turn is skipped", 4, 2, {2, 0, 0, 0}, R, {R}, B, {}, {P::Winner, U, U, U}},
      {"4 seats, T=2, second single finisher", 4, 2, {2, 0, 0, 2}, B, {R}, G, {B}, {P::Winner, U, U, P::Win2}},
      {"4 seats, two finished skip in a row", 4, 2, {2, 0, 0, 2}, R, {R, B}, G, {}, {P::Winner, U, U, P::Win2}},
      {"4 seats, pair RED+BLUE with RED full", 4, 4, {4, 1, 1, 4}, B, {R}, G, {}, {P::Winner, U, U, P::Win2}},
      {"4 seats, pair RED+GREEN, GREEN's turn", 4, 4, {4, 4, 0, 0}, G, {R}, Y, {}, {P::Winner, P::Win2, U, U}},
      {"4 seats, pair RED+GREEN, RED's turn", 4, 4, {4, 4, 0, 0}, R, {G}, B, {}, {P::Win2, P::Winner, U, U}},
      {"4 seats, pair YELLOW+BLUE, YELLOW's turn", 4, 4, {0, 0, 4, 4}, Y, {B}, R, {}, {U, U, P::Win2, P::Winner}},
      {"4 seats, three finishers end it", 4, 4, {4, 4, 1, 4}, G, {R, B}, Colour::None, {},
       {P::Winner, P::Win3, P::Loose, P::Win2}},
      {"3 seats, YELLOW first", 3, 4, {0, 0, 4, 0}, Y, {}, R, {Y}, {U, U, P::Winner, U}},
      {"3 seats, a second finisher ends it", 3, 4, {4, 4, 1, 0}, G, {R}, Colour::None, {},
       {P::Winner, P::Win2, P::Loose, U}},
      {"3 seats, T=1 second single finisher, then the end", 3, 1, {1, 1, 0, 0}, G, {R}, Colour::None, {G},
       {P::Winner, P::Win2, P::Loose, U}},
  };
  for (const RankCase& k : cases) {
    SCOPED_TRACE(k.name);
    Match m = Make(k.seats, k.tokens);
    for (int ci = 0; ci < 4; ++ci) Home(m, ColourAt(ci), k.home[static_cast<size_t>(ci)]);
    // Colours ranked before: ranked in order by the ranking picture rule.
    for (size_t i = 0; i < k.shownBefore.size(); ++i) {
      Colour c = k.shownBefore[i];
      static constexpr P kRank[] = {P::Winner, P::Win2, P::Win3};
      m.state().overlay[c] = Overlay{true, kRank[i]};
      m.state().rank = static_cast<int>(i + 1);
    }
    m.state().playerTurn = k.turn;
    m.InitializeDice();
    EXPECT_EQ(m.state().playerTurn, k.turnAfter);
    std::vector<Colour> wins;
    for (const Event& e : m.events())
      if (e.kind == EventKind::PlayerWin) wins.push_back(e.colour);
    EXPECT_EQ(wins, k.wins);
    for (size_t ci = 0; ci < 4; ++ci)
      EXPECT_EQ(m.state().overlay[ci].picture, k.pictures[ci]) << ColourText(kSeatColours[ci]);
    EXPECT_EQ(m.Decided(), k.turnAfter == Colour::None);
  }
}

TEST(LudoCoreRanking, FourthTokenHomeDecidesATwoSeatMatch) {
  Match m = Make(2);
  Home(m, R, 3);
  Place(m, R, 1, kN - 4);
  m.Roll(4);
  m.Move(1);
  EXPECT_EQ(m.state().playerTurn, Colour::None);
  EXPECT_TRUE(m.Decided());
  EXPECT_EQ(Count(m, EventKind::PlayerWin, R), 1);
  EXPECT_EQ(m.state().overlay[1], (Overlay{true, Picture::Loose}));
  EXPECT_EQ(m.state().overlay[0], (Overlay{true, Picture::Winner}));
}

}  // namespace
}  // namespace kv::ludo
