#pragma once
// The demo's Flappy duel: two signed-in phones on the lobby each post a table offer in
// the Flappy chat room "1_10", the server functions pair them into a Flappy table and
// post the admin message, each phone accepts it (the chat view's join action), the lobby
// pays the stake and opens the duel once the table starts, and a FlappyBot flies each
// bird (the second one gives up half-way). The server replays both tap logs, decides
// and pays; the account of it goes to `out`.
#include <map>
#include <ostream>
#include <string>

#include "platform/app.h"
#include "platform/db/embedded.h"
#include "platform/world.h"

namespace kv::sim {

struct FlappyDuelOutcome {
  bool paid = false;  // decided by the server and settled (won or drawn)
  std::string problem;
};

FlappyDuelOutcome RunFlappyDuel(World& world, db::EmbeddedStore& store, App& first, App& second,
                                const std::map<std::string, std::string>& nameOf, std::ostream& out);

}  // namespace kv::sim
