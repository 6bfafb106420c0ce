// Support and person-to-person chats on the server's side, through the real access rules:
// the chat made from a first message, both list entries and unread counts kept under
// phones writing at once, nobody else reading or writing a chat; the support team's list;
// table offers copied to the users who asked for notifications.
#include <chrono>
#include <future>
#include <optional>

#include "platform/auth/auth_service.h"
#include "platform/db/database.h"
#include "platform/http/client.h"
#include "platform/http/server.h"
#include "platform/schema.h"
#include "server/peer_chats.h"
#include "server_world_fixture.h"

namespace kv::server::testing {
namespace {

namespace sch = kv::schema;

// An empty `to` leaves uid2 out altogether, which is the form support messages take. The type is 0
// unless the caller overwrites it, as the support test does with 2 for the team's answers.
Json Text(const std::string& from, const std::string& to, const std::string& text, const std::string& name) {
  Json m = {{"timestamp", db::ServerTimestamp()}, {"type", 0}, {"uid1", from}, {"userName", name}, {"customText", text}};
  if (!to.empty()) m["uid2"] = to;
  return m;
}

// Writes and reads go through a phone's own connection, so the access rules decide their outcome.
// Read takes no phone and is used to look at what the server left in the store.
class PeerChatsTest : public ServerWorld {
 protected:
  // The outcome of one client write: kNone when allowed.
  db::Error::Code Write(Phone& p, const std::string& path, const Json& v) {
    // Stays empty until the callback fires, which keeps "no answer yet" apart from kNone. Without
    // an answer in 0.2 s the result is kDisconnected, which matches neither the allowed nor the
    // denied outcome the tests expect.
    std::optional<db::Error::Code> code;
    p.db.Ref(path).SetValue(v, [&](const db::Error& e) { code = e.code; });
    world.RunFor(0.2);
    EXPECT_TRUE(code.has_value());
    return code.value_or(db::Error::kDisconnected);
  }
  db::Error::Code ReadCode(Phone& p, const std::string& path) {
    std::optional<db::Error::Code> code;
    p.db.Ref(path).GetValue([&](const db::Error& e, const db::DataSnapshot&) { code = e.code; });
    world.RunFor(0.2);
    EXPECT_TRUE(code.has_value());
    return code.value_or(db::Error::kDisconnected);
  }
  Json Entry(Phone& p, Phone& peer) { return Read(sch::PeerEntryPath(p.uid, peer.uid)); }
  // The conversion needs a number, so ask only for a user whose count has already been written.
  int64_t Unread(Phone& p) {
    return Read(sch::UserMember(p.uid, "p2p/un_rd")).get<int64_t>();
  }
  // A's first message to B, as the chat screen writes it; the chat's message list path.
  std::string StartChat(Phone& a, Phone& b, const std::string& text = "hello") {
    EXPECT_EQ(Write(a, sch::PeerEntryPath(a.uid, b.uid), Text(a.uid, b.uid, text, "ANNA")), db::Error::kNone);
    world.RunFor(3.0);
    return Entry(a, b).value("cid", "");
  }
};

TEST_F(PeerChatsTest, FirstMessageMakesTheChatWithinThreeSecondsWithBothEntriesAndTheUnreadCount) {
  Phone& a = AddPhone("ua");
  Phone& b = AddPhone("ub");
  std::string cid = StartChat(a, b);
  // The cid is the full path of the message list, not the bare chat id, which is why the tests
  // pass it straight to Ref and Read.
  ASSERT_EQ(cid, sch::PeerChatMessagesPath(PeerChats::ChatId("ua", "ub")));
  // The id does not depend on who writes first, so both users end up in the same chat.
  EXPECT_EQ(PeerChats::ChatId("ua", "ub"), PeerChats::ChatId("ub", "ua"));

  Json ea = Entry(a, b), eb = Entry(b, a);
  EXPECT_EQ(ea["txt"], "hello");
  EXPECT_FALSE(ea.contains("customText")) << "the written message is replaced by the entry";
  EXPECT_GE(ea["r_ts"].get<int64_t>(), ea["ts"].get<int64_t>()) << "the sender has read its own message";
  EXPECT_EQ(eb["cid"], cid);
  EXPECT_EQ(eb["n"], "ANNA");
  EXPECT_EQ(eb["txt"], "hello");
  // The receiver's entry gets no read mark from the message's arrival; only the sender's has one
  // so far.
  EXPECT_FALSE(eb.contains("r_ts"));
  EXPECT_EQ(Unread(b), 1);
  Json msgs = Read(cid);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs.begin().value()["customText"], "hello");

