/*
 * Announces new offers from chat rooms in a label per stake club and in a shared overlay.
 * HandleNewMessage filters the offer, plays the sound, dims the colours and composes the text;
 * HighlightText puts that text in place after a short delay and brightens it. ClubOf is the single
 * place that sorts by amount, so label and heading agree.
 */
#include "chat/notification_message_script.h"

#include "platform/app.h"
#include "platform/engine/widgets.h"

namespace kv::chat {

namespace {
enum class Club { Lite, Daily, Pro };
Club ClubOf(const ChatObject& m) {
  // Must come first, because the comparisons below dereference the optional amount.
  if (!m.amount) return Club::Pro;
  if (*m.amount < 100) return Club::Lite;
  if (*m.amount < 1000) return Club::Daily;
  return Club::Pro;
}
std::string Opt(const std::optional<int64_t>& v) { return v ? std::to_string(*v) : ""; }
}  // namespace

Color HexColor::getColorWithHex(const std::string& hex) {
  Color c = Color::White();
  Color::ParseHex("#" + hex, c);
  return c;
}

NotificationWidgets BuildNotificationWidgets(Node& parent) {
  // Flat under the parent, so that a screen laid out automatically shows them as rows of
  // its column (a container would become a view over the whole screen).
  NotificationWidgets w;
  w.liteNewMessageLabel = &AddLabel(parent, "liteNewMessageLabel");
  w.dailyNewMessageLabel = &AddLabel(parent, "dailyNewMessageLabel");
  w.proNewMessageLabel = &AddLabel(parent, "proNewMessageLabel");
  w.overlayBackground = AddPanel(parent, "notificationStrip").Get<ImageView>();
  w.overlayHeadingText = &AddLabel(parent, "overlayHeadingText");
  w.overlayMessageText = &AddLabel(parent, "overlayMessageText");
  return w;
}

Label* NotificationMessageScript::ClubLabel(const ChatObject& m) const {
  switch (ClubOf(m)) {
    case Club::Lite: return w_.liteNewMessageLabel;
    case Club::Daily: return w_.dailyNewMessageLabel;
    case Club::Pro: return w_.proNewMessageLabel;
  }
  return w_.proNewMessageLabel;
}

std::string NotificationMessageScript::ClubHeading(const ChatObject& m) {
  switch (ClubOf(m)) {
    case Club::Lite: return "LITE CLUB";
    case Club::Daily: return "DAILY CLUB";
    case Club::Pro: return "PRO CLUB";
  }
  return "PRO CLUB";
}

void NotificationMessageScript::HandleNewMessage(const ChatObject& message) {
  const auto& f = app().State<NotificationFilter>();
  // Both ends of the range are included: with 100 to 500 open, an offer of 500 is dropped and 501
  // is shown. An offer without an amount passes this test.
  if (message.amount && f.openedMinVal <= *message.amount && *message.amount <= f.openedMaxVal) return;
  if (message.IsAdmin()) return;
  currentMessage = message;
  if (playSound_) playSound_();
  ClubLabel(message)->color = HexColor::getColorWithHex("289F8C");
  Color dim = HexColor::getColorWithHex("6A6A6A");
  w_.overlayMessageText->color = dim;
  w_.overlayHeadingText->color = dim;
  w_.overlayBackground->color = dim;
  // Amount 500 and mode 2 from Asha give "Asha : Rs.500, 2g"; a missing number leaves its place
  // empty.
  std::string text = message.userName + " : Rs." + Opt(message.amount) + ", " + Opt(message.gameMode) + "g";
  HighlightText(text, message);
}

void NotificationMessageScript::HighlightText(const std::string& text, const ChatObject& message) {
  // Text and message are captured by value, since the caller's references may be gone when the
  // delay ends. Until then the labels keep their previous text in the dim colours.
  After(kHighlightDelay, [this, text, message] {
    w_.overlayMessageText->text = text;
    w_.overlayMessageText->color = HexColor::getColorWithHex("FFFFFF");
    Label* label = ClubLabel(message);
    label->text = text;
    label->color = HexColor::getColorWithHex("2ECFB5");
    w_.overlayHeadingText->text = ClubHeading(message);
    w_.overlayHeadingText->color = HexColor::getColorWithHex("BEBEBE");
    w_.overlayBackground->color = HexColor::getColorWithHex("2ECFB5");
  });
}

}  // namespace kv::chat
