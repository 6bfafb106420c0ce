#pragma once
// What the files of the Rooms unit share (rooms.cpp and rooms_<job>.cpp): the seat codes
// and colours of the room records, and the counter keys of roll and move records. Not
// for use outside the unit.
#include <optional>
#include <string>

namespace kv::server::rooms_internal {

// Seat index -> code of its record node (game_play/<code>, srv/arch/<id>/<code>).
inline constexpr const char* kCodes[] = {"R", "G", "Y", "B"};
// Seat index -> colour as the leave, presence and departure records name it.
inline constexpr const char* kColours[] = {"RED", "GREEN", "YELLOW", "BLUE"};

// -1 for anything but a seat code.
inline int SeatOfCode(const std::string& s) {
  for (int i = 0; i < 4; ++i)
    if (s == kCodes[i]) return i;
  return -1;
}
// -1 for anything but a seat colour.
inline int SeatOfColour(const std::string& s) {
  for (int i = 0; i < 4; ++i)
    if (s == kColours[i]) return i;
  return -1;
}
// The dice list a seat reads: the first seat reads list 0, every other seat list 1.
inline int FlagOf(int seat) { return seat == 0 ? 0 : 1; }

// A counter key of a roll or move record: a whole number >= 1 of at most seven digits.
inline std::optional<int> CounterKey(const std::string& k) {
  if (k.empty() || k.size() > 7) return std::nullopt;
  int n = 0;
  for (char c : k) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n < 1) return std::nullopt;
  return n;
}

}  // namespace kv::server::rooms_internal
