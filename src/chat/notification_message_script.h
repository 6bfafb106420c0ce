#pragma once
// NotificationMessageScript: the lobby's banner of new table offers from other chat rooms.
// Each offer copied to the user's notification path (ntf/<uid>, handed out by the server
// function GetNotificationReference) is passed to HandleNewMessage: it is shown in its
// club's label (lite below 100, daily 100 to 999, pro from 1000 or without an amount) and
// in the overlay with the club's name, dim first and bright 0.2 seconds later, and the
// notification sound plays. Offers of the open chat room's stake range and admin
// messages are not notified. Main thread only.
#include <cstdint>
#include <functional>
#include <string>

#include "chat/chat_object.h"
#include "platform/engine/engine.h"

namespace kv::chat {

class HexColor {
 public:
  // "#" + hex as an HTML colour; six digits give alpha 1. Anything else: white.
  static Color getColorWithHex(const std::string& hex);
};

// The stake range of the chat room open in the lobby (class-wide, per App); both 0 when
// none is open. The chat room sets it when it opens and clears it when it closes.
struct NotificationFilter {
  int32_t openedMinVal = 0, openedMaxVal = 0;
};

struct NotificationWidgets {
  Label *liteNewMessageLabel = nullptr, *dailyNewMessageLabel = nullptr, *proNewMessageLabel = nullptr;
  Label *overlayMessageText = nullptr, *overlayHeadingText = nullptr;
  ImageView* overlayBackground = nullptr;
};

NotificationWidgets BuildNotificationWidgets(Node& parent);

class NotificationMessageScript : public Controller {
 public:
  static constexpr double kHighlightDelay = 0.2;

  NotificationMessageScript(NotificationWidgets w, std::function<void()> playSound = {})
      : w_(w), playSound_(std::move(playSound)) {}

  void HandleNewMessage(const ChatObject& message);
  void HighlightText(const std::string& text, const ChatObject& message);

  ChatObject currentMessage;
  const NotificationWidgets& widgets() const { return w_; }
  // The club label of an offer's amount, and the club's heading.
  Label* ClubLabel(const ChatObject& m) const;
  static std::string ClubHeading(const ChatObject& m);

 private:
  NotificationWidgets w_;
  std::function<void()> playSound_;
};

}  // namespace kv::chat
