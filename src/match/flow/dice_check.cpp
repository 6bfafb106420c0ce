/*
 * Reduces the dice check to one verdict with a text for display, testing in turn for a missing
 * commitment, a changed one and faces that do not follow from the seed.
 */
#include "match/flow/dice_check.h"

#include "spin/draw.h"

namespace kv::match::flow {

DiceVerdict CheckOwnDice(const std::string& commitment, bool changed, const std::string& seed, int flag,
                         const std::vector<int>& faces) {
  DiceVerdict v;
  if (commitment.empty()) {
    v.text = "Dice check failed: no commitment was published before the match";
    return v;
  }
  // Tested before the seed, so faces that fit the first commitment cannot outweigh a change.
  if (changed) {
    v.text = "Dice check failed: the commitment changed during the match";
    return v;
  }
  spin::DiceCheck c = spin::VerifyDice(commitment, seed, flag, faces);
  if (!c.ok) {
    v.text = "Dice check failed: " + c.problem;
    return v;
  }
  v.ok = true;
  v.text = "Dice verified: the " + std::to_string(faces.size()) + " faces of list " + std::to_string(flag) +
           " come from the committed seed";
  return v;
}

}  // namespace kv::match::flow
