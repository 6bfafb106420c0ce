#pragma once
// The token trigger scripts: one controller on each of the sixteen tokens
// (`RedPlayerI_Script` ... `YellowPlayerIV_Script` are names of the one class). Each
// records the name of the block its token's collider last entered, the value GameScript
// reads for stacking and the capture check, and plays the safe-house sound when the
// block is a Safe House. The block names are per-App state (TokenBlockNames), so they
// are there before the match engine exists and stay comparable across its restarts.
//
// A token's body reports contacts only while its walk runs (see TokenWalk); the scripts
// run on the main thread, inside the engine's physics step.
#include <string>

#include "match/core/ludo_arrays.h"
#include "match/core/ludo_types.h"
#include "platform/engine/engine.h"

namespace kv::match {

// Per-App value of the token trigger scripts: the block each token last entered
// (`redPlayerI_ColName` ...), "none" before its first.
struct TokenBlockNames {
  ludo::ByToken<std::string> colName;
  TokenBlockNames() { colName.fill("none"); }
};

class TokenTriggerScript : public Controller {
 public:
  explicit TokenTriggerScript(ludo::TokenId token) : token_(token) {}
  void OnCreated() override;
  void OnOverlapBegin(Collider& other) override;
  ludo::TokenId token() const { return token_; }

 private:
  ludo::TokenId token_;
};
using RedPlayerI_Script = TokenTriggerScript;
using RedPlayerII_Script = TokenTriggerScript;
using RedPlayerIII_Script = TokenTriggerScript;
using RedPlayerIV_Script = TokenTriggerScript;
using GreenPlayerI_Script = TokenTriggerScript;
using GreenPlayerII_Script = TokenTriggerScript;
using GreenPlayerIII_Script = TokenTriggerScript;
using GreenPlayerIV_Script = TokenTriggerScript;
using YellowPlayerI_Script = TokenTriggerScript;
using YellowPlayerII_Script = TokenTriggerScript;
using YellowPlayerIII_Script = TokenTriggerScript;
using YellowPlayerIV_Script = TokenTriggerScript;
using BluePlayerI_Script = TokenTriggerScript;
using BluePlayerII_Script = TokenTriggerScript;
using BluePlayerIII_Script = TokenTriggerScript;
using BluePlayerIV_Script = TokenTriggerScript;

}  // namespace kv::match
