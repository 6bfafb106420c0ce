// The pool rule of a spin, the wheel's layout from the seed, and a published spin checked
// against its revealed seed.
#include "spin/wheel.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "spin/draw.h"

namespace kv::spin {
namespace {

// 10 needs a count of 1 and no wins; 50 needs a count of 3 and five wins. The cases below sit on
// or near these limits.
PrizeTables Tables() {
  PrizeTables t;
  t.denominations = {10, 50};
  t.payoutAt = {{10, 1}, {50, 3}};
  t.minGamesWon = {{10, 0}, {50, 5}};
  return t;
}

TEST(Wheel, PoolRuleTakesTheLargestAmountThatCountsAndWinsAllow) {
  struct Case {
    const char* what;
    Json pool;
    int64_t wins;
    int prize;
    Json after;
  };
  // With count 3 and 5 wins, 50 just meets both limits. With 4 wins it is passed over and 10 uses
  // its single count. In the third row 2 is below 3 and 0 below 1, so the pool stays as it was.
  const Case cases[] = {
      {"enough wins: 50 paid, its count drops to 0", {{"50", 3}, {"10", 1}}, 5, 50, {{"50", 0}, {"10", 1}}},
      {"too few wins for 50: the next amount", {{"50", 3}, {"10", 1}}, 4, 10, {{"50", 3}, {"10", 0}}},
      {"50 emptied by a concurrent spin, 10 empty too", {{"50", 2}, {"10", 0}}, 9, 0, {{"50", 2}, {"10", 0}}},
      {"absent pool stays absent", nullptr, 9, 0, nullptr},
  };
  for (const auto& c : cases) {
    PrizeDecision d = DecidePrize(c.pool, Tables(), c.wins);
    EXPECT_EQ(d.prize, c.prize) << c.what;
    EXPECT_EQ(d.pool_after, c.after) << c.what;
    EXPECT_TRUE(d.problem.empty()) << c.what;
  }
}

TEST(Wheel, AnAmountWithoutCountOrTableEntryPaysNothingAndTakesNothing) {
  // The missing count for 50 stops the decision with a problem, although 10 has count and wins
  // enough. A count that is merely too low lets the next amount have its turn.
  Json pool = {{"10", 5}};  // no count for 50
  PrizeDecision d = DecidePrize(pool, Tables(), 9);
  EXPECT_EQ(d.prize, 0);
  EXPECT_EQ(d.pool_after, pool);
  EXPECT_FALSE(d.problem.empty());
  EXPECT_EQ(DecidePrize(Json{{"10", 5}}, PrizeTables{}, 9).prize, 0);  // empty tables pay nothing
}

TEST(Wheel, SlotsArePaddedToTwelveAndShuffledByTheSeed) {
  std::string seed = NewSeed();
  std::vector<int> slots = SlotValues({10, 50}, seed, "phone");
  ASSERT_EQ(slots.size(), 12u);
  EXPECT_EQ(std::count(slots.begin(), slots.end(), 0), 10);
  EXPECT_EQ(std::count(slots.begin(), slots.end(), 50), 1);
  EXPECT_EQ(SlotValues({10, 50}, seed, "phone"), slots);  // deterministic

  std::vector<int> twelve = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  std::vector<int> shuffled = SlotValues(twelve, seed, "phone");
  // A full wheel gets no padding, and sorting gives the input back, so the shuffle loses and
  // repeats nothing.
  EXPECT_EQ(std::count(shuffled.begin(), shuffled.end(), 0), 0);
  std::sort(shuffled.begin(), shuffled.end());
  EXPECT_EQ(shuffled, twelve);
  // Different client seeds lay the wheel out differently (twelve distinct values).
  int differ = 0;
  for (int i = 0; i < 8; ++i)
    differ += SlotValues(twelve, seed, "a" + std::to_string(i)) != SlotValues(twelve, seed, "b" + std::to_string(i));
  // The seed is new on each run, so one chance match among the eight pairs is tolerated.
  EXPECT_GE(differ, 7);
}

TEST(Wheel, LabelsJitterAndAngle) {
  EXPECT_EQ(SlotLabel(0), "+10 score");
  EXPECT_EQ(SlotLabel(-3), "+10 score");
  EXPECT_EQ(SlotLabel(50), "Rs. 50 ");
  // The first match counts: slots 0 and 2 both hold 0, and the answer is 0.
  EXPECT_EQ(SlotOf({0, 50, 0}, 0), 0);
  EXPECT_EQ(SlotOf({0, 50, 0}, 50), 1);
  EXPECT_EQ(SlotOf({0, 50, 0}, 7), -1);
  // A slot takes 30 degrees and 1800 is five full turns, so slot 3 with jitter -10 gives -1880.
  EXPECT_FLOAT_EQ(TurnAngle(3, -10), -(90 - 10 + 1800));
  EXPECT_FLOAT_EQ(TurnAngle(-1, 0), -(-30 + 1800));  // no slot: the place of slot 11
  for (int i = 0; i < 50; ++i) {
    int j = StopJitter(NewSeed(), "x");
    EXPECT_GE(j, -10);
    EXPECT_LE(j, 9);
  }
}

// Pool and wins are fixed so that 50 is always paid, and the tampering cases rely on it; layout
// and jitter vary with the new seed.
SpinRecord Published() {
  SpinRecord r;
  r.seed = NewSeed();
  r.commitment = Commitment(r.seed);
  r.client_seed = "phone-text";
  r.pool = {{"50", 3}, {"10", 1}};
  r.tables = Tables();
  r.wins = 5;
  return Draw(r);
}

TEST(Wheel, APublishedSpinVerifiesAndSurvivesItsJsonForm) {
  SpinRecord r = Published();
  EXPECT_EQ(r.prize, 50);
  EXPECT_EQ(r.slots[static_cast<size_t>(r.slot)], 50);
  EXPECT_TRUE(Verify(r).ok) << Verify(r).problem;
  auto back = FromJson(ToJson(r));
  ASSERT_TRUE(back);
  EXPECT_TRUE(Verify(*back).ok);
  EXPECT_FALSE(FromJson(Json{{"c", 1}}));
  EXPECT_FALSE(FromJson(Json("text")));
}

TEST(Wheel, ATamperedSpinFailsVerification) {
  struct Case {
    const char* what;
    void (*tamper)(SpinRecord&);
  };
  // Each change gives a value that surely differs. The layout has a single 50, so the next slot
  // holds 0, and the jitter stays within -10 to 9, so a range check alone would not notice it.
  const Case cases[] = {
      {"prize", [](SpinRecord& r) { r.prize = 10; }},
      {"stop slot", [](SpinRecord& r) { r.slot = (r.slot + 1) % kSlots; }},
      {"layout", [](SpinRecord& r) { std::swap(r.slots[static_cast<size_t>(SlotOf(r.slots, 50))], r.slots[static_cast<size_t>(SlotOf(r.slots, 0))]); }},
      {"jitter", [](SpinRecord& r) { r.jitter = r.jitter == 9 ? 8 : r.jitter + 1; }},
      {"pool after", [](SpinRecord& r) { r.pool_after["50"] = 3; }},
      {"another seed", [](SpinRecord& r) { r.seed = NewSeed(); }},
  };
  for (const auto& c : cases) {
    SpinRecord r = Published();
    c.tamper(r);
    EXPECT_FALSE(Verify(r).ok) << c.what;
  }
}

}  // namespace
}  // namespace kv::spin
