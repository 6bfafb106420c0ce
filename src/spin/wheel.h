#pragma once
// The spin wheel's draw: which prize a spin gives, how the twelve slots are laid out and
// where the wheel stops. The prize is not random: the pool decides it (largest amount
// first whose units and win requirement suffice). The layout and the stop come from the
// server's committed seed and the phone's own text (the client seed) through the keyed
// generator of spin/draw.h, so neither side alone chooses them, and everything is
// recomputed from the published record once the seed is revealed:
//   shuffle  label "spin/<client seed>/slots": Fisher-Yates, for n = size down to 2,
//            k = Uniform(n), swap entries k and n - 1
//   jitter   label "spin/<client seed>/stop": Uniform(20) - 10, degrees in [-10, 9]
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kv::spin {

using Json = nlohmann::json;

inline constexpr int kSlots = 12;
inline constexpr float kAnglePerItem = 30;
inline constexpr int kFullTurns = 5;              // also a third of the spin in seconds
inline constexpr int kConsolationScore = 10;      // "+10 score" of a spin without prize

struct PrizeTables {
  std::vector<int> denominations;
  std::map<int, int> payoutAt;     // pool units a prize takes
  std::map<int, int> minGamesWon;  // wins a user needs for it
};
// {"d": [..], "p": {"<amount>": units}, "w": {"<amount>": wins}}; nullopt when malformed.
std::optional<PrizeTables> TablesFromJson(const Json& j);
Json TablesToJson(const PrizeTables& t);

struct PrizeDecision {
  int prize = 0;           // 0: none
  Json pool_after;         // the pool to store (absent stays absent)
  std::string problem;     // an amount without a count or table entry: no prize
};
// The pool rule: amounts from the largest down; the first whose count a >= payoutAt and
// whose minGamesWon <= wins pays, and its count drops by payoutAt.
PrizeDecision DecidePrize(const Json& pool, const PrizeTables& t, int64_t wins);

// The denominations padded with 0 to twelve slots (a longer list is kept), shuffled.
std::vector<int> SlotValues(const std::vector<int>& denominations, const std::string& seed,
                            const std::string& client_seed);
int StopJitter(const std::string& seed, const std::string& client_seed);
// The first slot holding the value, -1 when none.
int SlotOf(const std::vector<int>& slots, int value);
// "+10 score" for a value <= 0, else "Rs. <value> ".
std::string SlotLabel(int value);
// Degrees the wheel turns for a stop on slot item: -(30 * item + jitter + 5 * 360).
float TurnAngle(int item, int jitter);

// A spin as published in its answer. Inputs: pool (before), tables, wins, client seed,
// commitment; outputs: prize, pool after, slots, slot, jitter; seed revealed with it.
struct SpinRecord {
  Json pool = nullptr;
  PrizeTables tables;
  int64_t wins = 0;
  std::string client_seed, commitment, seed;
  int prize = 0;
  Json pool_after = nullptr;
  std::vector<int> slots;
  int slot = -1;
  int jitter = 0;
};
// Draws a spin from its inputs (seed, commitment, client seed, pool, tables, wins set).
SpinRecord Draw(SpinRecord inputs);
Json ToJson(const SpinRecord& r);
std::optional<SpinRecord> FromJson(const Json& j);

struct SpinCheck {
  bool ok = false;
  std::string problem;
};
// Recomputes the spin from its published inputs and the revealed seed.
SpinCheck Verify(const SpinRecord& published);

}  // namespace kv::spin
