#pragma once
// PrivateRoomScript: the lobby's private rooms and tables, beside MainMenuScript on the
// "Main Menu" scene. A typed room code is looked up under pvt/rc and its information
// view shown; joining a table asks the wallet's room-entry request (enterGm_rq_v2) to
// take the stake and seat the player in the room the code names, or the room a chat
// offer's admin message names (JoinFromChat). The lobby then enters the room (a seating
// transaction that changes nothing once the server seated the player), watches it with
// the private wait screen's header (the host's start button, the others' wait text), and
// starts the match when the room is started, with the room's stake, tokens to win and
// whether this phone is the host in the match context. Leaving before the start gives
// the stake back through the same request with the leave type.
//
// Threading: the wallet's answers and room values arrive on the main thread; the
// seating transaction's completion posts to the main thread through life().
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "chat/chat_object.h"
#include "lobby/main_menu_script.h"
#include "platform/db/database.h"
#include "platform/engine/engine.h"

namespace kv::chat {
class ChatViewScript;
}

namespace kv::lobby {

struct PrivateRoomWidgets {
  TextInput* roomCodeTextField = nullptr;
  Button* searchButton = nullptr;
  Node* tableInfoView = nullptr;
  Label* amountInfoLabel = nullptr;
  Label* gameModeLabel = nullptr;
  Button* joinButton = nullptr;
  Button* closeButton = nullptr;
  Node* flappyTableInfoView = nullptr;
  Label* flappyAmountInfoLabel = nullptr;
  Button* flappyJoinButton = nullptr;
  Button* flappyCloseButton = nullptr;
  // A Flappy match against nobody, without stake (a row of the menu).
  Button* practiceFlappyButton = nullptr;
  Button* cancelButton = nullptr;  // of the confirmation view
  Button* leaveButton = nullptr;   // of the confirmation view
  // The chat-room buttons, tagged "<gameId>_<parentId>".
  std::vector<Button*> chatRoomButtons;
  // The invitation view opened by a received join-room link.
  Node* inviteCodeReceivedView = nullptr;
  Label* inviteTextLabel = nullptr;
  Button* joinInviteButton = nullptr;
  Button* declineInviteButton = nullptr;
};

// The room-code box and the chat-room buttons go in the menu column; the views on the canvas.
PrivateRoomWidgets BuildPrivateRoomWidgets(Node& canvas, Node& menu, Node& confirmationView);

class PrivateRoomScript : public Controller {
 public:
  PrivateRoomScript(MainMenuScript& menu, PrivateRoomWidgets w) : menu_(menu), w_(w) {}
  ~PrivateRoomScript() override;
  void OnEnded() override;

  void SearchTableInfo();
  void ShowTableInfoView(const nlohmann::json& record);
  void ShowFlappyInfoView(const nlohmann::json& record);
  void HideTableInfoView();
  void JoinTable();
  // An accepted chat offer or admin message (its gameRoomId, amount, gameMode, gameCode).
  void JoinFromChat(const nlohmann::json& offer);
  // A chat room's admin message or offer handed over by the chat view.
  void JoinFromChat(const chat::ChatObject& offer);
  // A chat-room button: opens the room of its tag's game id and parent id.
  void ShowChatRoom(const std::string& tag);
  void SetChatView(chat::ChatViewScript* view) { chat_ = view; }
  void JoinTableAfterBalance(bool ok, const std::string& tid, int type);
  void EnterGameRoom();
  void ObserveGameStart(const db::Error& e, const db::DataSnapshot& snapshot);
  void startHostGame();
  void HandleExitRoom();
  void DeleteTableAction();
  // ---- Flappy tables (lobby/flappy_table_join.cpp)
  static bool IsFlappyOffer(const nlohmann::json& offer);
  void JoinFlappyTableAfterBalance(bool ok, const std::string& tid, int type);
  void ObserveFlappyGameStart(const db::Error& e, const db::DataSnapshot& snapshot);
  // The duel with the room's players, or a practice match with none or one.
  void startFlappy(const std::optional<std::vector<LudoPlayer>>& players);
  void OpenFreeGroup();
  // The back key on the private wait screen.
  void ShowConfirmationView();
  void CancelBackAction();

  // ---- invitations (private_room_invites.cpp)
  // The share button: a short link to the join-room link of gameRoomId, shared to WhatsApp.
  void shareCode();
  // A link handed over by the deep-link service; a join-room link opens the invitation view.
  void OnDynamicLink(const std::string& url);
  void showInviteCodeReceivedView(const std::string& roomId, const std::string& hostName);
  // Joins the invited room: a table through the entry request with its own stake and
  // tokens to win, a room without terms by entering it.
  void joinInvite();
  void declineInvite();
  // "<link_domain>/app/joinroom?host=<host>&roomid=<roomId>" (the host's name as given).
  static std::string JoinRoomLink(const std::string& linkDomain, const std::string& host, const std::string& roomId);
  // The query of a link as key/value pairs: "?" stripped at both ends, parts split at "&",
  // only parts of exactly two "="-separated pieces kept, a later key replacing an earlier.
  static std::map<std::string, std::string> LinkQuery(const std::string& url);

  // ---- fields named as the lobby names them
  std::string currentRoomCode;
  std::optional<std::string> recdGameId;
  nlohmann::json recdDict;
  nlohmann::json adminchatMessage;  // the accepted table (gameRoomId, amount, gameMode, gameCode)
  bool exitInProcess = false;
  std::string invitedRoomId, invitedHostName;  // the invitation being shown
  const PrivateRoomWidgets& widgets() const { return w_; }
  std::string watchedRoomPath() const { return watching_ ? clientGameStartRef_.Path() : ""; }

 private:
  void StopWatching();
  void ShowPrivateHeader(const std::vector<LudoPlayer>& players);
  void Toast(const std::string& text);
  void Track(const std::string& event);
  void Loader(bool show);
  std::string Uid() const;
  match::MatchContext& ctx() const;
  LobbyShared& shared() const;

  MainMenuScript& menu_;
  PrivateRoomWidgets w_;
  db::DatabaseReference clientGameStartRef_;
  db::ListenerHandle watch_handle_ = 0;
  bool watching_ = false;
  chat::ChatViewScript* chat_ = nullptr;
};

}  // namespace kv::lobby
