/*
 * Runs whole Ludo matches on several Apps and checks that they agree. Start fills each App's match
 * context and registers the scene, and bots can then take the turns. PlayToEnd writes the dice,
 * starts the world, runs it until the chosen end and then compares turns, wins, token buttons and
 * overlays across the Apps. PlaceToken instead sets up a single position by hand.
 */
#include "match/ludo_test_world.h"

#include <gtest/gtest.h>

#include <iostream>

namespace kv::match::testing {

void LudoWorld::Start(std::vector<ludo::Colour> colours) {
  StartSeats(o_.seats, std::move(colours), [this](App& app, ludo::Colour c, const ludo::ColourList& inPlay) {
    MatchContext& ctx = Context(app);
    ctx.gameRoomId = o_.roomId;
    ctx.isPublicGame = o_.isPublic;
    ctx.publicGamePath = o_.publicGamePath;
    ctx.howManyPlayers = o_.seats;
    ctx.shouldWaitForPlayers = o_.shouldWaitForPlayers;
    ctx.constWait = o_.constWait;
    ctx.tokenReqToWin = o_.tokenReqToWin;
    for (ludo::Colour s : inPlay)
      SeatPlayer(ctx, s, std::string("Player ") + std::string(ludo::ColourText(s)) + " X",
                 "https://img.example/" + std::string(ludo::SeatCode(s)) + ".png",
                 "uid" + std::string(ludo::SeatCode(s)) + "0123456789abcdef", s == c);
    RegisterLudoScene(app.engine());
  });
  if (o_.bots) AddBots(o_.seed * 977, o_.thinkSeconds);
}

// Gives size() when no App plays the colour, so the result must be checked before it is used as an
// index.
size_t LudoWorld::IndexOf(ludo::Colour c) const {
  for (size_t i = 0; i < colours_.size(); ++i)
    if (colours_[i] == c) return i;
  return colours_.size();
}

void LudoWorld::WriteRaw(const std::string& path, const db::Json& value) {
  admin_->Ref(path).SetValue(value);
  world_.DrainWorkers();
}

WorldOptions LudoWorld::MakeOptions(const LudoWorldOptions& o) {
  WorldOptions w;
  w.seed = o.seed;
  w.frame_dt = o.frameDt;
  return w;
}

// A token's place is held in four spots that must agree: its steps, its block, the stored block
// name and the node's position. Changing the steps alone would leave the others behind. With
// kNoBlock there is no block to stand on, so the node stays where it is.
void PlaceToken(GameScript& gs, ludo::TokenId t, int steps) {
  auto& st = gs.match().state();
  ludo::Colour c = ludo::TokenColour(t);
  st.steps[static_cast<size_t>(t)] = steps;
  ludo::BlockId b = gs.match().board().blockAtSteps(c, steps);
  st.blockOf[static_cast<size_t>(t)] = b;
  gs.app().State<TokenBlockNames>().colName[static_cast<size_t>(t)] = std::string(gs.match().board().name(b));
  if (b != ludo::kNoBlock) gs.tokenNode(t)->SetPosition(gs.scene().blocks[static_cast<size_t>(b)]->position());
}

bool AllDecided(LudoWorld& w) {
  for (size_t i = 0; i < w.size(); ++i) {
    GameScript* gs = w.screen(i);
    // A decided turn is not enough: while positionObserveObj is set the App is not counted as
    // done. A missing screen also counts as undecided.
    if (!gs || gs->playerTurn() != Colour::None || gs->positionObserveObj) return false;
  }
  return true;
}

void ExpectSameTurns(LudoWorld& w) {
  const auto& ref = w.screen(0)->turnHistory();
  for (size_t i = 1; i < w.size(); ++i) {
    const auto& h = w.screen(i)->turnHistory();
    // Compared before the entries, since a longer history would index past the end of App 0's.
    ASSERT_EQ(h.size(), ref.size()) << "App " << i;
    for (size_t k = 0; k < h.size(); ++k)
      ASSERT_EQ(h[k], ref[k]) << "turn " << k << " App " << i << "\n " << Describe(h[k]) << "\n " << Describe(ref[k]);
  }
  for (size_t i = 0; i < w.size(); ++i) EXPECT_EQ(w.screen(i)->blockNameMismatches(), 0) << "App " << i;
}

void PlayToEnd(int seats, uint64_t seed, int tokensToWin, double timeout, bool untilFirstWin) {
  LudoWorldOptions o;
  o.seats = seats;
  o.seed = seed;
  o.tokenReqToWin = tokensToWin;
  o.frameDt = 0.1;
  o.thinkSeconds = 0.1;
  LudoWorld w(o);
  // The two lists get different seeds derived from the match seed, 32 and 33 for seed 1, so a
  // failing match can be replayed from its seed. Both are written before the Apps start.
  w.WriteDice(0, RandomFaces(seed * 31 + 1, 1500), 12);
  w.WriteDice(1, RandomFaces(seed * 31 + 2, 1500), 30);
  w.Start();
  auto finished = [&] {
    // Without untilFirstWin the match must be decided on every App; with it, one recorded win on
    // each is enough.
    if (!untilFirstWin) return AllDecided(w);
    for (size_t i = 0; i < w.size(); ++i)
      if (!w.screen(i) || w.screen(i)->winCalls.empty() || w.screen(i)->positionObserveObj) return false;
    return true;
  };
  bool done = w.RunUntil(finished, timeout);
  if (!done) {
    for (size_t i = 0; i < w.size(); ++i) {
      GameScript* g = w.screen(i);
      std::cerr << "App " << i << " scene " << w.app(i).engine().CurrentScene() << " gs " << (g != nullptr);
      if (g) std::cerr << " turns " << g->turnHistory().size() << " " << Describe(g->Snapshot()) << " dice " << g->dice().Size()
                       << " listenDice " << g->global_listenDiceRoll << " listenMove " << g->global_listenPlayerMovement
                       << " taps " << w.bot(i)->dieTaps() << "/" << w.bot(i)->tokenTaps();
      std::cerr << "\n";
      auto lines = w.app(i).engine().LogLines();
      // Prints the last 15 lines. The size is unsigned, so it is compared before subtracting: 20
      // lines start at 5, while 10 start at 0 instead of wrapping round.
      for (size_t k = lines.size() > 15 ? lines.size() - 15 : 0; k < lines.size(); ++k) std::cerr << "   " << lines[k] << "\n";
    }
  }
  ASSERT_TRUE(done) << "seed " << seed;
  ExpectSameTurns(w);
  // The ranking is complete and the same everywhere.
  GameScript* gs = w.screen(0);
  if (!untilFirstWin) {
    EXPECT_EQ(gs->match().state().playerTurn, Colour::None);
    EXPECT_TRUE(w.app(0).engine().LogContains("match decided:"));
  }
  EXPECT_FALSE(gs->winCalls.empty());
  for (size_t i = 1; i < w.size(); ++i) EXPECT_EQ(w.screen(i)->winCalls, gs->winCalls);
  // Finished tokens keep their buttons disabled for good; the overlays show what the rules ranked.
  for (size_t i = 0; i < w.size(); ++i) {
    GameScript* s = w.screen(i);
    for (int t = 0; t < ludo::kTokenCount; ++t) {
      auto id = static_cast<ludo::TokenId>(t);
      // A token is home when its steps equal N for its colour, and only then is its button
      // expected to be disabled.
      bool home = s->match().steps(id) == s->match().N(ludo::TokenColour(id));
      EXPECT_EQ(s->scene().buttons[static_cast<size_t>(t)]->enabled, !home) << ludo::TokenName(id);
    }
    for (int c = 0; c < ludo::kColourCount; ++c) {
      const auto& ov = s->match().state().overlay[static_cast<size_t>(c)];
      ImageView* img = s->winScreen(ludo::ColourAt(c));
      EXPECT_EQ(img->node().visible(), ov.shown);
      // The picture is compared only for a visible overlay; a hidden one is checked for visibility
      // alone.
      if (ov.shown) {
        EXPECT_EQ(img->sprite, ludo::PicturePath(ov.picture));
      }
    }
  }
}

}  // namespace kv::match::testing
