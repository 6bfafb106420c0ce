/*
 * Decides whether a client's read or write of a database path goes through. BuildAccessRuleTable
 * lists rules, each with an operation, a path pattern and a check; EvaluateAccess walks them in
 * order and the first one that fits the request gives the verdict, so narrow patterns must stand
 * before wide ones. A check returns an empty text to allow and a reason to refuse. Checks judge
 * the value before and after the write, and look up other nodes, such as a room's players, through
 * the RuleContext. MakeAccessRules wraps the finished table as the callback handed to the
 * database.
 */
#include "server/access_rules.h"

#include <optional>
#include <set>

#include "match/core/ludo_arrays.h"
#include "match/core/ludo_types.h"
#include "platform/db/tree.h"
#include "platform/schema.h"
#include "server/chat_access_rules.h"
#include "server/util.h"

namespace kv::server {

namespace {

using Op = kv::db::AccessRequest::Op;
namespace schema = kv::schema;
using schema::Path;

std::set<std::string> Names(std::initializer_list<std::string_view> names) {
  std::set<std::string> out;
  for (std::string_view n : names) out.emplace(n);
  return out;
}

// Fills ctx for the rule's check: params gets the segments caught by the {name} parts, and rest
// gets what lies below the pattern. A subtree pattern of depth 2 against a path of 5 segments
// leaves 3 in rest; an exact match leaves none.
bool Match(const AccessRule& rule, const std::vector<std::string>& path, RuleContext& ctx) {
  bool hit = rule.subtree ? rule.matcher.MatchesAtOrBelow(path, &ctx.params) : rule.matcher.Matches(path, &ctx.params);
  if (!hit) return false;
  ctx.rest.assign(path.begin() + static_cast<long>(rule.matcher.Depth()), path.end());
  return true;
}

const std::string& Uid(const RuleContext& c) { return c.req.uid; }
// A name the pattern does not have gives an empty text, so a misspelt name in a check compares as
// empty instead of failing loudly.
std::string P(const RuleContext& c, const std::string& name) {
  auto it = c.params.find(name);
  return it == c.params.end() ? "" : it->second;
}

std::string Authed(const RuleContext& c) { return Uid(c).empty() ? "not signed in" : ""; }
// Needs a pattern with a {uid} segment. The sign-in test comes first, since an empty caller id
// would otherwise equal an empty parameter.
std::string Own(const RuleContext& c) {
  if (Uid(c).empty()) return "not signed in";
  return P(c, "uid") == Uid(c) ? "" : "not the caller's own user node";
}

// Seat position of a seat code or colour text; -1 when it is neither.
int SeatIndex(const std::string& s) {
  // Accepts both spellings of a seat, the short code and the colour text. Checks that want just
  // one of them test the length as well.
  for (ludo::Colour c : ludo::kSeatColours)
    if (s == ludo::SeatCode(c) || s == ludo::ColourText(c)) return ludo::Index(c);
  return -1;
}

// The colour text of seat position i ("RED" ... "BLUE").
Json ColourOfSeat(int i) { return Json(std::string(ludo::ColourText(ludo::ColourAt(i)))); }

// The user id seated at position i of a room's players (array or object form).
std::string PlayerAt(const Json& players, int i) {
  if (i < 0) return "";
  // The list may be shorter than the seat count, so a position past its end counts as an empty
  // seat, the same answer as a record without a user id.
  if (players.is_array()) {
    if (static_cast<size_t>(i) >= players.size()) return "";
    return StringMember(players[static_cast<size_t>(i)], schema::player::kUserId).value_or("");
  }
  return StringMember(Member(players, std::to_string(i)), schema::player::kUserId).value_or("");
}

// Seat position of the caller in the room, or -1.
int CallerSeat(const RuleContext& c, const std::string& room_path) {
  // An empty seat yields an empty user id, so without this test a caller who is not signed in
  // would be taken for the player of the first free seat.
  if (Uid(c).empty()) return -1;
  // Seating is looked up in the room's players node, not taken from the written value, so a write
  // cannot name its own author as seated.
  Json players = c.Read(schema::Join(room_path, schema::room::kPlayers));
  for (int i = 0; i < 4; ++i)
    if (PlayerAt(players, i) == Uid(c)) return i;
  return -1;
}

// Accepts a whole number, or an object with a .sv member, the form that asks the database to fill
// in its own value.
bool IsTimestamp(const Json& v) { return AsInt(v).has_value() || (v.is_object() && v.contains(".sv")); }

std::set<std::string> Queues() {
  namespace q = schema::queue;
  // These are the same seven queues as the keys of kAllowed in RequestMembersOk. A queue added to
  // one must be added to the other, or its requests are refused.
  return Names({q::kStake, q::kTableEntry, q::kConvert, q::kDeposit, q::kWithdraw, q::kWin, q::kRefund});
}

// Request members a client may write per queue (answers are the server's).
bool RequestMembersOk(const std::string& queue, const Json& rec, std::string& why) {
  namespace q = schema::queue;
  namespace r = schema::req;
  // Built once and then shared by later calls. The sets are limits, not required lists: a record
  // with fewer of the members still passes here.
  static const std::map<std::string, std::set<std::string>, std::less<>> kAllowed = {
      {std::string(q::kStake), Names({r::kAmount, r::kVersion, r::kTxn})},
      {std::string(q::kTableEntry), Names({r::kTxn, r::kPlayer, r::kGame, r::kType})},
      {std::string(q::kConvert), Names({r::kAmount, r::kMarker, r::kFromReferral})},
      {std::string(q::kDeposit), Names({r::kAmount, r::kVersion})},
      {std::string(q::kWithdraw), Names({r::kAmount, r::kFundAccount, r::kMarker, r::kFromReferral})},
      {std::string(q::kWin), Names({r::kAmount, r::kGame, r::kMarker})},
      {std::string(q::kRefund), Names({r::kTxn, r::kMarker})},
  };
  // On refusal the result is false and why holds the reason; on success why is left as it was.
  auto it = kAllowed.find(queue);
  if (it == kAllowed.end()) {
    why = "unknown queue";
    return false;
  }
  if (!rec.is_object()) {
    why = "a request record is an object";
    return false;
  }
  for (auto m = rec.begin(); m != rec.end(); ++m) {
    if (!it->second.count(m.key())) {
      why = "member " + m.key() + " is not a request member of " + queue;
      return false;
    }
  }
  return true;
}

// Limits an object to the given member names with numeric values. An empty object passes, while
// null does not, so a rule built on this cannot be used to delete the node.
std::string WriteNumberObject(const Json& v, const std::set<std::string>& members) {
  if (!v.is_object()) return "not an object";
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (!members.count(it.key())) return "member " + it.key() + " not allowed";
    if (!it.value().is_number()) return "member " + it.key() + " is not a number";
  }
  return "";
}

// Roots with rules of their own. The catch-all rules at the end of the table refuse them, so a
// path below one of these that no earlier rule matched stays closed. A new root with its own rules
// belongs here, or its unmatched paths open to signed-in users.
std::set<std::string> ServerRoots() {
  return Names({schema::kUsers, schema::kTransactions, schema::kPublicPools, schema::kConf, schema::kServerState,
                schema::kWaitTime, schema::kTurnTime, schema::kShowWait, schema::kPrivate, schema::kServerInfo,
                schema::kRollChecks, schema::kReferrals, schema::kChatRooms,
                schema::kSupportThreads, schema::kPeerChatNodes, schema::kNotifications});
}

// Room rules for one room-node prefix ("cash_pb/{pool}/{fee}/room/{rid}" or "pvt/rooms/{rid}").
// any_seat_starts: any seated player may set the start flag (public rooms; a private room
// has the host's start of its own).
void AddRoomRules(std::vector<AccessRule>& t, const std::string& room, const std::string& tag, bool any_seat_starts) {
  // Every rule below starts with the room pattern: the room is the path's first segments.
  const size_t room_depth = kv::db::PathPattern::Compile(room).Depth();
  // Rebuilds the concrete room path from the request, so the same checks serve rooms at different
  // depths. For pvt/rooms/{rid} the first 3 segments are the room, for a public pool room the
  // first 5.
  auto room_path = [room_depth](const RuleContext& c) { return kv::db::tree::Join(c.path, 0, room_depth); };
  namespace play = schema::play;
  const std::string game_play = Path({room, schema::room::kPlay});
  t.push_back({tag + " presence mark: 1 by that seat", Op::kWrite, Path({game_play, play::kJoined, "{colour}"}), false,
               [room_path](const RuleContext& c) -> std::string {
                 int seat = SeatIndex(P(c, "colour"));
                 // SeatIndex also knows the one-letter seat codes, so the length test leaves just
                 // the colour texts, the shortest being RED with three letters.
                 if (seat < 0 || P(c, "colour").size() < 3) return "not a seat colour";
                 // Position and colour must agree: a caller at position 0 may write just the mark
                 // of the colour whose index is 0.
                 if (CallerSeat(c, room_path(c)) != seat) return "not the caller's seat";
                 return AsInt(c.req.after) == 1 ? "" : "presence mark must be 1";
               }});
  // The key is free but the value is fixed: it must be the colour text of the caller's own
  // position, and an existing announcement cannot be replaced or deleted, because before must be
  // null.
  t.push_back({tag + " leave announcement: own colour", Op::kWrite, Path({game_play, play::kLeaves, "{key}"}), false,
               [room_path](const RuleContext& c) -> std::string {
                 int seat = CallerSeat(c, room_path(c));
                 if (seat < 0) return "caller is not seated in this room";
                 if (!c.req.before.is_null()) return "leave announcements are new records";
                 return c.req.after == ColourOfSeat(seat) ? "" : "a seat announces only its own leave";
               }});
  t.push_back({tag + " turn-lapse report by a seated player", Op::kWrite, Path({game_play, play::kLapses, "{key}"}),
               false, [room_path](const RuleContext& c) -> std::string {
                 if (CallerSeat(c, room_path(c)) < 0) return "caller is not seated in this room";
                 if (!c.req.before.is_null()) return "lapse reports are new records";
                 // Testing for exactly one member, and then for the text member, shuts out extra
                 // data beside the report text.
                 if (!c.req.after.is_object() || c.req.after.size() != 1 ||
                     !StringMember(c.req.after, play::kLapseReport))
                   return "a lapse report holds only the text member op";
                 return "";
               }});
  // Covers the whole subtree, so a message can be written as one record or member by member. The
  // caller needs a seat, but the content is not examined here.
  t.push_back({tag + " match chat by a seated player", Op::kWrite, Path({game_play, play::kChat, "{key}"}), true,
               [room_path](const RuleContext& c) -> std::string {
                 return CallerSeat(c, room_path(c)) < 0 ? "caller is not seated in this room" : "";
               }});
  t.push_back({tag + " roll-count reports by a seated player", Op::kWrite, Path({game_play, play::kRollCheck}), true,
               [room_path](const RuleContext& c) -> std::string {
                 return CallerSeat(c, room_path(c)) < 0 ? "caller is not seated in this room" : "";
               }});
  // A deletion fails too, because null is not equal to the caller's colour text.
  t.push_back({tag + " winner mark: own colour", Op::kWrite, Path({game_play, play::kWinner}), false,
               [room_path](const RuleContext& c) -> std::string {
                 int seat = CallerSeat(c, room_path(c));
                 if (seat < 0) return "caller is not seated in this room";
                 return c.req.after == ColourOfSeat(seat) ? "" : "a seat marks only its own colour as winner";
               }});
  // Its {seat} segment matches any child of the play node, so it must follow the named children
  // above. Put earlier, it would catch their paths and refuse them as not being a seat.
  t.push_back({tag + " seat node: only that seat's user", Op::kWrite, Path({game_play, "{seat}"}), true,
               [room_path](const RuleContext& c) -> std::string {
                 const std::string& s = P(c, "seat");
                 // Just one-letter codes count as seat nodes here. A longer name, even a colour
                 // text, gives -1 and is left to the server functions.
                 int seat = s.size() == 1 ? SeatIndex(s) : -1;
                 if (seat < 0) return "written by the server functions only";
                 return CallerSeat(c, room_path(c)) == seat ? "" : "not the caller's seat";
               }});
  // For private rooms this return matters for order: their host-only start rule is added later,
  // and a start rule added here would match first and let any seated player start the room.
  if (!any_seat_starts) return;
  t.push_back({tag + " start flag: true by a seated player", Op::kWrite, Path({room, schema::room::kStarted}), false,
               [room_path](const RuleContext& c) -> std::string {
                 if (CallerSeat(c, room_path(c)) < 0) return "caller is not seated in this room";
                 // The flag can be set but not cleared: false and null both differ from true.
                 return c.req.after == Json(true) ? "" : "the start flag is only set to true";
               }});
}

// ---- private rooms: the host creates the room, a joiner takes a free seat by
// transaction, a seat leaves before the start, the host starts; a room code points at
// its creator's own room.

// The host of a room (the first seated player's user id), "" when nobody is seated.
std::string HostOf(const Json& room) { return PlayerAt(Member(room, std::string(kv::schema::room::kPlayers)), 0); }

// The players of a room as a list; nullopt when the member is neither absent nor a list.
std::optional<Json> PlayerList(const Json& room) {
  const Json& p = Member(room, std::string(kv::schema::room::kPlayers));
  // An absent member reads as an empty list, so a room without players and one with an empty list
  // are treated alike. Unlike PlayerAt, the object form is not accepted.
  if (p.is_null()) return Json::array();
  if (!p.is_array()) return std::nullopt;
  return p;
}

// Checks a room that did not exist before. The seat count is 2 to 4, the start flag must be
// present as false, and the room may be empty or hold the caller alone. createdAt may be left out.
std::string NewPrivateRoom(const RuleContext& c, const Json& a) {
  namespace room = kv::schema::room;
  const std::string id(room::kId), seats_key(room::kSeats), play(room::kPlay), started(room::kStarted),
      players_key(room::kPlayers), created(room::kCreatedAt);
  if (StringMember(a, id).value_or("") != P(c, "rid")) return "gameRoomId must be the room key";
  auto seats = IntMember(a, seats_key);
  if (!seats || *seats < 2 || *seats > 4) return "maxPlayerCount is 2 to 4";
  if (AsInt(Member(a, play)) != 0 || Member(a, started) != Json(false))
    return "a new room has game_play 0 and game_started false";
  if (a.contains(created) && !IsTimestamp(Member(a, created))) return "createdAt is the server time";
  auto players = PlayerList(a);
  if (!players || players->size() > 1) return "a new room holds at most its host";
  if (players->size() == 1 && StringMember((*players)[0], schema::player::kUserId).value_or("") != Uid(c))
    return "a room is created with its host's own record only";
  // The list of names is closed: a new room cannot arrive with records such as scores or results
  // already in it.
  for (auto it = a.begin(); it != a.end(); ++it) {
    const std::string& k = it.key();
    if (k != id && k != seats_key && k != play && k != started && k != players_key && k != created)
      return "member " + k + " not allowed in a new room";
  }
  return "";
}

// The whole room node: created, one own seat taken or given up, or started by the host.
std::string PrivateRoomWrite(const RuleContext& c) {
  namespace room = kv::schema::room;
  if (auto a = Authed(c); !a.empty()) return a;
  const Json& b = c.req.before;
  const Json& a = c.req.after;
  // Writing back the same value passes before any state test, so a transaction that ends up
  // changing nothing is not refused, even on a started room.
  if (a == b) return "";
  if (!a.is_object()) return "a room is not removed by the app";
  if (b.is_null()) return NewPrivateRoom(c, a);
  const std::string started = std::string(room::kStarted), players = std::string(room::kPlayers),
                    created = std::string(room::kCreatedAt);
  if (Member(b, started) == Json(true)) return "a started room is not changed as a whole";
  // Reads both lists in one form, so an absent list on one side compares as empty with the other.
  auto bp = PlayerList(b), ap = PlayerList(a);
  if (!bp || !ap) return "players is a list of player records";
  Json b2 = b, a2 = a;
  // Takes the three changeable members out of copies of both sides and compares the rest. Any
  // other member that was added, dropped or altered then shows up as a difference, without naming
  // it.
  for (const auto& m : {players, created, started}) {
    b2.erase(m);
    a2.erase(m);
  }
  if (a2 != b2) return "only players, createdAt and the start flag change";
  // Once present, createdAt must stay equal, and dropping it is refused. While absent it may stay
  // absent or arrive as a timestamp.
  bool created_kept = b.contains(created) ? Member(a, created) == Member(b, created)
                                          : !a.contains(created) || IsTimestamp(Member(a, created));
  if (!created_kept) return "createdAt is set once, to the server time";

  if (Member(a, started) != Member(b, started)) {
    // The host's start: nothing else changes.
    if (Member(a, started) != Json(true)) return "the start flag is only set to true";
    // Start and seating are separate writes: a start that also adds a player or a first createdAt
    // is refused, so the two-player test below counts players who were already seated.
    if (*ap != *bp || a.contains(created) != b.contains(created)) return "a start changes only the start flag";
    // The host is read from the room as it was before the write.
    if (HostOf(b) != Uid(c)) return "only the host starts the room";
    return bp->size() >= 2 ? "" : "a room starts with two players or more";
  }

  // Tells whether the caller's id appears anywhere in the list; a record without a user id does
  // not match, since the caller is signed in here.
  auto seated = [&c](const Json& list) {
    for (const auto& rec : list)
      if (StringMember(rec, schema::player::kUserId).value_or("") == Uid(c)) return true;
    return false;
  };
  // The same number of players leaves just createdAt as a possible change, so the list must be
  // identical. This also refuses swapping one player for another in a single write.
  if (ap->size() == bp->size()) return *ap == *bp ? "" : "seated players are not changed";
  if (ap->size() == bp->size() + 1) {
    // A joiner's seat, appended to the others.
    if (b.contains(std::string(kv::schema::table::kTerms))) return "a table's seats are taken through the entry request";
    // The old list must be the exact beginning of the new one: [A, B] may become [A, B, C], but
    // not [A, C, B] or [C, A, B]. Positions therefore keep their colours and the host stays first.
    for (size_t i = 0; i < bp->size(); ++i)
      if ((*ap)[i] != (*bp)[i]) return "seated players are not changed";
    if (StringMember(ap->back(), schema::player::kUserId).value_or("") != Uid(c)) return "a player seats only itself";
    if (seated(*bp)) return "the player is already seated";
    auto max = IntMember(b, std::string(room::kSeats));
    if (!max) return "the room has no seat count";
    // ap already includes the joiner. With 2 seats, going from one player to two passes, while a
    // third gives 3 > 2 and is refused.
    return static_cast<int64_t>(ap->size()) <= *max ? "" : "the room is full";
  }
  if (ap->size() + 1 == bp->size()) {
    // A seat given up: the caller's own record leaves, the others keep their order.
    size_t gone = 0;
    while (gone < ap->size() && (*ap)[gone] == (*bp)[gone]) ++gone;
    // gone is where the lists first differ; from there each new record must equal the old one a
    // place further on. For [A, B, C] to [A, C], gone is 1 and C is compared with old position 2.
    // When the last player leaves, gone equals the new size and the loop does nothing.
    for (size_t i = gone; i < ap->size(); ++i)
      if ((*ap)[i] != (*bp)[i + 1]) return "seated players are not changed";
    // gone cannot run past the old list, which is one longer than the new one, so this reads the
    // record that was removed.
    return StringMember((*bp)[gone], schema::player::kUserId).value_or("") == Uid(c)
               ? ""
               : "a player gives up only its own seat";
  }
  return "one seat at a time";
}

// A room-code record: created, replaced or deleted only by the host of the room it
// points at (a code whose room has no host any more is free).
std::string RoomCodeWrite(const RuleContext& c) {
  namespace code = kv::schema::room_code;
  if (auto a = Authed(c); !a.empty()) return a;
  if (P(c, "code").size() != code::kLength) return "a room code has six characters";
  // Finds who hosts the room named by a code record. A missing or unusable room id, or a room with
  // nobody seated, gives an empty id. SafeKey is tested first because the id becomes part of a
  // path.
  auto host_of_code = [&c](const Json& rec) -> std::string {
    auto rid = StringMember(rec, std::string(code::kRoom));
    if (!rid || !SafeKey(*rid)) return "";
    return HostOf(c.Read(kv::schema::PrivateRoomPath(*rid)));
  };
  const Json& b = c.req.before;
  const Json& a = c.req.after;
  if (!b.is_null()) {
    std::string owner = host_of_code(b);
    // An empty owner lets any signed-in user take over or delete the code, which frees codes whose
    // room has lost its players.
    if (!owner.empty() && owner != Uid(c)) return "the code belongs to another host's room";
  }
  // Deletion is settled at this point: the owner test above has passed, and the field checks below
  // apply to a record that stays.
  if (a.is_null()) return "";
  if (!a.is_object()) return "a room code is a record";
  const std::string players(code::kPlayers), game_key(code::kGame), stake_key(code::kStake), room(code::kRoom),
      tokens(code::kTokensToWin);
  for (auto it = a.begin(); it != a.end(); ++it) {
    const std::string& k = it.key();
    if (k != players && k != game_key && k != stake_key && k != room && k != tokens)
      return "member " + k + " not allowed in a room code";
  }
  // An empty list is not stored: a code that lists nobody has no p.
  const Json& p = Member(a, players);
  if (!p.is_null() && !p.is_array()) return "p is a list of user ids";
  for (const auto& id : p)
    if (!id.is_string() || !SafeKey(id.get<std::string>())) return "p is a list of user ids";
  auto game = IntMember(a, game_key);
  if (!game || (*game != 0 && *game != 1)) return "gc is 0 (Ludo) or 1 (Flappy)";
  auto stake = IntMember(a, stake_key);
  if (!stake || *stake < 0) return "a is a stake of 0 or more";
  // The token count is optional, but when present it must be 1 to 4. The game and the stake above
  // have to be present.
  if (a.contains(tokens)) {
    auto g = IntMember(a, tokens);
    if (!g || *g < 1 || *g > 4) return "g is 1 to 4 tokens";
  }
  // The host is looked up in the stored room, so the room must exist with the caller at its first
  // position before the code can be written. The caller's id is not empty here, so a room without
  // a host cannot match it.
  if (host_of_code(a) != Uid(c)) return "a code points only at a room the caller hosts";
  return "";
}

void AddPrivateRoomRules(std::vector<AccessRule>& t) {
  namespace room = kv::schema::room;
  namespace flappy = kv::schema::flappy;
  const std::string node = std::string(kv::schema::kPrivateRooms) + "/{rid}";
  auto room_of = [](const RuleContext& c) { return kv::schema::PrivateRoomPath(P(c, "rid")); };
  // This pattern matches the room node itself and nothing below it. Writes to single children go
  // through the rules that follow or those from AddRoomRules.
  t.push_back({"private room: created by its host, one own seat taken or given up, started by the host", Op::kWrite,
               node, false, PrivateRoomWrite});
  t.push_back({"private room start flag: true by the host with two seated", Op::kWrite,
               node + "/" + std::string(room::kStarted), false, [room_of](const RuleContext& c) -> std::string {
                 // Sign-in is tested first, because an unseated room has an empty host, which
                 // would equal the empty id of a caller who is not signed in.
                 if (auto a = Authed(c); !a.empty()) return a;
                 Json r = c.Read(room_of(c));
                 if (HostOf(r) != Uid(c)) return "only the host starts the room";
                 auto players = PlayerList(r);
                 // Counts the same minimum as a start written through the whole room node, so both
                 // ways of starting need two players.
                 if (!players || players->size() < 2) return "a room starts with two players or more";
                 return c.req.after == Json(true) ? "" : "the start flag is only set to true";
               }});
  // A Flappy table's records sit beside its players in the room node.
  t.push_back({"private room Flappy presence mark: 1 by that player", Op::kWrite,
               node + "/" + std::string(flappy::kJoined) + "/{uid}", false,
               [room_of](const RuleContext& c) -> std::string {
                 // Two conditions are needed: the node is keyed by the caller's own id, and that
                 // caller sits in this room. The first alone would let outsiders leave marks.
                 if (auto o = Own(c); !o.empty()) return o;
                 if (CallerSeat(c, room_of(c)) < 0) return "caller is not seated in this room";
                 return AsInt(c.req.after) == 1 ? "" : "presence mark must be 1";
               }});
  t.push_back({"private room Flappy score: only the own position", Op::kWrite,
               node + "/" + std::string(flappy::kScores) + "/{index}", true,
               [room_of](const RuleContext& c) -> std::string {
                 int seat = CallerSeat(c, room_of(c));
                 if (seat < 0) return "caller is not seated in this room";
                 // Compared as text, so position 2 answers to the key 2 and not to 02. The rule
                 // covers the subtree, so members below the own position are writable too.
                 return P(c, "index") == std::to_string(seat) ? "" : "not the caller's position";
               }});
  t.push_back({"private room Flappy final score report: own whole number", Op::kWrite,
               node + "/" + std::string(flappy::kReports) + "/{uid}", false,
               [room_of](const RuleContext& c) -> std::string {
                 // Keyed by user id, unlike the running scores above, which are keyed by position
                 // in the players list.
                 if (auto o = Own(c); !o.empty()) return o;
                 if (CallerSeat(c, room_of(c)) < 0) return "caller is not seated in this room";
                 return AsInt(c.req.after) ? "" : "a score report is a whole number";
               }});
  // One flag for the whole table: any seated player may set it to 1, and no other value or
  // deletion passes.
  t.push_back({"private room Flappy forced result: 1 by a seated player", Op::kWrite,
               node + "/" + std::string(flappy::kForce), false, [room_of](const RuleContext& c) -> std::string {
                 if (CallerSeat(c, room_of(c)) < 0) return "caller is not seated in this room";
                 return AsInt(c.req.after) == 1 ? "" : "the forced-result flag is 1";
               }});
  t.push_back({"room code: points at the writer's own room", Op::kWrite,
               std::string(kv::schema::kRoomCodes) + "/{code}", false, RoomCodeWrite});
}

// ---- lobby chat rooms: a user posts its own offers, once; admin messages are the server's.
std::string ChatOfferWrite(const RuleContext& c) {
  namespace chat = kv::schema::chat;
  if (auto a = Authed(c); !a.empty()) return a;
  // Covers edits and deletions alike: once a record exists, no write by an app passes this test.
  if (!c.req.before.is_null()) return "a chat message is written once, by its author";
  const Json& m = c.req.after;
  if (!m.is_object()) return "a chat message is a record";
  // A closed list of members, built once. It keeps an offer from carrying fields that a reader of
  // the chat would not expect.
  static const std::set<std::string> kMembers = {std::string(chat::kTimestamp), std::string(chat::kAmount),
                                                 std::string(chat::kGameMode),  std::string(chat::kType),
                                                 std::string(chat::kUid1),      std::string(chat::kUserName),
                                                 std::string(chat::kMobile)};
  for (auto it = m.begin(); it != m.end(); ++it) {
    if (!kMembers.count(it.key())) return "member " + it.key() + " not allowed in a table offer";
    // Size is counted in bytes, so a text in a script beyond ASCII reaches the limit of 64 with
    // fewer characters.
    if (it.value().is_string() && it.value().get<std::string>().size() > 64) return "member " + it.key() + " is too long";
  }
  if (StringMember(m, std::string(chat::kUid1)).value_or("") != Uid(c)) return "an offer is written by its author only";
  // The type may be left out; when present it must be the user-text type, which keeps the other
  // types for the server.
  if (m.contains(std::string(chat::kType)) && AsInt(Member(m, std::string(chat::kType))) != chat::kUserText)
    return "admin messages are written by the server functions only";
  if (!IsTimestamp(Member(m, std::string(chat::kTimestamp)))) return "timestamp is the server time";
  // A missing or non-integer amount fails in the same test as 0 or a negative one.
  auto amount = IntMember(m, std::string(chat::kAmount));
  if (!amount || *amount <= 0) return "amount is a stake above 0";
  auto mode = IntMember(m, std::string(chat::kGameMode));
  if (!mode || *mode < 1 || *mode > 4) return "gameMode is 1 to 4 tokens";
  return "";
}

void AddChatRoomRules(std::vector<AccessRule>& t) {
  const std::string room = std::string(kv::schema::kChatRooms) + "/{room}";
  t.push_back({"chat room offer: a new record by its author", Op::kWrite,
               room + "/" + std::string(kv::schema::chat::kMessages) + "/{key}", false, ChatOfferWrite});
  // The pattern is the root of all chat rooms and covers its subtree, so a signed-in user may read
  // the whole list as well as one room.
  t.push_back({"read chat rooms", Op::kRead, std::string(kv::schema::kChatRooms), true, Authed});
}

}  // namespace

