// The board around departures and captures: a capture counts once per landing, a captured
// token is at home in its yard and not on a board square, and a departure waits until the
// board is at rest. Three seats (YELLOW begins); the departure list is written where the
// server functions would write it.
#include <gtest/gtest.h>

#include "match/flow_world.h"
#include "match/ludo_test_world.h"

namespace kv::match::flow::testing {
namespace {

using ludo::Colour;
using ludo::MakeToken;
using ludo::TokenId;
using match::testing::PlaceToken;

// Every phone still in the match went through the same turns.
void ExpectSameBoards(FlowWorld& w, std::initializer_list<size_t> phones) {
  size_t first = *phones.begin();
  for (size_t i : phones) {
    SCOPED_TRACE(i);
    ASSERT_NE(w.screen(i), nullptr);
    EXPECT_EQ(w.screen(i)->match().state().steps, w.screen(first)->match().state().steps);
    EXPECT_EQ(w.screen(i)->playerTurn(), w.screen(first)->playerTurn());
    const auto& h = w.screen(i)->turnHistory();
    const auto& ref = w.screen(first)->turnHistory();
    ASSERT_EQ(h.size(), ref.size());
    for (size_t k = 0; k < h.size(); ++k) EXPECT_EQ(h[k], ref[k]) << Describe(h[k]) << "\n" << Describe(ref[k]);
  }
}

// The own die: the first tap fetches the list, the second rolls.
void RollOwnDie(FlowWorld& w, size_t i) {
  w.screen(i)->scene().DiceRollButton->Press();
  w.RunFor(0.1);
  w.screen(i)->scene().DiceRollButton->Press();
}

// YELLOW captures GREEN's token and leaves while that token walks home: the capture gives
// YELLOW another roll, so its departure takes the turn at once. The captured token is
// captured once: one loss for GREEN, one capture seen by every phone.
TEST(FlowDepartureBoard, ACaptureCountsOnceWhenTheCapturingSeatLeavesDuringTheWalkHome) {
  FlowWorldOptions o;
  o.seats = 3;
  o.frameDt = 0.01;
  FlowWorld w(o);
  w.WriteDice(0, std::vector<int>(20, 1));
  w.WriteDice(1, {1, 3, 1, 1, 1, 1, 1, 1});
  w.Start();
  const size_t red = 0, green = 1, yellow = 2;
  TokenId mover = MakeToken(Colour::Yellow, 1), victim = MakeToken(Colour::Green, 1);
  const auto& board = w.screen(red)->match().board();
  // YELLOW I on its entry square; a 3 brings it to its list item 3, where GREEN I stands.
  int victimSteps = 0;
  for (int s = 1; s < board.length(Colour::Green); ++s)
    if (board.blockAtSteps(Colour::Green, s) == board.movement(Colour::Yellow)[3]) victimSteps = s;
  ASSERT_GT(victimSteps, 0);
  ASSERT_FALSE(board.isStar(board.movement(Colour::Yellow)[3]));
  for (size_t i = 0; i < w.size(); ++i) {
    PlaceToken(*w.screen(i), mover, 1);
    PlaceToken(*w.screen(i), victim, victimSteps);
  }
  ASSERT_EQ(w.screen(yellow)->playerTurn(), Colour::Yellow);
  RollOwnDie(w, yellow);
  ASSERT_TRUE(w.RunUntil([&] { return w.screen(yellow)->scene().buttons[mover]->interactable; }, 2));
  ASSERT_TRUE(w.screen(yellow)->scene().buttons[mover]->Press());
  ASSERT_TRUE(w.RunUntil([&] { return w.screen(red)->dismissalAnimation && w.screen(green)->dismissalAnimation; }, 5));
  w.ServerWrite("s_lv", {{"-k1", "YELLOW"}});
  w.RunFor(3);
  EXPECT_TRUE(w.InLobby(yellow));
  for (size_t i : {red, green}) {
    SCOPED_TRACE(i);
    FlowTestScript* s = w.screen(i);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->match().state().steps[victim], 0);
    EXPECT_EQ(s->match().state().steps[mover], 4);
    EXPECT_EQ(s->playerTurn(), Colour::Red);
    EXPECT_FALSE(s->dismissalAnimation);
  }
  EXPECT_EQ(w.screen(green)->selfCapturedCalls, 1);
  EXPECT_EQ(w.screen(green)->gameCaptureCount, -1);
  EXPECT_EQ(Context(w.app(green)).playerScore, -5.0);
  EXPECT_EQ(w.screen(red)->selfCapturedCalls + w.screen(red)->opponentCapturedCalls, 0);
  ExpectSameBoards(w, {red, green});
}

// A captured token walks home into its yard and takes the yard's name: a token landing
// later on the captured token's entry square stands there alone, and the one at base stays
// in its yard at full size on every phone.
TEST(FlowDepartureBoard, ACapturedTokenIsInItsYardAndNotOnItsEntrySquare) {
  FlowWorldOptions o;
  o.frameDt = 0.01;
  FlowWorld w(o);
  w.WriteDice(0, {1, 3, 3, 1, 1, 1, 1, 1});
  w.WriteDice(1, std::vector<int>(20, 1));
  w.Start();
  const size_t red = 0, green = 1;
  TokenId capturer = MakeToken(Colour::Red, 1), lander = MakeToken(Colour::Red, 2);
  TokenId victim = MakeToken(Colour::Green, 1);
  const auto& board = w.screen(red)->match().board();
  const ludo::BlockId greenEntry = board.movement(Colour::Green)[0];
  ASSERT_EQ(board.movement(Colour::Green)[29], board.movement(Colour::Red)[3]);
  ASSERT_EQ(board.movement(Colour::Red)[26], greenEntry);
  for (size_t i = 0; i < w.size(); ++i) {
    PlaceToken(*w.screen(i), capturer, 1);   // a 3 lands on its list item 3, on GREEN I
    PlaceToken(*w.screen(i), victim, 30);
    PlaceToken(*w.screen(i), lander, 24);    // a 3 lands on GREEN's entry square
  }
  FlowTestScript* r = w.screen(red);
  RollOwnDie(w, red);
  ASSERT_TRUE(w.RunUntil([&] { return r->scene().buttons[capturer]->interactable; }, 2));
  ASSERT_TRUE(r->scene().buttons[capturer]->Press());
  ASSERT_TRUE(w.RunUntil([&] { return r->dismissalAnimation; }, 3));
  ASSERT_TRUE(w.RunUntil([&] { return !r->dismissalAnimation && !w.screen(green)->dismissalAnimation; }, 5));
  for (size_t i = 0; i < w.size(); ++i)
    EXPECT_EQ(w.app(i).State<TokenBlockNames>().colName[victim], "Green Yard") << i;
  // RED rolls again after its capture and brings RED II onto GREEN's entry square.
  ASSERT_EQ(r->playerTurn(), Colour::Red);
  r->scene().DiceRollButton->Press();
  ASSERT_TRUE(w.RunUntil([&] { return r->scene().buttons[lander]->interactable; }, 2));
  size_t turns = r->turnHistory().size();
  ASSERT_TRUE(r->scene().buttons[lander]->Press());
  ASSERT_TRUE(w.RunUntil([&] {
    return r->turnHistory().size() > turns && w.screen(green)->turnHistory().size() == r->turnHistory().size();
  }, 5));
  w.RunFor(0.2);
  for (size_t i = 0; i < w.size(); ++i) {
    SCOPED_TRACE(i);
    FlowTestScript* s = w.screen(i);
    EXPECT_EQ(s->match().state().steps[lander], 27);
    EXPECT_EQ(s->match().state().steps[victim], 0);
    EXPECT_EQ(s->match().NumberOfPlayersOnPosition(greenEntry), 1);
    EXPECT_EQ(s->match().blockName(victim), "Green Yard");
    Node* v = s->tokenNode(victim);
    Vec3 home = v->parent()->LocalToWorld(BaseLocalPosition(victim));
    EXPECT_NEAR(v->position().x, home.x, 0.01);
    EXPECT_NEAR(v->position().y, home.y, 0.01);
    EXPECT_FLOAT_EQ(v->local_scale().x, 1.f);
    Vec3 entry = s->scene().blocks[static_cast<size_t>(greenEntry)]->position();
    EXPECT_NEAR(s->tokenNode(lander)->position().x, entry.x, 0.01);
    EXPECT_NEAR(s->tokenNode(lander)->position().y, entry.y, 0.01);
    EXPECT_FLOAT_EQ(s->tokenNode(lander)->local_scale().x, 1.f);
    EXPECT_EQ(s->blockNameMismatches(), 0);
  }
  ExpectSameBoards(w, {red, green});
}

// RED, next in turn, leaves while YELLOW's token walks over GREEN's: the departure waits
// for the walk to end, the capture check looks at the square YELLOW lands on (not the one
// it passes), and the turn goes from RED to GREEN, alike on the phones still playing.
TEST(FlowDepartureBoard, ADepartureDuringAWalkWaitsForTheLanding) {
  FlowWorldOptions o;
  o.seats = 3;
  o.frameDt = 0.01;
  FlowWorld w(o);
  w.WriteDice(0, std::vector<int>(20, 1));
  w.WriteDice(1, {1, 3, 1, 1, 1, 1, 1, 1});
  w.Start();
  const size_t red = 0, green = 1, yellow = 2;
  TokenId mover = MakeToken(Colour::Yellow, 1), passed = MakeToken(Colour::Green, 1);
  const auto& board = w.screen(red)->match().board();
  const ludo::BlockId over = board.movement(Colour::Yellow)[2];  // walked over, not landed on
  ASSERT_FALSE(board.isStar(over));
  int passedSteps = 0;
  for (int s = 1; s < board.length(Colour::Green); ++s)
    if (board.blockAtSteps(Colour::Green, s) == over) passedSteps = s;
  for (size_t i = 0; i < w.size(); ++i) {
    PlaceToken(*w.screen(i), mover, 1);
    PlaceToken(*w.screen(i), passed, passedSteps);
  }
  RollOwnDie(w, yellow);
  ASSERT_TRUE(w.RunUntil([&] { return w.screen(yellow)->scene().buttons[mover]->interactable; }, 2));
  ASSERT_TRUE(w.screen(yellow)->scene().buttons[mover]->Press());
  const std::string overName(board.name(over));
  ASSERT_TRUE(w.RunUntil([&] {
    return w.app(green).State<TokenBlockNames>().colName[mover] == overName &&
           w.app(yellow).State<TokenBlockNames>().colName[mover] == overName;
  }, 3));
  w.ServerWrite("s_lv", {{"-k1", "RED"}});
  w.RunFor(2);
  EXPECT_TRUE(w.InLobby(red));
  for (size_t i : {green, yellow}) {
    SCOPED_TRACE(i);
    FlowTestScript* s = w.screen(i);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->match().state().steps[mover], 4);
    EXPECT_EQ(s->match().state().steps[passed], passedSteps);
    EXPECT_EQ(s->selfCapturedCalls + s->opponentCapturedCalls, 0);
    EXPECT_EQ(s->playerTurn(), Colour::Green);
    EXPECT_FALSE(s->tokenNode(MakeToken(Colour::Red, 1))->visible());
    EXPECT_EQ(s->blockNameMismatches(), 0);
  }
  ExpectSameBoards(w, {green, yellow});
}

