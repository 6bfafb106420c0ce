#pragma once
// What a followed match room is to the server functions: its full path. A public room is
// `cash_pb/<pool>/<fee>/room/<id>`, a private room `pvt/rooms/<id>`. Any user can make a
// room node with an id that already stands elsewhere (in another pool, among the private
// rooms), so an id alone names no room; every record the server keeps about a room is
// named by a key made from the whole path:
//   public room    "<id>~<pool>~<fee>"
//   private room   "<id>~pvt"
// where a '%' or '~' inside a part is written "%25" or "%7E". The key is a valid database
// key, begins with the room id (so listings stay readable) and names exactly one path.
//
// Keyed this way: srv/rooms/<key>, srv/arch/<key>, and in a user node sv/won/<key>,
// sv/fee/<key> and sv/stk/<tid>/rk (the room a stake is in play in).
//
// Records written before rooms were keyed by path sit under the bare room id and hold
// the room's path in `p`. They are still read: RecordRoomPath accepts one for the path
// its `p` names when that path ends in the record's key, and a room loaded from one
// keeps that key.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kv::server {

struct RoomPlace {
  std::string path;  // the room node's path
  std::string id;    // its last segment
  bool is_public = false;
  std::string pool, fee;  // public rooms: the pool and stake segments as written
};

// The room a room-node path names; nullopt for any other path (or a segment that is not
// a valid key).
std::optional<RoomPlace> ParseRoomPath(const std::string& path);
// The record key of a room.
std::string RoomKey(const RoomPlace& room);
// RoomKey of the room a path names; nullopt when it names none.
std::optional<std::string> RoomKeyOfPath(const std::string& path);
// The path a record key names; nullopt for anything that is not such a key (an older
// record's bare room id among them).
std::optional<std::string> RoomPathOfKey(const std::string& key);

// The room a server record srv/rooms/<key> belongs to: the path its key names (when the
// record's `p`, if any, agrees), or for an older record under a bare room id the path in
// its `p` when that path ends in the id. nullopt for a record that belongs to no room.
std::optional<std::string> RecordRoomPath(const std::string& key, const nlohmann::json& record);

// The rooms a stake of `amount` chips linked to room id `id` can be taken into: the
// public rooms of that id whose path names that stake (private rooms take no stakes).
std::vector<std::string> StakeRoomPaths(const std::string& id, int64_t amount);

}  // namespace kv::server
