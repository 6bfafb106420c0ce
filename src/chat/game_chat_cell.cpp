/*
 * Builds the nodes of one chat message and fills them according to the cell's template. The
 * constructor creates the same widgets for every template; ConfigureChatCellWithMessage then
 * decides what is shown and stores the message with its two callbacks. Button clicks go through
 * PlayNowAction and StartChat, which hand the stored data to those callbacks. ChatTime and the
 * colour table are also available to other screens.
 */
#include "chat/game_chat_cell.h"

#include <ctime>

#include "platform/engine/widgets.h"

namespace kv::chat {

const char* const kChatColors[9] = {"F877FF", "B378FF", "FF78B5", "FF7E77", "FFBB78",
                                    "FFE977", "94FF78", "77FFF8", "77BFFF"};

namespace {
const char* TemplateName(CellTemplate t) {
  switch (t) {
    case CellTemplate::Self: return "self";
    case CellTemplate::Opponant: return "opponant";
    case CellTemplate::Admin: return "admin";
  }
  return "";
}
Color Hex(const std::string& hex) {
  auto byte = [&hex](size_t i) { return static_cast<float>(std::stoi(hex.substr(i, 2), nullptr, 16)) / 255.0f; };
  // Checked before byte runs, so substr stays in range; other lengths give white. "FFBB78" becomes
  // 255, 187 and 120, each divided by 255.
  if (hex.size() != 6) return Color::White();
  return {byte(0), byte(2), byte(4)};
}
}  // namespace

std::string ChatTime(int64_t ms) {
  std::time_t t = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  localtime_r(&t, &tm);
  // Hours 0 and 12 both leave remainder 0 and are shown as 12: 00:07 gives "12:07 AM", 13:05 gives
  // "1:05 PM".
  int h = tm.tm_hour % 12;
  if (h == 0) h = 12;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%d:%02d %s", h, tm.tm_min, tm.tm_hour < 12 ? "AM" : "PM");
  return buf;
}

GameChatCell::GameChatCell(Node& parent, CellTemplate t, int position) : tmpl(t), index(position) {
  node = &parent.AddChild(std::string(TemplateName(t)) + "ChatCell" + std::to_string(position));
  userNameLabel = &AddLabel(*node, "userNameLabel");
  gameTextLabel = &AddLabel(*node, "gameTextLabel", "PLAY NOW");
  timeLabel = &AddLabel(*node, "timeLabel");
  userInitialsLabel = &AddLabel(*node, "userInitialsLabel");
  adminGameInfoLabel = &AddLabel(*node, "adminGameInfoLabel", "MATCH FOUND");
  adminGameInfoLabel->node().SetVisible(false);
  pn1Label = &AddLabel(*node, "pn1Label");
  pn2Label = &AddLabel(*node, "pn2Label");
  userMobileLabel = &AddLabel(*node, "userMobileLabel");
  startGameButton = &AddButton(*node, "startGameButton", "PLAY");
  copyTextButton = &AddButton(*node, "copyTextButton", "COPY");
  chatButton = &AddButton(*node, "chatButton", "CHAT");
  inititalsBubbleImage = AddPanel(*node, "inititalsBubbleImage").Get<ImageView>();
  // The listener holds this, so the cell must not be moved or copied to another address while its
  // node can be clicked.
  startGameButton->on_click.AddListener([this] { PlayNowAction(); });
}

// Fills the common fields first, then leaves early: Admin cells stop after the two pn labels, Self
// cells after the initial. Sender colour and the chat button are thus set up for Opponant cells
// alone.
void GameChatCell::ConfigureChatCellWithMessage(const ChatObject& message, int gameCode, int position,
                                                const std::map<std::string, int>& colorMap,
                                                std::function<void(const ChatObject&)> joinAction,
                                                std::function<void(const P2PChatInfoObj&)> chtAction) {
  // For Ludo, amount 50 and mode 2 read "₹50, 2G", with 0 for a missing value. Other games keep
  // the text the label already had.
  if (gameCode == static_cast<int>(GameCode::Ludo))
    gameTextLabel->text = std::string("₹") + std::to_string(message.amount.value_or(0)) + ", " +
                          std::to_string(message.gameMode.value_or(0)) + "G";
  index = position;
  timeLabel->text = ChatTime(message.timestamp);
  userNameLabel->text = message.userName;
  chatobj = message;
  joinGameAction = std::move(joinAction);
  chatAction = std::move(chtAction);
  if (tmpl == CellTemplate::Admin) {
    adminGameInfoLabel->node().SetVisible(true);
    startGameButton->node().SetVisible(false);
    pn1Label->text = message.pn1;
    pn2Label->text = message.pn2;
    return;
  }
  userInitialsLabel->text = message.userName.empty() ? "A" : message.userName.substr(0, 1);
  if (tmpl == CellTemplate::Self) return;
  auto it = colorMap.find(message.uid1);
  // The remainder wraps the sender's number round the nine colours: 11 gives index 2, "FF78B5". A
  // sender not in the map gets index 0.
  std::string hex = kChatColors[it == colorMap.end() ? 0 : it->second % 9];
  initialsColour = "#" + hex;
  if (inititalsBubbleImage) inititalsBubbleImage->color = Hex(hex);
  userNameLabel->color = Hex(hex);
  userMobileLabel->text = message.mob;
  chatButton->on_click.RemoveAllListeners();
  chatButton->on_click.AddListener([this] { StartChat(); });
}

// Describes the sender of the stored message as the peer to chat with; without a callback the
// click does nothing.
void GameChatCell::StartChat() {
  P2PChatInfoObj info{chatobj.userName, chatobj.uid1, chatobj.mob};
  if (chatAction) chatAction(info);
}

void GameChatCell::PlayNowAction() {
  if (joinGameAction) joinGameAction(chatobj);
}

}  // namespace kv::chat
