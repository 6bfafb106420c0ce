#pragma once
// The support and person-to-person chats and the lobby's message notifications, on the
// server's side.
//
//  * A person-to-person chat starts when a user writes its first message as the value of
//    its own list entry cash_users/<uid>/p2p/list/<peer>. The chat is made at
//    p2pc/<chat id> (the id a digest of the two user ids, so both users reach the same
//    chat): its two members under u, and the message pushed under m. Malformed first
//    messages are removed from the entry and logged.
//  * Every new message of a chat updates both users' list entries (ts, txt, cid; the
//    receiver's n and m from the message, the sender's read mark to the message's time)
//    and adds one to the receiver's p2p/un_rd. All of these are transactions, so phones
//    writing at once lose no count.
//  * A user's message in the support thread qv3/<uid> puts the user at the top of the
//    support team's list qv3/list/c and changes qv3/list/up.
//  * A user's table offer in a lobby chat room is copied to the notification path
//    ntf/<uid> of every user who asked for one (NotificationReference), the author left
//    out. Copies older than the offer expiry are removed by Tick.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "server/context.h"

namespace kv::server {

class PeerChats : public std::enable_shared_from_this<PeerChats> {
 public:
  explicit PeerChats(std::shared_ptr<ServerContext> ctx);

  void Start();
  // First messages a stopped instance left unanswered.
  void Rescan();
  // Periodic: old notification copies removed.
  void Tick();

  // The answer of the HTTP function GetNotificationReference for the user whose sign-in
  // token was checked (uid) and the request body: {"reference": "ntf/<uid>"}, and the user
  // is registered for copies. Nullopt (with *why) when the body is not a JSON object
  // naming that same user.
  std::optional<Json> NotificationReference(const std::string& uid, const std::string& body, std::string* why);

  // The chat id of two users, the same whichever is named first.
  static std::string ChatId(const std::string& a, const std::string& b);

  static constexpr size_t kMaxText = 1000;      // characters of a message's text
  static constexpr int64_t kNotificationKeepMs = 60'000;

 private:
  void StartChat(const std::string& uid, const std::string& peer, const Json& first);
  void FanOut(const std::string& chat_id, const std::string& key, const Json& message);
  void SupportMessage(const std::string& uid, const Json& message);
  void CopyOffer(const std::string& room, const std::string& key, const Json& offer);
  void RemoveOldNotifications();

  std::shared_ptr<ServerContext> ctx_;
  int64_t next_sweep_ms_ = 0;
};

// The HTTP function GetNotificationReference: the caller's sign-in token comes in the
// Authorization header ("Bearer <token>"); verify gives its user id or nullopt. 401 for a
// missing or bad token, 400 for a body that does not name the token's user, else 200 with
// PeerChats::NotificationReference's answer.
struct HttpAnswer {
  int status = 200;
  std::string body;
};
HttpAnswer AnswerNotificationReference(PeerChats& chats,
                                       const std::function<std::optional<std::string>(const std::string&)>& verify,
                                       const std::string& authorization, const std::string& body);

}  // namespace kv::server
