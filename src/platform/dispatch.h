#pragma once
// Where asynchronous work runs. A World hands one Dispatch to each App and to each
// database connection; everything async in the app goes through it, so the same code
// runs deterministically in a World and on real threads in the live programs.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

namespace kv {

using Task = std::function<void()>;

struct Dispatch {
  // Runs fn on the owner's main thread at the start of its next frame, in post order.
  // Safe to call from any thread.
  std::function<void(Task)> post_main;
  // Runs fn as its own worker task: never inline inside the caller.
  std::function<void(Task)> post_worker;
  // Milliseconds since 1970-01-01 UTC on the owner's clock (virtual inside a World).
  std::function<int64_t()> now_ms;
};

// A completion a routine can wait on ("returns a task that completes").
// Copies share one state; Complete() may be called from any thread.
class TaskHandle {
 public:
  TaskHandle() : done_(std::make_shared<std::atomic<bool>>(false)) {}
  static TaskHandle Completed() {
    TaskHandle t;
    t.Complete();
    return t;
  }
  void Complete() const { done_->store(true); }
  bool IsCompleted() const { return done_->load(); }

 private:
  std::shared_ptr<std::atomic<bool>> done_;
};

}  // namespace kv
