#include "support/public_room.h"

#include <optional>

#include "platform/schema.h"

namespace kv::support {

void RaisePoolCounter(const db::Database& db, const std::string& poolBase) {
  db.Ref(schema::Join(poolBase, schema::kPoolMatch)).RunTransaction([](const db::Json& cur) -> std::optional<db::Json> {
    if (cur.is_null()) return cur;
    db::Json n = cur;
    n[schema::kPoolCounter] = (cur[schema::kPoolCounter].get<int64_t>() + 1) % 99996;
    return n;
  });
}

void TakeSeat(const db::Database& db, const std::string& roomPath, const db::Json& rec) {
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
