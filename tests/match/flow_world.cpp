/*
 * Sets up Apps that play the match flow against one shared database. Start gives each App a
 * session and a match context, then registers the Ludo scene, whose factory adds the wallet,
 * builds the views and attaches the test controller. ServerWrite plays the server's part.
 */
#include "match/flow_world.h"

namespace kv::match::flow::testing {

void RegisterFlowTestScene(Engine& e) {
  RegisterLudoScene(e, [](Engine& engine, Node& host, const LudoScene& scene) -> GameScript& {
    // A scene without its own root hangs the wallet and the views under the engine's root.
    Node* root = scene.root ? scene.root : &engine.Root();
    wallet::KvUserBalanceUtility::AddTo(engine, root);
    MatchFlowViews views = BuildMatchFlowViews(engine, *root, scene);
    return engine.AddController<FlowTestScript>(host, scene, views);
  });
}

void FlowWorld::ServerWrite(const std::string& relPath, const db::Json& value) {
  admin_->Ref(GamePlay() + "/" + relPath).SetValue(value);
  // Drained so that the write is through before the test goes on.
  world_.DrainWorkers();
}

void FlowWorld::Start(std::vector<ludo::Colour> colours) {
  StartSeats(o_.seats, std::move(colours), [this](App& app, ludo::Colour c, const ludo::ColourList& inPlay) {
    app.Provide<UserSession>(support::PlayerSession(Uid(c)));
    MatchContext& ctx = Context(app);
    ctx.gameRoomId = o_.roomId;
    ctx.isPublicGame = false;
    ctx.howManyPlayers = o_.seats;
    ctx.shouldWaitForPlayers = o_.shouldWaitForPlayers;
    ctx.constWait = o_.constWait;
    ctx.gameEntryFee = o_.gameEntryFee;
    ctx.tokenReqToWin = o_.tokenReqToWin;
    // Every seat in play is entered, also those without an App; s == c marks the App's own.
    for (ludo::Colour s : inPlay)
      match::testing::SeatPlayer(ctx, s, "Player " + std::string(ludo::ColourText(s)), "", Uid(s), s == c);
    RegisterFlowTestScene(app.engine());
  });
  if (o_.bots) AddBots(o_.seed * 131, 0.1);
}

FlowTestScript* FlowWorld::screen(size_t i) { return apps_[i]->engine().FindController<FlowTestScript>(); }

bool FlowWorld::InLobby(size_t i) { return apps_[i]->engine().CurrentScene() == "Main Menu"; }

WorldOptions FlowWorld::MakeOptions(const FlowWorldOptions& o) {
  WorldOptions w;
  w.seed = o.seed;
  w.frame_dt = o.frameDt;
  // The connectivity probe goes to a closed local port: no test reaches a real service.
  w.settings_overrides = {{"probe_url", "http://127.0.0.1:9/probe"}};
  return w;
}

}  // namespace kv::match::flow::testing
