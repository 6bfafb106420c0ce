// The match screen's turns: the turn clock and its lapse reports, the capture walk, the
// board orientation, the scene's geometry and the dice panel's trigger script.
#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "match/ludo_test_world.h"
#include "platform/services/image_loader.h"

namespace kv::match::testing {
namespace {

using ludo::Colour;
using ludo::MakeToken;

std::vector<std::string> LapseOps(LudoWorld& w) {
  std::vector<std::string> ops;
  db::Json lps = w.Read("game_play/lps");
  if (lps.is_object())
    for (auto it = lps.begin(); it != lps.end(); ++it) ops.push_back(it.value().value("op", std::string("?")));
  std::sort(ops.begin(), ops.end());
  return ops;
}

// The seat in turn never rolls: its own phone puts it out when its clock ends; every other
// phone reports the running-out turn once, 3 seconds early, and not again.
TEST(LudoScreenClock, LocalLapseLeavesAndTheOthersReportOnce) {
  LudoWorldOptions o;
  o.seats = 3;  // YELLOW begins
  o.frameDt = 0.05;
  LudoWorld w(o);
  w.WriteDice(0, std::vector<int>(40, 1));
  w.WriteDice(1, std::vector<int>(40, 1));
  w.Start();
  size_t y = w.IndexOf(Colour::Yellow);
  w.bot(y)->paused = true;
  ASSERT_EQ(w.screen(y)->playerTurn(), Colour::Yellow);
  w.RunFor(21.5);
  EXPECT_TRUE(LapseOps(w).empty());
  w.RunFor(1.0);  // 22.5 s: less than 3 s left on the other phones' clocks
  EXPECT_EQ(LapseOps(w), (std::vector<std::string>{"G", "R"}));  // RED's phone sends "G", GREEN's "R"
  EXPECT_EQ(w.app(y).engine().CurrentScene(), "Ludo");
  w.RunFor(3.0);
  App& yellow = w.app(y);
  EXPECT_EQ(yellow.engine().CurrentScene(), "Main Menu");
  MatchContext& ctx = Context(yellow);
  EXPECT_TRUE(ctx.showGameLeftReasonMessage);
  EXPECT_EQ(ctx.gameRoomId, "");
  EXPECT_FALSE(ctx.dbRef.Valid());
  for (size_t i = 0; i < w.size(); ++i)
    if (i != y) {
      EXPECT_FALSE(Context(w.app(i)).showGameLeftReasonMessage);
      EXPECT_EQ(w.app(i).engine().CurrentScene(), "Ludo");
    }
  w.RunFor(40);
  EXPECT_EQ(LapseOps(w).size(), 2u);
}

// A seat that moves in time after a report gets no further report from that phone until a
// clock has run out.
TEST(LudoScreenClock, OneReportUntilAClockRunsOut) {
  LudoWorldOptions o;
  o.frameDt = 0.05;
  LudoWorld w(o);
  w.WriteDice(0, std::vector<int>(40, 1));
  w.WriteDice(1, std::vector<int>(40, 1));
  w.Start();
  size_t r = w.IndexOf(Colour::Red);
  // RED's player takes 22.5 s for each roll: its own clock (25 s) does not end.
  w.bot(r)->paused = true;
  for (int turn = 0; turn < 2; ++turn) {
    ASSERT_TRUE(w.RunUntil([&] { return w.screen(r)->playerTurn() == Colour::Red && w.screen(r)->scene().diceFrame->visible(); }, 30));
    w.RunFor(22.5);
    w.bot(r)->paused = false;
    ASSERT_TRUE(w.RunUntil([&] { return w.screen(r)->playerTurn() == Colour::Green; }, 5));
    w.bot(r)->paused = true;
  }
  EXPECT_EQ(LapseOps(w), (std::vector<std::string>{"R"}));
  EXPECT_EQ(w.app(r).engine().CurrentScene(), "Ludo");
}

// A capture: the captured token walks home over every block it had passed, 0.05 s a
// point; the capturing seat rolls again; the local die does not roll meanwhile.
TEST(LudoScreenCapture, CaptureWalkHomeAndAnotherRoll) {
  LudoWorldOptions o;
  o.bots = false;
  o.frameDt = 0.01;
  LudoWorld w(o);
  w.WriteDice(0, std::vector<int>{1, 3, 1, 1, 1, 1});
  w.WriteDice(1, std::vector<int>(20, 1));
  w.Start();
  ludo::TokenId red = MakeToken(Colour::Red, 1), green = MakeToken(Colour::Green, 1);
  // RED's token on its entry square; GREEN's on RED's list item 3 (GREEN step 30).
  for (size_t i = 0; i < w.size(); ++i) {
    PlaceToken(*w.screen(i), red, 1);
    PlaceToken(*w.screen(i), green, 30);
  }
  GameScript* r = w.screen(Colour::Red);
  GameScript* g = w.screen(Colour::Green);
  const auto& board = r->match().board();
  ASSERT_EQ(board.movement(Colour::Green)[29], board.movement(Colour::Red)[3]);
  ASSERT_FALSE(board.isStar(board.movement(Colour::Red)[3]));
  r->scene().DiceRollButton->Press();
  w.RunFor(0.1);
  r->scene().DiceRollButton->Press();  // rolls the 3
  ASSERT_TRUE(w.RunUntil([&] { return r->scene().borders[red]->visible(); }, 2));
  double tap = w.world().NowSeconds();
  ASSERT_TRUE(r->scene().buttons[red]->Press());
  ASSERT_TRUE(w.RunUntil([&] { return r->positionObserveObj == nullptr; }, 2));
  // 0.2 s per block of a move, each leg ending on a whole frame, and the frame that ends the walk.
  double walked = w.world().NowSeconds() - tap;
  EXPECT_GE(walked, 3 * 0.2);
  EXPECT_LE(walked, 3 * (0.2 + o.frameDt) + o.frameDt + 1e-6);  // 0.2 s per block of a move
  ASSERT_TRUE(w.RunUntil([&] { return r->dismissalAnimation; }, 2));
  double start = w.world().NowSeconds();
  Node* gtoken = r->tokenNode(green);
  std::set<std::string> visited;
  int rolls = r->match().state().rollCounter[0];
  r->scene().DiceRollButton->Press();  // no roll during the capture walk
  r->DiceRoll();
  while (r->dismissalAnimation && w.world().NowSeconds() - start < 5) {
    w.world().Step(o.frameDt);
    visited.insert(w.app(w.IndexOf(Colour::Red)).State<TokenBlockNames>().colName[green]);
  }
  // 30 blocks and the home spot at 0.05 s a point (legs end on whole frames).
  double home = w.world().NowSeconds() - start;
  EXPECT_GE(home, 31 * 0.05);
  EXPECT_LE(home, 31 * (0.05 + o.frameDt) + o.frameDt + 1e-6);  // 30 blocks and the home spot
  EXPECT_EQ(r->match().state().rollCounter[0], rolls);
  EXPECT_EQ(visited.size(), 30u);  // every block of GREEN's list items 29 .. 0
  Vec3 at = gtoken->position(), want = gtoken->parent()->LocalToWorld(BaseLocalPosition(green));
  EXPECT_NEAR(at.x, want.x, 0.01);
  EXPECT_NEAR(at.y, want.y, 0.01);
  EXPECT_EQ(w.app(0).State<TokenBlockNames>().colName[green],
            board.name(board.movement(Colour::Green)[0]));
  // Both phones agree; RED rolls again after a 3; the match flow hooks were reached.
  ASSERT_TRUE(w.RunUntil([&] { return !g->dismissalAnimation && !r->dismissalAnimation; }, 3));
  for (GameScript* s : {r, g}) {
    EXPECT_EQ(s->match().state().steps[green], 0);
    EXPECT_EQ(s->match().state().steps[red], 4);
    EXPECT_EQ(s->playerTurn(), Colour::Red);
  }
  EXPECT_EQ(r->opponentCapturedCalls, 1);
  EXPECT_EQ(r->selfCapturedCalls, 0);
  EXPECT_EQ(g->selfCapturedCalls, 1);
  EXPECT_EQ(g->opponentCapturedCalls, 0);
  EXPECT_TRUE(r->scene().diceFrame->visible());
  EXPECT_TRUE(r->shouldAnimateTimerImage);
}

// Landing on a Star next to an opponent captures nothing; both sit at the block's corners.
TEST(LudoScreenCapture, StarSquareStacksWithoutCapture) {
  LudoWorldOptions o;
  o.bots = false;
  o.frameDt = 0.02;
  LudoWorld w(o);
  w.WriteDice(0, std::vector<int>{1, 5, 1, 1, 1});
  w.WriteDice(1, std::vector<int>(20, 1));
  w.Start();
  ludo::TokenId red = MakeToken(Colour::Red, 1), green = MakeToken(Colour::Green, 2);
  GameScript* r = w.screen(Colour::Red);
  const auto& board = r->match().board();
  ludo::BlockId star = board.movement(Colour::Red)[8];
  ASSERT_TRUE(board.isStar(star));
  int greenSteps = 0;
  for (int s = 1; s <= board.length(Colour::Green); ++s)
    if (board.blockAtSteps(Colour::Green, s) == star) greenSteps = s;
  for (size_t i = 0; i < w.size(); ++i) {
    PlaceToken(*w.screen(i), red, 4);  // list item 3; a 5 brings it to item 8
    PlaceToken(*w.screen(i), green, greenSteps);
  }
  r->scene().DiceRollButton->Press();
  w.RunFor(0.1);
  r->scene().DiceRollButton->Press();
  ASSERT_TRUE(w.RunUntil([&] { return r->scene().buttons[red]->interactable; }, 2));
  size_t turns = r->turnHistory().size();
  r->scene().buttons[red]->Press();
  ASSERT_TRUE(w.RunUntil([&] { return r->turnHistory().size() > turns; }, 5));
  EXPECT_EQ(r->playerTurn(), Colour::Green);
  EXPECT_EQ(r->match().state().steps[green], greenSteps);
  auto spots = r->getChildPositions(*r->scene().blocks[static_cast<size_t>(star)]);
  // RED I comes first in the fixed order: top-left corner; GREEN II bottom-right.
  Vec3 pr = r->tokenNode(red)->position(), pg = r->tokenNode(green)->position();
  EXPECT_NEAR(pr.x, spots[0].x, 0.01);
  EXPECT_NEAR(pr.y, spots[0].y, 0.01);
  EXPECT_NEAR(pg.x, spots[1].x, 0.01);
  EXPECT_NEAR(pg.y, spots[1].y, 0.01);
  EXPECT_FLOAT_EQ(r->tokenNode(red)->local_scale().x, 0.6f);
  EXPECT_FLOAT_EQ(r->tokenNode(green)->local_scale().x, 0.6f);
  EXPECT_EQ(r->blockNameMismatches(), 0);
}

// During a move walk the token's "Model" child hops between its rest position and the hop
// position, again and again, and ends the walk at rest.
TEST(LudoScreenWalk, ModelHopsBetweenRestAndHop) {
  LudoWorldOptions o;
  o.bots = false;
  o.frameDt = 0.01;
  LudoWorld w(o);
  w.WriteDice(0, std::vector<int>{1, 3, 1, 1, 1, 1});
  w.WriteDice(1, std::vector<int>(20, 1));
  w.Start();
  ludo::TokenId red = MakeToken(Colour::Red, 1);
  for (size_t i = 0; i < w.size(); ++i) PlaceToken(*w.screen(i), red, 1);
  GameScript* r = w.screen(Colour::Red);
  Node* model = r->tokenNode(red)->Find("Model");
  ASSERT_NE(model, nullptr);
  ASSERT_EQ(model->local_position(), kModelRest);
  r->scene().DiceRollButton->Press();
  w.RunFor(0.1);
  r->scene().DiceRollButton->Press();  // rolls the 3
  ASSERT_TRUE(w.RunUntil([&] { return r->scene().buttons[red]->interactable; }, 2));
  ASSERT_TRUE(r->scene().buttons[red]->Press());
  int atHop = 0, backAtRest = 0;
  bool up = false;
  while (r->positionObserveObj && w.world().NowSeconds() < 10) {
    w.world().Step(o.frameDt);
    if (!r->positionObserveObj) break;
    Vec3 p = model->local_position();
    if (p == r->finalpos && !up) {
      up = true;
      ++atHop;
    } else if (p == kModelRest && up) {
      up = false;
      ++backAtRest;
    }
  }
  // 3 blocks at 0.2 s; a hop up or down takes 0.1 s.
  EXPECT_GE(atHop, 2);
  EXPECT_GE(backAtRest, 2);
  EXPECT_EQ(model->local_position(), kModelRest);
}

// Three sixes in a row: the third moves nothing and the turn passes on 0.7 s later.
TEST(LudoScreenTurns, ThreeSixesCancelTheTurn) {
  LudoWorldOptions o;
  o.thinkSeconds = 0.1;
  o.frameDt = 0.05;
  LudoWorld w(o);
  w.WriteDice(0, std::vector<int>{1, 6, 6, 6, 1, 1, 1, 1, 1, 1});
  w.WriteDice(1, std::vector<int>(20, 1));
  w.Start();
  GameScript* r = w.screen(Colour::Red);
  GameScript* g = w.screen(Colour::Green);
  ASSERT_TRUE(w.RunUntil([&] { return r->match().state().rollCounter[0] == 4; }, 30));
  double third = w.world().NowSeconds();
  EXPECT_EQ(r->match().state().cancelledTurnMap[0], 3);
  ASSERT_TRUE(w.RunUntil([&] { return r->turnHistory().size() >= 3 && r->playerTurn() == Colour::Green &&
                                      r->shouldAnimateTimerImage; }, 5));
  EXPECT_GE(w.world().NowSeconds() - third, 0.7 - o.frameDt - 1e-6);
  ASSERT_TRUE(w.RunUntil([&] { return g->turnHistory().size() == r->turnHistory().size(); }, 5));
  for (GameScript* s : {r, g}) {
    EXPECT_EQ(s->match().state().moveCounter[0], 3);  // two moves, none for the third six
    EXPECT_EQ(s->playerTurn(), Colour::Green);
  }
  EXPECT_TRUE(w.app(0).engine().LogContains("three sixes: turn of RED cancelled at roll 3"));
  ExpectSameTurns(w);
}

// A move whose records are not stored yet holds the next turn and shows the connection sign.
TEST(LudoScreenTurns, NextTurnWaitsForTheStoredRecords) {
  LudoWorldOptions o;
  o.thinkSeconds = 0.1;
  o.frameDt = 0.05;
  LudoWorld w(o);
  w.WriteDice(0, std::vector<int>{1, 6, 2, 1, 1, 1, 1, 1});
  w.WriteDice(1, std::vector<int>(20, 1));
  w.Start();
  GameScript* r = w.screen(Colour::Red);
  ASSERT_TRUE(w.RunUntil([&] { return r->match().state().rollCounter[0] == 2; }, 10));  // the six is shown
  w.app(0).Get<db::Database>().SetOffline(true);
  ASSERT_TRUE(w.RunUntil([&] { return r->scene().connectionIndicator->visible(); }, 10));
  EXPECT_TRUE(w.app(0).engine().LogContains("analytics show_connection_status"));
  EXPECT_FALSE(r->moveSent);
  size_t turns = r->turnHistory().size();
  w.RunFor(2.0);
  EXPECT_EQ(r->turnHistory().size(), turns);  // no next turn while the move is not stored
  EXPECT_TRUE(r->scene().connectionIndicator->Get<Tween>()->running());
  w.app(0).Get<db::Database>().SetOffline(false);
  ASSERT_TRUE(w.RunUntil([&] { return r->turnHistory().size() > turns; }, 5));
  EXPECT_FALSE(r->scene().connectionIndicator->visible());
  EXPECT_TRUE(r->moveSent);
  EXPECT_TRUE(r->diceSent);
}

// With the start overlay the clock starts once the first dice chunk has been read (the
// match flow adds the overlay and the presence marks).
TEST(LudoScreenTurns, StartReadsTheFirstChunkBeforeTheClock) {
  LudoWorldOptions o;
  o.shouldWaitForPlayers = true;
  o.bots = false;
  LudoWorld w(o);
  w.WriteDice(0, std::vector<int>(12, 4));
  w.Start({Colour::Red});
  GameScript* r = w.screen(size_t{0});
  EXPECT_FALSE(r->shouldAnimateTimerImage);
  EXPECT_EQ(r->dice().FetchCount(), 1);
  w.RunFor(1.0);
  EXPECT_EQ(r->dice().Size(), 12u);
  EXPECT_TRUE(r->shouldAnimateTimerImage);
  // The first tap rolls at once: the list is already there.
  r->scene().DiceRollButton->Press();
  w.RunFor(0.2);
  EXPECT_EQ(w.Read("game_play/R/all/1"), 4);
}

// Seats that have left are skipped when the turn reaches them; the last one standing wins.
TEST(LudoScreenTurns, DepartedSeatsAreSkippedAndTheLastStandingWins) {
  LudoWorldOptions o;
  o.seats = 3;
  o.thinkSeconds = 0.1;
  o.frameDt = 0.05;
  LudoWorld w(o);
  w.WriteDice(0, std::vector<int>(60, 1));
  w.WriteDice(1, std::vector<int>(60, 1));
  w.Start({Colour::Red, Colour::Yellow});  // GREEN's phone never came
  for (size_t i = 0; i < w.size(); ++i) w.screen(i)->SeatLeft(Colour::Green);
  GameScript* r = w.screen(Colour::Red);
  GameScript* y = w.screen(Colour::Yellow);
  // YELLOW, RED, (GREEN skipped), YELLOW, RED ...
  ASSERT_TRUE(w.RunUntil([&] { return r->match().state().rollCounter[0] == 3 && y->match().state().rollCounter[2] == 4; }, 30));
  for (GameScript* s : {r, y}) {
    EXPECT_FALSE(s->tokenNode(MakeToken(Colour::Green, 1))->visible());
    EXPECT_TRUE(s->winScreen(Colour::Green)->node().visible());
    EXPECT_EQ(s->winScreen(Colour::Green)->sprite, "Texture/left");
    EXPECT_EQ(s->match().state().rollCounter[1], 1);
    EXPECT_TRUE(s->winCalls.empty());
  }
  // YELLOW goes too while RED's phone waits for its roll: RED is the last one standing.
  w.bot(w.IndexOf(Colour::Yellow))->paused = true;
  ASSERT_TRUE(w.RunUntil([&] { return r->playerTurn() == Colour::Yellow && r->global_listenDiceRoll; }, 10));
  r->SeatLeft(Colour::Yellow);
  w.RunFor(0.5);
  EXPECT_EQ(r->winCalls, (std::vector<Colour>{Colour::Red}));
  EXPECT_EQ(r->winScreen(Colour::Yellow)->sprite, "Texture/left");
}

// The board turns to the local seat; each colour's elements follow; the first turn.
TEST(LudoScreenSetup, OrientationAndFirstTurn) {
  struct Case {
    int seats;
    Colour local;
    float rotation;
    Colour first;
  } cases[] = {{2, Colour::Red, 0, Colour::Red},
               {2, Colour::Green, -180, Colour::Red},
               {3, Colour::Yellow, -90, Colour::Yellow},
               {4, Colour::Blue, -270, Colour::Red}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(ludo::ColourText(c.local)) + " of " + std::to_string(c.seats));
    LudoWorldOptions o;
    o.seats = c.seats;
    o.bots = false;
    LudoWorld w(o);
    w.Start({c.local});
    GameScript* gs = w.screen(size_t{0});
    ASSERT_NE(gs, nullptr);
    const LudoScene& s = gs->scene();
    EXPECT_FLOAT_EQ(s.ludoRotatableComponents->local_rotation_z(), c.rotation);
    EXPECT_EQ(gs->winScreen(c.local), s.orderedWinImageList[0]);
    EXPECT_EQ(gs->nameLabel(c.local), s.orderedPlayerNameList[0]);
    EXPECT_EQ(gs->nameLabel(c.local)->text, "ME");
    EXPECT_EQ(gs->playerTurn(), c.first);
    EXPECT_EQ(gs->global_listenDiceRoll, c.first != c.local);
    EXPECT_EQ(s.diceFrame->visible(), c.first == c.local);
    EXPECT_TRUE(s.frames[c.first]->visible());
    EXPECT_EQ(gs->timeLapseImage, s.timerImages[c.first]);
    w.RunFor(0.5);  // the clock of the first seat runs from the first frame
    EXPECT_LT(gs->timeLapseImage->fill(), 1.f);
    EXPECT_GT(gs->timeLapseImage->fill(), 0.9f);
    // Seats not in play have their tokens hidden; the seats in play are named in capitals.
    ludo::ColourList inPlay = ludo::SeatsInPlay(c.seats);
    for (int ci = 0; ci < 4; ++ci) {
      Colour col = ludo::ColourAt(ci);
      EXPECT_EQ(gs->tokenNode(MakeToken(col, 1))->visible(), inPlay.contains(col));
      if (inPlay.contains(col) && col != c.local) {
        EXPECT_EQ(gs->nameLabel(col)->text, "PLAYER") << ludo::ColourText(col);
      }
      // Photos of the seats in play are enabled and go through the image loader; these
      // https addresses are never fetched, so no photo shows a picture.
      if (inPlay.contains(col)) {
        EXPECT_TRUE(gs->photo(col)->node().visible()) << ludo::ColourText(col);
        EXPECT_EQ(gs->photo(col)->texture, "") << ludo::ColourText(col);
      }
    }
    EXPECT_EQ(services::ImageLoader::Of(w.app(0)).requests(), c.seats);
    EXPECT_TRUE(s.DiceRollButton->interactable);
    for (auto* b : s.buttons) EXPECT_FALSE(b->interactable);
  }
}

// A bad match context does not start a match: a log line and back to the lobby.
TEST(LudoScreenSetup, BadContextReturnsToTheLobby) {
  LudoWorldOptions o;
  o.bots = false;
  LudoWorld w(o);
  w.Start({Colour::Red});
  App& app = w.app(0);
  Context(app).howManyPlayers = 7;
  app.engine().SwitchSceneNow("Ludo");
  w.RunFor(0.2);
  EXPECT_EQ(app.engine().CurrentScene(), "Main Menu");
  EXPECT_TRUE(app.engine().LogContains("Ludo screen cannot start: seat count 7"));
}

// The scene: unique block names, eight Stars, twenty Safe House cells, and colliders placed
// so that a token at a stacking spot touches only its block and walks touch only the blocks
// they go between.
TEST(LudoScene, BlocksAndGeometry) {
  World world;
  App& app = world.AddApp("scene");
  LudoScene s = BuildLudoScene(app.engine(), app.engine().Root());
  const auto& board = ludo::Board::Standard();
  std::set<std::string> names;
  int stars = 0, safeHouses = 0;
  for (Node* b : s.blocks) {
    names.insert(b->name());
    stars += b->name().find("Star") != std::string::npos;
    safeHouses += b->name().find("Safe House") != std::string::npos;
    EXPECT_EQ(b->tag(), "blocks");
    auto* box = b->Get<BoxCollider>();
    ASSERT_NE(box, nullptr);
    EXPECT_TRUE(box->overlap_only);
  }
  EXPECT_EQ(names.size(), s.blocks.size());
  EXPECT_EQ(stars, 8);
  EXPECT_EQ(safeHouses, 20);
  EXPECT_GT(kCell - kBlockCollider, kTokenCollider);

  // Which blocks a token's collider (at a scale) overlaps when centred at p.
  std::vector<Bounds2D> bounds;
  auto refresh = [&] {
    bounds.clear();
    for (Node* b : s.blocks) bounds.push_back(b->Get<BoxCollider>()->bounds());
  };
  auto touching = [&](Vec3 p, float scale) {
    Bounds2D t{{p.x, p.y}, {kTokenCollider * scale, kTokenCollider * scale}};
    std::set<int> hit;
    for (size_t i = 0; i < bounds.size(); ++i)
      if (t.Overlaps(bounds[i])) hit.insert(static_cast<int>(i));
    return hit;
  };
  for (float rot : {0.f, -90.f, -180.f, -270.f}) {
    s.ludoRotatableComponents->SetLocalRotationZ(rot);
    refresh();
    for (size_t i = 0; i < s.blocks.size(); ++i) {
      Bounds2D b = s.blocks[i]->Get<BoxCollider>()->bounds();
      auto spots = ludo::StackSpots({b.Min().x, b.Min().y, 0}, {b.Max().x, b.Max().y, 0});
      for (const auto& sp : spots) EXPECT_EQ(touching({sp.x, sp.y, 0}, 0.6f), std::set<int>{static_cast<int>(i)});
    }
  }
  s.ludoRotatableComponents->SetLocalRotationZ(0);
  refresh();
  // Walk legs: from every stacking spot (or the centre) of a block to the next block's centre.
  auto sweep = [&](Vec3 a, Vec3 b, std::set<int> allowed, const std::string& what) {
    for (int k = 0; k <= 64; ++k) {
      Vec3 p = Vec3::Lerp(a, b, static_cast<float>(k) / 64.f);
      for (int hit : touching(p, 1.f)) ASSERT_TRUE(allowed.count(hit)) << what << " touches " << s.blocks[hit]->name();
    }
  };
  for (int ci = 0; ci < 4; ++ci) {
    Colour c = ludo::ColourAt(ci);
    auto list = board.movement(c);
    for (size_t i = 0; i + 1 < list.size(); ++i) {
      Node* from = s.blocks[static_cast<size_t>(list[i])];
      Node* to = s.blocks[static_cast<size_t>(list[i + 1])];
      Bounds2D fb = from->Get<BoxCollider>()->bounds();
      auto spots = ludo::StackSpots({fb.Min().x, fb.Min().y, 0}, {fb.Max().x, fb.Max().y, 0});
      std::set<int> allowed{list[i], list[i + 1]};
      sweep(from->position(), to->position(), allowed, from->name() + " -> " + to->name());
      for (const auto& sp : spots) sweep({sp.x, sp.y, 0}, to->position(), allowed, from->name() + " spot -> " + to->name());
    }
    // Between the entry square and each home spot, only the entry square.
    for (int k = 1; k <= 4; ++k) {
      ludo::TokenId t = MakeToken(c, k);
      Node* entry = s.blocks[static_cast<size_t>(list[0])];
      Vec3 home = s.tokens[t]->position();
      EXPECT_TRUE(touching(home, 1.f).empty()) << ludo::TokenName(t);
      sweep(entry->position(), home, {list[0]}, "home of " + ludo::TokenName(t));
    }
  }
}

// Counting and stacking by block name, in the fixed order, nine spots a block.
TEST(LudoScene, NumberOfPlayersOnPosition) {
  LudoWorldOptions o;
  o.seats = 4;
  o.bots = false;
  LudoWorld w(o);
  w.Start({Colour::Red});
  GameScript* gs = w.screen(size_t{0});
  auto& names = w.app(0).State<TokenBlockNames>().colName;
  const auto& order = ludo::StackingOrder();
  const auto& board = gs->match().board();
  std::string block(board.name(board.movement(Colour::Red)[5]));
  Node* blockNode = gs->scene().blocks[static_cast<size_t>(board.movement(Colour::Red)[5])];
  auto spots = gs->getChildPositions(*blockNode);
  struct Case {
    int tokens;
    const char* name;  // nullptr: the block above
  } cases[] = {{1, nullptr}, {2, nullptr}, {10, nullptr}, {16, "none"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.tokens) + " tokens");
    std::string name = c.name ? c.name : block;
    names.fill("elsewhere");
    std::vector<Vec3> before;
    for (int i = 0; i < c.tokens; ++i) names[order[static_cast<size_t>(i)]] = name;
    for (int t = 0; t < ludo::kTokenCount; ++t) {
      gs->tokenNode(static_cast<ludo::TokenId>(t))->SetLocalScale({1, 1, 1});
      before.push_back(gs->tokenNode(static_cast<ludo::TokenId>(t))->position());
    }
    EXPECT_EQ(gs->NumberOfPlayersOnPosition(name), c.tokens);
    bool spread = c.tokens >= 2 && name != "none";
    for (int i = 0; i < c.tokens; ++i) {
      Node* tok = gs->tokenNode(order[static_cast<size_t>(i)]);
      if (spread) {
        EXPECT_NEAR(tok->position().x, spots[static_cast<size_t>(i % 9)].x, 0.01) << i;
        EXPECT_NEAR(tok->position().y, spots[static_cast<size_t>(i % 9)].y, 0.01) << i;
        EXPECT_FLOAT_EQ(tok->local_scale().x, 0.6f);
      } else {
        EXPECT_EQ(tok->position(), before[static_cast<size_t>(order[static_cast<size_t>(i)])]);
        EXPECT_FLOAT_EQ(tok->local_scale().x, 1.f);
      }
    }
  }
  // The walk back of a step count of 3: list items 2, 1, 0.
  auto path = gs->createPath(3, Colour::Green);
  ASSERT_EQ(path.size(), 3u);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(path[static_cast<size_t>(i)],
              gs->scene().blocks[static_cast<size_t>(board.movement(Colour::Green)[static_cast<size_t>(2 - i)])]->position());
  EXPECT_TRUE(gs->createPath(0, Colour::Green).empty());
}

