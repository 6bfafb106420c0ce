// The chat screen, the chat list and the notification banner on phones of a World with
// the server functions and their access rules: a person-to-person chat made by its first
// message and read by its receiver, the support chat with the support team, the unread
// marks, and which offers the banner shows.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "chat/cs_chat_script.h"
#include "chat/notification_message_script.h"
#include "chat/p2p_chat_list_script.h"
#include "platform/db/world_db.h"
#include "platform/engine/engine.h"
#include "platform/host/host_plugin.h"
#include "platform/schema.h"
#include "platform/world.h"
#include "server/peer_chats.h"
#include "server/server_functions.h"
#include "support/fixed_session.h"

namespace kv::chat {
namespace {

using Json = nlohmann::json;
namespace sch = kv::schema;

// One simulated phone with its session, database connection and the two screens under test. The
// chat's hooks read admin and endUser when called, so a test can change them after the phone is
// built.
struct ChatPhone {
  App* app = nullptr;
  std::shared_ptr<support::FixedSession> session;
  db::Database db{nullptr};
  CSChatScript* chat = nullptr;
  P2PChatListScript* list = nullptr;
  bool admin = false;
  std::string endUser;
  std::vector<P2PChatInfoObj> opened;  // what the list's rows asked to open
};

class PeerChatScreens : public ::testing::Test {
 protected:
  // The server is attached and started before any phone exists, and the world then runs briefly so
  // that it is up when the first phone connects.
  void SetUp() override {
    server.Attach(world, store);
    server.Start();
    world.RunFor(0.2);
  }

  // Builds a phone whose uid serves as app name, session user and database identity. The session
  // is provided and the database connected before the screens are created. The reference returned
  // stays valid for the whole test.
  ChatPhone& Phone(const std::string& uid, const std::string& name) {
    auto p = std::make_unique<ChatPhone>();
    p->app = &world.AddApp(uid);
    p->session = std::make_shared<support::FixedSession>(uid);
    p->session->name = name;
    p->app->Provide<UserSession>(p->session);
    p->db = db::ConnectApp(*p->app, *store);
    p->db.SetAuthUid(uid);
    Engine& e = p->app->engine();
    Node& root = e.Root().AddChild("MainCanvas");
    // The hooks keep this raw pointer. It survives the move into phones and any growth of that
    // vector, because the ChatPhone itself stays where it was allocated.
    ChatPhone* raw = p.get();
    CSChatHooks hooks{[raw] { return raw->admin; }, [raw] { return raw->endUser; }};
    p->chat = &e.AddController<CSChatScript>(root.AddChild("CSChatScript"), BuildCSChatWidgets(root), hooks);
    p->list = &e.AddController<P2PChatListScript>(root.AddChild("P2PChatListScript"), BuildP2PChatListWidgets(root));
    phones.push_back(std::move(p));
    world.RunFor(0.1);
    return *raw;
  }

  // Sends a text as a user would, through the input field, then advances simulated time by 0.2 s.
  // Where the chat must first be created, the test adds a longer wait.
  void Say(ChatPhone& p, const std::string& text) {
    p.chat->widgets().chatTextField->SetText(text);
    p.chat->widgets().chatTextField->Submit();
    world.RunFor(0.2);
  }
  std::vector<std::string> Texts(ChatPhone& p) {
    std::vector<std::string> out;
    for (const auto& c : p.chat->allChatCells) out.push_back(c->gameTextLabel->text);
    return out;
  }
  // Reads the store itself, not through a phone's connection, so it shows what was really written.
  Json Read(const std::string& path) { return store->Read(path); }