// The matcher is compiled from this->pattern, since the parameter of the same name has been moved
// from by then. This relies on the class declaring pattern before matcher, because members are
// initialised in declaration order.
AccessRule::AccessRule(std::string name, kv::db::AccessRequest::Op op, std::string pattern, bool subtree, Check check)
    : name(std::move(name)),
      op(op),
      pattern(std::move(pattern)),
      subtree(subtree),
      check(std::move(check)),
      matcher(kv::db::PathPattern::Compile(this->pattern)) {}

// The order of the push_back calls is part of the logic, as the first match decides. Fixed names
// come before patterns with a {name} segment at the same depth, and the two {root} rules come
// last.
std::vector<AccessRule> BuildAccessRuleTable() {
  using namespace kv::schema;
  std::vector<AccessRule> t;
  const std::string own_user = Path({kUsers, "{uid}"});
  const std::string pool = Path({kPublicPools, "{pool}", "{fee}"});

  // ---- reads
  t.push_back({"read own user node", Op::kRead, own_user, true, Own});
  // Ownership is read from the stored record, whatever part of it is requested. A transaction that
  // does not exist has no owner and is refused.
  t.push_back({"read own transaction record", Op::kRead, Path({kTransactions, "{tid}"}), true,
               [](const RuleContext& c) -> std::string {
                 if (Uid(c).empty()) return "not signed in";
                 auto owner = StringMember(c.Read(TransactionPath(P(c, "tid"))), txn::kUser);
                 return owner && *owner == Uid(c) ? "" : "not the caller's transaction";
               }});
  // The history: the list itself, only through the query on the caller's own user id.
  t.push_back({"query own transactions by u_id", Op::kRead, std::string(kTransactions), false,
               [](const RuleContext& c) -> std::string {
                 if (Uid(c).empty()) return "not signed in";
                 const auto& q = c.req.query;
                 // All parts of the query must hold: ordered by the user-id child, with an
                 // equality filter that is a text equal to the caller's id. A plain read of the
                 // list, or a range query, would return other users' records.
                 if (q.order != kv::db::QuerySpec::Order::kByChild || q.order_child != txn::kUser || !q.equal_to ||
                     !q.equal_to->is_string() || q.equal_to->get<std::string>() != Uid(c))
                   return "only the query on the caller's own u_id";
                 return "";
               }});
  t.push_back({"read public pools", Op::kRead, std::string(kPublicPools), true, Authed});
  t.push_back({"read private rooms and codes", Op::kRead, std::string(kPrivate), true, Authed});
  // The checkout needs the gateway's public key id; the rest of p_c stays the server's.
  t.push_back(
      {"read the checkout key id", Op::kRead, Path({kConf, conf::kCheckout, conf::kCheckoutKeyId}), false, Authed});
  // Matches the checkout key as well, and refuses it. The key id rule therefore has to stand above
  // this one, or the checkout could not read its single allowed value.
  t.push_back({"read configuration except secrets", Op::kRead, Path({kConf, "{key}"}), true,
               [](const RuleContext& c) -> std::string {
                 const std::string& key = P(c, "key");
                 if (key == conf::kCheckout) return "secrets are not readable";
                 // Before sign-in just two keys are open; after it, any key except the checkout
                 // one.
                 if (Uid(c).empty() && key != conf::kUpgradeInfo && key != conf::kTerms)
                   return "only the sign-in keys are readable before sign-in";
                 return "";
               }});
  // One exact-match rule for each of the three keys; paths below them are not covered.
  for (std::string_view key : {kWaitTime, kTurnTime, kShowWait})
    t.push_back({"read " + std::string(key), Op::kRead, std::string(key), false, Authed});
  t.push_back({"read server clock offset", Op::kRead, std::string(kServerInfo), true,
               [](const RuleContext&) { return std::string(); }});
  // Balances, totals and the referred users of a code; the server functions write them.
  t.push_back({"read the referral table", Op::kRead, std::string(kReferrals), true, Authed});

  // ---- writes below the own user node
  t.push_back({"own score after a spin", Op::kWrite, Path({own_user, user::kScore, score::kScore}), false,
               [](const RuleContext& c) -> std::string {
                 // This path has the same depth as the {queue}/{key} pattern further down, which
                 // would refuse it as not a request queue, so this rule must stay above that one.
                 if (auto o = Own(c); !o.empty()) return o;
                 return c.req.after.is_number() ? "" : "score is a number";
               }});
  t.push_back({"own person-to-person chats", Op::kWrite, Path({own_user, user::kPeerChats}), true, Own});
  // Must precede the general queue rule: the spin queue is not in Queues(), so its requests would
  // be refused there.
  t.push_back({"new spin request in the own queue", Op::kWrite, Path({own_user, queue::kSpin, "{key}"}), false,
               [](const RuleContext& c) -> std::string {
                 if (auto o = Own(c); !o.empty()) return o;
                 if (!c.req.before.is_null()) return "request records are written once, as new records";
                 const Json& a = c.req.after;
                 // Exactly two members, which the next two reads then require by name, so no extra
                 // member can ride along.
                 if (!a.is_object() || a.size() != 2) return "a spin request is {c, h}";
                 auto cs = StringMember(a, schema::spin_req::kClientSeed);
                 auto h = StringMember(a, schema::spin_req::kCommitment);
                 if (!cs || cs->empty() || cs->size() > schema::spin_req::kMaxClientSeed) return "c is a text of 1 to 64 characters";
                 return h && h->size() == 64 ? "" : "h is the commitment read at sv/sph";
               }});
  t.push_back({"new request record in an own queue", Op::kWrite, Path({own_user, "{queue}", "{key}"}), false,
               [](const RuleContext& c) -> std::string {
                 if (auto o = Own(c); !o.empty()) return o;
                 // {queue} matches any child of the user node, such as a balance or the score
                 // record. This test keeps records from being written below those.
                 if (!Queues().count(P(c, "queue"))) return "not a request queue";
                 // Requests can be added but not edited or deleted one by one; a whole queue goes
                 // through the deletion rule further down.
                 if (!c.req.before.is_null()) return "request records are written once, as new records";
                 std::string why;
                 return RequestMembersOk(P(c, "queue"), c.req.after, why) ? "" : why;
               }});
  for (std::string_view bal : {user::kWinnings, user::kChips, user::kWithdrawals}) {
    t.push_back({"own " + std::string(bal) + ": only created as 0 when absent", Op::kWrite, Path({own_user, bal}),
                 false, [](const RuleContext& c) -> std::string {
                   if (auto o = Own(c); !o.empty()) return o;
                   // An absent balance may become 0. Writing 0 over an existing 50 fails because
                   // before is not null, and creating one as 50 fails because after is not 0.
                   return c.req.before.is_null() && AsInt(c.req.after) == 0
                              ? ""
                              : "balances are written by the server functions (the app only creates an absent one as 0)";
                 }});
  }
  t.push_back({"own push token", Op::kWrite, Path({own_user, user::kPushToken}), false,
               [](const RuleContext& c) -> std::string {
                 if (auto o = Own(c); !o.empty()) return o;
                 // Takes any text up to 4096 bytes, the empty one included. Deleting the token is
                 // refused, since null is not a text.
                 return c.req.after.is_string() && c.req.after.get<std::string>().size() <= 4096 ? "" : "push token is a text";
               }});
  t.push_back({"own referral code, once", Op::kWrite, Path({own_user, user::kEnteredReferral}), false,
               [](const RuleContext& c) -> std::string {
                 if (auto o = Own(c); !o.empty()) return o;
                 // The first accepted code is final for the app: changing it or deleting it finds
                 // a value in before and is refused.
                 if (!c.req.before.is_null()) return "referral code is written once";
                 return c.req.after.is_string() && c.req.after.get<std::string>().size() == 10 ? "" : "referral code has 10 characters";
               }});
  t.push_back({"own payout account", Op::kWrite, Path({own_user, user::kPayoutAccount}), false,
               [](const RuleContext& c) -> std::string {
                 if (auto o = Own(c); !o.empty()) return o;
                 if (!c.req.after.is_object()) return "payout account is an object";
                 // Checks names and types of the members that are there. None is required, so a
                 // partial account, or an empty object, passes.
                 for (auto it = c.req.after.begin(); it != c.req.after.end(); ++it) {
                   if (it.key() != payout_account::kAccount && it.key() != payout_account::kVpa &&
                       it.key() != payout_account::kContact)
                     return "member " + it.key() + " not allowed";
                   if (!it.value().is_string()) return "payout account members are texts";
                 }
                 return "";
               }});
  // Writes the whole record at once, while the rule near the top of this section covers its single
  // score member. Both limit values to numbers.
  t.push_back(
      {"own score record", Op::kWrite, Path({own_user, user::kScore}), false, [](const RuleContext& c) -> std::string {
         if (auto o = Own(c); !o.empty()) return o;
         return WriteNumberObject(c.req.after, Names({score::kScore, score::kCaptured, score::kWins}));
       }});
  t.push_back(
      {"own rating flag", Op::kWrite, Path({own_user, user::kRating}), false, [](const RuleContext& c) -> std::string {
         if (auto o = Own(c); !o.empty()) return o;
         return c.req.after.is_boolean() ? "" : "rating flag is a boolean";
       }});
  // Here {queue} stands for any direct child of the user node, so the rules for balances, push
  // token, referral code, payout account, score and rating must come before it; after it they
  // would be refused as not writable.
  t.push_back({"own stake/refund/table queues deleted at lobby start", Op::kWrite, Path({own_user, "{queue}"}), false,
               [](const RuleContext& c) -> std::string {
                 static const std::set<std::string> kDeletable =
                     Names({queue::kStake, queue::kOldTableEntry, queue::kRefund, queue::kTableEntry});
                 if (auto o = Own(c); !o.empty()) return o;
                 if (!kDeletable.count(P(c, "queue"))) return "not writable by the app";
                 // New records enter a queue one level deeper, through the request rule. At this
                 // level the node can just be removed.
                 return c.req.after.is_null() ? "" : "a queue is only deleted as a whole";
               }});
  t.push_back(
      {"gm_id of an own transaction record", Op::kWrite, Path({kTransactions, "{tid}", txn::kRoom}), false,
       [](const RuleContext& c) -> std::string {
         if (Uid(c).empty()) return "not signed in";
         auto owner = StringMember(c.Read(TransactionPath(P(c, "tid"))), txn::kUser);
         // Either proof is enough: the stored record names the caller as owner, or the same
         // transaction id has an entry in the outbox the server keeps for the caller. The second
         // covers an id whose record does not show its owner.
         bool pending = !c.Read(Path({kUsers, Uid(c), user::kServerKept, user_sv::kOutbox, P(c, "tid")})).is_null();
         if (!(owner && *owner == Uid(c)) && !pending) return "not the caller's transaction";
         if (!c.req.after.is_string() || !SafeKey(c.req.after.get<std::string>())) return "gm_id is a room id";
         return "";
       }});

  // ---- public pools
  t.push_back({"pool counter: every member raised by one", Op::kWrite, Path({pool, kPoolMatch}), false,
               [](const RuleContext& c) -> std::string {
                 if (auto a = Authed(c); !a.empty()) return a;
                 const Json& b = c.req.before;
                 const Json& a = c.req.after;
                 // Null written over an absent counter changes nothing, so it passes before the
                 // object test, which would refuse it.
                 if (a == b && a.is_null()) return "";
                 // Equal sizes together with the loop below, which looks up each old key in the
                 // new object, mean that the set of members cannot change.
                 if (!b.is_object() || !a.is_object() || a.size() != b.size()) return "the counter is only raised";
                 for (auto it = b.begin(); it != b.end(); ++it) {
                   auto old = AsInt(it.value()), now = AsInt(Member(a, it.key()));
                   // The count wraps: 41 becomes 42, and 99995 becomes 0. Every member must move
                   // by one in the same write, so a partial raise fails.
                   if (!old || !now || *now != (*old + 1) % 99996) return "the counter is only raised by one";
                 }
                 return "";
               }});
  t.push_back({"wait-list entry: a new room id", Op::kWrite, Path({pool, kPoolWaitList, "{c}"}), false,
               [](const RuleContext& c) -> std::string {
                 if (auto a = Authed(c); !a.empty()) return a;
                 // An entry can be added but not replaced or removed, so a room id already in the
                 // list is not overwritten by a later writer.
                 if (!c.req.before.is_null()) return "wait-list entries are written once";
                 return c.req.after.is_string() && SafeKey(c.req.after.get<std::string>()) ? "" : "a wait-list entry is a room id";
               }});
  t.push_back({"public room: created empty or one own seat added", Op::kWrite, Path({pool, kPoolRooms, "{rid}"}), false,
               [](const RuleContext& c) -> std::string {
                 if (auto a = Authed(c); !a.empty()) return a;
                 const Json& b = c.req.before;
                 const Json& a = c.req.after;
                 if (a == b) return "";
                 if (!a.is_object()) return "a room is not removed by the app";
                 if (b.is_null()) {
                   // The pool name fixes the room size, and 0 marks a name that is neither of the
                   // two.
                   int64_t seats = P(c, "pool") == kPoolTwo ? 2 : P(c, "pool") == kPoolFour ? 4 : 0;
                   if (seats == 0) return "unknown pool";
                   if (StringMember(a, room::kId).value_or("") != P(c, "rid")) return "gameRoomId must be the room key";
                   // The comparison is with an optional, so a room without a seat count fails here
                   // as well.
                   if (IntMember(a, room::kSeats) != seats) return "maxPlayerCount does not match the pool";
                   if (AsInt(Member(a, room::kPlay)) != 0 || Member(a, room::kStarted) != Json(false))
                     return "a new room has game_play 0 and game_started false";
                   // players and createdAt are not in the list: a public room starts empty, and
                   // its first player comes in a second write through the seating checks below.
                   for (auto it = a.begin(); it != a.end(); ++it) {
                     if (it.key() != room::kId && it.key() != room::kSeats && it.key() != room::kPlay &&
                         it.key() != room::kStarted)
                       return "member " + it.key() + " not allowed in a new room";
                   }
                   return "";
                 }
                 // A seating transaction: only players (one own record appended) and createdAt change.
                 if (Member(b, room::kStarted) == Json(true)) return "a started room takes no more seats";
                 const std::string players(room::kPlayers), created(room::kCreatedAt);
                 // Works on copies, so that the members allowed to change can be removed before
                 // the rest is compared.
                 Json b2 = b, a2 = a;
                 b2.erase(players);
                 a2.erase(players);
                 // With a stored createdAt the new one must be equal; on the copy, operator[]
                 // turns a dropped member into null, which then differs. Without a stored one the
                 // write has to bring a timestamp, so the first seating sets it.
                 if (b2.contains(created) ? a2[created] != b2[created] : !IsTimestamp(Member(a2, created)))
                   return "createdAt is set once, to the server time";
                 b2.erase(created);
                 a2.erase(created);
                 if (a2 != b2) return "a seating changes only players and createdAt";
                 Json bp = Member(b, players), ap = Member(a, players);
                 // A room with no players list yet counts as having none seated, so the first
                 // player lands at index 0.
                 size_t nb = bp.is_array() ? bp.size() : 0;
                 if (!ap.is_array() || ap.size() > 4) return "players is a list of at most four records";
                 // The i >= ap.size() test comes first, so a shortened list is refused instead of
                 // being read past its end.
                 for (size_t i = 0; i < nb; ++i)
                   if (i >= ap.size() || ap[i] != bp[i]) return "seated players are not changed";
                 // No new player: what is left is a write that at most sets createdAt.
                 if (ap.size() == nb) return "";
                 if (ap.size() != nb + 1) return "one seat at a time";
                 // ap[nb] is the one appended record. With two seated before, that is index 2 of a
                 // list of three.
                 if (StringMember(ap[nb], player::kUserId).value_or("") != Uid(c)) return "a player seats only itself";
                 // Stops the same user from taking a second seat in the room.
                 for (size_t i = 0; i < nb; ++i)
                   if (StringMember(bp[i], player::kUserId).value_or("") == Uid(c))
                     return "the player is already seated";
                 auto max = IntMember(b, room::kSeats);
                 // In a room for 2, a second player gives 2 > 2, which is false, and passes; a
                 // third gives 3 > 2 and is refused. A room without a seat count takes nobody.
                 if (!max || static_cast<int64_t>(ap.size()) > *max) return "the room is full";
                 return "";
               }});
  // Public rooms get the start rule for any seated player. The private call below passes false,
  // and AddPrivateRoomRules then supplies the host's start.
  AddRoomRules(t, Path({pool, kPoolRooms, "{rid}"}), "public room", true);
  AddRoomRules(t, Path({kPrivateRooms, "{rid}"}), "private room", false);
  AddPrivateRoomRules(t);
  t.push_back({"dice integrity reports", Op::kWrite, Path({kPrivateRooms, "{rid}", room::kIntegrity}), true, Authed});
  t.push_back({"own roll-count reports", Op::kWrite, Path({kRollChecks, "{uid}"}), true, Own});
  AddChatRoomRules(t);
  // Both chat calls have to come before the {root} rules, which would otherwise decide chat paths
  // first.
  AddChatAccessRules(t);

  // The spin prize pool (conf/ad_imp/imp) has no rule of its own: the server draws every
  // prize (sp_rq), and a phone taking units itself would only empty the pool for everyone.

  // ---- areas without rules of their own yet (chat, support, spin records): signed-in
  // users for now. Below the roots that have rules of their own, nothing else is open.
  auto later = [](const RuleContext& c) -> std::string {
    const std::string& root = P(c, "root");
    // Reached when no earlier rule matched, so below a listed root this means the path or the
    // operation has no rule of its own.
    if (ServerRoots().count(root)) return "not open to the app";
    return Authed(c);
  };
  // A {root} pattern with its subtree matches any path of one segment or more, so a rule for the
  // same operation placed after these two would not be reached.
  t.push_back({"later areas: signed-in reads", Op::kRead, "{root}", true, later});
  t.push_back({"later areas: signed-in writes", Op::kWrite, "{root}", true, later});
  return t;
}

