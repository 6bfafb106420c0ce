/*
 * Creates one sound source per effect on its own node and publishes the pointers in the App's
 * shared SoundSources, from which the static Get and Play serve any screen. OnCreated overwrites
 * whatever was published before and records this object as the owner; OnEnded empties the shared
 * set only while that is still true.
 */
#include "match/flow/sound_manager_script.h"

#include "platform/app.h"

namespace kv::match::flow {

namespace {

// Indexed by Source, so the order must follow the enum. The same strings are the default clip
// names.
constexpr std::array<const char*, SoundManagerScript::kSourceCount> kNames = {
    "buttonAudioSource", "dismissalAudioSource", "diceAudioSource",    "winAudioSource",
    "safeHouseAudioSource", "playerAudioSource", "messageAudioSource", "newNotifSource"};

SoundSource** Slot(SoundSources& s, SoundManagerScript::Source which) {
  using S = SoundManagerScript::Source;
  switch (which) {
    case S::Button: return &s.buttonAudioSource;
    case S::Dismissal: return &s.dismissalAudioSource;
    case S::Dice: return &s.diceAudioSource;
    case S::Win: return &s.winAudioSource;
    case S::SafeHouse: return &s.safeHouseAudioSource;
    case S::Player: return &s.playerAudioSource;
    case S::Message: return &s.messageAudioSource;
    case S::NewNotif: return &s.newNotifSource;
  }
  return &s.buttonAudioSource;
}

}  // namespace

SoundManagerScript::SoundManagerScript() {
  for (size_t i = 0; i < clips_.size(); ++i) clips_[i] = kNames[i];
}

SoundManagerScript::SoundManagerScript(std::array<std::string, kSourceCount> clips) : clips_(std::move(clips)) {}

const char* SoundManagerScript::Name(Source s) { return kNames[static_cast<size_t>(s)]; }

bool SoundManagerScript::FromName(const std::string& name, Source& out) {
  for (size_t i = 0; i < kNames.size(); ++i)
    if (name == kNames[i]) {
      out = static_cast<Source>(i);
      return true;
    }
  return false;
}

void SoundManagerScript::OnCreated() {
  SoundSources& shared = app().State<SoundSources>();
  for (size_t i = 0; i < sources_.size(); ++i) {
    auto& a = node().Add<SoundSource>();
    a.clip = clips_[i];
    a.loop = false;
    a.volume = static_cast<Source>(i) == Source::NewNotif ? 0.5f : 1.f;
    sources_[i] = &a;
    *Slot(shared, static_cast<Source>(i)) = &a;
  }
  shared.owner = this;
}

void SoundManagerScript::OnEnded() {
  SoundSources& shared = app().State<SoundSources>();
  // When a newer sound object was created before this one ended, the shared pointers are the newer
  // one's and must stay.
  if (shared.owner == this) shared = SoundSources{};
}

SoundSource* SoundManagerScript::Get(App& app, Source s) { return *Slot(app.State<SoundSources>(), s); }

bool SoundManagerScript::Play(App& app, Source s) {
  SoundSource* a = Get(app, s);
  // With no sound object alive the effect is skipped, and the caller learns it from the result.
  if (!a) return false;
  a->Play();
  return true;
}

}  // namespace kv::match::flow
