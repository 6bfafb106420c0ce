/*
 * Checks the server's database access rules twice: first as a table of single requests, then
 * through a store that phones write to. In the first half a stored tree is built by Tree and
 * TreeWithPrivateRooms, Cases lists requests against it, and each request goes to EvaluateAccess,
 * which must give both the expected verdict and the name of the expected rule. Those names are
 * compared as whole strings, so a rule renamed in the table must be renamed here too. In the
 * second half RulesWorld wraps the store's callbacks into calls that wait for their result, and
 * the tests play a room's life, then the writes that must be refused. Both halves take the order
 * of a room's players list as seat order, with the first player as host.
 */
#include <gtest/gtest.h>

#include <set>

#include "platform/http/api_controller.h"
#include "server/access_rules.h"
#include "server_world_fixture.h"
#include "support/db_stored_tree.h"

namespace kv::server {
namespace {

using Op = kv::db::AccessRequest::Op;
using Json = nlohmann::json;

// A small committed tree the rules can look at.
Json Tree() {
  // The gaps in this tree matter as much as its values. User u1 has d_b but no w_b, and u2 the
  // reverse, so creating a balance as 0 has a passing and a refused side. T9 stands in u1's outbox
  // but not under wa_txn, which lets a case reach a transaction that is still on its way. The
  // counter starts at 7, so 8 is the one next value that passes. Room r1 is started and full, r2
  // waits with one of two seats taken. Changing a value here changes what the cases below prove.
  return Json::parse(R"({
    "cash_users": {"u1": {"d_b": 50, "en_ref": "ABCDEFGHIJ", "gm_rq": {"k0": {"a": -10, "v": 12, "s": 1, "tid": "T1"}},
                           "sv": {"ob": {"T9": [{"p": "wa_txn/T9/u_id", "v": "u1"}]}}},
                   "u2": {"w_b": 5}},
    "wa_txn": {"T1": {"u_id": "u1", "a": -10}, "T2": {"u_id": "u2", "a": -10}},
    "cash_pb": {"two": {"10": {"match": {"ctr": 7},
      "room": {"r1": {"gameRoomId": "r1", "maxPlayerCount": 2, "game_started": true, "createdAt": 5,
                      "players": [{"userId": "u1", "userName": "A", "userImageUrl": "", "assignedColor": "RED"},
                                  {"userId": "u2", "userName": "B", "userImageUrl": "", "assignedColor": "RED"}],
                      "game_play": {"j": {"RED": 1}}},
               "r2": {"gameRoomId": "r2", "maxPlayerCount": 2, "game_started": false, "game_play": 0, "createdAt": 9,
                      "players": [{"userId": "u2", "userName": "B", "userImageUrl": "", "assignedColor": "RED"}]}}}}},
    "conf": {"ad_imp": {"imp": {"10": 5, "50": 1}}}
  })");
}

// A player record as the rooms store it, with the uid doubling as the name. Everybody gets the
// colour RED, whatever the seat: the cases expect a player's colour to follow from the position in
// the list, so this member must not be relied on to tell players apart.
Json Rec(const std::string& uid) {
  namespace player = schema::player;
  return {{player::kUserId, uid}, {player::kName, uid}, {player::kImage, ""}, {player::kColour, "RED"}};
}

// Private rooms: p1 started (u1, u2), p2 waiting with its host u2 alone, p3 waiting with
// host u1 and u2 (three seats), p4 waiting with nobody seated yet, p5 waiting and full.
// Room codes: ABC123 of u1's room p3, XYZ789 of u2's room p2, OLD000 of a room gone.
Json WaitingRoom(const std::string& id, int seats, std::vector<std::string> uids) {
  namespace room = schema::room;
  // The order of uids becomes the order of seats, so the first one is the host.
  Json r = {{room::kId, id}, {room::kSeats, seats}, {room::kPlay, 0}, {room::kStarted, false}, {room::kCreatedAt, 9}};
  // With no uids the loop does not run and the room has no players member at all, which is how a
  // room with nobody seated looks in the store. The first push_back turns the absent member into
  // an array.
  for (const auto& u : uids) r[room::kPlayers].push_back(Rec(u));
  return r;
}
Json TreeWithPrivateRooms() {
  Json t = Tree();
  // The public rooms are copied whole, so p1 and p2 still carry r1 and r2 as their gameRoomId.
  // Cases can therefore reuse the public match data cases by changing the path alone, as seats,
  // colours and play state are the same in both places. A case that rewrites p2 must start from
  // this copy, or the changed id would be a second difference in the write.
  t["pvt"]["rooms"]["p1"] = t["cash_pb"]["two"]["10"]["room"]["r1"];
  t["pvt"]["rooms"]["p2"] = t["cash_pb"]["two"]["10"]["room"]["r2"];
  t["pvt"]["rooms"]["p3"] = WaitingRoom("p3", 3, {"u1", "u2"});
  t["pvt"]["rooms"]["p4"] = WaitingRoom("p4", 2, {});
  t["pvt"]["rooms"]["p5"] = WaitingRoom("p5", 2, {"u1", "u2"});
  // Each code names its room in gm_id, and the rights to the code follow from that room: ABC123 is
  // u1's because u1 sits first in p3, while XYZ789 is u2's because u2 sits first in p2, although
  // both lists name both users.
  t["pvt"]["rc"]["ABC123"] = {{"p", {"u1", "u2"}}, {"gc", 0}, {"a", 10}, {"gm_id", "p3"}};
  t["pvt"]["rc"]["XYZ789"] = {{"p", {"u2", "u1"}}, {"gc", 1}, {"a", 20}, {"gm_id", "p2"}};
  t["pvt"]["rc"]["OLD000"] = {{"p", {"u1"}}, {"gc", 0}, {"a", 5}, {"gm_id", "gone"}};
  t["ref_tbl"]["ABCDEFGHIJ"] = {{"w_b", 40}, {"t", 90}};
  // a person-to-person chat of u1 and u2, and a1 of the support team
  t["p2pc"]["c1"]["u"] = {{"u1", true}, {"u2", true}};
  t["srv"]["adm"]["a1"] = true;
  return t;
}

// One request and what must come of it. The rule is named for refused requests too, so a refusal
// that comes from some other rule than the intended one fails the test.
struct Case {
  std::string rule;  // the rule expected to decide
  bool allowed;
  Op op;
  // Empty stands for a request by somebody not signed in.
  std::string uid;
  std::string path;
  // Null in a write means that the node is deleted. Reads pass {} here, which is null as well and
  // is not looked at.
  Json after;  // writes
  // Has a default so that writes and plain reads can leave it out; a read of a whole list without
  // a query is itself one of the refused cases.
  kv::db::QuerySpec query = {};  // reads
};

// Builds the one form of query that the transaction list accepts: ordered by the user member and
// equal to a single uid. Asked by u1, ByUid("u1") passes and ByUid("u2") is refused. ByUid("") by
// somebody not signed in is refused too, although the two empty strings are equal.
kv::db::QuerySpec ByUid(const std::string& uid) {
  kv::db::QuerySpec q;
  q.order = kv::db::QuerySpec::Order::kByChild;
  q.order_child = schema::txn::kUser;
  q.equal_to = uid;
  return q;
}

// Room r2 as it looks after u1 took the free seat: the stored record of Tree with one player
// appended and nothing else touched. Keep it in step with r2 there, since a difference in another
// member would make this a different write than the one the case is about.
Json P2() {
  return Json::parse(R"({"gameRoomId": "r2", "maxPlayerCount": 2, "game_started": false, "game_play": 0, "createdAt": 9,
      "players": [{"userId": "u2", "userName": "B", "userImageUrl": "", "assignedColor": "RED"},
                  {"userId": "u1", "userName": "A", "userImageUrl": "", "assignedColor": "RED"}]})");
}
// The same write with u3 in the new seat. Sent by u1 it must be refused, because a user may add a
// seat for nobody else.
Json P2Other() {
  Json j = P2();
  j["players"][1]["userId"] = "u3";
  return j;
}
// A room just created: nobody seated and no createdAt, unlike the result of WaitingRoom. The seat
// count is left to the caller because the cases try its limits: a public room for 4 and a private
// room for 5 are both refused.
Json NewRoom(const std::string& id, int n) {
  return {{"gameRoomId", id}, {"maxPlayerCount", n}, {"game_play", 0}, {"game_started", false}};
}

