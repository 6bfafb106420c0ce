// Two phones meet at a table by its room code, through the lobby screens and the real
// server functions: the code's information view, the stake taken once by the entry
// request, the private wait screen's header, the host's start and the match context;
// a host leaving before the start closes the table and every stake goes back.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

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
#include "platform/services/services.h"
#include "server/http_front.h"
#include "server/private_rooms.h"
#include "server/rooms.h"
#include "server/server_functions.h"
#include "sim/phone_bot.h"

namespace kv::lobby {
namespace {

// Runs complete phones and the server functions in one simulated World over one shared store, with
// the HTTP front beside them on real sockets. SetUp starts the server and then the front, whose
// address Phone passes to each app; Phone returns once its bot has signed in, holds 100 chips and
// has stopped tapping. Table creates a table on the server's side, and TypeCodeAndJoin then seats
// a phone through its own widgets. Balances and room keys are read from the store rather than from
// the screens, and many tests end by reconciling the server's ledger.
class PrivateRoomFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    server.Attach(world, store);
    server.Start();
    world.RunFor(0.3);
    // The front shares the auth service that Phone installs in the apps, so a token from a phone's
    // session is one it can check. It has to be listening before the first Phone call, which
    // builds the room-information URL from BaseUrl().
    front = std::make_unique<server::HttpFront>(auth.service);
    ASSERT_TRUE(front->Start());
  }
  // GoogleTest calls TearDown even after a fatal failure in SetUp; front is assigned before the
  // ASSERT there, so the pointer is set by then.
  void TearDown() override { front->Stop(); }
  // Static because the world member is initialised with it while the fixture is still being
  // constructed.
  static WorldOptions Options() {
    WorldOptions wo;
    wo.rethrow_controller_errors = true;
    wo.frame_dt = 0.1;
    wo.seed = 5;
    return wo;
  }
  // Adds a signed-in phone that rests in the lobby with 100 chips, so a stake of 10 shows up as 90
  // in the tests. The checks inside are EXPECT, not ASSERT: ASSERT returns without a value and
  // does not compile in a function that returns a reference.
  App& Phone(const std::string& number, const std::string& name) {
    App& app = world.AddApp(name, {{"chat_room_info_url", front->BaseUrl() + "/ChatRoomInfo"}});
    app::InstallPhone(app, *store, auth.service);
    app::StartPhone(app);
    sim::PhoneBotOptions o;
    o.number = number;
    o.name = name;
    o.maxSearches = 0;  // signs in and stays in the lobby
    o.stake = 10;
    o.readCode = [inbox = auth.inbox](const std::string& p) { return inbox->LastCode(p); };
    // Held by unique_ptr so that the address handed to the World stays good when the vector grows
    // with the next phone.
    bots.push_back(std::make_unique<sim::PhoneBot>(app, o));
    world.AddSteppable(bots.back().get());
    // The session may not exist in the first frames, hence the Find test before SignedIn. The
    // credit below needs the uid, so it cannot come before this wait.
    EXPECT_TRUE(world.RunUntil([&] { return app.Find<UserSession>() && app.Find<UserSession>()->SignedIn(); }, 30));
    server.OperatorCredit(Uid(app), 100);
    // Stuck is the expected resting stage here, not an error: with no search allowed the bot has
    // nothing left to do. Waiting for it keeps the bot's taps from mixing with those of the test.
    EXPECT_TRUE(world.RunUntil([&, b = bots.back().get()] { return b->stage() == sim::PhoneBot::Stage::Stuck; }, 30));
    return app;
  }
  // Steps the World with real time passing (the HTTP front's sockets take real time).
  bool RunRealUntil(const std::function<bool()>& pred, double real_seconds = 10) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(real_seconds);
    // The condition is tested before the deadline, so one that already holds succeeds without a
    // step. Simulated time runs far ahead of real time: each pass adds 0.1 s for at least 1 ms of
    // sleep, so ten real seconds can cover up to 1000 simulated ones, and World timers may run out
    // during the wait.
    while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      world.Step(0.1);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  std::string Uid(App& app) { return app.Find<UserSession>()->Uid(); }
  // Rooms and Menu dereference what FindController returns, so call them while the phone is in the
  // lobby scene, where these controllers exist.
  PrivateRoomScript& Rooms(App& app) { return *app.engine().FindController<PrivateRoomScript>(); }
  MainMenuScript& Menu(App& app) { return *app.engine().FindController<MainMenuScript>(); }
  // Reads the stored balance, not the phone's copy of it. The conversion throws when the key is
  // missing, so the phone must have been credited first, as Phone does.
  int64_t Chips(App& app) { return store->Read("cash_users/" + Uid(app) + "/d_b").get<int64_t>(); }
  std::vector<std::string> Toasts(App& app) { return host::NativePluginManager::Instance(app).host()->Toasts(); }

