#pragma once
// The Flappy duel's playing field as pure rules: the bird under gravity and taps, the
// pipes spawned at heights drawn from the room's pipe seed, the scoring zones and bonus
// items, the crash penalty. No engine types: the duel screen, the bot and the server's
// check of a reported score run this same code.
//
// Time is play time only, in whole milliseconds, advanced in fixed steps of kStepMs; the
// countdowns between play periods are not part of it. A crash puts the bird back at its
// start at once and clears the pipes (on the screen their lifetime runs out during the
// countdown), while the spawn timer keeps its value. So a match is fully given by its
// seed and the play times of its taps: Replay() of that log reproduces the score.
#include <cstdint>
#include <string_view>
#include <vector>

namespace kv::flappy {

// Field units: the bird flies at x = bird_x between the ground (y = 0) and the ceiling.
struct FlightSettings {
  double gravity = -25.0;     // units/s^2
  double up_force = 8.0;      // upward speed a tap gives (replaces the velocity)
  double pipe_speed = 3.0;    // leftward, units/s
  double max_time = 1.5;      // seconds of play between two pipes
  double height = 2.0;        // largest offset of a gap from the spawner's height
  double gap = 3.4;           // height of a gap
  double pipe_width = 1.0;
  double pipe_life = 5.0;     // seconds a pipe lives
  double bird_x = 2.0, bird_start_y = 5.0, bird_radius = 0.3;
  double ceiling = 10.0;
  double spawn_x = 12.0, spawn_y = 5.0;
  double bonus_radius = 0.35;
  int bonus_one_in = 4;       // about one pipe in this many carries a bonus in its gap
  int play_seconds = 60;      // the clock's gameDuration: play lasts (play_seconds + 1) s
};

inline constexpr int64_t kStepMs = 20;
inline constexpr int kPassPoints = 1;
inline constexpr int kBonusPoints = 2;
inline constexpr int kCrashPoints = -3;  // the bird's negativeScore

struct Pipe {
  double x = 0;        // centre
  double gap_y = 0;    // centre of the gap
  double age = 0;      // seconds of play since spawned
  bool passed = false; // its scoring zone counted
  bool has_bonus = false, bonus_taken = false;
};

// What one step did, for the screen's labels and sounds.
struct StepEvents {
  int passed = 0;    // scoring zones passed (+1 each)
  int bonuses = 0;   // bonus items taken (+2 each)
  bool crashed = false;
  int score_change() const { return passed * kPassPoints + bonuses * kBonusPoints + (crashed ? kCrashPoints : 0); }
};

// The pipe seed of a room: a hash of its id, so the server and both phones agree on it
// without a record of its own.
uint64_t PipeSeedOf(std::string_view room_id);

class Flight {
 public:
  explicit Flight(uint64_t seed, FlightSettings settings = {});

  // A tap at the current play time: the bird's vertical speed becomes up_force.
  void Tap();
  // One fixed step of play (kStepMs). Does nothing once the play time is over.
  StepEvents Step();
  bool Over() const { return play_ms_ >= PlayMs(); }
  int64_t PlayMs() const { return int64_t{settings_.play_seconds + 1} * 1000; }
  // Seconds left on the clock as the screen shows it (play_seconds down to 0).
  int ClockShown() const;

  int64_t play_ms() const { return play_ms_; }
  int score() const { return score_; }
  int crashes() const { return crashes_; }
  int pipes_passed() const { return pipes_passed_; }
  double bird_y() const { return bird_y_; }
  double bird_vy() const { return bird_vy_; }
  const std::vector<Pipe>& pipes() const { return pipes_; }
  const std::vector<int64_t>& taps() const { return taps_; }
  const FlightSettings& settings() const { return settings_; }
  // The pipe whose gap the bird must pass next (nullptr when none is ahead).
  const Pipe* NextPipe() const;

 private:
  void Spawn();
  bool Hits(const Pipe& p) const;
  uint64_t Draw();

  FlightSettings settings_;
  uint64_t rng_;
  int64_t play_ms_ = 0;
  double spawn_timer_ = 0;
  double bird_y_, bird_vy_ = 0;
  std::vector<Pipe> pipes_;
  std::vector<int64_t> taps_;
  int score_ = 0, crashes_ = 0, pipes_passed_ = 0;
};

// Why a tap log cannot be a match's.
enum class TapLogFault { kNone, kNotAList, kNotWhole, kOutOfOrder, kOutsidePlay, kTooMany };

struct ReplayResult {
  TapLogFault fault = TapLogFault::kNone;
  int score = 0;
  int crashes = 0;
  int pipes_passed = 0;
  bool ok() const { return fault == TapLogFault::kNone; }
};

// At most one tap per step counts as a match's.
int64_t MaxTaps(const FlightSettings& settings);
// Plays a whole match with taps at the given play times (non-decreasing, within the play
// time) and returns its score.
ReplayResult Replay(uint64_t seed, const std::vector<int64_t>& taps, const FlightSettings& settings = {});
const char* FaultText(TapLogFault fault);

}  // namespace kv::flappy

namespace kv::flappy {
// A simple pilot for bots: tap when the bird sinks below the next gap's centre. Takes
// a bonus now and then and passes most pipes; crashes sometimes.
bool PilotWantsTap(const Flight& flight);
}  // namespace kv::flappy
