// The lobby's chats with the real server functions and their access rules: the
// notification reference asked over real HTTP with the sign-in token and the banner fed
// from it (offers of the open room left out), a chat-room offer opening a person-to-person
// chat whose receiver sees the unread badge and reads it from the chat list, and the
// admin's list of latest support chats, for the support team only.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "chat/chat_view_script.h"
#include "chat/cs_chat_script.h"
#include "chat/notification_message_script.h"
#include "chat/p2p_chat_list_script.h"
#include "lobby/lobby_extras_script.h"
#include "lobby_world.h"
#include "lobby/referral_script.h"
#include "match/flow/sound_manager_script.h"
#include "platform/http/server.h"
#include "platform/schema.h"
#include "server/peer_chats.h"
#include "server/server_functions.h"

namespace kv::lobby::testing {
namespace {

using Json = nlohmann::json;
namespace sch = kv::schema;

template <class T>
T& Find(App& app) {
  auto* c = app.engine().FindController<T>();
  if (!c) throw std::runtime_error("controller missing on " + app.Name());
  return *c;
}

class LobbyChats : public ::testing::Test {
 protected:
  void SetUp() override {
    server.Attach(lw.world(), lw.store());
    server.Start();
    lw.world().RunFor(0.3);
    // The server functions' GetNotificationReference, checking the caller's sign-in token.
    http = std::make_unique<http::HttpServer>(http::ServerOptions{}, http::Synchronous([this](const http::Request& r) {
      http::Response resp;
      if (r.path != "/GetNotificationReference") {
        resp.status = 404;
        return resp;
      }
      server::HttpAnswer a = server::AnswerNotificationReference(
          *server.peer_chats(), [this](const std::string& t) { return lw.authService()->VerifyToken(t); },
          r.Header("authorization"), r.body);
      resp.status = a.status;
      resp.body = a.body;
      return resp;
    }));
    ASSERT_TRUE(http->Start());
  }
  void TearDown() override { http->Stop(); }

  App& Phone(const std::string& ten, const std::string& name) {
    return lw.AddPhone(ten, name, 100, {{"server_base", http->BaseUrl()}});
  }
  // Steps the World with real time passing (the HTTP server's sockets take real time).
  bool RunRealUntil(const std::function<bool()>& pred, double real_seconds = 10) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(real_seconds);
    while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      lw.world().Step(0.05);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  void Offer(App& from, const std::string& room, int amount, const std::string& name) {
    from.Get<db::Database>().Ref(sch::ChatMessagesPath(room)).Push().SetValue(
        {{"timestamp", db::ServerTimestamp()}, {"amount", amount}, {"gameMode", 2}, {"type", 0},
         {"uid1", lw.Uid(from)}, {"userName", name}, {"mob", "+9198****0002"}});
    lw.world().RunFor(0.6);
  }
  void Say(App& app, const std::string& text) {
    auto& w = Find<chat::CSChatScript>(app).widgets();
    w.chatTextField->SetText(text);
    w.chatTextField->Submit();
    lw.world().RunFor(0.3);
  }
  std::vector<std::string> Texts(App& app) {
    std::vector<std::string> out;
    for (const auto& c : Find<chat::CSChatScript>(app).allChatCells) out.push_back(c->gameTextLabel->text);
    return out;
  }
  bool Logged(App& app, const std::string& part) {
    for (const auto& line : app.engine().LogLines())
      if (line.find(part) != std::string::npos) return true;
    return false;
  }

