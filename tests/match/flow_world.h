#pragma once
// Test fixture for the match flow on the "Ludo" screen: a World with one App per seat,
// the embedded database, a stand-in "Main Menu" scene, the "Ludo" scene with the match
// flow's controller, a signed-in user per App and dice lists written into the room node.
// The server functions are not part of this fixture: where the server would write the
// departure list `s_lv` or the cancel flag `e`, the test writes them through an admin
// connection (a scripted server).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "match/core/ludo.h"
#include "match/flow/match_flow_script.h"
#include "match/game_script.h"
#include "match/ludo_scene.h"
#include "match/match_context.h"
#include "match/seat_world.h"
#include "support/fixed_session.h"
#include "wallet/kv_user_balance_utility.h"

namespace kv::match::flow::testing {

// The match flow's controller with its protected hooks reachable from tests.
class FlowTestScript : public MatchFlowScript {
 public:
  using MatchFlowScript::MatchFlowScript;
  using MatchFlowScript::ManageOpponantTokenCaptured;
  using MatchFlowScript::ManagePlayerWin;
  using MatchFlowScript::ManageSelfTokenCaptured;
  using MatchFlowScript::CheckConnectivity;
};

using match::testing::RandomFaces;
using match::testing::RegisterMainMenuStandIn;

void RegisterFlowTestScene(Engine& e);

struct FlowWorldOptions {
  int seats = 2;
  uint64_t seed = 1;
  bool shouldWaitForPlayers = false;
  int constWait = 25;
  int gameEntryFee = 10;
  int tokenReqToWin = 4;
  bool bots = false;
  double frameDt = 1.0 / 30.0;
  std::string roomId = "room1";
};

class FlowWorld : public match::testing::SeatWorld {
 public:
  explicit FlowWorld(FlowWorldOptions o = {}) : SeatWorld(MakeOptions(o)), o_(o) {}

  std::string RoomPath() const { return "pvt/rooms/" + o_.roomId; }
  std::string GamePlay() const { return RoomPath() + "/game_play"; }
  static std::string Uid(ludo::Colour c) { return "uid" + std::string(ludo::SeatCode(c)); }

  void WriteDice(int flag, const std::vector<int>& faces, size_t chunk = 20) {
    WriteDiceUnder(RoomPath(), flag, faces, chunk, 0);
  }
  // A write the server functions would make (departure list, cancel flag ...).
  void ServerWrite(const std::string& relPath, const db::Json& value);
  db::Json Read(const std::string& path) const { return store_->Read(path); }
  db::Json ReadPlay(const std::string& rel) const { return store_->Read(GamePlay() + "/" + rel); }

  // One App per colour (default: every seat in play), each with its match context, then
  // "Ludo" loaded on each.
  void Start(std::vector<ludo::Colour> colours = {});

  FlowTestScript* screen(size_t i);
  bool InLobby(size_t i);

 private:
  static WorldOptions MakeOptions(const FlowWorldOptions& o);
  FlowWorldOptions o_;
};

}  // namespace kv::match::flow::testing
