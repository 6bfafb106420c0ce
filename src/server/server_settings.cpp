/*
 * Turns a JSON settings file into a ServerSettings value. FromFile parses the file and hands the
 * object to FromJson, which starts from the struct's built-in defaults and overwrites a field when
 * its key is present and passes its check. A value out of range adds a line to the optional
 * warning list and leaves the default in place. The stake bounds are read and reconciled before
 * the stake lists, which are checked against them.
 */
#include "server/server_settings.h"

#include <fstream>

#include "server/util.h"

namespace kv::server {

namespace {

void Warn(std::vector<std::string>* w, const std::string& text) {
  if (w) w->push_back(text);
}

// The bounds are inclusive and are tested on the 64-bit value, before the cast to T could cut it
// short. An absent key gives no warning; a dice_chunk_size of 8 is below 12, so it warns and
// leaves out as it was.
template <class T>
void ReadInt(const Json& j, const char* key, T& out, int64_t lo, int64_t hi, std::vector<std::string>* w) {
  if (!j.contains(key)) return;
  auto v = AsInt(j[key]);
  if (!v || *v < lo || *v > hi) {
    Warn(w, std::string("setting ") + key + " is not a whole number in [" + std::to_string(lo) + ", " +
                std::to_string(hi) + "], default kept");
    return;
  }
  out = static_cast<T>(*v);
}

// The list is taken whole or not at all: entries gather in a local vector that replaces out after
// the last one passes. With max_stake 100000, [10, 200000] leaves the default list, not [10]. An
// empty array passes and gives an empty list.
void ReadStakes(const Json& j, const char* key, std::vector<int64_t>& out, const ServerSettings& s,
                std::vector<std::string>* w) {
  if (!j.contains(key)) return;
  if (!j[key].is_array()) {
    Warn(w, std::string("setting ") + key + " is not a list, default kept");
    return;
  }
  std::vector<int64_t> list;
  for (const auto& e : j[key]) {
    auto v = AsInt(e);
    if (!v || *v < s.min_stake || *v > s.max_stake) {
      Warn(w, std::string("setting ") + key + " holds a stake out of bounds, default kept");
      return;
    }
    list.push_back(*v);
  }
  out = std::move(list);
}

// A store URL without a password: the user:password@ of a URL and a password=
// parameter are dropped (libpq then takes the password from PGPASSWORD or ~/.pgpass).
std::string WithoutPassword(const std::string& url, bool* had) {
  std::string out = url;
  size_t scheme = out.find("://");
  if (scheme != std::string::npos) {
    size_t start = scheme + 3;
    size_t end = out.find_first_of("/?", start);
    // The last '@' of the host part is the divider, so a password that itself holds '@' goes
    // whole: after the scheme, u:p@w@db/x becomes u@db/x.
    size_t at = out.rfind('@', end == std::string::npos ? std::string::npos : end);
    if (at != std::string::npos && at >= start) {
      size_t colon = out.find(':', start);
      // A colon after the '@' starts a port, not a password, so u@db:5432 stays as it is.
      if (colon != std::string::npos && colon < at) {
        out.erase(colon, at - colon);
        *had = true;
      }
    }
  }
  for (size_t p = out.find("password="); p != std::string::npos; p = out.find("password=")) {
    if (p == 0 || (out[p - 1] != '?' && out[p - 1] != '&' && out[p - 1] != ' ')) break;
    size_t end = out.find_first_of("& ", p);
    // One separator goes with the parameter so that the rest still joins up: ?password=x&a=1 and
    // ?a=1&password=x both become ?a=1.
    size_t from = out[p - 1] == '?' ? p : p - 1;
    if (end == std::string::npos) end = out.size();
    else if (out[p - 1] == '?') ++end;
    out.erase(from, end - from);
    *had = true;
  }
  if (!out.empty() && out.back() == '?') out.pop_back();
  return out;
}

}  // namespace

std::string ServerSettings::DefaultPath() { return std::string(KV_SOURCE_ROOT) + "/config/server_settings.json"; }

ServerSettings ServerSettings::FromFile(const std::string& path, std::vector<std::string>* warnings) {
  std::ifstream in(path);
  if (!in) {
    Warn(warnings, "cannot open " + path + ", built-in defaults used");
    return ServerSettings{};
  }
  // With exceptions off, malformed text yields a discarded value, which is not an object, so a
  // syntax error ends in the warning below.
  Json j = Json::parse(in, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) {
    Warn(warnings, path + " is not a JSON object, built-in defaults used");
    return ServerSettings{};
  }
  return FromJson(j, warnings);
}

ServerSettings ServerSettings::FromJson(const Json& j, std::vector<std::string>* w) {
  ServerSettings s;
  if (!j.is_object()) {
    Warn(w, "settings are not a JSON object, built-in defaults used");
    return s;
  }
  ReadInt(j, "fee_percent_default", s.fee_percent_default, 0, 100, w);
  // The phones prefetch every 12 rolls, so a chunk may not be shorter than that.
  ReadInt(j, "dice_chunk_size", s.dice_chunk_size, 12, 1000, w);
  ReadInt(j, "turn_grace_s", s.turn_grace_s, 0, 3600, w);
  ReadInt(j, "presence_limit_s", s.presence_limit_s, 1, 86400, w);
  ReadInt(j, "stake_refund_after_s", s.stake_refund_after_s, 1, 86400 * 7, w);
  ReadInt(j, "match_idle_limit_s", s.match_idle_limit_s, 10, 86400 * 7, w);
  ReadInt(j, "room_cleanup_after_s", s.room_cleanup_after_s, 1, 86400 * 30, w);
  ReadInt(j, "min_stake", s.min_stake, 1, 1000000000, w);
  ReadInt(j, "max_stake", s.max_stake, 1, 1000000000, w);
  ReadInt(j, "max_credit", s.max_credit, 1, 1000000000000LL, w);
  // Each bound passed its own range, yet a file can set just one: min_stake 200000 with the
  // default max_stake 100000 crosses them, and both go back to 1 and 100000.
  if (s.max_stake < s.min_stake) {
    Warn(w, "max_stake below min_stake, both reset");
    s.min_stake = ServerSettings{}.min_stake;
    s.max_stake = ServerSettings{}.max_stake;
  }
  for (auto [key, out] : {std::pair<const char*, double*>{"sweep_interval_s", &s.sweep_interval_s},
                          {"cleanup_interval_s", &s.cleanup_interval_s}}) {
    if (!j.contains(key)) continue;
    const Json& v = j[key];
    if (v.is_number() && v.get<double>() > 0 && v.get<double>() <= 3600)
      *out = v.get<double>();
    else
      Warn(w, std::string("setting ") + key + " is not a number in (0, 3600], default kept");
  }
  ReadStakes(j, "stakes_2p", s.stakes_2p, s, w);
  ReadStakes(j, "stakes_4p", s.stakes_4p, s, w);
  if (auto p = StringMember(j, "gateway_secret_file")) s.gateway_secret_file = *p;
  if (auto p = StringMember(j, "ledger_url")) {
    bool had = false;
    s.ledger_url = WithoutPassword(*p, &had);
    if (had)
      Warn(w, "setting ledger_url holds a password, which was dropped: give it through PGPASSWORD or ~/.pgpass");
  }
  ReadInt(j, "referral_bonus", s.referral_bonus, 0, 100000, w);
  if (auto p = StringMember(j, "gateway_base")) s.gateway_base = *p;
  if (j.contains("payments_port")) {
    auto port = IntMember(j, "payments_port");
    if (port && *port >= 0 && *port <= 65535)
      s.payments_port = static_cast<int>(*port);
    else
      Warn(w, "setting payments_port is not a port number, default kept");
  }
  if (j.contains("conf")) {
    if (j["conf"].is_object())
      s.conf = j["conf"];
    else
      Warn(w, "setting conf is not an object, ignored");
  }
  return s;
}

// A turnT from 1 to 3599 counts, so 15 gives 18; a missing one, 0 or 3600 gives 25.
int ServerSettings::TurnLimitSeconds() const {
  auto t = IntMember(conf, "turnT");
  return static_cast<int>((t && *t > 0 && *t < 3600) ? *t + 3 : 25);
}

}  // namespace kv::server
