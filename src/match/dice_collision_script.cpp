/*
 * Turns overlaps with two named markers into one shared flag; an overlap with any other node
 * leaves the flag as it was.
 */
#include "match/dice_collision_script.h"

#include <cctype>
#include <string>

#include "platform/app.h"

namespace kv::match {

namespace {
std::string Lower(std::string s) {
  // The unsigned cast is needed because tolower is undefined for negative char values.
  for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}
}  // namespace

void DiceCollisionScript::OnOverlapBegin(Collider& other) {
  std::string name = Lower(other.node().name());
  if (name == "dicemark")
    app().State<DicePanelState>().hideDicePanel = true;
  else if (name == "memepanelmark")
    app().State<DicePanelState>().hideDicePanel = false;
}

}  // namespace kv::match
