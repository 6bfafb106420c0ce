// The lobby's start sequence and configuration, and public matchmaking: the counter, the
// room of a group, the seating transaction and its age test, the seat timer, the refund of
// a lone player and the hand-over to the match screen.
#include <gtest/gtest.h>

#include "lobby_world.h"
#include "support/fixed_session.h"
#include "match/match_context.h"

namespace kv::lobby {
namespace {

using testing::LobbyWorld;

TEST(MainMenuConfig, KeysDefaultsAndMenuGate) {
  LobbyWorld w;
  App& a = w.AddPhone("9800000001", "Asha Rao");
  auto& m = w.Lobby(a);
  auto& ctx = match::Context(a);
  EXPECT_EQ(ctx.constWait, 23) << "turnT 20 gives 23 s";
  EXPECT_EQ(m.waitTimeSeconds.load(), 10);
  EXPECT_FALSE(ctx.shouldWaitForPlayers);
  EXPECT_EQ(ctx.tokenReqToWin, 4);
  EXPECT_EQ(a.engine().frame_rate(), 60);
  EXPECT_EQ(a.engine().sleep_timeout(), Engine::kNeverSleep);
  const auto& ui = m.widgets();
  EXPECT_EQ(ui.amountDropdown_2p->options(), (std::vector<std::string>{"10 chips", "20 chips"}));
  EXPECT_EQ(m.betAmount_2P, 20) << "the second stake is selected";
  // The win label is the stake times the seats: 20 x 2 here and 10 x 4 for four players, both 40.
  EXPECT_EQ(ui.winAmountLabel_2->text, "\u20b9 40");
  EXPECT_EQ(m.betAmount_4P, 10) << "a single stake is selected";
  EXPECT_EQ(ui.winAmountLabel_4->text, "\u20b9 40");
  // Selecting recalculates stake and label at once; no frame runs before the checks.
  ui.amountDropdown_2p->Select(0);
  EXPECT_EQ(m.betAmount_2P, 10);
  EXPECT_EQ(ui.winAmountLabel_2->text, "\u20b9 20");
  EXPECT_TRUE(ui.menuScrollView->visible());
  EXPECT_FALSE(ui.ludoDisplayView->visible());
  EXPECT_FALSE(ui.loadingView->visible());
  EXPECT_EQ(ui.displayName->text, "HELLO, ASHA RAO");
  EXPECT_EQ(ui.userIDLabel->text, "+919800000001");
  EXPECT_EQ(services::PushMessaging::Of(a).token_requests(), 1);
  // The request was made during the start, but storing the token takes a few more frames.
  w.world().RunFor(0.3);
  EXPECT_EQ(w.Read("cash_users/" + w.Uid(a) + "/p_t"), services::PushMessaging::Of(a).token());
  // The 100 chips from AddPhone are the deposit. No winnings were stored, and a missing amount
  // shows as 0.
  EXPECT_EQ(ui.depositText->text, "100");
  EXPECT_EQ(ui.balanceText->text, "\u20b90");

  // A listed number stays on the display view and never asks for a push token.
  App& t = w.AddPhone("9899999999", "Tester");
  EXPECT_FALSE(w.Lobby(t).widgets().menuScrollView->visible());
  EXPECT_TRUE(w.Lobby(t).widgets().ludoDisplayView->visible());
  // A hidden loading view tells that the start has finished, so the hidden menu is a decision and
  // not a pending answer.
  EXPECT_FALSE(w.Lobby(t).widgets().loadingView->visible());
  EXPECT_EQ(services::PushMessaging::Of(t).token_requests(), 0);
}

TEST(MainMenuConfig, DefaultsWhenNothingIsConfigured) {
  // An explicit empty object is needed, because leaving the argument out would bring in
  // Defaults().
  LobbyWorld w(nlohmann::json::object());
  App& a = w.AddPhone("9800000001", "Asha");
  auto& m = w.Lobby(a);
  EXPECT_EQ(match::Context(a).constWait, 25);
  EXPECT_EQ(m.waitTimeSeconds.load(), 30);
  EXPECT_TRUE(match::Context(a).shouldWaitForPlayers);
  // Without stakes there is nothing to select, and the two-player bet stays at 0.
  EXPECT_TRUE(m.widgets().amountDropdown_2p->options().empty());
  EXPECT_EQ(m.betAmount_2P, 0);
  EXPECT_TRUE(m.widgets().menuScrollView->visible()) << "no t_nos list (an empty list is not stored): nobody listed";
  EXPECT_EQ(a.State<LobbyShared>().updateFromStore, 0);
}

// waitTime and turnT are whole seconds, as a JSON number in any form or as decimal text;
// anything else (fractions, numbers beyond any range, booleans) keeps the defaults.
TEST(MainMenuConfig, SecondsAreReadAsWholeNumbersInEitherForm) {
  struct Case {
    nlohmann::json value;
    int waitTimeSeconds;  // default 30
    int constWait;        // default 25 (turnT + 3 when read)
  };
  // The same value goes to both keys: 12 gives a wait of 12 and a turn of 12 + 3 = 15, a rejected
  // value gives 30 and 25. 0 and 3600 are whole numbers and still rejected, so there is a range to
  // keep as well. 1e300 must be tested before conversion, since casting it to an integer type is
  // undefined in C++.
  const Case cases[] = {
      {12, 12, 15},          {12.0, 12, 15},         {"12", 12, 15},        {uint64_t{12}, 12, 15},
      {12.5, 30, 25},        {1e300, 30, 25},        {-1e300, 30, 25},      {true, 30, 25},
      {"12 s", 30, 25},      {0, 30, 25},            {3600, 30, 25},
  };
  for (const Case& c : cases) {
    auto conf = LobbyWorld::Defaults();
    conf["waitTime"] = c.value;
    conf["turnT"] = c.value;
    // Each case gets a world of its own, as the lobby reads these values when it starts.
    LobbyWorld w(conf);
    App& a = w.AddPhone("9800000001", "Asha");
    EXPECT_EQ(w.Lobby(a).waitTimeSeconds.load(), c.waitTimeSeconds) << c.value.dump();
    EXPECT_EQ(match::Context(a).constWait, c.constWait) << c.value.dump();
  }
}

// Variant 0 makes the reads fail, variant 1 stores plain text where a list belongs. Both must keep
// the menu hidden, unlike a missing list, which shows it.
TEST(MainMenuConfig, UnreadableOrMalformedTesterListKeepsTheMenuHidden) {
  for (int variant = 0; variant < 2; ++variant) {
    auto conf = LobbyWorld::Defaults();
    if (variant == 1) conf["conf/t_nos"] = "+919800000001";
    LobbyWorld w(conf);
    App& a = w.AddPhone("9800000001", "Asha");
    if (variant == 0) {
      // Start the lobby again with the configuration reads failing.
      db::Faults f;
      f.fail_next = 1000;
      // The faults are set after AddPhone, whose first lobby start needs working reads; the scene
      // switch then repeats the start with the faults in place.
      a.Get<db::Database>().SetFaults(f);
      a.engine().SwitchSceneNow(kMainMenuScene);
      w.world().RunFor(0.3);
    }
    EXPECT_FALSE(w.Lobby(a).widgets().menuScrollView->visible()) << variant;
    EXPECT_TRUE(w.Lobby(a).widgets().ludoDisplayView->visible()) << variant;
  }
}

TEST(MainMenuConfig, UpdatePromptAndStoreFlag) {
  auto conf = LobbyWorld::Defaults();
  conf["conf/upgradeInfo_play"] = {{"dep_below", "40"}, {"force_below", "40"}, {"url", "https://store/u"}, {"upd_frm_str", "1"}};
  LobbyWorld w(conf);
  App& a = w.AddPhone("9800000001", "Asha");
  auto& m = w.Lobby(a);
  // With both limits at 40 the prompt appears without its Later button; with both at 0, further
  // down, there is no prompt.
  EXPECT_TRUE(m.widgets().upgradeView->visible());
  EXPECT_FALSE(m.widgets().upgradeLaterButton->node().visible());
  EXPECT_EQ(a.State<LobbyShared>().updateFromStore, 1);
  // Back from a match the whole start runs again; without upd_frm_str the flag stays.
  w.Write("conf/upgradeInfo_play", {{"dep_below", "0"}, {"force_below", "0"}, {"url", ""}});
  a.engine().SwitchSceneNow(kMainMenuScene);
  w.world().RunFor(0.3);
  EXPECT_FALSE(w.Lobby(a).widgets().upgradeView->visible());
  // The flag lives in the App's LobbyShared state and not in the lobby's controller, so it
  // outlasts the scene switch.
  EXPECT_EQ(a.State<LobbyShared>().updateFromStore, 1);
  // One request for each of the two lobby starts.
  EXPECT_EQ(services::PushMessaging::Of(a).token_requests(), 2);
}

// Every continuation holds the lobby's life: reads answered after the lobby ended apply
// nothing, and a search cut short by leaving the lobby writes nothing more.
TEST(MainMenuLifetime, AnswersAfterTheLobbyEndedAreDropped) {
  LobbyWorld w;
  App& a = w.AddPhone("9800000001", "Asha");
  ASSERT_EQ(match::Context(a).constWait, 23);
  // Written after the first lobby has read 20, so an answer applied by mistake would show as 50 +
  // 3 = 53 instead of 23.
  w.Write("turnT", 50);
  w.Write("conf/upgradeInfo_play", {{"dep_below", "99"}, {"force_below", "0"}, {"url", "https://store/u"}, {"upd_frm_str", "1"}});
  a.engine().SwitchSceneNow(kMainMenuScene);  // a new lobby issues its reads ...
  a.engine().SwitchSceneNow(kLudoScene);      // ... and ends before any answer arrives
  // No world time passed between the two switches; the answers come in during this run, when their
  // lobby is already gone.
  w.world().RunFor(0.5);
  EXPECT_EQ(a.engine().CurrentScene(), kLudoScene);
  EXPECT_EQ(match::Context(a).constWait, 23) << "turnT read by the ended lobby is not applied";
  EXPECT_EQ(a.State<LobbyShared>().updateFromStore, 0);

  // Paid, counter raised, then the player leaves: no room and no wait-list entry follow.
  App& b = w.AddPhone("9800000002", "Bilal");
  w.Play(b, 2, 10);
  // The transaction id marks the payment as answered. Leaving at this moment falls between raising
  // the counter and creating the room.
  ASSERT_TRUE(w.world().RunUntil([&] { return !match::Context(b).walletTxnID.empty(); }, 5));
  b.engine().SwitchSceneNow(kLudoScene);
  w.world().RunFor(2);
  // 8 is the first value of a pair, so this player would have created the room and its wait-list
  // entry. That makes the two empty reads below meaningful.
  EXPECT_EQ(w.Read("cash_pb/two/10/match/ctr"), 8) << "the counter transaction was under way";
  EXPECT_TRUE(w.Read("cash_pb/two/10/wList").is_null());
  EXPECT_TRUE(w.Read("cash_pb/two/10/room").is_null());
}

TEST(Matchmaking, CounterStepTable) {
  struct Case {
    nlohmann::json in;
    std::optional<nlohmann::json> out;
  };
  // No value means the step is refused; a null input is different and gives null back as a valid
  // result. The row with aux shows that a second numeric member is raised and wrapped in the same
  // way. Text, negative numbers, a bare number and 1e300 are refused, while 7.0 counts as whole.
  const std::vector<Case> cases = {
      {nullptr, nlohmann::json(nullptr)},
      {{{"ctr", 7}}, nlohmann::json{{"ctr", 8}}},
      {{{"ctr", 99995}}, nlohmann::json{{"ctr", 0}}},
      {{{"ctr", 3}, {"aux", 99995}}, nlohmann::json{{"ctr", 4}, {"aux", 0}}},
      {{{"ctr", 7.0}}, nlohmann::json{{"ctr", 8}}},
      {{{"ctr", "7"}}, std::nullopt},
      {{{"ctr", -1}}, std::nullopt},
      {nlohmann::json(5), std::nullopt},
      {{{"ctr", INT64_MAX}}, nlohmann::json{{"ctr", 35576}}},  // (2^63 - 1 + 1) mod 99996, no overflow
      {{{"ctr", 1e300}}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = MainMenuScript::RaiseCounter(c.in);
    ASSERT_EQ(got.has_value(), c.out.has_value()) << c.in.dump();
    if (got) {
      EXPECT_EQ(*got, *c.out) << c.in.dump();
    }
  }
  // 99996 is 4 x 24999, so the wrap from 99995 to 0 falls between two groups for both two and four
  // seats. Another modulus could cut a group short at the wrap.
  EXPECT_EQ(kCounterModulus % 4, 0);
  auto room = MainMenuScript::NewGameRoom("abc", 4);
  // A new room has neither players nor a creation time; in a real search both are present once the
  // first player is seated.
  EXPECT_EQ(room, (nlohmann::json{{"gameRoomId", "abc"}, {"maxPlayerCount", 4}, {"game_play", 0}, {"game_started", false}}));
}

// The first player draws 8, and 8 mod 2 = 0 opens a group: create the room and list its id under
// wList/8. The second draws 9, belongs to the group that began at 8 and finds the room through
// that entry.
TEST(Matchmaking, TwoPlayerCounterSevenCreatesTheRoomAndNineStartsTheMatch) {
  LobbyWorld w;
  App& a = w.AddPhone("9800000001", "Asha Rao");
  App& b = w.AddPhone("9800000002", "Bilal Khan");
  w.Play(a, 2, 10);
  // A watched room path is used throughout these tests as the sign that a phone has its seat and
  // is waiting for others.
  ASSERT_TRUE(w.world().RunUntil([&] { return !w.Lobby(a).watchedRoomPath().empty(); }, 5));
  w.world().RunFor(0.2);
  EXPECT_EQ(w.Read("cash_pb/two/10/match/ctr"), 8);
  const std::string rid = w.Read("cash_pb/two/10/wList/8").get<std::string>();
  EXPECT_EQ(rid.size(), 32u);
  EXPECT_EQ(rid.find_first_not_of("0123456789abcdef"), std::string::npos);
  auto room = w.Read("cash_pb/two/10/room/" + rid);
  EXPECT_EQ(room["gameRoomId"], rid);
  EXPECT_EQ(room["maxPlayerCount"], 2);
  EXPECT_EQ(room["game_play"], 0);
  EXPECT_EQ(room["game_started"], false);
  EXPECT_TRUE(room["createdAt"].is_number());
  ASSERT_EQ(room["players"].size(), 1u);
  // The room record holds the first word of the display name, and the seat label shows it in
  // capitals: Asha Rao, Asha, ASHA.
  EXPECT_EQ(room["players"][0]["userName"], "Asha");
  EXPECT_EQ(room["players"][0]["userId"], w.Uid(a));
  EXPECT_EQ(room["players"][0]["assignedColor"], "RED");
  EXPECT_TRUE(w.Lobby(a).widgets().waitCanvas->visible());
  EXPECT_EQ(w.Lobby(a).widgets().waitStatusText->text, "Looking for players. Please wait...");
  EXPECT_EQ(w.Lobby(a).widgets().winAmountLabel->text, "-");
  EXPECT_EQ(w.Lobby(a).widgets().seatNames[0]->text, "ASHA");
  EXPECT_EQ(w.Read("cash_users/" + w.Uid(a) + "/d_b"), 90);
  const std::string tidA = match::Context(a).walletTxnID;
  // The payment's transaction is marked with the room id, which ties the stake to the room it was
  // paid for.
  EXPECT_EQ(w.Read("wa_txn/" + tidA + "/gm_id"), rid);

  w.Play(b, 2, 10);
  // Five seconds is less than the ten of the seat timer, so it is the full room that starts the
  // match here. Each phone has to notice that for itself, hence the wait for both.
  ASSERT_TRUE(w.world().RunUntil([&] {
    return a.engine().CurrentScene() == kLudoScene && b.engine().CurrentScene() == kLudoScene;
  }, 5));
  EXPECT_EQ(w.Read("cash_pb/two/10/match/ctr"), 9);
  EXPECT_EQ(w.Read("cash_pb/two/10/room/" + rid + "/game_started"), true);
  EXPECT_EQ(w.Read("cash_pb/two/10/room/" + rid + "/players").size(), 2u);
  // Both phones must end up with the same picture of the table: seats in order of joining, the
  // first RED and the second GREEN. Their own seat, checked after the loop, is where they differ.
  for (App* p : {&a, &b}) {
    auto& c = match::Context(*p);
    EXPECT_EQ(c.gameRoomId, rid);
    EXPECT_EQ(c.publicGamePath, "cash_pb/two/10/room");
    EXPECT_TRUE(c.isPublicGame);
    EXPECT_EQ(c.howManyPlayers, 2);
    EXPECT_EQ(c.gameEntryFee, 10);
    EXPECT_EQ(c.redPlayerInfo.userId, w.Uid(a));
    EXPECT_EQ(c.redPlayerInfo.assignedColor, "RED");
    EXPECT_EQ(c.greenPlayerInfo.userId, w.Uid(b));
    EXPECT_EQ(c.greenPlayerInfo.assignedColor, "GREEN");
    EXPECT_EQ(c.RoomNodePath(), "cash_pb/two/10/room/" + rid);
    EXPECT_EQ(w.Events(*p, "two_public_game_start"), 1);
  }
  EXPECT_EQ(match::Context(a).myPlayerInfo.assignedColor, "RED");
  EXPECT_EQ(match::Context(b).myPlayerInfo.assignedColor, "GREEN");
  EXPECT_EQ(w.Read("wa_txn/" + match::Context(b).walletTxnID + "/gm_id"), rid);
}

TEST(Matchmaking, CounterAt99995WrapsToZeroTheFirstOfAGroup) {
  LobbyWorld w;
  App& a = w.AddPhone("9800000001", "Asha");
  // The four-seat counter starts at 99995, and 99995 + 1 wraps to 0. As 0 mod 4 = 0, this player
  // opens a group and lists the room under wList/0.
  w.Play(a, 4, 10);
  ASSERT_TRUE(w.world().RunUntil([&] { return !w.Lobby(a).watchedRoomPath().empty(); }, 5));
  EXPECT_EQ(w.Read("cash_pb/four/10/match/ctr"), 0);
  ASSERT_TRUE(w.Read("cash_pb/four/10/wList/0").is_string());
  EXPECT_EQ(w.Read("cash_pb/four/10/room/" + w.Read("cash_pb/four/10/wList/0").get<std::string>() + "/maxPlayerCount"), 4);
}

TEST(Matchmaking, RoomOlderThanTheSeatTimerLessOneSecondIsSkipped) {
  struct Case {
    int64_t ageMs;
    bool joined;
    nlohmann::json createdAt = nullptr;  // set: this creation time instead of now - ageMs
  };
  // waitTime 10: the limit is 9 s. A creation time out of any clock's range counts as too old.
  for (const Case& c : {Case{8500, true}, Case{9500, false}, Case{0, false, INT64_MIN}, Case{0, false, 1e300}}) {
    LobbyWorld w;
    App& a = w.AddPhone("9800000001", "Asha");
    // Taken before the four writes below, each of which runs the world for 0.05 s. The room is
    // therefore about 0.2 s older than ageMs at the tap: 8.7 s in the first case, which leaves
    // little time for payment and lookup before the limit.
    const int64_t now = w.world().NowMs();
    // With the counter at 8 the player draws 9, the second seat of the group whose room is listed
    // under wList/8.
    w.Write("cash_pb/two/10/match/ctr", 8);
    w.Write("cash_pb/two/10/wList/8", "oldroom");
    w.Write("cash_pb/two/10/room/oldroom",
            {{"gameRoomId", "oldroom"}, {"maxPlayerCount", 2}, {"game_play", 0}, {"game_started", false},
             {"createdAt", c.createdAt.is_null() ? nlohmann::json(now - c.ageMs) : c.createdAt},
             {"players", {{{"userName", "X"}, {"userImageUrl", ""}, {"assignedColor", "RED"}, {"userId", "x"}}}}});
    w.Write("cash_pb/two/10/match/ctr", 8);
    w.Play(a, 2, 10);
    if (c.joined) {
      ASSERT_TRUE(w.world().RunUntil([&] { return a.engine().CurrentScene() == kLudoScene; }, 5)) << c.ageMs;
      EXPECT_EQ(match::Context(a).gameRoomId, "oldroom");
      // The stored player X holds RED, so the newcomer takes the second seat and its colour.
      EXPECT_EQ(match::Context(a).myPlayerInfo.assignedColor, "GREEN");
    } else {
      ASSERT_TRUE(w.world().RunUntil([&] { return !w.Lobby(a).watchedRoomPath().empty(); }, 5)) << c.ageMs;
      EXPECT_EQ(w.Lobby(a).retriesStarted(), 1);
      // The search drew 9, found the room too old and drew again. 10 opens the next pair, so this
      // player creates a room instead of looking for one.
      EXPECT_EQ(w.Read("cash_pb/two/10/match/ctr"), 10) << "a new counter value for the same stake";
      EXPECT_NE(match::Context(a).gameRoomId, "oldroom");
      // Skipping a room must leave no record behind in it.
      EXPECT_EQ(w.Read("cash_pb/two/10/room/oldroom/players").size(), 1u);
      // Payments have negative amounts, and each comparison adds 1 or 0; refunds would not be
      // counted.
      int paid = 0;
      for (auto& r : w.requests()) paid += r.a < 0;
      EXPECT_EQ(paid, 1) << "the retry pays nothing again";
    }
  }
}

TEST(Matchmaking, FourSeatTimerEndingWithThreeSeatedStartsAThreeSeatMatch) {
  LobbyWorld w;
  std::vector<App*> apps = {&w.AddPhone("9800000001", "Asha"), &w.AddPhone("9800000002", "Bilal"),
                            &w.AddPhone("9800000003", "Chitra")};
  // Play does not run the world, so the three taps come with no time between them. The counter
  // wraps to 0 and goes on to 1 and 2, which puts all three in the group of wList/0.
  for (App* p : apps) w.Play(*p, 4, 10);
  ASSERT_TRUE(w.world().RunUntil([&] {
    for (App* p : apps)
      if (w.Lobby(*p).watchedRoomPath().empty()) return false;
    return true;
  }, 5));
  EXPECT_EQ(apps[0]->engine().CurrentScene(), kMainMenuScene);
  // Eight seconds is short of the ten-second timer, so three of four seats must not start a match
  // yet. The wait below allows four more, which covers the timer's end.
  w.world().RunFor(8);
  EXPECT_EQ(apps[0]->engine().CurrentScene(), kMainMenuScene) << "the seat timer still runs";
  ASSERT_TRUE(w.world().RunUntil([&] {
    for (App* p : apps)
      if (p->engine().CurrentScene() != kLudoScene) return false;
    return true;
  }, 4));
  const char* colours[3] = {"RED", "GREEN", "YELLOW"};
  // Seats follow the order of the taps. The match takes its size from the players seated, 3, and
  // not from the room's maximum of 4, and the blue seat stays empty.
  for (size_t i = 0; i < apps.size(); ++i) {
    auto& c = match::Context(*apps[i]);
    EXPECT_EQ(c.howManyPlayers, 3);
    EXPECT_EQ(c.myPlayerInfo.assignedColor, colours[i]);
    EXPECT_EQ(c.yellowPlayerInfo.userId, w.Uid(*apps[2]));
    EXPECT_TRUE(c.bluePlayerInfo.userId.empty());
    auto ev = services::Analytics::Of(*apps[i]).Last("four_public_game_start");
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->param, "playerCount");
    EXPECT_EQ(ev->value, 3);
  }
}

TEST(Matchmaking, LonePlayerGetsTheStakeBackAndTheRetryView) {
  LobbyWorld w;
  App& a = w.AddPhone("9800000001", "Asha");
  w.Play(a, 2, 10);
  ASSERT_TRUE(w.world().RunUntil([&] { return !w.Lobby(a).watchedRoomPath().empty(); }, 5));
  // Room id and payment id are kept now, to compare with the state after the timer has ended.
  const std::string rid = match::Context(a).gameRoomId;
  const std::string paid = match::Context(a).walletTxnID;
  // The timer runs ten seconds from seating, so twelve are enough for it to lapse and bring up the
  // view.
  ASSERT_TRUE(w.world().RunUntil([&] { return w.Lobby(a).widgets().retryView->visible(); }, 12));
  ASSERT_EQ(w.requests().size(), 2u);
  EXPECT_EQ(w.requests()[0].a, -10);
  EXPECT_EQ(w.requests()[1].a, 10);
  // The refund request names the transaction of the payment it gives back. The balance goes 100,
  // 90, 100.
  EXPECT_EQ(w.requests()[1].tid, paid);
  EXPECT_EQ(w.Read("cash_users/" + w.Uid(a) + "/d_b"), 100);
  auto ev = services::Analytics::Of(a).Last("public_game_timerLapse");
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->param, "player_count");
  EXPECT_EQ(ev->value, 1);
  // The phone lets go of the room when it gives up, so that a later change there does not draw it
  // into a match.
  EXPECT_TRUE(w.Lobby(a).watchedRoomPath().empty());
  EXPECT_EQ(w.Read("cash_pb/two/10/room/" + rid + "/players").size(), 1u) << "the lone record stays";
  EXPECT_EQ(w.Read("cash_pb/two/10/room/" + rid + "/game_started"), false);
  w.Lobby(a).widgets().retryButton->Press();
  EXPECT_FALSE(w.Lobby(a).widgets().retryView->visible());
  EXPECT_FALSE(w.Lobby(a).widgets().waitCanvas->visible());
  EXPECT_EQ(w.Events(a, "timer_lapse_retry"), 1);

