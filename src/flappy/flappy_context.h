#pragma once
// The Flappy duel's per-App values (app.State<FlappyContext>(), never a C++ static): the
// match state the screen's parts look at every frame, which the screen never resets, and
// the match context the lobby fills before it loads the "Flappy" scene. The lobby's own
// values (gameRoomId, pvtRoomRef, gameEntryFee) stay in match::MatchContext.
#include <string>
#include <vector>

#include "match/ludo_player.h"
#include "platform/db/database.h"

namespace kv {
class App;
}

namespace kv::flappy {

inline constexpr const char* kFlappyScene = "Flappy";
// The lobby's scene, loaded by name on the way back.
inline constexpr const char* kMainMenuScene = "Main Menu";

enum class GameState { WaitingToStart = 0, Playing = 1, GameOver = 2 };

struct FlappyContext {
  GameState state = GameState::WaitingToStart;
  std::vector<match::LudoPlayer> allPlayers;  // the room's players, in the room's order
  bool isPracticeMatch = false;
  std::string walletTxnID;                    // the stake payment (the lobby's)
  db::DatabaseReference dbRef;                // the room's g_p while a duel runs
};

FlappyContext& Context(App& app);

}  // namespace kv::flappy
