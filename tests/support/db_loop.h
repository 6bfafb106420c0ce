#pragma once
// A deterministic stand-in for the threads that database connections post to: one
// main queue per client, one worker queue, a virtual clock. Pump() runs everything
// until nothing is left (or only timed work that is not due yet).
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/dispatch.h"

namespace kv::testing {

class DbLoop {
 public:
  explicit DbLoop(int64_t start_ms = 1767225600000) : now_ms_(start_ms) {}

  // A new main queue; its Dispatch posts to it, to the shared workers and reads the clock.
  Dispatch NewDispatch(int* index_out = nullptr);

  // Runs worker tasks and main queues in rounds until a round runs nothing, at most
  // max_rounds rounds (timed work that keeps re-posting itself stops there).
  void Pump(int max_rounds = 64);
  // Moves the clock on in steps of step_ms, pumping after each.
  void Advance(int64_t ms, int64_t step_ms = 10);

  int64_t NowMs() const { return now_ms_; }
  // Index of the main queue being run now, -1 when none.
  int RunningMain() const { return running_main_; }
  bool InWorker() const { return in_worker_; }

 private:
  struct Queue {
    std::mutex mu;
    std::vector<Task> tasks;
  };
  bool RunRound();

  int64_t now_ms_;
  std::vector<std::unique_ptr<Queue>> mains_;
  std::mutex worker_mu_;
  std::deque<Task> workers_;
  int running_main_ = -1;
  bool in_worker_ = false;
};

}  // namespace kv::testing