  // Creates the table with the id "tbl" + code, so "QWE123" gives "tblQWE123". Nobody is seated by
  // this, the host included; each phone has to join by itself. The listed phones may outnumber the
  // seats, which is how a test gets an admitted player with no place left.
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
  // The expected labels are tied to the terms fixed in Table: stake 10 gives "₹10" and two tokens
  // to win give "2g". A failed ASSERT leaves this helper but not the calling test, which carries
  // on.
  void TypeCodeAndJoin(App& app, const std::string& code) {
    auto& r = Rooms(app);
    r.widgets().roomCodeTextField->SetText(code);
    r.widgets().searchButton->Press();
    ASSERT_TRUE(world.RunUntil([&] { return r.widgets().tableInfoView->visible_in_tree(); }, 5)) << code;
    EXPECT_EQ(r.widgets().amountInfoLabel->text, "₹10");
    EXPECT_EQ(r.widgets().gameModeLabel->text, "2g");
    r.widgets().joinButton->Press();
    // Tells that the join is through only if the wait screen was down before; a caller whose
    // screen may still be up has to check the seat in the store as well.
    ASSERT_TRUE(world.RunUntil([&] { return Menu(app).widgets().waitCanvas->visible_in_tree(); }, 5));
  }

  // Members are initialised in the order of declaration, and store and auth are both built from
  // world, so world has to stay first.
  World world{Options()};
  std::shared_ptr<db::EmbeddedStore> store = db::AttachStore(world);
  server::ServerFunctions server;
  auth::WorldAuth auth = auth::AttachAuth(world);
  std::vector<std::unique_ptr<sim::PhoneBot>> bots;
  std::unique_ptr<server::HttpFront> front;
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
  // One code is a character short, the other has full length but names no table; both give the
  // same toast and leave the information view closed.
  for (const Case& c : {Case{"QWE12", "Invalid Code"}, Case{"NOPE99", "Invalid Code"}}) {
    Rooms(guest).widgets().roomCodeTextField->SetText(c.code);
    Rooms(guest).widgets().searchButton->Press();
    world.RunFor(1);
    ASSERT_FALSE(Toasts(guest).empty()) << c.code;
    EXPECT_EQ(Toasts(guest).back(), c.toast) << c.code;
    EXPECT_FALSE(Rooms(guest).widgets().tableInfoView->visible_in_tree());
  }
  // The code is good, but this phone was left out of the table's list, so the refusal has its own
  // text and comes before the information view.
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
  // The guest's own screen is up already, but its seat still has to reach the host's phone through
  // the database before the start button appears.
  ASSERT_TRUE(world.RunUntil([&] { return hw.startButton->node().visible_in_tree(); }, 5));
  EXPECT_EQ(gw.waitStatusText->text, "Waiting for Hosta to start the game");
  EXPECT_FALSE(gw.startButton->node().visible_in_tree());
  // Two seats at a stake of 10 make 20.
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
  // The server takes up the started room a little later than the phones change scene. The
  // assignment inside the condition keeps the pointer for the checks that follow.
  ASSERT_TRUE(world.RunUntil([&] { return (room = server.rooms()->Find("pvt/rooms/tblQWE123")) != nullptr; }, 5));
  EXPECT_EQ(room->fee, 10);
  EXPECT_EQ(room->tokens_to_win, 2);
  EXPECT_TRUE(server.Reconcile().ok);
}

