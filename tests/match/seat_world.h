#pragma once
// What the match test worlds share: a World with the embedded database and an admin
// connection, one App per seat (added by the world built on this), dice lists written into
// the room node the way the server functions write them, and an optional bot per App.
#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "match/core/ludo.h"
#include "match/match_context.h"
#include "platform/db/embedded.h"
#include "platform/db/world_db.h"
#include "platform/engine/engine.h"
#include "platform/world.h"
#include "sim/ludo_bot.h"

namespace kv::match::testing {

// Stand-in for the lobby when the real one is not linked: an empty scene.
void RegisterMainMenuStandIn(Engine& e);

// Puts a seat's player into a match context as the lobby does; `own` also makes it the
// App's own player.
void SeatPlayer(MatchContext& ctx, ludo::Colour seat, const std::string& name, const std::string& photo,
                const std::string& uid, bool own);

std::vector<int> RandomFaces(uint64_t seed, size_t count);

class SeatWorld {
 public:
  explicit SeatWorld(const WorldOptions& options);
  ~SeatWorld();
  SeatWorld(const SeatWorld&) = delete;
  SeatWorld& operator=(const SeatWorld&) = delete;

  World& world() { return world_; }
  db::EmbeddedStore& store() { return *store_; }
  db::Database& admin() { return *admin_; }

  size_t size() const { return apps_.size(); }
  App& app(size_t i) { return *apps_[i]; }
  sim::LudoBot* bot(size_t i) { return i < bots_.size() ? bots_[i].get() : nullptr; }
  bool RunUntil(const std::function<bool()>& pred, double seconds) { return world_.RunUntil(pred, seconds); }
  void RunFor(double seconds) { world_.RunFor(seconds); }

 protected:
  // Writes a dice list for a seat flag under roomPath/dm in chunks of `chunk` faces from key `start`.
  void WriteDiceUnder(const std::string& roomPath, int flag, const std::vector<int>& faces, size_t chunk,
                      size_t start);
  // One App per colour in `colours` (by default every seat in play), connected to the store
  // and with the "Main Menu" stand-in; `seat` fills in each App (match context, the "Ludo"
  // scene), then "Ludo" is loaded on all of them.
  void StartSeats(int seats, std::vector<ludo::Colour> colours,
                  const std::function<void(App&, ludo::Colour, const ludo::ColourList&)>& seat);
  // A bot for every App, App i with seed firstSeed + i.
  void AddBots(uint64_t firstSeed, double thinkSeconds);

  static WorldOptions Checked(WorldOptions o);
  World world_;
  std::shared_ptr<db::EmbeddedStore> store_;
  std::unique_ptr<db::Database> admin_;
  std::vector<App*> apps_;
  std::vector<ludo::Colour> colours_;
  std::vector<std::unique_ptr<sim::LudoBot>> bots_;
};

}  // namespace kv::match::testing
