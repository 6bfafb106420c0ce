// A Flappy table joined from the lobby, through the real server functions: the code's
// Flappy information view, the stake taken by the entry request, the wait screen until
// the host starts, the hand-over to the "Flappy" scene with the match context, and the
// duel played to the server's result and payout. A room with one player only sends the
// player into a practice match.
#include <gtest/gtest.h>

#include "app/phone.h"
#include "flappy/flappy_completion_script.h"
#include "flappy/flappy_context.h"
#include "lobby/main_menu_script.h"
#include "lobby/private_room_script.h"
#include "match/match_context.h"
#include "platform/auth/world_auth.h"
#include "platform/db/world_db.h"
#include "platform/engine/engine.h"
#include "platform/http/session.h"
#include "platform/services/services.h"
#include "server/private_rooms.h"
#include "server/server_functions.h"
#include "server/table_terms.h"
#include "sim/flappy_bot.h"
#include "sim/phone_bot.h"

namespace kv::lobby {
namespace {

// Fixture with one world, one store and one sign-in service shared by the phones a test adds. A
// bot takes each phone through sign-in, then the test works the phone's widgets itself. Balances
// are read straight from the store, so what a screen shows and what the server booked are checked
// apart from each other.
class FlappyTableJoin : public ::testing::Test {
 protected:
  void SetUp() override {
    // The store is attached before the start, and the short run lets the server settle before the
    // first phone connects.
    server.Attach(world, store);
    server.Start();
    world.RunFor(0.3);
  }
  static WorldOptions Options() {
    WorldOptions wo;
    wo.rethrow_controller_errors = true;
    wo.frame_dt = 1.0 / 30;
    wo.seed = 5;
    return wo;
  }
  // Adds a phone, has a bot sign it in, credits 100 chips and returns once the bot has come to
  // rest. The credit has to wait for the sign-in, because the uid it is booked on comes from the
  // session.
  App& Phone(const std::string& number, const std::string& name) {
    App& app = world.AddApp(name);
    app::InstallPhone(app, *store, auth.service);
    app::StartPhone(app);
    sim::PhoneBotOptions o;
    o.number = number;
    o.name = name;
    o.maxSearches = 0;  // signs in and stays in the lobby
    o.stake = 10;
    o.readCode = [inbox = auth.inbox](const std::string& p) { return inbox->LastCode(p); };
    bots.push_back(std::make_unique<sim::PhoneBot>(app, o));
    // The world gets a bare pointer. The vector holds bots by unique_ptr, so their addresses stay
    // the same when a second phone makes it grow.
    world.AddSteppable(bots.back().get());
    EXPECT_TRUE(world.RunUntil([&] { return app.Find<UserSession>() && app.Find<UserSession>()->SignedIn(); }, 30));
    server.OperatorCredit(Uid(app), 100);
    // With maxSearches at 0 the bot ends in Stuck; waiting for that keeps its presses from mixing
    // with those of the test.
    EXPECT_TRUE(world.RunUntil([&, b = bots.back().get()] { return b->stage() == sim::PhoneBot::Stage::Stuck; }, 30));
    return app;
  }
  std::string Uid(App& app) { return app.Find<UserSession>()->Uid(); }
  PrivateRoomScript& Rooms(App& app) { return *app.engine().FindController<PrivateRoomScript>(); }
  MainMenuScript& Menu(App& app) { return *app.engine().FindController<MainMenuScript>(); }
  // The conversion throws if the path holds null, so a balance must have been written before it is
  // read here.
  int64_t Read(const std::string& path) { return store->Read(path).get<int64_t>(); }
  bool Tracked(App& app, const std::string& name) {
    for (const auto& e : services::Analytics::Of(app).Events())
      if (e.name == name) return true;
    return false;
  }

