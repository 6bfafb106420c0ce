/*
 * Keeps bounded figures on answered requests and finished matches and turns them into a snapshot
 * for display. Each event adds to running totals and to a ring of time buckets that are reused in
 * place, with no timer to clear them. Snapshot reads the rings back as series ending at the time
 * it is given, and works out percentiles from the recent samples. One mutex guards it all, so a
 * snapshot never sees half an event.
 */
#include "server/metrics.h"

#include <algorithm>

#include "platform/assert.h"

namespace kv::server {

namespace {

// Floor division, so that times before 1970 (a test clock) still fall in one bucket each.
int64_t Floor(int64_t t, int64_t unit) { return t >= 0 ? t / unit : -((-t + unit - 1) / unit); }

template <size_t N, typename Bucket>
Bucket& BucketAt(std::array<Bucket, N>& ring, int64_t at) {
  // The second modulo keeps the index in range for negative times: with N = 60, at = -1 gives slot
  // 59.
  auto& b = ring[static_cast<size_t>(((at % static_cast<int64_t>(N)) + static_cast<int64_t>(N)) % static_cast<int64_t>(N))];
  // Units N apart share a slot. Second 125 finds second 65 in slot 5 and starts the bucket afresh.
  if (b.at != at) b = Bucket{at, 0, 0};
  return b;
}

// The series of the N units up to and including `last`, oldest first.
template <size_t N, typename Bucket, typename Value>
std::vector<int64_t> Series(const std::array<Bucket, N>& ring, int64_t last, Value value) {
  std::vector<int64_t> out;
  out.reserve(N);
  for (int64_t at = last - static_cast<int64_t>(N) + 1; at <= last; ++at) {
    const auto& b = ring[static_cast<size_t>(((at % static_cast<int64_t>(N)) + static_cast<int64_t>(N)) % static_cast<int64_t>(N))];
    // A slot still holding another unit's figures means that nothing was counted in this one.
    out.push_back(b.at == at ? value(b) : 0);
  }
  return out;
}

}  // namespace

void ServerMetrics::Answered(std::string_view queue, bool done, int64_t now_ms, int64_t seen_ms,
                             std::string_view reason) {
  std::lock_guard<std::mutex> lock(mu_);
  auto q = by_queue_.find(queue);
  if (q == by_queue_.end()) q = by_queue_.emplace(std::string(queue), MetricsSnapshot::QueueCounts{}).first;
  (done ? q->second.done : q->second.refused) += 1;
  (done ? done_ : refused_) += 1;
  auto& b = BucketAt(seconds_, Floor(now_ms, 1000));
  b.count += 1;
  // Unmeasured answers still count in the totals and the bucket, but not in the times.
  if (seen_ms >= 0) {
    int64_t ms = std::max<int64_t>(0, now_ms - seen_ms);
    b.max_ms = std::max(b.max_ms, ms);
    samples_.push_back({now_ms, ms});
    // In a minute with more answers than this, the percentiles cover the newest ones alone.
    if (samples_.size() > kSamplesKept) samples_.pop_front();
  }
  if (!done) {
    std::string why(reason.substr(0, kReasonMax));
    if (why.empty()) why = "no reason given";
    refusals_.push_front({now_ms, std::string(queue), std::move(why)});
    if (refusals_.size() > kRefusalsKept) refusals_.pop_back();
  }
}

void ServerMetrics::MatchFinished(std::string_view game, int64_t now_ms) {
  std::lock_guard<std::mutex> lock(mu_);
  matches_ += 1;
  auto g = by_game_.find(game);
  if (g == by_game_.end()) g = by_game_.emplace(std::string(game), 0).first;
  g->second += 1;
  BucketAt(minutes_, Floor(now_ms, 60000)).count += 1;
}

MetricsSnapshot ServerMetrics::Snapshot(int64_t now_ms) const {
  std::lock_guard<std::mutex> lock(mu_);
  MetricsSnapshot s;
  s.requests_done = done_;
  s.requests_refused = refused_;
  for (const auto& [q, c] : by_queue_) s.by_queue[q] = c;
  int64_t second = Floor(now_ms, 1000);
  s.requests_per_second = Series(seconds_, second, [](const Bucket& b) { return b.count; });
  s.answer_max_per_second = Series(seconds_, second, [](const Bucket& b) { return b.max_ms; });
  KV_ASSERT(s.requests_per_second.size() == static_cast<size_t>(MetricsSnapshot::kSeconds), "one figure a second");

  std::vector<int64_t> recent;
  // The window excludes its start: at now_ms 100000 it takes samples from 40001 to 100000.
  for (const auto& sample : samples_)
    if (sample.t > now_ms - MetricsSnapshot::kSeconds * 1000 && sample.t <= now_ms) recent.push_back(sample.ms);
  std::sort(recent.begin(), recent.end());
  s.answer_samples = static_cast<int64_t>(recent.size());
  if (!recent.empty()) {
    // nearest-rank percentiles
    auto rank = [&](int pct) { return recent[(recent.size() * static_cast<size_t>(pct) + 99) / 100 - 1]; };
    // With 10 samples, p50 takes index (500 + 99) / 100 - 1 = 4 and p95 index 9; a single sample
    // gives index 0 for both. The ranks need the sorted order.
    s.answer_p50 = rank(50);
    s.answer_p95 = rank(95);
    s.answer_max = recent.back();
  }

  s.matches_finished = matches_;
  for (const auto& [g, n] : by_game_) s.matches_by_game[g] = n;
  s.matches_per_minute = Series(minutes_, Floor(now_ms, 60000), [](const Bucket& b) { return b.count; });
  s.latest_refusals.assign(refusals_.begin(), refusals_.end());
  return s;
}

}  // namespace kv::server