  // The order of these members matters: store is made from world, and destruction runs backwards,
  // so the phones go before the world that their app pointers lead into.
  World world;
  std::shared_ptr<db::EmbeddedStore> store = db::AttachStore(world);
  server::ServerFunctions server;
  std::vector<std::unique_ptr<ChatPhone>> phones;
};

// Follows one chat from both ends: the sender's first message creates it, and the receiver finds
// it in the list, opens it, and closes it as read.
TEST_F(PeerChatScreens, FirstMessageCreatesTheChatAndItsReceiverReadsItFromTheList) {
  ChatPhone& a = Phone("ua", "Anna Rao");
  ChatPhone& b = Phone("ub", "Boris Sen");

  // A opens a chat from B's offer: only name, id and number are known; no list yet.
  a.chat->InitializeChat(P2PChatInfoObj{.n = "Boris Sen", .uid = "ub", .m = "+91****3210"});
  world.RunFor(0.3);
  EXPECT_EQ(a.chat->widgets().titleText->text, "BORIS SEN");
  // The path is still empty because the chat is not there until a message has been sent.
  EXPECT_EQ(a.chat->dbRefPath(), "");
  Say(a, "");  // an empty text sends nothing
  EXPECT_TRUE(Read(sch::PeerEntryPath("ua", "ub")).is_null());
  Say(a, "good game?");
  // The screen gets its path once the server has made the chat, so the test waits the full
  // kChatCreatedWait and half a second more.
  world.RunFor(CSChatScript::kChatCreatedWait + 0.5);
  // The expected path is built with the server's own ChatId, so the test fails if phone and server
  // disagree about the id.
  std::string cid = sch::PeerChatMessagesPath(server::PeerChats::ChatId("ua", "ub"));
  ASSERT_EQ(a.chat->dbRefPath(), cid);
  EXPECT_EQ(Texts(a), std::vector<std::string>{"good game?"});
  EXPECT_EQ(a.chat->allChatCells[0]->tmpl, CellTemplate::Self);
  EXPECT_TRUE(a.chat->widgets().chatTextField->text().empty());
  Say(a, "rematch at 50?");
  world.RunFor(0.5);
  EXPECT_EQ(Texts(a), (std::vector<std::string>{"good game?", "rematch at 50?"}));
  // Two messages were sent and the receiver has opened nothing yet, hence 2.
  EXPECT_EQ(Read(sch::UserMember("ub", "p2p/un_rd")), 2);

  // B's list: one unread row; opening it clears the count.
  b.list->InitializeListing([&b](const P2PChatInfoObj& e) { b.opened.push_back(e); });
  world.RunFor(0.5);
  // ASSERT stops the test here on a wrong size; the next line would otherwise index an empty
  // vector.
  ASSERT_EQ(b.list->allChatCells.size(), 1u);
  P2PChatListCell& row = *b.list->allChatCells[0];
  EXPECT_EQ(row.userNameLabel->text, "ANNA RAO");
  EXPECT_EQ(row.messageLabel->text, "rematch at 50?");
  EXPECT_EQ(row.initialsLabel->text, "A");
  EXPECT_EQ(row.newMessageIndicatorImage->color, HexColor::getColorWithHex("FCFF00"));
  // The count is already 0 although the row has not been pressed and still has its unread colour:
  // the count goes with opening the list, the row's mark with reading the chat.
  EXPECT_EQ(Read(sch::UserMember("ub", "p2p/un_rd")), 0);

  row.startChatButton->Press();
  ASSERT_EQ(b.opened.size(), 1u);
  EXPECT_EQ(b.opened[0].cid, cid);
  b.chat->InitializeChat(b.opened[0]);
  world.RunFor(0.5);
  EXPECT_EQ(Texts(b), (std::vector<std::string>{"good game?", "rematch at 50?"}));
  EXPECT_EQ(b.chat->allChatCells[0]->tmpl, CellTemplate::Admin) << "the other user's messages";
  b.chat->allChatCells[0]->copyTextButton->Press();
  auto* host = b.app->Find<host::HostPlugin>();
  ASSERT_NE(host, nullptr);
  // Checked first because back() on an empty list is undefined.
  ASSERT_FALSE(host->Toasts().empty());
  EXPECT_EQ(host->Toasts().back(), "Text Copied to clipboard");

  // Closing marks it read; the row turns grey while the list is open.
  b.chat->widgets().backButton->Press();
  world.RunFor(0.5);
  Json entry = Read(sch::PeerEntryPath("ub", "ua"));
  // The chat counts as read once r_ts has reached ts; equal values pass too.
  EXPECT_GE(entry["r_ts"].get<int64_t>(), entry["ts"].get<int64_t>());
  EXPECT_EQ(b.list->allChatCells[0]->newMessageIndicatorImage->color, HexColor::getColorWithHex("828282"));
  EXPECT_EQ(b.list->allChatCells.size(), 1u) << "a changed entry is not listed twice";
  b.list->widgets().backButton->Press();
  // Closing the list drops its cells, so the row reference taken above must not be used from here
  // on.
  EXPECT_TRUE(b.list->allChatCells.empty());
}

// Three senders write to one user in turn, then the oldest chat gets a new message.
TEST_F(PeerChatScreens, ListShowsTheNewestChatsFirstAndMovesAChangedOneToTheTop) {
  ChatPhone& me = Phone("um", "Mira");
  std::vector<ChatPhone*> others;
  for (int i = 0; i < 3; ++i) {
    ChatPhone& o = Phone("uo" + std::to_string(i), "Other " + std::to_string(i));
    o.chat->InitializeChat(P2PChatInfoObj{"Mira", "um", ""});
    world.RunFor(0.2);
    Say(o, "hello " + std::to_string(i));
    // Waiting out the creation inside the loop finishes each chat before the next begins, which
    // fixes the order the list is checked for.
    world.RunFor(CSChatScript::kChatCreatedWait + 0.5);
    others.push_back(&o);
  }
  // No open handler is needed, since this test presses no row.
  me.list->InitializeListing({});
  world.RunFor(0.5);
  // Reads the cells afresh at each call, so the same lambda serves before and after the move.
  auto names = [&] {
    std::vector<std::string> out;
    for (const auto& c : me.list->allChatCells) out.push_back(c->userNameLabel->text);
    return out;
  };
  EXPECT_EQ(names(), (std::vector<std::string>{"OTHER 2", "OTHER 1", "OTHER 0"}));
  Say(*others[0], "still there?");
  world.RunFor(0.5);
  // From 2, 1, 0 the changed chat 0 moves from last to first, and the other two keep their order.
  EXPECT_EQ(names(), (std::vector<std::string>{"OTHER 0", "OTHER 2", "OTHER 1"}));
  EXPECT_EQ(me.list->allChatCells[0]->messageLabel->text, "still there?");
}

TEST_F(PeerChatScreens, SupportChatReachesTheTeamWhoseAnswersCarryTheAdminType) {
  ChatPhone& u = Phone("uu", "Uma");
  ChatPhone& admin = Phone("adm", "Support");
  // Puts the second phone's uid among the admins, through an admin connection, before that phone
  // opens or answers the thread.
  db::ConnectAdmin(world, *store).Ref(sch::Join(sch::kAdmins, "adm")).SetValue(true);
  world.RunFor(0.1);

  // Passing no chat info opens the support chat instead of a chat between two users.
  u.chat->InitializeChat(std::nullopt);
  world.RunFor(0.3);
  EXPECT_EQ(u.chat->widgets().titleText->text, "ADMIN");
  EXPECT_EQ(u.chat->dbRefPath(), sch::SupportThreadPath("uu"));
  Say(u, "where is my refund?");
  world.RunFor(0.3);
  EXPECT_EQ(Texts(u), std::vector<std::string>{"where is my refund?"});

  // Both values must be set before InitializeChat, which has to open the thread of uu and not one
  // for the admin's own id.
  admin.admin = true;
  admin.endUser = "uu";
  admin.chat->InitializeChat(std::nullopt);
  world.RunFor(0.3);
  EXPECT_EQ(Texts(admin), std::vector<std::string>{"where is my refund?"});
  Say(admin, "sent today");
  world.RunFor(0.3);
  EXPECT_EQ(Texts(u), (std::vector<std::string>{"where is my refund?", "sent today"}));
  Json thread = Read(sch::SupportThreadPath("uu"));
  int admin_typed = 0;
  // Counts just the messages sent by adm that have type 2. The comparison adds 1 or 0, so a
  // wrongly typed answer would leave the total at 0.
  for (const auto& m : thread)
    if (m["uid1"] == "adm") admin_typed += m["type"] == 2;
  EXPECT_EQ(admin_typed, 1);
  // The session name was given as Uma; the support list is expected to hold it in capitals.
  EXPECT_EQ(Read("qv3/list/c/uu/n"), "UMA");
}

TEST_F(PeerChatScreens, BannerShowsOffersOfOtherRoomsInTheirClubAndFlashesThem) {
  ChatPhone& p = Phone("un", "Nia");
  Engine& e = p.app->engine();
  // The banner's sound hook counts here, which lets the loop tell a shown offer from a dropped
  // one.
  int sounds = 0;
  auto& banner = e.AddController<NotificationMessageScript>(e.Root().AddChild("NotificationMessageScript"),
                                                            BuildNotificationWidgets(e.Root()), [&] { ++sounds; });
  const auto& w = banner.widgets();
  // Game mode and sender are fixed, so the cases differ just in amount and type.
  auto offer = [](std::optional<int64_t> amount, int64_t type = 0) {
    ChatObject m;
    m.amount = amount;
    m.gameMode = 2;
    m.type = type;
    m.userName = "RAVI";
    return m;
  };
  struct Case {
    int32_t min, max;
    ChatObject m;
    Label* label;  // nullptr: not shown
  };
  // An amount within the open room's range, ends included, is not shown: 100 and 500 are dropped
  // for 100-500, and 0 for 0-0. The others check the club limits: 99 is lite, 100 and 999 daily,
  // 1000 pro, and a missing amount pro as well. An offer of type 2 is not shown at all.
  std::vector<Case> cases = {
      {0, 0, offer(0), nullptr},       {0, 0, offer(10), w.liteNewMessageLabel},
      {100, 500, offer(100), nullptr}, {100, 500, offer(500), nullptr},
      {100, 500, offer(50), w.liteNewMessageLabel},
      {0, 0, offer(99), w.liteNewMessageLabel},   {0, 0, offer(100), w.dailyNewMessageLabel},
      {0, 0, offer(999), w.dailyNewMessageLabel}, {0, 0, offer(1000), w.proNewMessageLabel},
      {0, 0, offer(std::nullopt), w.proNewMessageLabel},
      {0, 0, offer(10, 2), nullptr},
  };
  for (const auto& c : cases) {
    auto& f = p.app->State<NotificationFilter>();
    // The banner reads the room range from this shared app state, so it is set before the message
    // is handled.
    f.openedMinVal = c.min;
    f.openedMaxVal = c.max;
    // Emptied so that a text left by an earlier case cannot satisfy this one.
    for (Label* l : {w.liteNewMessageLabel, w.dailyNewMessageLabel, w.proNewMessageLabel}) l->text = "";
    int before = sounds;
    banner.HandleNewMessage(c.m);
    e.Frame(0.1);
    std::string amount = c.m.amount ? std::to_string(*c.m.amount) : "";
    // Adds the case's amount and range to any failure message, as all cases share the same checks.
    SCOPED_TRACE("amount " + amount + " room " + std::to_string(c.min) + "-" + std::to_string(c.max));
    if (!c.label) {
      EXPECT_EQ(sounds, before);
      // A dropped offer is judged by the absent sound alone; there is no label to check.
      continue;
    }
    EXPECT_EQ(sounds, before + 1);
    EXPECT_EQ(c.label->color, HexColor::getColorWithHex("289F8C")) << "dim before the flash";
    EXPECT_EQ(w.overlayBackground->color, HexColor::getColorWithHex("6A6A6A"));
    // The first frame ended at 0.1 s with the dim colours; this one brings the total to 0.25 s, by
    // when the flash must have happened.
    e.Frame(0.15);
    // For an amount of 10 this is RAVI : Rs.10, 2g. Without an amount nothing stands between Rs.
    // and the comma.
    EXPECT_EQ(c.label->text, "RAVI : Rs." + amount + ", 2g");
    EXPECT_EQ(c.label->color, HexColor::getColorWithHex("2ECFB5"));
    EXPECT_EQ(w.overlayMessageText->text, c.label->text);
    EXPECT_EQ(w.overlayHeadingText->text, NotificationMessageScript::ClubHeading(c.m));
    EXPECT_EQ(w.overlayBackground->color, HexColor::getColorWithHex("2ECFB5"));
  }
  EXPECT_EQ(NotificationMessageScript::ClubHeading(offer(5)), "LITE CLUB");
  EXPECT_EQ(NotificationMessageScript::ClubHeading(offer(500)), "DAILY CLUB");
}

}  // namespace
}  // namespace kv::chat
