// The Flappy rules core: gravity and taps, pipes from the seed, the scoring zones, bonus
// items, the crash penalty, and the replay of a tap log.
#include <gtest/gtest.h>

#include "flappy/core/flappy_flight.h"

namespace kv::flappy {
namespace {

// Steps until the predicate holds (or the play time is over); the events of every step summed.
template <class Pred>
StepEvents RunUntil(Flight& f, Pred done, bool pilot = false) {
  StepEvents sum;
  while (!f.Over() && !done(f)) {
    if (pilot && PilotWantsTap(f)) f.Tap();
    auto e = f.Step();
    sum.passed += e.passed;
    sum.bonuses += e.bonuses;
    sum.crashed = sum.crashed || e.crashed;
  }
  return sum;
}

TEST(FlappyFlight, WithoutTapsTheBirdFallsAndACrashAtZeroGivesMinusThree) {
  Flight f(1);
  double y0 = f.bird_y();
  f.Step();
  EXPECT_LT(f.bird_y(), y0);
  auto ev = RunUntil(f, [](const Flight& x) { return x.crashes() > 0; });
  EXPECT_TRUE(ev.crashed);
  EXPECT_EQ(f.score(), -3);
  // Back at the start, standing still, pipes gone.
  EXPECT_DOUBLE_EQ(f.bird_y(), f.settings().bird_start_y);
  EXPECT_EQ(f.bird_vy(), 0);
  EXPECT_TRUE(f.pipes().empty());
}

TEST(FlappyFlight, ATapReplacesTheVelocityWithTheUpForce) {
  Flight f(1);
  for (int i = 0; i < 10; ++i) f.Step();
  ASSERT_LT(f.bird_vy(), 0);
  f.Tap();
  EXPECT_DOUBLE_EQ(f.bird_vy(), f.settings().up_force);
  EXPECT_EQ(f.taps(), (std::vector<int64_t>{200}));
}

// The spawn timer runs in play time only and keeps its value through a crash.
TEST(FlappyFlight, TheSpawnTimerKeepsItsValueThroughACrash) {
  FlightSettings s;
  s.gravity = -9.4;  // untouched, the bird reaches the ground after about a second
  Flight f(3, s);
  RunUntil(f, [](const Flight& x) { return x.crashes() > 0; });
  int64_t crash_ms = f.play_ms();
  ASSERT_NEAR(static_cast<double>(crash_ms), 1000, 2 * kStepMs);
  RunUntil(f, [](const Flight& x) { return !x.pipes().empty() || x.crashes() > 1; });
  ASSERT_EQ(f.pipes().size(), 1u);
  // The first pipe comes once more than 1.5 s of play have passed, about half a second
  // into the new play period: the crash did not reset the timer.
  EXPECT_EQ(f.crashes(), 1);
  EXPECT_NEAR(static_cast<double>(f.play_ms() - crash_ms), 520, 2 * kStepMs);
}

TEST(FlappyFlight, PipesFromOneSeedAreTheSameAndStayWithinTheirHeight) {
  Flight a(42), b(42), c(43);
  for (Flight* f : {&a, &b, &c}) RunUntil(*f, [](const Flight& x) { return x.play_ms() >= 10'000; }, true);
  auto gaps = [](const Flight& f) {
    std::vector<double> g;
    for (const auto& p : f.pipes()) g.push_back(p.gap_y);
    return g;
  };
  ASSERT_FALSE(gaps(a).empty());
  EXPECT_EQ(gaps(a), gaps(b));
  EXPECT_NE(gaps(a), gaps(c));
  for (double g : gaps(a)) EXPECT_LE(std::abs(g - a.settings().spawn_y), a.settings().height);
  EXPECT_NE(PipeSeedOf("room-a"), PipeSeedOf("room-b"));
}

TEST(FlappyFlight, PassingAGapAddsOneAndABonusAddsTwo) {
  FlightSettings s;
  s.bonus_one_in = 1;  // every pipe carries a bonus in its gap
  Flight f(7, s);
  auto ev = RunUntil(f, [](const Flight& x) { return x.pipes_passed() >= 3; }, true);
  ASSERT_FALSE(ev.crashed);
  EXPECT_EQ(ev.passed, 3);
  EXPECT_GE(ev.bonuses, 1);
  EXPECT_EQ(f.score(), ev.passed * kPassPoints + ev.bonuses * kBonusPoints);
}

TEST(FlappyFlight, ThePilotPassesSeveralPipesAndItsLogReplaysToItsScore) {
  for (uint64_t seed : {1u, 9u, 12345u}) {
    Flight f(seed);
    RunUntil(f, [](const Flight&) { return false; }, true);
    EXPECT_GE(f.pipes_passed(), 10);
    EXPECT_EQ(f.play_ms(), 61'000);
    auto r = Replay(seed, f.taps());
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.score, f.score());
    EXPECT_EQ(r.crashes, f.crashes());
    // Another seed's pipes give another match.
    EXPECT_NE(Replay(seed + 1, f.taps()).score, f.score());
  }
}

TEST(FlappyFlight, TapLogsThatNoMatchCanHaveAreRefused) {
  EXPECT_EQ(Replay(1, {5, 3}).fault, TapLogFault::kOutOfOrder);
  EXPECT_EQ(Replay(1, {-1}).fault, TapLogFault::kOutsidePlay);
  EXPECT_EQ(Replay(1, {61'000}).fault, TapLogFault::kOutsidePlay);
  EXPECT_EQ(Replay(1, std::vector<int64_t>(static_cast<size_t>(MaxTaps({}) + 1), 0)).fault, TapLogFault::kTooMany);
  EXPECT_TRUE(Replay(1, {}).ok());
}

TEST(FlappyFlight, TheClockShowsSixtyDownToZero) {
  Flight f(1);
  EXPECT_EQ(f.ClockShown(), 60);
  while (f.play_ms() < 1000) f.Step();
  EXPECT_EQ(f.ClockShown(), 59);
  while (!f.Over()) f.Step();
  EXPECT_EQ(f.ClockShown(), 0);
  f.Step();
  EXPECT_EQ(f.play_ms(), 61'000);
}

}  // namespace
}  // namespace kv::flappy
