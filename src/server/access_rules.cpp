#include "server/access_rules.h"

#include <optional>
#include <set>

#include "platform/db/tree.h"
#include "platform/schema.h"
#include "server/util.h"

namespace kv::server {

namespace {

using Op = kv::db::AccessRequest::Op;

bool Match(const AccessRule& rule, const std::vector<std::string>& path, RuleContext& ctx) {
  bool hit = rule.subtree ? rule.matcher.MatchesAtOrBelow(path, &ctx.params) : rule.matcher.Matches(path, &ctx.params);
  if (!hit) return false;
  ctx.rest.assign(path.begin() + static_cast<long>(rule.matcher.Depth()), path.end());
  return true;
}

const std::string& Uid(const RuleContext& c) { return c.req.uid; }
std::string P(const RuleContext& c, const std::string& name) {
  auto it = c.params.find(name);
  return it == c.params.end() ? "" : it->second;
}

std::string Authed(const RuleContext& c) { return Uid(c).empty() ? "not signed in" : ""; }
std::string Own(const RuleContext& c) {
  if (Uid(c).empty()) return "not signed in";
  return P(c, "uid") == Uid(c) ? "" : "not the caller's own user node";
}

// Seat position of a seat code or colour text; -1 when it is neither.
int SeatIndex(const std::string& s) {
  static const char* const kCodes[] = {"R", "G", "Y", "B"};
  static const char* const kColours[] = {"RED", "GREEN", "YELLOW", "BLUE"};
  for (int i = 0; i < 4; ++i)
    if (s == kCodes[i] || s == kColours[i]) return i;
  return -1;
}

// The user id seated at position i of a room's players (array or object form).
std::string PlayerAt(const Json& players, int i) {
  if (i < 0) return "";
  if (players.is_array()) {
    if (static_cast<size_t>(i) >= players.size()) return "";
    return StringMember(players[static_cast<size_t>(i)], "userId").value_or("");
  }
  return StringMember(Member(players, std::to_string(i)), "userId").value_or("");
}

// Seat position of the caller in the room, or -1.
int CallerSeat(const RuleContext& c, const std::string& room_path) {
  if (Uid(c).empty()) return -1;
  Json players = c.Read(room_path + "/players");
  for (int i = 0; i < 4; ++i)
    if (PlayerAt(players, i) == Uid(c)) return i;
  return -1;
}

bool IsTimestamp(const Json& v) { return AsInt(v).has_value() || (v.is_object() && v.contains(".sv")); }

const char* const kColourText[] = {"RED", "GREEN", "YELLOW", "BLUE"};

std::set<std::string> Queues() { return {"gm_rq", "enterGm_rq_v2", "c_rq", "pg_t", "wd_rq", "w_rq", "ref_rq"}; }

// Request members a client may write per queue (answers are the server's).
bool RequestMembersOk(const std::string& queue, const Json& rec, std::string& why) {
  static const std::map<std::string, std::set<std::string>> kAllowed = {
      {"gm_rq", {"a", "v", "tid"}},
      {"enterGm_rq_v2", {"tid", "pi", "gid", "t"}},
      {"c_rq", {"a", "e", "r"}},
      {"pg_t", {"a", "v"}},
      {"wd_rq", {"a", "fid", "e", "r"}},
      {"w_rq", {"a", "gid", "e"}},
      {"ref_rq", {"tid", "e"}},
  };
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

std::string WriteNumberObject(const Json& v, const std::set<std::string>& members) {
  if (!v.is_object()) return "not an object";
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (!members.count(it.key())) return "member " + it.key() + " not allowed";
    if (!it.value().is_number()) return "member " + it.key() + " is not a number";
  }
  return "";
}

std::set<std::string> ServerRoots() {
  return {"cash_users", "wa_txn", "cash_pb", "conf", "srv",  "waitTime",
          "turnT",      "showWt", "pvt",     ".info", "ckp1", "ref_tbl", std::string(kv::schema::kChatRooms)};
}

// Room rules for one room-node prefix ("cash_pb/{pool}/{fee}/room/{rid}" or "pvt/rooms/{rid}").
// any_seat_starts: any seated player may set the start flag (public rooms; a private room
// has the host's start of its own).
void AddRoomRules(std::vector<AccessRule>& t, const std::string& room, const std::string& tag, bool any_seat_starts) {
  // Every rule below starts with the room pattern: the room is the path's first segments.
  const size_t room_depth = kv::db::PathPattern::Compile(room).Depth();
  auto room_path = [room_depth](const RuleContext& c) { return kv::db::tree::Join(c.path, 0, room_depth); };
  t.push_back({tag + " presence mark: 1 by that seat", Op::kWrite, room + "/game_play/j/{colour}", false,
               [room_path](const RuleContext& c) -> std::string {
                 int seat = SeatIndex(P(c, "colour"));
                 if (seat < 0 || P(c, "colour").size() < 3) return "not a seat colour";
                 if (CallerSeat(c, room_path(c)) != seat) return "not the caller's seat";
                 return AsInt(c.req.after) == 1 ? "" : "presence mark must be 1";
               }});
  t.push_back({tag + " leave announcement: own colour", Op::kWrite, room + "/game_play/lv/{key}", false,
               [room_path](const RuleContext& c) -> std::string {
                 int seat = CallerSeat(c, room_path(c));
                 if (seat < 0) return "caller is not seated in this room";
                 if (!c.req.before.is_null()) return "leave announcements are new records";
                 return c.req.after == Json(kColourText[seat]) ? "" : "a seat announces only its own leave";
               }});
  t.push_back({tag + " turn-lapse report by a seated player", Op::kWrite, room + "/game_play/lps/{key}", false,
               [room_path](const RuleContext& c) -> std::string {
                 if (CallerSeat(c, room_path(c)) < 0) return "caller is not seated in this room";
                 if (!c.req.before.is_null()) return "lapse reports are new records";
                 if (!c.req.after.is_object() || c.req.after.size() != 1 || !StringMember(c.req.after, "op"))
                   return "a lapse report holds only the text member op";
                 return "";
               }});
  t.push_back({tag + " match chat by a seated player", Op::kWrite, room + "/game_play/c/{key}", true,
               [room_path](const RuleContext& c) -> std::string {
                 return CallerSeat(c, room_path(c)) < 0 ? "caller is not seated in this room" : "";
               }});
  t.push_back({tag + " roll-count reports by a seated player", Op::kWrite, room + "/game_play/ckp1", true,
               [room_path](const RuleContext& c) -> std::string {
                 return CallerSeat(c, room_path(c)) < 0 ? "caller is not seated in this room" : "";
               }});
  t.push_back({tag + " winner mark: own colour", Op::kWrite, room + "/game_play/win", false,
               [room_path](const RuleContext& c) -> std::string {
                 int seat = CallerSeat(c, room_path(c));
                 if (seat < 0) return "caller is not seated in this room";
                 return c.req.after == Json(kColourText[seat]) ? "" : "a seat marks only its own colour as winner";
               }});
  t.push_back({tag + " seat node: only that seat's user", Op::kWrite, room + "/game_play/{seat}", true,
               [room_path](const RuleContext& c) -> std::string {
                 const std::string& s = P(c, "seat");
                 int seat = s.size() == 1 ? SeatIndex(s) : -1;
                 if (seat < 0) return "written by the server functions only";
                 return CallerSeat(c, room_path(c)) == seat ? "" : "not the caller's seat";
               }});
  if (!any_seat_starts) return;
  t.push_back({tag + " start flag: true by a seated player", Op::kWrite, room + "/game_started", false,
               [room_path](const RuleContext& c) -> std::string {
                 if (CallerSeat(c, room_path(c)) < 0) return "caller is not seated in this room";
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
  if (p.is_null()) return Json::array();
  if (!p.is_array()) return std::nullopt;
  return p;
}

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
  if (players->size() == 1 && StringMember((*players)[0], "userId").value_or("") != Uid(c))
    return "a room is created with its host's own record only";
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
  if (a == b) return "";
  if (!a.is_object()) return "a room is not removed by the app";
  if (b.is_null()) return NewPrivateRoom(c, a);
  const std::string started = std::string(room::kStarted), players = std::string(room::kPlayers),
                    created = std::string(room::kCreatedAt);
  if (Member(b, started) == Json(true)) return "a started room is not changed as a whole";
  auto bp = PlayerList(b), ap = PlayerList(a);
  if (!bp || !ap) return "players is a list of player records";
  Json b2 = b, a2 = a;
  for (const auto& m : {players, created, started}) {
    b2.erase(m);
    a2.erase(m);
  }
  if (a2 != b2) return "only players, createdAt and the start flag change";
  bool created_kept = b.contains(created) ? Member(a, created) == Member(b, created)
                                          : !a.contains(created) || IsTimestamp(Member(a, created));
  if (!created_kept) return "createdAt is set once, to the server time";

  if (Member(a, started) != Member(b, started)) {
    // The host's start: nothing else changes.
    if (Member(a, started) != Json(true)) return "the start flag is only set to true";
    if (*ap != *bp || a.contains(created) != b.contains(created)) return "a start changes only the start flag";
    if (HostOf(b) != Uid(c)) return "only the host starts the room";
    return bp->size() >= 2 ? "" : "a room starts with two players or more";
  }

  auto seated = [&c](const Json& list) {
    for (const auto& rec : list)
      if (StringMember(rec, "userId").value_or("") == Uid(c)) return true;
    return false;
  };
  if (ap->size() == bp->size()) return *ap == *bp ? "" : "seated players are not changed";
  if (ap->size() == bp->size() + 1) {
    // A joiner's seat, appended to the others.
    if (b.contains(std::string(kv::schema::table::kTerms))) return "a table's seats are taken through the entry request";
    for (size_t i = 0; i < bp->size(); ++i)
      if ((*ap)[i] != (*bp)[i]) return "seated players are not changed";
    if (StringMember(ap->back(), "userId").value_or("") != Uid(c)) return "a player seats only itself";
    if (seated(*bp)) return "the player is already seated";
    auto max = IntMember(b, std::string(room::kSeats));
    if (!max) return "the room has no seat count";
    return static_cast<int64_t>(ap->size()) <= *max ? "" : "the room is full";
  }
  if (ap->size() + 1 == bp->size()) {
    // A seat given up: the caller's own record leaves, the others keep their order.
    size_t gone = 0;
    while (gone < ap->size() && (*ap)[gone] == (*bp)[gone]) ++gone;
    for (size_t i = gone; i < ap->size(); ++i)
      if ((*ap)[i] != (*bp)[i + 1]) return "seated players are not changed";
    return StringMember((*bp)[gone], "userId").value_or("") == Uid(c) ? "" : "a player gives up only its own seat";
  }
  return "one seat at a time";
}

// A room-code record: created, replaced or deleted only by the host of the room it
// points at (a code whose room has no host any more is free).
std::string RoomCodeWrite(const RuleContext& c) {
  namespace code = kv::schema::room_code;
  if (auto a = Authed(c); !a.empty()) return a;
  if (P(c, "code").size() != code::kLength) return "a room code has six characters";
  auto host_of_code = [&c](const Json& rec) -> std::string {
    auto rid = StringMember(rec, std::string(code::kRoom));
    if (!rid || !SafeKey(*rid)) return "";
    return HostOf(c.Read(kv::schema::PrivateRoomPath(*rid)));
  };
  const Json& b = c.req.before;
  const Json& a = c.req.after;
  if (!b.is_null()) {
    std::string owner = host_of_code(b);
    if (!owner.empty() && owner != Uid(c)) return "the code belongs to another host's room";
  }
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
  if (a.contains(tokens)) {
    auto g = IntMember(a, tokens);
    if (!g || *g < 1 || *g > 4) return "g is 1 to 4 tokens";
  }
  if (host_of_code(a) != Uid(c)) return "a code points only at a room the caller hosts";
  return "";
}

void AddPrivateRoomRules(std::vector<AccessRule>& t) {
  namespace room = kv::schema::room;
  namespace flappy = kv::schema::flappy;
  const std::string node = std::string(kv::schema::kPrivateRooms) + "/{rid}";
  auto room_of = [](const RuleContext& c) { return kv::schema::PrivateRoomPath(P(c, "rid")); };
  t.push_back({"private room: created by its host, one own seat taken or given up, started by the host", Op::kWrite,
               node, false, PrivateRoomWrite});
  t.push_back({"private room start flag: true by the host with two seated", Op::kWrite,
               node + "/" + std::string(room::kStarted), false, [room_of](const RuleContext& c) -> std::string {
                 if (auto a = Authed(c); !a.empty()) return a;
                 Json r = c.Read(room_of(c));
                 if (HostOf(r) != Uid(c)) return "only the host starts the room";
                 auto players = PlayerList(r);
                 if (!players || players->size() < 2) return "a room starts with two players or more";
                 return c.req.after == Json(true) ? "" : "the start flag is only set to true";
               }});
  // A Flappy table's records sit beside its players in the room node.
  t.push_back({"private room Flappy presence mark: 1 by that player", Op::kWrite,
               node + "/" + std::string(flappy::kJoined) + "/{uid}", false,
               [room_of](const RuleContext& c) -> std::string {
                 if (auto o = Own(c); !o.empty()) return o;
                 if (CallerSeat(c, room_of(c)) < 0) return "caller is not seated in this room";
                 return AsInt(c.req.after) == 1 ? "" : "presence mark must be 1";
               }});
  t.push_back({"private room Flappy score: only the own position", Op::kWrite,
               node + "/" + std::string(flappy::kScores) + "/{index}", true,
               [room_of](const RuleContext& c) -> std::string {
                 int seat = CallerSeat(c, room_of(c));
                 if (seat < 0) return "caller is not seated in this room";
                 return P(c, "index") == std::to_string(seat) ? "" : "not the caller's position";
               }});
  t.push_back({"private room Flappy final score report: own whole number", Op::kWrite,
               node + "/" + std::string(flappy::kReports) + "/{uid}", false,
               [room_of](const RuleContext& c) -> std::string {
                 if (auto o = Own(c); !o.empty()) return o;
                 if (CallerSeat(c, room_of(c)) < 0) return "caller is not seated in this room";
                 return AsInt(c.req.after) ? "" : "a score report is a whole number";
               }});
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
  if (!c.req.before.is_null()) return "a chat message is written once, by its author";
  const Json& m = c.req.after;
  if (!m.is_object()) return "a chat message is a record";
  static const std::set<std::string> kMembers = {std::string(chat::kTimestamp), std::string(chat::kAmount),
                                                 std::string(chat::kGameMode),  std::string(chat::kType),
                                                 std::string(chat::kUid1),      std::string(chat::kUserName),
                                                 std::string(chat::kMobile)};
  for (auto it = m.begin(); it != m.end(); ++it) {
    if (!kMembers.count(it.key())) return "member " + it.key() + " not allowed in a table offer";
    if (it.value().is_string() && it.value().get<std::string>().size() > 64) return "member " + it.key() + " is too long";
  }
  if (StringMember(m, std::string(chat::kUid1)).value_or("") != Uid(c)) return "an offer is written by its author only";
  if (m.contains(std::string(chat::kType)) && AsInt(Member(m, std::string(chat::kType))) != chat::kUserText)
    return "admin messages are written by the server functions only";
  if (!IsTimestamp(Member(m, std::string(chat::kTimestamp)))) return "timestamp is the server time";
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
  t.push_back({"read chat rooms", Op::kRead, std::string(kv::schema::kChatRooms), true, Authed});
}

}  // namespace

AccessRule::AccessRule(std::string name, kv::db::AccessRequest::Op op, std::string pattern, bool subtree, Check check)
    : name(std::move(name)),
      op(op),
      pattern(std::move(pattern)),
      subtree(subtree),
      check(std::move(check)),
      matcher(kv::db::PathPattern::Compile(this->pattern)) {}

std::vector<AccessRule> BuildAccessRuleTable() {
  std::vector<AccessRule> t;

  // ---- reads
  t.push_back({"read own user node", Op::kRead, "cash_users/{uid}", true, Own});
  t.push_back({"read own transaction record", Op::kRead, "wa_txn/{tid}", true, [](const RuleContext& c) -> std::string {
                 if (Uid(c).empty()) return "not signed in";
                 auto owner = StringMember(c.Read("wa_txn/" + P(c, "tid")), "u_id");
                 return owner && *owner == Uid(c) ? "" : "not the caller's transaction";
               }});
  // The history: the list itself, only through the query on the caller's own user id.
  t.push_back({"query own transactions by u_id", Op::kRead, "wa_txn", false, [](const RuleContext& c) -> std::string {
                 if (Uid(c).empty()) return "not signed in";
                 const auto& q = c.req.query;
                 if (q.order != kv::db::QuerySpec::Order::kByChild || q.order_child != "u_id" || !q.equal_to ||
                     !q.equal_to->is_string() || q.equal_to->get<std::string>() != Uid(c))
                   return "only the query on the caller's own u_id";
                 return "";
               }});
  t.push_back({"read public pools", Op::kRead, "cash_pb", true, Authed});
  t.push_back({"read private rooms and codes", Op::kRead, "pvt", true, Authed});
  // The checkout needs the gateway's public key id; the rest of p_c stays the server's.
  t.push_back({"read the checkout key id", Op::kRead, "conf/p_c/r_k", false, Authed});
  t.push_back({"read configuration except secrets", Op::kRead, "conf/{key}", true, [](const RuleContext& c) -> std::string {
                 const std::string& key = P(c, "key");
                 if (key == "p_c") return "secrets are not readable";
                 if (Uid(c).empty() && key != "upgradeInfo_play" && key != "tnc")
                   return "only the sign-in keys are readable before sign-in";
                 return "";
               }});
  for (const char* key : {"waitTime", "turnT", "showWt"})
    t.push_back({std::string("read ") + key, Op::kRead, key, false, Authed});
  t.push_back({"read server clock offset", Op::kRead, ".info", true, [](const RuleContext&) { return std::string(); }});
  // Balances, totals and the referred users of a code; the server functions write them.
  t.push_back({"read the referral table", Op::kRead, "ref_tbl", true, Authed});

  // ---- writes below the own user node
  t.push_back({"own score after a spin", Op::kWrite, "cash_users/{uid}/st/s", false, [](const RuleContext& c) -> std::string {
                 if (auto o = Own(c); !o.empty()) return o;
                 return c.req.after.is_number() ? "" : "score is a number";
               }});
  t.push_back({"own person-to-person chats", Op::kWrite, "cash_users/{uid}/p2p", true, Own});
  t.push_back({"new request record in an own queue", Op::kWrite, "cash_users/{uid}/{queue}/{key}", false,
               [](const RuleContext& c) -> std::string {
                 if (auto o = Own(c); !o.empty()) return o;
                 if (!Queues().count(P(c, "queue"))) return "not a request queue";
                 if (!c.req.before.is_null()) return "request records are written once, as new records";
                 std::string why;
                 return RequestMembersOk(P(c, "queue"), c.req.after, why) ? "" : why;
               }});
  for (const char* bal : {"w_b", "d_b", "wd_c"}) {
    t.push_back({std::string("own ") + bal + ": only created as 0 when absent", Op::kWrite,
                 std::string("cash_users/{uid}/") + bal, false, [](const RuleContext& c) -> std::string {
                   if (auto o = Own(c); !o.empty()) return o;
                   return c.req.before.is_null() && AsInt(c.req.after) == 0
                              ? ""
                              : "balances are written by the server functions (the app only creates an absent one as 0)";
                 }});
  }
  t.push_back({"own push token", Op::kWrite, "cash_users/{uid}/p_t", false, [](const RuleContext& c) -> std::string {
                 if (auto o = Own(c); !o.empty()) return o;
                 return c.req.after.is_string() && c.req.after.get<std::string>().size() <= 4096 ? "" : "push token is a text";
               }});
  t.push_back({"own referral code, once", Op::kWrite, "cash_users/{uid}/en_ref", false, [](const RuleContext& c) -> std::string {
                 if (auto o = Own(c); !o.empty()) return o;
                 if (!c.req.before.is_null()) return "referral code is written once";
                 return c.req.after.is_string() && c.req.after.get<std::string>().size() == 10 ? "" : "referral code has 10 characters";
               }});
  t.push_back({"own payout account", Op::kWrite, "cash_users/{uid}/wd_ac", false, [](const RuleContext& c) -> std::string {
                 if (auto o = Own(c); !o.empty()) return o;
                 if (!c.req.after.is_object()) return "payout account is an object";
                 for (auto it = c.req.after.begin(); it != c.req.after.end(); ++it) {
                   if (it.key() != "ac_id" && it.key() != "vpa" && it.key() != "c_id") return "member " + it.key() + " not allowed";
                   if (!it.value().is_string()) return "payout account members are texts";
                 }
                 return "";
               }});
  t.push_back({"own score record", Op::kWrite, "cash_users/{uid}/st", false, [](const RuleContext& c) -> std::string {
                 if (auto o = Own(c); !o.empty()) return o;
                 return WriteNumberObject(c.req.after, {"s", "c", "w"});
               }});
  t.push_back({"own rating flag", Op::kWrite, "cash_users/{uid}/r", false, [](const RuleContext& c) -> std::string {
                 if (auto o = Own(c); !o.empty()) return o;
                 return c.req.after.is_boolean() ? "" : "rating flag is a boolean";
               }});
  t.push_back({"own stake/refund/table queues deleted at lobby start", Op::kWrite, "cash_users/{uid}/{queue}", false,
               [](const RuleContext& c) -> std::string {
                 static const std::set<std::string> kDeletable = {"gm_rq", "enterGm_rq", "ref_rq", "enterGm_rq_v2"};
                 if (auto o = Own(c); !o.empty()) return o;
                 if (!kDeletable.count(P(c, "queue"))) return "not writable by the app";
                 return c.req.after.is_null() ? "" : "a queue is only deleted as a whole";
               }});
  t.push_back({"gm_id of an own transaction record", Op::kWrite, "wa_txn/{tid}/gm_id", false,
               [](const RuleContext& c) -> std::string {
                 if (Uid(c).empty()) return "not signed in";
                 auto owner = StringMember(c.Read("wa_txn/" + P(c, "tid")), "u_id");
                 bool pending = !c.Read("cash_users/" + Uid(c) + "/sv/ob/" + P(c, "tid")).is_null();
                 if (!(owner && *owner == Uid(c)) && !pending) return "not the caller's transaction";
                 if (!c.req.after.is_string() || !SafeKey(c.req.after.get<std::string>())) return "gm_id is a room id";
                 return "";
               }});

  // ---- public pools
  t.push_back({"pool counter: every member raised by one", Op::kWrite, "cash_pb/{pool}/{fee}/match", false,
               [](const RuleContext& c) -> std::string {
                 if (auto a = Authed(c); !a.empty()) return a;
                 const Json& b = c.req.before;
                 const Json& a = c.req.after;
                 if (a == b && a.is_null()) return "";
                 if (!b.is_object() || !a.is_object() || a.size() != b.size()) return "the counter is only raised";
                 for (auto it = b.begin(); it != b.end(); ++it) {
                   auto old = AsInt(it.value()), now = AsInt(Member(a, it.key()));
                   if (!old || !now || *now != (*old + 1) % 99996) return "the counter is only raised by one";
                 }
                 return "";
               }});
  t.push_back({"wait-list entry: a new room id", Op::kWrite, "cash_pb/{pool}/{fee}/wList/{c}", false,
               [](const RuleContext& c) -> std::string {
                 if (auto a = Authed(c); !a.empty()) return a;
                 if (!c.req.before.is_null()) return "wait-list entries are written once";
                 return c.req.after.is_string() && SafeKey(c.req.after.get<std::string>()) ? "" : "a wait-list entry is a room id";
               }});
  t.push_back({"public room: created empty or one own seat added", Op::kWrite, "cash_pb/{pool}/{fee}/room/{rid}", false,
               [](const RuleContext& c) -> std::string {
                 if (auto a = Authed(c); !a.empty()) return a;
                 const Json& b = c.req.before;
                 const Json& a = c.req.after;
                 if (a == b) return "";
                 if (!a.is_object()) return "a room is not removed by the app";
                 if (b.is_null()) {
                   int64_t seats = P(c, "pool") == "two" ? 2 : P(c, "pool") == "four" ? 4 : 0;
                   if (seats == 0) return "unknown pool";
                   if (StringMember(a, "gameRoomId").value_or("") != P(c, "rid")) return "gameRoomId must be the room key";
                   if (IntMember(a, "maxPlayerCount") != seats) return "maxPlayerCount does not match the pool";
                   if (AsInt(Member(a, "game_play")) != 0 || Member(a, "game_started") != Json(false))
                     return "a new room has game_play 0 and game_started false";
                   for (auto it = a.begin(); it != a.end(); ++it) {
                     if (it.key() != "gameRoomId" && it.key() != "maxPlayerCount" && it.key() != "game_play" &&
                         it.key() != "game_started")
                       return "member " + it.key() + " not allowed in a new room";
                   }
                   return "";
                 }
                 // A seating transaction: only players (one own record appended) and createdAt change.
                 if (Member(b, "game_started") == Json(true)) return "a started room takes no more seats";
                 Json b2 = b, a2 = a;
                 b2.erase("players");
                 a2.erase("players");
                 if (b2.contains("createdAt") ? a2["createdAt"] != b2["createdAt"] : !IsTimestamp(Member(a2, "createdAt")))
                   return "createdAt is set once, to the server time";
                 b2.erase("createdAt");
                 a2.erase("createdAt");
                 if (a2 != b2) return "a seating changes only players and createdAt";
                 Json bp = Member(b, "players"), ap = Member(a, "players");
                 size_t nb = bp.is_array() ? bp.size() : 0;
                 if (!ap.is_array() || ap.size() > 4) return "players is a list of at most four records";
                 for (size_t i = 0; i < nb; ++i)
                   if (i >= ap.size() || ap[i] != bp[i]) return "seated players are not changed";
                 if (ap.size() == nb) return "";
                 if (ap.size() != nb + 1) return "one seat at a time";
                 if (StringMember(ap[nb], "userId").value_or("") != Uid(c)) return "a player seats only itself";
                 for (size_t i = 0; i < nb; ++i)
                   if (StringMember(bp[i], "userId").value_or("") == Uid(c)) return "the player is already seated";
                 auto max = IntMember(b, "maxPlayerCount");
                 if (!max || static_cast<int64_t>(ap.size()) > *max) return "the room is full";
                 return "";
               }});
  AddRoomRules(t, "cash_pb/{pool}/{fee}/room/{rid}", "public room", true);
  AddRoomRules(t, "pvt/rooms/{rid}", "private room", false);
  AddPrivateRoomRules(t);
  t.push_back({"dice integrity reports", Op::kWrite, "pvt/rooms/{rid}/ufm", true, Authed});
  t.push_back({"own roll-count reports", Op::kWrite, "ckp1/{uid}", true, Own});
  AddChatRoomRules(t);

  // ---- configuration: the spin prize pool only loses units
  t.push_back({"spin prize pool: counts only taken", Op::kWrite, "conf/ad_imp/imp", false,
               [](const RuleContext& c) -> std::string {
                 if (auto a = Authed(c); !a.empty()) return a;
                 const Json& b = c.req.before;
                 const Json& a = c.req.after;
                 if (!b.is_object() || !a.is_object() || a.size() != b.size()) return "the prize pool keeps its amounts";
                 for (auto it = b.begin(); it != b.end(); ++it) {
                   auto old = AsInt(it.value()), now = AsInt(Member(a, it.key()));
                   if (!old || !now || *now > *old || *now < 0) return "prize units are only taken";
                 }
                 return "";
               }});

  // ---- areas without rules of their own yet (chat, support, spin records): signed-in
  // users for now. Below the roots that have rules of their own, nothing else is open.
  auto later = [](const RuleContext& c) -> std::string {
    const std::string& root = P(c, "root");
    if (ServerRoots().count(root)) return "not open to the app";
    return Authed(c);
  };
  t.push_back({"later areas: signed-in reads", Op::kRead, "{root}", true, later});
  t.push_back({"later areas: signed-in writes", Op::kWrite, "{root}", true, later});
  return t;
}

std::string EvaluateAccess(const std::vector<AccessRule>& table, const kv::db::AccessRequest& req,
                           const kv::db::TreeView& tree, std::string* rule_name) {
  if (rule_name) rule_name->clear();
  std::vector<std::string> path;
  std::string error;
  if (!kv::db::SplitPath(req.path, path, &error)) return error;
  if (path.empty()) return "the root is not readable or writable by the app";
  for (const auto& rule : table) {
    if (rule.op != req.op) continue;
    RuleContext ctx{req, tree, path, {}, {}};
    if (!Match(rule, path, ctx)) continue;
    if (rule_name) *rule_name = rule.name;
    return rule.check(ctx);
  }
  return "no rule allows this";
}

kv::db::AccessRules MakeAccessRules() {
  auto table = std::make_shared<const std::vector<AccessRule>>(BuildAccessRuleTable());
  return [table](const kv::db::AccessRequest& req, const kv::db::TreeView& tree) {
    return EvaluateAccess(*table, req, tree);
  };
}

}  // namespace kv::server