TEST_F(PrivateRoomFlow, HostLeavingTheWaitScreenGivesEveryStakeBack) {
  App& host = Phone("9811100011", "Hana Bee");
  App& guest = Phone("9811100012", "Gus Cee");
  // Three seats for two players: the table is still waiting for a third when the host leaves.
  Table(host, {&host, &guest}, 3, "ZXC456");
  TypeCodeAndJoin(host, "ZXC456");
  TypeCodeAndJoin(guest, "ZXC456");
  EXPECT_EQ(Chips(host), 90);
  EXPECT_EQ(Chips(guest), 90);
  Menu(host).widgets().exitButton->Press();
  // The guest presses nothing; its 10 chips come back because the host's leave closes the whole
  // table.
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
  for (App* p : {&a, &b}) {
    Rooms(*p).ShowChatRoom("0_10");  // the LITE CLUB: 10 to 50 in steps of 10, through the HTTP front
    auto& view = *p->engine().FindController<chat::ChatViewScript>();
    const auto& w = view.widgets();
    // Needs real time to pass, since the room's information comes over the front's socket;
    // RunUntil would only advance the simulated clock.
    ASSERT_TRUE(RunRealUntil([&] { return w.chatCanvas->visible_in_tree(); }));
    EXPECT_EQ(w.titleText->text, "LITE CLUB");
    EXPECT_EQ(w.amountDropdown->options(), (std::vector<std::string>{"₹10", "₹20", "₹30", "₹40", "₹50"}));
    // The view opens on the highest amount, index 4 being ₹50, and on index 1, 2G, for the mode.
    EXPECT_EQ(w.amountDropdown->value(), 4);
    EXPECT_EQ(w.modeDropdown->options(), (std::vector<std::string>{"1G", "2G", "3G", "4G"}));
    EXPECT_EQ(w.modeDropdown->value(), 1);
    EXPECT_EQ(p->State<chat::NotificationFilter>().openedMaxVal, 50) << "the open room's offers are not notified";
    // Both phones take ₹10 and leave the mode at 2G. The offers must agree to be matched, and the
    // pair shows later as "10,2g" and as two tokens to win.
    w.amountDropdown->SetValue(0);
    w.goButton->Press();
    world.RunFor(0.3);
  }
  auto& va = *a.engine().FindController<chat::ChatViewScript>();
  ASSERT_TRUE(world.RunUntil([&] { return va.widgets().matchFoundView->visible_in_tree(); }, 5));
  EXPECT_EQ(va.widgets().amountLabel->text, "10,2g");
  EXPECT_EQ(va.widgets().gameStartTimerText->text, "Game starts in 3...");
  // The first phone made its offer first and so is player one; its name appears here in capitals.
  EXPECT_EQ(va.currentMatchObj.pn1, "ASHA BEE");
  // the match-found view counts 3 to 0 and joins a second after 0
  world.RunFor(3.2);
  EXPECT_EQ(va.widgets().gameStartTimerText->text, "Game starts in 0...");
  // At 3.2 s the count shows 0 but the join, due a second later, has not been made, so no stake is
  // taken yet. The 90 is checked after the scene change.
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
  // The table comes from the matched offers and not from Table, so its id is not known beforehand;
  // the two phones are compared with each other.
  EXPECT_EQ(match::Context(a).gameRoomId, match::Context(b).gameRoomId);
  EXPECT_TRUE(server.Reconcile().ok);
}

TEST_F(PrivateRoomFlow, ChatRoomInfoAnswersOnlyTheSignedInCaller) {
  App& a = Phone("9811100031", "Ama Bee");
  std::string token = a.Find<UserSession>()->IdToken();
  // Hands the request straight to the front's handler, without a socket, so no World step or real
  // time is needed.
  auto ask = [&](const std::string& auth, const nlohmann::json& body) {
    http::Request r;
    r.method = "POST";
    r.path = r.target = "/ChatRoomInfo";
    if (!auth.empty()) r.headers["authorization"] = auth;
    r.body = body.dump();
    return front->Handle(r);
  };
  nlohmann::json own = {{"parentId", "1000"}, {"userid", Uid(a)}, {"gameId", "0"}, {"v", 40}};
  auto ok = ask("Bearer " + token, own);
  ASSERT_EQ(ok.status, 200);
  auto info = nlohmann::json::parse(ok.body);
  // The path joins the game id and the parent id: "0" and "1000" give 0_1000, the same form as the
  // "0_10" passed to ShowChatRoom.
  EXPECT_EQ(info["chatRef"], "chat/0_1000/m");
  EXPECT_EQ(info["minFee"], 500);
  struct Case {
    const char* what;
    std::string auth;
    nlohmann::json body;
    int status;
  };
  // Each copy differs from the accepted request in a single field, so the status can be put down
  // to that field.
  nlohmann::json other = own, unknown = own;
  other["userid"] = "someone-else";
  unknown["parentId"] = "7";
  for (const Case& c : {Case{"no token", "", own, 401}, Case{"a forged token", "Bearer x.y", own, 401},
                        Case{"another user's id", "Bearer " + token, other, 403},
                        Case{"no such club", "Bearer " + token, unknown, 400}}) {
    auto r = ask(c.auth, c.body);
    EXPECT_EQ(r.status, c.status) << c.what;
    // The phone's own parser must reject the refusal's body too, or an error reply would be taken
    // for a room.
    EXPECT_FALSE(chat::ChatRoomInfoResponse::FromJson(r.body)) << c.what;
  }
}

