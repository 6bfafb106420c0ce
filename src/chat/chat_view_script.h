#pragma once
// ChatViewScript: a lobby chat room (one per club and game). It asks the chat-room-info
// function for the room, lists the room's messages as GameChatCells, posts the user's
// table offers (no money moves), counts the offer down, and when an admin message naming
// the user arrives, shows the match-found view for three seconds and then hands the match
// to the lobby's join.
//
// Threading: the HTTP answer comes from a routine of the wallet's APIController and
// database events arrive on the main thread; the first page's read completes on a worker
// and only posts the page to the main thread, where cells are built. The countdowns are
// scheduled calls of this controller.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chat/chat_object.h"
#include "chat/game_chat_cell.h"
#include "platform/db/database.h"
#include "platform/engine/engine.h"

namespace kv::chat {

struct ChatRoomInfoResponse {
  std::string id, gameId, chatRef;
  int32_t minFee = 0, maxFee = 0, gap = 0, pageSize = 0;
  static std::optional<ChatRoomInfoResponse> FromJson(const std::string& text);
};

struct ChatWidgets {
  Node* chatCanvas = nullptr;
  Node* verticalLayout = nullptr;
  Node* scrollView = nullptr;
  Dropdown* amountDropdown = nullptr;
  Dropdown* modeDropdown = nullptr;
  Button* goButton = nullptr;
  Button* backButton = nullptr;
  Label* titleText = nullptr;
  Node* timerView = nullptr;
  Label* timerText = nullptr;
  Node* matchFoundView = nullptr;
  Label *amountLabel = nullptr, *player1Label = nullptr, *player2Label = nullptr, *gameStartTimerText = nullptr;
};

ChatWidgets BuildChatWidgets(Node& canvas);

// What the lobby lends the chat view.
struct ChatLobbyHooks {
  // Sets the lobby's join-in-progress flag; false (nothing set) when a join is under way.
  std::function<bool()> beginJoin;
  // The configured offer expiry in seconds (reqExpTime).
  std::function<int()> reqExpTime;
  // The lobby's person-to-person chat opener (ShowP2PChat). When set, an offer cell's chat
  // button opens the chat through it, whatever action the room was opened with.
  std::function<void(const P2PChatInfoObj&)> openPeerChat;
};

class ChatViewScript : public Controller {
 public:
  ChatViewScript(ChatWidgets w, ChatLobbyHooks hooks) : w_(w), hooks_(std::move(hooks)) {}
  ~ChatViewScript() override;
  void OnCreated() override;
  void OnFrame() override;
  void OnEnded() override;

  void ConfigureView(const std::string& gameId, const std::string& parentId, const std::string& title,
                     std::function<void(const ChatObject&)> joinAction,
                     std::function<void(const P2PChatInfoObj&)> chtAction);
  void GetRoomInfo(const std::string& gameId, const std::string& parentId);
  void SetupUIWithResponse(const std::string& response);
  void PrepareDropdown();
  void ListenForChatUpdates();
  void HandleChatMessage(const db::Error& e, const db::DataSnapshot& child);
  void CreateTable();
  void UpdateTable();
  void Go();
  void UpdateTimer();
  void ShowMatchFoundView(const ChatObject& match);
  void UpdateGameStartTimer();
  void JoinGame(const ChatObject& match);
  void HideChatCanvas();
  void ShowError();

  // ---- fields named as the chat room names them
  std::vector<std::unique_ptr<GameChatCell>> allChatCells;
  std::optional<ChatRoomInfoResponse> roomInfo;
  std::vector<ChatObject> allChatMessages;
  std::vector<int> amountDenominations, gameModeDenominaitons;
  std::map<std::string, int> userColorMap;
  int colorIndex = 0;
  bool called = false;
  int time = 30;
  int gameStartTime = 3;
  ChatObject currentMatchObj;
  std::function<void(const ChatObject&)> joinGameAction;
  std::function<void(const P2PChatInfoObj&)> chatAction;
  const ChatWidgets& widgets() const { return w_; }
  // The sound manager's new-message sound, played 0.3 seconds after a new message's cell.
  void SetMessageSound(std::function<void()> play) { playMessageSound_ = std::move(play); }
  std::string dbRefPath() const { return dbRef_ ? dbRef_->Path() : ""; }

 private:
  void DestroyCells();
  // The first page of the room's messages, on the main thread: cells, then the live query.
  void OpenPage(const db::DatabaseReference& ref, const nlohmann::json& page);
  void AddCell(const ChatObject& m, int position);
  std::string Uid() const;
  int ReqExpTime() const;

  ChatWidgets w_;
  ChatLobbyHooks hooks_;
  std::function<void()> playMessageSound_;
  std::optional<db::DatabaseReference> dbRef_;
  std::optional<db::Query> chatreference_;
  db::ListenerHandle chat_handle_ = 0;
  float scroll_ = 1;  // the list's vertical position (1 top, 0 bottom)
  int room_requests_ = 0;  // room-information requests sent; the last one's answer counts
};

}  // namespace kv::chat
