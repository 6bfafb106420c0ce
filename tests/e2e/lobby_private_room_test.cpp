// Two phones meet at a table by its room code, through the lobby screens and the real
// server functions: the code's information view, the stake taken once by the entry
// request, the private wait screen's header, the host's start and the match context;
// a host leaving before the start closes the table and every stake goes back.
#include <gtest/gtest.h>

#include "chat/notification_message_script.h"
#include "app/phone.h"
#include "chat/chat_view_script.h"
#include "lobby/main_menu_script.h"
#include "lobby/private_room_script.h"
#include "match/match_context.h"
#include "platform/auth/world_auth.h"
#include "platform/db/world_db.h"
#include "platform/host/native_plugin_manager.h"
#include "platform/http/session.h"
#include "server/private_rooms.h"
#include "server/rooms.h"
#include "server/server_functions.h"
#include "sim/phone_bot.h"

namespace kv::lobby {
namespace {

class PrivateRoomFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    server.Attach(world, store);
    server.Start();
    world.RunFor(0.3);
  }
  static WorldOptions Options() {
    WorldOptions wo;
    wo.rethrow_controller_errors = true;
    wo.frame_dt = 0.1;
    wo.seed = 5;
    return wo;
  }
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
    world.AddSteppable(bots.back().get());
    EXPECT_TRUE(world.RunUntil([&] { return app.Find<UserSession>() && app.Find<UserSession>()->SignedIn(); }, 30));
    server.OperatorCredit(Uid(app), 100);
    EXPECT_TRUE(world.RunUntil([&, b = bots.back().get()] { return b->stage() == sim::PhoneBot::Stage::Stuck; }, 30));
    return app;
  }
  std::string Uid(App& app) { return app.Find<UserSession>()->Uid(); }
  PrivateRoomScript& Rooms(App& app) { return *app.engine().FindController<PrivateRoomScript>(); }
  MainMenuScript& Menu(App& app) { return *app.engine().FindController<MainMenuScript>(); }
  int64_t Chips(App& app) { return store->Read("cash_users/" + Uid(app) + "/d_b").get<int64_t>(); }
  std::vector<std::string> Toasts(App& app) { return host::NativePluginManager::Instance(app).host()->Toasts(); }

  void Table(App& host, std::vector<App*> listed, int seats, const std::string& code) {
    server::TableTerms t;
    t.stake = 10;
    t.tokens_to_win = 2;
    t.creator = Uid(host);
    for (App* a : listed) t.allowed.push_back(Uid(*a));
    t.seats = seats;
    t.code = code;
    server.private_rooms()->CreateTable("tbl" + code, t);
    world.RunFor(0.5);
  }
  void TypeCodeAndJoin(App& app, const std::string& code) {
    auto& r = Rooms(app);
    r.widgets().roomCodeTextField->SetText(code);
    r.widgets().searchButton->Press();
    ASSERT_TRUE(world.RunUntil([&] { return r.widgets().tableInfoView->visible_in_tree(); }, 5)) << code;
    EXPECT_EQ(r.widgets().amountInfoLabel->text, "₹10");
    EXPECT_EQ(r.widgets().gameModeLabel->text, "2g");
    r.widgets().joinButton->Press();
    ASSERT_TRUE(world.RunUntil([&] { return Menu(app).widgets().waitCanvas->visible_in_tree(); }, 5));
  }

  World world{Options()};
  std::shared_ptr<db::EmbeddedStore> store = db::AttachStore(world);
  server::ServerFunctions server;
  auth::WorldAuth auth = auth::AttachAuth(world);
  std::vector<std::unique_ptr<sim::PhoneBot>> bots;
};

TEST_F(PrivateRoomFlow, TwoPhonesMeetByCodeAndStartAPrivateMatch) {
  App& host = Phone("9811100001", "Hosta Bee");
  App& guest = Phone("9811100002", "Gina Cee");
  App& stranger = Phone("9811100003", "Stan Dee");
  Table(host, {&host, &guest}, 2, "QWE123");

  // Codes that open nothing.
  struct Case {
    std::string code, toast;
  };
  for (const Case& c : {Case{"QWE12", "Invalid Code"}, Case{"NOPE99", "Invalid Code"}}) {
    Rooms(guest).widgets().roomCodeTextField->SetText(c.code);
    Rooms(guest).widgets().searchButton->Press();
    world.RunFor(1);
    ASSERT_FALSE(Toasts(guest).empty()) << c.code;
    EXPECT_EQ(Toasts(guest).back(), c.toast) << c.code;
    EXPECT_FALSE(Rooms(guest).widgets().tableInfoView->visible_in_tree());
  }
  Rooms(stranger).widgets().roomCodeTextField->SetText("QWE123");
  Rooms(stranger).widgets().searchButton->Press();
  world.RunFor(1);
  ASSERT_FALSE(Toasts(stranger).empty());
  EXPECT_EQ(Toasts(stranger).back(), "You are not authorized to play on this table");

  TypeCodeAndJoin(host, "QWE123");
  const auto& hw = Menu(host).widgets();
  EXPECT_EQ(hw.waitStatusText->text, "Waiting For players to join...");
  EXPECT_FALSE(hw.startButton->node().visible_in_tree());  // alone at the table
  TypeCodeAndJoin(guest, "QWE123");
  const auto& gw = Menu(guest).widgets();
  ASSERT_TRUE(world.RunUntil([&] { return hw.startButton->node().visible_in_tree(); }, 5));
  EXPECT_EQ(gw.waitStatusText->text, "Waiting for Hosta to start the game");
  EXPECT_FALSE(gw.startButton->node().visible_in_tree());
  EXPECT_EQ(hw.winAmountLabel->text, "₹20");
  EXPECT_EQ(Chips(host), 90);
  EXPECT_EQ(Chips(guest), 90);

  hw.startButton->Press();
  ASSERT_TRUE(world.RunUntil([&] {
    return host.engine().CurrentScene() == kLudoScene && guest.engine().CurrentScene() == kLudoScene;
  }, 10));
  for (App* a : {&host, &guest}) {
    auto& c = match::Context(*a);
    EXPECT_FALSE(c.isPublicGame);
    EXPECT_EQ(c.gameRoomId, "tblQWE123");
    EXPECT_EQ(c.tokenReqToWin, 2);
    EXPECT_EQ(c.gameEntryFee, 10);
    EXPECT_EQ(c.howManyPlayers, 2);
    EXPECT_EQ(c.isHost, a == &host);
    EXPECT_FALSE(c.walletTxnID.empty());
  }
  EXPECT_TRUE(store->Read("pvt/rc/QWE123").is_null());  // the host's start removed the code
  const server::Rooms::Room* room = nullptr;
  ASSERT_TRUE(world.RunUntil([&] { return (room = server.rooms()->Find("pvt/rooms/tblQWE123")) != nullptr; }, 5));
  EXPECT_EQ(room->fee, 10);
  EXPECT_EQ(room->tokens_to_win, 2);
  EXPECT_TRUE(server.Reconcile().ok);
}

