/*
 * Carries out operator commands given as text lines against a running server, and wraps the client
 * access rules so that new money requests can be refused while it drains. Run parses a line and
 * answers through the Reply it was given; some commands format JSON read from the store, others
 * call into ServerFunctions. BeginDrain sets a flag shared with the closures GuardRules has handed
 * out, so rules already installed start refusing at once. Pending counts unfinished work with
 * InFlightOf, and Tick has to be called regularly, since it sends the held drain reply once that
 * count reaches nothing. ReplayText rebuilds a match by replaying an ever longer prefix of its
 * archived records.
 */
#include "server/operator_console.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <array>
#include <optional>
#include <set>
#include <sstream>

#include "match/core/ludo_picture.h"
#include "match/core/ludo_sim.h"
#include "platform/schema.h"
#include "server/dice.h"
#include "server/ledger/ledger_store.h"
#include "server/room_status.h"
#include "server/server_functions.h"
#include "spin/verify.h"

namespace kv::server {

namespace sch = kv::schema;

namespace {

// The queues a phone asks for money movements in; a new record in one is refused while
// the server drains.
const std::set<std::string>& DrainedQueues() {
  // Refunds and wins are left out on purpose of the rule: they close something already begun, so
  // they must still be accepted during a drain, although InFlightOf counts them.
  static const std::set<std::string> queues = {
      std::string(sch::queue::kStake),   std::string(sch::queue::kTableEntry), std::string(sch::queue::kConvert),
      std::string(sch::queue::kDeposit), std::string(sch::queue::kWithdraw),   std::string(sch::queue::kSpin)};
  return queues;
}

// Empty segments are dropped, so "/a//b/" gives {"a", "b"} and a leading slash does not shift the
// positions that MakesNewRequest tests.
std::vector<std::string> Split(const std::string& path) {
  std::vector<std::string> out;
  std::string seg;
  std::istringstream in(path);
  while (std::getline(in, seg, '/'))
    if (!seg.empty()) out.push_back(seg);
  return out;
}

// A new record of a money queue that a draining server refuses: anything that starts
// something (a stake taken, a table joined, a conversion, a deposit, a withdrawal, a spin).
// A stake given back and a table left finish what was started, and go on.
bool StartsSomething(const std::string& queue, const Json& record) {
  if (!DrainedQueues().count(queue)) return false;
  // The sign tells the direction: an amount of -50 takes a stake and is refused, 50 gives one back
  // and passes. A missing amount reads as 0 and counts as a start.
  if (queue == sch::queue::kStake) return IntMember(record, sch::req::kAmount).value_or(0) <= 0;
  // Only an explicit 0 passes as leaving a table; a record without a type reads as 1 and is
  // refused as a join.
  if (queue == sch::queue::kTableEntry) return IntMember(record, sch::req::kType).value_or(1) != 0;
  return true;
}

// True when the write makes such a record where none was: a new key under a money queue of
// a user node, written as the record, a member of it, the queue or the whole user node.
bool MakesNewRequest(const kv::db::AccessRequest& req, const kv::db::TreeView& tree) {
  // Reads and deletions pass, since neither can create a request.
  if (req.op != kv::db::AccessRequest::Op::kWrite || req.after.is_null()) return false;
  auto segs = Split(req.path);
  if (segs.size() < 2 || segs[0] != sch::kUsers) return false;
  // the new records of one queue, given the queue's value before and after
  auto new_in_queue = [](const std::string& q, const Json& before, const Json& after) {
    // Keys that were there before are skipped, so rewriting a queue with its old records is not
    // refused. One new record that starts something is enough to refuse the whole write.
    if (!after.is_object()) return false;
    for (auto it = after.begin(); it != after.end(); ++it)
      if (!(before.is_object() && before.contains(it.key())) && StartsSomething(q, it.value())) return true;
    return false;
  };
  // The write replaces a whole user node, so each money queue in it is compared with its earlier
  // value.
  if (segs.size() == 2) {
    if (!req.after.is_object()) return false;
    for (const auto& q : DrainedQueues())
      if (new_in_queue(q, Member(req.before, q), Member(req.after, q))) return true;
    return false;
  }
  if (!DrainedQueues().count(segs[2])) return false;
  if (segs.size() == 3) return new_in_queue(segs[2], req.before, req.after);
  // The path reaches a record or something below it. If the record exists already, the write
  // changes an old request and goes through, whatever its depth.
  if (!tree.Read(segs[0] + "/" + segs[1] + "/" + segs[2] + "/" + segs[3]).is_null()) return false;
  // a member of a new record alone says too little of it: refused as a start
  return segs.size() > 4 || StartsSomething(segs[2], req.after);
}

std::string Plural(int64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string SeatText(int seat) { return std::string(ludo::ColourText(ludo::ColourAt(seat))); }
std::string CodeOf(int seat) { return std::string(ludo::SeatCode(ludo::ColourAt(seat))); }
// Gives -1 for an unknown colour and also for a real colour whose seat is not among the first
// `seats`; callers must test for it before using the result as an index.
int SeatOfColour(const std::string& colour, int seats) {
  for (int i = 0; i < seats; ++i)
    if (colour == SeatText(i)) return i;
  return -1;
}
// A record counter: a whole number >= 1 in canonical decimal form.
std::optional<int> Counter(const std::string& k) {
  // Seven digits at most keep std::stoi far inside the int range (9999999 is the largest).
  // Refusing a leading zero means "07" cannot stand beside "7" as a second name for the same
  // record.
  if (k.empty() || k.size() > 7 || k[0] == '0' || k.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  return std::stoi(k);
}

// The records of an archive list (object or list form, as the store reads it back) with
// a counter key >= 1 and a value in the int range.
void ArchivedRecords(const Json& v, ludo::RecordMap& into) {
  // Values that are no integer, or do not fit an int, are skipped without a word, so the narrowing
  // cast cannot change a number.
  auto take = [&into](int n, const Json& value) {
    auto x = AsInt(value);
    if (x && *x >= INT32_MIN && *x <= INT32_MAX) into[n] = static_cast<int>(*x);
  };
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it)
      if (auto n = Counter(it.key())) take(*n, it.value());
  } else if (v.is_array()) {
    // In list form the index is the counter. Counters begin at 1, so slot 0 is passed over, and
    // the upper bound admits the same numbers as the seven digits in Counter.
    for (size_t i = 1; i < v.size() && i < 10'000'000; ++i) take(static_cast<int>(i), v[i]);
  }
}

// Gives "?" when the seat has no readable uid, so that the replay text keeps its shape for a
// damaged record.
std::string UidOf(const Json& srv, int seat) {
  const Json& u = Member(srv, "u");
  if (u.is_array() && seat < static_cast<int>(u.size()) && u[static_cast<size_t>(seat)].is_string())
    return u[static_cast<size_t>(seat)].get<std::string>();
  return "?";
}

}  // namespace

std::string InFlight::Text() const {
  return Plural(requests, "request unanswered", "requests unanswered") + ", " +
         Plural(outbox, "record to write", "records to write") + ", " + Plural(rooms, "match in play", "matches in play");
}

// Values of the wrong shape are passed over instead of failing, so one damaged user cannot stop
// the count for the others.
InFlight InFlightOf(const Json& users, const Json& server_rooms) {
  InFlight f;
  if (users.is_object())
    for (const auto& u : users) {
      if (!u.is_object()) continue;
      // This list is wider than DrainedQueues: refunds and wins are still accepted during a drain,
      // and the drain is not over until they are answered too.
      for (std::string_view q : {sch::queue::kStake, sch::queue::kTableEntry, sch::queue::kRefund, sch::queue::kWin,
                                 sch::queue::kDeposit, sch::queue::kWithdraw, sch::queue::kConvert, sch::queue::kSpin}) {
        const Json& recs = Member(u, q);
        if (recs.is_object())
          for (const auto& rec : recs)
            if (Unanswered(rec)) ++f.requests;
      }
      const Json& ob = Member(Member(u, sch::user::kServerKept), sch::user_sv::kOutbox);
      if (ob.is_object()) f.outbox += static_cast<int64_t>(ob.size());
    }
  // A room whose status cannot be read counts as active, so a drain waits for it instead of
  // reporting too early.
  if (server_rooms.is_object())
    for (const auto& r : server_rooms)
      if (r.is_object() && StoredRoomStatus(r).value_or(RoomStatus::kActive) == RoomStatus::kActive) ++f.rooms;
  return f;
}

// Step k replays k records from the start, so a full run of 2000 steps works through 1 + 2 + ... +
// 2000 = 2001000 records; doubling the limit makes that about four times as much.
constexpr int kMaxReplayRecords = 2000;

// Works with two inputs: `full` holds the entire archive, `in` begins without records and receives
// one at a time from it. Comparing the two shows which record the rules want next and whether it
// was ever written.
std::string ReplayText(const std::string& key, const Json& srv, const Json& archive, const Json& node) {
  std::ostringstream out;
  // The clamp keeps the seat count within the four seats indexed below: 9 becomes 4, while a
  // missing count becomes 0 and ends in the message about no seats.
  int seats = static_cast<int>(std::clamp<int64_t>(IntMember(srv, "n").value_or(0), 0, 4));
  int to_win = static_cast<int>(std::clamp<int64_t>(IntMember(srv, "tw").value_or(4), 1, 4));
  if (seats < 2) return "replay of " + key + ": the record names no seats\n";
  out << "replay of room " << key << " (" << StringMember(srv, "p").value_or("?") << "): " << seats << " seats, stake "
      << IntMember(srv, "f").value_or(0) << ", " << to_win << " tokens to win, status "
      << StringMember(srv, "st").value_or("a") << "\n";
  ludo::ReplayInput full;
  full.howManyPlayers = seats;
  full.tokenReqToWin = to_win;
  full.forfeitBrokenRecords = true;
  for (int i = 0; i < seats; ++i) {
    auto& s = full.seats[static_cast<size_t>(i)];
    const Json& a = Member(archive, CodeOf(i));
    ArchivedRecords(Member(a, "r"), s.rolls);
    ArchivedRecords(Member(a, "m"), s.moves);
    out << "  " << SeatText(i) << "  " << UidOf(srv, i) << "  " << s.rolls.size() << " rolls, "
        << s.moves.size() << " moves archived\n";
  }
  const Json& lv = Member(srv, "lv");
  // Keys here are colour texts. One that matches no seat in play gives -1 and is ignored.
  if (lv.is_object())
    for (auto it = lv.begin(); it != lv.end(); ++it)
      if (int seat = SeatOfColour(it.key(), seats); seat >= 0) full.departed.push_back(ludo::ColourAt(seat));
  std::array<std::vector<int>, 2> dice;
  bool have_dice = true;
  // dm/<flag>: read back as a list when both flags are there
  const Json& dm = Member(node, sch::room::kDice);
  for (size_t f = 0; f < 2; ++f) {
    // The two lists may come back as an array or as an object with keys "0" and "1". ListLength
    // stands before have_dice in the condition, so the second list is still read when the first
    // one failed.
    Json list = dm.is_array() ? (f < dm.size() ? dm[f] : Json()) : Member(dm, std::to_string(f));
    have_dice = dice::ListLength(list, &dice[f]).has_value() && have_dice;
  }
  // Two readable but empty lists are treated like missing dice, because checking faces against
  // nothing would tell the operator nothing.
  if (have_dice && !(dice[0].empty() && dice[1].empty())) full.diceLists = dice;
  else out << "  (the issued dice are not at hand: faces are not checked against them)\n";

  // Copies the set-up (seats, tokens to win, departed colours, dice) and then clears only the
  // records, so both inputs differ in nothing but how far the match has got.
  ludo::ReplayInput in = full;
  for (auto& s : in.seats) s = ludo::SeatRecords{};
  ludo::MatchConfig config;
  config.howManyPlayers = seats;
  config.tokenReqToWin = to_win;
  // Counts the forfeits already printed. Every replay starts over and lists the earlier ones
  // again, so without this index they would be repeated at each step.
  size_t forfeits = 0;
  int turn = 1;
  // Each step adds the one record the rules wait for next, as a phone replaying the match
  // would take it, and replays from the start: the rules core alone says what comes next.
  // That costs the square of the records, so they are bounded: an archive swollen by a
  // seat cannot hold the server's loop.
  auto rep = ludo::ReplayMatch(in);
  for (int step = 0;; ++step) {
    if (step == kMaxReplayRecords) {
      out << "stopped: the replay is cut after " << kMaxReplayRecords << " records\n";
      break;
    }
    for (; forfeits < rep.forfeits.size(); ++forfeits) out << "  forfeit: " << rep.forfeits[forfeits].what << "\n";
    if (rep.issue) {
      out << "stopped: " << rep.issue->what << "\n";
      break;
    }
    if (rep.decided) {
      out << "decided: " << (ludo::IsSeatColour(rep.winner) ? std::string(ludo::ColourText(rep.winner)) + " (" +
                                                                  UidOf(srv, ludo::Index(rep.winner)) + ") won"
                                                            : std::string("no winner"))
          << " after " << rep.rollsReplayed << " rolls and " << rep.movesReplayed << " moves\n";
      break;
    }
    // The awaited colour becomes an array index below, so anything that is not a seat colour has
    // to end the loop here.
    if (!ludo::IsSeatColour(rep.awaiting)) {
      out << "stopped: nothing awaited\n";
      break;
    }
    // Depends on the wording of awaitingWhat, a kind followed by a counter: "roll 3" gives kind
    // "roll" and n 3. Every kind other than "roll" is looked up among the moves.
    std::istringstream what(rep.awaitingWhat);
    std::string kind;
    int n = 0;
    what >> kind >> n;
    auto seat = static_cast<size_t>(ludo::Index(rep.awaiting));
    const auto& have = kind == "roll" ? full.seats[seat].rolls : full.seats[seat].moves;
    auto rec = have.find(n);
    std::string who = std::string(ludo::ColourText(rep.awaiting)) + " (" + UidOf(srv, static_cast<int>(seat)) + ")";
    // The usual end for a match still in play: the rules wait for a record the archive does not
    // have.
    if (rec == have.end()) {
      out << "awaiting " << who << ": " << rep.awaitingWhat << ", not written\n";
      break;
    }
    (kind == "roll" ? in.seats[seat].rolls : in.seats[seat].moves)[n] = rec->second;
    out << "turn " << turn << ": " << who << " wrote " << rep.awaitingWhat << ": "
        << (kind == "roll" ? "face " : "token ") << rec->second << "\n";
    // The board once the turn is over: the next record awaited is a roll.
    auto after = ludo::ReplayMatch(in);
    // A turn here ends whenever a roll is awaited next, even by the same seat, so an extra roll
    // gets its own number and its own picture. The rfind call at position 0 is a prefix test.
    if (after.issue || after.decided || after.awaitingWhat.rfind("roll", 0) == 0) {
      ludo::Match m(config);
      m.state() = after.final;
      out << ludo::BoardPicture(m);
      if (!after.decided && !after.issue) ++turn;
    }
    // Must come last, since the picture and the turn test above still read `after`. Keeping the
    // result saves the next step from replaying the same records a second time.
    rep = std::move(after);
  }
  return out.str();
}

// The server is held by reference and has to outlive the console; the store is shared.
OperatorConsole::OperatorConsole(ServerFunctions& server, std::shared_ptr<kv::db::EmbeddedStore> store)
    : server_(server), store_(std::move(store)) {}

// The closure copies the shared pointer to the flag and not `this`, so it stays valid without the
// console and sees a drain that begins after the rules were installed. An empty result means no
// objection, and that is also the result when no inner rules were given.
kv::db::AccessRules OperatorConsole::GuardRules(kv::db::AccessRules rules) const {
  return [rules = std::move(rules), draining = draining_](const kv::db::AccessRequest& req,
                                                          const kv::db::TreeView& tree) -> std::string {
    // Tested before the inner rules, so a phone gets the drain text even if those rules would have
    // denied the write for another reason.
    if (draining->load() && MakesNewRequest(req, tree)) return kDrainingRefusal;
    return rules ? rules(req, tree) : std::string();
  };
}

// Reads the whole users tree and all registered rooms, which is costly; Tick therefore returns
// early unless a drain reply is being held.
InFlight OperatorConsole::Pending() const {
  return InFlightOf(store_->Read(std::string(sch::kUsers)), store_->Read(sch::Join(sch::kServerState, sch::srv::kRooms)));
}

void OperatorConsole::BeginDrain() {
  // exchange returns the earlier value, so the log gets one line even when "stop" follows "drain".
  if (!draining_->exchange(true)) server_.Log().Line("draining: new money requests refused");
}

void OperatorConsole::Tick() {
  if (!drain_reply_) return;
  InFlight f = Pending();
  if (!f.MoneyDone() || f.rooms > 0) return;
  // The reply is taken out and the member cleared before the call, so a reply that leads back into
  // the console cannot send it twice. A moved-from std::function has no guaranteed state, hence
  // the explicit nullptr.
  auto reply = std::move(drain_reply_);
  drain_reply_ = nullptr;
  reply("drained: nothing in flight\n");
}

void OperatorConsole::Run(const std::string& line, Reply reply) {
  std::istringstream in(line);
  std::string cmd;
  in >> cmd;
  if (cmd.empty()) return;
  // Holds `reply` by reference, so it may be used only until Run returns. Callbacks that can fire
  // later, as for credit, must copy `reply` instead.
  auto say = [&reply](const std::string& text) { reply(text + "\n"); };
  if (cmd == "quit" || cmd == "stop") {
    // Only raises a flag and starts the drain; the process loop learns of it through QuitAsked,
    // and no reply is held for the end of the drain.
    quit_ = true;
    BeginDrain();
    say("stopping: " + Pending().Text());
  } else if (cmd == "credit") {
    std::string uid;
    long long chips = 0;
    if (!(in >> uid >> chips)) return say("usage: credit <uid> <chips>");
    // `what` has two meanings: the transaction id when ok is true, the reason for the refusal
    // otherwise.
    server_.OperatorCredit(uid, chips, [uid, chips, reply](bool ok, const std::string& what) {
      reply(ok ? "credited " + std::to_string(chips) + " to " + uid + ", tid " + what + "\n"
               : "credit refused: " + what + "\n");
    });
  } else if (cmd == "reconcile") {
    say(server_.Reconcile().Summary());
  } else if (cmd == "ledger") {
    std::string uid;
    if (!(in >> uid)) return say("usage: ledger <uid>");
    reply(Ledger(uid));
  } else if (cmd == "audit") {
    reply(Audit());
  } else if (cmd == "read") {
    std::string path;
    in >> path;
    say(store_->Read(path).dump(2));
  } else if (cmd == "dump") {
    std::string path;
    in >> path;
    say("dump " + path + " " + store_->Read(path).dump());
  } else if (cmd == "verify") {
    // verify room <room path> | verify spin <path of an answered sp_rq record>
    std::string kind, path;
    in >> kind >> path;
    if ((kind != "room" && kind != "spin") || path.empty()) return say("usage: verify room|spin <path>");
    auto v = kind == "room" ? kv::spin::VerifyRoom(store_->Read(path)) : kv::spin::VerifySpinAnswer(store_->Read(path));
    say((v.ok ? "verified: " : "NOT verified: ") + v.text);
  } else if (cmd == "rooms") {
    reply(Rooms());
  } else if (cmd == "replay") {
    std::string room;
    if (!(in >> room)) return say("usage: replay <room key, id or path>");
    reply(Replay(room));
  } else if (cmd == "restart") {
    server_.Restart();
    say("restarted");
  } else if (cmd == "drain") {
    BeginDrain();
    say("draining: new money requests refused; " + Pending().Text());
    // There is room for one waiting reply, so the earlier asker is told before being replaced and
    // is not left without an answer.
    if (drain_reply_) drain_reply_("drain asked again: reported on the newer request\n");
    drain_reply_ = reply;
    // On an idle server this reports "drained" at once. It has to follow the "draining" line
    // above, or the two answers would arrive in the wrong order.
    Tick();
  } else if (cmd == "help") {
    say("commands: credit <uid> <chips>, reconcile, ledger <uid>, audit, read <path>, dump <path>, rooms, "
        "replay <room>, verify room|spin <path>, restart, drain, stop, quit");
  } else {
    say("unknown command: " + cmd);
  }
}

// The text is built in `out` and dropped if the ledger throws, so the operator sees either the
// full listing or one line with the error, never half a list.
std::string OperatorConsole::Ledger(const std::string& uid) const {
  std::ostringstream out;
  try {
    auto* ledger = server_.ledger();
    if (!ledger) return "ledger of " + uid + " not read: the ledger of record is not open\n";
    auto entries = ledger->Entries(uid);
    auto b = ledger->Balances(uid);
    out << "ledger of " << uid << ": chips " << b.chips << ", winnings " << b.winnings << ", referral " << b.referral
        << ", held " << b.held << "; " << entries.size() << " entries\n";
    // Only positive amounts need a sign added; negative ones print their own.
    for (const auto& e : entries)
      out << "  " << e.t << "  " << e.op << "  " << e.account << "  " << (e.amount > 0 ? "+" : "") << e.amount
          << "  movement " << e.movement << "  (" << e.idem << ")\n";
  } catch (const std::exception& e) {
    return "ledger of " + uid + " not read: " + e.what() + "\n";
  }
  return out.str();
}

// The reconciliation in detail: the SQL figures, the tree's, and every problem on its own line.
std::string OperatorConsole::Audit() const {
  // Sets two independent sums side by side, the ledger's own Check and Reconcile over the tree. As
  // in Ledger, an exception replaces everything gathered so far.
  std::ostringstream out;
  try {
    auto* ledger = server_.ledger();
    if (!ledger) return "audit not made: the ledger of record is not open\n";
    auto a = ledger->Check();
    auto r = server_.Reconcile();
    out << "ledger: credits " << a.credits << " = users " << a.users_total << " + held " << a.held << " + pots "
        << a.pots << " + fees " << a.fees << "; " << a.movements << " movements, " << a.transfers << " transfers, "
        << a.users << " users\n";
    out << "tree: credits " << r.credits << " = balances " << r.balances << " + stakes " << r.stakes << " + fees "
        << r.fees << "; records " << r.txn_sum << ", unanswered " << r.unanswered << "\n";
    for (const auto& p : r.problems) out << "  problem: " << p << "\n";
    // The verdict is Reconcile's flag; the figures from Check are printed for comparison.
    out << (r.ok ? "audit: ok" : "audit: NOT OK") << "\n";
  } catch (const std::exception& e) {
    return std::string("audit not made: ") + e.what() + "\n";
  }
  return out.str();
}

std::string OperatorConsole::Rooms() const {
  Json rooms = store_->Read(sch::Join(sch::kServerState, sch::srv::kRooms));
  std::ostringstream out;
  int64_t n = 0;
  // The rooms go to a stream of their own because their number is printed ahead of them and is
  // known only after the loop.
  std::ostringstream lines;
  if (rooms.is_object())
    for (auto it = rooms.begin(); it != rooms.end(); ++it) {
      const Json& r = it.value();
      // The same test as in InFlightOf, so this list shows the rooms a drain is waiting for.
      if (!r.is_object() || StoredRoomStatus(r).value_or(RoomStatus::kActive) != RoomStatus::kActive) continue;
      ++n;
      lines << "  " << it.key() << "  " << StringMember(r, "p").value_or("?") << "  stake " << IntMember(r, "f").value_or(0)
            << "  seats " << IntMember(r, "n").value_or(0) << "  started " << IntMember(r, "ts").value_or(0) << "  players";
      const Json& u = Member(r, "u");
      if (u.is_array())
        for (const auto& uid : u) lines << " " << (uid.is_string() ? uid.get<std::string>() : "?");
      lines << "\n";
    }
  out << "rooms in play: " << n << "\n" << lines.str();
  return out.str();
}

std::string OperatorConsole::Replay(const std::string& room) const {
  std::string rooms_path = sch::Join(sch::kServerState, sch::srv::kRooms);
  std::string key;
  // The text becomes part of a store path, so SafeKey is asked before the read. Input that is a
  // path or an id falls through to the search below.
  if (SafeKey(room) && store_->Read(rooms_path + "/" + room).is_object()) {
    key = room;
  } else {
    // a room's path, or its id under whichever node it is
    Json rooms = store_->Read(rooms_path);
    if (rooms.is_object())
      for (auto it = rooms.begin(); it != rooms.end() && key.empty(); ++it) {
        std::string p = StringMember(it.value(), "p").value_or("");
        // Matches the whole path or its last segment. For "t/ab12" and room "ab12" the comparison
        // starts at 2 and the character at 1 is "/", a hit; "b12" starts at 3, finds "a" at 2 and
        // fails. The size test comes first to keep the unsigned subtraction from wrapping.
        if (!p.empty() && (p == room || (p.size() > room.size() && p.compare(p.size() - room.size(), room.size(), room) == 0 &&
                                         p[p.size() - room.size() - 1] == '/')))
          key = it.key();
      }
  }
  if (key.empty()) return "replay: no room " + room + " in the server's records\n";
  Json srv = store_->Read(rooms_path + "/" + key);
  Json archive = store_->Read(sch::Join(sch::kServerState, sch::srv::kArchive) + "/" + key);
  std::string path = StringMember(srv, "p").value_or("");
  // Without a stored path the node stays null; the replay still runs, only without checking faces
  // against the issued dice.
  Json node = path.empty() ? Json() : store_->Read(path);
  return ReplayText(key, srv, archive, node);
}

}  // namespace kv::server
