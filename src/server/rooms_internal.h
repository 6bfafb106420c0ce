#pragma once
// What the files of the Rooms unit share (rooms.cpp and rooms_<job>.cpp): the seat codes
// and colours of the room records, and the counter keys of roll and move records. Not
// for use outside the unit.
#include <array>
#include <optional>
#include <string>

#include "match/core/ludo_types.h"

namespace kv::server::rooms_internal {

// Seat index -> the rules core's text for that seat.
inline std::array<std::string, 4> BySeat(std::string_view (*text)(ludo::Colour)) {
  std::array<std::string, 4> out;
  for (size_t i = 0; i < out.size(); ++i) out[i] = std::string(text(ludo::ColourAt(static_cast<int>(i))));
  return out;
}
// Seat index -> code of its record node (game_play/<code>, srv/arch/<id>/<code>).
inline const std::array<std::string, 4> kCodes = BySeat(ludo::SeatCode);
// Seat index -> colour as the leave, presence and departure records name it.
inline const std::array<std::string, 4> kColours = BySeat(ludo::ColourText);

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