std::vector<Case> PublicCases();
std::vector<Case> PrivateCases();
std::vector<Case> ChatCases();

// Every case of a public room's match data holds for a private room too (but for the
// start: in a private room only the host starts).
std::vector<Case> Cases() {
  auto cases = PublicCases();
  // The copies are gathered apart and appended after the loop, since adding to cases while the
  // loop walks it could move its elements and leave the loop's iterator dangling.
  std::vector<Case> extra;
  for (const auto& c : cases) {
    // The space at the end of the prefix is part of the test. It lets "public room winner mark:
    // own colour" through but not "public room: created empty or one own seat added", whose name
    // goes on with a colon; creating and seating follow other rules in a private room and have
    // their own cases in PrivateCases.
    if (c.rule.rfind("public room ", 0) != 0 || c.rule.find("start flag") != std::string::npos) continue;
    Case p = c;
    // The prefix is 12 characters long with its space, so "public room winner mark: own colour"
    // becomes "private room winner mark: own colour". The rule table must hold a rule of exactly
    // that name.
    p.rule = "private room " + c.rule.substr(12);
    for (auto [from, to] : {std::pair<std::string, std::string>{"cash_pb/two/10/room/r1", "pvt/rooms/p1"},
                            {"cash_pb/two/10/room/r2", "pvt/rooms/p2"}}) {
      // For example "cash_pb/two/10/room/r1/game_play/win" becomes "pvt/rooms/p1/game_play/win".
      // The replaced text no longer holds the other pair's prefix, so a path is changed once at
      // most.
      auto at = p.path.find(from);
      if (at != std::string::npos) p.path.replace(at, from.size(), to);
    }
    extra.push_back(p);
  }
  cases.insert(cases.end(), extra.begin(), extra.end());
  auto own = PrivateCases();
  cases.insert(cases.end(), own.begin(), own.end());
  auto chats = ChatCases();
  cases.insert(cases.end(), chats.begin(), chats.end());
  return cases;
}

// Returns a changed copy; the room is taken by value, so the shared records of the case lists stay
// as they were. Calls can be nested to change two members in one write, which is how a permitted
// change is paired with one that must spoil it.
Json With(Json room, const std::string& member, const Json& value) {
  // Null takes the member out instead of storing a null, since an absent node and a null one are
  // the same in the store. Erasing a member that is not there does nothing.
  if (value.is_null()) {
    room.erase(member);
  } else {
    room[member] = value;
  }
  return room;
}

