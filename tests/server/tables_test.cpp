// Tables: private rooms with terms set by the server functions. Entry requests take the
// stake once and seat by transaction; leaving before the start, or a table closing
// because its host left, gives every stake back; a code for a table that is full,
// started or gone takes nothing.
#include <set>

#include "platform/schema.h"
#include "server/private_rooms.h"
#include "server_world_fixture.h"

namespace kv::server::testing {
namespace {

namespace sch = kv::schema;

// Seat requests go the way a phone sends them: Enter pushes one to the queue and waits for the
// answer, Entry reads the answered record back, and Seated reads the room itself, so a test can
// check the answer, the seats and the chips separately. Only the table is made directly through
// the server object.
class Tables : public ServerWorld {
 protected:
  // Type 1 asks for a seat and type 0 gives it up. The returned key is what Entry needs. An answer
  // is expected here but not a grant, so callers check "s" themselves: 1 for done, 0 for refused.
  std::string Enter(Phone& p, const std::string& rid, int type, const std::string& tid = "") {
    Json rec = {{"pi", {{"userName", p.uid}, {"userImageUrl", ""}, {"assignedColor", "RED"}, {"userId", p.uid}}},
                {"gid", rid},
                {"t", type}};
    // Without a tid the record leaves the field out; the host's leave request further down does so
    // and its stake still comes back.
    if (!tid.empty()) rec["tid"] = tid;
    std::string key = Push(p, std::string(sch::queue::kTableEntry), rec);
    EXPECT_TRUE(Answered(p, std::string(sch::queue::kTableEntry), key)) << p.uid << " " << rid;
    world.RunFor(0.2);
    return key;
  }
  Json Entry(Phone& p, const std::string& key) { return Record(p, std::string(sch::queue::kTableEntry), key); }

