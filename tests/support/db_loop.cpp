/*
 * Runs posted tasks on the pumping thread in rounds: the worker queue is drained first, then each
 * main queue runs the batch it held when its turn came. Posting locks only the queue concerned and
 * tasks run with no lock held, so a task may post again without deadlock.
 */
#include "support/db_loop.h"

namespace kv::testing {

Dispatch DbLoop::NewDispatch(int* index_out) {
  mains_.push_back(std::make_unique<Queue>());
  Queue* q = mains_.back().get();
  if (index_out) *index_out = static_cast<int>(mains_.size()) - 1;
  Dispatch d;
  d.post_main = [q](Task t) {
    std::lock_guard<std::mutex> lock(q->mu);
    q->tasks.push_back(std::move(t));
  };
  d.post_worker = [this](Task t) {
    std::lock_guard<std::mutex> lock(worker_mu_);
    workers_.push_back(std::move(t));
  };
  d.now_ms = [this] { return now_ms_; };
  return d;
}

bool DbLoop::RunRound() {
  bool ran = false;
  for (;;) {
    Task t;
    {
      std::lock_guard<std::mutex> lock(worker_mu_);
      if (workers_.empty()) break;
      t = std::move(workers_.front());
      workers_.pop_front();
    }
    in_worker_ = true;
    t();
    in_worker_ = false;
    ran = true;
  }
  for (size_t i = 0; i < mains_.size(); ++i) {
    std::vector<Task> batch;
    {
      std::lock_guard<std::mutex> lock(mains_[i]->mu);
      // Tasks posted to this queue while its batch runs wait for the next round.
      batch.swap(mains_[i]->tasks);
    }
    running_main_ = static_cast<int>(i);
    for (auto& t : batch) t();
    running_main_ = -1;
    ran = ran || !batch.empty();
  }
  return ran;
}

void DbLoop::Pump(int max_rounds) {
  for (int i = 0; i < max_rounds; ++i) {
    if (!RunRound()) return;
  }
}

void DbLoop::Advance(int64_t ms, int64_t step_ms) {
  while (ms > 0) {
    // The last step may be shorter: 25 ms in steps of 10 moves the clock 10, 10, then 5.
    int64_t d = ms < step_ms ? ms : step_ms;
    now_ms_ += d;
    ms -= d;
    Pump();
  }
}

}  // namespace kv::testing
