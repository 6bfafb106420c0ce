#pragma once
// P2PChatListScript: the user's person-to-person chats (cash_users/<uid>/p2p/list), newest
// first, read ones greyed and unread ones marked; a row's tap opens the chat through the
// lobby's action. Opening and closing the list clears the unread count p2p/un_rd. The
// list follows changed and added entries while it is open. Main thread only.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chat/chat_object.h"
#include "platform/db/database.h"
#include "platform/engine/engine.h"

namespace kv::chat {

// One row of the list.
class P2PChatListCell {
 public:
  P2PChatListCell(Node& parent, int position);
  void ConfigureListCell(const P2PChatInfoObj& entry, std::function<void(const P2PChatInfoObj&)> action);
  void StartChat();

  Node* node = nullptr;
  Label *userNameLabel = nullptr, *usermMobLabel = nullptr, *messageLabel = nullptr, *timestampLabel = nullptr,
        *initialsLabel = nullptr;
  ImageView* newMessageIndicatorImage = nullptr;
  Button* startChatButton = nullptr;
  std::function<void(const P2PChatInfoObj&)> startChatAction;
  P2PChatInfoObj infoObj;
};

struct P2PChatListWidgets {
  Node* chatCanvas = nullptr;
  Node* verticalLayout = nullptr;
  Button* backButton = nullptr;
};

P2PChatListWidgets BuildP2PChatListWidgets(Node& canvas);

class P2PChatListScript : public Controller {
 public:
  static constexpr int kListSize = 20;

  explicit P2PChatListScript(P2PChatListWidgets w) : w_(w) {}
  void OnEnded() override;

  void InitializeListing(std::function<void(const P2PChatInfoObj&)> openChat);
  void HandleListChanged(const db::Error& e, const db::DataSnapshot& child);
  void ChatChangedReference_ChildAdded(const db::Error& e, const db::DataSnapshot& child);
  void CreateTable();
  void HideChatCanvas();

  std::vector<std::unique_ptr<P2PChatListCell>> allChatCells;
  std::vector<P2PChatInfoObj> allChatMessages;
  std::function<void(const P2PChatInfoObj&)> startChatAction;
  const P2PChatListWidgets& widgets() const { return w_; }

 private:
  std::string Uid() const;
  void ClearUnread();
  void SortNewestFirst();
  void StopListening();
  void OpenList(const db::DatabaseReference& ref, const db::Error& e, const db::DataSnapshot& page);

  P2PChatListWidgets w_;
  bool bound_ = false;
  std::optional<db::DatabaseReference> dbRef_;
  std::optional<db::Query> chatChangedReference_, chatAddedReference_;
  db::ListenerHandle changed_handle_ = 0, added_handle_ = 0;
};

}  // namespace kv::chat
