// Many phones race into one public pool at the same moment, through the screens and the
// real server functions: every counter value is drawn once, no room takes more seats than
// it has, and every stake paid is either in a started room or given back.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "app/phone.h"
#include "lobby/main_menu_script.h"
#include "match/core/ludo_types.h"
#include "match/match_context.h"
#include "platform/auth/auth_client.h"
#include "platform/auth/world_auth.h"
#include "platform/db/world_db.h"
#include "server/server_functions.h"
#include "sim/phone_bot.h"

namespace kv::lobby {
namespace {

// Signs in `phones` bots, gives every one chips at the same moment so that all of them tap
// the same pool's button in one frame, and checks what the race left behind:
//  - every counter value drawn once; no room over-full or holding a player twice;
//  - every stake paid is either in a started room that seats its payer or was given back
//    (never a stake held with no seat);
//  - every seat of a started room is on the match screen of its own phone, in that room,
//    with the colour of its place in the room's players (no two seats of one colour);
//  - every phone ends on the match screen or, after its searches, with all stakes back;
//  - the books balance.
struct RaceOutcome {
  int inPlay = 0;        // phones on the match screen
  int searchesEnded = 0;  // searches that ended without a seat (stake given back)
};

struct RaceOptions {
  int maxLatencyMs = 0;    // > 0: each phone's connection gets its own delay up to this
  // Every room with a seated player looks too old to the phones (as to a phone whose
  // estimate of the server's clock runs more than the seat time ahead).
  bool roomsLookTooOld = false;
};

RaceOutcome RunPoolRace(int kPhones, int players, uint64_t seed, int maxSearches, RaceOptions ro = {}) {
  const int maxLatencyMs = ro.maxLatencyMs;
  WorldOptions wo;
  wo.rethrow_controller_errors = true;
  wo.frame_dt = 0.1;
  wo.seed = seed;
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
    o.players = players;
    o.stake = 10;
    o.maxSearches = maxSearches;
    o.playMatch = false;
    o.thinkSeconds = 0.1;
    o.seed = seed * 1000 + static_cast<uint64_t>(i);
    o.readCode = [inbox = auth.inbox](const std::string& p) { return inbox->LastCode(p); };
    bots.push_back(std::make_unique<sim::PhoneBot>(app, o));
    world.AddSteppable(bots.back().get());
  }
  EXPECT_TRUE(world.RunUntil([&] {
    for (auto& b : bots)
      if (b->stage() != sim::PhoneBot::Stage::WaitLobby) return false;
    return true;
  }, 120));
  if (ro.roomsLookTooOld) {
    world.RunFor(3);  // the lobbies have read their configuration
    for (auto& b : bots) b->app().engine().FindController<MainMenuScript>()->waitTimeSeconds = 0;
  }
  // Chips for everyone at once: every bot taps in the same frame.
  for (auto& u : auth.service->Users()) server.OperatorCredit(u.uid, 100);
  // Each phone's connection as slow as a network's: its own delay for every operation and
  // event, and transactions that first run on no cached value.
  if (maxLatencyMs > 0)
    for (size_t i = 0; i < bots.size(); ++i) {
      db::Faults f;
      f.latency_ms = 5 + static_cast<int64_t>(world.Rng()() % static_cast<uint64_t>(maxLatencyMs));
      f.transaction_first_run_null = true;
      bots[i]->app().Get<db::Database>().SetFaults(f);
    }
  auto settled = [&] {
    for (auto& b : bots)
      if (b->stage() != sim::PhoneBot::Stage::Playing && b->stage() != sim::PhoneBot::Stage::Stuck) return false;
    return true;
  };
  bool ok = world.RunUntil(settled, 240);
  if (!ok) {
    for (auto& b : bots)
      if (b->stage() != sim::PhoneBot::Stage::Playing && b->stage() != sim::PhoneBot::Stage::Stuck) {
        std::cerr << b->app().Name() << " stage " << static_cast<int>(b->stage()) << " scene " << b->app().engine().CurrentScene() << "\n";
        if (auto* m = b->app().engine().FindController<MainMenuScript>())
          std::cerr << " menu " << m->widgets().menuScrollView->visible_in_tree() << " chips '" << m->widgets().depositText->text
                    << "' retry " << m->widgets().retryView->visible_in_tree() << " wait " << m->widgets().waitCanvas->visible_in_tree()
                    << " searching " << m->searchActive() << "\n";
        for (auto& l : b->app().engine().LogLines()) std::cerr << "    " << l << "\n";
      }
  }
  EXPECT_TRUE(ok);
  world.RunFor(5);

  // Every counter value drawn once.
  std::multiset<int64_t> drawn;
  for (auto& b : bots)
    for (int64_t c : b->app().State<LobbyShared>().CountersDrawn()) drawn.insert(c);
  std::set<int64_t> distinct(drawn.begin(), drawn.end());
  EXPECT_EQ(distinct.size(), drawn.size());
  EXPECT_GE(drawn.size(), static_cast<size_t>(kPhones));

