// A match's dice lists come from a seed whose commitment the room node carries from the
// start; once the pot is paid the seed is revealed and every face checks out against it.
#include <gtest/gtest.h>

#include "server_world_fixture.h"
#include "spin/verify.h"

namespace kv::server::testing {
namespace {

class DiceVerifyWorld : public ServerWorld {
 protected:
  size_t LogCount(const std::string& needle) {
    size_t n = 0;
    for (const auto& line : server.Log().Lines()) n += line.find(needle) != std::string::npos;
    return n;
  }
};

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
  ClaimWin(m, sim, 20);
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


// A match called off (every seat gone, the stakes back) is over too: its seed is
// revealed once and its faces check out with the same function the verify command runs.
TEST_F(DiceVerifyWorld, ACalledOffMatchRevealsItsSeedOnceAndItsFacesVerify) {
  Phone& a = AddPhone("ua", 100);
  Phone& b = AddPhone("ub", 100);
  Match m = StartPublicMatch({&a, &b}, 10, "0123456789abcdef0123456789abcd08");
  Play(m, 7, 10);
  EXPECT_TRUE(Read(m.path + "/dk").is_null());
  a.db.Ref(m.path + "/game_play/lv").Push().SetValue("RED");
  b.db.Ref(m.path + "/game_play/lv").Push().SetValue("GREEN");
  world.RunFor(0.5);
  ASSERT_EQ(Read(m.path + "/game_play/e"), 1);
  EXPECT_EQ(Chips(a), 100);
  Json room = Read(m.path);
  spin::Verdict v = spin::VerifyRoom(room);
  EXPECT_TRUE(v.ok) << v.text;
  EXPECT_EQ(Read(RoomRecord(m.path) + "/rv"), 1);
  EXPECT_EQ(LogCount("dice seed of room " + m.path + " revealed"), 1);
  // restarts find it revealed and reveal nothing again
  server.Restart();
  world.RunFor(0.5);
  server.Restart();
  world.RunFor(0.5);
  EXPECT_EQ(Read(m.path + "/dk"), room["dk"]);
  EXPECT_EQ(LogCount("dice seed of room " + m.path + " revealed"), 1);
  ExpectReconciled();
}

// An instance that stops after a room is over and before its seed reaches the room node
// leaves the reveal to the next instance: a won room (pot paid) and a called-off one.
TEST_F(DiceVerifyWorld, ASeedNotRevealedBeforeAStopIsRevealedByTheNextInstance) {
  Phone& a = AddPhone("ua", 100);
  Phone& b = AddPhone("ub", 100);
  Phone& c = AddPhone("uc", 100);
  Phone& d = AddPhone("ud", 100);
  Match won = StartPublicMatch({&a, &b}, 10, "0123456789abcdef0123456789abcd09");
  Match off = StartPublicMatch({&c, &d}, 10, "0123456789abcdef0123456789abcd10");
  auto sim = Play(won, 7);
  ASSERT_TRUE(sim.decided) << sim.stopReason;
  Phone& winner = *won.seats[SeatOfWinner(sim)].phone;
  std::string claim = Push(winner, "w_rq", {{"a", 20}, {"gid", won.rid}, {"e", 1}});
  ASSERT_TRUE(Answered(winner, "w_rq", claim));
  c.db.Ref(off.path + "/game_play/lv").Push().SetValue("RED");
  d.db.Ref(off.path + "/game_play/lv").Push().SetValue("GREEN");
  world.RunFor(0.5);
  ASSERT_EQ(Read(off.path + "/game_play/e"), 1);
  server.Stop();
  // what a stop between the end and the reveal leaves: the end recorded, no seed shown
  db::Database admin = db::ConnectAdmin(world, *store);
  for (const Match* m : {&won, &off}) {
    admin.Ref(m->path + "/dk").SetValue(nullptr);
    admin.Ref(RoomRecord(m->path) + "/rv").SetValue(nullptr);
  }
  world.RunFor(0.2);
  for (const Match* m : {&won, &off}) EXPECT_FALSE(spin::VerifyRoom(Read(m->path)).ok);
  server.Start();
  world.RunFor(1);
  for (const Match* m : {&won, &off}) {
    spin::Verdict v = spin::VerifyRoom(Read(m->path));
    EXPECT_TRUE(v.ok) << m->path << ": " << v.text;
    EXPECT_EQ(Read(RoomRecord(m->path) + "/rv"), 1);
  }
  EXPECT_EQ(Winnings(winner), 18);
  ExpectReconciled();
}


ServerOptions QuickCleanup() {
  ServerOptions o = TestOptions();
  o.settings.room_cleanup_after_s = 120;
  o.settings.cleanup_interval_s = 2;
  return o;
}

class DiceCleanupWorld : public ServerWorld {
 protected:
  DiceCleanupWorld() : ServerWorld(QuickCleanup()) {}
};

// A won room whose seed never reached its node (the write failed, or the instance stopped
// before it) is past the age at which rooms are removed: the cleanup shows its seed
// first and removes the room at a later round.
TEST_F(DiceCleanupWorld, AnOldRoomIsRevealedBeforeItIsRemoved) {
  int n = 0;
  for (bool stopped : {false, true}) {
    SCOPED_TRACE(stopped ? "instance stopped meanwhile" : "instance running");
    Phone& a = AddPhone("ua" + std::to_string(n), 100);
    Phone& b = AddPhone("ub" + std::to_string(n), 100);
    Match m = StartPublicMatch({&a, &b}, 10, "0123456789abcdef0123456789abcd4" + std::to_string(n++));
    auto sim = Play(m, 7);
    ASSERT_TRUE(sim.decided) << sim.stopReason;
    Phone& winner = *m.seats[SeatOfWinner(sim)].phone;
    std::string claim = Push(winner, "w_rq", {{"a", 20}, {"gid", m.rid}, {"e", 1}});
    ASSERT_TRUE(Answered(winner, "w_rq", claim));
    world.RunFor(0.5);
    Json dk = Read(m.path + "/dk");
    ASSERT_TRUE(dk.is_string());
    if (stopped) server.Stop();
    db::Database admin = db::ConnectAdmin(world, *store);
    admin.Ref(m.path + "/dk").SetValue(nullptr);
    admin.Ref(RoomRecord(m.path) + "/rv").SetValue(nullptr);
    world.RunFor(121);
    if (stopped) server.Start();
    ASSERT_TRUE(world.RunUntil([&] { return Read(m.path + "/dk").is_string(); }, 5));
    EXPECT_EQ(Read(m.path + "/dk"), dk);
    EXPECT_TRUE(spin::VerifyRoom(Read(m.path)).ok);
    EXPECT_TRUE(world.RunUntil([&] { return Read(m.path).is_null(); }, 5)) << "removed once revealed";
    EXPECT_EQ(Read(RoomRecord(m.path) + "/rv"), 1);
  }
  ExpectReconciled();
}

}  // namespace
}  // namespace kv::server::testing
