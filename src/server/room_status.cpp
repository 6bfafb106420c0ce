/*
 * Converts room states to and from their stored text through one table that both directions
 * search.
 */
#include "server/room_status.h"

#include "server/util.h"

namespace kv::server {

namespace {

struct StatusText {
  RoomStatus status;
  const char* text;
};
// A status without a row here is written as "" and its text is read back as kUnrecognised.
constexpr StatusText kStatusTexts[] = {
    {RoomStatus::kActive, "a"},
    {RoomStatus::kWon, "w"},
    {RoomStatus::kCalledOff, "c"},
};

}  // namespace

const char* RoomStatusText(RoomStatus status) {
  for (const auto& s : kStatusTexts)
    if (s.status == status) return s.text;
  return "";
}

RoomStatus RoomStatusOfText(const std::string& text) {
  for (const auto& s : kStatusTexts)
    if (text == s.text) return s.status;
  return RoomStatus::kUnrecognised;
}

std::optional<RoomStatus> StoredRoomStatus(const Json& record) {
  auto text = StringMember(record, "st");
  if (!text) return std::nullopt;
  return RoomStatusOfText(*text);
}

}  // namespace kv::server
