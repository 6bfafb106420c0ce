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
inline void RegisterMainMenuStandIn(Engine& e) {
  if (!e.HasScene("Main Menu")) e.RegisterScene("Main Menu", [](Engine&, Node& root) { root.AddChild("MainMenuStandIn"); });
}

// Puts a seat's player into a match context as the lobby does; `own` also makes it the
// App's own player.
inline void SeatPlayer(MatchContext& ctx, ludo::Colour seat, const std::string& name, const std::string& photo,
                       const std::string& uid, bool own) {
  LudoPlayer p;
  p.ConfigurePlayerForSelf(name, photo, uid);
  p.assignedColor = std::string(ludo::ColourText(seat));
  *ctx.PlayerInfo(seat) = p;
  if (own) ctx.myPlayerInfo = p;
}

inline std::vector<int> RandomFaces(uint64_t seed, size_t count) {
  ludo::SplitMix64 rng(seed);
  std::vector<int> out;
  for (size_t i = 0; i < count; ++i) out.push_back(rng.face());
  return out;
}

class SeatWorld {
 public:
  explicit SeatWorld(const WorldOptions& options) : world_(Checked(options)) {
    store_ = db::AttachStore(world_);
    admin_ = std::make_unique<db::Database>(db::ConnectAdmin(world_, *store_));
  }
  ~SeatWorld() {
    for (auto& b : bots_) world_.RemoveSteppable(b.get());
  }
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
                      size_t start) {
    for (size_t k = 0; k < faces.size(); k += chunk) {
      std::vector<int> part(faces.begin() + static_cast<long>(k),
                            faces.begin() + static_cast<long>(std::min(faces.size(), k + chunk)));
      admin_->Ref(roomPath + "/dm/" + std::to_string(flag) + "/" + std::to_string(start + k)).SetValue(part);
    }
    world_.DrainWorkers();
  }
  // One App per colour in `colours` (by default every seat in play), connected to the store
  // and with the "Main Menu" stand-in; `seat` fills in each App (match context, the "Ludo"
  // scene), then "Ludo" is loaded on all of them.
  void StartSeats(int seats, std::vector<ludo::Colour> colours,
                  const std::function<void(App&, ludo::Colour, const ludo::ColourList&)>& seat) {
    ludo::ColourList inPlay = ludo::SeatsInPlay(seats);
    if (colours.empty()) colours.assign(inPlay.begin(), inPlay.end());
    for (ludo::Colour c : colours) {
      App& app = world_.AddApp(std::string("seat_") + std::string(ludo::ColourText(c)));
      db::ConnectApp(app, *store_);
      RegisterMainMenuStandIn(app.engine());
      seat(app, c, inPlay);
      apps_.push_back(&app);
      colours_.push_back(c);
    }
    for (App* app : apps_) app->engine().SwitchSceneNow("Ludo");
  }
  // A bot for every App, App i with seed firstSeed + i.
  void AddBots(uint64_t firstSeed, double thinkSeconds) {
    for (size_t i = 0; i < apps_.size(); ++i) {
      sim::BotOptions b;
      b.seed = firstSeed + i;
      b.thinkSeconds = thinkSeconds;
      bots_.push_back(std::make_unique<sim::LudoBot>(*apps_[i], b));
      world_.AddSteppable(bots_.back().get());
    }
  }

  static WorldOptions Checked(WorldOptions o) {
    o.rethrow_controller_errors = true;
    return o;
  }
  World world_;
  std::shared_ptr<db::EmbeddedStore> store_;
  std::unique_ptr<db::Database> admin_;
  std::vector<App*> apps_;
  std::vector<ludo::Colour> colours_;
  std::vector<std::unique_ptr<sim::LudoBot>> bots_;
};

}  // namespace kv::match::testing
