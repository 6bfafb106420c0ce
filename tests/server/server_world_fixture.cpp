#include "server_world_fixture.h"

#include <algorithm>

namespace kv::server::testing {

ServerOptions TestOptions() {
  ServerOptions o;
  o.settings.stake_refund_after_s = 60;
  o.settings.presence_limit_s = 30;
  o.settings.turn_grace_s = 5;
  o.settings.sweep_interval_s = 1;
  return o;
}

void ServerWorld::SetUp() {
  if (admin_faults_) {
    // the server's connections behave as clients without a cache
    World* w = &world;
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

Phone& ServerWorld::AddPhone(const std::string& uid, int64_t credit) {
  auto p = std::make_unique<Phone>();
  p->app = &world.AddApp(uid);
  p->db = db::ConnectApp(*p->app, *store);
  p->db.SetAuthUid(uid);
  p->uid = uid;
  // as the wallet does for a new user
  for (const char* k : {"w_b", "d_b", "wd_c"}) p->db.Ref("cash_users/" + uid + "/" + k).SetValue(0);
  world.RunFor(0.1);
  if (credit > 0) {
    server.OperatorCredit(uid, credit);
    world.RunFor(0.1);
  }
  phones.push_back(std::move(p));
  return *phones.back();
}

std::string ServerWorld::Push(Phone& p, const std::string& queue, const Json& rec) {
  auto ref = p.db.Ref("cash_users/" + p.uid + "/" + queue).Push();
  ref.SetValue(rec);
  return ref.Key();
}

Json ServerWorld::Record(Phone& p, const std::string& queue, const std::string& key) {
  return Read("cash_users/" + p.uid + "/" + queue + "/" + key);
}

bool ServerWorld::Answered(Phone& p, const std::string& queue, const std::string& key, double timeout) {
  return world.RunUntil([&] { return Record(p, queue, key).contains("s"); }, timeout);
}

std::string ServerWorld::PayStake(Phone& p, int64_t fee) {
  std::string key = Push(p, "gm_rq", {{"a", -fee}, {"v", 12}});
  if (!Answered(p, "gm_rq", key)) return "";
  Json r = Record(p, "gm_rq", key);
  return r["s"] == 1 ? r["tid"].get<std::string>() : "";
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
  if (pool.empty()) pool = group.size() == 2 ? "two" : "four";
  std::string base = "cash_pb/" + pool + "/" + std::to_string(fee);
  m.path = base + "/room/" + rid;
  for (Phone* p : group) {
    m.stake_tid[p->uid] = PayStake(*p, fee);
    EXPECT_FALSE(m.stake_tid[p->uid].empty()) << p->uid;
  }
  Phone& first = *group[0];
  support::RaisePoolCounter(first.db, base);
  first.db.Root().UpdateChildren({{base + "/wList/" + std::to_string(++wait_keys_), rid},
                                  {base + "/room/" + rid,
                                   {{"gameRoomId", rid}, {"maxPlayerCount", pool == "two" ? 2 : 4}, {"game_play", 0},
                                    {"game_started", false}}}});
  world.RunFor(0.1);
  for (Phone* p : group) {
    Json rec = {{"userName", p->uid}, {"userImageUrl", ""}, {"assignedColor", "RED"}, {"userId", p->uid}};
    support::TakeSeat(p->db, m.path, rec);
    world.RunFor(0.1);
    p->db.Ref("wa_txn/" + m.stake_tid[p->uid]).UpdateChildren({{"gm_id", rid}});
  }
  world.RunFor(0.1);
  EXPECT_EQ(Read(m.path + "/players").size(), group.size());
  for (size_t i = 0; i < group.size(); ++i) {
    Seat seat;
    seat.phone = group[i];
    m.seats.push_back(seat);
  }
  if (start) StartSeated(m, presence);
  return m;
}

void ServerWorld::StartSeated(Match& m, bool presence) {
  m.seats.back().phone->db.Ref(m.path + "/game_started").SetValue(true);
  EXPECT_TRUE(world.RunUntil([&] { return Read(m.path + "/dm/1/0").is_array(); }, 5)) << "no dice in " << m.path;
  if (presence)
    for (size_t i = 0; i < m.seats.size(); ++i)
      m.seats[i].phone->db.Ref(m.path + "/game_play/j/" + kColour[i]).SetValue(1);
  world.RunFor(0.2);
}

std::array<std::vector<int>, 2> ServerWorld::IssuedDice(const Match& m) {
  std::array<std::vector<int>, 2> lists;
  for (int f = 0; f < 2; ++f) dice::ListLength(Read(m.path + "/dm/" + std::to_string(f)), &lists[static_cast<size_t>(f)]);
  return lists;
}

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
  s.phone->db.Ref(m.path + "/game_play/" + kCode[seat])
      .UpdateChildren({{"dRl", RecordJson(s.dRl)}, {"all/" + std::to_string(n), face}});
  s.rolls_written = std::max(s.rolls_written, n);
}

void ServerWorld::WriteMove(Match& m, size_t seat, int n, int token) {
  Seat& s = m.seats[seat];
  ludo::AddRecord(s.mvt, n, token);
  s.phone->db.Ref(m.path + "/game_play/" + kCode[seat] + "/mvt").SetValue(RecordJson(s.mvt));
  s.moves_written = std::max(s.moves_written, n);
}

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
        for (auto& [n, f] : sim.records[i].rolls)
          if (n <= m.seats[i].rolls_written) in.seats[i].rolls[n] = f;
        for (auto& [n, t] : sim.records[i].moves)
          if (n <= m.seats[i].moves_written) in.seats[i].moves[n] = t;
      }
      auto rep = ludo::ReplayMatch(in);
      if (rep.decided || rep.issue || !ludo::IsSeatColour(rep.awaiting)) break;
      size_t seat = static_cast<size_t>(ludo::Index(rep.awaiting));
      bool roll = rep.awaitingWhat.rfind("roll", 0) == 0;
      int n = std::stoi(rep.awaitingWhat.substr(rep.awaitingWhat.find(' ') + 1));
      if (roll) {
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
    world.RunFor(0.2);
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
  if (admin_faults_) world.RemoveSteppable(&server);
}


void ServerWorld::ExpectReconciled() {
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
