#pragma once
// CSChatScript: the chat screen of the support chat (the user's thread qv3/<uid>, or in
// admin mode the thread of the user the admin picked) and of person-to-person chats. A
// person-to-person chat that does not exist yet is created by the server functions from
// the first message, written as the value of the user's own list entry; 3 seconds later
// the screen reads the entry back and opens the chat's message list it names.
//
// Messages are ChatObject records with a text in customText, shown as GameChatCells of
// two templates (the user's own, everyone else's). Closing a person-to-person chat marks
// it read (r_ts). Everything runs on the main thread: database events and write
// completions arrive there, the waits are scheduled calls of this controller.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "chat/chat_object.h"
#include "chat/game_chat_cell.h"
#include "platform/db/database.h"
#include "platform/engine/engine.h"

namespace kv::chat {

struct CSChatWidgets {
  Node* chatCanvas = nullptr;
  Node* chatContainerCanvas = nullptr;  // lifted above the touch keyboard
  Node* scrollView = nullptr;
  Node* verticalLayout = nullptr;
  Button* backButton = nullptr;
  Button* sendButton = nullptr;
  Label* titleText = nullptr;
  TextInput* chatTextField = nullptr;
};

CSChatWidgets BuildCSChatWidgets(Node& canvas);

// What the lobby lends the chat screen: admin mode (isadmin 1) and the support thread the
// admin picked (csEndUserID; "" for the user's own).
struct CSChatHooks {
  std::function<bool()> isAdmin;
  std::function<std::string()> csEndUserID;
};

// A list entry read from the database; uid is set from the entry's key. Nullopt when the
// value is not an entry (not an object, or a member of the wrong type).
std::optional<P2PChatInfoObj> P2PChatInfoFromJson(const nlohmann::json& j, const std::string& key);

// A cell shows a text message: time, text and the copy button (copies the text, toast).
void ConfigureCSChatCell(GameChatCell& cell, const ChatObject& message, std::function<void(const std::string&)> copy);

class CSChatScript : public Controller {
 public:
  static constexpr int kPageSize = 50;
  static constexpr double kChatCreatedWait = 3.0;

  CSChatScript(CSChatWidgets w, CSChatHooks hooks = {}) : w_(w), hooks_(std::move(hooks)) {}
  void OnCreated() override;
  void OnFrame() override;
  void OnEnded() override;

  // nullopt: the support chat.
  void InitializeChat(std::optional<P2PChatInfoObj> entry);
  void GetChatDetailsForUser();
  void UpdateUI();
  void PrepareChatWithRootReference(const std::string& path);
  void HandleChatMessage(const db::Error& e, const db::DataSnapshot& child);
  void CreateTable();
  void UpdateTable();
  void TFSubmit(const std::string& text);
  void SendMessage();
  void InitiateP2PChat(const nlohmann::json& message);
  void HandleChatIDCreated();
  void PerformMarkReadActions();
  void HideChatCanvas();
  void StartListenForKeyboardFrame();
  void Getsize();

  std::vector<std::unique_ptr<GameChatCell>> allChatCells;
  std::vector<ChatObject> allChatMessages;
  std::optional<P2PChatInfoObj> chatInfoObj;
  bool called = false;
  int currentHeight = 0, previousHeight = 10;
  bool shouldCheckForKeyboardFrame = false;
  Vec3 containerPositionTransform{};
  const CSChatWidgets& widgets() const { return w_; }
  std::string dbRefPath() const { return dbRef_ ? dbRef_->Path() : ""; }

 private:
  std::string Uid() const;
  std::string EntryPath() const;  // the user's list entry of the open chat
  void DestroyCells();
  void AddCell(const ChatObject& m, int position);
  void StopListening();
  void OpenList(const db::DatabaseReference& ref, const nlohmann::json& page);

  CSChatWidgets w_;
  CSChatHooks hooks_;
  bool bound_ = false;
  std::optional<db::DatabaseReference> dbRef_;
  std::optional<db::Query> chatreference_;
  db::ListenerHandle chat_handle_ = 0;
  float scroll_ = 1;
};

}  // namespace kv::chat
