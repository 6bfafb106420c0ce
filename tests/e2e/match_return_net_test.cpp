// A phone on the networked database whose connection goes down for seconds in the middle
// of a match: the database server process runs the server functions and their access
// rules; two phones play a private room's match on the Ludo screen with the match flow.
// The dropped phone's client reconnects by itself, the screen takes up the records it
// missed, and both phones go through the same turns.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/app_database.h"
#include "match/flow/match_flow_script.h"
#include "match/match_context.h"
#include "match/seat_world.h"
#include "platform/db/net/net_client.h"
#include "platform/db/world_db.h"
#include "platform/schema.h"
#include "platform/world.h"
#include "sim/ludo_bot.h"
#include "support/db_net_process.h"
#include "support/fixed_session.h"
#include "support/public_room.h"

namespace kv::match {
namespace {

using Json = nlohmann::json;

TEST(MatchReturnNet, AConnectionDownForSecondsMidMatchCatchesUpAndBothPhonesAgree) {
  kv::testing::DbProcessOptions po;
  po.functions = true;
  kv::testing::DbServerProcess server(po);
  std::string error;
  ASSERT_TRUE(server.Start(&error)) << error;

  WorldOptions wo;
  wo.real_time = true;  // the server's clock is the wall clock
  wo.frame_dt = 1.0 / 30;
  wo.rethrow_controller_errors = true;
  wo.settings_overrides = {{"probe_url", "http://127.0.0.1:9/probe"}};
  World world(wo);
  auto store = db::AttachStore(world);  // not used: the phones are on the network

  struct Phone {
    App* app;
    db::Database db{nullptr};
    std::string uid;
    std::unique_ptr<sim::LudoBot> bot;
  };
  std::vector<Phone> phones(2);
  for (size_t i = 0; i < 2; ++i) {
    Phone& p = phones[i];
    p.app = &world.AddApp("net-phone-" + std::to_string(i), Json{{"db_mode", "network"}, {"db_port", server.port()}});
    p.db = db::ConnectAppDatabase(*p.app, *store);
    ASSERT_NE(db::net::NetClientOf(p.db), nullptr);
    p.db.SetAuthToken(server.NewUserToken(&p.uid));
    p.app->Provide<UserSession>(support::PlayerSession(p.uid));
  }
  ASSERT_TRUE(world.RunUntil([&] { return phones[0].db.AuthUid() == phones[0].uid && phones[1].db.AuthUid() == phones[1].uid; }, 10));

  // A private room: the host creates it with its own seat, the other takes one, the host starts.
  const std::string rid = "netroom1";
  const std::string room = schema::PrivateRoomPath(rid);
  auto rec = [](const std::string& uid) {
    return Json{{"userName", "P " + uid.substr(0, 4)}, {"userImageUrl", ""}, {"assignedColor", "RED"}, {"userId", uid}};
  };
  bool created = false;
  phones[0].db.Ref(room).SetValue({{"gameRoomId", rid}, {"maxPlayerCount", 2}, {"game_play", 0}, {"game_started", false},
                                   {"players", Json::array({rec(phones[0].uid)})}},
                                  [&](const db::Error& e) { created = !e; });
  ASSERT_TRUE(world.RunUntil([&] { return created; }, 10));
  support::TakeSeat(phones[1].db, room, rec(phones[1].uid));
  Json seen;
  auto players = phones[0].db.Ref(room + "/players").OnValue([&](const db::Error&, const db::DataSnapshot& s) { seen = s.Value(); });
  ASSERT_TRUE(world.RunUntil([&] { return seen.is_array() && seen.size() == 2; }, 10));
  phones[0].db.Ref(room).RunTransaction([](const Json& cur) -> std::optional<Json> {
    if (cur.is_null()) return cur;
    Json n = cur;
    n["game_started"] = true;
    return n;
  });
  Json dice;
  phones[0].db.Ref(room + "/dm/1/0").OnValue([&](const db::Error&, const db::DataSnapshot& s) { dice = s.Value(); });
  ASSERT_TRUE(world.RunUntil([&] { return dice.is_array(); }, 15)) << "the server functions issue the dice";

  const ludo::Colour colours[2] = {ludo::Colour::Red, ludo::Colour::Green};
  for (size_t i = 0; i < 2; ++i) {
    MatchContext& c = Context(*phones[i].app);
    c.gameRoomId = rid;
    c.isPublicGame = false;
    c.howManyPlayers = 2;
    c.shouldWaitForPlayers = true;
    c.constWait = 25;
    c.tokenReqToWin = 4;
    for (size_t k = 0; k < 2; ++k)
      testing::SeatPlayer(c, colours[k], "P " + phones[k].uid.substr(0, 4), "", phones[k].uid, k == i);
    Engine& e = phones[i].app->engine();
    testing::RegisterMainMenuStandIn(e);
    flow::RegisterLudoSceneWithFlow(e);
    e.SwitchSceneNow("Ludo");
    sim::BotOptions b;
    b.seed = 3 + i;
    b.thinkSeconds = 0.2;
    phones[i].bot = std::make_unique<sim::LudoBot>(*phones[i].app, b);
    world.AddSteppable(phones[i].bot.get());
  }
  auto screen = [&](size_t i) { return sim::LudoBot::Screen(*phones[i].app); };
  ASSERT_TRUE(world.RunUntil([&] { return screen(0) && screen(1) && screen(1)->turnHistory().size() >= 6; }, 60));

  // Down during the other seat's turn, for several seconds.
  ASSERT_TRUE(world.RunUntil([&] { return screen(1)->playerTurn() == ludo::Colour::Red && screen(1)->BoardAtRest(); }, 30));
  const size_t atDrop = screen(0)->turnHistory().size();
  db::Faults down;
  down.offline = true;
  phones[1].db.SetFaults(down);
  world.RunFor(5);
  phones[1].db.SetFaults(db::Faults{});
  EXPECT_GT(screen(0)->turnHistory().size(), atDrop) << "the other phone played on meanwhile";
  ASSERT_TRUE(world.RunUntil([&] { return screen(0)->turnHistory().size() >= atDrop + 12 && screen(1)->turnHistory().size() >= atDrop + 12; }, 90));

  const auto& h0 = screen(0)->turnHistory();
  const auto& h1 = screen(1)->turnHistory();
  size_t n = std::min(h0.size(), h1.size());
  for (size_t i = 0; i < n; ++i) ASSERT_EQ(h0[i], h1[i]) << "turn " << i << ":\n" << Describe(h0[i]) << "\n" << Describe(h1[i]);
  Json gone;
  bool read = false;
  phones[0].db.Ref(room + "/game_play/s_lv").GetValue([&](const db::Error&, const db::DataSnapshot& s) {
    gone = s.Value();
    read = true;
  });
  ASSERT_TRUE(world.RunUntil([&] { return read; }, 10));
  EXPECT_TRUE(gone.is_null()) << "nobody was listed as gone: " << gone.dump();
  phones[0].db.Ref(room + "/players").RemoveListener(players);
  for (auto& p : phones) world.RemoveSteppable(p.bot.get());
}

}  // namespace
}  // namespace kv::match
