#include "platform/auth/world_auth.h"

#include <mutex>
#include <random>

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
  World* wp = &world;
  w.service = std::make_shared<AuthService>(AuthSettings::FromJson(s), [wp] { return wp->NowMs(); }, w.inbox);
  // The service answers on worker tasks, so it keeps a generator of its own (seeded from
  // the World's seed, so a run repeats) instead of drawing from the World's.
  struct UidSource {
    std::mutex mu;
    std::mt19937_64 rng;
  };
  auto src = std::make_shared<UidSource>();
  src->rng.seed(world.Options().seed ^ 0x9e3779b97f4a7c15ULL);
  w.service->SetUidSource([src] {
    static constexpr char kHex[] = "0123456789abcdef";
    std::lock_guard<std::mutex> lock(src->mu);
    std::string uid;
    for (int i = 0; i < 28; ++i) uid += kHex[src->rng() & 15];
    return uid;
  });
  return w;
}

}  // namespace kv::auth
