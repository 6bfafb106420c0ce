#pragma once
// The state of a followed room, and the one place it turns into the text stored as `st`
// of srv/rooms/<id> and back. A state only ever moves away from active: to won once a
// winner's pot is claimed, or to called off once no winner will be paid.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace kv::server {

enum class RoomStatus {
  kActive,       // "a": the match is on; dice are issued and departures followed
  kWon,          // "w": the pot is claimed for one winner (srv/rooms/<id>/pay), paid or being paid
  kCalledOff,    // "c": no winner; every stake in play goes back
  kUnrecognised  // any other stored text: followed as none of the above, never written
};

// The stored text of a status: "a", "w" or "c" ("" for kUnrecognised).
const char* RoomStatusText(RoomStatus status);
// The status a stored text names; kUnrecognised for any other text.
RoomStatus RoomStatusOfText(const std::string& text);
// The status stored as `st` of a srv/rooms record; nullopt when the record has no `st`
// text (callers differ on what a missing state means).
std::optional<RoomStatus> StoredRoomStatus(const nlohmann::json& record);

}  // namespace kv::server