  LobbyWorld lw;
  server::ServerFunctions server;
  std::unique_ptr<http::HttpServer> http;
};

TEST_F(LobbyChats, TheReferenceAskedWithTheSignInTokenFeedsTheBannerWithOffersOfOtherRooms) {
  App& asha = Phone("9800000101", "Asha");
  App& ravi = Phone("9800000102", "Ravi");
  auto& extras = Find<LobbyExtrasScript>(asha);
  ASSERT_TRUE(RunRealUntil([&] { return !extras.notificationPath().empty(); }));
  EXPECT_EQ(extras.notificationPath(), sch::NotificationPath(lw.Uid(asha)));
  ASSERT_TRUE(RunRealUntil([&] { return !Find<LobbyExtrasScript>(ravi).notificationPath().empty(); }));

  auto& banner = Find<chat::NotificationMessageScript>(asha);
  const auto& w = banner.widgets();
  using Sounds = match::flow::SoundManagerScript;
  SoundSource* notif = Sounds::Get(asha, Sounds::Source::NewNotif);
  ASSERT_NE(notif, nullptr);
  Offer(ravi, "0_10", 50, "RAVI");
  ASSERT_EQ(extras.notificationsReceived(), 1);
  EXPECT_EQ(notif->play_count(), 1);
  EXPECT_EQ(w.liteNewMessageLabel->text, "RAVI : Rs.50, 2g");
  EXPECT_EQ(w.overlayHeadingText->text, "LITE CLUB");
  EXPECT_EQ(w.liteNewMessageLabel->color, chat::HexColor::getColorWithHex("2ECFB5"));
  EXPECT_EQ(Find<LobbyExtrasScript>(ravi).notificationsReceived(), 0) << "no copy of one's own offer";

  // With the room of stakes 10 to 50 open, its offers are not notified; another club's are.
  auto& room = Find<chat::ChatViewScript>(asha);
  room.SetupUIWithResponse(
      R"({"id":"0_10","gameId":"0","minFee":10,"maxFee":50,"gap":10,"pageSize":20,"chatRef":"chat/0_10/m"})");
  lw.world().RunFor(0.3);
  SoundSource* message = Sounds::Get(asha, Sounds::Source::Message);
  Offer(ravi, "0_10", 30, "RAVI");
  EXPECT_EQ(extras.notificationsReceived(), 2) << "the copy arrives";
  EXPECT_EQ(banner.currentMessage.amount, 50) << "but is not shown";
  EXPECT_EQ(notif->play_count(), 1);
  EXPECT_EQ(message->play_count(), 1) << "the open room's new message sounds";
  Offer(ravi, "0_100", 500, "RAVI");
  EXPECT_EQ(w.dailyNewMessageLabel->text, "RAVI : Rs.500, 2g");
  EXPECT_EQ(w.overlayHeadingText->text, "DAILY CLUB");
  EXPECT_EQ(w.liteNewMessageLabel->text, "RAVI : Rs.50, 2g") << "each club keeps its last offer";
}

TEST_F(LobbyChats, AnOfferCellOpensAChatWhoseReceiverSeesTheBadgeAndReadsItFromTheList) {
  App& asha = Phone("9800000201", "Asha");
  App& ravi = Phone("9800000202", "Ravi");
  auto& room = Find<chat::ChatViewScript>(asha);
  room.SetupUIWithResponse(
      R"({"id":"0_10","gameId":"0","minFee":10,"maxFee":50,"gap":10,"pageSize":20,"chatRef":"chat/0_10/m"})");
  lw.world().RunFor(0.3);
  Offer(ravi, "0_10", 20, "RAVI");
  ASSERT_EQ(room.allChatCells.size(), 1u);

  // Ravi's offer cell opens the chat screen on a chat with Ravi.
  room.allChatCells[0]->chatButton->Press();
  lw.world().RunFor(0.3);
  auto& menu = lw.Lobby(asha);
  auto& chatA = Find<chat::CSChatScript>(asha);
  EXPECT_TRUE(menu.widgets().csCanvas->visible());
  ASSERT_TRUE(chatA.chatInfoObj);
  EXPECT_EQ(chatA.chatInfoObj->uid, lw.Uid(ravi));
  EXPECT_EQ(chatA.widgets().titleText->text, "RAVI");

  Say(asha, "table at 20?");
  lw.world().RunFor(chat::CSChatScript::kChatCreatedWait + 1);
  EXPECT_EQ(Texts(asha), std::vector<std::string>{"table at 20?"});

  // Ravi's badge counts the message; his list shows the chat and opening it clears the badge.
  Label* badge = Find<LobbyExtrasScript>(ravi).widgets().messageNotificationCount;
  EXPECT_TRUE(badge->node().visible());
  EXPECT_EQ(badge->text, "1");
  Find<LobbyExtrasScript>(ravi).widgets().peerChatListButton->Press();
  lw.world().RunFor(0.5);
  EXPECT_FALSE(badge->node().visible());
  auto& list = Find<chat::P2PChatListScript>(ravi);
  ASSERT_EQ(list.allChatCells.size(), 1u);
  EXPECT_EQ(list.allChatCells[0]->userNameLabel->text, "ASHA");
  list.allChatCells[0]->startChatButton->Press();
  lw.world().RunFor(0.5);
  EXPECT_TRUE(lw.Lobby(ravi).widgets().csCanvas->visible());
  EXPECT_EQ(Texts(ravi), std::vector<std::string>{"table at 20?"});
  Find<chat::CSChatScript>(ravi).widgets().backButton->Press();
  lw.world().RunFor(0.3);
  EXPECT_FALSE(lw.Lobby(ravi).widgets().csCanvas->visible()) << "closing the chat closes its panel";
}

TEST_F(LobbyChats, TheSupportTeamListsTheLatestSupportChatsAndAnswersOneAndNoOneElseCan) {
  App& uma = Phone("9800000301", "Uma");
  App& vik = Phone("9800000302", "Vik");
  for (auto [app, text] : {std::pair{&uma, "my deposit is missing"}, std::pair{&vik, "how do I withdraw?"}}) {
    Find<LobbyExtrasScript>(*app).widgets().supportChatButton->Press();
    lw.world().RunFor(0.3);
    Say(*app, text);
  }
  lw.world().RunFor(0.5);

  App& admin = Phone("9800000303", "Team");
  App& pretender = Phone("9800000304", "Mallory");
  lw.Write(sch::Join(sch::kAdmins, lw.Uid(admin)), true);
  for (App* a : {&admin, &pretender}) {
    a->State<LobbyShared>().isadmin = 1;  // admin mode, tested when a lobby starts
    a->engine().SwitchSceneNow(kMainMenuScene);
  }
  lw.world().RunFor(1.0);

  auto& team = Find<LobbyExtrasScript>(admin);
  ASSERT_EQ(team.allrefs.size(), 2u);
  EXPECT_EQ(team.allrefs[0].mo, lw.Uid(vik)) << "newest first";
  EXPECT_EQ(team.allrefs[1].n, "UMA");
  const auto& rw = Find<ReferralScript>(admin).widgets();
  EXPECT_TRUE(rw.myReferralsCanvas->visible());
  ASSERT_EQ(team.adminChatCells.size(), 2u);
  EXPECT_EQ(team.adminChatCells[1].mobilenumber->text, lw.Uid(uma)) << "the id, unmasked";

  // The second row's button, named by its index, opens Uma's thread; the answer is the team's.
  Button* open = team.adminChatCells[1].node->Find("1")->Get<Button>();
  open->Press();
  lw.world().RunFor(0.5);
  EXPECT_EQ(Texts(admin), std::vector<std::string>{"my deposit is missing"});
  Say(admin, "looking into it");
  lw.world().RunFor(0.5);
  Json thread = lw.Read(sch::SupportThreadPath(lw.Uid(uma)));
  ASSERT_EQ(thread.size(), 2u);
  bool answered = false;
  for (const auto& [k, m] : thread.items())
    answered |= m.value("customText", "") == "looking into it" && m.value("type", -1) == 2;
  EXPECT_TRUE(answered);

  // Admin mode on a phone outside the team: the list is refused and nothing is shown.
  auto& other = Find<LobbyExtrasScript>(pretender);
  EXPECT_TRUE(other.allrefs.empty());
  EXPECT_TRUE(other.adminChatCells.empty());
  EXPECT_TRUE(Logged(pretender, "support chat list: not readable"));
}

}  // namespace
}  // namespace kv::lobby::testing
