#pragma once
// LobbyExtrasScript: the lobby's small jobs beside matchmaking, on "Main Menu" next to
// MainMenuScript (whose menu display registers the push token): the message
// notifications (the server function "GetNotificationReference" names the path where the
// user's notifications appear; each child added there is parsed as a chat message record
// and handed to the notification banner), the badge of unread person-to-person messages
// (p2p/un_rd), the outside links, and the display-name editor.
//
// The notification banner is another screen's: SetNotificationHandler hands it over;
// until one is set, notifications are parsed and logged only.
//
// Threading: database events and the HTTP answer arrive on the main thread.
#include <functional>
#include <string>

#include "chat/chat_object.h"
#include "platform/db/database.h"
#include "platform/engine/engine.h"

namespace kv::lobby {

class MainMenuScript;

// The answer of "GetNotificationReference": {reference}; "" when it has none.
std::string NotificationReferenceOf(const std::string& responseText);

struct LobbyExtrasWidgets {
  Label* messageNotificationCount = nullptr;  // the unread badge (its own node is the container)
  Button* contactUsButton = nullptr;
  Button* registerForTelegramButton = nullptr;
  Button* tutorialVideoButton = nullptr;
  Button* ludoGroupButton = nullptr;
  Button* flappyGroupButton = nullptr;
  Button* ludoInstructionsButton = nullptr;
  Button* installTelegramButton = nullptr;
  Button* spinWheelButton = nullptr;  // opens the spin wheel's screen
  TextInput* nameEditField = nullptr;  // in the profile view
  Button* saveNameButton = nullptr;
};

LobbyExtrasWidgets BuildLobbyExtrasWidgets(Node& menu, Node& profileView);

class LobbyExtrasScript : public Controller {
 public:
  LobbyExtrasScript(MainMenuScript& menu, LobbyExtrasWidgets w) : menu_(menu), w_(w) {}

  void OnCreated() override;

  void GetNotificationReference();
  void SetupNotificationReference(const std::string& responseText);
  void MessageNotificationReference_ChildChanged(const db::Error& error, const db::DataSnapshot& child);
  void ListenTop2pUpdates();
  void P2PupdateReceived(const nlohmann::json& value);
  void ContactUsAction();
  void RegisterForTelegram();
  void ShowTutorialVideo();
  void OpenLudoGroup();
  void OpenFlappyGroup();
  void OpenLudoInstructions();
  void InstallTelegram();
  void EditUserName(const std::string& newName);

  void SetNotificationHandler(std::function<void(const chat::ChatObject&)> handler) { notify_ = std::move(handler); }
  const LobbyExtrasWidgets& widgets() const { return w_; }
  const std::string& notificationPath() const { return notification_path_; }
  int notificationsReceived() const { return notifications_; }

 private:
  MainMenuScript& menu_;
  LobbyExtrasWidgets w_;
  std::function<void(const chat::ChatObject&)> notify_;
  db::DatabaseReference messageNotificationReference, unreadRef_;
  std::string notification_path_;
  int notifications_ = 0;
};

}  // namespace kv::lobby