// The flows of a private room and what else is refused there.
std::vector<Case> PrivateCases() {
  // These four must equal the rooms in TreeWithPrivateRooms. A write of a whole room is judged by
  // how it differs from what is stored, so each case starts from the stored record and changes
  // just the part it is about. This one is read from the tree because it is a copy of the public
  // r2.
  const Json p2 = TreeWithPrivateRooms()["pvt"]["rooms"]["p2"];
  const Json p3 = WaitingRoom("p3", 3, {"u1", "u2"});
  const Json p4 = WaitingRoom("p4", 2, {});
  const Json p5 = WaitingRoom("p5", 2, {"u1", "u2"});
  const std::string room = "private room: created by its host, one own seat taken or given up, started by the host";
  // This rule covers a write to the flag alone; the same change sent as a whole room falls under
  // the rule above. In p3 the host u1 passes with u2 seated beside him, whereas u2 is refused in
  // p2, being the host there but alone.
  const std::string start = "private room start flag: true by the host with two seated";
  // Beside the ownership of the room, the cases fix the shape of the record. The key NEW111 passes
  // and NEW1 does not; gc passes as 0 and 1 but not as 2, a passes as 0 and 50 but not as -1, and
  // g passes as 2 but not as 9. An unknown member such as w is refused, and so is a gm_id that
  // reaches below the room, as in "p3/players".
  const std::string code = "room code: points at the writer's own room";
  // Writes below a room that no narrower rule takes end here. A player list therefore cannot be
  // written at its own path, not even by the host: seats change through a write of the whole room,
  // where the old and the new list can be compared.
  const std::string closed = "later areas: signed-in writes";  // the rest of pvt and ref_tbl
  // Names u3, who has no seat in p3, and still passes: the list in a code is checked for its form,
  // an array of strings or none at all, and not against the seats.
  Json code_p3 = {{"p", {"u1", "u3"}}, {"gc", 0}, {"a", 10}, {"gm_id", "p3"}};
  // A host may create the room empty or already sitting in it, and createdAt may come along. With
  // u2's record in place of u1's, or with both, the same creation is refused.
  Json seated_host = With(NewRoom("p9", 2), "players", Json::array({Rec("u1")}));
  seated_host["createdAt"] = 5;
  // For whole-room writes, follow p3 with its players u1 and u2. When u3 appends itself the result
  // is u1, u2, u3 and passes. The list u3, u2 is refused because it pushes u1 out, and u1, u2, u2
  // because it seats u2 twice. An own seat together with a changed maxPlayerCount or createdAt is
  // refused, and so is a start together with a new seat: one write makes one step. Leaving works
  // the other way round, where just the own record may go.
  return {
      // creation by the host
      {room, true, Op::kWrite, "u1", "pvt/rooms/p9", NewRoom("p9", 2)},
      {room, true, Op::kWrite, "u1", "pvt/rooms/p9", seated_host},
      {room, false, Op::kWrite, "u1", "pvt/rooms/p9", With(NewRoom("p9", 2), "players", Json::array({Rec("u2")}))},
      {room, false, Op::kWrite, "u1", "pvt/rooms/p9",
       With(NewRoom("p9", 2), "players", Json::array({Rec("u1"), Rec("u2")}))},
      {room, false, Op::kWrite, "u1", "pvt/rooms/p9", With(NewRoom("p9", 2), "dm", {{"0", {{"0", Json::array({6, 6})}}}})},
      {room, false, Op::kWrite, "u1", "pvt/rooms/p9", NewRoom("p9", 5)},
      {room, false, Op::kWrite, "u1", "pvt/rooms/p9", With(NewRoom("p9", 2), "game_started", true)},
      {room, false, Op::kWrite, "u1", "pvt/rooms/p9", NewRoom("p8", 2)},
      {room, false, Op::kWrite, "", "pvt/rooms/p9", NewRoom("p9", 2)},
      // seating by transaction: a free seat, the own record appended
      {room, true, Op::kWrite, "u1", "pvt/rooms/p2", With(p2, "players", Json::array({p2["players"][0], Rec("u1")}))},
      {room, true, Op::kWrite, "u3", "pvt/rooms/p4", With(p4, "players", Json::array({Rec("u3")}))},
      {room, true, Op::kWrite, "u3", "pvt/rooms/p3", With(p3, "players", Json::array({Rec("u1"), Rec("u2"), Rec("u3")}))},
      {room, false, Op::kWrite, "u1", "pvt/rooms/p2", With(p2, "players", Json::array({p2["players"][0], Rec("u3")}))},
      {room, false, Op::kWrite, "u3", "pvt/rooms/p5", With(p5, "players", Json::array({Rec("u1"), Rec("u2"), Rec("u3")}))},
      {room, false, Op::kWrite, "u2", "pvt/rooms/p3", With(p3, "players", Json::array({Rec("u1"), Rec("u2"), Rec("u2")}))},
      {room, false, Op::kWrite, "u3", "pvt/rooms/p3", With(p3, "players", Json::array({Rec("u3"), Rec("u2")}))},
      {room, false, Op::kWrite, "u3", "pvt/rooms/p3",
       With(p3, "players", Json::array({Rec("u1"), Rec("u2"), Rec("u3"), Rec("u4")}))},
      {room, false, Op::kWrite, "u3", "pvt/rooms/p1",
       With(TreeWithPrivateRooms()["pvt"]["rooms"]["p1"], "players", Json::array({Rec("u1"), Rec("u2"), Rec("u3")}))},
      {room, false, Op::kWrite, "u3", "pvt/rooms/p3",
       With(With(p3, "players", Json::array({Rec("u1"), Rec("u2"), Rec("u3")})), "maxPlayerCount", 4)},
      {room, false, Op::kWrite, "u3", "pvt/rooms/p3",
       With(With(p3, "players", Json::array({Rec("u1"), Rec("u2"), Rec("u3")})), "createdAt", 1)},
      // leaving before the start: the own record only
      {room, true, Op::kWrite, "u2", "pvt/rooms/p3", With(p3, "players", Json::array({Rec("u1")}))},
      {room, true, Op::kWrite, "u1", "pvt/rooms/p3", With(p3, "players", Json::array({Rec("u2")}))},
      {room, true, Op::kWrite, "u2", "pvt/rooms/p2", With(p2, "players", nullptr)},
      {room, false, Op::kWrite, "u3", "pvt/rooms/p3", With(p3, "players", Json::array({Rec("u1")}))},
      {room, false, Op::kWrite, "u2", "pvt/rooms/p3", With(p3, "players", nullptr)},
      {room, false, Op::kWrite, "u1", "pvt/rooms/p3", nullptr},
      // the host's start
      {room, true, Op::kWrite, "u1", "pvt/rooms/p3", With(p3, "game_started", true)},
      {room, false, Op::kWrite, "u2", "pvt/rooms/p3", With(p3, "game_started", true)},
      {room, false, Op::kWrite, "u2", "pvt/rooms/p2", With(p2, "game_started", true)},
      {room, false, Op::kWrite, "u1", "pvt/rooms/p3",
       With(With(p3, "game_started", true), "players", Json::array({Rec("u1"), Rec("u2"), Rec("u3")}))},
      {start, true, Op::kWrite, "u1", "pvt/rooms/p3/game_started", true},
      {start, false, Op::kWrite, "u2", "pvt/rooms/p3/game_started", true},
      {start, false, Op::kWrite, "u2", "pvt/rooms/p2/game_started", true},
      {start, false, Op::kWrite, "u1", "pvt/rooms/p3/game_started", false},
      // a Flappy table's own records (u1 at position 0, u2 at 1 in p3)
      {"private room Flappy presence mark: 1 by that player", true, Op::kWrite, "u2", "pvt/rooms/p3/j/u2", 1},
      {"private room Flappy presence mark: 1 by that player", false, Op::kWrite, "u2", "pvt/rooms/p3/j/u1", 1},
      {"private room Flappy presence mark: 1 by that player", false, Op::kWrite, "u3", "pvt/rooms/p3/j/u3", 1},
      {"private room Flappy score: only the own position", true, Op::kWrite, "u2", "pvt/rooms/p3/g_p/1/s", 7},
      {"private room Flappy score: only the own position", true, Op::kWrite, "u1", "pvt/rooms/p3/g_p/0", {{"s", 7}, {"f", 7}}},
      {"private room Flappy score: only the own position", false, Op::kWrite, "u2", "pvt/rooms/p3/g_p/0/s", 7},
      {"private room Flappy score: only the own position", false, Op::kWrite, "u3", "pvt/rooms/p3/g_p/2/s", 7},
      {"private room Flappy final score report: own whole number", true, Op::kWrite, "u1", "pvt/rooms/p3/r/u1", 12},
      {"private room Flappy final score report: own whole number", false, Op::kWrite, "u2", "pvt/rooms/p3/r/u1", 12},
      {"private room Flappy final score report: own whole number", false, Op::kWrite, "u1", "pvt/rooms/p3/r/u1", "12"},
      {"private room Flappy forced result: 1 by a seated player", true, Op::kWrite, "u2", "pvt/rooms/p3/f", 1},
      {"private room Flappy forced result: 1 by a seated player", false, Op::kWrite, "u3", "pvt/rooms/p3/f", 1},
      // room codes
      {code, true, Op::kWrite, "u1", "pvt/rc/NEW111", code_p3},
      {code, true, Op::kWrite, "u2", "pvt/rc/NEW222", {{"p", {"u2"}}, {"gc", 1}, {"a", 0}, {"gm_id", "p2"}, {"g", 2}}},
      {code, true, Op::kWrite, "u1", "pvt/rc/ABC123", nullptr},  // the host's start deletes it
      {code, true, Op::kWrite, "u1", "pvt/rc/ABC123", With(code_p3, "a", 50)},
      {code, true, Op::kWrite, "u3", "pvt/rc/OLD000", nullptr},  // its room is gone
      {code, false, Op::kWrite, "u1", "pvt/rc/XYZ789", code_p3},  // re-pointing another host's code
      {code, false, Op::kWrite, "u1", "pvt/rc/XYZ789", nullptr},
      {code, false, Op::kWrite, "u1", "pvt/rc/NEW111", With(code_p3, "gm_id", "p2")},
      {code, false, Op::kWrite, "u2", "pvt/rc/NEW111", code_p3},  // seated, not the host
      {code, false, Op::kWrite, "u1", "pvt/rc/NEW111", With(code_p3, "gm_id", "p4")},
      {code, false, Op::kWrite, "u1", "pvt/rc/NEW111", With(code_p3, "gm_id", "p3/players")},
      {code, false, Op::kWrite, "u1", "pvt/rc/NEW1", code_p3},
      {code, false, Op::kWrite, "u1", "pvt/rc/NEW111", With(code_p3, "gc", 2)},
      {code, false, Op::kWrite, "u1", "pvt/rc/NEW111", With(code_p3, "a", -1)},
      {code, false, Op::kWrite, "u1", "pvt/rc/NEW111", With(code_p3, "g", 9)},
      {code, false, Op::kWrite, "u1", "pvt/rc/NEW111", With(code_p3, "p", "u1")},
      {code, false, Op::kWrite, "u1", "pvt/rc/NEW111", With(code_p3, "p", Json::array({"u1", 5}))},
      {code, true, Op::kWrite, "u1", "pvt/rc/NEW111", With(code_p3, "p", nullptr)},  // lists nobody
      {code, false, Op::kWrite, "u1", "pvt/rc/NEW111", With(code_p3, "w", 1)},
      {code, false, Op::kWrite, "", "pvt/rc/NEW111", code_p3},
      // everything else below pvt is the server's
      {closed, false, Op::kWrite, "u1", "pvt/rooms/p3/players", Json::array({Rec("u1")})},
      {closed, false, Op::kWrite, "u2", "pvt/rooms/p3/players/0/userId", "u2"},
      {closed, false, Op::kWrite, "u1", "pvt/rooms/p3/maxPlayerCount", 4},
      {closed, false, Op::kWrite, "u1", "pvt/rooms/p1/dm/0/0", Json::array({6})},
      {closed, false, Op::kWrite, "u1", "pvt/rooms/p1/w", {{"s", 1}, {"u", "u1"}}},
      {closed, false, Op::kWrite, "u1", "pvt/rooms/p1/game_play", 0},
      {closed, false, Op::kWrite, "u1", "pvt/rooms", nullptr},
      {closed, false, Op::kWrite, "u1", "pvt/rc", nullptr},
      // referral balances, totals and lists are the server's
      {closed, false, Op::kWrite, "u1", "ref_tbl/ABCDEFGHIJ/w_b", 1000},
      {closed, false, Op::kWrite, "u1", "ref_tbl/ABCDEFGHIJ/t", 1000},
      {closed, false, Op::kWrite, "u1", "ref_tbl/ABCDEFGHIJ/all_refs/9876543210", {{"n", "x"}, {"gp", "1"}, {"ts", 1}}},
      {closed, false, Op::kWrite, "u1", "ref_tbl/ABCDEFGHIJ", nullptr},
  };
}

