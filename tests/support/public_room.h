#pragma once
// Matchmaking's own writes for a public room, for test worlds whose scripted phones play
// the lobby's part against the server functions.
#include <string>

#include "platform/db/database.h"

namespace kv::support {

// Raises the pool counter at <poolBase>/match by one (modulo 99996), as a search does.
void RaisePoolCounter(const db::Database& db, const std::string& poolBase);

// Appends a seat record to the room's players list; the first seat starts the list and
// stamps createdAt.
void TakeSeat(const db::Database& db, const std::string& roomPath, const db::Json& rec);

}  // namespace kv::support
