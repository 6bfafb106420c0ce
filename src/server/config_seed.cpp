/*
 * Turns the settings into a list of path and default pairs, sets aside values the store would keep
 * nothing of, and starts one transaction for each remaining key. Each transaction writes only if
 * it still finds null at its path. They share one counter block that is changed only in closures
 * posted to the main thread, and the last to finish reports how many keys were written.
 */
#include "server/config_seed.h"

namespace kv::server {

std::vector<std::pair<std::string, Json>> ConfigDefaults(const ServerSettings& s) {
  std::vector<std::pair<std::string, Json>> out;
  for (auto it = s.conf.begin(); it != s.conf.end(); ++it) {
    // The rfind calls are prefix tests, so a settings key that begins with srv or cash_ is never
    // seeded from here.
    if (it.key().empty() || it.key().rfind("srv", 0) == 0 || it.key().rfind("cash_", 0) == 0) continue;
    out.emplace_back(it.key(), it.value());
  }
  out.emplace_back("conf/bet_amt", Json{{"2p", s.stakes_2p}, {"4p", s.stakes_4p}});
  // A joining player raises the counter first and takes the new value; a group starts at a
  // value divisible by its seat count. Seeding one below the modulus makes the first
  // player of every pool draw 0 and open a room, instead of waiting for a room nobody made.
  const Json first = Json{{"ctr", kPoolCounterModulus - 1}};
  for (int64_t fee : s.stakes_2p) out.emplace_back("cash_pb/two/" + std::to_string(fee) + "/match", first);
  for (int64_t fee : s.stakes_4p) out.emplace_back("cash_pb/four/" + std::to_string(fee) + "/match", first);
  return out;
}

bool Storable(const Json& value) {
  if (value.is_null()) return false;
  if (!value.is_object() && !value.is_array()) return true;
  // One storable member at any depth is enough: {imp: {}} gives false because the inner object has
  // no members, while {a: {}, b: 0} gives true through the scalar 0.
  for (const auto& member : value)
    if (Storable(member)) return true;
  return false;
}

void SeedConfiguration(const std::shared_ptr<ServerContext>& ctx, std::function<void(int)> done) {
  std::vector<std::pair<std::string, Json>> defaults;
  for (auto& [path, value] : ConfigDefaults(ctx->settings())) {
    if (Storable(value)) {
      defaults.emplace_back(path, value);
    } else {
      ctx->Log("configuration key " + path + " left absent: its default " + value.dump() +
               " holds nothing the store keeps, and an absent key reads as that empty value");
    }
  }
  struct Count {
    size_t pending = 0;
    int written = 0;
  };
  auto count = std::make_shared<Count>();
  count->pending = defaults.size();
  // With no transaction started, nothing would bring pending to zero, so done is answered here,
  // posted and not called inline.
  if (defaults.empty()) {
    if (done) ctx->Post([done] { done(0); });
    return;
  }
  for (auto& [path, value] : defaults) {
    Json v = value;
    std::string p = path;
    ctx->Ref(p).RunTransaction(
        [v](const Json& cur) -> std::optional<Json> {
          // Returning no value aborts the transaction and keeps what is there; the completion
          // below takes kAborted as this normal case and does not log it.
          if (!cur.is_null()) return std::nullopt;
          return v;
        },
        [ctx, count, p, done](const kv::db::Error& e, bool committed, const kv::db::DataSnapshot&) {
          ctx->Post([ctx, count, p, done, e, committed] {
            if (committed) ++count->written;
            else if (e.code != kv::db::Error::kAborted) ctx->Log("configuration key " + p + " not written: " + e.message);
            if (--count->pending == 0) {
              ctx->Log("configuration defaults: " + std::to_string(count->written) + " keys written");
              if (done) done(count->written);
            }
          });
        });
  }
}

}  // namespace kv::server