std::vector<Case> PublicCases() {
  // Room r1 has u1 at position 0 and u2 at position 1, and both records say RED. The cases give u1
  // the colour RED and u2 GREEN: u2 may announce leaving as GREEN and is refused as RED. The seat
  // decides, not the stored assignedColor, so a user cannot claim another colour by writing a
  // different record.
  const std::string room = "cash_pb/two/10/room/r1";
  // Many pairs turn on one stored value or one limit. The counter stands at 7, so 8 passes and 0
  // does not. The queue record k0 exists, so k1 may be created and k0 may not be written again. In
  // a spin request c is refused at 65 characters while the short one passes. The checkout key id
  // can be read by its full path, but its parent record cannot, since that read would hand over
  // the other members too.
  return {
      {"read own user node", true, Op::kRead, "u1", "cash_users/u1/d_b", {}},
      {"read own user node", false, Op::kRead, "u1", "cash_users/u2", {}},
      {"read own transaction record", true, Op::kRead, "u1", "wa_txn/T1", {}},
      {"read own transaction record", false, Op::kRead, "u1", "wa_txn/T2", {}},
      {"read public pools", true, Op::kRead, "u1", "cash_pb/two/10/match", {}},
      {"read public pools", false, Op::kRead, "", "cash_pb/two/10/match", {}},
      {"read private rooms and codes", true, Op::kRead, "u1", "pvt/rc/1234", {}},
      {"read private rooms and codes", false, Op::kRead, "", "pvt/rc/1234", {}},
      {"read configuration except secrets", true, Op::kRead, "u1", "conf/bet_amt", {}},
      {"read configuration except secrets", true, Op::kRead, "", "conf/upgradeInfo_play", {}},
      {"read configuration except secrets", false, Op::kRead, "u1", "conf/p_c", {}},
      {"read configuration except secrets", false, Op::kRead, "u1", "conf/p_c/r_p", {}},
      {"read the checkout key id", true, Op::kRead, "u1", "conf/p_c/r_k", {}},
      {"read the checkout key id", false, Op::kRead, "", "conf/p_c/r_k", {}},
      {"read configuration except secrets", false, Op::kRead, "", "conf/bet_amt", {}},
      {"read waitTime", true, Op::kRead, "u1", "waitTime", {}},
      {"read waitTime", false, Op::kRead, "", "waitTime", {}},
      {"read turnT", true, Op::kRead, "u1", "turnT", {}},
      {"read turnT", false, Op::kRead, "", "turnT", {}},
      {"read showWt", true, Op::kRead, "u1", "showWt", {}},
      {"read showWt", false, Op::kRead, "", "showWt", {}},
      {"read server clock offset", true, Op::kRead, "", ".info/serverTimeOffset", {}},
      // ".info" is open to everyone: the denied side is any other unauthenticated read
      {"later areas: signed-in reads", false, Op::kRead, "", "chatRooms", {}},
      {"read the referral table", true, Op::kRead, "u1", "ref_tbl/ABCDEFGHIJ/w_b", {}},
      {"read the referral table", false, Op::kRead, "", "ref_tbl/ABCDEFGHIJ/t", {}},
      {"later areas: signed-in reads", false, Op::kRead, "u1", "srv/rooms", {}},
      {"query own transactions by u_id", true, Op::kRead, "u1", "wa_txn", {}, ByUid("u1")},
      {"query own transactions by u_id", false, Op::kRead, "u1", "wa_txn", {}, ByUid("u2")},
      {"query own transactions by u_id", false, Op::kRead, "u1", "wa_txn", {}},
      {"query own transactions by u_id", false, Op::kRead, "", "wa_txn", {}, ByUid("")},

      {"new request record in an own queue", true, Op::kWrite, "u1", "cash_users/u1/gm_rq/k1", {{"a", -10}, {"v", 12}}},
      {"new request record in an own queue", true, Op::kWrite, "u1", "cash_users/u1/w_rq/k1", {{"a", 20}, {"gid", "r1"}, {"e", 1}}},
      {"new request record in an own queue", false, Op::kWrite, "u1", "cash_users/u1/gm_rq/k1", {{"a", -10}, {"s", 1}}},
      {"new request record in an own queue", false, Op::kWrite, "u1", "cash_users/u1/gm_rq/k0", {{"a", -10}}},
      {"new request record in an own queue", false, Op::kWrite, "u1", "cash_users/u2/gm_rq/k1", {{"a", -10}}},
      {"new request record in an own queue", false, Op::kWrite, "u1", "cash_users/u1/w_rq/k1", {{"a", 20}, {"tid", "x"}}},
      {"own w_b: only created as 0 when absent", true, Op::kWrite, "u1", "cash_users/u1/w_b", 0},
      {"own w_b: only created as 0 when absent", false, Op::kWrite, "u1", "cash_users/u1/w_b", 1000},
      {"own d_b: only created as 0 when absent", true, Op::kWrite, "u2", "cash_users/u2/d_b", 0},
      {"own d_b: only created as 0 when absent", false, Op::kWrite, "u1", "cash_users/u1/d_b", 0},  // exists
      {"own wd_c: only created as 0 when absent", true, Op::kWrite, "u1", "cash_users/u1/wd_c", 0},
      {"own wd_c: only created as 0 when absent", false, Op::kWrite, "u1", "cash_users/u1/wd_c", -1},
      {"own push token", true, Op::kWrite, "u1", "cash_users/u1/p_t", "tok"},
      {"own push token", false, Op::kWrite, "u2", "cash_users/u1/p_t", "tok"},
      {"own referral code, once", true, Op::kWrite, "u2", "cash_users/u2/en_ref", "0123456789"},
      {"own referral code, once", false, Op::kWrite, "u1", "cash_users/u1/en_ref", "0123456789"},
      {"own payout account", true, Op::kWrite, "u1", "cash_users/u1/wd_ac", {{"ac_id", "fa"}, {"vpa", "a@b"}, {"c_id", "c"}}},
      {"own payout account", false, Op::kWrite, "u1", "cash_users/u1/wd_ac", {{"ac_id", "fa"}, {"d_b", 5}}},
      {"own score record", true, Op::kWrite, "u1", "cash_users/u1/st", {{"s", 5.0}, {"c", 1.0}, {"w", 0.0}}},
      {"own score record", false, Op::kWrite, "u1", "cash_users/u1/st", {{"s", "lots"}}},
      {"own rating flag", true, Op::kWrite, "u1", "cash_users/u1/r", true},
      {"own rating flag", false, Op::kWrite, "u1", "cash_users/u1/r", "yes"},
      {"own stake/refund/table queues deleted at lobby start", true, Op::kWrite, "u1", "cash_users/u1/gm_rq", nullptr},
      {"own stake/refund/table queues deleted at lobby start", false, Op::kWrite, "u1", "cash_users/u1/w_rq", nullptr},
      {"own stake/refund/table queues deleted at lobby start", false, Op::kWrite, "u1", "cash_users/u1/sv", nullptr},
      {"own score after a spin", true, Op::kWrite, "u1", "cash_users/u1/st/s", 3.5},
      {"own score after a spin", false, Op::kWrite, "u2", "cash_users/u1/st/s", 3.5},
      {"own person-to-person chats", true, Op::kWrite, "u1", "cash_users/u1/p2p/un_rd", 0},
      {"own person-to-person chats", false, Op::kWrite, "u1", "cash_users/u2/p2p/un_rd", 0},
      {"gm_id of an own transaction record", true, Op::kWrite, "u1", "wa_txn/T1/gm_id", "r1"},
      {"gm_id of an own transaction record", true, Op::kWrite, "u1", "wa_txn/T9/gm_id", "r1"},  // still in the outbox
      {"gm_id of an own transaction record", false, Op::kWrite, "u1", "wa_txn/T2/gm_id", "r1"},
      {"later areas: signed-in writes", false, Op::kWrite, "u1", "wa_txn/T1/a", 1000},

      {"pool counter: every member raised by one", true, Op::kWrite, "u1", "cash_pb/two/10/match", {{"ctr", 8}}},
      {"pool counter: every member raised by one", false, Op::kWrite, "u1", "cash_pb/two/10/match", {{"ctr", 0}}},
      {"wait-list entry: a new room id", true, Op::kWrite, "u1", "cash_pb/two/10/wList/8", "r3"},
      {"wait-list entry: a new room id", false, Op::kWrite, "u1", "cash_pb/two/10/wList/8", 5},
      {"public room: created empty or one own seat added", true, Op::kWrite, "u1", "cash_pb/two/10/room/r3", NewRoom("r3", 2)},
      {"public room: created empty or one own seat added", false, Op::kWrite, "u1", "cash_pb/two/10/room/r3", NewRoom("r3", 4)},
      {"public room: created empty or one own seat added", true, Op::kWrite, "u1", "cash_pb/two/10/room/r2", P2()},
      {"public room: created empty or one own seat added", false, Op::kWrite, "u1", "cash_pb/two/10/room/r2", P2Other()},
      {"public room presence mark: 1 by that seat", true, Op::kWrite, "u2", room + "/game_play/j/GREEN", 1},
      {"public room presence mark: 1 by that seat", false, Op::kWrite, "u1", room + "/game_play/j/GREEN", 1},
      {"public room leave announcement: own colour", true, Op::kWrite, "u2", room + "/game_play/lv/k", "GREEN"},
      {"public room leave announcement: own colour", false, Op::kWrite, "u2", room + "/game_play/lv/k", "RED"},
      {"public room turn-lapse report by a seated player", true, Op::kWrite, "u1", room + "/game_play/lps/k", {{"op", "G"}}},
      {"public room turn-lapse report by a seated player", false, Op::kWrite, "u3", room + "/game_play/lps/k", {{"op", "G"}}},
      {"public room match chat by a seated player", true, Op::kWrite, "u1", room + "/game_play/c/k", {{"m", "hi"}, {"c", "RED"}}},
      {"public room match chat by a seated player", false, Op::kWrite, "u3", room + "/game_play/c/k", {{"m", "hi"}}},
      {"public room roll-count reports by a seated player", true, Op::kWrite, "u1", room + "/game_play/ckp1/u1", 1},
      {"public room roll-count reports by a seated player", false, Op::kWrite, "u3", room + "/game_play/ckp1/u3", 1},
      {"public room winner mark: own colour", true, Op::kWrite, "u1", room + "/game_play/win", "RED"},
      {"public room winner mark: own colour", false, Op::kWrite, "u2", room + "/game_play/win", "RED"},
      {"public room seat node: only that seat's user", true, Op::kWrite, "u1", room + "/game_play/R/dRl", {{"1", 4}}},
      {"public room seat node: only that seat's user", false, Op::kWrite, "u2", room + "/game_play/R/dRl", {{"1", 4}}},
      {"public room seat node: only that seat's user", false, Op::kWrite, "u1", room + "/game_play/s_lv", {{"x", "GREEN"}}},
      {"public room seat node: only that seat's user", false, Op::kWrite, "u1", room + "/game_play/e", 1},
      {"public room start flag: true by a seated player", true, Op::kWrite, "u2", "cash_pb/two/10/room/r2/game_started", true},
      {"public room start flag: true by a seated player", false, Op::kWrite, "u1", "cash_pb/two/10/room/r2/game_started", true},
      {"later areas: signed-in writes", false, Op::kWrite, "u1", room + "/dm/0/0", Json::array({6, 6, 6})},
      {"dice integrity reports", true, Op::kWrite, "u1", "pvt/rooms/p1/ufm/x", 1},
      {"dice integrity reports", false, Op::kWrite, "", "pvt/rooms/p1/ufm/x", 1},
      {"own roll-count reports", true, Op::kWrite, "u1", "ckp1/u1/k", 1},
      {"own roll-count reports", false, Op::kWrite, "u1", "ckp1/u2/k", 1},
      {"later areas: signed-in writes", false, Op::kWrite, "u1", "conf/ad_imp/imp", {{"10", 4}, {"50", 1}}},
      {"later areas: signed-in writes", false, Op::kWrite, "u1", "conf/ad_imp/imp", {{"10", 6}, {"50", 1}}},
      {"new spin request in the own queue", true, Op::kWrite, "u1", "cash_users/u1/sp_rq/k1", {{"c", "abc"}, {"h", std::string(64, 'a')}}},
      {"new spin request in the own queue", false, Op::kWrite, "u2", "cash_users/u1/sp_rq/k1", {{"c", "abc"}, {"h", std::string(64, 'a')}}},
      {"new spin request in the own queue", false, Op::kWrite, "u1", "cash_users/u1/sp_rq/k1", {{"c", "abc"}, {"h", std::string(64, 'a')}, {"sc", 900}}},
      {"new spin request in the own queue", false, Op::kWrite, "u1", "cash_users/u1/sp_rq/k1", {{"c", std::string(65, 'x')}, {"h", std::string(64, 'a')}}},
      {"later areas: signed-in writes", true, Op::kWrite, "u1", "attempt/k", {{"u", "u1"}, {"v", 0}}},
      {"later areas: signed-in writes", false, Op::kWrite, "u1", "conf/bet_amt", {{"2p", {1}}}},
      {"later areas: signed-in writes", false, Op::kWrite, "u1", "srv/rooms/r1/st", "w"},
      // lobby chat rooms: offers by their author, admin messages and the rest the server's
      {"chat room offer: a new record by its author", true, Op::kWrite, "u1", "chat/0_100/m/k1",
       {{"timestamp", {{".sv", "timestamp"}}}, {"amount", 10}, {"gameMode", 2}, {"type", 0}, {"uid1", "u1"}}},
      {"chat room offer: a new record by its author", false, Op::kWrite, "u1", "chat/0_100/m/k1",
       {{"timestamp", {{".sv", "timestamp"}}}, {"amount", 10}, {"gameMode", 2}, {"type", 2}, {"uid1", "u1"}}},
      {"chat room offer: a new record by its author", false, Op::kWrite, "u1", "chat/0_100/m/k2",
       {{"timestamp", {{".sv", "timestamp"}}}, {"amount", 10}, {"gameMode", 2}, {"type", 0}, {"uid1", "u2"}}},
      {"later areas: signed-in writes", false, Op::kWrite, "u1", "chat/0_100", nullptr},
      {"read chat rooms", true, Op::kRead, "u1", "chat/0_100/m", {}},
      {"read chat rooms", false, Op::kRead, "", "chat/0_100/m", {}},
      {"later areas: signed-in reads", true, Op::kRead, "u1", "attempt", {}},
  };
}

