/*
 * Builds a running public match on the real server functions and gives tests handles to its
 * phones. The constructor brings up world, store and server; StartMatch then takes the seats
 * through funding, stake, seating and start before it opens the screens. Later steps use what
 * earlier ones left in seats_, rid_ and path_, so StartMatch comes before the calls that take a
 * seat index. The world advances only when it is run, so writes are followed by short runs or by
 * waits on a condition.
 */
#include "e2e/flow_server_world.h"

#include <gtest/gtest.h>

namespace kv::match::flow::e2e {

// Short limits keep the waits in the tests small: the cancel test, for example, allows 60 s for
// the flag, which leaves room for the 30 s presence limit and the sweeps that run every second.
server::ServerOptions FlowServerOptions() {
  server::ServerOptions o;
  o.settings.presence_limit_s = 30;
  o.settings.turn_grace_s = 5;
  o.settings.sweep_interval_s = 1;
  o.settings.stake_refund_after_s = 600;
  return o;
}

WorldOptions FlowWorldOptions(uint64_t seed) {
  WorldOptions w;
  w.rethrow_controller_errors = true;
  w.seed = seed;
  w.frame_dt = 1.0 / 20.0;
  // The connectivity probe goes to a closed local port: no test reaches a real service.
  w.settings_overrides = {{"probe_url", "http://127.0.0.1:9/probe"}};
  return w;
}

FlowServerWorld::FlowServerWorld(uint64_t seed) : world_(FlowWorldOptions(seed)), server_(FlowServerOptions()) {
  store_ = db::AttachStore(world_);
  server_.Attach(world_, store_);
  server_.Start();
  world_.RunFor(0.2);
}

// Members are destroyed in reverse order, so seats_ and its bots go before world_. The world holds
// bare pointers to the bots and has to drop them first.
FlowServerWorld::~FlowServerWorld() {
  for (auto& s : seats_)
    if (s.bot) world_.RemoveSteppable(s.bot.get());
}

// Scans all transaction records; one without a u_id or type reads as an empty string. A store with
// no transactions yet gives 0.
int FlowServerWorld::CountTxns(size_t i, const std::string& type) const {
  int n = 0;
  Json all = Read("wa_txn");
  if (!all.is_object()) return 0;
  for (auto& [k, t] : all.items())
    if (t.value("u_id", "") == seats_[i].uid && t.value("type", "") == type) ++n;
  return n;
}

// The ASSERTs end only this method, so a test goes on after a failed setup with the match partly
// built.
void FlowServerWorld::StartMatch(int seats, int fee, int64_t credit, bool showWt, std::vector<ludo::Colour> open,
                                 bool bots) {
  rid_ = "flowroom" + std::to_string(seats);
  // Three seats also use the "four" pool. With 4 seats and fee 10, path_ becomes
  // cash_pb/four/10/room/flowroom4.
  std::string pool = seats == 2 ? "two" : "four";
  std::string base = "cash_pb/" + pool + "/" + std::to_string(fee);
  path_ = base + "/room/" + rid_;
  ludo::ColourList inPlay = ludo::SeatsInPlay(seats);
  for (ludo::Colour c : inPlay) {
    Seat s;
    s.colour = c;
    s.uid = "u" + std::string(ludo::SeatCode(c)) + "flow";
    s.app = &world_.AddApp(s.uid);
    s.db = db::ConnectApp(*s.app, *store_);
    s.db.SetAuthUid(s.uid);
    s.app->Provide<UserSession>(support::PlayerSession(s.uid));
    // Written as zeros so that Winnings and Chips find a number even for a player who never wins.
    // The run after the loop lets them land before the credit, which they would otherwise
    // overwrite.
    for (const char* k : {"w_b", "d_b", "wd_c"}) s.db.Ref("cash_users/" + s.uid + "/" + k).SetValue(0);
    seats_.push_back(std::move(s));
  }
  world_.RunFor(0.2);
  for (auto& s : seats_) server_.OperatorCredit(s.uid, credit);
  world_.RunFor(0.2);
  // Stakes through gm_rq, as the wallet does.
  for (auto& s : seats_) {
    auto ref = s.db.Ref("cash_users/" + s.uid + "/gm_rq").Push();
    ref.SetValue({{"a", -fee}, {"v", 12}});
    std::string key = ref.Key();
    // The server answers by adding "s" to the request; 1 means the stake was taken, and "tid" then
    // names its transaction.
    EXPECT_TRUE(world_.RunUntil([&] { return Read("cash_users/" + s.uid + "/gm_rq/" + key).contains("s"); }, 5));
    Json r = Read("cash_users/" + s.uid + "/gm_rq/" + key);
    ASSERT_EQ(r.value("s", 0), 1) << r.dump();
    s.stakeTid = r["tid"].get<std::string>();
  }
  // Matchmaking records.
  Seat& first = seats_[0];
  support::RaisePoolCounter(first.db, base);
  first.db.Root().UpdateChildren(
      {{base + "/wList/1", rid_},
       {path_, {{"gameRoomId", rid_}, {"maxPlayerCount", seats == 2 ? 2 : 4}, {"game_play", 0}, {"game_started", false}}}});
  world_.RunFor(0.1);
  for (auto& s : seats_) {
    Json rec = {{"userName", "Player " + s.uid}, {"userImageUrl", ""}, {"assignedColor", "RED"}, {"userId", s.uid}};
    support::TakeSeat(s.db, path_, rec);
    world_.RunFor(0.1);
    s.db.Ref("wa_txn/" + s.stakeTid).UpdateChildren({{"gm_id", rid_}});
  }
  world_.RunFor(0.1);
  ASSERT_EQ(Read(path_ + "/players").size(), seats_.size());
  // Set only after every player is seated. The dice must be issued before a phone opens the match,
  // hence the wait that follows.
  seats_.back().db.Ref(path_ + "/game_started").SetValue(true);
  ASSERT_TRUE(world_.RunUntil([&] { return Read(path_ + "/dm/1/0").is_array(); }, 5)) << "the server issues the dice";

  // Each phone: the match context the lobby fills, then "Ludo".
  if (open.empty()) open.assign(inPlay.begin(), inPlay.end());
  for (auto& s : seats_) {
    bool opens = false;
    for (ludo::Colour c : open) opens = opens || c == s.colour;
    if (!opens) continue;
    MatchContext& ctx = Context(*s.app);
    ctx.gameRoomId = rid_;
    ctx.isPublicGame = true;
    ctx.publicGamePath = base + "/room";
    ctx.howManyPlayers = seats;
    ctx.shouldWaitForPlayers = showWt;
    ctx.constWait = 22 + 3;
    ctx.gameEntryFee = fee;
    ctx.tokenReqToWin = 4;
    ctx.walletTxnID = s.stakeTid;
    // Each phone gets the full list of seats, with only its own marked as the local player.
    for (auto& o : seats_) match::testing::SeatPlayer(ctx, o.colour, "Player " + o.uid, "", o.uid, o.uid == s.uid);
    Engine& e = s.app->engine();
    match::testing::RegisterMainMenuStandIn(e);
    RegisterLudoSceneWithFlow(e);
    // The context is filled and both scenes are registered before the switch, since the match
    // screen starts from them.
    e.SwitchSceneNow("Ludo");
    if (bots) {
      sim::BotOptions b;
      // Each colour gets its own seed, so the bots differ from one another but repeat from run to
      // run.
      b.seed = 7 + static_cast<uint64_t>(ludo::Index(s.colour));
      b.thinkSeconds = 0.3;
      s.bot = std::make_unique<sim::LudoBot>(*s.app, b);
      world_.AddSteppable(s.bot.get());
    }
  }
}

// Returns size() when no seat has the colour, which is not a valid index for seat() or screen().
size_t FlowServerWorld::IndexOf(ludo::Colour c) const {
  for (size_t i = 0; i < seats_.size(); ++i)
    if (seats_[i].colour == c) return i;
  return seats_.size();
}

// Gives nullptr once the phone has left "Ludo", so callers check it after anything that may end
// the match.
MatchFlowScript* FlowServerWorld::screen(size_t i) {
  Engine& e = seats_[i].app->engine();
  return e.CurrentScene() == "Ludo" ? e.FindController<MatchFlowScript>() : nullptr;
}

bool FlowServerWorld::InLobby(size_t i) { return seats_[i].app->engine().CurrentScene() == "Main Menu"; }

// The confirmation is pressed only if the leave button accepted its press.
bool FlowServerWorld::LeaveByButton(size_t i) {
  MatchFlowScript* s = screen(i);
  if (!s) return false;
  return s->views().leaveButton->Press() && s->views().confirmYesButton->Press();
}

void FlowServerWorld::ExpectReconciled() {
  world_.RunFor(0.5);
  auto r = server_.Reconcile();
  EXPECT_TRUE(r.ok) << r.Summary();
}

}  // namespace kv::match::flow::e2e
