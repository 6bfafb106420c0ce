// Stakes and seats a hostile client could use to play for other users' stakes without
// risking its own, or to make the server see a match the phones do not.
#include <climits>

#include "match/core/ludo_records.h"
#include "server/access_rules.h"
#include "server_world_fixture.h"
#include "support/db_stored_tree.h"
#include "support/public_room.h"

namespace kv::server::testing {
namespace {

class StakeWorld : public ServerWorld {
 protected:
  // A two-seat public room at stake 10 created by `first`; returns its path.
  std::string CreateRoom(Phone& first, const std::string& rid) {
    std::string base = "cash_pb/two/10";
    first.db.Root().UpdateChildren({{base + "/wList/" + std::to_string(++wait_keys_), rid},
                                    {base + "/room/" + rid,
                                     {{"gameRoomId", rid}, {"maxPlayerCount", 2}, {"game_play", 0}, {"game_started", false}}}});
    world.RunFor(0.1);
    return base + "/room/" + rid;
  }
  void Seat(Phone& p, const std::string& path) {
    support::TakeSeat(p.db, path, {{"userName", p.uid}, {"userImageUrl", ""}, {"assignedColor", "RED"}, {"userId", p.uid}});
    world.RunFor(0.1);
  }
  void Link(Phone& p, const std::string& tid, const std::string& rid) {
    p.db.Ref("wa_txn/" + tid).UpdateChildren({{"gm_id", rid}});
    world.RunFor(0.1);
  }
};

// A seat that holds no stake of the room when it starts (never paid, or its stake tied
// to some other room id so that it stays refundable) would play for the other seat's
// stake at no risk. The match is called off instead and every stake goes back.
TEST_F(StakeWorld, ASeatWithoutAStakeCallsTheMatchOffAndTheStakesGoBack) {
  struct Variant {
    const char* name;
    bool pays;
    bool links_elsewhere;
  };
  int n = 0;
  for (Variant v : {Variant{"never paid", false, false}, Variant{"stake tied to another room id", true, true}}) {
    SCOPED_TRACE(v.name);
    std::string sfx = std::to_string(n++);
    Phone& honest = AddPhone("honest" + sfx, 100);
    Phone& cheat = AddPhone("cheat" + sfx, 100);
    std::string rid = "0123456789abcdef0123456789abce0" + sfx;
    std::string tid = PayStake(honest, 10);
    ASSERT_FALSE(tid.empty());
    std::string cheat_tid;
    if (v.pays) {
      cheat_tid = PayStake(cheat, 10);
      ASSERT_FALSE(cheat_tid.empty());
      if (v.links_elsewhere) Link(cheat, cheat_tid, "nosuchroom" + sfx);
    }
    std::string path = CreateRoom(honest, rid);
    Seat(honest, path);
    Link(honest, tid, rid);
    Seat(cheat, path);
    cheat.db.Ref(path + "/game_started").SetValue(true);
    ASSERT_TRUE(world.RunUntil([&] { return Read(path + "/game_play/e") == 1; }, 5)) << "the match went ahead";
    world.RunFor(0.5);
    EXPECT_EQ(Chips(honest), 100);
    EXPECT_EQ(Read("cash_users/" + honest.uid + "/sv/stk/" + tid + "/st"), "r");
    // nothing to claim in a called-off room
    std::string claim = Push(cheat, "w_rq", {{"a", 20}, {"gid", rid}, {"e", 1}});
    ASSERT_TRUE(Answered(cheat, "w_rq", claim));
    EXPECT_EQ(Record(cheat, "w_rq", claim)["s"], 0);
    if (v.pays) {
      // its own stake was never in play: it can still have it back, once
      std::string back = Push(cheat, "gm_rq", {{"a", 10}, {"v", 12}, {"tid", cheat_tid}});
      ASSERT_TRUE(Answered(cheat, "gm_rq", back));
      EXPECT_EQ(Record(cheat, "gm_rq", back)["s"], 1);
    }
    EXPECT_EQ(Chips(cheat), 100);
    EXPECT_EQ(Winnings(cheat), 0);
    ExpectReconciled();
  }
}

// A private room made up by a user, holding the room id of another user's public room
// and, once that user was drawn into it, that user's player record: the other user's
// gm_id link must not pull its stake into it.
TEST_F(StakeWorld, AStakeIsNotTakenIntoAPrivateRoomOfAnotherUsersMaking) {
  Phone& victim = AddPhone("victim", 100);
  Phone& thief = AddPhone("thief", 100);
  std::string rid = "0123456789abcdef0123456789abcf01";
  std::string tid_v = PayStake(victim, 10);
  std::string path = CreateRoom(victim, rid);
  Seat(victim, path);
  Link(victim, tid_v, rid);
  std::string tid_t = PayStake(thief, 10);
  Link(thief, tid_t, rid);
  auto rec = [](const std::string& uid) {
    return Json{{"userName", uid}, {"userImageUrl", ""}, {"assignedColor", "RED"}, {"userId", uid}};
  };
  std::string pvt = "pvt/rooms/" + rid;
  std::optional<db::Error> err;
  Json room = {{"gameRoomId", rid}, {"maxPlayerCount", 2}, {"game_play", 0}, {"game_started", false}};
  room["players"] = Json::array({rec("victim"), rec("thief")});
  thief.db.Ref(pvt).SetValue(room, [&](const db::Error& e) { err = e; });
  ASSERT_TRUE(world.RunUntil([&] { return err.has_value(); }, 2));
  EXPECT_EQ(err->code, db::Error::kPermissionDenied);  // nobody seats another user
  err.reset();
  room["players"] = Json::array({rec("thief")});
  thief.db.Ref(pvt).SetValue(room, [&](const db::Error& e) { err = e; });
  ASSERT_TRUE(world.RunUntil([&] { return err.has_value(); }, 2));
  ASSERT_FALSE(*err) << err->message;
  support::TakeSeat(victim.db, pvt, rec("victim"));
  world.RunFor(0.1);
  ASSERT_EQ(Read(pvt + "/players").size(), 2u);
  thief.db.Ref(pvt + "/game_started").SetValue(true);
  ASSERT_TRUE(world.RunUntil([&] { return Read(RoomRecord(pvt) + "/p") == pvt; }, 5));
  world.RunFor(1);
  EXPECT_EQ(Read("cash_users/victim/sv/stk/" + tid_v + "/st"), "h");
  EXPECT_EQ(Read("cash_users/thief/sv/stk/" + tid_t + "/st"), "h");
  std::string claim = Push(thief, "w_rq", {{"a", 20}, {"gid", rid}, {"e", 1}});
  ASSERT_TRUE(Answered(thief, "w_rq", claim));
  EXPECT_EQ(Record(thief, "w_rq", claim)["s"], 0);
  // both held stakes come back after the limit
  world.RunFor(70);
  EXPECT_EQ(Chips(victim), 100);
  EXPECT_EQ(Chips(thief), 100);
  ExpectReconciled();
}

// A move record whose token number is beyond the int range is dropped by the phones;
// the server must not wrap it into a valid token and replay a move the phones never saw
// (its replay would then await the other seat and list that seat as gone).
TEST_F(StakeWorld, AMoveBeyondTheIntRangeIsDroppedAsThePhonesDropIt) {
  Phone& a = AddPhone("ua", 100);
  Phone& b = AddPhone("ub", 100);
  Match m = StartPublicMatch({&a, &b}, 10, "0123456789abcdef0123456789abcf02");
  const int64_t wrapped = (int64_t{1} << 32) + 2;  // 2 once cut to 32 bits
  for (Json value : {Json(wrapped), Json(static_cast<double>(wrapped)), Json(int64_t{INT_MAX} + 3)}) {
    SCOPED_TRACE(value.dump());
    Json mvt = {{"1", value}, {"-1", db::ServerTimestamp()}};
    b.db.Ref(m.path + "/game_play/G/mvt").SetValue(mvt);
    world.RunFor(0.3);
    auto phones = ludo::ParseRecordMap(Json{{"1", value}}.dump());
    ASSERT_TRUE(phones.has_value());
    EXPECT_FALSE(phones->count(1));
    const Rooms::Room* room = server.rooms()->Find(m.path);
    ASSERT_NE(room, nullptr);
    EXPECT_FALSE(room->moves[1].count(1));
    EXPECT_TRUE(Read(RoomArchive(m.path) + "/G/m").is_null());
  }
  // and a restart reading the seat's record does not take it up either
  server.Restart();
  world.RunFor(0.5);
  const Rooms::Room* room = server.rooms()->Find(m.path);
  ASSERT_NE(room, nullptr);
  EXPECT_FALSE(room->moves[1].count(1));
}

// The server replays what the phones replay: a seat's rolls from its dRl (read as the
// phones read it), not a different face in its all/<n> list, and neither a counter key
// nor a token number the phones drop.
TEST_F(StakeWorld, TheServerSeesTheRecordsThePhonesSee) {
  Phone& a = AddPhone("ua", 100);
  Phone& b = AddPhone("ub", 100);
  Match m = StartPublicMatch({&a, &b}, 10, "0123456789abcdef0123456789abcf03");
  int issued = IssuedDice(m)[0][1];
  int shown = issued == 6 ? 5 : 6;
  // RED shows the other phones a six in dRl and keeps the issued face in all/1
  a.db.Ref(m.path + "/game_play/R")
      .UpdateChildren({{"dRl", {{"1", shown}, {"-1", db::ServerTimestamp()}}}, {"all/1", issued}});
  // GREEN's records under keys the phones do not read
  b.db.Ref(m.path + "/game_play/G").UpdateChildren({{"dRl", {{"01", 3}}}, {"mvt", {{"+1", 2}, {"1.0", 1}}}});
  world.RunFor(0.5);
  const Rooms::Room* room = server.rooms()->Find(m.path);
  ASSERT_NE(room, nullptr);
  ASSERT_TRUE(room->rolls[0].count(1));
  EXPECT_EQ(room->rolls[0].at(1), shown);
  EXPECT_TRUE(room->rolls[1].empty());
  EXPECT_TRUE(room->moves[1].empty());
  // so the replay finds the face that was not issued, and no claim is paid
  std::string claim = Push(b, "w_rq", {{"a", 20}, {"gid", m.rid}, {"e", 1}});
  ASSERT_TRUE(Answered(b, "w_rq", claim));
  EXPECT_EQ(Record(b, "w_rq", claim)["s"], 0);
  EXPECT_TRUE(server.Log().Contains("replay found"));
}

// A roll counter far beyond the issued list moves the list on by one chunk at most.
TEST_F(StakeWorld, ARollCounterFarAheadIssuesNoFloodOfDice) {
  Phone& a = AddPhone("ua", 100);
  Phone& b = AddPhone("ub", 100);
  Match m = StartPublicMatch({&a, &b}, 10, "0123456789abcdef0123456789abcf04");
  size_t before = IssuedDice(m)[0].size();
  a.db.Ref(m.path + "/game_play/R").UpdateChildren({{"dRl", {{"2000", 3}}}, {"all/2000", 3}});
  world.RunFor(2);
  EXPECT_LE(IssuedDice(m)[0].size(), before + 12);
}

// A seat in turn that only writes its old records again is as quiet as one writing
// nothing: it is listed as gone once its time is up, and the match is not held up.
TEST_F(StakeWorld, RewritingOldRecordsDoesNotHoldTheTurnClockOff) {
  Phone& a = AddPhone("ua", 100);
  Phone& b = AddPhone("ub", 100);
  Match m = StartPublicMatch({&a, &b}, 10, "0123456789abcdef0123456789abcf05");
  Play(m, 5, 12);
  auto replay = ReplayArchive(m.path, 2);
  ASSERT_TRUE(replay.has_value());
  const auto& rep = *replay;
  ASSERT_FALSE(rep.decided);
  size_t quiet = static_cast<size_t>(ludo::Index(rep.awaiting));
  size_t other = 1 - quiet;
  m.seats[other].phone->db.Ref(m.path + "/game_play/lps").Push().SetValue({{"op", "R"}});
  auto& s = m.seats[quiet];
  int last = s.rolls_written;
  ASSERT_TRUE(s.dRl.count(last));
  for (int i = 0; i < 8; ++i) {
    world.RunFor(5);
    // the last roll written again, as the app writes a roll, and the moves again
    s.phone->db.Ref(m.path + "/game_play/" + kCode[quiet])
        .UpdateChildren({{"dRl", RecordJson(s.dRl)}, {"all/" + std::to_string(last), s.dRl.at(last)}});
    if (!s.mvt.empty()) s.phone->db.Ref(m.path + "/game_play/" + kCode[quiet] + "/mvt").SetValue(RecordJson(s.mvt));
  }
  world.RunFor(1);
  EXPECT_EQ(Read(m.path + "/game_play/s_lv/" + std::string(kColour[quiet])), kColour[quiet]);
}

// Seatings the lobby never makes: into a started room, a second seat for a seated user,
// a seat beyond the room's size. The lobby's own seating is still let through.
TEST(StakeRules, SeatingsTheLobbyNeverMakesAreRefused) {
  auto table = BuildAccessRuleTable();
  auto player = [](const std::string& uid) {
    return Json{{"userId", uid}, {"userName", uid}, {"userImageUrl", ""}, {"assignedColor", "RED"}};
  };
  auto room = [&](bool started, std::vector<std::string> uids) {
    Json r = {{"gameRoomId", "r"}, {"maxPlayerCount", 2}, {"game_play", 0}, {"game_started", started}, {"createdAt", 5}};
    r["players"] = Json::array();
    for (const auto& u : uids) r["players"].push_back(player(u));
    return r;
  };
  struct Case {
    const char* what;
    Json before;
    std::string uid;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"the lobby's seating", room(false, {"u1"}), "u2", true},
      {"into a started room", room(true, {"u1"}), "u2", false},
      {"a second seat of a seated user", room(false, {"u1"}), "u1", false},
      {"beyond the room's size", room(false, {"u1", "u2"}), "u3", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    kv::db::AccessRequest req;
    req.op = kv::db::AccessRequest::Op::kWrite;
    req.uid = c.uid;
    req.path = "cash_pb/two/10/room/r";
    req.before = c.before;
    req.after = c.before;
    req.after["players"].push_back(player(c.uid));
    kv::testing::StoredTree tree(Json{{"cash_pb", {{"two", {{"10", {{"room", {{"r", c.before}}}}}}}}}});
    std::string verdict = EvaluateAccess(table, req, tree.View());
    EXPECT_EQ(verdict.empty(), c.allowed) << verdict;
  }
}

}  // namespace
}  // namespace kv::server::testing
