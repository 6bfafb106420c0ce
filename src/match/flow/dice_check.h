#pragma once
// The phone's own check of the dice it played with. The room node carries the commitment
// dh (SHA-256 of the seed the dice lists are drawn from) before the first face; once the
// match is over the server reveals the seed dk. The screen keeps the first commitment it
// saw, and when the seed arrives recomputes every face of its own dice list as fetched
// (spin/draw.h's keyed generator) and compares; a commitment that changed while the
// screen watched fails the check by itself.
#include <string>
#include <vector>

namespace kv::match::flow {

struct DiceVerdict {
  bool ok = false;
  // "Dice verified: ..." or "Dice check failed: <the first difference>"
  std::string text;
};

// commitment: the first dh seen; changed: a different dh was seen later; flag: the own
// seat's dice list; faces: that list as fetched, index 0 included.
DiceVerdict CheckOwnDice(const std::string& commitment, bool changed, const std::string& seed, int flag,
                         const std::vector<int>& faces);

}  // namespace kv::match::flow