  // No room over-full; a started room has at least two seats.
  const std::string pool = players == 2 ? "two" : "four";
  nlohmann::json rooms = store->Read("cash_pb/" + pool + "/10/room");
  EXPECT_TRUE(rooms.is_object());
  std::map<std::string, std::vector<std::string>> seated;  // started room -> uids in seat order
  for (auto it = rooms.begin(); rooms.is_object() && it != rooms.end(); ++it) {
    const auto& r = it.value();
    size_t n = r.contains("players") ? r["players"].size() : 0;
    EXPECT_LE(n, static_cast<size_t>(players)) << it.key();
    std::vector<std::string> order;
    for (const auto& p : r.value("players", nlohmann::json::array())) {
      // each record names the colour of its place
      EXPECT_EQ(p.value("assignedColor", std::string()),
                std::string(ludo::ColourText(ludo::ColourAt(static_cast<int>(order.size())))))
          << "seat " << order.size() << " of room " << it.key();
      order.push_back(p.value("userId", std::string()));
    }
    EXPECT_EQ(std::set<std::string>(order.begin(), order.end()).size(), n) << "a player seated twice in " << it.key();
    if (r.value("game_started", false)) {
      EXPECT_GE(n, 2u);
      seated[it.key()] = order;
    }
  }

  // Each seat of a started room plays it on its own phone, in the colour of its place.
  std::map<std::string, sim::PhoneBot*> botOf;  // uid -> bot
  for (auto& b : bots) botOf[b->app().Get<auth::AuthClient>().Uid()] = b.get();
  std::map<std::string, std::set<std::string>> coloursOf;  // room -> colours the phones play
  for (auto& b : bots)
    if (b->stage() == sim::PhoneBot::Stage::Playing) {
      EXPECT_TRUE(seated.count(b->lastRoom())) << b->app().Name() << " plays in a room not started: " << b->lastRoom();
      EXPECT_TRUE(coloursOf[b->lastRoom()].insert(b->lastColour()).second)
          << "two seats " << b->lastColour() << " in room " << b->lastRoom();
    }
  for (auto& [room, order] : seated)
    for (size_t i = 0; i < order.size(); ++i) {
      sim::PhoneBot* b = botOf.count(order[i]) ? botOf[order[i]] : nullptr;
      if (!b) {
        ADD_FAILURE() << "an unknown player seated in " << room;
        continue;
      }
      const std::string want(ludo::ColourText(ludo::ColourAt(static_cast<int>(i))));
      if (b->stage() == sim::PhoneBot::Stage::Playing && b->lastRoom() == room) {
        EXPECT_EQ(b->lastColour(), want) << b->app().Name() << " in room " << room;
      } else {
        // only a seat that left before the start (a lone timer's refund) is not there
        EXPECT_NE(b->stage(), sim::PhoneBot::Stage::Playing) << b->app().Name() << " seated in " << room
                                                             << " plays in " << b->lastRoom();
      }
    }

  // Every stake paid is in a started room that seats its payer, or was given back.
  int paidStakes = 0;
  nlohmann::json users = store->Read("cash_users");
  std::map<std::string, int> heldBy;  // uid -> stakes not given back
  for (auto it = users.begin(); it != users.end(); ++it) {
    nlohmann::json stk = it.value()["sv"].value("stk", nlohmann::json::object());
    for (auto s = stk.begin(); s != stk.end(); ++s) {
      ++paidStakes;
      std::string st = s.value().value("st", std::string());
      std::string room = s.value().value("g", std::string());
      if (st == "r") continue;
      ++heldBy[it.key()];
      const bool seatedThere = seated.count(room) &&
                               std::count(seated[room].begin(), seated[room].end(), it.key()) == 1;
      EXPECT_TRUE(seatedThere) << "stake " << s.key() << " of " << it.key() << " state " << st << " room '" << room
                               << "': held with no seat";
    }
  }
  EXPECT_GE(paidStakes, kPhones);
  // A phone that is not on the match screen has every stake back.
  int inPlay = 0;
  for (auto& b : bots) {
    const std::string uid = b->app().Get<auth::AuthClient>().Uid();
    if (b->stage() == sim::PhoneBot::Stage::Playing) {
      ++inPlay;
      EXPECT_EQ(heldBy[uid], 1) << b->app().Name() << ": one stake in play";
    } else {
      EXPECT_EQ(heldBy[uid], 0) << b->app().Name() << " has no seat and a stake not given back";
    }
  }
  auto report = server.Reconcile();
  EXPECT_TRUE(report.ok) << report.Summary();
  RaceOutcome out;
  out.inPlay = inPlay;
  for (auto& b : bots)
    if (auto* m = b->app().engine().FindController<MainMenuScript>()) out.searchesEnded += m->searchesEnded();
  return out;
}

TEST(LobbyRace, FortyTwoPhonesIntoOneFourSeatPool) {
  EXPECT_GE(RunPoolRace(42, 4, 11, 2).inPlay, 40);
}

// The load run's shape: two hundred phones tapping one pool at the same moment, on quick
// connections and on connections as slow as a network's.
TEST(LobbyRace, TwoHundredPhonesIntoOnePool) {
  EXPECT_GE(RunPoolRace(200, 2, 21, 3).inPlay, 196);
  EXPECT_GE(RunPoolRace(200, 4, 31, 3).inPlay, 192);
  EXPECT_GE(RunPoolRace(200, 2, 41, 3, {.maxLatencyMs = 200}).inPlay, 196);
  EXPECT_GE(RunPoolRace(200, 4, 51, 3, {.maxLatencyMs = 200}).inPlay, 192);
}

// Every room a joiner finds looks too old to it (the seat time is taken as none here; a
// phone whose estimate of the server's clock runs ahead by more than the seat time sees
// the same): each search still ends, in a seat or with the stake given back, instead of
// drawing counter values for ever with its stake held.
TEST(LobbyRace, EverySearchEndsInASeatOrTheStakeBackWhenEveryRoomLooksTooOld) {
  RaceOutcome r = RunPoolRace(40, 4, 61, 2, {.roomsLookTooOld = true});
  EXPECT_EQ(r.inPlay, 0);
  EXPECT_GT(r.searchesEnded, 0);
}

}  // namespace
}  // namespace kv::lobby