  // An empty allowed list admits users who were not named. The default code is the same for each
  // call, so a test making several tables in one world has to pass its own codes.
  void CreateCodeTable(const std::string& rid, const std::string& host, std::vector<std::string> allowed, int seats,
                       int64_t stake = 10, int tokens = 2, const std::string& code = "ABC123") {
    TableTerms t;
    t.stake = stake;
    t.tokens_to_win = tokens;
    t.creator = host;
    t.allowed = std::move(allowed);
    t.seats = seats;
    t.code = code;
    bool ok = false;
    // The callback writes to a local by reference, so it has to arrive within the run below; no
    // answer by then fails the assert just as a refusal does.
    server.private_rooms()->CreateTable(rid, t, [&](bool done, const std::string&) { ok = done; });
    world.RunFor(0.3);
    ASSERT_TRUE(ok);
  }
  // Ids come back in the order of the players list, so comparing with a vector checks the seating
  // order too.
  std::vector<std::string> Seated(const std::string& rid) {
    std::vector<std::string> out;
    for (const auto& p : Read(sch::PrivateRoomPath(rid) + "/players")) out.push_back(p["userId"]);
    return out;
  }
};

TEST_F(Tables, CodeTableTakesEachStakeOnceAndPlaysForItsOwnTokensToWin) {
  Phone& host = AddPhone("host", 100);
  Phone& guest = AddPhone("guest", 100);
  CreateCodeTable("R1", "host", {"host", "guest"}, 2);
  EXPECT_EQ(Read(sch::RoomCodePath("ABC123"))["gm_id"], "R1");

  // Nobody sits before the host.
  std::string early = Enter(guest, "R1", 1);
  EXPECT_EQ(Entry(guest, early)["s"], 0);
  EXPECT_EQ(Chips(guest), 100);

  std::string k1 = Enter(host, "R1", 1);
  ASSERT_EQ(Entry(host, k1)["s"], 1);
  EXPECT_EQ(Entry(host, k1)["t"], 1);
  std::string tid = Entry(host, k1)["tid"];
  // Asking again takes nothing more and names the same stake.
  std::string k2 = Enter(host, "R1", 1);
  // The repeated request is answered with the first stake's id, and 100 - 10 = 90 chips shows that
  // only one stake was taken.
  EXPECT_EQ(Entry(host, k2)["tid"], tid);
  EXPECT_EQ(Chips(host), 90);
  std::string kg = Enter(guest, "R1", 1);
  ASSERT_EQ(Entry(guest, kg)["s"], 1);
  EXPECT_EQ(Chips(guest), 90);
  EXPECT_EQ(Seated("R1"), (std::vector<std::string>{"host", "guest"}));

  // Only the host starts; the server follows the table with its stake and count.
  std::string path = sch::PrivateRoomPath("R1");
  guest.db.Ref(path + "/game_started").SetValue(true);
  world.RunFor(0.3);
  EXPECT_NE(Read(path + "/game_started"), Json(true));
  host.db.Ref(path + "/game_started").SetValue(true);
  // The server takes the table up some time after the start flag is set, so the room is looked up
  // only once this list has appeared.
  ASSERT_TRUE(world.RunUntil([&] { return Read(path + "/dm/1/0").is_array(); }, 5));
  const Rooms::Room* room = server.rooms()->Find(path);
  ASSERT_NE(room, nullptr);
  EXPECT_EQ(room->fee, 10);
  EXPECT_EQ(room->tokens_to_win, 2);
  EXPECT_EQ(Read(RoomRecord(path) + "/tw"), 2);

  // The match is put together by hand because this table was not opened by StartPublicMatch. Seats
  // must follow the seating order, host then guest, since index i also picks the colour and the
  // server's rolls and moves.
  Match m;
  m.rid = "R1";
  m.path = path;
  m.fee = 10;
  m.seats = {Seat{&host}, Seat{&guest}};
  for (size_t i = 0; i < 2; ++i) m.seats[i].phone->db.Ref(path + "/game_play/j/" + kColour[i]).SetValue(1);
  world.RunFor(0.2);
  Play(m, 7);
  world.RunFor(0.5);
  // The winner under the table's own count of two tokens home.
  ludo::ReplayInput in;
  // The expected winner is worked out from the rolls and moves the server recorded, with the
  // table's count of two; another count could name another winner or none.
  in.howManyPlayers = 2;
  in.tokenReqToWin = 2;
  for (size_t i = 0; i < 2; ++i) {
    in.seats[i].rolls = room->rolls[i];
    in.seats[i].moves = room->moves[i];
  }
  auto rep = ludo::ReplayMatch(in);
  ASSERT_TRUE(rep.decided);
  Phone& winner = *m.seats[static_cast<size_t>(ludo::Index(rep.winner))].phone;
  // The claim is for both stakes together, 2 x 10 = 20.
  std::string claim = Push(winner, "w_rq", {{"a", 20}, {"gid", "R1"}, {"e", 1}});
  ASSERT_TRUE(Answered(winner, "w_rq", claim));
  EXPECT_EQ(Record(winner, "w_rq", claim)["s"], 1) << Record(winner, "w_rq", claim).dump();
  // Only a positive credit is required; the exact amount is not pinned here.
  EXPECT_GT(Winnings(winner), 0);
  ExpectReconciled();
}

TEST_F(Tables, EntryToAFullStartedOrGoneTableTakesNoStake) {
  Phone& host = AddPhone("host", 100);
  Phone& guest = AddPhone("guest", 100);
  Phone& late = AddPhone("late", 100);
  Phone& stranger = AddPhone("stranger", 100);
  // The late user is on the allowed list, so its refusal at the full table cannot come from a
  // missing invitation.
  CreateCodeTable("R2", "host", {"host", "guest", "late"}, 2);
  Enter(host, "R2", 1);
  Enter(guest, "R2", 1);

  struct Case {
    const char* what;
    Phone* phone;
    std::string rid;
  };
  // Chips are compared with their value just before the request, so one phone can go through
  // several refusals in a row.
  auto refused = [&](const Case& c) {
    int64_t before = Chips(*c.phone);
    std::string k = Enter(*c.phone, c.rid, 1);
    EXPECT_EQ(Entry(*c.phone, k)["s"], 0) << c.what;
    EXPECT_EQ(Chips(*c.phone), before) << c.what;
  };
  refused({"full", &late, "R2"});
  refused({"not invited", &stranger, "R2"});
  refused({"gone", &late, "nosuchroom"});
  // A slash separates levels in a database path, so this id would point below a room rather than
  // at one.
  refused({"not a table id", &late, "a/b"});
  host.db.Ref(sch::PrivateRoomPath("R2") + "/game_started").SetValue(true);
  world.RunFor(0.5);
  refused({"started", &late, "R2"});
  // A seated player leaving after the start keeps its stake in play.
  std::string k = Enter(guest, "R2", 0);
  EXPECT_EQ(Entry(guest, k)["s"], 0);
  EXPECT_EQ(Chips(guest), 90);
  EXPECT_EQ(Seated("R2").size(), 2u);
  ExpectReconciled();
}

TEST_F(Tables, PlayerWithoutTheChipsIsRefusedAndNotSeated) {
  Phone& host = AddPhone("host", 100);
  // Five chips do not cover the default stake of 10.
  Phone& poor = AddPhone("poor", 5);
  CreateCodeTable("R3", "host", {}, 2);
  Enter(host, "R3", 1);
  std::string k = Enter(poor, "R3", 1);
  EXPECT_EQ(Entry(poor, k)["s"], 0);
  EXPECT_EQ(Chips(poor), 5);
  EXPECT_EQ(Seated("R3"), (std::vector<std::string>{"host"}));
  ExpectReconciled();
}

TEST_F(Tables, GuestLeavingBeforeTheStartGetsItsStakeBack) {
  Phone& host = AddPhone("host", 100);
  Phone& guest = AddPhone("guest", 100);
  // With three seats the table still has room after the guest joins.
  CreateCodeTable("R4", "host", {}, 3);
  Enter(host, "R4", 1);
  std::string join = Enter(guest, "R4", 1);
  std::string k = Enter(guest, "R4", 0, Entry(guest, join)["tid"]);
  EXPECT_EQ(Entry(guest, k)["s"], 1);
  EXPECT_EQ(Entry(guest, k)["t"], 0);
  EXPECT_EQ(Chips(guest), 100);
  EXPECT_EQ(Seated("R4"), (std::vector<std::string>{"host"}));
  // Leaving again gives nothing more back.
  Enter(guest, "R4", 0);
  // A second refund would show as 110.
  EXPECT_EQ(Chips(guest), 100);
  ExpectReconciled();
}

TEST_F(Tables, HostLeavingBeforeTheStartClosesTheTableAndEveryStakeGoesBack) {
  // Both rounds share one world, so users, room ids and codes carry a suffix to keep the second
  // round off the first one's records.
  for (bool through_request : {true, false}) {
    SCOPED_TRACE(through_request ? "leave request" : "the host's own seating transaction and a give-back");
    std::string sfx = through_request ? "a" : "b";
    Phone& host = AddPhone("host" + sfx, 100);
    Phone& g1 = AddPhone("g1" + sfx, 100);
    Phone& g2 = AddPhone("g2" + sfx, 100);
    std::string rid = "R5" + sfx, code = through_request ? "CODE5A" : "CODE5B";
    CreateCodeTable(rid, host.uid, {}, 4, 10, 4, code);
    std::string hk = Enter(host, rid, 1);
    Enter(g1, rid, 1);
    Enter(g2, rid, 1);
    ASSERT_EQ(Seated(rid).size(), 3u);
    if (through_request) {
      Enter(host, rid, 0);
    } else {
      std::string path = sch::PrivateRoomPath(rid);
      Json room = Read(path);
      // The host sat down first, so its entry is at index 0. Writing the room back without it
      // gives up the seat with no entry request.
      room["players"].erase(0);
      bool done = false;
      host.db.Ref(path).SetValue(room, [&](const db::Error& e) {
        EXPECT_FALSE(e) << e.message;
        done = true;
      });
      world.RunUntil([&] { return done; }, 2);
      // Here the host asks for its own stake by the tid from its entry answer. The guests ask for
      // nothing, yet must also end at 100.
      std::string k = Push(host, "gm_rq", {{"a", 10}, {"v", 12}, {"tid", Entry(host, hk)["tid"]}});
      ASSERT_TRUE(Answered(host, "gm_rq", k));
    }
    world.RunFor(1);
    EXPECT_TRUE(Read(sch::PrivateRoomPath(rid)).is_null());
    EXPECT_TRUE(Read(sch::RoomCodePath(code)).is_null());
    for (Phone* p : {&host, &g1, &g2}) EXPECT_EQ(Chips(*p), 100) << p->uid;
  }
  ExpectReconciled();
}

TEST_F(Tables, StakesLeftInATableThatNeverStartsAreGivenBack) {
  Phone& host = AddPhone("host", 100);
  CreateCodeTable("R6", "host", {}, 2);
  Enter(host, "R6", 1);
  EXPECT_EQ(Chips(host), 90);
  // The wait runs five seconds past the refund limit, with no request from the host.
  world.RunFor(TestOptions().settings.stake_refund_after_s + 5);
  EXPECT_EQ(Chips(host), 100);
  ExpectReconciled();
}

TEST_F(Tables, RestartFinishesAnEntryWhoseStakeWasTaken) {
  Phone& host = AddPhone("host", 100);
  CreateCodeTable("R7", "host", {}, 2);
  // Armed after the table is made, so that the commits of its creation do not count towards the
  // one allowed.
  server.CrashAfterCommits(1);  // stops right after the stake is taken
  // The record is pushed directly because Enter expects an answer, and the server stops before
  // giving one.
  Json rec = {{"pi", {{"userName", "host"}, {"userImageUrl", ""}, {"assignedColor", "RED"}, {"userId", "host"}}},
              {"gid", "R7"},
              {"t", 1}};
  std::string key = Push(host, std::string(sch::queue::kTableEntry), rec);
  world.RunFor(1);
  EXPECT_FALSE(server.Running());
  // No "s" means the request is still unanswered, so the restarted server has to finish it.
  EXPECT_FALSE(Entry(host, key).contains("s"));
  server.Restart();
  ASSERT_TRUE(Answered(host, std::string(sch::queue::kTableEntry), key));
  EXPECT_EQ(Entry(host, key)["s"], 1);
  // 90 and not 80: finishing the entry reuses the stake already taken.
  EXPECT_EQ(Chips(host), 90);
  EXPECT_EQ(Seated("R7"), (std::vector<std::string>{"host"}));
  ExpectReconciled();
}

}  // namespace
}  // namespace kv::server::testing
