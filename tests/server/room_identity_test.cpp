// A room is its full path. A signed-in user can make a room node with the id of someone
// else's room in another place (among the private rooms, in another pool) and write
// there whatever the rules let a seated player write; none of it may reach the room
// of that id, whose match goes on and is decided and paid as its phones see it.
#include "server_world_fixture.h"

namespace kv::server::testing {
namespace {

class RoomIdentityWorld : public ServerWorld {
 protected:
  static Json PlayerRecord(const Phone& p) {
    return {{"userName", p.uid}, {"userImageUrl", ""}, {"assignedColor", "RED"}, {"userId", p.uid}};
  }
  static Json NewRoom(const std::string& rid, int seats) {
    return {{"gameRoomId", rid}, {"maxPlayerCount", seats}, {"game_play", 0}, {"game_started", false}};
  }

  // A write of a phone through the access rules: "" when accepted, else the denial.
  std::string Write(Phone& p, const std::string& path, const Json& value) {
    std::optional<db::Error> err;
    p.db.Ref(path).SetValue(value, [&](const db::Error& e) { err = e; });
    EXPECT_TRUE(world.RunUntil([&] { return err.has_value(); }, 2)) << path;
    return err && *err ? err->message : "";
  }
  std::string Update(Phone& p, const std::string& path, const Json& children) {
    std::optional<db::Error> err;
    p.db.Ref(path).UpdateChildren(children, [&](const db::Error& e) { err = e; });
    EXPECT_TRUE(world.RunUntil([&] { return err.has_value(); }, 2)) << path;
    return err && *err ? err->message : "";
  }

  // A room node at `path` made by `host` as the lobby makes one, with the host seated first.
  void MakeRoomAndSit(Phone& host, const std::string& path, const std::string& rid) {
    if (path.rfind("pvt/", 0) == 0) {
      Json room = NewRoom(rid, 2);
      room["players"] = Json::array({PlayerRecord(host)});
      ASSERT_EQ(Write(host, path, room), "");
    } else {
      ASSERT_EQ(Write(host, path, NewRoom(rid, 4)), "");
      support::TakeSeat(host.db, path, PlayerRecord(host));
      world.RunFor(0.2);
    }
    ASSERT_EQ(Read(path + "/players/0/userId"), host.uid);
  }

