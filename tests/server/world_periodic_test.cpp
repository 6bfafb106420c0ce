// The server's periodic duties: old rooms and wait-list entries, idle matches.
#include "server_world_fixture.h"
#include "support/public_room.h"

namespace kv::server::testing {
namespace {

ServerOptions PeriodicOptions() {
  ServerOptions o = TestOptions();
  o.settings.room_cleanup_after_s = 120;
  o.settings.match_idle_limit_s = 90;
  o.settings.cleanup_interval_s = 2;
  return o;
}

class PeriodicWorld : public ServerWorld {
 protected:
  PeriodicWorld() : ServerWorld(PeriodicOptions()) {}
};

TEST_F(PeriodicWorld, OldRoomsAndWaitListEntriesAreRemovedJoinableOnesKept) {
  Phone& a = AddPhone("ua", 100);
  Phone& b = AddPhone("ub", 100);
  Phone& c = AddPhone("uc", 100);
  Match lone = StartPublicMatch({&a}, 10, "0123456789abcdef0123456789abcd31", false, false);
  Match played = StartPublicMatch({&b, &c}, 20, "0123456789abcdef0123456789abcd32");
  auto sim = Play(played, 2);
  ASSERT_TRUE(sim.decided);
  Phone& winner = *played.seats[SeatOfWinner(sim)].phone;
  std::string claim = Push(winner, "w_rq", {{"a", 40}, {"gid", played.rid}, {"e", 1}});
  ASSERT_TRUE(Answered(winner, "w_rq", claim));
  world.RunFor(82);
  Match fresh = StartPublicMatch({&a}, 10, "0123456789abcdef0123456789abcd33", false, false);
  world.RunFor(10);
  // the lone room can no longer be joined or played (its stake came back after the limit)
  EXPECT_TRUE(Read(lone.path).is_null());
  EXPECT_EQ(Read("cash_users/ua/sv/stk/" + lone.stake_tid["ua"] + "/st"), "r");
  EXPECT_FALSE(Read(fresh.path).is_null());
  Json wl = Read("cash_pb/four/10/wList");
  bool fresh_listed = false, lone_listed = false;
  for (const auto& v : wl) {
    fresh_listed = fresh_listed || v == fresh.rid;
    lone_listed = lone_listed || v == lone.rid;
  }
  EXPECT_TRUE(fresh_listed) << wl.dump() << " " << Read(fresh.path).dump();
  EXPECT_FALSE(lone_listed);
  // the finished room stays a while for the completion screens, then goes
  EXPECT_FALSE(Read(played.path).is_null());
  world.RunFor(40);
  EXPECT_TRUE(Read(played.path).is_null());
  // a wait-list entry goes as soon as its room is past joining
  EXPECT_TRUE(Read("cash_pb/four/10/wList").is_null());
  EXPECT_TRUE(Read(RoomArchive(played.path)).is_null());
  EXPECT_EQ(Read(RoomRecord(played.path) + "/st"), "w");  // the books keep the payout
  ExpectReconciled();
}

// A pool's counter inside a group: that group's later players read its wait-list entry
// to find the room (and, the room being too old or started, draw a new counter value).
// The entry and its room stay while the counter is in the group, and go once it has
// moved on to the next.
TEST_F(PeriodicWorld, TheWaitListEntryOfTheCountersGroupStaysUntilTheCounterMovesOn) {
  struct Case {
    const char* what;
    std::string pool;
    int seats, seated;
    bool start;
    bool room_goes;  // the old room is removed with its entry (not started, past joining)
  };
  const std::vector<Case> cases = {
      {"a lone player's room past its seat timer", "two", 2, 1, false, true},
      {"three seated in a four-seat room, started", "four", 4, 3, true, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string base = "cash_pb/" + c.pool + "/10";
    auto room = [&](const std::string& rid) {
      return Json{{"gameRoomId", rid}, {"maxPlayerCount", c.seats}, {"game_play", 0}, {"game_started", false}};
    };
    auto raise = [&](Phone& p) {
      support::RaisePoolCounter(p.db, base);
      world.RunFor(0.1);
      return Read(base + "/match/ctr").get<int64_t>();
    };
    std::vector<Phone*> group;
    for (int i = 0; i < c.seated; ++i) group.push_back(&AddPhone("g" + std::to_string(n) + "_" + std::to_string(i)));
    std::string rid = "0123456789abcdef0123456789abcd5" + std::to_string(n++);
    int64_t first = -1;
    for (Phone* p : group) {
      int64_t ctr = raise(*p);
      if (first < 0) {
        first = ctr;
        ASSERT_EQ(first % c.seats, 0);
        p->db.Root().UpdateChildren({{base + "/wList/" + std::to_string(first), rid}, {base + "/room/" + rid, room(rid)}});
        world.RunFor(0.1);
      }
      support::TakeSeat(p->db, base + "/room/" + rid,
                        {{"userName", p->uid}, {"userImageUrl", ""}, {"assignedColor", "RED"}, {"userId", p->uid}});
      world.RunFor(0.1);
    }
    if (c.start) group.back()->db.Ref(base + "/room/" + rid + "/game_started").SetValue(true);
    world.RunFor(100);  // past the seat timer and past joining
    std::string entry = base + "/wList/" + std::to_string(first);
    EXPECT_EQ(Read(entry), rid);
    EXPECT_TRUE(Read(base + "/room/" + rid).is_object());
    // the group's last counter values are drawn: still inside it
    Phone& late = AddPhone("late" + std::to_string(n));
    while ((raise(late) + 1) % c.seats != 0) {
    }
    world.RunFor(5);
    EXPECT_EQ(Read(entry), rid);
    // the next value opens a new group with its own entry
    int64_t next = raise(late);
    ASSERT_EQ(next % c.seats, 0);
    std::string rid2 = rid + "x";
    late.db.Root().UpdateChildren({{base + "/wList/" + std::to_string(next), rid2}, {base + "/room/" + rid2, room(rid2)}});
    world.RunFor(5);
    EXPECT_TRUE(Read(entry).is_null());
    EXPECT_EQ(Read(base + "/room/" + rid).is_null(), c.room_goes);
    EXPECT_EQ(Read(base + "/wList/" + std::to_string(next)), rid2);
    EXPECT_TRUE(Read(base + "/room/" + rid2).is_object());
  }
}

TEST_F(PeriodicWorld, IdleMatchIsPaidToItsDecidedWinnerOrCalledOff) {
  Phone& a = AddPhone("ua", 100);
  Phone& b = AddPhone("ub", 100);
  Match done = StartPublicMatch({&a, &b}, 10, "0123456789abcdef0123456789abcd41");
  auto sim = Play(done, 6);
  ASSERT_TRUE(sim.decided);
  Phone& winner = *done.seats[SeatOfWinner(sim)].phone;  // never claims: its phone died
  Phone& c = AddPhone("uc", 100);
  Phone& d = AddPhone("ud", 100);
  Match stuck = StartPublicMatch({&c, &d}, 10, "0123456789abcdef0123456789abcd42");
  Play(stuck, 6, 10);  // then every phone goes quiet
  world.RunFor(80);
  EXPECT_EQ(Winnings(winner), 0);
  EXPECT_TRUE(Read(stuck.path + "/game_play/e").is_null());
  world.RunFor(15);
  EXPECT_EQ(Winnings(winner), 18);
  EXPECT_EQ(Read(stuck.path + "/game_play/e"), 1);
  EXPECT_EQ(Chips(c), 100);
  EXPECT_EQ(Chips(d), 100);
  ExpectReconciled();
}

TEST_F(PeriodicWorld, SeatsLeavingADecidedMatchDoNotUndoIt) {
  Phone& a = AddPhone("ua", 100);
  Phone& b = AddPhone("ub", 100);
  Match m = StartPublicMatch({&a, &b}, 10, "0123456789abcdef0123456789abcd43");
  auto sim = Play(m, 8);
  ASSERT_TRUE(sim.decided);
  a.db.Ref(m.path + "/game_play/lv").Push().SetValue("RED");
  b.db.Ref(m.path + "/game_play/lv").Push().SetValue("GREEN");
  world.RunFor(1);
  EXPECT_TRUE(Read(m.path + "/game_play/e").is_null());
  EXPECT_EQ(Winnings(*m.seats[SeatOfWinner(sim)].phone), 18);
  ExpectReconciled();
}

}  // namespace
}  // namespace kv::server::testing
