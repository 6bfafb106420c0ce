// A match's dice lists come from a seed whose commitment the room node carries from the
// start; once the pot is paid the seed is revealed and every face checks out against it.
#include <gtest/gtest.h>

#include "server_world_fixture.h"
#include "spin/verify.h"

namespace kv::server::testing {
namespace {

class DiceVerifyWorld : public ServerWorld {};

TEST_F(DiceVerifyWorld, AFinishedMatchsFacesVerifyAndOneTamperedFaceDoesNot) {
  Phone& a = AddPhone("ua", 100);
  Phone& b = AddPhone("ub", 100);
  Match m = StartPublicMatch({&a, &b}, 10, "0123456789abcdef0123456789abcd07");
  std::string dh = Read(m.path + "/dh").get<std::string>();
  EXPECT_EQ(dh.size(), 64u);
  EXPECT_TRUE(Read(m.path + "/dk").is_null());  // kept secret while the match is on
  EXPECT_FALSE(spin::VerifyRoom(Read(m.path)).ok);
  // The phones cannot read the seed from the server's record either.
  std::optional<db::Error> err;
  a.db.Ref(RoomRecord(m.path) + "/ds").GetValue([&](const db::Error& e, const db::DataSnapshot&) { err = e; });
  ASSERT_TRUE(world.RunUntil([&] { return err.has_value(); }, 2));
  EXPECT_TRUE(bool(*err));

  auto sim = Play(m, 7);
  ASSERT_TRUE(sim.decided) << sim.stopReason;
  size_t w = SeatOfWinner(sim);
  Phone& winner = *m.seats[w].phone;
  winner.db.Ref(m.path + "/game_play/win").SetValue(kColour[w]);
  std::string claim = Push(winner, "w_rq", {{"a", 20}, {"gid", m.rid}, {"e", 1}});
  ASSERT_TRUE(Answered(winner, "w_rq", claim));
  world.RunFor(0.3);

  Json room = Read(m.path);
  EXPECT_EQ(room["dh"], dh);
  spin::Verdict v = spin::VerifyRoom(room);
  EXPECT_TRUE(v.ok) << v.text;
  // Every roll the replay accepted came from these lists, so the match was played on them.
  auto lists = IssuedDice(m);
  EXPECT_GT(lists[0].size() + lists[1].size(), 20u);

  Json tampered = room;
  // The store hands keys 0, 1, ... back as arrays.
  Json& dm = tampered["dm"];
  Json& list = dm.is_array() ? dm[1] : dm["1"];
  Json& chunk = list.is_array() ? list[0] : list["0"];
  chunk[3] = chunk[3].get<int>() % 6 + 1;
  spin::Verdict bad = spin::VerifyRoom(tampered);
  EXPECT_FALSE(bad.ok);
  EXPECT_NE(bad.text.find("face 3 of list 1"), std::string::npos) << bad.text;
  ExpectReconciled();
}

}  // namespace
}  // namespace kv::server::testing