TEST_F(PrivateRoomFlow, CodeForAFullStartedOrGoneTableTakesNoStake) {
  App& host = Phone("9811100041", "Hira Bee");
  App& guest = Phone("9811100042", "Gita Cee");
  App& late = Phone("9811100043", "Lata Dee");
  // Three phones are listed for two seats: the late one passes the list check and fails for want
  // of a seat.
  Table(host, {&host, &guest, &late}, 2, "FUL111");
  TypeCodeAndJoin(host, "FUL111");
  TypeCodeAndJoin(guest, "FUL111");
  // Full: the information view is shown, the entry request is refused and nothing is taken.
  auto& r = Rooms(late);
  r.widgets().roomCodeTextField->SetText("FUL111");
  r.widgets().searchButton->Press();
  ASSERT_TRUE(world.RunUntil([&] { return r.widgets().tableInfoView->visible_in_tree(); }, 5));
  // Counted before the press, so that an older toast cannot satisfy the wait below.
  const size_t toasts = Toasts(late).size();
  r.widgets().joinButton->Press();
  ASSERT_TRUE(world.RunUntil([&] { return Toasts(late).size() > toasts; }, 10));
  EXPECT_EQ(Toasts(late).back(), "Insufficient Balance");
  EXPECT_FALSE(Menu(late).widgets().waitCanvas->visible_in_tree());
  EXPECT_EQ(Chips(late), 100);
  r.widgets().closeButton->Press();
  // Started: the host's start removed the code.
  Menu(host).widgets().startButton->Press();
  ASSERT_TRUE(world.RunUntil([&] { return host.engine().CurrentScene() == kLudoScene; }, 10));
  // Gone: a table closed by its host's leave takes its code with it.
  Table(late, {&late}, 2, "GON222");
  TypeCodeAndJoin(late, "GON222");
  Menu(late).widgets().exitButton->Press();
  ASSERT_TRUE(world.RunUntil([&] { return store->Read("pvt/rooms/tblGON222").is_null(); }, 10));
  world.RunFor(1);
  for (const char* code : {"FUL111", "GON222"}) {
    r.widgets().roomCodeTextField->SetText(code);
    const size_t before = Toasts(late).size();
    r.widgets().searchButton->Press();
    world.RunFor(1);
    // Both codes give the same text, so the last toast alone could be left over from the previous
    // round; the count proves that this search raised one.
    ASSERT_EQ(Toasts(late).size(), before + 1) << code;
    EXPECT_EQ(Toasts(late).back(), "Invalid Code") << code;
  }
  // The phone's stake at GON222 came back when it closed that table, and FUL111 took none.
  EXPECT_EQ(Chips(late), 100);
  EXPECT_TRUE(server.Reconcile().ok);
}

TEST_F(PrivateRoomFlow, BackKeyOnThePrivateWaitScreenConfirmsOrClosesAtOnce) {
  App& host = Phone("9811100051", "Hema Bee");
  Table(host, {&host}, 2, "BCK333");
  TypeCodeAndJoin(host, "BCK333");
  auto& m = Menu(host);
  ASSERT_TRUE(m.canShowMenu);
  host.engine().PressBack();
  world.RunFor(0.2);
  EXPECT_TRUE(m.widgets().confirmationView->visible_in_tree());
  Rooms(host).widgets().cancelButton->Press();
  // Checked without a World step: the cancel button hides the view within the press itself.
  EXPECT_FALSE(m.widgets().confirmationView->visible_in_tree());
  EXPECT_TRUE(m.widgets().waitCanvas->visible_in_tree());
  // A user kept from the menu has no confirmation: the wait screen closes at once.
  m.canShowMenu = false;
  host.engine().PressBack();
  world.RunFor(0.2);
  EXPECT_FALSE(m.widgets().confirmationView->visible_in_tree());
  EXPECT_FALSE(m.widgets().waitCanvas->visible_in_tree());
  // The confirmation's leave gives the seat and the stake back.
  m.canShowMenu = true;
  // Puts back the screen that the previous step closed, so the back key is pressed on the wait
  // screen again.
  m.widgets().waitCanvas->SetVisible(true);
  host.engine().PressBack();
  world.RunFor(0.2);
  ASSERT_TRUE(m.widgets().confirmationView->visible_in_tree());
  Rooms(host).widgets().leaveButton->Press();
  ASSERT_TRUE(world.RunUntil([&] { return Chips(host) == 100; }, 10));
  EXPECT_TRUE(server.Reconcile().ok);
}

