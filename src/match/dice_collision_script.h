#pragma once
// DiceCollisionScript: the trigger script of the sliding panel under the board. When the
// panel passes the "DiceMark" the dice panel is to stand at the board centre, when it
// passes the "MemePanelMark" back at the bottom (names compared lower-cased). The script
// only sets the per-App flag DicePanelState::hideDicePanel; GameScript's frame loop moves
// the dice panel accordingly.
#include "platform/engine/engine.h"

namespace kv::match {

// Per-App value of DiceCollisionScript: the dice panel must move to the board centre.
struct DicePanelState {
  bool hideDicePanel = false;
};

class DiceCollisionScript : public Controller {
 public:
  void OnOverlapBegin(Collider& other) override;
};

}  // namespace kv::match
