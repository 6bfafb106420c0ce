// The server's clean-up and public matchmaking, through the screens: a player alone in
// its room gets its stake back when the seat timer ends, the clean-up runs, and the next
// players of that pool still meet in a room.
#include <gtest/gtest.h>

#include <set>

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

// The pool's counter still points into the lone player's group when the clean-up finds
// that group's room past its seat timer. The next player of the group reads the group's
// wait-list entry, finds the room too old and draws a new counter value, as
// matchmaking does; without the entry it would find nothing and end its search, its
// stake held.
TEST(LobbyCleanup, PlayersAfterALoneTimedOutPlayerStillMeet) {
  WorldOptions wo;
  wo.rethrow_controller_errors = true;
  wo.frame_dt = 0.1;
  wo.seed = 5;
  World world(wo);
  auto store = db::AttachStore(world);
  server::ServerFunctions server;  // the settings file: seat timer 30 s, clean-up every 60 s
  server.Attach(world, store);
  server.Start();
  world.RunFor(0.3);
  auto auth = auth::AttachAuth(world);
  std::vector<std::unique_ptr<PhoneBot>> bots;
  auto add_phone = [&](int i) -> PhoneBot& {
    App& app = world.AddApp("phone-" + std::to_string(i));
    InstallPhone(app, *store, auth.service);
    StartPhone(app);
    PhoneBotOptions o;
    o.number = "96000000" + std::to_string(10 + i);
    o.name = "P" + std::to_string(i) + " Late";
    o.players = 2;
    o.stake = 10;
    o.maxSearches = 1;
    o.playMatch = false;
    o.seed = static_cast<uint64_t>(i) + 1;
    o.readCode = [inbox = auth.inbox](const std::string& p) { return inbox->LastCode(p); };
    bots.push_back(std::make_unique<PhoneBot>(app, o));
    world.AddSteppable(bots.back().get());
    return *bots.back();
  };
  auto credit_signed_in = [&] {
    for (auto& u : auth.service->Users()) {
      if (store->Read("cash_users/" + u.uid + "/sv/cr").is_null()) server.OperatorCredit(u.uid, 100);
    }
  };
  auto chips = [&](PhoneBot& b) {
    return store->Read("cash_users/" + b.app().Get<auth::AuthClient>().Uid() + "/d_b");
  };

  PhoneBot& lone = add_phone(0);
  ASSERT_TRUE(world.RunUntil([&] { return lone.stage() == PhoneBot::Stage::WaitLobby; }, 30));
  credit_signed_in();
  ASSERT_TRUE(world.RunUntil([&] { return lone.stage() == PhoneBot::Stage::Stuck; }, 90))
      << "the lone player's seat timer ends, its stake comes back and it leaves the retry view";
  EXPECT_EQ(chips(lone), 100);
  nlohmann::json lone_rooms = store->Read("cash_pb/two/10/room");
  ASSERT_TRUE(lone_rooms.is_object());
  ASSERT_EQ(lone_rooms.size(), 1u);
  std::string lone_room = lone_rooms.begin().key();

  world.RunFor(70);  // the clean-up has seen the room past its seat timer
  EXPECT_EQ(store->Read("cash_pb/two/10/wList/0"), lone_room);

  PhoneBot& b = add_phone(1);
  PhoneBot& c = add_phone(2);
  ASSERT_TRUE(world.RunUntil(
      [&] { return b.stage() == PhoneBot::Stage::WaitLobby && c.stage() == PhoneBot::Stage::WaitLobby; }, 30));
  credit_signed_in();
  bool met = world.RunUntil(
      [&] { return b.stage() == PhoneBot::Stage::Playing && c.stage() == PhoneBot::Stage::Playing; }, 90);
  for (auto* bot : {&b, &c})
    for (auto& line : bot->app().engine().LogLines())
      EXPECT_EQ(line.find("public search ended"), std::string::npos) << bot->app().Name() << ": " << line;
  ASSERT_TRUE(met);
  EXPECT_EQ(b.lastRoom(), c.lastRoom());
  EXPECT_NE(b.lastRoom(), lone_room);
  EXPECT_NE(b.lastColour(), c.lastColour());
  // one of them drew the lone player's group (counter 1), found its room too old and
  // drew again
  std::multiset<int64_t> drawn;
  for (auto* bot : {&b, &c})
    for (int64_t v : bot->app().State<LobbyShared>().CountersDrawn()) drawn.insert(v);
  EXPECT_EQ(drawn, (std::multiset<int64_t>{1, 2, 3}));
  world.RunFor(1);
  auto report = server.Reconcile();
  EXPECT_TRUE(report.ok) << report.Summary();
  EXPECT_EQ(report.stakes, 20);
}

// A search that ends without a seat (here the group's wait-list entry names a room that
// is gone) has the stake back at once through the give-back request, long before the
// server's sweep of held stakes would return it.
TEST(LobbyCleanup, ASearchThatEndsWithoutASeatHasTheStakeBackAtOnce) {
  WorldOptions wo;
  wo.rethrow_controller_errors = true;
  wo.frame_dt = 0.1;
  wo.seed = 7;
  World world(wo);
  auto store = db::AttachStore(world);
  server::ServerFunctions server;
  server.Attach(world, store);
  server.Start();
  world.RunFor(0.3);
  db::Database admin = db::ConnectAdmin(world, *store);
  admin.Ref("cash_pb/two/10/match/ctr").SetValue(8);
  admin.Ref("cash_pb/two/10/wList/8").SetValue("gone");
  auto auth = auth::AttachAuth(world);
  App& app = world.AddApp("phone-0");
  InstallPhone(app, *store, auth.service);
  StartPhone(app);
  PhoneBotOptions o;
  o.number = "9600000020";
  o.name = "P0 Ended";
  o.players = 2;
  o.stake = 10;
  o.maxSearches = 1;
  o.playMatch = false;
  o.seed = 1;
  o.readCode = [inbox = auth.inbox](const std::string& p) { return inbox->LastCode(p); };
  PhoneBot bot(app, o);
  world.AddSteppable(&bot);
  ASSERT_TRUE(world.RunUntil([&] { return bot.stage() == PhoneBot::Stage::WaitLobby; }, 30));
  const std::string uid = app.Get<auth::AuthClient>().Uid();
  server.OperatorCredit(uid, 100);
  ASSERT_TRUE(world.RunUntil([&] { return app.State<LobbyShared>().CountersDrawn().size() == 1; }, 30));
  ASSERT_TRUE(world.RunUntil([&] { return store->Read("cash_users/" + uid + "/d_b") == 90; }, 5)) << "staked";
  ASSERT_TRUE(world.RunUntil(
      [&] {
        for (auto& line : app.engine().LogLines())
          if (line.find("public search ended") != std::string::npos) return true;
        return false;
      },
      30));
  EXPECT_TRUE(world.RunUntil([&] { return store->Read("cash_users/" + uid + "/d_b") == 100; }, 5))
      << "the stake is back within seconds, not at the sweep";
  world.RunFor(1);
  auto report = server.Reconcile();
  EXPECT_TRUE(report.ok) << report.Summary();
  EXPECT_EQ(report.stakes, 0);
}

}  // namespace
}  // namespace kv::lobby