TEST_F(PrivateRoomFlow, JoinRoomLinkQueriesOpenTheInvitationOnlyWhenComplete) {
  using Q = std::map<std::string, std::string>;
  struct Case {
    const char* link;
    Q query;
    bool opens;
  };
  // Extra question marks around the query are dropped. An empty value is kept in the map but does
  // not open the view; a part with two equals signs, such as host=A=B, is left out whole; of a
  // repeated key the last value counts, so roomid is r2 and not r0. The query is parsed whatever
  // the path, but only joinroom opens the invitation.
  const Case cases[] = {
      {"https://kavrel.example/app/joinroom?host=Asha&roomid=r1", Q{{"host", "Asha"}, {"roomid", "r1"}}, true},
      {"https://kavrel.example/app/joinroom??host=Asha&roomid=r1??", Q{{"host", "Asha"}, {"roomid", "r1"}}, true},
      {"https://kavrel.example/app/joinroom?host=Asha&roomid=", Q{{"host", "Asha"}, {"roomid", ""}}, false},
      {"https://kavrel.example/app/joinroom?host=A=B&roomid=r1", Q{{"roomid", "r1"}}, false},
      {"https://kavrel.example/app/joinroom?roomid=r0&host=Asha&roomid=r2", Q{{"host", "Asha"}, {"roomid", "r2"}}, true},
      {"https://kavrel.example/app/other?host=Asha&roomid=r1", Q{{"host", "Asha"}, {"roomid", "r1"}}, false},
      {"https://kavrel.example/app/joinroom", Q{}, false},
  };
  App& a = Phone("9811100061", "Ira Bee");
  auto& r = Rooms(a);
  for (const Case& c : cases) {
    EXPECT_EQ(PrivateRoomScript::LinkQuery(c.link), c.query) << c.link;
    // Closed before each link, or a view left open by one case would decide the next.
    r.widgets().inviteCodeReceivedView->SetVisible(false);
    services::DeepLinks::Of(a).Receive(c.link);
    EXPECT_EQ(r.widgets().inviteCodeReceivedView->visible_in_tree(), c.opens) << c.link;
  }
  r.declineInvite();
  EXPECT_FALSE(r.widgets().inviteCodeReceivedView->visible_in_tree());
  EXPECT_EQ(services::Analytics::Of(a).Count("decline_invite_tap"), 1);
}

TEST_F(PrivateRoomFlow, SharedInvitationLinkSeatsTheGuestAtTheTableWithItsStake) {
  App& host = Phone("9811100071", "Hari Bee");
  App& guest = Phone("9811100072", "Gopi Cee");
  Table(host, {&host, &guest}, 2, "INV444");
  TypeCodeAndJoin(host, "INV444");
  Rooms(host).shareCode();
  world.RunFor(0.5);
  const auto& shared = services::ShareSheet::Of(host).Requests();
  ASSERT_EQ(shared.size(), 1u);
  EXPECT_EQ(shared[0].target_app, "com.whatsapp");
  const std::string prefix = "Let's play Kavrel. Click the link to join my game ";
  // rfind with position 0 matches only at the start of the text, so this is a prefix test; the
  // cuts below rely on it.
  ASSERT_EQ(shared[0].text.rfind(prefix, 0), 0u) << shared[0].text;
  std::string shortLink = shared[0].text.substr(prefix.size(), shared[0].text.find(". Or use code :") - prefix.size());
  EXPECT_EQ(shared[0].text.substr(prefix.size() + shortLink.size()), ". Or use code :tblINV444");
  auto longLink = services::DeepLinks::Of(host).Resolve(shortLink);
  ASSERT_TRUE(longLink);
  // The link carries the first word of the host's name and the room id, not the typed code; the
  // guest therefore joins by id.
  EXPECT_EQ(*longLink, "https://kavrel.example/app/joinroom?host=Hari&roomid=tblINV444");
  EXPECT_EQ(services::Analytics::Of(host).Count("share_code_tap"), 1);

  services::DeepLinks::Of(guest).Receive(*longLink);
  auto& g = Rooms(guest);
  ASSERT_TRUE(g.widgets().inviteCodeReceivedView->visible_in_tree());
  EXPECT_EQ(g.widgets().inviteTextLabel->text, "Hari invited you to a private game");
  g.widgets().joinInviteButton->Press();
  ASSERT_TRUE(world.RunUntil([&] { return Menu(guest).widgets().waitCanvas->visible_in_tree(); }, 10));
  EXPECT_EQ(Menu(guest).widgets().waitStatusText->text, "Waiting for Hari to start the game");
  EXPECT_EQ(Chips(guest), 90);
  EXPECT_EQ(match::Context(guest).tokenReqToWin, 2);
  EXPECT_EQ(services::Analytics::Of(guest).Count("join_invite_tap"), 1);
  // A link to a room that is gone opens the view, and joining it tells so and takes nothing.
  services::DeepLinks::Of(guest).Receive("https://kavrel.example/app/joinroom?host=Hari&roomid=nosuchroom");
  // Taken after the link has been received, so the one extra toast belongs to the join.
  const size_t toasts = Toasts(guest).size();
  g.joinInvite();
  world.RunFor(1);
  ASSERT_EQ(Toasts(guest).size(), toasts + 1);
  EXPECT_EQ(Toasts(guest).back(), "Invalid Code");
  // Still 90: the stake of the first table, with nothing taken for the missing room.
  EXPECT_EQ(Chips(guest), 90);
  EXPECT_TRUE(server.Reconcile().ok);
}

