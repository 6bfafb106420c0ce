#pragma once
// ChatObject: one chat message record (table offers and admin messages of the lobby chat
// rooms; also the support and person-to-person chats). Stored as a JSON object whose
// member names are the field names; members without a value are not stored.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace kv::chat {

enum class MessageType { SelfText = 0, OpponantText = 1, AdminText = 2 };
enum class GameCode { Ludo = 0, Flappy = 1 };

struct ChatObject {
  int64_t timestamp = 0;
  std::optional<int64_t> amount, gameMode, type;
  std::string uid1, uid2, gameRoomId, userName, mob, pn1, pn2, customText;
  std::optional<int64_t> gameCode;

  bool IsAdmin() const { return type == static_cast<int64_t>(MessageType::AdminText); }
  nlohmann::json ToJson() const;
  // nullopt when j is not a message record (not an object, or a member of the wrong type).
  static std::optional<ChatObject> FromJson(const nlohmann::json& j);
};

// A person-to-person chat to open: the other player's name, user id and masked number;
// as a chat-list entry (cash_users/<uid>/p2p/list/<uid>) also the times of the last
// message and of the user's last visit, the chat's message list and the last text.
struct P2PChatInfoObj {
  std::string n, uid, m;
  int64_t ts = 0, r_ts = 0;
  std::string cid, txt;
  int32_t b_me = 0, b = 0;  // the server's; not read
};

// The phone number with its four characters at positions 6 to 9 masked ("****").
std::string MaskedPhone(const std::string& phone);

}  // namespace kv::chat
