/*
 * Updates pool and room data in transactions that compute the new value from the current one.
 * Where the current value is null, both return it unchanged and add nothing.
 */
#include "support/public_room.h"

#include <optional>

namespace kv::support {

void RaisePoolCounter(const db::Database& db, const std::string& poolBase) {
  db.Ref(poolBase + "/match").RunTransaction([](const db::Json& cur) -> std::optional<db::Json> {
    if (cur.is_null()) return cur;
    db::Json n = cur;
    // The counter wraps around: 99994 becomes 99995, and 99995 becomes 0.
    n["ctr"] = (cur["ctr"].get<int64_t>() + 1) % 99996;
    return n;
  });
}

void TakeSeat(const db::Database& db, const std::string& roomPath, const db::Json& rec) {
  // rec is captured by value, so the function does not depend on the caller's record still
  // existing.
  db.Ref(roomPath).RunTransaction([rec](const db::Json& cur) -> std::optional<db::Json> {
    if (cur.is_null()) return cur;
    db::Json n = cur;
    if (!n.contains("players")) {
      n["players"] = db::Json::array();
      n["createdAt"] = db::ServerTimestamp();
    }
    n["players"].push_back(rec);
    return n;
  });
}

}  // namespace kv::support
