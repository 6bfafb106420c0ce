/*
 * Turns a room's database path into the flat key naming its server records, and turns keys and
 * records back into paths. A path is split on '/' and its segments checked before the public or
 * private shape is accepted. The path's parts are escaped before '~' joins them, so reading splits
 * first and unescapes afterwards. The way back rebuilds a path, makes its key again and accepts
 * only an exact match.
 */
#include "server/room_key.h"

#include "platform/schema.h"
#include "server/util.h"

namespace kv::server {

namespace {

constexpr char kSeparator = '~';
constexpr const char* kPrivateTag = "pvt";

// Empty segments are kept and the result has at least one element, so back() and [0] are valid on
// it: "a//b" gives "a", "", "b".
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out(1);
  for (char c : s) {
    if (c == sep) out.emplace_back();
    else out.back() += c;
  }
  return out;
}

std::string Escape(const std::string& part) {
  std::string out;
  for (char c : part) {
    if (c == '%') out += "%25";
    else if (c == kSeparator) out += "%7E";
    else out += c;
  }
  return out;
}

// The inverse of Escape; nullopt for any text Escape never writes, so that each key
// decodes to one path only.
std::optional<std::string> Unescape(const std::string& part) {
  std::string out;
  for (size_t i = 0; i < part.size(); ++i) {
    if (part[i] != '%') {
      out += part[i];
      continue;
    }
    // Near the end of the text substr returns fewer than two characters, so a cut-off escape such
    // as "%2" matches neither code and is refused.
    std::string code = part.substr(i + 1, 2);
    if (code == "25") out += '%';
    else if (code == "7E") out += kSeparator;
    else return std::nullopt;
    i += 2;
  }
  return out;
}

}  // namespace

std::optional<RoomPlace> ParseRoomPath(const std::string& path) {
  auto segs = Split(path, '/');
  for (const auto& s : segs)
    if (!SafeKey(s)) return std::nullopt;
  RoomPlace r;
  r.path = path;
  r.id = segs.back();
  auto private_parent = Split(std::string(schema::kPrivateRooms), '/');
  if (segs.size() == 3 && segs[0] == private_parent[0] && segs[1] == private_parent[1]) return r;
  if (segs.size() == 5 && segs[0] == schema::kPublicPools && segs[3] == schema::kPoolRooms) {
    r.is_public = true;
    r.pool = segs[1];
    r.fee = segs[2];
    return r;
  }
  return std::nullopt;
}

std::string RoomKey(const RoomPlace& room) {
  std::string key = Escape(room.id) + kSeparator;
  if (room.is_public) return key + Escape(room.pool) + kSeparator + Escape(room.fee);
  return key + kPrivateTag;
}

std::optional<std::string> RoomKeyOfPath(const std::string& path) {
  auto room = ParseRoomPath(path);
  if (!room) return std::nullopt;
  return RoomKey(*room);
}

std::optional<std::string> RoomPathOfKey(const std::string& key) {
  auto parts = Split(key, kSeparator);
  std::vector<std::string> plain;
  for (const auto& p : parts) {
    auto u = Unescape(p);
    if (!u) return std::nullopt;
    plain.push_back(*u);
  }
  std::string path;
  if (parts.size() == 2 && parts[1] == kPrivateTag) path = schema::PrivateRoomPath(plain[0]);
  else if (parts.size() == 3)
    path = JoinPath({std::string(schema::kPublicPools), plain[1], plain[2], std::string(schema::kPoolRooms), plain[0]});
  else return std::nullopt;
  // every part a valid key, and the key the one that path is given
  if (RoomKeyOfPath(path) != key) return std::nullopt;
  return path;
}

std::optional<std::string> RecordRoomPath(const std::string& key, const nlohmann::json& record) {
  if (!record.is_object()) return std::nullopt;
  auto p = StringMember(record, "p");
  // An older bare id can itself look like a key: for key "x~pvt" with `p` "pvt/rooms/x~pvt", the
  // decoded path "pvt/rooms/x" disagrees with `p`, and the id test below accepts the record.
  if (auto path = RoomPathOfKey(key); path && (!p || *p == *path)) return path;
  if (!p) return std::nullopt;
  auto room = ParseRoomPath(*p);
  if (!room || room->id != key) return std::nullopt;
  return *p;
}

std::vector<std::string> StakeRoomPaths(const std::string& id, int64_t amount) {
  if (!SafeKey(id) || amount <= 0) return {};
  std::vector<std::string> out;
  for (int seats : {2, 4}) out.push_back(schema::Join(schema::PublicRoomsPath(seats, amount), id));
  return out;
}

}  // namespace kv::server
