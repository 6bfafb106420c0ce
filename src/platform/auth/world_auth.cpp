#include "platform/auth/world_auth.h"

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
  World* wp = &world;
  w.service = std::make_shared<AuthService>(AuthSettings::FromJson(s), [wp] { return wp->NowMs(); }, w.inbox);
  return w;
}

}  // namespace kv::auth
