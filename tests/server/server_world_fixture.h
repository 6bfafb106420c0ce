#pragma once
// A World with the embedded store, the server functions, and scripted phones that
// write exactly the records the app writes (stake requests, matchmaking records, seat
// roll and move records, presence, leave and lapse reports, win requests).
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "match/core/ludo.h"
#include "platform/db/world_db.h"
#include "platform/schema.h"
#include "platform/world.h"
#include "server/dice.h"
#include "server/room_key.h"
#include "server/rooms.h"
#include "server/server_functions.h"
#include "support/public_room.h"

namespace kv::server::testing {

using Json = nlohmann::json;

// `app` points to an App that the world keeps; `db` is unusable until AddPhone connects it.
struct Phone {
  App* app = nullptr;
  db::Database db{nullptr};
  std::string uid;
};

struct Seat {
  Phone* phone = nullptr;
  ludo::RecordMap dRl, mvt;
  // Highest counters written, not map sizes: the record maps are trimmed, so their size stops
  // following the count.
  int rolls_written = 0, moves_written = 0;
};

// The index into `seats` is the seating order, and it also selects the colour and the record
// branch.
struct Match {
  std::string rid, path;
  int64_t fee = 0;
  std::vector<Seat> seats;
  std::map<std::string, std::string> stake_tid;  // uid -> tid
};

// By seating position: the colour texts and the seat codes of the rules core.
std::array<std::string, 4> BySeat(std::string_view (*text)(ludo::Colour));
inline const std::array<std::string, 4> kColour = BySeat(ludo::ColourText);
inline const std::array<std::string, 4> kCode = BySeat(ludo::SeatCode);

ServerOptions TestOptions();

class ServerWorld : public ::testing::Test {
 protected:
  explicit ServerWorld(ServerOptions options = TestOptions()) : server(std::move(options)) {}

  void SetUp() override;

  // Reads the store itself, not a phone's connection, so the result is the stored state and not
  // what one phone believes.
  Json Read(const std::string& path) { return store->Read(path); }

  Phone& AddPhone(const std::string& uid, int64_t credit = 0);

  std::string Push(Phone& p, std::string_view queue, const Json& rec);
  Json Record(Phone& p, std::string_view queue, const std::string& key);
  bool Answered(Phone& p, std::string_view queue, const std::string& key, double timeout = 5);
  int64_t Chips(Phone& p) { return Read(schema::UserMember(p.uid, schema::user::kChips)).get<int64_t>(); }
  int64_t Winnings(Phone& p) { return Read(schema::UserMember(p.uid, schema::user::kWinnings)).get<int64_t>(); }

  // Pays the stake; "" when refused.
  std::string PayStake(Phone& p, int64_t fee);

  // The server's record and archive of the room at a room-node path.
  static std::string RoomRecord(const std::string& path) {
    return schema::Path({schema::kServerState, schema::srv::kRooms, RoomKeyOfPath(path).value_or("?")});
  }
  static std::string RoomArchive(const std::string& path) {
    return schema::Path({schema::kServerState, schema::srv::kArchive, RoomKeyOfPath(path).value_or("?")});
  }

  // The rules core's replay of what the server archived for a room (nullopt: no such room).
  std::optional<ludo::ReplayResult> ReplayArchive(const std::string& path, int seats);

  // The public matchmaking records of a group: counter, room with wait-list entry,
  // seating transactions, the gm_id link, and the start flag. Presence marks too.
  Match StartPublicMatch(std::vector<Phone*> group, int64_t fee, const std::string& rid, bool presence = true,
                         bool start = true, std::string pool = "");
  // The last seat sets the start flag of a seated room; the server issues the dice; each
  // seat marks its presence (when `presence`).
  void StartSeated(Match& m, bool presence = true);

  std::array<std::vector<int>, 2> IssuedDice(const Match& m);

  static Json RecordJson(const ludo::RecordMap& map);

  // Writes a seat's roll n as the app does: dRl (trimmed) and all/<n> in one update.
  void WriteRoll(Match& m, size_t seat, int n, int face);
  void WriteMove(Match& m, size_t seat, int n, int token);

  // Plays the match on the server's dice, writing each seat's records in turn order (the
  // order the phones write them), until it is decided or `stop_after_rolls` rolls exist
  // in total. The moves are chosen by a seeded chooser; returns the last simulation.
  ludo::SimResult Play(Match& m, uint64_t seed, int stop_after_rolls = 1 << 30);

  size_t SeatOfWinner(const ludo::SimResult& sim) { return static_cast<size_t>(ludo::Index(sim.winner)); }
  // The winner of a decided match marks the win and claims the pot (fee of every seat) as
  // the app does; the claim must be answered. Returns the winner.
  Phone& ClaimWin(Match& m, const ludo::SimResult& sim, int64_t pot);

  void TearDown() override;

  void ExpectReconciled();

  static WorldOptions Checked();
  World world{Checked()};
  std::shared_ptr<db::EmbeddedStore> store = db::AttachStore(world);
  ServerFunctions server;
  std::vector<std::unique_ptr<Phone>> phones;
  int wait_keys_ = 0;
  std::optional<db::Faults> admin_faults_;
};

}  // namespace kv::server::testing