  // A later player skips that room by its age and opens a group of its own.
  App& b = w.AddPhone("9800000002", "Bilal");
  w.Play(b, 2, 10);
  ASSERT_TRUE(w.world().RunUntil([&] { return !w.Lobby(b).watchedRoomPath().empty(); }, 5));
  EXPECT_NE(match::Context(b).gameRoomId, rid);
  // The second player draws 9 and is led to the first one's room, by now older than the
  // nine-second limit. The single retry draws 10 and opens a new pair.
  EXPECT_EQ(w.Lobby(b).retriesStarted(), 1);
}

TEST(Matchmaking, OwnRecordIsNeverSeatedTwice) {
  LobbyWorld w;
  App& a = w.AddPhone("9800000001", "Asha");
  w.Play(a, 2, 10);
  ASSERT_TRUE(w.world().RunUntil([&] { return !w.Lobby(a).watchedRoomPath().empty(); }, 5));
  const std::string rid = match::Context(a).gameRoomId;
  // Enters the room a second time directly, as a repeated call would. The seating step has to
  // recognise the user id already in the list: a second record would fill the two seats and start
  // a match with one person.
  w.Lobby(a).EnterPublicGameRoomWithId(rid, "cash_pb/two/10/room");
  w.world().RunFor(0.5);
  auto players = w.Read("cash_pb/two/10/room/" + rid + "/players");
  ASSERT_EQ(players.size(), 1u);
  EXPECT_EQ(players[0]["userId"], w.Uid(a));
  EXPECT_EQ(w.Read("cash_pb/two/10/room/" + rid + "/game_started"), false);
  // Finding oneself in the room is not a reason to look for another.
  EXPECT_EQ(w.Lobby(a).retriesStarted(), 0);
}

TEST(Matchmaking, NotEnoughChipsAndOneSearchAtATime) {
  LobbyWorld w;
  App& poor = w.AddPhone("9800000001", "Asha", 5);
  w.Play(poor, 2, 10);
  // The phone compares its own balance of 5 with the stake of 10 before asking the server, so the
  // toast is there without running the world.
  EXPECT_EQ(w.Toasts(poor).back(), "Insufficient Chips Balance");
  // Run on anyway, to show that no request follows later.
  w.world().RunFor(0.5);
  EXPECT_TRUE(w.requests().empty());
  EXPECT_EQ(w.Read("cash_pb/two/10/match/ctr"), 7) << "nothing written to the pool";

  App& a = w.AddPhone("9800000002", "Bilal");
  w.Play(a, 2, 10);
  w.Play(a, 2, 10);  // a second tap while the first is paid
  w.world().RunFor(1);
  // The second tap pays nothing, raises no counter and logs no event, since a search is already
  // active.
  EXPECT_EQ(w.requests().size(), 1u);
  EXPECT_EQ(w.Read("cash_pb/two/10/match/ctr"), 8);
  EXPECT_EQ(w.Events(a, "two_public_game_request"), 1);

  // The server refuses the payment: toast, nothing in the pool.
  App& c = w.AddPhone("9800000003", "Chitra", 100);
  w.Write("cash_users/" + w.Uid(c) + "/d_b", 5);  // the balance changed on the server meanwhile
  w.Lobby(c).widgets();
  auto* wal = wallet::KvUserBalanceUtility::Instance(c);
  // Set after the write, because Write runs the world and the wallet may take over the 5 in that
  // time. The phone's own check then passes, and the refusal has to come from the server: 5 - 10
  // is below zero.
  wal->depositBalance = 100;  // the shown balance is stale
  w.Play(c, 2, 10);
  ASSERT_TRUE(w.world().RunUntil([&] { return !w.Toasts(c).empty(); }, 5));
  EXPECT_EQ(w.Toasts(c).back(), "Insufficient Chips Balance");
  // 8 is the value Bilal's search left; a refused payment must not use up a place in a group.
  EXPECT_EQ(w.Read("cash_pb/two/10/match/ctr"), 8);
}

}  // namespace
}  // namespace kv::lobby

