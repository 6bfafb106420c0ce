// Scheduled calls and routines of the engine: time scale, cancel, ordering, waits.
#include <gtest/gtest.h>

#include "platform/engine/engine.h"
#include "platform/world.h"

namespace kv {
namespace {

// Steps one engine by hand to check when scheduled calls and routines run, wait, stop and fail.
// Tests reach a delay by counting frames, and even realtime calls advance by the dt given to
// Frame. Calls and routines are filed under an owner's address, and calls can also be cancelled by
// id or name within that owner. Callbacks capture the tests' locals by reference, so no frame may
// run once those locals are gone.
class EngineTimers : public ::testing::Test {
 protected:
  World world;
  App& app = world.AddApp("phone");
  Engine& e = app.engine();
  int owner = 0;  // any object can own scheduled calls

  // dt is time before scaling: at a time scale of 2, a frame of 0.1 s moves scaled time by 0.2 s.
  void Frames(int n, double dt = 0.1) {
    for (int i = 0; i < n; ++i) e.Frame(dt);
  }
};

TEST_F(EngineTimers, AfterFiresOnceAfterItsDelay) {
  int calls = 0;
  e.After(&owner, 0.7, [&] { ++calls; });
  Frames(6);  // 0.6 s
  EXPECT_EQ(calls, 0);
  Frames(1);  // 0.7 s
  EXPECT_EQ(calls, 1);
  Frames(20);
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(e.IsScheduled(&owner));
}

TEST_F(EngineTimers, TimeScaleZeroFreezesScaledCallsButNotRealtimeOnes) {
  int scaled = 0, repeating = 0, realtime = 0;
  e.After(&owner, 0.5, [&] { ++scaled; });
  e.Every(&owner, 0.1, 0.1, [&] { ++repeating; });
  e.AfterRealtime(&owner, 0.5, [&] { ++realtime; });
  e.SetTimeScale(0);
  Frames(20);
  EXPECT_EQ(scaled, 0);
  EXPECT_EQ(repeating, 0);
  EXPECT_EQ(realtime, 1);
  EXPECT_DOUBLE_EQ(e.frame_time(), 0.0);
  EXPECT_DOUBLE_EQ(e.real_frame_time(), 0.1);
  EXPECT_DOUBLE_EQ(e.time(), 0.0);

  e.SetTimeScale(1);
  Frames(5);  // 0.5 s of scaled time
  EXPECT_EQ(scaled, 1);
  // Exactly five ticks: the 2 s spent frozen are not made up for afterwards.
  EXPECT_EQ(repeating, 5);
}

TEST_F(EngineTimers, TimeScaleTwoRunsScaledTimeFaster) {
  int calls = 0;
  e.SetTimeScale(2);
  e.After(&owner, 1.0, [&] { ++calls; });
  Frames(4);  // 0.4 s real, 0.8 s scaled
  EXPECT_EQ(calls, 0);
  Frames(1);
  EXPECT_EQ(calls, 1);
  e.SetTimeScale(-3);  // nonsense becomes a freeze
  EXPECT_DOUBLE_EQ(e.time_scale(), 0.0);
}

TEST_F(EngineTimers, CancelByIdByNameAndAllOfAnOwner) {
  int other_owner = 0;
  int a = 0, b = 0, c = 0, d = 0;
  auto id_a = e.After(&owner, 0.2, [&] { ++a; });
  e.After(&owner, "HideLoaderCron", 0.2, [&] { ++b; });
  e.Every(&owner, "Tick", 0.1, 0.1, [&] { ++c; });
  e.After(&other_owner, 0.2, [&] { ++d; });

  EXPECT_TRUE(e.IsScheduled(&owner, id_a));
  e.Cancel(&owner, id_a);
  EXPECT_FALSE(e.IsScheduled(&owner, id_a));
  EXPECT_TRUE(e.IsScheduled(&owner, "HideLoaderCron"));
  e.Cancel(&owner, "HideLoaderCron");
  EXPECT_FALSE(e.IsScheduled(&owner, "HideLoaderCron"));
  e.Cancel(&other_owner, "Tick");  // another owner's name: nothing happens
  // Tick runs at 0.1, 0.2 and 0.3 s, and the other owner's call at 0.2 s, before everything of
  // this owner is cancelled.
  Frames(3);
  EXPECT_EQ(c, 3);
  e.Cancel(&owner);
  Frames(10);
  EXPECT_EQ(a, 0);
  EXPECT_EQ(b, 0);
  EXPECT_EQ(c, 3);
  EXPECT_EQ(d, 1);
}

TEST_F(EngineTimers, ACallThatReschedulesItselfUnderItsNameKeepsRunning) {
  // The loader guard pattern: cancel any pending call of itself, schedule itself again.
  int runs = 0;
  // A std::function, because a lambda cannot name itself. It captures guard by reference, so the
  // variable must outlive every frame that may run the call.
  std::function<void()> guard = [&] {
    ++runs;
    // Cancelling its own name from inside does not stop the running call, and the new one is added
    // after it, so exactly one stays pending.
    e.Cancel(&owner, "Guard");
    e.After(&owner, "Guard", 3.0, guard);
  };
  e.After(&owner, "Guard", 3.0, guard);
  Frames(91);  // 9.1 s
  // The runs fall due at 3, 6 and 9 s; the fourth, due at about 12 s, is still waiting.
  EXPECT_EQ(runs, 3);
  EXPECT_TRUE(e.IsScheduled(&owner, "Guard"));
}

TEST_F(EngineTimers, DueCallsRunEarliestFirstAndZeroDelayFromACallWaitsAFrame) {
  std::vector<std::string> order;
  e.After(&owner, 0.3, [&] { order.push_back("late"); });
  e.After(&owner, 0.1, [&] {
    order.push_back("early");
    e.After(&owner, 0, [&] { order.push_back("chained"); });
  });
  // One long frame makes both calls due, and they run by due time although "late" was scheduled
  // first. "chained" is due at once as well but is held for the next frame, so a call that keeps
  // rescheduling itself with no delay cannot hang a frame.
  e.Frame(0.5);
  EXPECT_EQ(order, (std::vector<std::string>{"early", "late"}));
  e.Frame(0.01);
  EXPECT_EQ(order.back(), "chained");
}

TEST_F(EngineTimers, RepeatingCallCatchesUpAfterALongFrameInOrder) {
  std::vector<std::string> order;
  e.Every(&owner, 0.25, 0.25, [&] { order.push_back("tick"); });
  e.After(&owner, 0.6, [&] { order.push_back("once"); });
  e.Frame(1.0);
  // Ticks fall due at 0.25, 0.5, 0.75 and 1.0 s, with the single call at 0.6 s between the second
  // and third. The next tick is due at 1.25 s, so the short frame up to 1.1 s adds nothing.
  EXPECT_EQ(order, (std::vector<std::string>{"tick", "tick", "once", "tick", "tick"}));
  e.Frame(0.1);
  EXPECT_EQ(order.size(), 5u);
}

TEST_F(EngineTimers, AThrowingCallIsLoggedAndOthersStillRun) {
  int after = 0;
  e.After(&owner, "Bad", 0.1, [] { throw std::runtime_error("boom"); });
  e.After(&owner, 0.1, [&] { ++after; });
  e.Frame(0.2);
  EXPECT_EQ(after, 1);
  EXPECT_TRUE(e.LogContains("boom"));
}

// --- routines ---

Routine Countdown(Engine& e, std::vector<double>* stamps, int n) {
  // The coroutine keeps only the reference and the pointer, so the engine and the vector must
  // outlive it.
  while (n-- > 0) {
    co_await WaitSeconds(1.0);
    stamps->push_back(e.time());
  }
}

Routine WaitsForTask(TaskHandle t, int* stage) {
  *stage = 1;
  // The handle is passed by value, yet completing the test's own handle resumes this wait: copies
  // share one task.
  co_await t;
  *stage = 2;
  co_await WaitFrameEnd();
  *stage = 3;
}

TEST_F(EngineTimers, RoutineWaitsScaledSecondsAndFreezesAtTimeScaleZero) {
  std::vector<double> stamps;
  e.RunRoutine(&owner, Countdown(e, &stamps, 3));
  Frames(15, 0.1);
  ASSERT_EQ(stamps.size(), 1u);
  e.SetTimeScale(0);
  Frames(50, 0.1);
  EXPECT_EQ(stamps.size(), 1u);
  e.SetTimeScale(1);
  // These frames bring scaled time to 4.5 s, past the last stamp at 3.0. The tight tolerance on
  // the stamps means a wait must not slip by a frame through rounding.
  Frames(30, 0.1);
  ASSERT_EQ(stamps.size(), 3u);
  EXPECT_NEAR(stamps[0], 1.0, 1e-9);
  EXPECT_NEAR(stamps[2], 3.0, 1e-9);
  EXPECT_EQ(e.RoutineCount(), 0u);
}

TEST_F(EngineTimers, RoutineWaitsForATaskThenTheEndOfTheFrame) {
  TaskHandle t;
  int stage = 0;
  auto id = e.RunRoutine(&owner, WaitsForTask(t, &stage));
  EXPECT_EQ(stage, 1);  // ran up to its first wait inside RunRoutine
  Frames(5);
  EXPECT_EQ(stage, 1);
  t.Complete();
  // Resumed after the frame callbacks, then again at the end of the same frame.
  e.Frame(0.1);
  EXPECT_EQ(stage, 3);
  EXPECT_FALSE(e.IsRoutineRunning(id));
}

Routine Outer(Engine& e, std::vector<std::string>* log, Engine::RoutineId inner) {
  log->push_back("outer waits");
  // Returns also when the inner routine ends by an exception, so the waiting one is not stuck.
  co_await e.WaitRoutine(inner);
  log->push_back("outer done");
}

TEST_F(EngineTimers, RoutineWaitsForAnotherAndAThrowingRoutineEndsLogged) {
  std::vector<std::string> log;
  int ticks = 0;
  auto inner = e.RunRoutine(&owner, [&]() -> Wait {
    // The function is called once per step: at once inside RunRoutine, then after each 0.1 s wait,
    // so it throws at about 0.2 s.
    if (++ticks == 3) throw std::runtime_error("inner broke");
    return WaitSeconds(0.1);
  });
  e.RunRoutine(&owner, Outer(e, &log, inner));
  Frames(5);
  EXPECT_EQ(log, (std::vector<std::string>{"outer waits", "outer done"}));
  EXPECT_TRUE(e.LogContains("inner broke"));
  EXPECT_FALSE(e.IsRoutineRunning(inner));
}

TEST_F(EngineTimers, StepRoutineAndStop) {
  int steps = 0;
  auto id = e.RunRoutine(&owner, [&]() -> Wait {
    ++steps;
    return steps < 100 ? NextFrame() : RoutineDone();
  });
  EXPECT_EQ(steps, 1);
  Frames(3);
  // One step inside RunRoutine plus one in each of three frames.
  EXPECT_EQ(steps, 4);
  e.EndRoutine(id);
  Frames(3);
  EXPECT_EQ(steps, 4);
  EXPECT_FALSE(e.IsRoutineRunning(id));
}

TEST_F(EngineTimers, PausedAppRunsNoFrameAndTimeStands) {
  int calls = 0;
  e.After(&owner, 0.2, [&] { ++calls; });
  e.SetPaused(true);
  // A full second of frames, well over the 0.2 s delay, yet none of it counts while paused; after
  // the return the whole delay still has to pass.
  Frames(10);
  EXPECT_EQ(calls, 0);
  EXPECT_DOUBLE_EQ(e.time(), 0.0);
  e.SetPaused(false);
  Frames(2);
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace kv
