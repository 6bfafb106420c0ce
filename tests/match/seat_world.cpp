/*
 * Hosts several Apps in one world against a single embedded store. The constructor attaches the
 * store and opens the admin connection, through which dice are written. A derived world calls
 * StartSeats first and AddBots after it, because the bots are made from the App list that
 * StartSeats fills. SeatWorld owns the bots and lends the world plain pointers for stepping.
 */
#include "match/seat_world.h"

#include <algorithm>

namespace kv::match::testing {

void RegisterMainMenuStandIn(Engine& e) {
  if (!e.HasScene("Main Menu")) e.RegisterScene("Main Menu", [](Engine&, Node& root) { root.AddChild("MainMenuStandIn"); });
}

void SeatPlayer(MatchContext& ctx, ludo::Colour seat, const std::string& name, const std::string& photo,
                const std::string& uid, bool own) {
  LudoPlayer p;
  p.ConfigurePlayerForSelf(name, photo, uid);
  p.assignedColor = std::string(ludo::ColourText(seat));
  *ctx.PlayerInfo(seat) = p;
  if (own) ctx.myPlayerInfo = p;
}

std::vector<int> RandomFaces(uint64_t seed, size_t count) {
  ludo::SplitMix64 rng(seed);
  std::vector<int> out;
  for (size_t i = 0; i < count; ++i) out.push_back(rng.face());
  return out;
}

SeatWorld::SeatWorld(const WorldOptions& options) : world_(Checked(options)) {
  store_ = db::AttachStore(world_);
  admin_ = std::make_unique<db::Database>(db::ConnectAdmin(world_, *store_));
}

SeatWorld::~SeatWorld() {
  // Members go in reverse order, bots_ before world_, so without this the world would be left
  // holding pointers to freed bots.
  for (auto& b : bots_) world_.RemoveSteppable(b.get());
}

void SeatWorld::WriteDiceUnder(const std::string& roomPath, int flag, const std::vector<int>& faces, size_t chunk,
                               size_t start) {
  // Five faces with chunk 2 and start 0 give keys 0, 2 and 4 with 2, 2 and 1 faces. A chunk of 0
  // would never advance k.
  for (size_t k = 0; k < faces.size(); k += chunk) {
    std::vector<int> part(faces.begin() + static_cast<long>(k),
                          faces.begin() + static_cast<long>(std::min(faces.size(), k + chunk)));
    admin_->Ref(roomPath + "/dm/" + std::to_string(flag) + "/" + std::to_string(start + k)).SetValue(part);
  }
  world_.DrainWorkers();
}

void SeatWorld::StartSeats(int seats, std::vector<ludo::Colour> colours,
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
  // A separate loop, so every App is connected and filled in by `seat` before the first one loads
  // its scene.
  for (App* app : apps_) app->engine().SwitchSceneNow("Ludo");
}

void SeatWorld::AddBots(uint64_t firstSeed, double thinkSeconds) {
  for (size_t i = 0; i < apps_.size(); ++i) {
    sim::BotOptions b;
    b.seed = firstSeed + i;
    b.thinkSeconds = thinkSeconds;
    bots_.push_back(std::make_unique<sim::LudoBot>(*apps_[i], b));
    world_.AddSteppable(bots_.back().get());
  }
}

WorldOptions SeatWorld::Checked(WorldOptions o) {
  // Overrides whatever the caller passed; the constructor goes through here before world_ is
  // built.
  o.rethrow_controller_errors = true;
  return o;
}

}  // namespace kv::match::testing