TEST_F(PrivateRoomFlow, HostStartAloneIsRefusedButTheCodeIsRemoved) {
  App& host = Phone("9811100081", "Hemu Bee");
  Table(host, {&host}, 2, "STA555");
  TypeCodeAndJoin(host, "STA555");
  // Called directly, since the start button is hidden while the host sits alone.
  Rooms(host).startHostGame();
  world.RunFor(1);
  // Holds for a missing key as well as for false.
  EXPECT_NE(store->Read("pvt/rooms/tblSTA555/game_started"), nlohmann::json(true));
  EXPECT_TRUE(store->Read("pvt/rc/STA555").is_null());
  EXPECT_TRUE(Menu(host).widgets().waitCanvas->visible_in_tree());
  // The refused start leaves the host seated, so its stake stays held and no refund is expected.
  EXPECT_EQ(Chips(host), 90);
}

TEST_F(PrivateRoomFlow, ATableAfterAPublicSearchInTheSameRunPlaysInThePrivateRoom) {
  App& host = Phone("9811100091", "Hina Bee");
  App& guest = Phone("9811100092", "Guru Cee");
  // A public search alone first: the seat timer ends it with the stake back.
  auto& w = Menu(host).widgets();
  // The entry is found by its text, so the test does not depend on its position in the configured
  // list.
  for (size_t i = 0; i < w.amountDropdown_2p->options().size(); ++i)
    if (w.amountDropdown_2p->options()[i] == "10 chips") w.amountDropdown_2p->Select(static_cast<int>(i));
  w.twoPlayerButton->Press();
  ASSERT_TRUE(world.RunUntil([&] { return match::Context(host).isPublicGame && w.waitCanvas->visible_in_tree(); }, 10));
  ASSERT_TRUE(world.RunUntil([&] { return w.retryView->visible_in_tree(); }, 120));
  ASSERT_TRUE(world.RunUntil([&] { return Chips(host) == 100; }, 30));
  w.retryView->SetVisible(false);

  Table(host, {&host, &guest}, 2, "PUB666");
  TypeCodeAndJoin(host, "PUB666");
  // The public search's wait screen may still be up: the seat itself tells the join is done.
  ASSERT_TRUE(world.RunUntil([&] { return store->Read("pvt/rooms/tblPUB666/players").size() == 1; }, 10));
  TypeCodeAndJoin(guest, "PUB666");
  ASSERT_TRUE(world.RunUntil([&] { return w.startButton->node().visible_in_tree(); }, 5));
  w.startButton->Press();
  ASSERT_TRUE(world.RunUntil([&] {
    return host.engine().CurrentScene() == kLudoScene && guest.engine().CurrentScene() == kLudoScene;
  }, 10));
  // Lets the match scene run for a while before the context is read, so that anything left from
  // the public search has time to show.
  world.RunFor(2);
  for (App* a : {&host, &guest}) {
    EXPECT_FALSE(match::Context(*a).isPublicGame);
    EXPECT_EQ(match::Context(*a).gameRoomId, "tblPUB666");
  }
  EXPECT_EQ(Chips(host), 90);
  EXPECT_TRUE(server.Reconcile().ok);
}

}  // namespace
}  // namespace kv::lobby