// Support threads, person-to-person chats and notification copies.
std::vector<Case> ChatCases() {
  // Builds a message that claims to come from `from`, which need not be the uid that sends the
  // request; the cases use that to send under another name. The timestamp is the server's
  // placeholder object and not a number, as a phone would send it.
  auto text = [](const std::string& from, const std::string& to, int type) {
    Json m = {{"timestamp", {{".sv", "timestamp"}}}, {"type", type}, {"uid1", from}, {"customText", "hi"}};
    // Support messages are made with an empty `to`, which leaves uid2 out of the record instead of
    // storing an empty one.
    if (!to.empty()) m["uid2"] = to;
    return m;
  };
  const std::string p2p_write = "person-to-person chat: a new message by one of its two users";
  const std::string p2p_read = "person-to-person chat: read by its two users";
  const std::string cs_write = "support thread: a new message by its user or the support team";
  const std::string cs_read = "support thread: read by its user and the support team";
  // In chat c1 of u1 and u2, sender and receiver must both match: u1 writing to u3 is refused, and
  // so is u1 writing as u2. In support threads the type goes with the writer, 0 for the thread's
  // user and 2 for the team, so u1 sending type 2 is refused. The chat list lies where a user's
  // thread would lie, so "qv3/list/up" has the shape of a message path; the write that a1 may make
  // under u1 is refused there.
  return {
      {p2p_write, true, Op::kWrite, "u1", "p2pc/c1/m/k1", text("u1", "u2", 0)},
      {p2p_write, false, Op::kWrite, "u3", "p2pc/c1/m/k1", text("u3", "u2", 0)},
      {p2p_write, false, Op::kWrite, "u1", "p2pc/c1/m/k1", text("u1", "u3", 0)},
      {p2p_write, false, Op::kWrite, "u1", "p2pc/c1/m/k1", text("u2", "u1", 0)},
      {p2p_read, true, Op::kRead, "u2", "p2pc/c1/m", {}},
      {p2p_read, false, Op::kRead, "u3", "p2pc/c1/m", {}},
      {"later areas: signed-in writes", false, Op::kWrite, "u1", "p2pc/c1/u/u3", true},
      {"later areas: signed-in reads", false, Op::kRead, "u1", "p2pc", {}},
      {cs_write, true, Op::kWrite, "u1", "qv3/u1/k1", text("u1", "", 0)},
      {cs_write, true, Op::kWrite, "a1", "qv3/u1/k1", text("a1", "", 2)},
      {cs_write, false, Op::kWrite, "u1", "qv3/u1/k1", text("u1", "", 2)},
      {cs_write, false, Op::kWrite, "u2", "qv3/u1/k1", text("u2", "", 0)},
      {cs_read, true, Op::kRead, "u1", "qv3/u1", {}},
      {cs_read, true, Op::kRead, "a1", "qv3/u1", {}},
      {cs_read, false, Op::kRead, "u2", "qv3/u1", {}},
      {"support chat list: read by the support team", true, Op::kRead, "a1", "qv3/list/c", {}},
      {"support chat list: read by the support team", false, Op::kRead, "u1", "qv3/list/c", {}},
      {cs_write, false, Op::kWrite, "a1", "qv3/list/up", text("a1", "", 2)},
      {"later areas: signed-in writes", false, Op::kWrite, "u1", "qv3/u1", nullptr},
      {"later areas: signed-in reads", false, Op::kRead, "a1", "qv3", {}},
      {"notification copies: read by their user", true, Op::kRead, "u1", "ntf/u1", {}},
      {"notification copies: read by their user", false, Op::kRead, "u2", "ntf/u1", {}},
      {"later areas: signed-in writes", false, Op::kWrite, "u1", "ntf/u1/k", {{"amount", 1}}},
      {"later areas: signed-in reads", false, Op::kRead, "u1", "ntf", {}},
  };
}