TEST_F(PrivateRoomFlow, HostLeavingTheWaitScreenGivesEveryStakeBack) {
  App& host = Phone("9811100011", "Hana Bee");
  App& guest = Phone("9811100012", "Gus Cee");
  Table(host, {&host, &guest}, 3, "ZXC456");
  TypeCodeAndJoin(host, "ZXC456");
  TypeCodeAndJoin(guest, "ZXC456");
  EXPECT_EQ(Chips(host), 90);
  EXPECT_EQ(Chips(guest), 90);
  Menu(host).widgets().exitButton->Press();
  ASSERT_TRUE(world.RunUntil([&] { return Chips(host) == 100 && Chips(guest) == 100; }, 10));
  world.RunFor(1);
  EXPECT_FALSE(Menu(host).widgets().waitCanvas->visible_in_tree());
  EXPECT_FALSE(Menu(guest).widgets().waitCanvas->visible_in_tree());
  EXPECT_TRUE(store->Read("pvt/rooms/tblZXC456").is_null());
  EXPECT_TRUE(store->Read("pvt/rc/ZXC456").is_null());
  EXPECT_TRUE(server.Reconcile().ok);
}

TEST_F(PrivateRoomFlow, TwoPhonesMeetThroughAChatRoomOfferAndPlayTheTable) {
  App& a = Phone("9811100021", "Asha Bee");
  App& b = Phone("9811100022", "Bala Cee");
  const std::string info =
      R"({"id":"0_100","gameId":"0","minFee":10,"maxFee":50,"gap":20,"pageSize":20,"chatRef":"chat/0_100/m"})";
  for (App* p : {&a, &b}) {
    Rooms(*p).ShowChatRoom("0_100");
    auto& view = *p->engine().FindController<chat::ChatViewScript>();
    world.RunFor(0.5);
    view.SetupUIWithResponse(info);
    world.RunFor(0.5);
    const auto& w = view.widgets();
    ASSERT_TRUE(w.chatCanvas->visible_in_tree());
    EXPECT_EQ(w.amountDropdown->options(), (std::vector<std::string>{"₹10", "₹30", "₹50"}));
    EXPECT_EQ(w.amountDropdown->value(), 2);
    EXPECT_EQ(w.modeDropdown->value(), 1);
    EXPECT_EQ(p->State<chat::NotificationFilter>().openedMaxVal, 50) << "the open room's offers are not notified";
    w.amountDropdown->SetValue(0);
    w.goButton->Press();
    world.RunFor(0.3);
  }
  auto& va = *a.engine().FindController<chat::ChatViewScript>();
  ASSERT_TRUE(world.RunUntil([&] { return va.widgets().matchFoundView->visible_in_tree(); }, 5));
  EXPECT_EQ(va.widgets().amountLabel->text, "10,2g");
  EXPECT_EQ(va.widgets().gameStartTimerText->text, "Game starts in 3...");
  EXPECT_EQ(va.currentMatchObj.pn1, "ASHA BEE");
  // the match-found view counts 3 to 0 and joins a second after 0
  world.RunFor(3.2);
  EXPECT_EQ(va.widgets().gameStartTimerText->text, "Game starts in 0...");
  EXPECT_EQ(Chips(a), 100);
  ASSERT_TRUE(world.RunUntil([&] {
    return a.engine().CurrentScene() == kLudoScene && b.engine().CurrentScene() == kLudoScene;
  }, 10));
  for (App* p : {&a, &b}) {
    auto& c = match::Context(*p);
    EXPECT_FALSE(c.isPublicGame);
    EXPECT_EQ(c.tokenReqToWin, 2);
    EXPECT_EQ(c.gameEntryFee, 10);
    EXPECT_EQ(Chips(*p), 90);
    EXPECT_FALSE(p->State<LobbyShared>().joinInProgressS);
  }
  EXPECT_EQ(match::Context(a).gameRoomId, match::Context(b).gameRoomId);
  EXPECT_TRUE(server.Reconcile().ok);
}

}  // namespace
}  // namespace kv::lobby
