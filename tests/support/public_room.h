#pragma once
// Matchmaking's own writes for a public room, for test worlds whose scripted phones play
// the lobby's part against the server functions.
#include <optional>
#include <string>

#include "platform/db/database.h"
#include "platform/schema.h"

namespace kv::support {

// Raises the pool counter at <poolBase>/match by one (modulo 99996), as a search does.
inline void RaisePoolCounter(const db::Database& db, const std::string& poolBase) {
  db.Ref(schema::Join(poolBase, schema::kPoolMatch)).RunTransaction([](const db::Json& cur) -> std::optional<db::Json> {
    if (cur.is_null()) return cur;
    db::Json n = cur;
    n[schema::kPoolCounter] = (cur[schema::kPoolCounter].get<int64_t>() + 1) % 99996;
    return n;
  });
}

// Appends a seat record to the room's players list; the first seat starts the list and
// stamps createdAt.
inline void TakeSeat(const db::Database& db, const std::string& roomPath, const db::Json& rec) {
  db.Ref(roomPath).RunTransaction([rec](const db::Json& cur) -> std::optional<db::Json> {
    if (cur.is_null()) return cur;
    db::Json n = cur;
    namespace room = schema::room;
    if (!n.contains(room::kPlayers)) {
      n[room::kPlayers] = db::Json::array();
      n[room::kCreatedAt] = db::ServerTimestamp();
    }
    n[room::kPlayers].push_back(rec);
    return n;
  });
}

}  // namespace kv::support