namespace kv::lobby {
namespace {

using testing::LobbyWorld;

// Goes through the guards in the order they apply: while the bank account is not fetched nothing
// opens, once it is known to be missing its form opens, and with an account the balance decides.
// The wallet's fields are set directly, and each call is checked without running a frame.
TEST(MainMenuViews, WithdrawAndConvertGuards) {
  LobbyWorld w;
  App& a = w.AddPhone("9800000001", "Asha");
  auto& m = w.Lobby(a);
  auto* wal = wallet::KvUserBalanceUtility::Instance(a);
  ASSERT_NE(wal, nullptr);
  const auto& ui = m.widgets();
  wal->isUserFundAccountFetched = false;
  m.WithdrawBalance();
  EXPECT_FALSE(ui.bankDetailsView->visible());
  EXPECT_FALSE(ui.withdrawMoneyView->visible());
  wal->isUserFundAccountFetched = true;
  wal->userFundAccount.reset();
  m.WithdrawBalance();
  EXPECT_TRUE(ui.bankDetailsView->visible());
  wal->userFundAccount = wallet::RzpFundAccount{"fa_1", "c_1", {"a@upi"}};
  wal->winBalance = 49;
  m.WithdrawBalance();
  EXPECT_EQ(w.Toasts(a).back(), "Minimum withdrawable balance is Rs.50. You can convert to chips instead");
  EXPECT_FALSE(ui.withdrawMoneyView->visible());
  // The minimum is inclusive: 49 was refused above and 50 opens the view.
  wal->winBalance = 50;
  m.WithdrawBalance();
  EXPECT_TRUE(ui.withdrawMoneyView->visible());
  // Closed by hand, otherwise the next check would see the view left open by the call before.
  ui.withdrawMoneyView->SetVisible(false);
  // winBalance is still 50, so it is the refBalance of 10 that is found too small here.
  wal->refBalance = 10;
  m.WithdrawRefBalance();
  EXPECT_FALSE(ui.withdrawMoneyView->visible());
  wal->winBalance = 0;
  m.ConvertBalance();
  EXPECT_EQ(w.Toasts(a).back(), "Low balance");
  wal->refBalance = 0;
  // The toasts are counted because an equal text from the call before would make a comparison of
  // the last one meaningless.
  size_t toasts = w.Toasts(a).size();
  m.ConvertRefBalance();
  EXPECT_EQ(w.Toasts(a).size(), toasts + 1);
  // Converting has no minimum of 50: 5 is enough, and it uses the same view as withdrawing.
  wal->refBalance = 5;
  m.ConvertRefBalance();
  EXPECT_TRUE(ui.withdrawMoneyView->visible());
  // Labels follow the wallet.
  wal->winBalance = 7;
  wal->refBalance = 3;
  wal->totalEarnings = 12;
  // The labels are refreshed by the frame loop, so one step has to pass after the fields change.
  w.world().Step(0.05);
  EXPECT_EQ(ui.balanceText->text, "\u20b97");
  EXPECT_EQ(ui.refBalanceLabel->text, "\u20b9 3");
  EXPECT_EQ(ui.totalEarningLabel->text, "\u20b9 12");
  m.quit();
  // The engine counts exit requests, so the test can go on after quit.
  EXPECT_EQ(a.engine().ExitRequests(), 1) << "quit ends the app";
}

TEST(MainMenuViews, FrameLoopFlagsRootedDeviceAndRetryInvite) {
  LobbyWorld w;
  App& a = w.AddPhone("9800000001", "Asha");
  auto& m = w.Lobby(a);
  // The next frame takes the flag, shows the view and clears the flag. Left set, it would open the
  // view again on the frame after the player closed it.
  match::Context(a).showGameLeftReasonMessage = true;
  w.world().Step(0.05);
  EXPECT_FALSE(match::Context(a).showGameLeftReasonMessage);
  EXPECT_TRUE(m.widgets().gameLeftInfoView->visible());
  m.HideGameLeftInfoView();
  EXPECT_FALSE(m.widgets().gameLeftInfoView->visible());

  m.SetRootStatus(true);
  // Several frames pass in 0.2 s, yet the report must appear once in the log.
  w.world().RunFor(0.2);
  EXPECT_TRUE(match::Context(a).isRooted);
  auto log = host::NativePluginManager::Instance(a).host()->NativeLog();
  EXPECT_EQ(std::count(log.begin(), log.end(), "rooted device reported"), 1);
  EXPECT_GE(host::NativePluginManager::Instance(a).host()->RootChecks(), 1);

  m.telegramRegistrationBotLink = "https://t.me/kavrel_bot?start=";
  // The retry view is opened by hand, so the invite button can be tested without waiting for a
  // seat timer to lapse.
  m.widgets().retryView->SetVisible(true);
  m.widgets().inviteFriendsButton->Press();
  EXPECT_FALSE(m.widgets().retryView->visible());
  EXPECT_EQ(w.Events(a, "timer_lapse_invite_friends"), 1);
  ASSERT_FALSE(a.engine().BrowserUrls().empty());
  EXPECT_EQ(a.engine().BrowserUrls().back(), "https://t.me/kavrel_bot?start=9800000001")
      << "the registration link carries the number without +91";
  // The ten characters are escaped for the link (the sign-in service takes only digits,
  // so the session here reports a number of its own).
  auto odd = std::make_shared<support::FixedSession>(a.Find<UserSession>()->Uid());
  // After +91 the ten characters are 98000#0+01. Unescaped, # would begin the fragment and cut off
  // the rest, and + can be read as a space, so they become %23 and %2B.
  odd->phone = "+9198000#0+01";
  // The session is replaced while the lobby is open, so the button has to read the number when
  // pressed and not keep the one from the start.
  a.Provide<UserSession>(odd);
  m.widgets().retryView->SetVisible(true);
  m.widgets().inviteFriendsButton->Press();
  EXPECT_EQ(a.engine().BrowserUrls().back(), "https://t.me/kavrel_bot?start=98000%230%2B01");
}

}  // namespace
}  // namespace kv::lobby