TEST(AccessRules, EachCaseIsDecidedByItsRule) {
  // The loop stores nothing in this tree, so the cases do not depend on their order and a
  // permitted write has no effect on the next case.
  kv::testing::StoredTree tree(TreeWithPrivateRooms());
  auto table = BuildAccessRuleTable();
  for (const auto& c : Cases()) {
    SCOPED_TRACE(c.path + " by '" + c.uid + "'");
    kv::db::AccessRequest req;
    req.op = c.op;
    req.uid = c.uid;
    req.path = c.path;
    // A write is judged by the change, so the old value is taken from the tree at the same path
    // and is null when nothing is stored there. Reads leave both values null.
    if (c.op == Op::kWrite) {
      req.before = tree.Read(c.path);
      req.after = c.after;
    }
    req.query = c.query;
    std::string rule;
    std::string verdict = EvaluateAccess(table, req, tree.View(), &rule);
    // The name is checked as well as the verdict, because a request can get the right answer from
    // the wrong rule: a refusal by the general closing rule would hide a narrower rule whose
    // pattern does not match its path.
    EXPECT_EQ(rule, c.rule);
    // An empty verdict means permitted; otherwise it holds the reason, which is printed when the
    // case fails.
    EXPECT_EQ(verdict.empty(), c.allowed) << verdict;
  }
}

TEST(AccessRules, EveryRuleHasAPermittedAndADeniedCase) {
  // Holds the outcomes seen for each rule name. Two entries mean that the rule has both a
  // permitted and a refused case; the copies made for private rooms count as well.
  std::map<std::string, std::set<bool>> seen;
  for (const auto& c : Cases()) seen[c.rule].insert(c.allowed);
  for (const auto& rule : BuildAccessRuleTable()) {
    if (rule.name == ".") continue;
    // ".info" is open to everyone; its denied side is covered by the closed roots.
    if (rule.name == "read server clock offset") {
      EXPECT_TRUE(seen[rule.name].count(true));
      continue;
    }
    // A rule without any case gets an empty set from this lookup and fails with 0, so a rule added
    // to the table needs a case for each outcome in the lists above.
    EXPECT_EQ(seen[rule.name].size(), 2u) << rule.name;
  }
}

TEST(AccessRules, EveryPatternCompiles) {
  for (const auto& rule : BuildAccessRuleTable()) {
    std::string error;
    // Compiles the pattern's text once more to get the reason when it is malformed; the next check
    // is on the matcher that the table itself carries. The error is read after Compile has run,
    // since the message is put together only when the check has failed.
    EXPECT_TRUE(kv::db::PathPattern::Compile(rule.pattern, &error).Valid()) << rule.name << ": " << error;
    EXPECT_TRUE(rule.matcher.Valid()) << rule.name;
  }
}

