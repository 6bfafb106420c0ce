// The configuration the server functions seed, as a phone's lobby reads it.
#include <gtest/gtest.h>

#include "lobby/main_menu_script.h"
#include "app/phone.h"
#include "sim/phone_bot.h"
#include "platform/auth/world_auth.h"
#include "platform/db/world_db.h"
#include "server/server_functions.h"

namespace kv::lobby {
namespace {

using app::InstallPhone;
using app::StartPhone;
using sim::PhoneBotOptions;
using sim::PhoneBot;

// The seeded tester list is empty, which the store keeps as no key at all: the lobby
// reads it as a list of nobody and opens the menu. Once the operator lists the phone's
// number, the next lobby start keeps the menu closed.
TEST(LobbyConfig, TheSeededTesterListListsNobodyUntilTheOperatorFillsIt) {
  WorldOptions wo;
  wo.rethrow_controller_errors = true;
  wo.frame_dt = 0.1;
  World world(wo);
  auto store = db::AttachStore(world);
  server::ServerFunctions server;
  server.Attach(world, store);
  server.Start();
  world.RunFor(0.3);
  ASSERT_TRUE(store->Read("conf/t_nos").is_null());
  auto auth = auth::AttachAuth(world);
  App& app = world.AddApp("phone");
  InstallPhone(app, *store, auth.service);
  StartPhone(app);
  PhoneBotOptions o;
  o.number = "9500000011";
  o.name = "Tess Ter";
  o.readCode = [inbox = auth.inbox](const std::string& p) { return inbox->LastCode(p); };
  PhoneBot bot(app, o);
  world.AddSteppable(&bot);
  auto lobby_settled = [&] {
    auto* m = app.engine().FindController<MainMenuScript>();
    return m && !m->widgets().loadingView->visible_in_tree();
  };
  ASSERT_TRUE(world.RunUntil([&] { return bot.stage() == PhoneBot::Stage::WaitLobby && lobby_settled(); }, 30));
  world.RunFor(0.5);
  auto* m = app.engine().FindController<MainMenuScript>();
  EXPECT_TRUE(m->widgets().menuScrollView->visible_in_tree());
  EXPECT_FALSE(m->widgets().ludoDisplayView->visible_in_tree());

  db::Database admin = db::ConnectAdmin(world, *store);
  admin.Ref("conf/t_nos").SetValue(nlohmann::json::array({"+91" + o.number}));
  world.RunFor(0.2);
  world.RemoveSteppable(&bot);  // the bot would tap play on the menu
  app.engine().SwitchSceneNow(kMainMenuScene);
  ASSERT_TRUE(world.RunUntil(lobby_settled, 10));
  world.RunFor(0.5);
  m = app.engine().FindController<MainMenuScript>();
  EXPECT_FALSE(m->widgets().menuScrollView->visible_in_tree());
  EXPECT_TRUE(m->widgets().ludoDisplayView->visible_in_tree());
}

}  // namespace
}  // namespace kv::lobby
