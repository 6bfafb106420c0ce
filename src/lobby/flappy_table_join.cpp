// The Flappy branch of the table join: the wallet's answer for a Flappy table, the watch
// on its room until the server starts it, and the hand-over to the "Flappy" scene (or a
// practice match when the room has fewer than two players).
#include "flappy/flappy_context.h"
#include "lobby/private_room_script.h"
#include "match/match_context.h"
#include "platform/schema.h"

namespace kv::lobby {

namespace {
namespace sch = kv::schema;
using Json = nlohmann::json;

std::optional<int64_t> FlappyWhole(const Json& j, std::string_view key) {
  auto it = j.is_object() ? j.find(std::string(key)) : j.end();
  if (!j.is_object() || it == j.end() || !it->is_number()) return std::nullopt;
  if (it->is_number_integer()) return it->get<int64_t>();
  double d = it->get<double>();
  if (d != static_cast<double>(static_cast<int64_t>(d))) return std::nullopt;
  return static_cast<int64_t>(d);
}
}  // namespace

bool PrivateRoomScript::IsFlappyOffer(const Json& offer) {
  return FlappyWhole(offer, sch::chat::kGameCode).value_or(0) == 1;
}

void PrivateRoomScript::JoinFlappyTableAfterBalance(bool ok, const std::string& tid, int type) {
  auto& c = ctx();
  if (ok && type == 1) {
    c.gameRoomId = adminchatMessage.value(std::string(sch::chat::kGameRoomId), std::string());
    c.isPublicGame = false;
    c.gameEntryFee = static_cast<int>(FlappyWhole(adminchatMessage, sch::chat::kAmount).value_or(0));
    flappy::Context(app()).walletTxnID = tid;
    Log("assign ref");
    StopWatching();
    if (menu_.reference.Valid() && !c.gameRoomId.empty()) {
      clientGameStartRef_ = menu_.reference.Child(sch::PrivateRoomPath(c.gameRoomId));
      watching_ = true;
      watch_handle_ = clientGameStartRef_.OnValue([l = life(), this](const db::Error& e, const db::DataSnapshot& s) {
        if (l.alive()) ObserveFlappyGameStart(e, s);
      });
    }
    w_.flappyTableInfoView->SetVisible(false);
  } else if (ok) {
    StopWatching();
    Log("ref null");
    currentRoomCode = "";
    Loader(false);
    menu_.widgets().waitCanvas->SetVisible(false);
  } else {
    Loader(false);
    Toast("Insufficient Balance");
  }
  shared().joinInProgressS = false;
}

void PrivateRoomScript::ObserveFlappyGameStart(const db::Error& e, const db::DataSnapshot& snapshot) {
  if (e) {
    Log("flappy table: " + e.message);
    return;
  }
  Json room = snapshot.Value();
  if (room.is_null()) {
    // The table closed before the start; its stakes went back.
    Log("Room closed");
    StopWatching();
    menu_.widgets().waitCanvas->SetVisible(false);
    Loader(false);
    return;
  }
  auto players = MainMenuScript::PlayersOf(room);
  if (room.value(std::string(sch::room::kStarted), false) != true) {
    menu_.updatePlayerView(players);
    ShowPrivateHeader(players);
    return;
  }
  Loader(false);
  startFlappy(players);
}

void PrivateRoomScript::startFlappy(const std::optional<std::vector<LudoPlayer>>& players) {
  Loader(false);
  auto& f = flappy::Context(app());
  if (!players || players->size() < 2) {
    Log("flappy_game_start0");
    f.isPracticeMatch = true;
    engine().SwitchScene(flappy::kFlappyScene);
    return;
  }
  f.allPlayers = *players;
  // A duel after a practice match in the same run is not one.
  f.isPracticeMatch = false;
  Log("dealloc client");
  StopWatching();
  Log("ref null");
  Track("flappy_game_start" + std::to_string(ctx().gameEntryFee));
  engine().SwitchScene(flappy::kFlappyScene);
}

void PrivateRoomScript::OpenFreeGroup() { startFlappy(std::nullopt); }

}  // namespace kv::lobby
