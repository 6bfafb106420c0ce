/*
 * Holds the lookup tables and conversions for colours, tokens and seat counts, together with the
 * list operations of ColourList. Colour names go through Entry, which indexes by the enum's value,
 * and token names are built from the colour and number packed in a TokenId. The seat-count
 * functions switch on the number of seats and answer other counts with an empty list or an
 * unchanged colour, except FirstInTurn, which answers RED. TurnArray and NextColour describe the
 * same cycle and must be changed together.
 */
#include "match/core/ludo_types.h"

namespace kv::ludo {

namespace {
constexpr std::array<std::string_view, 5> kColourTexts = {"RED", "GREEN", "YELLOW", "BLUE", "NONE"};
constexpr std::array<std::string_view, 5> kSeatCodes = {"R", "G", "Y", "B", ""};
constexpr std::array<std::string_view, 5> kLower = {"red", "green", "yellow", "blue", ""};
constexpr std::array<std::string_view, 5> kCapitalised = {"Red", "Green", "Yellow", "Blue", ""};
constexpr std::array<std::string_view, 4> kNumerals = {"I", "II", "III", "IV"};

using namespace letters;

ColourList List(std::initializer_list<Colour> cs) {
  ColourList l;
  for (Colour c : cs) l.push(c);
  return l;
}

// The entry of c in one of the tables above; Colour::None and anything out of range read
// the table's last entry.
std::string_view Entry(const std::array<std::string_view, 5>& table, Colour c) {
  auto i = static_cast<size_t>(c);
  return i < table.size() ? table[i] : table[4];
}
}  // namespace

std::string_view ColourText(Colour c) { return Entry(kColourTexts, c); }
std::string_view ColourLower(Colour c) { return Entry(kLower, c); }
std::string_view ColourCapitalised(Colour c) { return Entry(kCapitalised, c); }

std::optional<Colour> ParseColour(std::string_view text) {
  // The position of the match becomes the enum value, so kColourTexts must keep the order of
  // Colour; index 4 turns "NONE" into Colour::None.
  for (size_t i = 0; i < kColourTexts.size(); ++i)
    if (kColourTexts[i] == text) return static_cast<Colour>(i);
  return std::nullopt;
}

std::string_view SeatCode(Colour c) { return Entry(kSeatCodes, c); }

int SeatFlag(Colour c) {
  if (!IsSeatColour(c)) return -1;
  return c == Colour::Red ? 0 : 1;
}

std::string_view RomanNumeral(int number) {
  // Rejects out-of-range numbers before the cast, where 0 - 1 would become a huge index.
  if (number < 1 || number > 4) return "";
  return kNumerals[static_cast<size_t>(number - 1)];
}

std::string TokenName(TokenId t) {
  if (!IsToken(t)) return "none";
  std::string s(ColourLower(TokenColour(t)));
  s += "Player";
  s += RomanNumeral(TokenNumber(t));
  return s;
}

std::string StepsName(TokenId t) { return IsToken(t) ? TokenName(t) + "_Steps" : std::string(); }

std::string TokenLabel(TokenId t) {
  if (!IsToken(t)) return "none";
  std::string s(ColourText(TokenColour(t)));
  s += " PLAYER ";
  s += RomanNumeral(TokenNumber(t));
  return s;
}

TokenId TokenFromLabel(std::string_view label) {
  // Builds each label and compares, so it stays the inverse of TokenLabel if the wording changes.
  // Token 5 is colour 5 / 4 = 1, GREEN, and number 5 % 4 + 1 = 2, giving "GREEN PLAYER II".
  for (TokenId t = 0; t < kTokenCount; ++t)
    if (TokenLabel(t) == label) return t;
  return kNoToken;
}

bool ColourList::contains(Colour c) const { return indexOf(c) >= 0; }

int ColourList::indexOf(Colour c) const {
  for (int i = 0; i < count; ++i)
    if (items[static_cast<size_t>(i)] == c) return i;
  return -1;
}

void ColourList::push(Colour c) {
  if (count < kColourCount) items[count++] = c;
}

bool ColourList::remove(Colour c) {
  int i = indexOf(c);
  if (i < 0) return false;
  // Closes the gap so that order is kept. Removing RED from RED, GREEN, YELLOW leaves GREEN,
  // YELLOW and a stale YELLOW in the third slot, beyond count.
  for (int j = i; j + 1 < count; ++j) items[static_cast<size_t>(j)] = items[static_cast<size_t>(j + 1)];
  --count;
  return true;
}

bool operator==(const ColourList& a, const ColourList& b) {
  if (a.count != b.count) return false;
  // Stops at count because slots past it may hold leftovers from remove or clear.
  for (int i = 0; i < a.count; ++i)
    if (a.items[static_cast<size_t>(i)] != b.items[static_cast<size_t>(i)]) return false;
  return true;
}

ColourList TurnArray(int n) {
  switch (n) {
    case 2: return List({R, G});
    case 3: return List({R, G, Y});
    // The one count where this differs from SeatsInPlay: BLUE plays second but is seated last.
    case 4: return List({R, B, G, Y});
    default: return {};
  }
}

ColourList SeatsInPlay(int n) {
  switch (n) {
    case 2: return List({R, G});
    case 3: return List({R, G, Y});
    case 4: return List({R, G, Y, B});
    default: return {};
  }
}

// With 3 seats play opens with YELLOW, and NextColour then leads to RED and GREEN.
Colour FirstInTurn(int n) { return n == 3 ? Colour::Yellow : Colour::Red; }

Colour NextColour(Colour c, int n) {
  switch (n) {
    case 2:
      if (c == R) return G;
      if (c == G) return R;
      return c;
    case 3:
      if (c == R) return G;
      if (c == G) return Y;
      if (c == Y) return R;
      return c;
    case 4:
      if (c == R) return B;
      if (c == G) return Y;
      if (c == B) return G;
      if (c == Y) return R;
      return c;
    default: return c;
  }
}

ColourList CaptureColours(Colour mover, int n) {
  switch (n) {
    case 2:
      if (mover == R) return List({G});
      if (mover == G) return List({R});
      return {};
    case 3:
      if (mover == R) return List({Y, G});
      if (mover == G) return List({R, Y});
      if (mover == Y) return List({R, G});
      return {};
    case 4:
      if (mover == R) return List({G, B, Y});
      if (mover == G) return List({R, B, Y});
      if (mover == Y) return List({R, G, B});
      if (mover == B) return List({R, G, Y});
      return {};
    default: return {};
  }
}

const std::array<TokenId, kTokenCount>& StackingOrder() {
  // The third row starts with GREEN and puts RED last, unlike the other three, so the order is
  // written out instead of computed from number and colour. Static storage keeps the returned
  // reference valid after the call.
  static constexpr std::array<TokenId, kTokenCount> kOrder = {
      MakeToken(R, 1), MakeToken(G, 1), MakeToken(B, 1), MakeToken(Y, 1),
      MakeToken(R, 2), MakeToken(G, 2), MakeToken(B, 2), MakeToken(Y, 2),
      MakeToken(G, 3), MakeToken(B, 3), MakeToken(Y, 3), MakeToken(R, 3),
      MakeToken(R, 4), MakeToken(G, 4), MakeToken(B, 4), MakeToken(Y, 4)};
  return kOrder;
}

std::string_view PicturePath(Picture p) {
  switch (p) {
    case Picture::Winner: return "Texture/winner";
    case Picture::Win2: return "Texture/win2";
    case Picture::Win3: return "Texture/win3";
    case Picture::Loose: return "Texture/loose";
    case Picture::Left: return "Texture/left";
    default: return "";
  }
}

}  // namespace kv::ludo
