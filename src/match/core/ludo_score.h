#pragma once
// The running score a match earns each seat, as the seat's own phone counts it: an own
// token captured costs `self`; a capture of another seat's token earns `opponent` while
// the seat's captures minus its own losses in this match stay at most `cap`; a seat that
// walked out of the match pays `leave`. A win earns nothing. The server credits what a
// finished match earned from the replay's events, so the score a spin spends is never
// the phone's own word.
#include <span>

#include "match/core/ludo_arrays.h"
#include "match/core/ludo_rules.h"

namespace kv::ludo {

struct ScoreRules {
  int self = -5;
  int opponent = 5;
  int cap = 10;
  int leave = -5;
};

// Score change of every seat over one match, from the events of its replay in order.
ByColour<int> MatchScoreChanges(std::span<const Event> events, const ByColour<bool>& walkedOut,
                                const ScoreRules& rules = {});

}  // namespace kv::ludo
