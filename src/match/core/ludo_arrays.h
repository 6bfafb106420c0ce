#pragma once
// Fixed arrays keyed by the core's own index types, so that per-colour and per-token
// values are read and written with a Colour or a TokenId rather than a cast number:
//
//   ByColour<int> home{};          home[Colour::Green] += 1;
//   ByToken<int> steps{};          steps[MakeToken(Colour::Red, 2)] = 6;
//   for (int& s : steps) s = 0;    // in index order
//
// ByColour holds one value per seat colour in seating order (RED, GREEN, YELLOW, BLUE);
// Colour::None is no index. A ByColour may also be read by seating position 0..3, for
// code that holds positions (the room's `players` array, the server's seat records).
// ByToken holds one value per token in TokenId order (RED I ... BLUE IV); kNoToken is no
// index. Both are aggregates: brace-initialise them like the std::array they wrap
// (`ByColour<int> counters{1, 1, 1, 1}`), compare them with ==, iterate them in order.
#include <array>
#include <cstddef>

#include "match/core/ludo_types.h"

namespace kv::ludo {

// The four seat colours in seating order (the order of ByColour's values).
inline constexpr std::array<Colour, kColourCount> kSeatColours = {Colour::Red, Colour::Green, Colour::Yellow,
                                                                  Colour::Blue};

template <class T>
struct ByColour {
  using value_type = T;
  using iterator = typename std::array<T, kColourCount>::iterator;
  using const_iterator = typename std::array<T, kColourCount>::const_iterator;

  std::array<T, kColourCount> items{};

  constexpr T& operator[](Colour c) { return items[static_cast<size_t>(c)]; }
  constexpr const T& operator[](Colour c) const { return items[static_cast<size_t>(c)]; }
  // By seating position (0 RED, 1 GREEN, 2 YELLOW, 3 BLUE).
  constexpr T& operator[](size_t position) { return items[position]; }
  constexpr const T& operator[](size_t position) const { return items[position]; }

  static constexpr size_t size() { return kColourCount; }
  constexpr void fill(const T& value) { items.fill(value); }
  constexpr iterator begin() { return items.begin(); }
  constexpr iterator end() { return items.end(); }
  constexpr const_iterator begin() const { return items.begin(); }
  constexpr const_iterator end() const { return items.end(); }
  friend constexpr bool operator==(const ByColour&, const ByColour&) = default;
};

template <class T>
struct ByToken {
  using value_type = T;
  using iterator = typename std::array<T, kTokenCount>::iterator;
  using const_iterator = typename std::array<T, kTokenCount>::const_iterator;

  std::array<T, kTokenCount> items{};

  constexpr T& operator[](TokenId t) { return items[static_cast<size_t>(t)]; }
  constexpr const T& operator[](TokenId t) const { return items[static_cast<size_t>(t)]; }

  static constexpr size_t size() { return kTokenCount; }
  constexpr void fill(const T& value) { items.fill(value); }
  constexpr iterator begin() { return items.begin(); }
  constexpr iterator end() { return items.end(); }
  constexpr const_iterator begin() const { return items.begin(); }
  constexpr const_iterator end() const { return items.end(); }
  friend constexpr bool operator==(const ByToken&, const ByToken&) = default;
};

}  // namespace kv::ludo