// YELLOW leaves within 0.7 s of its roll: the roll is evaluated for YELLOW, then the turn
// goes to RED, whose turn is whole: its die rolls and its own roll is evaluated.
TEST(FlowDepartureBoard, ADepartureBeforeTheEvaluationLeavesTheNextTurnWhole) {
  FlowWorldOptions o;
  o.seats = 3;
  o.frameDt = 0.01;
  FlowWorld w(o);
  w.WriteDice(0, {1, 6, 1, 1, 1, 1, 1, 1});
  w.WriteDice(1, {1, 1, 1, 1, 1, 1, 1, 1});
  w.Start();
  const size_t red = 0, green = 1, yellow = 2;
  for (size_t i = 0; i < w.size(); ++i) PlaceToken(*w.screen(i), MakeToken(Colour::Yellow, 1), 5);
  RollOwnDie(w, yellow);
  ASSERT_TRUE(w.RunUntil([&] { return w.screen(red)->match().state().rollCounter[Colour::Yellow] == 2 &&
                                      w.screen(green)->match().state().rollCounter[Colour::Yellow] == 2; }, 2));
  w.ServerWrite("s_lv", {{"-k1", "YELLOW"}});
  w.RunFor(1.0);
  EXPECT_TRUE(w.InLobby(yellow));
  for (size_t i : {red, green}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(w.screen(i)->playerTurn(), Colour::Red);
    EXPECT_EQ(w.screen(i)->match().state().phase, ludo::Phase::AwaitRoll);
  }
  FlowTestScript* r = w.screen(red);
  EXPECT_TRUE(r->scene().DiceRollButton->interactable);
  RollOwnDie(w, red);  // a 6: every RED token at base may leave
  ASSERT_TRUE(w.RunUntil([&] { return r->scene().buttons[MakeToken(Colour::Red, 1)]->interactable; }, 2));
  ASSERT_TRUE(r->scene().buttons[MakeToken(Colour::Red, 1)]->Press());
  ASSERT_TRUE(w.RunUntil([&] { return w.screen(green)->match().state().steps[MakeToken(Colour::Red, 1)] == 1; }, 3));
  w.RunFor(1.0);
  ExpectSameBoards(w, {red, green});
  EXPECT_EQ(r->playerTurn(), Colour::Red);  // a six rolls again
}

}  // namespace
}  // namespace kv::match::flow::testing
