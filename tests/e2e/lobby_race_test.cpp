// Many phones race into one public pool at the same moment, through the screens and the
// real server functions: every counter value is drawn once, no room takes more seats than
// it has, and every stake paid is either in a started room or given back.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "app/phone.h"
#include "lobby/main_menu_script.h"
#include "match/match_context.h"
#include "platform/auth/world_auth.h"
#include "platform/db/world_db.h"
#include "server/server_functions.h"
#include "sim/phone_bot.h"

namespace kv::lobby {
namespace {

TEST(LobbyRace, FortyTwoPhonesIntoOneFourSeatPool) {
  constexpr int kPhones = 42;
  WorldOptions wo;
  wo.rethrow_controller_errors = true;
  wo.frame_dt = 0.1;
  wo.seed = 11;
  World world(wo);
  auto store = db::AttachStore(world);
  server::ServerFunctions server;
  server.Attach(world, store);
  server.Start();
  world.RunFor(0.3);
  auto auth = auth::AttachAuth(world);
  std::vector<std::unique_ptr<sim::PhoneBot>> bots;
  for (int i = 0; i < kPhones; ++i) {
    App& app = world.AddApp("phone-" + std::to_string(i));
    app::InstallPhone(app, *store, auth.service);
    app::StartPhone(app);
    sim::PhoneBotOptions o;
    char num[16];
    std::snprintf(num, sizeof num, "97%08d", i);
    o.number = num;
    o.name = "P" + std::to_string(i) + " Racer";
    o.players = 4;
    o.stake = 10;
    o.maxSearches = 2;
    o.playMatch = false;
    o.thinkSeconds = 0.1;
    o.readCode = [inbox = auth.inbox](const std::string& p) { return inbox->LastCode(p); };
    bots.push_back(std::make_unique<sim::PhoneBot>(app, o));
    world.AddSteppable(bots.back().get());
  }
  ASSERT_TRUE(world.RunUntil([&] {
    for (auto& b : bots)
      if (b->stage() != sim::PhoneBot::Stage::WaitLobby) return false;
    return true;
  }, 60));
  // Chips for everyone at once: every bot taps in the same frame.
  for (auto& u : auth.service->Users()) server.OperatorCredit(u.uid, 100);
  auto settled = [&] {
    for (auto& b : bots)
      if (b->stage() != sim::PhoneBot::Stage::Playing && b->stage() != sim::PhoneBot::Stage::Stuck) return false;
    return true;
  };
  bool ok = world.RunUntil(settled, 200);
  if (!ok) {
    for (auto& b : bots)
      if (b->stage() != sim::PhoneBot::Stage::Playing && b->stage() != sim::PhoneBot::Stage::Stuck) {
        std::cerr << b->app().Name() << " stage " << static_cast<int>(b->stage()) << " scene " << b->app().engine().CurrentScene() << "\n";
        if (auto* m = b->app().engine().FindController<MainMenuScript>())
          std::cerr << " menu " << m->widgets().menuScrollView->visible_in_tree() << " opts " << m->widgets().amountDropdown_4p->options().size()
                    << " chips '" << m->widgets().depositText->text << "' retry " << m->widgets().retryView->visible_in_tree() << " wait " << m->widgets().waitCanvas->visible_in_tree() << "\n";
        for (auto& l : b->app().engine().LogLines()) std::cerr << "    " << l << "\n";
      }
  }
  ASSERT_TRUE(ok);
  world.RunFor(5);

  // Every counter value drawn once.
  std::multiset<int64_t> drawn;
  for (auto& b : bots)
    for (int64_t c : b->app().State<LobbyShared>().CountersDrawn()) drawn.insert(c);
  std::set<int64_t> distinct(drawn.begin(), drawn.end());
  EXPECT_EQ(distinct.size(), drawn.size());
  EXPECT_GE(drawn.size(), static_cast<size_t>(kPhones));

  // No room over-full; a started room has at least two seats.
  nlohmann::json rooms = store->Read("cash_pb/four/10/room");
  ASSERT_TRUE(rooms.is_object());
  std::map<std::string, std::set<std::string>> seated;  // room -> uids
  int started = 0;
  for (auto it = rooms.begin(); it != rooms.end(); ++it) {
    const auto& r = it.value();
    size_t n = r.contains("players") ? r["players"].size() : 0;
    EXPECT_LE(n, 4u) << it.key();
    std::set<std::string> uids;
    for (const auto& p : r.value("players", nlohmann::json::array())) uids.insert(p.value("userId", std::string()));
    EXPECT_EQ(uids.size(), n) << "a player seated twice in " << it.key();
    if (r.value("game_started", false)) {
      ++started;
      EXPECT_GE(n, 2u);
      seated[it.key()] = uids;
    }
  }
  EXPECT_GE(started, 10);

  // Every stake paid is in a started room or was given back.
  int paidStakes = 0;
  nlohmann::json users = store->Read("cash_users");
  for (auto it = users.begin(); it != users.end(); ++it) {
    nlohmann::json stk = it.value()["sv"].value("stk", nlohmann::json::object());
    for (auto s = stk.begin(); s != stk.end(); ++s) {
      ++paidStakes;
      std::string st = s.value().value("st", std::string());
      std::string room = s.value().value("g", std::string());
      if (st == "r") continue;
      ASSERT_TRUE(seated.count(room)) << "stake " << s.key() << " state " << st << " room " << room;
      EXPECT_TRUE(seated[room].count(it.key()));
    }
  }
  EXPECT_GE(paidStakes, kPhones);
  int inPlay = 0;
  for (auto& b : bots) inPlay += b->stage() == sim::PhoneBot::Stage::Playing;
  EXPECT_GE(inPlay, 40);
  auto report = server.Reconcile();
  EXPECT_TRUE(report.ok) << report.Summary();
}

}  // namespace
}  // namespace kv::lobby
