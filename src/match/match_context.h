#pragma once
// The match context: the per-App values the lobby fills before it loads the "Ludo"
// scene and that outlive the match screen. One instance per App, through
// app.State<MatchContext>(); never a C++ static.
//
// The first group belongs to the lobby (MainMenuScript) and is only read by the match
// screen, except gameRoomId := "" and showGameLeftReasonMessage := true on the way back.
// The second group belongs to the match screen (GameScript).
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "match/core/ludo_types.h"
#include "match/ludo_player.h"
#include "platform/db/database.h"

namespace kv {
class App;
}

namespace kv::match {

struct MatchContext {
  // ---- lobby values (MainMenuScript) ----
  std::string gameRoomId;               // id of the room node; "" once the match has returned
  bool isPublicGame = false;            // the room lies in a public pool
  std::string publicGamePath;           // "<pool>/<fee>/room" of a public room
  std::string pvtRoomRef = "/pvt/rooms";  // parent of private and table rooms
  int howManyPlayers = 2;               // 2, 3 or 4 seats
  bool shouldWaitForPlayers = true;     // show the start overlay until every seat has joined
  int constWait = 25;                   // turn time limit in seconds (turnT + 3)
  int gameEntryFee = 0;                 // stake of each seat
  bool isRooted = false;                // result of the rooted-device check
  bool showGameLeftReasonMessage = false;  // set by the match when it put the local seat out
  double playerScore = 0;               // running score shown by the match's score label

  // ---- match screen values (GameScript) ----
  LudoPlayer myPlayerInfo;              // its assignedColor is the local seat colour
  LudoPlayer redPlayerInfo, greenPlayerInfo, yellowPlayerInfo, bluePlayerInfo;
  int tokenReqToWin = 4;                // tokens a seat must bring home, 1..4
  bool isHost = false;                  // a private room: this phone is its first player
  std::string walletTxnID;              // wallet transaction that paid the stake
  db::DatabaseReference dbRef;          // the room's game_play node while a match runs

  // ---- return into a running match (match/match_return.h) ----
  bool resumeMatch = false;             // the screen rebuilds the board from resumeRoom
  nlohmann::json resumeRoom;            // the room node as read before the screen opened
  int64_t resumeReadMs = 0;             // server time of that read (ms)

  // Room node: publicGamePath/gameRoomId for a public room, pvtRoomRef/gameRoomId otherwise.
  std::string RoomNodePath() const;
  // RoomNodePath() + "/game_play".
  std::string GamePlayPath() const;
  // The seat record of a colour (redPlayerInfo ...); nullptr for Colour::None.
  LudoPlayer* PlayerInfo(ludo::Colour c);
  // The local seat colour parsed from myPlayerInfo.assignedColor (None when not a seat text).
  ludo::Colour LocalColour() const;
};

// The App's match context.
MatchContext& Context(App& app);

}  // namespace kv::match