  // The receiver answers in the chat: the sender's entry and count follow.
  b.db.Ref(cid).Push().SetValue(Text("ub", "ua", "hi back", "BORIS"));
  world.RunFor(0.5);
  EXPECT_EQ(Entry(a, b)["txt"], "hi back");
  EXPECT_EQ(Entry(a, b)["n"], "BORIS");
  EXPECT_EQ(Unread(a), 1);
  EXPECT_EQ(Read(cid).size(), 2u);
}

TEST_F(PeerChatsTest, UnreadCountsStayRightWithBothPhonesWritingAtOnce) {
  Phone& a = AddPhone("ua");
  Phone& b = AddPhone("ub");
  std::string cid = StartChat(a, b);
  ASSERT_FALSE(cid.empty());
  // B opens its chat list (count cleared), then both write ten messages in the same steps.
  ASSERT_EQ(Write(b, sch::UserMember("ub", "p2p/un_rd"), 0), db::Error::kNone);
  // The World is not stepped inside the loop, so all twenty writes are under way together and the
  // server has to count them without losing any.
  for (int i = 0; i < 10; ++i) {
    a.db.Ref(cid).Push().SetValue(Text("ua", "ub", "a" + std::to_string(i), "ANNA"));
    b.db.Ref(cid).Push().SetValue(Text("ub", "ua", "b" + std::to_string(i), "BORIS"));
  }
  world.RunFor(2.0);
  // The first message plus two times ten.
  EXPECT_EQ(Read(cid).size(), 21u);
  EXPECT_EQ(Unread(a), 10);
  EXPECT_EQ(Unread(b), 10);
  EXPECT_EQ(Entry(a, b)["cid"], cid);
  EXPECT_EQ(Entry(b, a)["cid"], cid);
}

TEST_F(PeerChatsTest, NobodyElseReadsOrWritesAPersonToPersonChat) {
  Phone& a = AddPhone("ua");
  Phone& b = AddPhone("ub");
  Phone& c = AddPhone("uc");
  std::string cid = StartChat(a, b);
  ASSERT_FALSE(cid.empty());
  std::string chat = sch::Path({sch::kPeerChatNodes, PeerChats::ChatId("ua", "ub")});

  EXPECT_EQ(ReadCode(b, cid), db::Error::kNone);
  // C is refused at the message list, at the chat above it and at the root of all chats, so asking
  // for a wider path does not reach the messages either.
  EXPECT_EQ(ReadCode(c, cid), db::Error::kPermissionDenied);
  EXPECT_EQ(ReadCode(c, chat), db::Error::kPermissionDenied);
  EXPECT_EQ(ReadCode(c, std::string(sch::kPeerChatNodes)), db::Error::kPermissionDenied);
  EXPECT_EQ(Write(c, cid + "/k1", Text("uc", "ua", "let me in", "C")), db::Error::kPermissionDenied);
  EXPECT_EQ(Write(c, chat + "/u/uc", true), db::Error::kPermissionDenied) << "members are the server's";
  EXPECT_EQ(Write(a, chat + "/u/uc", true), db::Error::kPermissionDenied);
  // A user of the chat writes only as itself, to the other user, once per message.
  EXPECT_EQ(Write(a, cid + "/k2", Text("ub", "ua", "forged", "B")), db::Error::kPermissionDenied);
  EXPECT_EQ(Write(a, cid + "/k3", Text("ua", "uc", "misaddressed", "A")), db::Error::kPermissionDenied);
  EXPECT_EQ(Write(a, cid + "/k4", Text("ua", "ub", "", "A")), db::Error::kPermissionDenied);
  // The same form of message with the right sender, receiver and a text is accepted, which shows
  // that the refusals above come from the one field each gets wrong. Writing the same key again is
  // then refused, so a sent message cannot be changed.
  EXPECT_EQ(Write(a, cid + "/k5", Text("ua", "ub", "ok", "A")), db::Error::kNone);
  EXPECT_EQ(Write(a, cid + "/k5", Text("ua", "ub", "edited", "A")), db::Error::kPermissionDenied);
  // A faked entry pointing C at the chat opens nothing.
  EXPECT_EQ(Write(c, sch::PeerEntryPath("uc", "ua"), {{"cid", cid}, {"ts", 1}}), db::Error::kNone);
  // Gives the server time to react to the faked entry before access is tried again.
  world.RunFor(0.5);
  EXPECT_EQ(ReadCode(c, cid), db::Error::kPermissionDenied);
}

TEST_F(PeerChatsTest, MalformedFirstMessagesAreRemovedAndMakeNoChat) {
  Phone& a = AddPhone("ua");
  // The peer exists, so the refusals below cannot be put down to a missing user.
  AddPhone("ub");
  struct Case {
    const char* what;
    std::string peer;
    Json message;
  };
  // Each case breaks a single rule. The long text is kMaxText + 1 characters, the shortest that
  // exceeds the limit.
  std::vector<Case> cases = {
      {"written as another user", "ub", Text("ub", "ub", "x", "B")},
      {"empty text", "ub", Text("ua", "ub", "", "A")},
      {"text too long", "ub", Text("ua", "ub", std::string(PeerChats::kMaxText + 1, 'x'), "A")},
      {"addressed to a third user", "ub", Text("ua", "uc", "x", "A")},
      {"a chat with oneself", "ua", Text("ua", "ua", "x", "A")},
  };
  for (const auto& c : cases) {
    // The write's outcome is deliberately left unchecked: whether the access rules refuse it or
    // the server removes it afterwards, the entry must be gone one second later.
    Write(a, sch::PeerEntryPath("ua", c.peer), c.message);
    world.RunFor(1.0);
    EXPECT_TRUE(Read(sch::PeerEntryPath("ua", c.peer)).is_null()) << c.what;
  }
  EXPECT_TRUE(Read(std::string(sch::kPeerChatNodes)).is_null());
  // The log line shows that at least one case got past the access rules and was refused by the
  // server itself.
  EXPECT_TRUE(server.Log().Contains("person-to-person chat refused"));
}

TEST_F(PeerChatsTest, SupportThreadIsItsUsersAndTheTeamsAndFeedsTheTeamsList) {
  Phone& u = AddPhone("uu");
  Phone& other = AddPhone("uo");
  Phone& admin = AddPhone("adm");
  // Admin rights are granted through an admin connection, not a phone, and must be in the store
  // before the admin's reads and writes below are judged.
  db::ConnectAdmin(world, *store).Ref(sch::Join(sch::kAdmins, "adm")).SetValue(true);
  world.RunFor(0.1);
  std::string thread = sch::SupportThreadPath("uu");

  EXPECT_EQ(Write(u, thread + "/k1", Text("uu", "", "my refund?", "UMA")), db::Error::kNone);
  // Differs from an ordinary user message only in its type, so the type alone causes the refusal.
  EXPECT_EQ(Write(u, thread + "/k2", [] { Json m = Text("uu", "", "x", "UMA"); m["type"] = 2; return m; }()),
            db::Error::kPermissionDenied)
      << "a user cannot write as the support team";
  EXPECT_EQ(Write(other, thread + "/k3", Text("uo", "", "hi", "O")), db::Error::kPermissionDenied);
  EXPECT_EQ(ReadCode(other, thread), db::Error::kPermissionDenied);
  EXPECT_EQ(ReadCode(u, thread), db::Error::kNone);
  EXPECT_EQ(ReadCode(admin, thread), db::Error::kNone);
  Json reply = Text("adm", "", "on its way", "ADMIN");
  reply["type"] = 2;
  EXPECT_EQ(Write(admin, thread + "/k4", reply), db::Error::kNone);
  // The reverse of the user's case: an admin's message left at type 0 is refused, so the type has
  // to fit the writer in both directions.
  EXPECT_EQ(Write(admin, thread + "/k5", Text("adm", "", "untyped", "ADMIN")), db::Error::kPermissionDenied);

  world.RunFor(0.5);
  std::string list = sch::Join(sch::kSupportThreads, sch::support::kList);
  // The list is keyed by the thread's user. The admin's reply in the same thread must therefore
  // add no entry under "adm".
  Json entry = Read(list + "/c/uu");
  EXPECT_EQ(entry["n"], "UMA");
  EXPECT_TRUE(entry["ts"].is_number());
  EXPECT_TRUE(Read(list + "/up").is_number());
  EXPECT_FALSE(Read(list + "/c").contains("adm")) << "the team's answers do not list the team";
  EXPECT_EQ(ReadCode(admin, list + "/c"), db::Error::kNone);
  // Even the user whom an entry is about can neither read the list nor change that entry.
  EXPECT_EQ(ReadCode(u, list + "/c"), db::Error::kPermissionDenied);
  EXPECT_EQ(Write(u, list + "/c/uu", {{"n", "X"}, {"ts", 1}}), db::Error::kPermissionDenied);
}

TEST_F(PeerChatsTest, OffersReachSubscribersOtherThanTheAuthorAndOnlyTheirOwnPath) {
  Phone& a = AddPhone("ua", 100);
  Phone& b = AddPhone("ub");
  Phone& c = AddPhone("uc");
  std::string why;
  ASSERT_TRUE(server.peer_chats()->NotificationReference("ub", R"({"userId":"ub","v":40})", &why)) << why;
  // The author subscribes too. Otherwise the missing copy checked below would prove only that it
  // had not asked for one.
  ASSERT_TRUE(server.peer_chats()->NotificationReference("ua", R"({"userId":"ua","v":40})", &why)) << why;
  // Both of C's requests fail, one for naming another user and one for not being JSON, so C stays
  // unsubscribed and must get no copy.
  EXPECT_FALSE(server.peer_chats()->NotificationReference("uc", R"({"userId":"ub"})", &why)) << "only for oneself";
  EXPECT_FALSE(server.peer_chats()->NotificationReference("uc", "not json", &why));
  world.RunFor(0.2);

  a.db.Ref(sch::ChatMessagesPath("0_100")).Push().SetValue(
      {{"timestamp", db::ServerTimestamp()}, {"amount", 50}, {"gameMode", 2}, {"type", 0}, {"uid1", "ua"},
       {"userName", "ANNA"}});
  world.RunFor(0.5);
  Json copies = Read(sch::NotificationPath("ub"));
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies.begin().value()["amount"], 50);
  EXPECT_EQ(copies.begin().value()["userName"], "ANNA");
  EXPECT_TRUE(Read(sch::NotificationPath("ua")).is_null()) << "no copy of one's own offer";
  EXPECT_TRUE(Read(sch::NotificationPath("uc")).is_null()) << "not subscribed";
  EXPECT_EQ(ReadCode(b, sch::NotificationPath("ub")), db::Error::kNone);
  EXPECT_EQ(ReadCode(c, sch::NotificationPath("ub")), db::Error::kPermissionDenied);
  EXPECT_EQ(Write(b, sch::NotificationPath("ub") + "/x", {{"amount", 1}}), db::Error::kPermissionDenied);

