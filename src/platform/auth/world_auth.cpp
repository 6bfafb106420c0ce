/*
 * Builds a World's sign-in service on the World's clock and random generator, with an in-memory
 * inbox receiving the codes.
 */
#include "platform/auth/world_auth.h"

#include <string>

namespace kv::auth {

WorldAuth AttachAuth(World& world, const nlohmann::json& settings) {
  WorldAuth w;
  w.inbox = std::make_shared<InboxSink>();
  nlohmann::json s = settings;
  if (!s.is_object()) {
    Settings all = world.Options().settings_file.empty() ? Settings() : Settings::FromFile(world.Options().settings_file);
    all.Merge(world.Options().settings_overrides);
    s = all.All();
  }
  // Both lambdas keep this raw pointer, so the World must outlive every use of the service.
  World* wp = &world;
  w.service = std::make_shared<AuthService>(AuthSettings::FromJson(s), [wp] { return wp->NowMs(); }, w.inbox);
  w.service->SetUidSource([wp] {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string uid;
    for (int i = 0; i < 28; ++i) uid += kHex[wp->Rng()() & 15];
    return uid;
  });
  return w;
}

}  // namespace kv::auth
