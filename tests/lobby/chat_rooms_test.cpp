// The lobby's room-code lookup and its information views, and a lobby chat room as its
// players see it: stakes and token counts offered, messages and their cells, the colours
// of other players, the offer countdown and the match-found view's hand-over.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "chat/chat_view_script.h"
#include "chat/game_chat_cell.h"
#include "lobby/private_room_script.h"
#include "match/match_context.h"
#include "lobby_world.h"

namespace kv::lobby {
namespace {

using nlohmann::json;
using testing::LobbyWorld;

PrivateRoomScript& Rooms(App& app) { return *app.engine().FindController<PrivateRoomScript>(); }
chat::ChatViewScript& Chat(App& app) { return *app.engine().FindController<chat::ChatViewScript>(); }

TEST(RoomCodeLookup, EachRecordOpensItsViewOrSaysWhy) {
  LobbyWorld lw;
  App& a = lw.AddPhone("9800000001", "Asha Bee");
  const std::string me = lw.Uid(a);
  lw.Write("pvt/rc/LUDO01", {{"p", {"x", me}}, {"gc", 0}, {"a", 25}, {"gm_id", "r1"}});
  lw.Write("pvt/rc/FLAP01", {{"p", {me}}, {"gc", 1}, {"a", 15}, {"gm_id", "r2"}});
  lw.Write("pvt/rc/GAME02", {{"p", {me}}, {"gc", 2}, {"a", 15}, {"gm_id", "r3"}});
  lw.Write("pvt/rc/NOGC00", {{"p", {me}}, {"a", 15}, {"gm_id", "r4"}});
  lw.Write("pvt/rc/OTHERS", {{"p", {"x", "y"}}, {"gc", 0}, {"a", 15}, {"gm_id", "r5"}});
  lw.Write("pvt/rc/NOLIST", {{"gc", 0}, {"a", 15}, {"gm_id", "r6"}});
  struct Case {
    const char* code;
    const char* toast;  // "" none
    bool ludoView, flappyView;
  };
  const Case cases[] = {
      {"LUDO01", "", true, false},
      {"FLAP01", "", false, true},
      {"GAME02", "", false, false},
      {"NOGC00", "Game not supported in this version. Please update your app to play this game.", false, false},
      {"OTHERS", "You are not authorized to play on this table", false, false},
      {"NOLIST", "", false, false},
      {"NONE00", "Invalid Code", false, false},
      {"SHORT", "Invalid Code", false, false},
  };
  auto& r = Rooms(a);
  for (const Case& c : cases) {
    r.HideTableInfoView();
    const size_t toasts = lw.Toasts(a).size();
    r.widgets().roomCodeTextField->SetText(c.code);
    r.widgets().searchButton->Press();
    lw.world().RunFor(0.5);
    EXPECT_EQ(r.widgets().tableInfoView->visible_in_tree(), c.ludoView) << c.code;
    EXPECT_EQ(r.widgets().flappyTableInfoView->visible_in_tree(), c.flappyView) << c.code;
    if (*c.toast) {
      ASSERT_EQ(lw.Toasts(a).size(), toasts + 1) << c.code;
      EXPECT_EQ(lw.Toasts(a).back(), c.toast) << c.code;
    } else {
      EXPECT_EQ(lw.Toasts(a).size(), toasts) << c.code;
    }
    EXPECT_EQ(r.currentRoomCode, c.code);
  }
  // The Ludo record without g: four tokens to win; the Flappy view shows its stake.
  r.widgets().roomCodeTextField->SetText("LUDO01");
  r.widgets().searchButton->Press();
  lw.world().RunFor(0.5);
  EXPECT_EQ(r.widgets().amountInfoLabel->text, "₹25");
  EXPECT_EQ(r.widgets().gameModeLabel->text, "4g");
  EXPECT_EQ(match::Context(a).tokenReqToWin, 4);
  EXPECT_EQ(r.recdGameId, "r1");
  r.widgets().roomCodeTextField->SetText("FLAP01");
  r.widgets().searchButton->Press();
  lw.world().RunFor(0.5);
  EXPECT_EQ(r.widgets().flappyAmountInfoLabel->text, "₹15");
  EXPECT_EQ(r.recdGameId, "r2");
}

json Offer(const std::string& uid, const std::string& name, int64_t ts, int64_t amount = 10, int64_t mode = 2) {
  return {{"timestamp", ts}, {"amount", amount}, {"gameMode", mode}, {"type", 0}, {"uid1", uid}, {"userName", name},
          {"mob", "+9198****0000"}};
}
json Admin(const std::string& u1, const std::string& u2, int64_t ts) {
  return {{"timestamp", ts}, {"amount", 10},  {"gameMode", 2},      {"type", 2},   {"uid1", u1},
          {"uid2", u2},      {"pn1", "P ONE"}, {"pn2", "P TWO"}, {"gameRoomId", "t1"}, {"gameCode", 0}};
}

TEST(ChatRoom, OptionsCellsColoursAndTheMatchFoundHandOver) {
  LobbyWorld lw;
  App& a = lw.AddPhone("9800000011", "Asha Bee");
  const std::string me = lw.Uid(a);
  // Already in the room before it opens: an admin message naming this user.
  lw.Write("chat/0_100/m/k000", Admin(me, "x", 1000));
  auto& view = Chat(a);
  std::vector<chat::ChatObject> joined;
  // The room's information as the server functions answer it (their HTTP front has tests of its own).
  view.joinGameAction = [&](const chat::ChatObject& o) { joined.push_back(o); };
  view.SetupUIWithResponse(
      R"({"id":"0_100","gameId":"0","minFee":10,"maxFee":50,"gap":20,"pageSize":20,"chatRef":"chat/0_100/m"})");
  lw.world().RunFor(0.5);
  const auto& w = view.widgets();
  ASSERT_TRUE(w.chatCanvas->visible_in_tree());
  EXPECT_EQ(w.amountDropdown->options(), (std::vector<std::string>{"₹10", "₹30", "₹50"}));
  EXPECT_EQ(w.amountDropdown->value(), 2);
  EXPECT_EQ(w.modeDropdown->options(), (std::vector<std::string>{"1G", "2G", "3G", "4G"}));
  EXPECT_EQ(w.modeDropdown->value(), 1);
  ASSERT_EQ(view.allChatMessages.size(), 1u);
  EXPECT_FALSE(w.matchFoundView->visible_in_tree()) << "a match message already there starts nothing";

  // Ten other players, one twice with the same timestamp, one without a name.
  for (int i = 0; i < 10; ++i)
    lw.Write("chat/0_100/m/k" + std::to_string(100 + i), Offer("o" + std::to_string(i), i == 9 ? "" : "OTHER", 2000 + i));
  lw.Write("chat/0_100/m/k200", Offer("o3", "OTHER", 2003));
  lw.world().RunFor(0.5);
  ASSERT_EQ(view.allChatMessages.size(), 11u) << "the repeated timestamp is not shown";
  EXPECT_EQ(view.userColorMap["o0"], 0);
  EXPECT_EQ(view.userColorMap["o7"], 7);
  EXPECT_EQ(view.userColorMap["o8"], 0);
  EXPECT_EQ(view.userColorMap["o9"], view.userColorMap["o1"]) << "the tenth gets the second's colour";
  const auto& last = *view.allChatCells.back();
  EXPECT_EQ(last.userInitialsLabel->text, "A");
  EXPECT_EQ(last.gameTextLabel->text, "₹10, 2G");

  // A match of two other players is listed and starts nothing.
  lw.Write("chat/0_100/m/k300", Admin("o1", "o2", 3000));
  lw.world().RunFor(0.5);
  EXPECT_EQ(view.allChatMessages.size(), 12u);
  EXPECT_FALSE(w.matchFoundView->visible_in_tree());

  // The own offer: its countdown runs from reqExpTime; the match found ends it.
  w.amountDropdown->SetValue(0);
  w.goButton->Press();
  lw.world().RunFor(0.1);
  EXPECT_TRUE(w.timerView->visible_in_tree());
  EXPECT_EQ(w.timerText->text, "Looking for a match. \nPlease wait for 30s...");
  lw.world().RunFor(2.0);
  EXPECT_EQ(w.timerText->text, "Looking for a match. \nPlease wait for 28s...");
  lw.Write("chat/0_100/m/k400", Admin("o5", me, 4000));
  lw.world().RunFor(0.1);
  ASSERT_TRUE(w.matchFoundView->visible_in_tree());
  EXPECT_FALSE(w.timerView->visible_in_tree());
  EXPECT_EQ(w.amountLabel->text, "10,2g");
  EXPECT_EQ(w.gameStartTimerText->text, "Game starts in 3...");
  lw.world().RunFor(3.2);
  EXPECT_EQ(w.gameStartTimerText->text, "Game starts in 0...");
  EXPECT_TRUE(joined.empty());
  lw.world().RunFor(1.0);
  EXPECT_FALSE(w.matchFoundView->visible_in_tree());
  ASSERT_EQ(joined.size(), 1u);
  EXPECT_EQ(joined[0].gameRoomId, "t1");
}

TEST(ChatRoom, ButtonsTitlesPeerChatAndTheChipsGuard) {
  LobbyWorld lw;
  App& a = lw.AddPhone("9800000021", "Asha Bee", 5);
  auto& r = Rooms(a);
  auto& view = Chat(a);
  for (Button* b : r.widgets().chatRoomButtons) {
    b->Press();
    const std::string tag = b->node().tag();
    const std::string parent = tag.substr(tag.find('_') + 1);
    const char* want = parent == "10" ? "LITE CLUB" : parent == "100" ? "DAILY CLUB" : "PRO CLUB";
    EXPECT_EQ(view.widgets().titleText->text, want) << tag;
  }
  // This world has no HTTP front: the last room asked for answers with an error, in real time.
  const std::string error = "Something went wrong. Please try again later.";
  auto answered = [&] {
    auto t = lw.Toasts(a);
    return std::find(t.begin(), t.end(), error) != t.end();
  };
  for (int i = 0; i < 5000 && !answered(); ++i) {
    lw.world().Step(0.01);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(answered());
  std::vector<chat::P2PChatInfoObj> chats;
  view.chatAction = [&](const chat::P2PChatInfoObj& c) { chats.push_back(c); };
  view.SetupUIWithResponse(
      R"({"id":"0_10","gameId":"0","minFee":10,"maxFee":50,"gap":10,"pageSize":20,"chatRef":"chat/0_10/m"})");
  lw.Write("chat/0_10/m/k1", Offer("o1", "OTTO", 100));
  lw.world().RunFor(0.5);
  ASSERT_EQ(view.allChatCells.size(), 1u);
  // Another player's offer: its chat button opens a person-to-person chat with that player.
  view.allChatCells[0]->chatButton->Press();
  ASSERT_EQ(chats.size(), 1u);
  EXPECT_EQ(chats[0].uid, "o1");
  EXPECT_EQ(chats[0].n, "OTTO");
  EXPECT_EQ(chats[0].m, "+9198****0000");
  // An offer above the chips held is not posted.
  const size_t toasts = lw.Toasts(a).size();
  view.widgets().amountDropdown->SetValue(0);
  view.widgets().goButton->Press();
  lw.world().RunFor(0.5);
  ASSERT_EQ(lw.Toasts(a).size(), toasts + 1);
  EXPECT_EQ(lw.Toasts(a).back(), "Low Chips Balance");
  EXPECT_EQ(view.allChatMessages.size(), 1u);
  EXPECT_EQ(lw.Read("chat/0_10/m").size(), 1u);
}

}  // namespace
}  // namespace kv::lobby
