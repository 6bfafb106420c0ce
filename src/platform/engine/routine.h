#pragma once
// Routines: work that waits (scaled seconds, real seconds, the end of the frame, the next
// frame, a task completing, a condition) across frames. Two forms:
//
//   1. A C++20 coroutine returning kv::Routine:
//        kv::Routine MyScreen::Countdown(int n) {
//          while (n-- > 0) co_await kv::WaitSeconds(1);
//          co_await kv::WaitTask(handle);   // or: co_await handle;
//        }
//        engine().RunRoutine(this, Countdown(3));
//      Take parameters by value; a coroutine lambda must not capture (its captures die
//      with the lambda object).
//   2. A step function returning the next wait, or RoutineDone() to end:
//        engine().RunRoutine(this, [n = 3]() mutable {
//          return n-- > 0 ? kv::WaitSeconds(1) : kv::RoutineDone(); });
//
// A routine runs up to its first wait inside RunRoutine. It belongs to its owner and ends
// with it (when the owning controller is destroyed, and on every scene load unless the owner
// is kept across scenes). See Engine for when waits are resumed.
#include <coroutine>
#include <exception>
#include <functional>
#include <utility>

#include "platform/dispatch.h"

namespace kv {

struct Wait {
  enum class Kind { NextFrame, Seconds, SecondsRealtime, EndOfFrame, Task, Until, Done };
  Kind kind = Kind::NextFrame;
  double seconds = 0;
  TaskHandle task;
  std::function<bool()> until;
};

inline Wait NextFrame() { return Wait{}; }
inline Wait WaitSeconds(double s) { return Wait{Wait::Kind::Seconds, s, {}, {}}; }
inline Wait WaitRealSeconds(double s) { return Wait{Wait::Kind::SecondsRealtime, s, {}, {}}; }
inline Wait WaitFrameEnd() { return Wait{Wait::Kind::EndOfFrame, 0, {}, {}}; }
inline Wait WaitTask(TaskHandle t) { return Wait{Wait::Kind::Task, 0, std::move(t), {}}; }
inline Wait WaitFor(std::function<bool()> pred) { return Wait{Wait::Kind::Until, 0, {}, std::move(pred)}; }
inline Wait RoutineDone() { return Wait{Wait::Kind::Done, 0, {}, {}}; }

using RoutineStep = std::function<Wait()>;

class Routine {
 public:
  struct promise_type {
    Wait wait;
    std::exception_ptr error;
    Routine get_return_object() { return Routine(std::coroutine_handle<promise_type>::from_promise(*this)); }
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    void return_void() {}
    void unhandled_exception() { error = std::current_exception(); }
    std::suspend_always await_transform(Wait w) {
      wait = std::move(w);
      return {};
    }
    std::suspend_always await_transform(TaskHandle t) { return await_transform(WaitTask(std::move(t))); }
  };

  Routine() = default;
  Routine(Routine&& o) noexcept : h_(std::exchange(o.h_, {})) {}
  Routine& operator=(Routine&& o) noexcept {
    if (this != &o) {
      Reset();
      h_ = std::exchange(o.h_, {});
    }
    return *this;
  }
  Routine(const Routine&) = delete;
  Routine& operator=(const Routine&) = delete;
  ~Routine() { Reset(); }

  bool valid() const { return static_cast<bool>(h_); }
  bool done() const { return !h_ || h_.done(); }
  // Runs to the next wait; returns that wait, or Done when the routine has finished.
  // Rethrows an exception that escaped the routine.
  Wait Resume() {
    if (done()) return RoutineDone();
    h_.resume();
    if (h_.promise().error) std::rethrow_exception(std::exchange(h_.promise().error, {}));
    if (h_.done()) return RoutineDone();
    return std::move(h_.promise().wait);
  }

 private:
  explicit Routine(std::coroutine_handle<promise_type> h) : h_(h) {}
  void Reset() {
    if (h_) h_.destroy();
    h_ = {};
  }
  std::coroutine_handle<promise_type> h_;
};

}  // namespace kv
