// Two phones sign in through the screens, get chips, and meet in a public room.
#include <gtest/gtest.h>

#include "app/phone.h"
#include "match/match_context.h"
#include "platform/auth/world_auth.h"
#include "platform/db/world_db.h"
#include "server/server_functions.h"
#include "sim/phone_bot.h"

namespace kv::lobby {
namespace {

// Drives two bots through sign-in to the lobby, credits both accounts, then steps the world until
// both are playing; sharing a room while holding different colours is what proves they met.
TEST(LobbySmoke, TwoPhonesSignInAndMeet) {
  WorldOptions wo;
  wo.frame_dt = 0.1;
  World world(wo);
  auto store = db::AttachStore(world);
  server::ServerFunctions server;
  server.Attach(world, store);
  server.Start();
  auto auth = auth::AttachAuth(world);
  std::vector<std::unique_ptr<sim::PhoneBot>> bots;
  for (int i = 0; i < 2; ++i) {
    App& app = world.AddApp("phone-" + std::to_string(i));
    app::InstallPhone(app, *store, auth.service);
    app::StartPhone(app);
    sim::PhoneBotOptions o;
    // The index keeps the numbers distinct: 9800000010 for phone 0 and 9800000011 for phone 1.
    o.number = "98000000" + std::to_string(10 + i);
    o.name = "Player " + std::to_string(i);
    o.readCode = [inbox = auth.inbox](const std::string& p) { return inbox->LastCode(p); };
    o.seed = i + 1;
    o.onStage = [i](const std::string& s) { std::cerr << "phone " << i << ": " << s << "\n"; };
    bots.push_back(std::make_unique<sim::PhoneBot>(app, o));
    // The world is handed a raw pointer while the vector keeps ownership; unique_ptr keeps that
    // address valid when the vector grows.
    world.AddSteppable(bots.back().get());
  }
  // Crediting must wait for this, because the loop below reaches only users who already exist in
  // the auth service.
  ASSERT_TRUE(world.RunUntil([&] { return bots[0]->stage() == sim::PhoneBot::Stage::WaitLobby && bots[1]->stage() == sim::PhoneBot::Stage::WaitLobby; }, 30));
  for (auto& u : auth.service->Users()) server.OperatorCredit(u.uid, 100);
  // The result is kept rather than asserted at once, so a timeout can print each phone's scene and
  // log first.
  bool met = world.RunUntil([&] { return bots[0]->stage() == sim::PhoneBot::Stage::Playing && bots[1]->stage() == sim::PhoneBot::Stage::Playing; }, 60);
  if (!met) {
    for (App* a : world.Apps()) {
      std::cerr << a->Name() << " scene " << a->engine().CurrentScene() << "\n";
      for (auto& l : a->engine().LogLines()) std::cerr << "   " << l << "\n";
    }
  }
  ASSERT_TRUE(met);
  // Both bots could be playing in separate rooms, so the stage check alone is not enough.
  EXPECT_EQ(bots[0]->lastRoom(), bots[1]->lastRoom());
  EXPECT_NE(bots[0]->lastColour(), bots[1]->lastColour());
}

}  // namespace
}  // namespace kv::lobby