  World world{Options()};
  // Initialised from world, as auth is further down, so world must stay declared above both.
  std::shared_ptr<db::EmbeddedStore> store = db::AttachStore(world);
  server::ServerFunctions server;
  auth::WorldAuth auth = auth::AttachAuth(world);
  std::vector<std::unique_ptr<sim::PhoneBot>> bots;
};

TEST_F(FlappyTableJoin, TwoPhonesJoinAFlappyTableByCodeAndTheServerPaysTheDuel) {
  App& host = Phone("9811100011", "Hana Flap");
  App& guest = Phone("9811100012", "Gus Flap");
  server::TableTerms t;
  t.stake = 10;
  t.game = 1;
  t.creator = Uid(host);
  // Both uids are listed, and the table is created directly on the server, so neither phone goes
  // through the table creation screen.
  t.allowed = {Uid(host), Uid(guest)};
  t.code = "FLY123";
  server.private_rooms()->CreateTable("tblFLY", t);
  world.RunFor(0.5);

  // The host joins first and the guest second; the check of allPlayers[0] further down relies on
  // this order.
  for (App* a : {&host, &guest}) {
    auto& r = Rooms(*a);
    r.widgets().roomCodeTextField->SetText("FLY123");
    r.widgets().searchButton->Press();
    ASSERT_TRUE(world.RunUntil([&] { return r.widgets().flappyTableInfoView->visible_in_tree(); }, 5));
    EXPECT_EQ(r.widgets().flappyAmountInfoLabel->text, "₹10");
    r.widgets().flappyJoinButton->Press();
    ASSERT_TRUE(world.RunUntil([&] { return Menu(*a).widgets().waitCanvas->visible_in_tree(); }, 5));
    EXPECT_FALSE(r.widgets().flappyTableInfoView->visible_in_tree());
    EXPECT_EQ(r.watchedRoomPath(), "pvt/rooms/tblFLY");
  }
  const auto& hw = Menu(host).widgets();
  ASSERT_TRUE(world.RunUntil([&] { return hw.startButton->node().visible_in_tree(); }, 5));
  // Each stake is gone while the table still waits for its start: 100 credited less 10 leaves 90
  // on both accounts.
  EXPECT_EQ(Read("cash_users/" + Uid(host) + "/d_b"), 90);
  EXPECT_EQ(Read("cash_users/" + Uid(guest) + "/d_b"), 90);

  // The bots are added before the start button is pressed, so they are already stepping when the
  // Flappy scene opens.
  sim::FlappyBot bot_h(host), bot_g(guest, false, 40'000);
  world.AddSteppable(&bot_h);
  world.AddSteppable(&bot_g);
  hw.startButton->Press();
  ASSERT_TRUE(world.RunUntil([&] {
    return host.engine().CurrentScene() == flappy::kFlappyScene && guest.engine().CurrentScene() == flappy::kFlappyScene;
  }, 10));
  for (App* a : {&host, &guest}) {
    const auto& f = flappy::Context(*a);
    EXPECT_FALSE(f.isPracticeMatch);
    ASSERT_EQ(f.allPlayers.size(), 2u);
    // The host is expected at index 0 on the guest's phone too: the list has one shared order and
    // does not put the phone's own player first.
    EXPECT_EQ(f.allPlayers[0].userId, Uid(host));
    EXPECT_FALSE(f.walletTxnID.empty());
    EXPECT_EQ(match::Context(*a).gameRoomId, "tblFLY");
    EXPECT_EQ(match::Context(*a).gameEntryFee, 10);
    // The event name ends in the entry fee, hence 10 here and 0 for the practice match in the last
    // test.
    EXPECT_TRUE(Tracked(*a, "flappy_game_start10"));
  }
  ASSERT_TRUE(world.RunUntil([&] { return !bot_h.shownResult().empty() && !bot_g.shownResult().empty(); }, 300));
  // The result can show before the payout is booked, so the world runs one more second before the
  // balance is read.
  world.RunFor(1);
  EXPECT_EQ(bot_h.shownResult(), "win");
  EXPECT_EQ(bot_g.shownResult(), "loss");
  // Two stakes of 10 make a pot of 20; the fee of 2 leaves 18, booked under w_b, while the stakes
  // came out of d_b.
  EXPECT_EQ(Read("cash_users/" + Uid(host) + "/w_b"), 18);
  // The win view: the pot, the wallet's processing fee and the net amount.
  const auto& won = host.engine().FindController<flappy::FlappyCompletionScript>()->widgets();
  EXPECT_EQ(won.winAmountLabel->text, "₹20");
  EXPECT_EQ(won.taxinfoLabel->text, "Processing Fee : ₹2. Net Transfer Amount : ₹18");
  auto report = server.Reconcile();
  EXPECT_TRUE(report.ok) << report.Summary();
}

TEST_F(FlappyTableJoin, ThePracticeButtonOpensAMatchAgainstNobodyWithoutStake) {
  App& solo = Phone("9811100014", "Pia Flap");
  // Read before the press, so the later comparison shows that opening the practice match took
  // nothing.
  const int64_t chips = Read("cash_users/" + Uid(solo) + "/d_b");
  Rooms(solo).widgets().practiceFlappyButton->Press();
  ASSERT_TRUE(world.RunUntil([&] { return solo.engine().CurrentScene() == flappy::kFlappyScene; }, 5));
  EXPECT_TRUE(flappy::Context(solo).isPracticeMatch);
  EXPECT_EQ(Read("cash_users/" + Uid(solo) + "/d_b"), chips);
}

TEST_F(FlappyTableJoin, ARoomStartedWithOnePlayerSendsThePlayerIntoAPracticeMatch) {
  App& solo = Phone("9811100013", "Solo Flap");
  LudoPlayer me;
  me.userId = Uid(solo);
  // Calls the start step directly with a list of one, without a table or a join, so only the
  // choice made from the player count is tested.
  Rooms(solo).startFlappy(std::vector<LudoPlayer>{me});
  ASSERT_TRUE(world.RunUntil([&] { return solo.engine().CurrentScene() == flappy::kFlappyScene; }, 5));
  EXPECT_TRUE(flappy::Context(solo).isPracticeMatch);
  EXPECT_TRUE(solo.engine().LogContains("flappy_game_start0"));
}

}  // namespace
}  // namespace kv::lobby
