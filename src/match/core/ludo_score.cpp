/*
 * Folds a match's events into one score change per seat in a single pass, then adds the charge for
 * seats that walked out.
 */
#include "match/core/ludo_score.h"

namespace kv::ludo {

ByColour<int> MatchScoreChanges(std::span<const Event> events, const ByColour<bool>& walkedOut,
                                const ScoreRules& rules) {
  ByColour<int> score{};
  ByColour<int> count{};  // captures made minus own tokens lost, per seat
  for (const Event& e : events) {
    if (e.kind != EventKind::Capture || !IsToken(e.token) || !IsToken(e.by)) continue;
    Colour lost = TokenColour(e.token), by = TokenColour(e.by);
    if (lost == by) continue;
    count[lost] -= 1;
    score[lost] += rules.self;
    count[by] += 1;
    // The count is net: with cap 10 a capture that reaches 11 earns nothing, but a loss at 10 lets
    // the next capture pay.
    if (count[by] <= rules.cap) score[by] += rules.opponent;
  }
  for (Colour c : kSeatColours)
    if (walkedOut[c]) score[c] += rules.leave;
  return score;
}

}  // namespace kv::ludo
