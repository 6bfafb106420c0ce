#pragma once
// SoundManagerScript: the sound effects every screen plays. When its scene object is
// created it adds eight audio sources to that object (clips as the scene sets them, no
// play on start, no looping, volume 1, the new-notification source 0.5) and makes them the
// App's class-wide sources. The sources of the most recently created sound object are the
// ones played; when that object ends, the class-wide sources are cleared (a screen then
// plays nothing rather than a source that no longer exists).
//
//   auto& sounds = engine.AddController<SoundManagerScript>(node);   // default clip names
//   SoundManagerScript::Play(app, SoundManagerScript::Source::Button);
#include <array>
#include <string>

#include "platform/engine/engine.h"

namespace kv::match::flow {

class SoundManagerScript;

// The class-wide audio sources, per App (app.State<SoundSources>()), main thread only.
struct SoundSources {
  SoundSource* buttonAudioSource = nullptr;      // button taps
  SoundSource* dismissalAudioSource = nullptr;   // a token captured
  SoundSource* diceAudioSource = nullptr;        // dice roll
  SoundSource* winAudioSource = nullptr;         // a seat finished
  SoundSource* safeHouseAudioSource = nullptr;   // a token reached a safe square
  SoundSource* playerAudioSource = nullptr;      // a token step
  SoundSource* messageAudioSource = nullptr;     // a new chat message
  SoundSource* newNotifSource = nullptr;         // a new notification
  const SoundManagerScript* owner = nullptr;     // the sound object they belong to
};

class SoundManagerScript : public Controller {
 public:
  enum class Source { Button, Dismissal, Dice, Win, SafeHouse, Player, Message, NewNotif };
  static constexpr int kSourceCount = 8;

  // Clips in Source order; by default the sources' own field names.
  SoundManagerScript();
  explicit SoundManagerScript(std::array<std::string, kSourceCount> clips);

  void OnCreated() override;
  void OnEnded() override;

  // The App's class-wide source, or nullptr when no sound object is alive.
  static SoundSource* Get(App& app, Source s);
  // Plays the class-wide source; false when there is none.
  static bool Play(App& app, Source s);
  // The source named by its field name ("buttonAudioSource" ...); false for other names.
  static bool FromName(const std::string& name, Source& out);
  static const char* Name(Source s);

  // This object's own sources, in Source order (after OnCreated).
  const std::array<SoundSource*, kSourceCount>& sources() const { return sources_; }

 private:
  std::array<std::string, kSourceCount> clips_;
  std::array<SoundSource*, kSourceCount> sources_{};
};

}  // namespace kv::match::flow