  // Plays the match out and has the winner the phones saw claim its pot: the winner is
  // paid the pot less the fee, the other seats nothing.
  void PlayAndPayTheWinner(Match& m, uint64_t seed) {
    auto sim = Play(m, seed);
    ASSERT_TRUE(sim.decided) << sim.stopReason;
    Phone& winner = *m.seats[SeatOfWinner(sim)].phone;
    std::map<std::string, int64_t> before;
    for (const auto& s : m.seats) before[s.phone->uid] = Winnings(*s.phone);
    int64_t pot = m.fee * static_cast<int64_t>(m.seats.size());
    std::string claim = Push(winner, "w_rq", {{"a", pot}, {"gid", m.rid}, {"e", 1}});
    ASSERT_TRUE(Answered(winner, "w_rq", claim));
    EXPECT_EQ(Record(winner, "w_rq", claim)["s"], 1) << Record(winner, "w_rq", claim).dump();
    world.RunFor(0.3);
    for (const auto& s : m.seats)
      EXPECT_EQ(Winnings(*s.phone) - before[s.phone->uid], s.phone == &winner ? pot - pot / 10 : 0) << s.phone->uid;
  }
};

// The hostile seat sits GREEN in the victim's match and RED (first) in a room of its own
// with the same id, where it writes a roll of RED that was never issued and RED's leave.
// Read as the victim's, these would list the victim as gone and make the hostile seat
// the last one standing, and break the victim's replay.
TEST_F(RoomIdentityWorld, RecordsUnderAnotherNodeOfTheSameIdDoNotReachTheRoom) {
  struct Case {
    const char* what;
    std::string parent;  // the hostile room's parent path
  };
  const std::vector<Case> cases = {
      {"a private room of that id", "pvt/rooms/"},
      {"a room of that id in another pool", "cash_pb/four/10/room/"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string sfx = std::to_string(n++);
    Phone& victim = AddPhone("victim" + sfx, 100);
    Phone& hostile = AddPhone("hostile" + sfx, 100);
    Match m = StartPublicMatch({&victim, &hostile}, 10, "0123456789abcdef0123456789abc10" + sfx);
    std::string shadow = c.parent + m.rid;
    MakeRoomAndSit(hostile, shadow, m.rid);

    // RED's leave there: RED is not listed as gone here, so the hostile seat is not the
    // last one standing and its claim of the pot is refused
    ASSERT_EQ(Write(hostile, shadow + "/game_play/lv/k1", "RED"), "");
    world.RunFor(0.5);
    EXPECT_TRUE(Read(m.path + "/game_play/s_lv").is_null());
    const Rooms::Room* room = server.rooms()->Find(m.path);
    ASSERT_NE(room, nullptr);
    EXPECT_TRUE(room->departed.empty());
    std::string grab = Push(hostile, "w_rq", {{"a", 20}, {"gid", m.rid}, {"e", 1}});
    ASSERT_TRUE(Answered(hostile, "w_rq", grab));
    EXPECT_EQ(Record(hostile, "w_rq", grab)["s"], 0);
    EXPECT_EQ(Winnings(hostile), 0);
    // RED's first roll there, a face that was not issued: not archived as RED's here
    int issued = IssuedDice(m)[0][1];
    int forged = issued == 6 ? 5 : 6;
    ASSERT_EQ(Update(hostile, shadow + "/game_play/R",
                     {{"dRl", {{"1", forged}, {"-1", db::ServerTimestamp()}}}, {"all/1", forged}}),
              "");
    world.RunFor(0.5);
    EXPECT_TRUE(room->rolls[0].empty());
    EXPECT_TRUE(Read(RoomArchive(m.path)).is_null());

    PlayAndPayTheWinner(m, 31 + n);
    EXPECT_EQ(server.rooms()->Find(m.path)->rolls[0].at(1), issued);
    EXPECT_TRUE(Read(m.path + "/game_play/e").is_null());
    ExpectReconciled();
  }
}

// Two seats of a hostile pair take a room in another pool under the id of a room still
// waiting for its players, and start it first. The waiting room, once started, is
// registered on its own: it gets its dice and its seats' stakes, and is played and paid.
TEST_F(RoomIdentityWorld, ARoomStartedFirstUnderTheSameIdElsewhereTakesNothingFromTheRoom) {
  Phone& a = AddPhone("ua", 100);
  Phone& b = AddPhone("ub", 100);
  Phone& h1 = AddPhone("h1", 100);
  Phone& h2 = AddPhone("h2", 100);
  Match m = StartPublicMatch({&a, &b}, 10, "0123456789abcdef0123456789abc201", true, /*start=*/false);
  std::string shadow = "cash_pb/four/10/room/" + m.rid;
  MakeRoomAndSit(h1, shadow, m.rid);
  support::TakeSeat(h2.db, shadow, PlayerRecord(h2));
  world.RunFor(0.2);
  ASSERT_EQ(Write(h2, shadow + "/game_started", true), "");
  // its seats hold no stake of it, so it is called off
  ASSERT_TRUE(world.RunUntil([&] { return Read(shadow + "/game_play/e") == 1; }, 5));

  StartSeated(m);
  EXPECT_EQ(Read(RoomRecord(m.path) + "/st"), "a");
  EXPECT_EQ(Read(RoomRecord(shadow) + "/st"), "c");
  for (Phone* p : {&a, &b}) EXPECT_EQ(Read("cash_users/" + p->uid + "/sv/stk/" + m.stake_tid[p->uid] + "/st"), "p");
  PlayAndPayTheWinner(m, 41);
  EXPECT_EQ(Chips(h1), 100);
  EXPECT_EQ(Chips(h2), 100);
  ExpectReconciled();
}

// A stake is held for its room until the room starts; once the room has started (its
// seal may still be on the way) the stake is no longer given back. Only a room that can
// take the stake counts: a public room of the stake's id and amount with the player
// seated, whichever key its record is under.
TEST_F(RoomIdentityWorld, AGiveBackIsRefusedOnlyOnceTheStakesOwnRoomHasStarted) {
  struct Case {
    const char* what;
    std::string record_path;  // where a room of the stake's id is registered ("": nowhere)
    bool bare_id;             // the record an earlier instance kept under the bare id
    bool seated;
    bool given_back;
  };
  const std::vector<Case> cases = {
      {"no room started", "", false, true, true},
      {"its room registered, the seal still to come", "cash_pb/two/10/room/", false, true, false},
      {"its room registered by an earlier instance", "cash_pb/two/10/room/", true, true, false},
      {"a room of that id in another pool, not seated there", "cash_pb/four/10/room/", false, false, true},
      {"a room of that id at another stake", "cash_pb/two/20/room/", false, true, true},
      {"a private room of that id", "pvt/rooms/", false, true, true},
      {"a private room of that id registered under the bare id", "pvt/rooms/", true, true, true},
  };
  db::Database admin = db::ConnectAdmin(world, *store);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Phone& p = AddPhone("lone" + std::to_string(n), 100);
    Match m = StartPublicMatch({&p}, 10, "0123456789abcdef0123456789abc50" + std::to_string(n++), false, false, "two");
    if (!c.record_path.empty()) {
      std::string path = c.record_path + m.rid;
      Json uids = Json::array({c.seated ? p.uid : "someone"});
      Json record = {{"p", path}, {"f", 10}, {"n", 1}, {"u", uids}, {"ts", 1}, {"st", "a"}};
      admin.Ref(c.bare_id ? "srv/rooms/" + m.rid : RoomRecord(path)).SetValue(record);
      world.RunFor(0.1);
    }
    std::string back = Push(p, "gm_rq", {{"a", 10}, {"v", 12}, {"tid", m.stake_tid[p.uid]}});
    ASSERT_TRUE(Answered(p, "gm_rq", back));
    EXPECT_EQ(Record(p, "gm_rq", back)["s"], c.given_back ? 1 : 0) << Record(p, "gm_rq", back).dump();
    EXPECT_EQ(Chips(p), c.given_back ? 100 : 90);
  }
}

// A claim names a room id only. A player seated in two started rooms of one id (each
// with its own stake in play, the pots alike) is paid from each room it wins, once, and
// from no other.
TEST_F(RoomIdentityWorld, AClaimIsPaidFromTheRoomOfThatIdTheClaimantWon) {
  Phone& a = AddPhone("ua", 100);
  Phone& b = AddPhone("ub", 100);
  Phone& c = AddPhone("uc", 100);
  const std::string rid = "0123456789abcdef0123456789abc301";
  Match first = StartPublicMatch({&a, &b}, 10, rid);
  Match second = StartPublicMatch({&a, &c}, 10, rid, true, true, "four");
  EXPECT_EQ(Chips(a), 80);
  for (const Match* m : {&first, &second})
    EXPECT_EQ(Read("cash_users/ua/sv/stk/" + m->stake_tid.at("ua") + "/rk"), *RoomKeyOfPath(m->path));
  Play(second, 51, 10);  // under way, undecided
  PlayAndPayTheWinner(first, 52);
  EXPECT_EQ(Read(RoomRecord(second.path) + "/st"), "a");
  PlayAndPayTheWinner(second, 51);
  ExpectReconciled();
}

// A room an earlier instance registered under its bare id (the record holding the
// room's path, the stakes linked by id only) is still followed after a restart, its
// records kept where they are, and paid.
TEST_F(RoomIdentityWorld, ARoomRegisteredUnderItsBareIdIsStillFollowedAndPaid) {
  Phone& a = AddPhone("ua", 100);
  Phone& b = AddPhone("ub", 100);
  Match m = StartPublicMatch({&a, &b}, 10, "0123456789abcdef0123456789abc401");
  Play(m, 61, 8);
  server.Stop();
  db::Database admin = db::ConnectAdmin(world, *store);
  Json record = Read(RoomRecord(m.path)), arch = Read(RoomArchive(m.path));
  ASSERT_TRUE(record.is_object());
  ASSERT_TRUE(arch.is_object());
  Json old = {{RoomRecord(m.path), nullptr}, {RoomArchive(m.path), nullptr}, {"srv/rooms/" + m.rid, record},
              {"srv/arch/" + m.rid, arch}};
  for (Phone* p : {&a, &b}) old["cash_users/" + p->uid + "/sv/stk/" + m.stake_tid[p->uid] + "/rk"] = nullptr;
  admin.Root().UpdateChildren(old);
  world.RunFor(0.2);

  server.Start();
  world.RunFor(0.5);
  const Rooms::Room* room = server.rooms()->Find(m.path);
  ASSERT_NE(room, nullptr);
  EXPECT_EQ(room->key, m.rid);
  // a private room of that id is not the room of that record
  MakeRoomAndSit(a, "pvt/rooms/" + m.rid, m.rid);
  ASSERT_EQ(Write(a, "pvt/rooms/" + m.rid + "/game_play/lv/k1", "RED"), "");
  world.RunFor(0.5);
  EXPECT_TRUE(room->departed.empty());
  EXPECT_TRUE(Read(m.path + "/game_play/s_lv").is_null());
  PlayAndPayTheWinner(m, 61);
  EXPECT_EQ(Read("srv/rooms/" + m.rid + "/st"), "w");
  EXPECT_TRUE(Read(RoomRecord(m.path)).is_null());
  ExpectReconciled();
}

}  // namespace
}  // namespace kv::server::testing
