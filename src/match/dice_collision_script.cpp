#include "match/dice_collision_script.h"

#include <string>

#include "platform/app.h"
#include "platform/text.h"

namespace kv::match {

void DiceCollisionScript::OnOverlapBegin(Collider& other) {
  std::string name = Lower(other.node().name());
  if (name == "dicemark")
    app().State<DicePanelState>().hideDicePanel = true;
  else if (name == "memepanelmark")
    app().State<DicePanelState>().hideDicePanel = false;
}

}  // namespace kv::match
