#pragma once
// LobbyExtrasScript: the lobby's small jobs beside matchmaking, on "Main Menu" next to
// MainMenuScript (whose menu display registers the push token): the message
// notifications (the server function "GetNotificationReference" names the path where the
// user's notifications appear; each child added there is parsed as a chat message record
// and handed to the notification banner), the badge of unread person-to-person messages
// (p2p/un_rd), the outside links, and the display-name editor.
//
// The notification banner (NotificationMessageScript) is handed over with
// SetNotificationHandler; until one is set, notifications are parsed and logged only.
//
// Admin mode (the lobby's isadmin 1 at start): the latest support chats (qv3/list/c, the
// ten newest) are listed on the referral list's canvas each time qv3/list/up changes; a
// row opens that user's support thread in the chat screen. Whether the caller may read
// the list is the database's access rule (the support team only): for anyone else the
// read is refused, logged, and nothing is listed.
//
// Threading: database events and the HTTP answer arrive on the main thread; the admin
// list's read completes on a worker and posts its rows to the main thread.
#include <functional>
#include <string>

#include <vector>

#include "chat/chat_object.h"
#include "lobby/referral_script.h"
#include "platform/db/database.h"
#include "platform/engine/engine.h"

namespace kv::lobby {

class MainMenuScript;
struct LobbyWidgets;
class LobbyExtrasScript;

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
  Button* supportChatButton = nullptr;   // the support chat; shown with csButtonContainer
  Button* peerChatListButton = nullptr;  // the person-to-person chats, under the badge
};

LobbyExtrasWidgets BuildLobbyExtrasWidgets(Node& menu, Node& profileView);

// The lobby's chat screens on "Main Menu": the notification banner fed by the extras, the
// chat screen (support and person-to-person chats) and the chat list, opened from the
// menu's buttons, a chat room's offer cells and the admin list.
void AddLobbyChats(Engine& engine, Node& root, const LobbyWidgets& w, MainMenuScript& menu, LobbyExtrasScript& extras,
                   const ReferralWidgets& referrals);

class LobbyExtrasScript : public Controller {
 public:
  LobbyExtrasScript(MainMenuScript& menu, LobbyExtrasWidgets w) : menu_(menu), w_(w) {}

  void OnCreated() override;
  void OnFrame() override;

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
  // Admin mode.
  void listentochatlistupdates();
  void ChatListUpdated();
  void PrepareChatList();
  void SwitchButtonHandler(const std::string& rowIndex);

  void SetNotificationHandler(std::function<void(const chat::ChatObject&)> handler) { notify_ = std::move(handler); }
  const LobbyExtrasWidgets& widgets() const { return w_; }
  const std::string& notificationPath() const { return notification_path_; }
  int notificationsReceived() const { return notifications_; }
  // The admin list's canvas, row parent and row template (the referral list's).
  void SetAdminListViews(Node* canvas, Node* layout, Node* cellTemplate) {
    adminCanvas_ = canvas;
    adminLayout_ = layout;
    adminCell_ = cellTemplate;
  }

  // Admin list rows: mo the user's id, n the name; newest first.
  std::vector<Refobj> allrefs;
  std::vector<MyRefCellScript> adminChatCells;

 private:
  MainMenuScript& menu_;
  LobbyExtrasWidgets w_;
  std::function<void(const chat::ChatObject&)> notify_;
  db::DatabaseReference messageNotificationReference, unreadRef_;
  std::string notification_path_;
  int notifications_ = 0;
  db::DatabaseReference chatListChangedRef_;
  Node *adminCanvas_ = nullptr, *adminLayout_ = nullptr, *adminCell_ = nullptr;
};

}  // namespace kv::lobby