  // Runs for twice the keeping time, which leaves room for the removal to happen after a copy has
  // expired. Dividing by 1000.0 turns milliseconds into seconds without dropping a fraction.
  world.RunFor(PeerChats::kNotificationKeepMs / 1000.0 * 2);
  EXPECT_TRUE(Read(sch::NotificationPath("ub")).is_null()) << "old copies are removed";
}

TEST_F(PeerChatsTest, NotificationReferenceOverHttpChecksTheSignInToken) {
  auto verify = [](const std::string& token) -> std::optional<std::string> {
    if (token == "good-ub") return std::string("ub");
    return std::nullopt;
  };
  struct Case {
    std::string auth, body;
    int status;
  };
  // A missing or unknown token gives 401 even with a well-formed body. Once the token is accepted,
  // a body naming another user or one that does not parse gives 400.
  std::vector<Case> cases = {
      {"Bearer good-ub", R"({"userId":"ub","v":40})", 200},
      {"", R"({"userId":"ub","v":40})", 401},
      {"Bearer forged", R"({"userId":"ub","v":40})", 401},
      {"Bearer good-ub", R"({"userId":"ua","v":40})", 400},
      {"Bearer good-ub", "{", 400},
  };
  for (const auto& c : cases) {
    HttpAnswer a = AnswerNotificationReference(*server.peer_chats(), verify, c.auth, c.body);
    EXPECT_EQ(a.status, c.status) << c.auth << " " << c.body;
    if (a.status == 200) EXPECT_EQ(Json::parse(a.body)["reference"], sch::NotificationPath("ub"));
  }
}

