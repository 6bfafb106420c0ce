#pragma once
// Counters the server functions keep for the operator's dashboard: money requests
// answered (done or refused) with their answer times, the latest refusals with their
// reasons, and matches finished. One ServerMetrics belongs to one ServerFunctions
// instance and outlives its restarts; the units reach it through their ServerContext.
//
// Every call is cheap (a lock, a few additions, a bounded ring); times are the server
// dispatch's milliseconds (the World's virtual clock in tests, the wall clock in the
// process), passed in by the caller so that a World's figures stay deterministic.
// Safe to call from any thread.
#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kv::server {

struct MetricsRefusal {
  int64_t t = 0;
  std::string queue;
  std::string reason;
};

struct MetricsSnapshot {
  static constexpr int kSeconds = 60;  // per-second series: the last minute
  static constexpr int kMinutes = 30;  // per-minute series: the last half hour

  int64_t requests_done = 0;     // since the instance was made
  int64_t requests_refused = 0;
  struct QueueCounts {
    int64_t done = 0, refused = 0;
  };
  std::map<std::string, QueueCounts> by_queue;
  // Requests answered in each of the last 60 seconds, oldest first (the current second last).
  std::vector<int64_t> requests_per_second;
  // The longest answer time of each of those seconds (ms; 0 when none was measured).
  std::vector<int64_t> answer_max_per_second;
  // Answer times of the last minute's measured answers (ms).
  int64_t answer_samples = 0;
  int64_t answer_p50 = 0, answer_p95 = 0, answer_max = 0;

  int64_t matches_finished = 0;
  std::map<std::string, int64_t> matches_by_game;
  // Matches finished in each of the last 30 minutes, oldest first (the current minute last).
  std::vector<int64_t> matches_per_minute;

  std::vector<MetricsRefusal> latest_refusals;  // newest first
};

class ServerMetrics {
 public:
  static constexpr size_t kRefusalsKept = 20;
  static constexpr size_t kSamplesKept = 4096;  // answer times kept for the percentiles
  static constexpr size_t kReasonMax = 200;     // longer reasons are cut

  // A request record of queue answered at now_ms: done, or refused for reason.
  // seen_ms: when the server took the request up (answer time = now_ms - seen_ms);
  // negative when the answer time is not measured.
  void Answered(std::string_view queue, bool done, int64_t now_ms, int64_t seen_ms = -1,
                std::string_view reason = {});
  // Shorthands of Answered for a refusal and for a done request.
  void Refused(std::string_view queue, std::string_view reason, int64_t now_ms, int64_t seen_ms = -1) {
    Answered(queue, false, now_ms, seen_ms, reason);
  }
  // A match (game "ludo", "flappy") finished and paid at now_ms.
  void MatchFinished(std::string_view game, int64_t now_ms);

  MetricsSnapshot Snapshot(int64_t now_ms) const;

 private:
  struct Bucket {
    int64_t at = -1;  // the second (or minute) this bucket counts; -1: never used
    int64_t count = 0;
    int64_t max_ms = 0;
  };
  struct Sample {
    int64_t t, ms;
  };
  mutable std::mutex mu_;
  int64_t done_ = 0, refused_ = 0, matches_ = 0;
  std::map<std::string, MetricsSnapshot::QueueCounts, std::less<>> by_queue_;
  std::map<std::string, int64_t, std::less<>> by_game_;
  std::array<Bucket, MetricsSnapshot::kSeconds> seconds_{};
  std::array<Bucket, MetricsSnapshot::kMinutes> minutes_{};
  std::deque<Sample> samples_;
  std::deque<MetricsRefusal> refusals_;  // newest first
};

}  // namespace kv::server
