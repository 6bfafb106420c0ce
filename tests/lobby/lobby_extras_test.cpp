// The lobby's small jobs: the push token (the menu's), the unread badge, message notifications at the
// path the server names, the outside links and the name editor.
#include <gtest/gtest.h>

#include "lobby/lobby_extras_script.h"
#include "lobby_world.h"
#include "platform/auth/auth_client.h"

namespace kv::lobby::testing {
namespace {

// Throws instead of returning null, so a phone without the controller fails its test with a
// message rather than through a null dereference.
LobbyExtrasScript& Extras(App& app) {
  auto* x = app.engine().FindController<LobbyExtrasScript>();
  if (!x) throw std::runtime_error("no lobby extras");
  return *x;
}

TEST(LobbyExtras, TheTokenIsRegisteredOnceTheMenuShowsAndNeverLogged) {
  LobbyWorld lw;
  App& app = lw.AddPhone("9876543210", "Asha");
  std::string uid = lw.Uid(app);
  // The token reaches the user's record through the database some frames after the menu shows,
  // hence a wait of up to five seconds rather than a direct read.
  ASSERT_TRUE(lw.world().RunUntil([&] { return lw.Read("cash_users/" + uid + "/p_t").is_string(); }, 5));
  const std::string token = lw.Read("cash_users/" + uid + "/p_t").get<std::string>();
  EXPECT_EQ(token, services::PushMessaging::Of(app).token());
  EXPECT_EQ(services::PushMessaging::Of(app).token_requests(), 1);
  lw.world().RunFor(1);
  // Another second of frames must add no request: asking belongs to the lobby's start, not to its
  // frame loop.
  EXPECT_EQ(services::PushMessaging::Of(app).token_requests(), 1);
  // Both flags are gathered over the whole log. The marker line has to be present, while the
  // token's own text may not occur in any line.
  bool logged = false, token_logged = false;
  for (const auto& line : app.engine().LogLines()) {
    logged |= line.find("GET TOKEN ASYNC ") != std::string::npos;
    token_logged |= line.find(token) != std::string::npos;
  }
  EXPECT_TRUE(logged);
  EXPECT_FALSE(token_logged);
}

TEST(LobbyExtras, TheUnreadBadgeShowsOnlyAPositiveCount) {
  LobbyWorld lw;
  App& app = lw.AddPhone("9876543210", "Asha");
  std::string path = "cash_users/" + lw.Uid(app) + "/p2p/un_rd";
  Label* badge = Extras(app).widgets().messageNotificationCount;
  // The cases share one phone and one path, so each also tests the change from the case before: 0
  // has to hide the badge that 3 showed, and "7" has to bring it back after null.
  const std::pair<nlohmann::json, bool> cases[] = {{3, true}, {0, false}, {-2, false}, {nullptr, false}, {"7", true}};
  for (const auto& [value, shown] : cases) {
    lw.Write(path, value);
    lw.world().RunFor(0.2);
    EXPECT_EQ(badge->node().visible(), shown) << value.dump();
    // dump() would put quotes around the text "7", so a string is compared by its content and a
    // number by its JSON form.
    if (shown) EXPECT_EQ(badge->text, value.is_string() ? value.get<std::string>() : value.dump());
  }
}

TEST(LobbyExtras, NotificationsAtTheNamedPathReachTheBannerAndEmptyOrBrokenOnesDoNot) {
  LobbyWorld lw;
  App& app = lw.AddPhone("9876543210", "Asha");
  auto& x = Extras(app);
  std::vector<chat::ChatObject> shown;
  // The handler is in place before any path is set, so the record delivered on listening is caught
  // too.
  x.SetNotificationHandler([&](const chat::ChatObject& m) { shown.push_back(m); });
  lw.Write("notif/u/k0", {{"amount", 50}, {"gameMode", 2}, {"userName", "Ravi"}});  // there before listening
  x.SetupNotificationReference("not json");
  x.SetupNotificationReference(R"({"reference": ""})");
  EXPECT_TRUE(x.notificationPath().empty());
  x.SetupNotificationReference(R"({"reference": "/notif/u"})");
  // The leading slash of the reference is dropped.
  EXPECT_EQ(x.notificationPath(), "notif/u");
  lw.Write("notif/u/k1", {{"amount", "fifty"}});  // not a chat message record
  lw.Write("notif/u/k2", {{"amount", 10}, {"gameMode", 4}});
  lw.world().RunFor(0.3);
  // k0 was written before listening and still arrives, k1 is dropped because its amount is text,
  // and k2 arrives: two in all.
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].userName, "Ravi");
  EXPECT_EQ(shown[1].amount, 10);
  // "{}" is ignored without a parse.
  x.MessageNotificationReference_ChildChanged(db::Error{}, db::DataSnapshot("notif/u/k3", nlohmann::json::object()));
  // The count stays at two, so neither k1 nor the empty object was counted as received.
  EXPECT_EQ(x.notificationsReceived(), 2);
}

TEST(LobbyExtras, LinksAndTheNameEditor) {
  LobbyWorld lw;
  App& app = lw.AddPhone("9876543210", "Asha");
  auto& x = Extras(app);
  x.ContactUsAction();
  x.OpenLudoInstructions();
  x.InstallTelegram();
  const auto& urls = app.engine().BrowserUrls();
  ASSERT_EQ(urls.size(), 3u);
  // The contact link ends with the user's ten digits, without +91.
  EXPECT_EQ(urls[0].substr(urls[0].size() - 10), "9876543210");
  EXPECT_EQ(urls[1], app.settings().GetString("web_domain") + "/tele_rules.htm");
  EXPECT_EQ(urls[2], app.settings().GetString("telegram_store_url"));

  x.EditUserName("Asha K");
  auto& client = app.Get<auth::AuthClient>();
  // The new name shows on the client after the sign-in service has answered, hence the wait.
  ASSERT_TRUE(lw.world().RunUntil([&] { return client.DisplayName() == "Asha K"; }, 3));
}

TEST(LobbyExtras, AReferenceAnswerIsReadFromItsMember) {
  EXPECT_EQ(NotificationReferenceOf(R"({"reference":"n/u1"})"), "n/u1");
  // A member of the wrong type, a JSON array and empty text all give "" without throwing, the same
  // value that leaves the notification path unset above.
  EXPECT_EQ(NotificationReferenceOf(R"({"reference":5})"), "");
  EXPECT_EQ(NotificationReferenceOf("[]"), "");
  EXPECT_EQ(NotificationReferenceOf(""), "");
}

}  // namespace
}  // namespace kv::lobby::testing