TEST(LudoScene, DicePanelMovesWithTheSlidingPanel) {
  LudoWorldOptions o;
  o.bots = false;
  LudoWorld w(o);
  w.Start({Colour::Red});
  GameScript* gs = w.screen(size_t{0});
  const LudoScene& s = gs->scene();
  s.memePanel->Get<Body>()->simulated = true;
  Node* diceMark = w.app(0).engine().Find("PanelMarks/DiceMark");
  Node* memeMark = w.app(0).engine().Find("PanelMarks/MemePanelMark");
  diceMark->SetName("DICEMARK");  // any letter case
  s.memePanel->SetPosition(diceMark->position());
  w.RunFor(0.1);
  EXPECT_TRUE(w.app(0).State<DicePanelState>().hideDicePanel);
  EXPECT_TRUE(s.diceLocationCenter->visible());
  EXPECT_NEAR(s.dicePanel->position().x, s.diceLocationCenter->position().x, 0.01);
  EXPECT_FLOAT_EQ(s.dicePanel->local_scale().x, 0.7f);
  memeMark->SetName("memePanelMark");
  s.memePanel->SetPosition(memeMark->position());
  w.RunFor(0.1);
  EXPECT_FALSE(w.app(0).State<DicePanelState>().hideDicePanel);
  EXPECT_FALSE(s.diceLocationCenter->visible());
  EXPECT_NEAR(s.dicePanel->position().y, s.diceLocationBottom->position().y, 0.01);
  EXPECT_FLOAT_EQ(s.dicePanel->local_scale().x, 1.f);
}

}  // namespace
}  // namespace kv::match::testing
