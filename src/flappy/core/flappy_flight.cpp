/*
 * Advances the bird and its pipes in fixed steps and keeps the score, with no outside clock or
 * random source. Draw() turns the seed into gap heights and bonuses, Step() moves, tests and
 * scores, and Tap() logs the play time at which it changed the bird's speed. Replay() feeds such a
 * log through the same Flight, so changing the order of draws or steps changes what an existing
 * log scores.
 */
#include "flappy/core/flappy_flight.h"

#include <algorithm>
#include <cmath>

namespace kv::flappy {

namespace {

uint64_t SplitMix(uint64_t& state) {
  uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

constexpr double kStep = static_cast<double>(kStepMs) / 1000.0;

}  // namespace

uint64_t PipeSeedOf(std::string_view room_id) {
  uint64_t h = 1469598103934665603ull;  // FNV-1a
  for (unsigned char c : room_id) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

Flight::Flight(uint64_t seed, FlightSettings settings)
    : settings_(settings), rng_(seed), bird_y_(settings.bird_start_y) {}

uint64_t Flight::Draw() { return SplitMix(rng_); }

void Flight::Tap() {
  if (Over()) return;
  bird_vy_ = settings_.up_force;
  taps_.push_back(play_ms_);
}

int Flight::ClockShown() const {
  // With the defaults it shows 60 at 0 ms, 1 at 59,999 ms and 0 for the whole extra second; max()
  // hides the -1 that 61,000 ms would give.
  return std::max(0, settings_.play_seconds - static_cast<int>(play_ms_ / 1000));
}

void Flight::Spawn() {
  Pipe p;
  // The top 53 bits fill a double exactly. With the defaults u = 0.75 gives gap_y = 5 + 0.5 * 2 =
  // 6. The height is drawn before the bonus, and swapping the two would change a seed's pipes.
  double u = static_cast<double>(Draw() >> 11) / 9007199254740992.0;  // [0, 1)
  p.x = settings_.spawn_x;
  p.gap_y = settings_.spawn_y + (2 * u - 1) * settings_.height;
  p.has_bonus = settings_.bonus_one_in > 0 && Draw() % static_cast<uint64_t>(settings_.bonus_one_in) == 0;
  pipes_.push_back(p);
}

bool Flight::Hits(const Pipe& p) const {
  const double r = settings_.bird_radius;
  // The bird counts as a square: with the defaults it meets a pipe while the centres are under 0.5
  // + 0.3 = 0.8 apart, and clears the gap while within 1.7 - 0.3 = 1.4 of its centre.
  if (std::abs(p.x - settings_.bird_x) >= settings_.pipe_width / 2 + r) return false;
  return bird_y_ - r < p.gap_y - settings_.gap / 2 || bird_y_ + r > p.gap_y + settings_.gap / 2;
}

const Pipe* Flight::NextPipe() const {
  for (const auto& p : pipes_)
    if (p.x + settings_.pipe_width / 2 + settings_.bird_radius > settings_.bird_x) return &p;
  return nullptr;
}

StepEvents Flight::Step() {
  StepEvents ev;
  if (Over()) return ev;
  play_ms_ += kStepMs;
  // The spawner: a pipe once more than max_time has gone by since the last.
  if (spawn_timer_ > settings_.max_time) {
    Spawn();
    spawn_timer_ = 0;
  }
  spawn_timer_ += kStep;
  bird_vy_ += settings_.gravity * kStep;
  bird_y_ += bird_vy_ * kStep;
  for (auto& p : pipes_) {
    p.x -= settings_.pipe_speed * kStep;
    p.age += kStep;
  }
  pipes_.erase(std::remove_if(pipes_.begin(), pipes_.end(),
                              [this](const Pipe& p) { return p.age >= settings_.pipe_life; }),
               pipes_.end());
  const double r = settings_.bird_radius;
  bool crash = bird_y_ - r <= 0 || bird_y_ + r >= settings_.ceiling;
  for (auto& p : pipes_) {
    crash = crash || Hits(p);
    if (p.has_bonus && !p.bonus_taken && std::hypot(p.x - settings_.bird_x, p.gap_y - bird_y_) < r + settings_.bonus_radius) {
      p.bonus_taken = true;
      ++ev.bonuses;
    }
    if (!p.passed && p.x + settings_.pipe_width / 2 < settings_.bird_x - r) {
      p.passed = true;
      ++ev.passed;
    }
  }
  if (crash) {
    ev.crashed = true;
    ++crashes_;
    // Cleared only after the loop, which holds references into pipes_. Points of the same step
    // still count: a pass with a crash on the ground gives 1 - 3 = -2.
    pipes_.clear();
    bird_y_ = settings_.bird_start_y;
    bird_vy_ = 0;
  }
  pipes_passed_ += ev.passed;
  score_ += ev.score_change();
  return ev;
}

int64_t MaxTaps(const FlightSettings& settings) {
  return (int64_t{settings.play_seconds + 1} * 1000) / kStepMs + 1;
}

ReplayResult Replay(uint64_t seed, const std::vector<int64_t>& taps, const FlightSettings& settings) {
  ReplayResult out;
  Flight f(seed, settings);
  if (static_cast<int64_t>(taps.size()) > MaxTaps(settings)) {
    out.fault = TapLogFault::kTooMany;
    return out;
  }
  for (size_t i = 0; i < taps.size(); ++i) {
    if (taps[i] < 0 || taps[i] >= f.PlayMs()) {
      out.fault = TapLogFault::kOutsidePlay;
      return out;
    }
    if (i > 0 && taps[i] < taps[i - 1]) {
      out.fault = TapLogFault::kOutOfOrder;
      return out;
    }
  }
  size_t next = 0;
  while (!f.Over()) {
    // A tap is logged before the step that follows it, so it is applied before that step here too;
    // a time between steps, such as 30, waits for 40.
    while (next < taps.size() && taps[next] <= f.play_ms()) {
      f.Tap();
      ++next;
    }
    f.Step();
  }
  out.score = f.score();
  out.crashes = f.crashes();
  out.pipes_passed = f.pipes_passed();
  return out;
}

const char* FaultText(TapLogFault fault) {
  switch (fault) {
    case TapLogFault::kNone: return "none";
    case TapLogFault::kNotAList: return "the tap log is not a list";
    case TapLogFault::kNotWhole: return "a tap time is not a whole number";
    case TapLogFault::kOutOfOrder: return "tap times out of order";
    case TapLogFault::kOutsidePlay: return "a tap outside the play time";
    case TapLogFault::kTooMany: return "more taps than play steps";
  }
  return "?";
}

}  // namespace kv::flappy

namespace kv::flappy {
bool PilotWantsTap(const Flight& flight) {
  const Pipe* next = flight.NextPipe();
  // A tap rises about 8 * 8 / (2 * 25) = 1.28, so one made 0.4 below the centre peaks about 0.9
  // above it, within the 1.4 that the gap allows.
  double target = next ? next->gap_y - 0.4 : flight.settings().bird_start_y;
  return flight.bird_y() < target && flight.bird_vy() < 0;
}
}  // namespace kv::flappy
