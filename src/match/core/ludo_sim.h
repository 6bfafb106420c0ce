#pragma once
// Whole matches in the rules core: a simulator (seeded random dice or given dice
// lists, a move chooser) for bots and benchmarks, and the replay of a recorded match
// from its roll and move records that decides who won.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "match/core/ludo_records.h"
#include "match/core/ludo_rules.h"

namespace kv::ludo {

// Picks the token number (1..4) to move for the colour in turn, given the face and the
// selectable tokens (never empty when called). A number outside the mask is applied as
// it is (the move operation then decides what happens).
using MoveChooser = std::function<int(const Match& match, Colour colour, int face, TokenMask selectable)>;

// The lowest-numbered selectable token.
int FirstSelectable(TokenMask selectable);
// A chooser picking uniformly among the selectable tokens with its own seeded generator.
MoveChooser RandomChooser(uint64_t seed);

// Small, fast deterministic generator (SplitMix64) used for random dice and choices.
struct SplitMix64 {
  uint64_t state;
  explicit SplitMix64(uint64_t seed) : state(seed) {}
  uint64_t next();
  int face();  // uniform 1..6
};

struct SeatRecords {
  RecordMap rolls;  // counter -> face (`all/<n>`)
  RecordMap moves;  // counter -> token number (the union of the seat's `mvt` values)
};

struct SimOptions {
  int howManyPlayers = 4;
  int tokenReqToWin = 4;
  uint64_t seed = 1;  // random dice lists and the default chooser
  // Dice lists by seat flag (`dm/0`, `dm/1`, index n = n-th roll of a seat). When absent,
  // both lists are drawn from `seed` as far as the match needs them.
  std::optional<std::array<std::vector<int>, 2>> diceLists;
  MoveChooser chooser;          // empty: the first selectable token
  bool stopAtFirstWin = true;   // end at the first ManagePlayerWin (the match closes then)
  bool finishRule = true;       // every seat runs the finishing-number rule of its phone
  bool keepRecords = false;     // fill SimResult::records
  bool keepEvents = false;      // fill SimResult::events
  int maxRolls = 200000;        // safety bound over all seats
};

struct SimResult {
  bool decided = false;           // a ManagePlayerWin or "NONE" was reached
  Colour winner = Colour::None;   // colour of the first ManagePlayerWin
  std::vector<Colour> winCalls;   // every ManagePlayerWin in order
  std::vector<Colour> ranking;    // colours in the order they were ranked
  ByColour<Overlay> overlays{};
  int rolls = 0, moves = 0, captures = 0, cancelledTurns = 0, imposedRolls = 0, passes = 0;
  std::string stopReason;         // why an undecided simulation stopped
  ByColour<SeatRecords> records;  // when keepRecords
  std::vector<Event> events;                      // when keepEvents
  MatchState final;
};

SimResult SimulateMatch(const SimOptions& options);

struct ReplayInput {
  int howManyPlayers = 4;
  int tokenReqToWin = 4;
  ByColour<SeatRecords> seats;  // by colour; seats not in play ignored
  // Seats known to have gone (`s_lv`): when the record awaited from such a seat is
  // missing, the seat is taken as gone at that point, as the phones do.
  std::vector<Colour> departed;
  // When given, each roll must match the seat's dice list (or the finishing number its
  // phone had pending for that roll).
  std::optional<std::array<std::vector<int>, 2>> diceLists;
  bool stopAtFirstWin = true;
  // A record that breaks the replay (a face not issued, an illegal move) was written by
  // its seat alone. When set, that seat forfeits instead of the replay stopping: the
  // record is applied as the phones apply it (a face outside 1-6 they never replay), the
  // seat is taken out the next time its turn awaits a record, and the replay goes on
  // for the others. ReplayResult::forfeits lists them.
  bool forfeitBrokenRecords = false;
  bool keepEvents = false;  // fill ReplayResult::events
};

struct ReplayIssue {
  enum class Kind : uint8_t {
    Match,        // the match itself (seat count, tokens to win)
    Face,         // a roll's face is not 1-6
    NotIssued,    // a roll's face differs from the seat's dice list
    BeyondList,   // a roll's counter lies beyond the dice list as given
    IllegalMove,  // a move record names a token that may not move
  };
  Colour seat = Colour::None;
  int counter = 0;      // the roll or move counter concerned
  std::string what;     // e.g. "roll 7 of GREEN: face 9 is not 1-6"
  Kind kind = Kind::Match;
};

struct ReplayResult {
  bool decided = false;
  Colour winner = Colour::None;
  std::vector<Colour> winCalls;
  std::vector<Colour> ranking;
  ByColour<Overlay> overlays{};
  std::optional<ReplayIssue> issue;  // the first inconsistency; replay stops there
  // With forfeitBrokenRecords: the record that broke the replay, one per seat that forfeits
  // (in the order the replay met them); those seats are out of the match from there.
  std::vector<ReplayIssue> forfeits;
  // When neither decided nor inconsistent: the seat and record awaited next.
  Colour awaiting = Colour::None;
  std::string awaitingWhat;  // "roll 12" or "move 9"
  int rollsReplayed = 0, movesReplayed = 0;
  std::vector<Event> events;  // when keepEvents, in the order the rules produced them
  MatchState final;
};

// Rebuilds the match strictly in counter order from the records, as every phone does.
ReplayResult ReplayMatch(const ReplayInput& input);

}  // namespace kv::ludo