TEST(AccessRules, UncoveredPathsAndTheRootAreDenied) {
  auto table = BuildAccessRuleTable();
  // With nothing stored and a user signed in, a refusal here cannot come from existing data or
  // from an absent login; the path itself has to be refused.
  kv::testing::StoredTree empty(Json::object());
  kv::db::AccessRequest req;
  req.uid = "u1";
  for (auto op : {Op::kRead, Op::kWrite}) {
    req.op = op;
    // Besides the root, these are parents whose children are partly open: reading "cash_users"
    // would show all users at once, although u1 may read the own node. The last path differs from
    // the permitted "cash_users/u1/st/s" by one character. No rule name is checked, as it does not
    // matter here which rule refuses.
    for (const char* path : {"", "/", "cash_users", "conf", "srv", "cash_pb/two/10/room/r1/dm", "cash_users/u1/a.b",
                             "cash_users/u1/st/s#"}) {
      req.path = path;
      if (op == Op::kRead && std::string(path) == "cash_pb/two/10/room/r1/dm") continue;  // rooms are readable
      EXPECT_FALSE(EvaluateAccess(table, req, empty.View()).empty()) << path;
    }
  }
}


// ------------------------------------------------------------------ through the store

// Phones that write what the lobby writes, against the rules the server functions install.
class RulesWorld : public testing::ServerWorld {
 protected:
  using Phone = testing::Phone;
  using Handler = kv::db::TransactionHandler;

  // Runs the world until the callback has filled e, which is why e is passed by reference. An
  // Error counts as true when the call failed, so EXPECT_FALSE around the helpers below means that
  // it went through. If no answer comes within the limit of 2, the test fails and kFault is
  // returned, which satisfies neither a check for success nor one for kPermissionDenied.
  kv::db::Error Await(std::optional<kv::db::Error>& e) {
    EXPECT_TRUE(world.RunUntil([&] { return e.has_value(); }, 2));
    return e.value_or(kv::db::Error{kv::db::Error::kFault, "no completion"});
  }
  kv::db::Error Set(Phone& p, const std::string& path, const Json& value) {
    std::optional<kv::db::Error> e;
    p.db.Ref(path).SetValue(value, [&](const kv::db::Error& err) { e = err; });
    return Await(e);
  }
  // The committed flag and the snapshot of the completion are dropped, so the returned error tells
  // whether the rules let the write pass and not what was stored. Tests that care about the
  // outcome read the room afterwards.
  kv::db::Error Txn(Phone& p, const std::string& path, Handler handler) {
    std::optional<kv::db::Error> e;
    p.db.Ref(path).RunTransaction(std::move(handler),
                                  [&](const kv::db::Error& err, bool, const kv::db::DataSnapshot&) { e = err; });
    return Await(e);
  }
  kv::db::Error Get(Phone& p, const std::string& path, Json* value = nullptr) {
    std::optional<kv::db::Error> e;
    p.db.Ref(path).GetValue([&](const kv::db::Error& err, const kv::db::DataSnapshot& s) {
      // The value is handed over on failure as well, so a test can show that a refused read
      // brought no data along.
      if (value) *value = s.Value();
      e = err;
    });
    return Await(e);
  }

  // Entering a private room: the first to enter is the host; a full or started room
  // takes nobody; a seated player is not seated twice.
  static Handler Enter(const std::string& uid) {
    // The uid is captured by value because the handler runs later, when the caller's string may be
    // gone. A room that is null is given back as null, so entering does not create one.
    return [uid](const Json& cur) -> std::optional<Json> {
      if (cur.is_null()) return cur;
      if (cur.value("game_started", false)) return std::nullopt;
      Json n = cur;
      if (n.contains("players")) {
        // Runs before the search for an own record, so a full room turns away its seated players
        // too. In a room of 3 with 2 seated, 2 >= 3 is false and the search below is reached.
        if (n["players"].size() >= n["maxPlayerCount"].get<size_t>()) return std::nullopt;
      } else {
        n["players"] = Json::array();
      }
      // A player already in the list gets the room back unchanged, which makes a second entry
      // harmless.
      for (const auto& p : n["players"])
        if (p["userId"] == uid) return n;
      n["players"].push_back(Rec(uid));
      return n;
    };
  }
  // Leaving: the own record goes; an empty list goes with it.
  static Handler Leave(const std::string& uid) {
    return [uid](const Json& cur) -> std::optional<Json> {
      if (cur.is_null()) return cur;
      Json n = cur, kept = Json::array();
      for (const auto& p : n.value("players", Json::array()))
        if (p["userId"] != uid) kept.push_back(p);
      // Enter looks for the member to tell an empty room from a used one, so the last player takes
      // the list along. From host and third, leaving as third keeps host; leaving as host after
      // that removes the member. Somebody not seated leaves the list as it was.
      if (kept.empty()) {
        n.erase("players");
      } else {
        n["players"] = kept;
      }
      return n;
    };
  }
  // The host's start: two players or more.
  static Handler HostStart() {
    // Checks the number of players but not who is asking, so a guest can run it too. That is on
    // purpose useful below: when the joiner starts the room this way, the refusal has to come from
    // the rules.
    return [](const Json& cur) -> std::optional<Json> {
      if (cur.is_null()) return cur;
      if (cur.value("players", Json::array()).size() < 2) return std::nullopt;
      Json n = cur;
      n["game_started"] = true;
      return n;
    };
  }

  // A waiting private room of `seats` with the host seated, and its code.
  std::string HostRoom(Phone& host, const std::string& rid, int seats, const std::string& code) {
    // The order of the three writes matters. The host must be seated before the code is written,
    // because a code may point only at a room whose first player is the writer; for a room with
    // nobody seated it is refused. Each step waits for its completion before the next one starts.
    std::string path = "pvt/rooms/" + rid;
    EXPECT_FALSE(Set(host, path, NewRoom(rid, seats)));
    EXPECT_FALSE(Txn(host, path, Enter(host.uid)));
    Json record = {{"p", Json::array({host.uid, "joiner"})}, {"gc", 0}, {"a", 10}, {"gm_id", rid}};
    EXPECT_FALSE(Set(host, "pvt/rc/" + code, record));
    return path;
  }
};

TEST_F(RulesWorld, PrivateRoomFlowsPassTheRules) {
  Phone& host = AddPhone("host");
  Phone& joiner = AddPhone("joiner");
  Phone& third = AddPhone("third");
  std::string room = HostRoom(host, "pr1", 3, "QW12ER");
  EXPECT_EQ(Read(room + "/players/0/userId"), "host");
  Json code;
  ASSERT_FALSE(Get(joiner, "pvt/rc/QW12ER", &code));
  EXPECT_EQ(code["gm_id"], "pr1");

  // Counts up from the host alone: the joiner makes 2, the second entry adds nothing, and third
  // makes 3, which fills the room.
  EXPECT_FALSE(Txn(joiner, room, Enter(joiner.uid)));
  EXPECT_FALSE(Txn(joiner, room, Enter(joiner.uid)));  // already seated: nothing changes
  EXPECT_FALSE(Txn(third, room, Enter(third.uid)));
  EXPECT_EQ(Read(room + "/players").size(), 3u);
  EXPECT_FALSE(Txn(third, room, Leave(third.uid)));
  EXPECT_EQ(Read(room + "/players").size(), 2u);

  EXPECT_FALSE(Txn(host, room, HostStart()));
  EXPECT_EQ(Read(room + "/game_started"), true);
  // The host is still the first player after the start, so the right to remove the code outlasts
  // it.
  EXPECT_FALSE(Set(host, "pvt/rc/QW12ER", nullptr));
  EXPECT_TRUE(Read("pvt/rc/QW12ER").is_null());
  // the seats play on in their own nodes
  EXPECT_FALSE(Set(joiner, room + "/game_play/j/GREEN", 1));
  // The joiner sits at position 1 and plays GREEN, although Rec wrote RED into the record; RED
  // belongs to the host's seat.
  EXPECT_EQ(Set(joiner, room + "/game_play/j/RED", 1).code, kv::db::Error::kPermissionDenied);

  // The last player to leave an unstarted room takes the players list with it; whoever
  // enters next is its host.
  std::string other = HostRoom(host, "pr2", 2, "AS34DF");
  EXPECT_FALSE(Txn(host, other, Leave(host.uid)));
  EXPECT_TRUE(Read(other + "/players").is_null());
  EXPECT_FALSE(Txn(third, other, Enter(third.uid)));
  EXPECT_EQ(Read(other + "/players/0/userId"), "third");
  // the code goes with the room: its new host has it, the old one no more
  EXPECT_EQ(Set(host, "pvt/rc/AS34DF", nullptr).code, kv::db::Error::kPermissionDenied);
  // The code's own list still names the old host and the joiner, and not third. The right to
  // delete it therefore comes from the first seat of the room at this moment and not from the
  // names in the code.
  EXPECT_FALSE(Set(third, "pvt/rc/AS34DF", nullptr));
  EXPECT_TRUE(Read("pvt/rc/AS34DF").is_null());
}

