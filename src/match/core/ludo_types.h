#pragma once
// Basic vocabulary of the Ludo rules core: seat colours, tokens, their names, and the
// fixed tables that depend only on the number of seats (turn order, next colour,
// capture order, stacking order). Pure data, no engine or database types.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kv::ludo {

// Seat colour. The numeric order is the seating order of the room's `players`
// array (position 0 RED, 1 GREEN, 2 YELLOW, 3 BLUE) and indexes every per-colour array.
// `None` is the text "NONE" that `playerTurn` holds once the match is decided.
enum class Colour : uint8_t { Red = 0, Green = 1, Yellow = 2, Blue = 3, None = 4 };

// One-letter colour names for tables written out square by square (`using namespace letters;`
// inside a file that needs them).
namespace letters {
inline constexpr Colour R = Colour::Red, G = Colour::Green, Y = Colour::Yellow, B = Colour::Blue;
}  // namespace letters

inline constexpr int kColourCount = 4;
inline constexpr int kTokensPerColour = 4;
inline constexpr int kTokenCount = 16;

inline constexpr int Index(Colour c) { return static_cast<int>(c); }
inline constexpr Colour ColourAt(int index) { return static_cast<Colour>(index); }
inline constexpr bool IsSeatColour(Colour c) { return Index(c) < kColourCount; }

// "RED", "GREEN", "YELLOW", "BLUE"; "NONE" for Colour::None.
std::string_view ColourText(Colour c);
// Exact, case-sensitive match of the four seat texts and "NONE"; anything else gives nullopt.
std::optional<Colour> ParseColour(std::string_view text);
// "red", "green", "yellow", "blue" (token and node names); "" for Colour::None.
std::string_view ColourLower(Colour c);
// "Red", "Green", "Yellow", "Blue" (block, yard and frame names); "" for Colour::None.
std::string_view ColourCapitalised(Colour c);
// Seat code naming the seat node under `game_play`: "R", "G", "Y", "B" ("" for None).
std::string_view SeatCode(Colour c);
// Seat flag choosing the dice list `dm/<flag>`: 0 for RED, 1 for the others (-1 for None).
int SeatFlag(Colour c);

// A token: index = colour * 4 + (number - 1); number 1..4 is the Roman numeral I..IV
// used in move records. kNoToken stands for "none" (no token moved yet).
using TokenId = int8_t;
inline constexpr TokenId kNoToken = -1;

inline constexpr TokenId MakeToken(Colour c, int number) {
  return static_cast<TokenId>(Index(c) * kTokensPerColour + (number - 1));
}
inline constexpr Colour TokenColour(TokenId t) { return ColourAt(t / kTokensPerColour); }
inline constexpr int TokenNumber(TokenId t) { return t % kTokensPerColour + 1; }
inline constexpr bool IsToken(TokenId t) { return t >= 0 && t < kTokenCount; }

// "I", "II", "III", "IV" for 1..4.
std::string_view RomanNumeral(int number);
// Field name of the token object, e.g. "redPlayerI", "yellowPlayerIV".
std::string TokenName(TokenId t);
// Field name of its step count, e.g. "redPlayerI_Steps".
std::string StepsName(TokenId t);
// Token label naming the last mover, e.g. "RED PLAYER I", "YELLOW PLAYER IV"; "none" for kNoToken.
std::string TokenLabel(TokenId t);
// Inverse of TokenLabel (exact text); "none" and unknown texts give kNoToken.
TokenId TokenFromLabel(std::string_view label);

// Bit set of a colour's tokens: bit (number - 1) stands for token number I..IV.
using TokenMask = uint8_t;

// A small fixed-capacity list of seat colours (turn order, departures, remaining seats).
struct ColourList {
  std::array<Colour, kColourCount> items{};
  uint8_t count = 0;

  int size() const { return count; }
  bool empty() const { return count == 0; }
  Colour operator[](int i) const { return items[i]; }
  const Colour* begin() const { return items.data(); }
  const Colour* end() const { return items.data() + count; }
  bool contains(Colour c) const;
  int indexOf(Colour c) const;  // -1 when absent
  void push(Colour c);          // appends; ignores a fifth colour
  bool remove(Colour c);        // removes the first occurrence; false when absent
  void clear() { count = 0; }
  friend bool operator==(const ColourList& a, const ColourList& b);
};

// Turn order `turnArray` fixed at match start: 2 seats RED, GREEN; 3 seats RED, GREEN,
// YELLOW; 4 seats RED, BLUE, GREEN, YELLOW. Other seat counts give an empty list.
ColourList TurnArray(int howManyPlayers);
// Seats in play (in seating order): RED, GREEN[, YELLOW[, BLUE]].
ColourList SeatsInPlay(int howManyPlayers);
// The seat in turn at match start: RED with 2 or 4 seats, YELLOW with 3.
Colour FirstInTurn(int howManyPlayers);

// Next colour after C used by the move operation and by a roll with nothing to move:
//   2 seats RED->GREEN, GREEN->RED; 3 seats RED->GREEN, GREEN->YELLOW, YELLOW->RED;
//   4 seats RED->BLUE, BLUE->GREEN, GREEN->YELLOW, YELLOW->RED.
// Colours the table leaves "unchanged" (BLUE/YELLOW with 2 seats, BLUE with 3) return C.
Colour NextColour(Colour c, int howManyPlayers);

// Colours whose tokens a mover of colour `mover` may capture, in the order they are checked:
//   2 seats RED: GREEN; GREEN: RED.  3 seats RED: YELLOW, GREEN; GREEN: RED, YELLOW;
//   YELLOW: RED, GREEN.  4 seats RED: GREEN, BLUE, YELLOW; GREEN: RED, BLUE, YELLOW;
//   YELLOW: RED, GREEN, BLUE; BLUE: RED, GREEN, YELLOW.  Anything else: empty.
ColourList CaptureColours(Colour mover, int howManyPlayers);

// The fixed order in which `NumberOfPlayersOnPosition` compares and spreads the tokens:
// RED I, GREEN I, BLUE I, YELLOW I, RED II, GREEN II, BLUE II, YELLOW II, GREEN III,
// BLUE III, YELLOW III, RED III, RED IV, GREEN IV, BLUE IV, YELLOW IV.
const std::array<TokenId, kTokenCount>& StackingOrder();

// Result overlay pictures, by resource path: "Texture/winner", "Texture/win2",
// "Texture/win3", "Texture/loose", "Texture/left". `Unset` is the scene's initial
// picture (the ranking table's "picture unchanged" leaves it as it is).
enum class Picture : uint8_t { Unset = 0, Winner, Win2, Win3, Loose, Left };
std::string_view PicturePath(Picture p);  // "" for Unset

}  // namespace kv::ludo