namespace kv::lobby {
namespace {

using testing::LobbyWorld;

TEST(Matchmaking, SearchEndsWithoutARoomIdOrRoom) {
  // No wait-list entry for the group: ten reads, then the search ends; no timer, and the
  // stake is asked back at once. A wait-list entry naming a room that does not exist ends
  // it as well.
  for (int variant = 0; variant < 2; ++variant) {
    LobbyWorld w;
    App& a = w.AddPhone("9800000001", "Asha");
    // The player draws 9, the second of a pair, and depends on wList/8 for the room. Variant 0
    // leaves that entry out; variant 1 lets it name a room that is not there.
    w.Write("cash_pb/two/10/match/ctr", 8);
    if (variant == 1) w.Write("cash_pb/two/10/wList/8", "gone");
    w.Play(a, 2, 10);
    ASSERT_TRUE(w.world().RunUntil([&] { return w.Lobby(a).searchesEnded() == 1; }, 10)) << variant;
    // Runs past the ten seconds of a seat timer. One still going would show the retry view and
    // might ask for the stake again.
    w.world().RunFor(12);
    auto& m = w.Lobby(a);
    EXPECT_FALSE(m.shouldAnimateTimerImage.load());
    EXPECT_TRUE(m.widgets().waitCanvas->visible()) << "the wait screen stays";
    EXPECT_FALSE(m.widgets().retryView->visible());
    // One payment and one refund; a third request would mean the stake was given back twice.
    ASSERT_EQ(w.requests().size(), 2u) << "the stake is asked back";
    EXPECT_EQ(w.requests()[1].a, 10);
    EXPECT_EQ(w.requests()[1].tid, match::Context(a).walletTxnID);
    EXPECT_EQ(w.Read("cash_users/" + w.Uid(a) + "/d_b"), 100);
    EXPECT_EQ(w.Read("cash_pb/two/10/match/ctr"), 9) << "no new counter value";
    // Trying to sit down in a missing room must not create it.
    EXPECT_TRUE(w.Read("cash_pb/two/10/room/gone").is_null());
    // The player can close the wait screen and play again.
    m.widgets().exitButton->Press();
    EXPECT_FALSE(m.widgets().waitCanvas->visible());
    // The exit button also ends the active search; while one is active, further taps on play are
    // ignored.
    EXPECT_FALSE(m.searchActive());
  }
}

}  // namespace
}  // namespace kv::lobby
