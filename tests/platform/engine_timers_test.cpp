// Scheduled calls and routines of the engine: time scale, cancel, ordering, waits.
#include <gtest/gtest.h>

#include "platform/engine/engine.h"
#include "platform/world.h"

namespace kv {
namespace {

// Checks when scheduled calls and routines run, by moving time forward in chosen steps and
// counting what fired. No real clock is involved: time passes only inside Frame, so each result
// follows from the number of steps and their length. Calls belong to an owner, told apart by its
// address, and can be cancelled by id, by name or all together. Routines run up to their first
// wait when started and go on in later frames.
class EngineTimers : public ::testing::Test {
 protected:
  World world;
  App& app = world.AddApp("phone");
  Engine& e = app.engine();
  int owner = 0;  // any object can own scheduled calls

  // Runs n frames of equal length; with the default step, ten frames make one second.
  void Frames(int n, double dt = 0.1) {
    for (int i = 0; i < n; ++i) e.Frame(dt);
  }
};

TEST_F(EngineTimers, InvokeFiresOnceAfterItsDelay) {
  int calls = 0;
  e.Invoke(&owner, 0.7, [&] { ++calls; });
  Frames(6);  // 0.6 s
  EXPECT_EQ(calls, 0);
  Frames(1);  // 0.7 s
  EXPECT_EQ(calls, 1);
  Frames(20);
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(e.IsInvoking(&owner));
}

TEST_F(EngineTimers, TimeScaleZeroFreezesScaledCallsButNotRealtimeOnes) {
  int scaled = 0, repeating = 0, realtime = 0;
  e.Invoke(&owner, 0.5, [&] { ++scaled; });
  e.InvokeRepeating(&owner, 0.1, 0.1, [&] { ++repeating; });
  e.InvokeRealtime(&owner, 0.5, [&] { ++realtime; });
  e.SetTimeScale(0);
  // Two seconds of real time: enough for the realtime call at 0.5 s, while scaled time stays at 0.
  Frames(20);
  EXPECT_EQ(scaled, 0);
  EXPECT_EQ(repeating, 0);
  EXPECT_EQ(realtime, 1);
  EXPECT_DOUBLE_EQ(e.deltaTime(), 0.0);
  EXPECT_DOUBLE_EQ(e.unscaledDeltaTime(), 0.1);
  EXPECT_DOUBLE_EQ(e.time(), 0.0);

  e.SetTimeScale(1);
  Frames(5);  // 0.5 s of scaled time
  EXPECT_EQ(scaled, 1);
  // The repeating call starts from where it was frozen, so it fires at 0.1 to 0.5 s and does not
  // make up for the frozen frames.
  EXPECT_EQ(repeating, 5);
}

TEST_F(EngineTimers, TimeScaleTwoRunsScaledTimeFaster) {
  int calls = 0;
  e.SetTimeScale(2);
  e.Invoke(&owner, 1.0, [&] { ++calls; });
  Frames(4);  // 0.4 s real, 0.8 s scaled
  EXPECT_EQ(calls, 0);
  // The fifth frame brings scaled time to 5 * 0.1 * 2 = 1.0 s.
  Frames(1);
  EXPECT_EQ(calls, 1);
  e.SetTimeScale(-3);  // nonsense becomes a freeze
  EXPECT_DOUBLE_EQ(e.timeScale(), 0.0);
}

TEST_F(EngineTimers, CancelByIdByNameAndAllOfAnOwner) {
  int other_owner = 0;
  int a = 0, b = 0, c = 0, d = 0;
  auto id_a = e.Invoke(&owner, 0.2, [&] { ++a; });
  e.Invoke(&owner, "HideLoaderCron", 0.2, [&] { ++b; });
  e.InvokeRepeating(&owner, "Tick", 0.1, 0.1, [&] { ++c; });
  e.Invoke(&other_owner, 0.2, [&] { ++d; });

  EXPECT_TRUE(e.IsInvoking(&owner, id_a));
  e.CancelInvoke(&owner, id_a);
  EXPECT_FALSE(e.IsInvoking(&owner, id_a));
  EXPECT_TRUE(e.IsInvoking(&owner, "HideLoaderCron"));
  e.CancelInvoke(&owner, "HideLoaderCron");
  EXPECT_FALSE(e.IsInvoking(&owner, "HideLoaderCron"));
  // Names are looked up within one owner only, so the "Tick" of the other owner keeps running, as
  // c == 3 shows.
  e.CancelInvoke(&other_owner, "Tick");  // another owner's name: nothing happens
  Frames(3);
  EXPECT_EQ(c, 3);
  e.CancelInvoke(&owner);
  Frames(10);
  EXPECT_EQ(a, 0);
  EXPECT_EQ(b, 0);
  EXPECT_EQ(c, 3);
  // The other owner's call fired at 0.2 s and is not touched by cancelling all calls of this
  // owner.
  EXPECT_EQ(d, 1);
}

TEST_F(EngineTimers, ACallThatReschedulesItselfUnderItsNameKeepsRunning) {
  // The loader guard pattern: cancel any pending call of itself, schedule itself again.
  int runs = 0;
  // The function refers to itself by reference, so this variable has to stay alive while a call is
  // pending and frames still run.
  std::function<void()> guard = [&] {
    ++runs;
    // Cancelling has to come before scheduling; the other way round it would remove the call just
    // made and the chain would end.
    e.CancelInvoke(&owner, "Guard");
    e.Invoke(&owner, "Guard", 3.0, guard);
  };
  e.Invoke(&owner, "Guard", 3.0, guard);
  Frames(91);  // 9.1 s
  // Runs at 3, 6 and 9 s; the next one is due at about 12 s and still pending.
  EXPECT_EQ(runs, 3);
  EXPECT_TRUE(e.IsInvoking(&owner, "Guard"));
}

TEST_F(EngineTimers, DueCallsRunEarliestFirstAndZeroDelayFromACallWaitsAFrame) {
  std::vector<std::string> order;
  e.Invoke(&owner, 0.3, [&] { order.push_back("late"); });
  e.Invoke(&owner, 0.1, [&] {
    order.push_back("early");
    e.Invoke(&owner, 0, [&] { order.push_back("chained"); });
  });
  // Both calls come due within this one long frame, so their due times decide the order, not the
  // order in which they were made.
  e.Frame(0.5);
  // The chained call has no delay but waits for the next frame, so calls that keep scheduling
  // themselves cannot hold one frame forever.
  EXPECT_EQ(order, (std::vector<std::string>{"early", "late"}));
  e.Frame(0.01);
  EXPECT_EQ(order.back(), "chained");
}

TEST_F(EngineTimers, RepeatingCallCatchesUpAfterALongFrameInOrder) {
  std::vector<std::string> order;
  e.InvokeRepeating(&owner, 0.25, 0.25, [&] { order.push_back("tick"); });
  e.Invoke(&owner, 0.6, [&] { order.push_back("once"); });
  // The ticks fall at 0.25, 0.5, 0.75 and 1.0 s, and the single call at 0.6 s goes between the
  // second and third.
  e.Frame(1.0);
  EXPECT_EQ(order, (std::vector<std::string>{"tick", "tick", "once", "tick", "tick"}));
  e.Frame(0.1);
  // At 1.1 s the next tick, due at 1.25 s, has not come yet.
  EXPECT_EQ(order.size(), 5u);
}

TEST_F(EngineTimers, AThrowingCallIsLoggedAndOthersStillRun) {
  int after = 0;
  // Due at the same time as the call below and made before it, so the exception must not stop the
  // rest of the frame's calls.
  e.Invoke(&owner, "Bad", 0.1, [] { throw std::runtime_error("boom"); });
  e.Invoke(&owner, 0.1, [&] { ++after; });
  e.Frame(0.2);
  EXPECT_EQ(after, 1);
  EXPECT_TRUE(e.LogContains("boom"));
}

// --- routines ---

Routine Countdown(Engine& e, std::vector<double>* stamps, int n) {
  while (n-- > 0) {
    // Suspends here on each pass. The stamp is therefore taken in the frame that resumes the
    // routine, and both the engine and the vector must outlive it.
    co_await WaitForSeconds(1.0);
    stamps->push_back(e.time());
  }
}

// The handle is taken by value, so the routine keeps its own copy across waits; completing the
// test's handle still reaches it.
Routine WaitsForTask(TaskHandle t, int* stage) {
  *stage = 1;
  co_await t;
  *stage = 2;
  co_await WaitForEndOfFrame();
  *stage = 3;
}

TEST_F(EngineTimers, CoroutineWaitsScaledSecondsAndFreezesAtTimeScaleZero) {
  std::vector<double> stamps;
  e.StartRoutine(&owner, Countdown(e, &stamps, 3));
  // 1.5 s, so one wait has ended and the second is half done when time freezes.
  Frames(15, 0.1);
  ASSERT_EQ(stamps.size(), 1u);
  e.SetTimeScale(0);
  Frames(50, 0.1);
  EXPECT_EQ(stamps.size(), 1u);
  e.SetTimeScale(1);
  Frames(30, 0.1);
  ASSERT_EQ(stamps.size(), 3u);
  // The tenth step of 0.1 has to count as 1.0 s despite binary rounding; one frame late would give
  // 1.1.
  EXPECT_NEAR(stamps[0], 1.0, 1e-9);
  EXPECT_NEAR(stamps[2], 3.0, 1e-9);
  // A routine that has run to its end is removed without being stopped.
  EXPECT_EQ(e.RoutineCount(), 0u);
}

TEST_F(EngineTimers, CoroutineWaitsForATaskThenTheEndOfTheFrame) {
  TaskHandle t;
  int stage = 0;
  auto id = e.StartRoutine(&owner, WaitsForTask(t, &stage));
  EXPECT_EQ(stage, 1);  // ran up to its first wait inside StartRoutine
  Frames(5);
  EXPECT_EQ(stage, 1);
  t.Complete();
  // Resumed after the frame callbacks, then again at the end of the same frame.
  e.Frame(0.1);
  EXPECT_EQ(stage, 3);
  EXPECT_FALSE(e.IsRoutineRunning(id));
}

// Waits by id, and goes on once the inner routine is over, even if that ended with an exception.
Routine Outer(Engine& e, std::vector<std::string>* log, Engine::RoutineId inner) {
  log->push_back("outer waits");
  co_await e.WaitForRoutine(inner);
  log->push_back("outer done");
}

TEST_F(EngineTimers, RoutineWaitsForAnotherAndAThrowingRoutineEndsLogged) {
  std::vector<std::string> log;
  int ticks = 0;
  auto inner = e.StartRoutine(&owner, [&]() -> Wait {
    // The first step runs inside StartRoutine and the others follow 0.1 s apart, so the third
    // throws at about 0.2 s, while the outer routine is already waiting.
    if (++ticks == 3) throw std::runtime_error("inner broke");
    return WaitForSeconds(0.1);
  });
  e.StartRoutine(&owner, Outer(e, &log, inner));
  Frames(5);
  EXPECT_EQ(log, (std::vector<std::string>{"outer waits", "outer done"}));
  EXPECT_TRUE(e.LogContains("inner broke"));
  EXPECT_FALSE(e.IsRoutineRunning(inner));
}

TEST_F(EngineTimers, StepRoutineAndStop) {
  int steps = 0;
  auto id = e.StartRoutine(&owner, [&]() -> Wait {
    ++steps;
    return steps < 100 ? NextFrame() : RoutineDone();
  });
  EXPECT_EQ(steps, 1);
  Frames(3);
  // One step at the start plus one for each of the three frames.
  EXPECT_EQ(steps, 4);
  e.StopRoutine(id);
  Frames(3);
  EXPECT_EQ(steps, 4);
  EXPECT_FALSE(e.IsRoutineRunning(id));
}

TEST_F(EngineTimers, PausedAppRunsNoFrameAndTimeStands) {
  int calls = 0;
  e.Invoke(&owner, 0.2, [&] { ++calls; });
  e.SetPaused(true);
  Frames(10);
  // A whole second of frames passes while paused, yet the 0.2 s call must not fire.
  EXPECT_EQ(calls, 0);
  EXPECT_DOUBLE_EQ(e.time(), 0.0);
  e.SetPaused(false);
  // The full delay still has to run after the return, since no time was counted during the pause.
  Frames(2);
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace kv