std::string EvaluateAccess(const std::vector<AccessRule>& table, const kv::db::AccessRequest& req,
                           const kv::db::TreeView& tree, std::string* rule_name) {
  // rule_name is optional. It stays empty when the request is refused before a rule matched, which
  // tells such a refusal from one given by a rule.
  if (rule_name) rule_name->clear();
  std::vector<std::string> path;
  std::string error;
  // A path that cannot be split is refused with the splitter's own message, before any rule sees
  // it.
  if (!kv::db::SplitPath(req.path, path, &error)) return error;
  if (path.empty()) return "the root is not readable or writable by the app";
  for (const auto& rule : table) {
    if (rule.op != req.op) continue;
    // A fresh context for each rule, so segments caught while trying one pattern do not reach the
    // check of the next.
    RuleContext ctx{req, tree, path, {}, {}};
    if (!Match(rule, path, ctx)) continue;
    if (rule_name) *rule_name = rule.name;
    // The first match is final: when its check refuses, later rules that would also match are not
    // tried.
    return rule.check(ctx);
  }
  return "no rule allows this";
}

kv::db::AccessRules MakeAccessRules() {
  // The table is built once and held by a shared pointer, so copies of the returned callback share
  // it, and it lives as long as the last of them. It is const, so evaluating a request cannot
  // alter the rules.
  auto table = std::make_shared<const std::vector<AccessRule>>(BuildAccessRuleTable());
  return [table](const kv::db::AccessRequest& req, const kv::db::TreeView& tree) {
    return EvaluateAccess(*table, req, tree);
  };
}

}  // namespace kv::server