TEST_F(PeerChatsTest, NotificationReferenceIsServedOverRealHttpForARealSignInToken) {
  auth::AuthService auth({}, [] { return int64_t{1'700'000'000'000}; }, nullptr);
  auth::AuthResult user = auth.SignInAnonymously();
  ASSERT_TRUE(user.ok);
  // The handler answers directly from peer_chats and does not wait for a World step. That is why
  // post below can simply block, and while it blocks the test thread is not stepping the World
  // under the handler.
  http::HttpServer http({}, http::Synchronous([&](const http::Request& r) {
    HttpAnswer a = AnswerNotificationReference(
        *server.peer_chats(), [&](const std::string& t) { return auth.VerifyToken(t); }, r.Header("authorization"),
        r.body);
    http::Response resp;
    resp.status = a.status;
    resp.body = a.body;
    return resp;
  }));
  ASSERT_TRUE(http.Start());
  http::HttpClient client;
  auto post = [&](const std::string& token, const std::string& uid) {
    http::ClientRequest req;
    req.method = "POST";
    req.url = http.BaseUrl() + "/GetNotificationReference";
    // An empty token sends no header at all, which is how the first 401 case below is made.
    if (!token.empty()) req.headers.push_back({"Authorization", "Bearer " + token});
    req.body = Json{{"userId", uid}, {"v", 40}}.dump();
    // The callback refers to this local promise; that works because post does not return until the
    // callback has set it.
    std::promise<http::ClientResult> done;
    client.Send(req, [&](http::ClientResult r) { done.set_value(std::move(r)); });
    return done.get_future().get();
  };
  http::ClientResult ok = post(user.token, user.user.uid);
  ASSERT_TRUE(ok.completed) << ok.error;
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(Json::parse(ok.body)["reference"], sch::NotificationPath(user.user.uid));
  EXPECT_EQ(post("", user.user.uid).status, 401);
  // One extra character on a token that was accepted a moment ago is enough for a refusal.
  EXPECT_EQ(post(user.token + "x", user.user.uid).status, 401);
  EXPECT_EQ(post(user.token, "someone-else").status, 400);
  // The HTTP answer comes before the subscription can be read from the store, so the World is
  // stepped first.
  world.RunFor(0.3);
  EXPECT_TRUE(Read(sch::Join(sch::kNotificationSubscribers, user.user.uid)).is_number());
  // The handler holds references to auth and the fixture's server, so serving ends while both
  // still exist.
  http.Stop();
}

}  // namespace
}  // namespace kv::server::testing
