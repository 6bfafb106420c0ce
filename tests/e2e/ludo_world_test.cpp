// Ludo matches end to end in a World: one App per seat, bots acting only through the
// screen, dice lists in the room node. Every App must go through the same turns, and the
// rules core's replay of what the seats recorded (all/<n> and every mvt value) must
// decide the same winner as the phones did.
#include <gtest/gtest.h>

#include "match/core/ludo_sim.h"
#include "match/ludo_test_world.h"

namespace kv::match::testing {
namespace {

using ludo::Colour;

struct Case {
  int seats;
  int tokensToWin;
  uint64_t seed;
};

class LudoWorldE2E : public ::testing::TestWithParam<Case> {};

TEST_P(LudoWorldE2E, PhonesAgreeAndTheRecordsReplayToTheSameWinner) {
  const Case& c = GetParam();
  LudoWorldOptions o;
  o.seats = c.seats;
  o.seed = c.seed;
  o.tokenReqToWin = c.tokensToWin;
  o.frameDt = 0.1;
  o.thinkSeconds = 0.1;
  LudoWorld w(o);
  w.WriteDice(0, RandomFaces(c.seed * 7 + 1, 1500), 13);
  w.WriteDice(1, RandomFaces(c.seed * 7 + 2, 1500), 12);
  // Every move record the seats write, as the server would see it.
  std::array<ludo::RecordMap, 4> moves;
  std::vector<std::pair<db::DatabaseReference, db::ListenerHandle>> listens;
  for (Colour col : ludo::SeatsInPlay(c.seats)) {
    auto ref = w.admin().Ref(w.GamePlayPath() + "/" + std::string(ludo::SeatCode(col)) + "/mvt");
    auto& into = moves[static_cast<size_t>(ludo::Index(col))];
    listens.push_back({ref, ref.OnValue([&into](const db::Error& err, const db::DataSnapshot& s) {
                         if (err || !s.Exists()) return;
                         if (auto m = ludo::ParseRecordMap(s.GetRawJsonValue())) ludo::MergeRecords(into, *m);
                       })});
  }
  w.Start();
  auto firstWinEverywhere = [&] {
    for (size_t i = 0; i < w.size(); ++i)
      if (!w.screen(i) || w.screen(i)->winCalls.empty() || w.screen(i)->positionObserveObj) return false;
    return true;
  };
  ASSERT_TRUE(w.RunUntil(firstWinEverywhere, 5000));
  w.RunFor(1.0);
  ExpectSameTurns(w);
  GameScript* gs = w.screen(size_t{0});
  for (size_t i = 1; i < w.size(); ++i) EXPECT_EQ(w.screen(i)->winCalls.front(), gs->winCalls.front());

  ludo::ReplayInput in;
  in.howManyPlayers = c.seats;
  in.tokenReqToWin = c.tokensToWin;
  for (Colour col : ludo::SeatsInPlay(c.seats)) {
    auto& seat = in.seats[static_cast<size_t>(ludo::Index(col))];
    db::Json all = w.Read("game_play/" + std::string(ludo::SeatCode(col)) + "/all");
    if (all.is_array()) {
      for (size_t n = 0; n < all.size(); ++n)
        if (all[n].is_number_integer()) seat.rolls[static_cast<int>(n)] = all[n].get<int>();
    } else if (all.is_object()) {
      for (auto it = all.begin(); it != all.end(); ++it) seat.rolls[std::stoi(it.key())] = it.value().get<int>();
    }
    seat.moves = moves[static_cast<size_t>(ludo::Index(col))];
  }
  ludo::ReplayResult replay = ludo::ReplayMatch(in);
  EXPECT_FALSE(replay.issue.has_value()) << (replay.issue ? replay.issue->what : "");
  EXPECT_TRUE(replay.decided);
  EXPECT_EQ(replay.winner, gs->winCalls.front());
  for (auto& [ref, h] : listens) ref.RemoveListener(h);
}

INSTANTIATE_TEST_SUITE_P(Seeds, LudoWorldE2E,
                         ::testing::Values(Case{2, 4, 11}, Case{2, 2, 12}, Case{2, 3, 13}, Case{3, 1, 14}, Case{3, 2, 15},
                                           Case{4, 4, 16}, Case{4, 2, 17}, Case{4, 1, 18}),
                         [](const ::testing::TestParamInfo<Case>& i) {
                           return std::to_string(i.param.seats) + "seats_T" + std::to_string(i.param.tokensToWin) +
                                  "_seed" + std::to_string(i.param.seed);
                         });

}  // namespace
}  // namespace kv::match::testing
