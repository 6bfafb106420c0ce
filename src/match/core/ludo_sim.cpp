/*
 * Plays whole matches by driving a Match step by step until it is decided or cannot go on.
 * SimulateMatch feeds it dice and asks a chooser for each move, while ReplayMatch feeds it
 * recorded faces and tokens, looked up by the seat's own roll and move counters. Both show a face
 * first, evaluate it unless the turn was cancelled, and move a token only if the seat did not
 * pass. Collect drains the match's events into the result between steps, and the win calls it
 * gathers are what the stop-at-first-win checks read.
 */
#include "match/core/ludo_sim.h"

#include <algorithm>

namespace kv::ludo {

uint64_t SplitMix64::next() {
  // Only state carries over between calls; z is a mixed copy and is not stored back. The step is
  // odd, so state runs through all 64-bit values before it repeats, and equal seeds give equal
  // sequences.
  uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

int SplitMix64::face() { return static_cast<int>((next() >> 32) % 6) + 1; }

int FirstSelectable(TokenMask selectable) {
  for (int k = 1; k <= 4; ++k)
    if (selectable & (1u << (k - 1))) return k;
  return 0;
}

MoveChooser RandomChooser(uint64_t seed) {
  // The generator lives inside the closure, so a copied chooser continues from the same point and
  // repeats the original's picks.
  return [rng = SplitMix64(seed)](const Match&, Colour, int, TokenMask selectable) mutable {
    int options[4];
    int count = 0;
    for (int k = 1; k <= 4; ++k)
      if (selectable & (1u << (k - 1))) options[count++] = k;
    if (count == 0) return 0;
    return options[(rng.next() >> 33) % static_cast<uint64_t>(count)];
  };
}

namespace {

// Tallies the events of one step into the result's counters and lists.
template <typename Result>
void Collect(Match& m, Result& r, std::vector<Event>* keep, int* captures) {
  for (const Event& e : m.events()) {
    switch (e.kind) {
      case EventKind::PlayerWin:
        // The winner is set only while winCalls is still empty, so this test must come before the
        // push_back.
        if (r.winCalls.empty()) r.winner = e.colour;
        r.winCalls.push_back(e.colour);
        break;
      case EventKind::Ranked: r.ranking.push_back(e.colour); break;
      case EventKind::Capture:
        if (captures) ++*captures;
        break;
      default: break;
    }
    if (keep) keep->push_back(e);
  }
  // Without this the next call would tally the same events a second time.
  m.ClearEvents();
}

MatchConfig ConfigFor(int seats, int tokens, bool rule) {
  MatchConfig cfg;
  cfg.howManyPlayers = seats;
  cfg.tokenReqToWin = tokens;
  cfg.finishRule.fill(rule);
  return cfg;
}

std::string RollText(Colour c, int n) { return "roll " + std::to_string(n) + " of " + std::string(ColourText(c)); }
std::string MoveText(Colour c, int n) { return "move " + std::to_string(n) + " of " + std::string(ColourText(c)); }

}  // namespace

SimResult SimulateMatch(const SimOptions& o) {
  SimResult r;
  Match m(ConfigFor(o.howManyPlayers, o.tokenReqToWin, o.finishRule));
  SplitMix64 rng(o.seed);
  std::array<std::vector<int>, 2> lists;
  const bool random = !o.diceLists.has_value();
  if (!random) lists = *o.diceLists;
  else
    for (auto& l : lists) l.reserve(512);
  MoveChooser fallback;
  // Held by pointer, not copied, so a chooser with its own generator keeps advancing across
  // simulations run from the same options.
  const MoveChooser* chooser = &o.chooser;
  if (!o.chooser) {
    fallback = [](const Match&, Colour, int, TokenMask sel) { return FirstSelectable(sel); };
    chooser = &fallback;
  }
  std::vector<Event>* keep = o.keepEvents ? &r.events : nullptr;

  while (!m.Decided()) {
    if (o.stopAtFirstWin && !r.winCalls.empty()) break;
    if (r.rolls >= o.maxRolls) {
      r.stopReason = "roll limit reached";
      break;
    }
    const Colour c = m.state().playerTurn;
    if (!IsSeatColour(c)) {
      r.stopReason = "no seat in turn";
      break;
    }
    auto& list = lists[static_cast<size_t>(SeatFlag(c))];
    const int n = m.state().rollCounter[c];
    // Seats with flag 1 share one list but each reads it at its own roll counter, so GREEN and
    // BLUE at the same counter share an entry. With n = 4 and three faces drawn so far, two more
    // are drawn to make index 4 exist.
    if (random)
      while (static_cast<int>(list.size()) <= n) list.push_back(rng.face());
    LocalRoll roll = m.DiceRoll(c, list);
    if (roll.kind != LocalRoll::Kind::Rolled) {
      r.stopReason = roll.kind == LocalRoll::Kind::NeedFetch ? "dice list " + std::to_string(SeatFlag(c)) +
                                                                   " exhausted at index " + std::to_string(n)
                     : roll.kind == LocalRoll::Kind::BadFace ? "dice list item " + std::to_string(n) + " is not a face"
                                                             : "roll refused";
      break;
    }
    if (roll.imposed) ++r.imposedRolls;
    // The key n was read before DiceRoll and is the counter ReplayMatch will look up; the stored
    // face is the resulting one, imposed or not.
    if (o.keepRecords) r.records[c].rolls[n] = roll.face;
    ++r.rolls;
    if (m.ShowRoll(roll.face)) {
      ++r.cancelledTurns;
      if (m.InitializeDice().captureWalk) m.SetupUIForNextTurn();
    } else {
      Evaluation ev = m.EvaluateRoll();
      if (ev.passed) {
        ++r.passes;
        if (ev.next.captureWalk) m.SetupUIForNextTurn();
      } else {
        int k = (*chooser)(m, c, roll.face, ev.selectable);
        // Stored before Move under the counter as it stands, which is how ReplayMatch finds it. A
        // choice that then turns out not to move is recorded too.
        if (o.keepRecords) r.records[c].moves[m.state().moveCounter[c]] = k;
        MoveOutcome mv = m.Move(k);
        ++r.moves;
        if (mv.kind == MoveOutcome::Kind::Ignored || mv.kind == MoveOutcome::Kind::NoEffect) {
          Collect(m, r, keep, &r.captures);
          r.stopReason = "chosen token " + std::to_string(k) + " of " + std::string(ColourText(c)) + " cannot move";
          break;
        }
      }
    }
    Collect(m, r, keep, &r.captures);
  }
  Collect(m, r, keep, &r.captures);
  // A win call counts as decided even if play went on after it, so with stopAtFirstWin off a match
  // that later hits the roll limit still ends decided, with an empty stopReason.
  r.decided = m.Decided() || !r.winCalls.empty();
  if (r.decided) r.stopReason.clear();
  r.overlays = m.state().overlay;
  r.final = m.state();
  return r;
}

ReplayResult ReplayMatch(const ReplayInput& in) {
  ReplayResult r;
  auto fail = [&](Colour c, int counter, std::string what, ReplayIssue::Kind kind = ReplayIssue::Kind::Match) {
    r.issue = ReplayIssue{c, counter, std::move(what), kind};
  };
  if (in.howManyPlayers < 2 || in.howManyPlayers > 4) {
    fail(Colour::None, 0, "number of seats " + std::to_string(in.howManyPlayers) + " is not 2, 3 or 4");
    return r;
  }
  if (in.tokenReqToWin < 1 || in.tokenReqToWin > 4) {
    fail(Colour::None, 0, "tokens to win " + std::to_string(in.tokenReqToWin) + " is not 1-4");
    return r;
  }
  Match m(ConfigFor(in.howManyPlayers, in.tokenReqToWin, true));
  int totalRecords = 0;
  for (const auto& s : in.seats) totalRecords += static_cast<int>(s.rolls.size() + s.moves.size());
  auto departed = [&](Colour c) { return std::find(in.departed.begin(), in.departed.end(), c) != in.departed.end(); };
  // A seat whose next record is missing: a departed seat still in play is taken out and the
  // replay goes on (true); any other seat is waited for (false).
  auto takeOutDeparted = [&](Colour c) {
    // A departed seat already in playersLeft is not taken out again; the caller then reports it as
    // awaited.
    if (!departed(c) || m.state().playersLeft.contains(c)) return false;
    m.SeatLeft(c);
    if (m.InitializeDice().captureWalk) m.SetupUIForNextTurn();
    return true;
  };
  // Seats whose record broke the replay (forfeitBrokenRecords): out when next awaited.
  ByColour<bool> forfeited{};
  auto forfeit = [&](Colour c, int counter, std::string what, ReplayIssue::Kind kind) {
    forfeited[c] = true;
    r.forfeits.push_back(ReplayIssue{c, counter, std::move(what), kind});
  };

  // The guard bounds the loop: 30 records allow 2 * 30 + 4 * 4 + 4 = 80 passes, so a state that
  // stops advancing cannot spin for ever.
  for (int guard = 0; guard < 2 * totalRecords + 4 * kColourCount + 4; ++guard) {
    // Must run before the decision test, which reads the winCalls filled from the previous pass's
    // events.
    Collect(m, r, in.keepEvents ? &r.events : nullptr, nullptr);
    if (m.Decided() || (in.stopAtFirstWin && !r.winCalls.empty())) {
      r.decided = true;
      break;
    }
    const Colour c = m.state().playerTurn;
    if (!IsSeatColour(c)) break;
    const SeatRecords& seat = in.seats[c];
    const Phase phase = m.state().phase;
    // Checked before the seat's records are read, so nothing it wrote after the broken one is
    // used. If a broken roll was applied and leaves the seat to move, it goes out here without
    // moving.
    if (forfeited[c] && !m.state().playersLeft.contains(c) && (phase == Phase::AwaitRoll || phase == Phase::AwaitMove)) {
      m.SeatLeft(c);
      if (m.InitializeDice().captureWalk) m.SetupUIForNextTurn();
      continue;
    }

    if (phase == Phase::AwaitRoll) {
      const int n = m.state().rollCounter[c];
      auto it = seat.rolls.find(n);
      if (it == seat.rolls.end()) {
        if (takeOutDeparted(c)) continue;
        r.awaiting = c;
        r.awaitingWhat = "roll " + std::to_string(n);
        break;
      }
      const int face = it->second;
      if (face < 1 || face > 6) {
        std::string what = RollText(c, n) + ": face " + std::to_string(face) + " is not 1-6";
        if (!in.forfeitBrokenRecords) {
          fail(c, n, std::move(what), ReplayIssue::Kind::Face);
          break;
        }
        forfeit(c, n, std::move(what), ReplayIssue::Kind::Face);  // no phone replays it
        // The match was not touched, so the next pass finds the same seat awaiting a roll and
        // takes it out.
        continue;
      }
      const int pending = m.PendingFinishNumber(c);
      if (in.diceLists) {
        const auto& list = (*in.diceLists)[static_cast<size_t>(SeatFlag(c))];
        const bool inList = n < static_cast<int>(list.size());
        // Two faces can be valid for one roll: with 3 in the list and 5 pending, both 3 and 5 pass
        // and 2 does not. A roll past the list's end passes only if it equals the pending number.
        if (face != pending && (!inList || list[static_cast<size_t>(n)] != face)) {
          std::string what = RollText(c, n) + ": face " + std::to_string(face) +
                             (inList ? " differs from the dice list's " + std::to_string(list[static_cast<size_t>(n)])
                                     : " lies beyond the dice list");
          auto kind = inList ? ReplayIssue::Kind::NotIssued : ReplayIssue::Kind::BeyondList;
          if (!in.forfeitBrokenRecords) {
            fail(c, n, std::move(what), kind);
            break;
          }
          forfeit(c, n, std::move(what), kind);  // the phones show the face as written
        }
      }
      if (pending > 0) m.ImposeDiceNum(c);  // the seat's tap took it, whatever the face
      ++r.rollsReplayed;
      if (m.ShowRoll(face)) {
        if (m.InitializeDice().captureWalk) m.SetupUIForNextTurn();
      } else {
        Evaluation ev = m.EvaluateRoll();
        if (ev.passed && ev.next.captureWalk) m.SetupUIForNextTurn();
      }
      continue;
    }
    if (phase == Phase::AwaitMove) {
      const int k = m.state().moveCounter[c];
      auto it = seat.moves.find(k);
      if (it == seat.moves.end()) {
        if (takeOutDeparted(c)) continue;
        r.awaiting = c;
        r.awaitingWhat = "move " + std::to_string(k);
        break;
      }
      const int token = it->second;
      const TokenMask mask = m.SelectableMask();
      // The range test comes first because token 0 would shift by -1, which is undefined.
      if (token < 1 || token > 4 || !(mask & (1u << (token - 1)))) {
        std::string what = MoveText(c, k) + ": token " + std::to_string(token) + " may not move with face " +
                           std::to_string(m.state().selectDiceNumAnimation);
        if (!in.forfeitBrokenRecords) {
          fail(c, k, std::move(what), ReplayIssue::Kind::IllegalMove);
          break;
        }
        forfeit(c, k, std::move(what), ReplayIssue::Kind::IllegalMove);  // applied as the phones apply it
      }
      ++r.movesReplayed;
      m.Move(token);
      continue;
    }
    fail(c, 0, "replay reached an unexpected state");
    break;
  }
  Collect(m, r, in.keepEvents ? &r.events : nullptr, nullptr);
  if (!r.decided && (m.Decided() || (in.stopAtFirstWin && !r.winCalls.empty()))) r.decided = true;
  r.overlays = m.state().overlay;
  r.final = m.state();
  return r;
}

}  // namespace kv::ludo
