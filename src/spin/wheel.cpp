/*
 * Decides a spin's prize from the pool, lays out the wheel and picks its stop, and can repeat all
 * of it from a published record. Draw runs the steps in order: DecidePrize, then SlotValues, then
 * SlotOf to find the prize in that layout, then StopJitter. ToJson and FromJson carry the record
 * to and from its published form. Verify checks the seed first, then calls Draw on the record and
 * compares the outputs. The functions share no state, so equal inputs give equal results.
 */
#include "spin/wheel.h"

#include <algorithm>

#include "spin/draw.h"

namespace kv::spin {

namespace {

// A float counts if it has no fraction: 5.0 gives 5, while 5.5 gives nothing.
std::optional<int64_t> WholeNumber(const Json& v) {
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (d == static_cast<double>(static_cast<int64_t>(d))) return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

// One bad entry rejects the whole map: a key with trailing text, or a value that is negative,
// fractional or above 1000000000. The upper bound makes the cast to int lossless.
std::optional<std::map<int, int>> IntMap(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  std::map<int, int> out;
  for (auto it = j.begin(); it != j.end(); ++it) {
    auto v = WholeNumber(it.value());
    int key = 0;
    try {
      size_t used = 0;
      key = std::stoi(it.key(), &used);
      if (used != it.key().size()) return std::nullopt;
    } catch (const std::exception&) {
      return std::nullopt;
    }
    if (!v || *v < 0 || *v > 1000000000) return std::nullopt;
    out[key] = static_cast<int>(*v);
  }
  return out;
}

Json IntMapJson(const std::map<int, int>& m) {
  Json j = Json::object();
  for (auto [k, v] : m) j[std::to_string(k)] = v;
  return j;
}

}  // namespace

std::optional<PrizeTables> TablesFromJson(const Json& j) {
  // The store keeps no empty list or object: an absent member is an empty one.
  if (!j.is_object()) return std::nullopt;
  const Json d_list = j.value("d", Json::array());
  if (!d_list.is_array()) return std::nullopt;
  PrizeTables t;
  for (const auto& d : d_list) {
    auto v = WholeNumber(d);
    // Zero is refused as a denomination because 0 stands for no prize and for a padded slot.
    if (!v || *v <= 0 || *v > 1000000) return std::nullopt;
    t.denominations.push_back(static_cast<int>(*v));
  }
  auto p = IntMap(j.value("p", Json::object()));
  auto w = IntMap(j.value("w", Json::object()));
  if (!p || !w) return std::nullopt;
  t.payoutAt = *p;
  t.minGamesWon = *w;
  return t;
}

Json TablesToJson(const PrizeTables& t) {
  return {{"d", t.denominations}, {"p", IntMapJson(t.payoutAt)}, {"w", IntMapJson(t.minGamesWon)}};
}

PrizeDecision DecidePrize(const Json& pool, const PrizeTables& t, int64_t wins) {
  PrizeDecision d;
  d.pool_after = pool;
  // An absent pool is not an error: no prize, and problem stays empty.
  if (pool.is_null()) return d;
  if (!pool.is_object()) {
    d.problem = "the prize pool is not an object";
    return d;
  }
  // Sorts a copy, because the order of t.denominations is the starting order of the shuffle in
  // SlotValues.
  std::vector<int> amounts = t.denominations;
  std::sort(amounts.rbegin(), amounts.rend());
  for (int amount : amounts) {
    std::string key = std::to_string(amount);
    auto pay = t.payoutAt.find(amount);
    auto need = t.minGamesWon.find(amount);
    std::optional<int64_t> a = pool.contains(key) ? WholeNumber(pool[key]) : std::nullopt;
    // Entries are checked only when their amount is reached, so a larger amount that pays returns
    // before a gap at a smaller one is noticed.
    if (!a || pay == t.payoutAt.end() || need == t.minGamesWon.end()) {
      // The pool run ends with an error: nothing is taken, no prize.
      d.problem = "amount " + key + " lacks a pool count or a table entry";
      d.pool_after = pool;
      d.prize = 0;
      return d;
    }
    // Say the pool holds 3 for amount 100 and 4 for amount 50, with payoutAt 5 and 2. Amount 100
    // is passed over since 3 < 5; amount 50 pays if the wins suffice, and its count drops to 2.
    if (*a < pay->second) continue;
    if (wins >= need->second) {
      d.prize = amount;
      d.pool_after[key] = *a - pay->second;
      return d;
    }
  }
  return d;
}

std::vector<int> SlotValues(const std::vector<int>& denominations, const std::string& seed,
                            const std::string& client_seed) {
  // The order of the denominations matters: the same amounts listed differently give another
  // layout from the same seed.
  std::vector<int> v = denominations;
  while (v.size() < static_cast<size_t>(kSlots)) v.push_back(0);
  KeyedStream s(seed, "spin/" + client_seed + "/slots");
  // Each round settles entry n - 1 and leaves the ones before it for later rounds; k may equal n -
  // 1, and then the entry stays put. Changing the direction or the bound would break the check of
  // spins already published.
  for (size_t n = v.size(); n >= 2; --n) {
    size_t k = s.Uniform(static_cast<uint32_t>(n));
    std::swap(v[k], v[n - 1]);
  }
  return v;
}

int StopJitter(const std::string& seed, const std::string& client_seed) {
  KeyedStream s(seed, "spin/" + client_seed + "/stop");
  // Uniform gives 0 to 19, so 0 becomes -10 and 19 becomes 9.
  return static_cast<int>(s.Uniform(20)) - 10;
}

// Searching for 0 finds the first padded slot. Twelve or more nonzero denominations leave no
// padding, so a spin without prize then gets -1.
int SlotOf(const std::vector<int>& slots, int value) {
  for (size_t i = 0; i < slots.size(); ++i)
    if (slots[i] == value) return static_cast<int>(i);
  return -1;
}

std::string SlotLabel(int value) { return value <= 0 ? "+10 score" : "Rs. " + std::to_string(value) + " "; }

float TurnAngle(int item, int jitter) {
  // Item 2 with jitter -3 gives -(60 - 3 + 1800) = -1857 degrees.
  return -(kAnglePerItem * static_cast<float>(item) + static_cast<float>(jitter) + kFullTurns * 360.0f);
}

// Works on its own copy and overwrites whatever outputs it came with. The problem text of the
// decision is not kept: such a spin shows as prize 0 with the pool unchanged.
SpinRecord Draw(SpinRecord r) {
  PrizeDecision d = DecidePrize(r.pool, r.tables, r.wins);
  r.prize = d.prize;
  r.pool_after = d.pool_after;
  r.slots = SlotValues(r.tables.denominations, r.seed, r.client_seed);
  r.slot = SlotOf(r.slots, r.prize);
  r.jitter = StopJitter(r.seed, r.client_seed);
  return r;
}

Json ToJson(const SpinRecord& r) {
  return {{"pool", r.pool},       {"tab", TablesToJson(r.tables)}, {"wins", r.wins},  {"c", r.client_seed},
          {"h", r.commitment},    {"k", r.seed},                   {"v", r.prize},    {"pool_after", r.pool_after},
          {"slots", r.slots},     {"i", r.slot},                   {"j", r.jitter}};
}

// Only pool and pool_after may be absent, and they then read as null. Any other missing member, or
// one of the wrong type, makes the whole record nullopt.
std::optional<SpinRecord> FromJson(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  SpinRecord r;
  try {
    r.pool = j.value("pool", Json());
    auto t = TablesFromJson(j.value("tab", Json()));
    if (!t) return std::nullopt;
    r.tables = *t;
    r.wins = j.at("wins").get<int64_t>();
    r.client_seed = j.at("c").get<std::string>();
    r.commitment = j.at("h").get<std::string>();
    r.seed = j.at("k").get<std::string>();
    r.prize = j.at("v").get<int>();
    r.pool_after = j.value("pool_after", Json());
    r.slots = j.at("slots").get<std::vector<int>>();
    r.slot = j.at("i").get<int>();
    r.jitter = j.at("j").get<int>();
  } catch (const Json::exception&) {
    return std::nullopt;
  }
  return r;
}

SpinCheck Verify(const SpinRecord& p) {
  SpinCheck c;
  if (!SeedMatches(p.seed, p.commitment)) {
    c.problem = "the revealed seed does not match the commitment";
    return c;
  }
  // Draw ignores the published outputs, so a false prize or slot can't influence the
  // recomputation.
  SpinRecord again = Draw(p);
  // The prize is compared first because the slot depends on it: a wrong prize is then named as
  // such and not as a wrong slot.
  if (again.prize != p.prize) c.problem = "prize " + std::to_string(p.prize) + ", the inputs give " + std::to_string(again.prize);
  else if (again.pool_after != p.pool_after) c.problem = "the pool after the spin differs from what the inputs give";
  else if (again.slots != p.slots) c.problem = "the slot layout differs from what the seed gives";
  else if (again.slot != p.slot) c.problem = "the wheel stopped on slot " + std::to_string(p.slot) + ", the seed gives " + std::to_string(again.slot);
  else if (again.jitter != p.jitter) c.problem = "the stop jitter differs from what the seed gives";
  c.ok = c.problem.empty();
  return c;
}

}  // namespace kv::spin