TEST_F(RulesWorld, AnotherUsersPrivateRoomAndCodeCannotBeRewritten) {
  Phone& host = AddPhone("host");
  Phone& joiner = AddPhone("joiner");
  Phone& outsider = AddPhone("outsider");
  std::string room = HostRoom(host, "pr1", 2, "QW12ER");
  // Fills the second and last seat, so that the later attempt to join meets a full room and the
  // guest's start has the two players it needs.
  ASSERT_FALSE(Txn(joiner, room, Enter(joiner.uid)));
  HostRoom(outsider, "mine", 2, "ZX56CV");  // the outsider hosts a room of its own
  // Taken after all the preparation and over the whole of pvt, so that a change to any room or
  // code shows, including the outsider's own.
  const Json before = Read("pvt");

  auto takeover = [](const Json& cur) -> std::optional<Json> {
    Json n = cur;
    n["players"] = Json::array({Rec("outsider")});
    return n;
  };
  // Appends without the checks of Enter, which would give up on a full room before anything was
  // sent. The write has to reach the rules for their refusal to be tested.
  auto squeeze_in = [](const Json& cur) -> std::optional<Json> {  // past the full-room check
    Json n = cur;
    n["players"].push_back(Rec("outsider"));
    return n;
  };
  // Keeps just the record at position 1. If it went through, the joiner would move up to the first
  // seat and become host.
  auto host_gone = [](const Json& cur) -> std::optional<Json> {
    Json n = cur;
    n["players"] = Json::array({cur["players"][1]});
    return n;
  };
  // The write is kept as a function so that it runs inside the loop, under the trace with its
  // name, and not while the list is being built.
  struct Attempt {
    const char* what;
    std::function<kv::db::Error()> write;
  };
  // A record the outsider could store under a free code, since it points at a room of its own.
  // When it is refused for QW12ER, the reason is the owner of that code and not the content.
  Json code_to_own = {{"p", Json::array({"outsider"})}, {"gc", 0}, {"a", 10}, {"gm_id", "mine"}};
  const std::vector<Attempt> attempts = {
      {"rewrite the players", [&] { return Set(outsider, room + "/players", Json::array({Rec("outsider")})); }},
      {"rewrite the room",
       [&] { return Set(outsider, room, With(NewRoom("pr1", 2), "players", Json::array({Rec("outsider")}))); }},
      {"delete the room", [&] { return Set(outsider, room, nullptr); }},
      {"take over the seats", [&] { return Txn(outsider, room, takeover); }},
      {"join a full room", [&] { return Txn(outsider, room, squeeze_in); }},
      {"drop the host", [&] { return Txn(outsider, room, host_gone); }},
      {"write a seat record", [&] { return Set(outsider, room + "/players/1/userId", "outsider"); }},
      {"start as a guest", [&] { return Set(joiner, room + "/game_started", true); }},
      {"start as a guest by transaction", [&] { return Txn(joiner, room, HostStart()); }},
      {"re-point the code", [&] { return Set(outsider, "pvt/rc/QW12ER", code_to_own); }},
      {"re-point the room of the code", [&] { return Set(outsider, "pvt/rc/QW12ER/gm_id", "mine"); }},
      {"delete the code", [&] { return Set(outsider, "pvt/rc/QW12ER", nullptr); }},
      {"code to a room of another host",
       [&] { return Set(outsider, "pvt/rc/PO98IU", With(code_to_own, "gm_id", "pr1")); }},
      {"delete every room", [&] { return Set(outsider, "pvt/rooms", nullptr); }},
  };
  for (const auto& a : attempts) {
    SCOPED_TRACE(a.what);
    EXPECT_EQ(a.write().code, kv::db::Error::kPermissionDenied);
    // Compared after each attempt and not once at the end, so a refused write that still left a
    // trace is pinned to the attempt that made it.
    EXPECT_EQ(Read("pvt"), before);
  }
}

TEST_F(RulesWorld, ReferralBalancesAreReadNotWrittenByPhones) {
  auto admin = kv::db::ConnectAdmin(world, *store);
  admin.Ref("ref_tbl/9876543210").SetValue({{"w_b", 40}, {"t", 90}});
  // The admin's write has no completion to wait for, so the world is run for a moment to let it
  // arrive before a phone reads.
  world.RunFor(0.1);
  Phone& p = AddPhone("u1");
  for (const char* member : {"w_b", "t"}) {
    SCOPED_TRACE(member);
    std::string path = std::string("ref_tbl/9876543210/") + member;
    Json value;
    EXPECT_FALSE(Get(p, path, &value));
    EXPECT_EQ(value, Read(path));
    EXPECT_EQ(Set(p, path, 100000).code, kv::db::Error::kPermissionDenied);
  }
  EXPECT_EQ(Set(p, "ref_tbl/9876543210", nullptr).code, kv::db::Error::kPermissionDenied);
  EXPECT_EQ(Set(p, "ref_tbl/0123456789", {{"w_b", 500}, {"t", 500}}).code, kv::db::Error::kPermissionDenied);
  // The whole table is compared, which shows both that the stored balances kept their values and
  // that no entry for the second code was created.
  EXPECT_EQ(Read("ref_tbl"), (Json{{"9876543210", {{"w_b", 40}, {"t", 90}}}}));
}

TEST_F(RulesWorld, TheCheckoutKeyIdReachesThePhoneAndNothingElseOfItsRecord) {
  auto admin = kv::db::ConnectAdmin(world, *store);
  admin.Ref("conf/p_c").SetValue({{"r_k", "key_live_1"}, {"r_p", "do-not-ship"}});
  world.RunFor(0.1);
  Phone& p = AddPhone("u1");
  Node& n = p.app->engine().CreateNode("wallet");
  // The phone's own controller fetches the key here instead of a read made by the test, so this
  // also shows that the client asks for the one path that is open to it and not for the record as
  // a whole.
  auto& api = p.app->engine().AddController<kv::http::APIController>(n);
  ASSERT_TRUE(world.RunUntil([&] { return api.credentialsLoaded(); }, 5));
  EXPECT_EQ(api.rzp_API_KEY, "key_live_1");
  for (const char* path : {"conf/p_c", "conf/p_c/r_p"}) {
    // Declared inside the loop so that it starts as null for each path; the check below then shows
    // that the refused read delivered nothing.
    Json value;
    EXPECT_EQ(Get(p, path, &value).code, kv::db::Error::kPermissionDenied) << path;
    EXPECT_TRUE(value.is_null()) << path;
  }
}

}  // namespace
}  // namespace kv::server
