#pragma once
// GameChatCell: one message of a lobby chat room, made from one of three templates (the
// user's own message, another player's, an admin message) under the room's list.
#include <functional>
#include <map>
#include <string>

#include "chat/chat_object.h"
#include "platform/engine/engine.h"

namespace kv::chat {

enum class CellTemplate { Self, Opponant, Admin };

class GameChatCell {
 public:
  // Builds the cell's nodes under parent, named "<template>ChatCell<index>".
  GameChatCell(Node& parent, CellTemplate tmpl, int position);

  void ConfigureChatCellWithMessage(const ChatObject& message, int gameCode, int position,
                                    const std::map<std::string, int>& colorMap,
                                    std::function<void(const ChatObject&)> joinAction,
                                    std::function<void(const P2PChatInfoObj&)> chatAction);
  void StartChat();
  void PlayNowAction();

  Node* node = nullptr;
  CellTemplate tmpl;
  Label *userNameLabel = nullptr, *gameTextLabel = nullptr, *timeLabel = nullptr, *userInitialsLabel = nullptr,
        *adminGameInfoLabel = nullptr, *pn1Label = nullptr, *pn2Label = nullptr, *userMobileLabel = nullptr;
  Button *startGameButton = nullptr, *copyTextButton = nullptr, *chatButton = nullptr;
  int index = 0;
  ChatObject chatobj;
  ImageView* inititalsBubbleImage = nullptr;
  std::string initialsColour;  // the colour given to the initials bubble and the name ("#RRGGBB")
  std::function<void(const ChatObject&)> joinGameAction;
  std::function<void(const P2PChatInfoObj&)> chatAction;
};

// The nine name colours of other players (RGB hex).
extern const char* const kChatColors[9];
// "h:mm tt" of a time in milliseconds since 1970 (device-local time).
std::string ChatTime(int64_t ms);

}  // namespace kv::chat
