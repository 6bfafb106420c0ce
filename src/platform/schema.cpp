/*
 * Builds the database's slash-separated paths by plain string concatenation, the longer ones from
 * the shorter. Segments are copied as given, with no check or escaping, so a '/' inside an id adds
 * a level to the path.
 */
#include "platform/schema.h"

namespace kv::schema {

// The '/' goes in even when a part is empty: Join("", "x") gives "/x", where Path would give "x".
std::string Join(std::string_view a, std::string_view b) {
  std::string out(a);
  out += '/';
  out += b;
  return out;
}

// A separator is added only once out holds text, so leading empty segments vanish, while a later
// one still leaves its slash: {"a", "", "b"} gives "a//b".
std::string Path(std::initializer_list<std::string_view> segments) {
  std::string out;
  for (std::string_view s : segments) {
    if (!out.empty()) out += '/';
    out += s;
  }
  return out;
}

std::string UserPath(std::string_view uid) { return Join(kUsers, uid); }
std::string UserMember(std::string_view uid, std::string_view member) { return Join(UserPath(uid), member); }
std::string QueuePath(std::string_view uid, std::string_view queue) { return Join(UserPath(uid), queue); }
std::string TransactionPath(std::string_view tid) { return Join(kTransactions, tid); }
std::string ConfPath(std::string_view key) { return Join(kConf, key); }

// Any seat count but 2 falls to the four-seat pool: (2, 50) gives cash_pb/two/50.
std::string PoolPath(int seats, int64_t fee) {
  return Join(Join(kPublicPools, seats == 2 ? kPoolTwo : kPoolFour), std::to_string(fee));
}
std::string PublicRoomsPath(int seats, int64_t fee) { return Join(PoolPath(seats, fee), kPoolRooms); }
std::string PrivateRoomPath(std::string_view rid) { return Join(kPrivateRooms, rid); }
std::string RoomCodePath(std::string_view code) { return Join(kRoomCodes, code); }

std::string ChatMessagesPath(std::string_view chat_room) { return Join(Join(kChatRooms, chat_room), chat::kMessages); }
std::string ChatRoomId(std::string_view game_id, std::string_view parent_id) {
  return std::string(game_id) + "_" + std::string(parent_id);
}

std::string PeerEntryPath(std::string_view uid, std::string_view peer) {
  return Path({kUsers, uid, user::kPeerChats, peer_chats::kList, peer});
}
std::string PeerChatMessagesPath(std::string_view chat_id) {
  return Path({kPeerChatNodes, chat_id, peer_chat::kMessages});
}
std::string SupportThreadPath(std::string_view uid) { return Join(kSupportThreads, uid); }
std::string NotificationPath(std::string_view uid) { return Join(kNotifications, uid); }

}  // namespace kv::schema
