#include "match/token_trigger_script.h"

#include "match/game_script.h"
#include "match/ludo_scene.h"
#include "platform/app.h"

namespace kv::match {

void TokenTriggerScript::OnCreated() { app().State<TokenBlockNames>().colName[token_] = "none"; }

void TokenTriggerScript::OnOverlapBegin(Collider& other) {
  if (!other.node().HasTag("blocks")) return;
  const std::string& name = other.node().name();
  app().State<TokenBlockNames>().colName[token_] = name;
  if (name.find("Safe House") != std::string::npos) {
    // Through the match engine, whose sounds the match flow may route elsewhere.
    if (auto* gs = engine().FindController<GameScript>())
      gs->PlaySoundPublic(sound::kSafeHouse);
    else
      PlayMatchSound(engine(), sound::kSafeHouse);
  }
}

}  // namespace kv::match
