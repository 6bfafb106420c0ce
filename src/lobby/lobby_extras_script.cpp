#include "lobby/lobby_extras_script.h"

#include "lobby/main_menu_script.h"
#include "platform/app.h"
#include "platform/auth/auth_client.h"
#include "platform/engine/widgets.h"
#include "platform/http/api_controller.h"
#include "platform/schema.h"
#include "wallet/kv_user_balance_utility.h"

namespace kv::lobby {

std::string NotificationReferenceOf(const std::string& responseText) {
  auto j = nlohmann::json::parse(responseText, nullptr, false);
  if (!j.is_object()) return "";
  auto it = j.find("reference");
  if (it == j.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

LobbyExtrasWidgets BuildLobbyExtrasWidgets(Node& menu, Node& profileView) {
  LobbyExtrasWidgets w;
  w.messageNotificationCount = &AddLabel(menu, "messageNotificationCount");
  w.messageNotificationCount->node().SetVisible(false);
  w.contactUsButton = &AddButton(menu, "contactUsButton", "CONTACT US");
  w.registerForTelegramButton = &AddButton(menu, "registerForTelegramButton", "REGISTER ON TELEGRAM");
  w.tutorialVideoButton = &AddButton(menu, "tutorialVideoButton", "HOW TO PLAY");
  w.ludoGroupButton = &AddButton(menu, "ludoGroupButton", "LUDO GROUP");
  w.flappyGroupButton = &AddButton(menu, "flappyGroupButton", "FLAPPY GROUP");
  w.ludoInstructionsButton = &AddButton(menu, "ludoInstructionsButton", "RULES");
  w.installTelegramButton = &AddButton(menu, "installTelegramButton", "INSTALL TELEGRAM");
  w.spinWheelButton = &AddButton(menu, "spinWheelButton", "SPIN & WIN");
  w.nameEditField = &AddInput(profileView, "nameEditField", "NAME", 40);
  w.saveNameButton = &AddButton(profileView, "saveNameButton", "SAVE");
  return w;
}

void LobbyExtrasScript::OnCreated() {
  ListenTop2pUpdates();
  GetNotificationReference();
}

void LobbyExtrasScript::GetNotificationReference() {
  auto* wallet = wallet::KvUserBalanceUtility::Instance(app());
  if (!wallet || !wallet->apiController || wallet->userID.empty()) return;
  std::string url = app().settings().GetString("server_base") + "/GetNotificationReference";
  nlohmann::json body{{"userId", wallet->userID}, {"v", app().State<LobbyShared>().androidBuildNumber}};
  RunRoutine(wallet->apiController->PostAPI(
      [life = life(), this](const std::string& response) {
        if (life.alive()) SetupNotificationReference(response);
      },
      // With the sign-in token: the answer names where this user's messages appear, so
      // the server functions check who is asking rather than trusting userId.
      nullptr, url, body, true));
}

void LobbyExtrasScript::SetupNotificationReference(const std::string& responseText) {
  std::string reference = NotificationReferenceOf(responseText);
  auto* database = app().Find<db::Database>();
  if (reference.empty() || !database || !notification_path_.empty()) return;
  // A reference is a path from the root; one that cannot name a node leaves notifications off.
  while (!reference.empty() && reference.front() == '/') reference.erase(0, 1);
  if (reference.empty()) return;
  notification_path_ = reference;
  messageNotificationReference = database->Ref(reference);
  messageNotificationReference.OnChildAdded(
      [life = life(), this](const db::Error& e, const db::DataSnapshot& s, const std::string&) {
        if (life.alive()) MessageNotificationReference_ChildChanged(e, s);
      });
}

void LobbyExtrasScript::MessageNotificationReference_ChildChanged(const db::Error& error, const db::DataSnapshot& child) {
  if (error) return;
  std::string text = child.GetRawJsonValue();
  if (text.size() <= 2) return;  // missing, or an empty object
  Log(text);
  auto message = chat::ChatObject::FromJson(child.Value());
  if (!message) {
    Log("notification not a chat message: " + text);
    return;
  }
  Log(std::to_string(message->amount.value_or(0)) + " ," + std::to_string(message->gameMode.value_or(0)));
  ++notifications_;
  if (notify_) notify_(*message);
}

void LobbyExtrasScript::ListenTop2pUpdates() {
  auto* database = app().Find<db::Database>();
  auto* wallet = wallet::KvUserBalanceUtility::Instance(app());
  if (!database || !wallet || wallet->userID.empty()) return;
  unreadRef_ = database->Ref(schema::Path({schema::kUsers, wallet->userID, schema::user::kPeerChats, schema::peer_chats::kUnread}));
  unreadRef_.OnValue([life = life(), this](const db::Error& e, const db::DataSnapshot& s) {
    if (life.alive() && !e) P2PupdateReceived(s.Value());
  });
}

void LobbyExtrasScript::P2PupdateReceived(const nlohmann::json& value) {
  long long n = 0;
  if (value.is_number_integer()) n = value.get<long long>();
  else if (value.is_number_float()) n = static_cast<long long>(value.get<double>());
  else if (value.is_string()) {
    try {
      n = std::stoll(value.get<std::string>());
    } catch (const std::exception&) {
      n = 0;
    }
  }
  w_.messageNotificationCount->node().SetVisible(n > 0);
  if (n > 0) w_.messageNotificationCount->text = std::to_string(n);
}

void LobbyExtrasScript::ContactUsAction() { engine().OpenBrowser(menu_.CreateTelegramRegistrationLink()); }
void LobbyExtrasScript::RegisterForTelegram() { engine().OpenBrowser(menu_.CreateTelegramRegistrationLink()); }
void LobbyExtrasScript::ShowTutorialVideo() { engine().OpenBrowser(menu_.tutorialLink); }
void LobbyExtrasScript::OpenLudoGroup() { engine().OpenBrowser(app().settings().GetString("ludo_group_url")); }
void LobbyExtrasScript::OpenFlappyGroup() { engine().OpenBrowser(app().settings().GetString("flappy_group_url")); }
void LobbyExtrasScript::OpenLudoInstructions() {
  engine().OpenBrowser(app().settings().GetString("web_domain") + "/tele_rules.htm");
}
void LobbyExtrasScript::InstallTelegram() { engine().OpenBrowser(app().settings().GetString("telegram_store_url")); }

void LobbyExtrasScript::EditUserName(const std::string& newName) {
  auto* client = app().Find<auth::AuthClient>();
  if (!client) return;
  // The outcome is not examined; the greeting keeps its text until the next lobby start.
  client->UpdateProfile(newName, client->PhotoUrl(), [](const auth::AuthOutcome&) {});
}

}  // namespace kv::lobby
