#pragma once
// Test fixture: a World with one App per seat, the embedded database, a "Main Menu"
// stand-in scene, the "Ludo" scene, dice lists written into the room node the way the
// server functions write them, and a bot per seat (the shared part is in seat_world.h).
#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "match/core/ludo.h"
#include "match/game_script.h"
#include "match/ludo_scene.h"
#include "match/match_context.h"
#include "match/seat_world.h"

namespace kv::match::testing {

struct LudoWorldOptions {
  int seats = 2;
  uint64_t seed = 1;
  int tokenReqToWin = 4;
  bool shouldWaitForPlayers = false;
  int constWait = 25;
  double frameDt = 1.0 / 30.0;
  bool bots = true;
  double thinkSeconds = 0.2;
  std::string roomId = "room1";
  bool isPublic = false;
  std::string publicGamePath = "cash_pb/two/50/room";
};

class LudoWorld : public SeatWorld {
 public:
  explicit LudoWorld(LudoWorldOptions o = {}) : SeatWorld(MakeOptions(o)), o_(o) {}

  const LudoWorldOptions& options() const { return o_; }

  std::string RoomPath() const {
    return o_.isPublic ? o_.publicGamePath + "/" + o_.roomId : "pvt/rooms/" + o_.roomId;
  }
  std::string GamePlayPath() const { return RoomPath() + "/game_play"; }

  // Writes a dice list for a seat flag in chunks of `chunk` faces from key `start`.
  void WriteDice(int flag, const std::vector<int>& faces, size_t chunk = 12, size_t start = 0) {
    WriteDiceUnder(RoomPath(), flag, faces, chunk, start);
  }
  void WriteRaw(const std::string& path, const db::Json& value);
  db::Json Read(const std::string& relPath) const { return store_->Read(RoomPath() + "/" + relPath); }

  // Seats every App with its match context and loads "Ludo" on each. `colours` (optional)
  // picks which seats get an App; by default every seat in play.
  void Start(std::vector<ludo::Colour> colours = {});

  ludo::Colour colour(size_t i) const { return colours_[i]; }
  GameScript* screen(size_t i) { return apps_[i]->engine().FindController<GameScript>(); }
  size_t IndexOf(ludo::Colour c) const;
  GameScript* screen(ludo::Colour c) { return screen(IndexOf(c)); }

 private:
  static WorldOptions MakeOptions(const LudoWorldOptions& o);
  LudoWorldOptions o_;
};

// Puts a token of a running screen at a step count: rules state, trigger value and place.
void PlaceToken(GameScript& gs, ludo::TokenId t, int steps);

bool AllDecided(LudoWorld& w);

// Every App went through the same turns: same step counts, turn, finished counts, ranking.
void ExpectSameTurns(LudoWorld& w);

// Plays a match with bots to the end (playerTurn "NONE" on every App) or, with
// untilFirstWin, until every App has reached its first ManagePlayerWin (where the match
// flow closes the match), then checks that every App went through the same turns.
void PlayToEnd(int seats, uint64_t seed, int tokensToWin, double timeout, bool untilFirstWin = false);

}  // namespace kv::match::testing
