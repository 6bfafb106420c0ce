/*
 * Drives the server functions through whole matches by writing phone records into the embedded
 * store and stepping a simulated world. A match goes from paid stakes to a seated room, then to
 * the start flag and the server's dice, then to rolls and moves in turn order, and last to the win
 * claim. The `Match` carries the state between these steps: its seats hold the records written so
 * far and the highest roll and move numbers. Helpers run the world after writing where the next
 * step depends on the server's reaction.
 */
#include "server_world_fixture.h"

#include <algorithm>

namespace kv::server::testing {

std::array<std::string, 4> BySeat(std::string_view (*text)(ludo::Colour)) {
  std::array<std::string, 4> out;
  for (size_t i = 0; i < out.size(); ++i) out[i] = std::string(text(ludo::ColourAt(static_cast<int>(i))));
  return out;
}

ServerOptions TestOptions() {
  ServerOptions o;
  o.settings.stake_refund_after_s = 60;
  o.settings.presence_limit_s = 30;
  o.settings.turn_grace_s = 5;
  o.settings.sweep_interval_s = 1;
  return o;
}

// `admin_faults_` is read here once, so a test that wants faulty server connections must set it
// before this runs.
void ServerWorld::SetUp() {
  if (admin_faults_) {
    // the server's connections behave as clients without a cache
    World* w = &world;
    // The factory captures the store pointer and the faults by value, so it does not depend on
    // this function's locals. The raw world pointer stays valid because `world` is declared before
    // `server` and is destroyed after it.
    auto st = store;
    db::Faults f = *admin_faults_;
    server.Attach(
        [w, st, f] {
          db::Database admin = db::ConnectAdmin(*w, *st);
          admin.SetFaults(f);
          return admin;
        },
        store, world.ServerDispatch());
    world.AddSteppable(&server);
  } else {
    server.Attach(world, store);
  }
  server.Start();
  world.RunFor(0.2);
}

// The zero balances come before any credit, since `Chips` and `Winnings` read integers and would
// throw on a null value. Phones are held by `unique_ptr`, so the returned reference survives
// growth of `phones`.
Phone& ServerWorld::AddPhone(const std::string& uid, int64_t credit) {
  auto p = std::make_unique<Phone>();
  p->app = &world.AddApp(uid);
  p->db = db::ConnectApp(*p->app, *store);
  p->db.SetAuthUid(uid);
  p->uid = uid;
  // as the wallet does for a new user
  for (std::string_view k : {schema::user::kWinnings, schema::user::kChips, schema::user::kWithdrawals})
    p->db.Ref(schema::UserMember(uid, k)).SetValue(0);
  world.RunFor(0.1);
  if (credit > 0) {
    server.OperatorCredit(uid, credit);
    world.RunFor(0.1);
  }
  phones.push_back(std::move(p));
  return *phones.back();
}

// Does not step the world, so a test can push several requests at the same simulated moment.
std::string ServerWorld::Push(Phone& p, std::string_view queue, const Json& rec) {
  auto ref = p.db.Ref(schema::QueuePath(p.uid, queue)).Push();
  ref.SetValue(rec);
  return ref.Key();
}

Json ServerWorld::Record(Phone& p, std::string_view queue, const std::string& key) {
  return Read(schema::Join(schema::QueuePath(p.uid, queue), key));
}

// True for a refusal as well as a success: it waits for the status to exist, not for its value.
bool ServerWorld::Answered(Phone& p, std::string_view queue, const std::string& key, double timeout) {
  return world.RunUntil([&] { return Record(p, queue, key).contains(schema::req::kStatus); }, timeout);
}

std::string ServerWorld::PayStake(Phone& p, int64_t fee) {
  namespace req = schema::req;
  // A stake is a negative amount: a fee of 10 is sent as -10.
  std::string key = Push(p, schema::queue::kStake, {{req::kAmount, -fee}, {req::kVersion, 12}});
  if (!Answered(p, schema::queue::kStake, key)) return "";
  Json r = Record(p, schema::queue::kStake, key);
  return r[req::kStatus] == 1 ? r[req::kTxn].get<std::string>() : "";
}

std::optional<ludo::ReplayResult> ServerWorld::ReplayArchive(const std::string& path, int seats) {
  const Rooms::Room* room = server.rooms()->Find(path);
  if (!room) return std::nullopt;
  ludo::ReplayInput in;
  in.howManyPlayers = seats;
  for (size_t i = 0; i < static_cast<size_t>(seats); ++i) {
    in.seats[i].rolls = room->rolls[i];
    in.seats[i].moves = room->moves[i];
  }
  return ludo::ReplayMatch(in);
}

Match ServerWorld::StartPublicMatch(std::vector<Phone*> group, int64_t fee, const std::string& rid, bool presence,
                                    bool start, std::string pool) {
  Match m;
  m.rid = rid;
  m.fee = fee;
  namespace room = schema::room;
  namespace player = schema::player;
  // Two phones default to the two-seat pool and any other group size to the four-seat pool. Naming
  // the pool allows a partly filled room, such as two phones in a room of four.
  if (pool.empty()) pool = group.size() == 2 ? schema::kPoolTwo : schema::kPoolFour;
  std::string base = schema::Path({schema::kPublicPools, pool, std::to_string(fee)});
  m.path = schema::Path({base, schema::kPoolRooms, rid});
  for (Phone* p : group) {
    m.stake_tid[p->uid] = PayStake(*p, fee);
    EXPECT_FALSE(m.stake_tid[p->uid].empty()) << p->uid;
  }
  Phone& first = *group[0];
  support::RaisePoolCounter(first.db, base);
  // The wait-list entry and the room it names are written in one update, so neither is seen
  // without the other. The counter gives each match of the fixture its own entry key.
  first.db.Root().UpdateChildren({{schema::Path({base, schema::kPoolWaitList, std::to_string(++wait_keys_)}), rid},
                                  {m.path,
                                   {{room::kId, rid},
                                    {room::kSeats, pool == schema::kPoolTwo ? 2 : 4},
                                    {room::kPlay, 0},
                                    {room::kStarted, false}}}});
  world.RunFor(0.1);
  // Seats are taken one by one with the world running between, because the order of `group` is
  // also the index into `m.seats`, `kColour` and `kCode`.
  for (Phone* p : group) {
    Json rec = {{player::kName, p->uid}, {player::kImage, ""}, {player::kColour, "RED"}, {player::kUserId, p->uid}};
    support::TakeSeat(p->db, m.path, rec);
    world.RunFor(0.1);
    p->db.Ref(schema::TransactionPath(m.stake_tid[p->uid])).UpdateChildren({{schema::txn::kRoom, rid}});
  }
  world.RunFor(0.1);
  EXPECT_EQ(Read(schema::Join(m.path, room::kPlayers)).size(), group.size());
  for (size_t i = 0; i < group.size(); ++i) {
    Seat seat;
    seat.phone = group[i];
    m.seats.push_back(seat);
  }
  if (start) StartSeated(m, presence);
  return m;
}

void ServerWorld::StartSeated(Match& m, bool presence) {
  namespace room = schema::room;
  m.seats.back().phone->db.Ref(schema::Join(m.path, room::kStarted)).SetValue(true);
  EXPECT_TRUE(world.RunUntil(
      [&] {
        // Waits for the first entry of the second dice list, since `IssuedDice` reads both lists.
        return Read(schema::Path({m.path, room::kDice, "1", "0"})).is_array();
      },
      5))
      << "no dice in " << m.path;
  if (presence)
    for (size_t i = 0; i < m.seats.size(); ++i)
      m.seats[i].phone->db.Ref(schema::Path({m.path, room::kPlay, schema::play::kJoined, kColour[i]})).SetValue(1);
  world.RunFor(0.2);
}

std::array<std::vector<int>, 2> ServerWorld::IssuedDice(const Match& m) {
  std::array<std::vector<int>, 2> lists;
  for (int f = 0; f < 2; ++f)
    dice::ListLength(Read(schema::Path({m.path, schema::room::kDice, std::to_string(f)})),
                     &lists[static_cast<size_t>(f)]);
  return lists;
}

// Record numbers become text keys, and the map's own timestamp entry is replaced by the server's
// under `-1`: rolls {1: 6, 2: 3} give "1": 6, "2": 3 and "-1".
Json ServerWorld::RecordJson(const ludo::RecordMap& map) {
  Json j = Json::object();
  for (auto& [k, v] : map)
    if (k != ludo::kTimestampKey) j[std::to_string(k)] = v;
  j["-1"] = db::ServerTimestamp();
  return j;
}

void ServerWorld::WriteRoll(Match& m, size_t seat, int n, int face) {
  Seat& s = m.seats[seat];
  ludo::AddRecord(s.dRl, n, face);
  s.phone->db.Ref(schema::Path({m.path, schema::room::kPlay, kCode[seat]}))
      .UpdateChildren({{schema::play::kRolls, RecordJson(s.dRl)},
                       {schema::Join(schema::play::kAllRolls, std::to_string(n)), face}});
  // Taking the maximum keeps the count from falling when an earlier roll is written again.
  s.rolls_written = std::max(s.rolls_written, n);
}

void ServerWorld::WriteMove(Match& m, size_t seat, int n, int token) {
  Seat& s = m.seats[seat];
  ludo::AddRecord(s.mvt, n, token);
  s.phone->db.Ref(schema::Path({m.path, schema::room::kPlay, kCode[seat], schema::play::kMoves}))
      .SetValue(RecordJson(s.mvt));
  s.moves_written = std::max(s.moves_written, n);
}

// Needs a decided `sim`, as the winner's index is used unchecked. A refused claim also counts as
// answered, so a test that needs payment must check the status or balance.
Phone& ServerWorld::ClaimWin(Match& m, const ludo::SimResult& sim, int64_t pot) {
  size_t w = SeatOfWinner(sim);
  Phone& winner = *m.seats[w].phone;
  winner.db.Ref(m.path + "/game_play/win").SetValue(kColour[w]);
  std::string claim = Push(winner, schema::queue::kWin, {{"a", pot}, {"gid", m.rid}, {"e", 1}});
  EXPECT_TRUE(Answered(winner, schema::queue::kWin, claim));
  return winner;
}

// Each round simulates the match again from its first roll on the dice issued so far, with the
// same seed so that earlier choices repeat, then writes the records not yet in the store.
ludo::SimResult ServerWorld::Play(Match& m, uint64_t seed, int stop_after_rolls) {
  ludo::SimResult sim;
  auto total_rolls = [&] {
    int t = 0;
    for (const auto& s : m.seats) t += s.rolls_written;
    return t;
  };
  for (int round = 0; round < 400; ++round) {
    ludo::SimOptions o;
    o.howManyPlayers = static_cast<int>(m.seats.size());
    o.seed = seed;
    o.diceLists = IssuedDice(m);
    o.chooser = ludo::RandomChooser(seed);
    o.keepRecords = true;
    sim = ludo::SimulateMatch(o);
    bool wrote = false;
    for (;;) {
      ludo::ReplayInput in;
      in.howManyPlayers = o.howManyPlayers;
      for (size_t i = 0; i < m.seats.size(); ++i) {
        // The simulation runs ahead of the store, so the replay gets just the records already
        // written and names the seat and record due next.
        for (auto& [n, f] : sim.records[i].rolls)
          if (n <= m.seats[i].rolls_written) in.seats[i].rolls[n] = f;
        for (auto& [n, t] : sim.records[i].moves)
          if (n <= m.seats[i].moves_written) in.seats[i].moves[n] = t;
      }
      auto rep = ludo::ReplayMatch(in);
      if (rep.decided || rep.issue || !ludo::IsSeatColour(rep.awaiting)) break;
      size_t seat = static_cast<size_t>(ludo::Index(rep.awaiting));
      bool roll = rep.awaitingWhat.rfind("roll", 0) == 0;
      // The number follows the first space: "roll 12" gives `roll` true and `n` 12.
      int n = std::stoi(rep.awaitingWhat.substr(rep.awaitingWhat.find(' ') + 1));
      if (roll) {
        // Tested before a roll but not before a move, so the move that follows the last permitted
        // roll is still written.
        if (total_rolls() >= stop_after_rolls) break;
        auto it = sim.records[seat].rolls.find(n);
        if (it == sim.records[seat].rolls.end()) break;  // needs more dice
        WriteRoll(m, seat, n, it->second);
      } else {
        auto it = sim.records[seat].moves.find(n);
        if (it == sim.records[seat].moves.end()) break;
        WriteMove(m, seat, n, it->second);
      }
      wrote = true;
      world.Step(1.0 / 30);
    }
    // Gives the server time to issue more dice before the next round reads them.
    world.RunFor(0.2);
    // A decided simulation is not enough: a round that wrote records is followed by another, which
    // must find nothing left to write.
    if (sim.decided && !wrote) return sim;
    if (total_rolls() >= stop_after_rolls) return sim;
    if (!wrote) {
      ADD_FAILURE() << "no progress: " << sim.stopReason;
      return sim;
    }
  }
  return sim;
}

void ServerWorld::TearDown() {
  // Undoes the registration `SetUp` makes when faults are set, before the server member is
  // destroyed.
  if (admin_faults_) world.RemoveSteppable(&server);
}


void ServerWorld::ExpectReconciled() {
  // Lets pending work settle first, so the books are not compared halfway through a payment.
  world.RunFor(0.5);
  auto r = server.Reconcile();
  EXPECT_TRUE(r.ok) << r.Summary();
}

WorldOptions ServerWorld::Checked() {
  WorldOptions o;
  o.rethrow_controller_errors = true;
  return o;
}

}  // namespace kv::server::testing
