#pragma once
// A World with the embedded store, the real server functions and one phone (App) per
// seat showing the "Ludo" screen with the match flow. The lobby's part is played by this
// fixture: it pays each seat's stake through gm_rq, builds the public room as matchmaking
// does (pool counter, wait-list entry, room, seating transactions, gm_id link, start
// flag), fills each phone's match context and loads "Ludo". The server functions then
// issue the dice, follow presence, leave announcements and lapse reports, publish
// departures and the cancel flag, and verify and pay the win request.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "match/core/ludo.h"
#include "match/flow/match_flow_script.h"
#include "match/match_context.h"
#include "match/seat_world.h"
#include "platform/db/world_db.h"
#include "platform/world.h"
#include "server/server_functions.h"
#include "sim/ludo_bot.h"
#include "support/fixed_session.h"
#include "support/public_room.h"

namespace kv::match::flow::e2e {

using Json = nlohmann::json;

server::ServerOptions FlowServerOptions();
WorldOptions FlowWorldOptions(uint64_t seed);

struct Seat {
  App* app = nullptr;
  db::Database db{nullptr};
  std::string uid;
  ludo::Colour colour = ludo::Colour::None;
  std::string stakeTid;
  std::unique_ptr<sim::LudoBot> bot;
};

class FlowServerWorld {
 public:
  explicit FlowServerWorld(uint64_t seed = 1);
  ~FlowServerWorld();

  World& world() { return world_; }
  server::ServerFunctions& server() { return server_; }
  Json Read(const std::string& path) const { return store_->Read(path); }
  const std::string& RoomPath() const { return path_; }
  Json ReadPlay(const std::string& rel) const { return Read(path_ + "/game_play/" + rel); }
  int64_t Winnings(size_t i) const { return Read("cash_users/" + seats_[i].uid + "/w_b").get<int64_t>(); }
  int64_t Chips(size_t i) const { return Read("cash_users/" + seats_[i].uid + "/d_b").get<int64_t>(); }
  // Transaction records of a user of one type.
  int CountTxns(size_t i, const std::string& type) const;

  // Seats `seats` phones with `credit` chips each, pays stake `fee` and builds and starts
  // the public room. `open` (default all): the seats whose phone opens the match screen.
  void StartMatch(int seats, int fee, int64_t credit, bool showWt, std::vector<ludo::Colour> open = {},
                  bool bots = true);

  size_t size() const { return seats_.size(); }
  Seat& seat(size_t i) { return seats_[i]; }
  size_t IndexOf(ludo::Colour c) const;
  MatchFlowScript* screen(size_t i);
  bool InLobby(size_t i);
  // The user leaves through the leave button and the confirmation.
  bool LeaveByButton(size_t i);
  bool RunUntil(const std::function<bool()>& pred, double seconds) { return world_.RunUntil(pred, seconds); }
  void RunFor(double seconds) { world_.RunFor(seconds); }
  void ExpectReconciled();

 private:
  World world_;
  std::shared_ptr<db::EmbeddedStore> store_;
  server::ServerFunctions server_;
  std::vector<Seat> seats_;
  std::string rid_, path_;
};

}  // namespace kv::match::flow::e2e
