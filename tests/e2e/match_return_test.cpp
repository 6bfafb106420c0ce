// Phones that are switched off in the middle of a match and switched on again: whole
// phones (sign-in, lobby, matchmaking, the Ludo screen with its match flow) in a World with
// the real server functions and access rules, each driven by a PhoneBot through its
// screens. A phone back within the turn limit rebuilds its board from the room's records
// and plays on; one back after its seat was listed as gone lands in the lobby.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/phone.h"
#include "lobby/main_menu_script.h"
#include "match/flow/match_flow_script.h"
#include "match/match_context.h"
#include "match/match_return.h"
#include "platform/auth/world_auth.h"
#include "platform/db/database.h"
#include "platform/db/world_db.h"
#include "platform/host/host_plugin.h"
#include "platform/host/native_plugin_manager.h"
#include "platform/schema.h"
#include "server/ledger.h"
#include "server/server_functions.h"
#include "sim/ludo_bot.h"
#include "sim/phone_bot.h"

namespace kv::match {
namespace {

using Json = nlohmann::json;

class ReturnWorld {
 public:
  ReturnWorld() : world_(Options()), server_(ServerOpts()) {
    store_ = db::AttachStore(world_);
    server_.Attach(world_, store_);
    server_.Start();
    auth_ = auth::AttachAuth(world_);
    world_.RunFor(0.2);
  }
  ~ReturnWorld() {
    for (auto& b : bots_)
      if (b) world_.RemoveSteppable(b.get());
  }

  static WorldOptions Options() {
    WorldOptions wo;
    wo.frame_dt = 0.1;
    wo.rethrow_controller_errors = true;
    wo.settings_overrides = {{"probe_url", "http://127.0.0.1:9/probe"}};
    return wo;
  }
  static server::ServerOptions ServerOpts() {
    server::ServerOptions o;
    o.settings.turn_grace_s = 5;
    o.settings.presence_limit_s = 30;
    return o;
  }

  // Phone i switched on: installed as every phone is and started; its bot uses its screens.
  void PowerOn(size_t i, int players = 2) {
    if (apps_.size() <= i) {
      apps_.resize(i + 1, nullptr);
      bots_.resize(i + 1);
    }
    App& app = world_.AddApp("phone-" + std::to_string(i));
    ASSERT_EQ(app.Name(), "phone-" + std::to_string(i)) << "the same phone, with the same folders";
    app::InstallPhone(app, *store_, auth_.service, flow::MakeMatchFlowFactory());
    app::StartPhone(app);
    sim::PhoneBotOptions o;
    o.number = "98000000" + std::to_string(20 + i);
    o.name = "Player " + std::to_string(i);
    o.readCode = [inbox = auth_.inbox](const std::string& p) { return inbox->LastCode(p); };
    o.seed = i + 1;
    o.thinkSeconds = 0.3;
    o.players = players;
    apps_[i] = &app;
    bots_[i] = std::make_unique<sim::PhoneBot>(app, o);
    world_.AddSteppable(bots_[i].get());
  }
  // Phone i switched off: the App goes with its memory; its folders stay.
  void PowerOff(size_t i) {
    world_.RemoveSteppable(bots_[i].get());
    bots_[i].reset();
    world_.RemoveApp(*apps_[i]);
    apps_[i] = nullptr;
    world_.Step(0.1);
  }

  // `seats` phones signed in, credited and seated in one public match.
  void StartMatch(int seats = 2) {
    seats_ = seats;
    for (int i = 0; i < seats; ++i) PowerOn(static_cast<size_t>(i), seats);
    auto all = [&](sim::PhoneBot::Stage st) {
      for (int i = 0; i < seats; ++i)
        if (Stage(static_cast<size_t>(i)) != st) return false;
      return true;
    };
    ASSERT_TRUE(RunUntil([&] { return all(sim::PhoneBot::Stage::WaitLobby); }, 30));
    for (auto& u : auth_.service->Users()) server_.OperatorCredit(u.uid, 100);
    ASSERT_TRUE(RunUntil([&] { return all(sim::PhoneBot::Stage::Playing); }, 90));
    for (int i = 0; i < seats; ++i) uids_.push_back(Context(*apps_[static_cast<size_t>(i)]).myPlayerInfo.userId);
    room_ = Context(*apps_[0]).RoomNodePath();
    for (int i = 1; i < seats; ++i) ASSERT_EQ(Context(*apps_[static_cast<size_t>(i)]).RoomNodePath(), room_);
  }
  bool AllFinished() {
    for (int i = 0; i < seats_; ++i)
      if (Stage(static_cast<size_t>(i)) != sim::PhoneBot::Stage::Finished) return false;
    return true;
  }
  int seats() const { return seats_; }

  sim::PhoneBot::Stage Stage(size_t i) const { return bots_[i] ? bots_[i]->stage() : sim::PhoneBot::Stage::Stuck; }
  GameScript* Screen(size_t i) { return apps_[i] ? sim::LudoBot::Screen(*apps_[i]) : nullptr; }
  bool InLobby(size_t i) { return apps_[i] && apps_[i]->engine().CurrentScene() == lobby::kMainMenuScene; }
  App& app(size_t i) { return *apps_[i]; }
  World& world() { return world_; }
  server::ServerFunctions& server() { return server_; }
  Json Read(const std::string& path) const { return store_->Read(path); }
  const std::string& room() const { return room_; }
  const std::string& uid(size_t i) const { return uids_[i]; }
  bool RunUntil(const std::function<bool()>& pred, double seconds) { return world_.RunUntil(pred, seconds); }
  std::string ReturnFile(size_t i) const { return world_data_root_ + "/phone-" + std::to_string(i) + "/persistent/" + kMatchReturnFile; }
  void NoteDataRoot() { world_data_root_ = std::filesystem::path(apps_[0]->DataRoot()).parent_path().string(); }

  int WinTxns(size_t i) const {
    int n = 0;
    Json all = Read(std::string(schema::kTransactions));
    if (!all.is_object()) return 0;
    for (auto& [k, t] : all.items())
      if (t.value(schema::txn::kUser, "") == uids_[i] && t.value(schema::txn::kType, "") == server::ledger::kTypeWin) ++n;
    return n;
  }
  int64_t Winnings(size_t i) const {
    Json v = Read(schema::UserMember(uids_[i], schema::user::kWinnings));
    return v.is_number() ? v.get<int64_t>() : 0;
  }
  void ExpectReconciled() {
    world_.RunFor(0.5);
    auto r = server_.Reconcile();
    EXPECT_TRUE(r.ok) << r.Summary();
  }
  void DumpLogs() {
    for (App* a : world_.Apps()) {
      std::cerr << a->Name() << " scene " << a->engine().CurrentScene() << "\n";
      auto lines = a->engine().LogLines();
      for (size_t k = lines.size() > 40 ? lines.size() - 40 : 0; k < lines.size(); ++k) std::cerr << "   " << lines[k] << "\n";
    }
  }

 private:
  World world_;
  std::shared_ptr<db::EmbeddedStore> store_;
  server::ServerFunctions server_;
  auth::WorldAuth auth_;
  std::vector<App*> apps_;
  std::vector<std::unique_ptr<sim::PhoneBot>> bots_;
  std::vector<std::string> uids_;
  std::string room_;
  std::string world_data_root_;
  int seats_ = 2;
};

// The boards of the returned phone after every turn since its return are the other
// phone's boards of the same turns. `atReturn`: the other phone's turns when the returned
// screen opened; its first board is the other's board then, or one a turn or two from it
// (the other phone went on while the returned one read the room, or was still walking a
// move the room already held). The last turns after the
// first win may differ in number (each phone closes the match 1.5 s after it on its own).
void ExpectSameBoards(const std::vector<TurnSnapshot>& returned, const std::vector<TurnSnapshot>& other,
                      size_t atReturn) {
  ASSERT_FALSE(returned.empty());
  size_t off = other.size();
  // Nearest to the other phone's board at the return: it may also be a turn or two behind
  // the room (a walk of its own still running when the room was read).
  for (int d = 0; d <= 4 && off == other.size(); ++d)
    for (int j : {static_cast<int>(atReturn) - 1 + d, static_cast<int>(atReturn) - 1 - d})
      if (off == other.size() && j >= 0 && j < static_cast<int>(other.size()) && other[static_cast<size_t>(j)] == returned.front())
        off = static_cast<size_t>(j);
  ASSERT_LT(off, other.size()) << "the rebuilt board is none of the other phone's last boards: "
                               << Describe(returned.front());
  size_t n = std::min(returned.size(), other.size() - off);
  EXPECT_GE(n + 3, returned.size());
  for (size_t i = 0; i < n; ++i)
    ASSERT_EQ(returned[i], other[off + i]) << "turn " << i << " after the return:\n  returned " << Describe(returned[i])
                                           << "\n  other    " << Describe(other[off + i]);
}

struct SwitchOff {
  const char* name;
  bool ownTurn;  // off while its own turn awaits its roll / while another seat's token walks
  int seats;
};

class MatchReturnWorld : public ::testing::TestWithParam<SwitchOff> {};

TEST_P(MatchReturnWorld, APhoneBackWithinTheTurnLimitPlaysOnWithTheSameBoard) {
  ReturnWorld w;
  w.StartMatch(GetParam().seats);
  w.NoteDataRoot();
  ASSERT_TRUE(std::filesystem::exists(w.ReturnFile(1))) << "the return record is kept while the match is in play";
  auto perms = std::filesystem::status(w.ReturnFile(1)).permissions();
  EXPECT_EQ(perms & (std::filesystem::perms::group_all | std::filesystem::perms::others_all), std::filesystem::perms::none);

  const Colour own = Context(w.app(1)).LocalColour();
  const bool ownTurn = GetParam().ownTurn;
  ASSERT_TRUE(w.RunUntil(
      [&] {
        GameScript* s = w.Screen(1);
        if (!s || s->turnHistory().size() < 8) return false;
        if (ownTurn) return s->playerTurn() == own && s->BoardAtRest() && s->scene().DiceRollButton->interactable;
        return s->playerTurn() != own && s->positionObserveObj != nullptr;
      },
      300))
      << "the moment to switch the phone off";
  w.PowerOff(1);
  // Away for less than the turn limit (25 s): the other phone goes on meanwhile.
  w.world().RunFor(ownTurn ? 8 : 6);
  w.PowerOn(1, w.seats());
  ASSERT_TRUE(w.RunUntil([&] { return w.Screen(1) != nullptr && w.Stage(1) == sim::PhoneBot::Stage::Playing; }, 10))
      << "straight back into the match";
  EXPECT_EQ(Context(w.app(1)).LocalColour(), own);
  EXPECT_EQ(Context(w.app(1)).RoomNodePath(), w.room());
  ASSERT_NE(w.Screen(0), nullptr);
  const size_t atReturn = w.Screen(0)->turnHistory().size();

  // Played to the end by both phones; keep the histories of the screens as they close.
  std::vector<TurnSnapshot> h0, h1;
  bool done = w.RunUntil(
      [&] {
        if (GameScript* s = w.Screen(0)) h0 = s->turnHistory();
        if (GameScript* s = w.Screen(1)) h1 = s->turnHistory();
        return w.AllFinished();
      },
      1200);
  if (!done) w.DumpLogs();
  ASSERT_TRUE(done);
  ExpectSameBoards(h1, h0, atReturn);
  EXPECT_TRUE(w.Read(schema::Path({w.room(), schema::room::kPlay, schema::play::kDepartures})).is_null())
      << "nobody was listed as gone";
  // The winner is paid once, the others nothing.
  int wins = 0;
  for (int i = 0; i < w.seats(); ++i) {
    wins += w.WinTxns(static_cast<size_t>(i));
    EXPECT_FALSE(std::filesystem::exists(w.ReturnFile(static_cast<size_t>(i)))) << "the return record goes with the match";
  }
  EXPECT_EQ(wins, 1);
  w.ExpectReconciled();
}

INSTANTIATE_TEST_SUITE_P(Moments, MatchReturnWorld,
                         ::testing::Values(SwitchOff{"DuringItsOwnTurn", true, 2},
                                           SwitchOff{"DuringTheOtherSeatsWalk", false, 2},
                                           SwitchOff{"FourSeatsDuringItsOwnTurn", true, 4},
                                           SwitchOff{"FourSeatsDuringAnotherSeatsWalk", false, 4}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MatchReturnWorld, AConnectionDownForSecondsDuringTheOtherSeatsTurnCatchesUpAndPlaysOn) {
  ReturnWorld w;
  w.StartMatch();
  const Colour own = Context(w.app(1)).LocalColour();
  ASSERT_TRUE(w.RunUntil(
      [&] {
        GameScript* s = w.Screen(1);
        return s && s->turnHistory().size() >= 10 && s->playerTurn() != own && s->BoardAtRest();
      },
      300));
  db::Database& db = w.app(1).Get<db::Database>();
  const size_t before = w.Screen(0)->turnHistory().size();
  db::Faults down;
  down.offline = true;
  db.SetFaults(down);
  // The other seat plays its turn meanwhile and then waits for this one.
  w.world().RunFor(7);
  EXPECT_GT(w.Screen(0)->turnHistory().size(), before) << "the other phone went on";
  db.SetFaults(db::Faults{});
  std::vector<TurnSnapshot> h0, h1;
  bool done = w.RunUntil(
      [&] {
        if (GameScript* s = w.Screen(0)) h0 = s->turnHistory();
        if (GameScript* s = w.Screen(1)) h1 = s->turnHistory();
        return w.Stage(0) == sim::PhoneBot::Stage::Finished && w.Stage(1) == sim::PhoneBot::Stage::Finished;
      },
      900);
  if (!done) w.DumpLogs();
  ASSERT_TRUE(done);
  // The same screens from the start: the same boards turn by turn.
  ASSERT_GT(std::min(h0.size(), h1.size()), before + 10);
  for (size_t i = 0; i < std::min(h0.size(), h1.size()); ++i)
    ASSERT_EQ(h1[i], h0[i]) << "turn " << i << ":\n  " << Describe(h1[i]) << "\n  " << Describe(h0[i]);
  EXPECT_TRUE(w.Read(schema::Path({w.room(), schema::room::kPlay, schema::play::kDepartures})).is_null());
  EXPECT_EQ(w.WinTxns(0) + w.WinTxns(1), 1);
  w.ExpectReconciled();
}

TEST(MatchReturnWorld, APhoneBackAfterItsSeatWasListedAsGoneLandsInTheLobbyAndTheOtherIsPaid) {
  ReturnWorld w;
  w.StartMatch();
  w.NoteDataRoot();
  const Colour own = Context(w.app(1)).LocalColour();
  ASSERT_TRUE(w.RunUntil(
      [&] {
        GameScript* s = w.Screen(1);
        return s && s->turnHistory().size() >= 4 && s->playerTurn() == own && s->BoardAtRest();
      },
      300));
  w.PowerOff(1);
  // Past the turn limit and the grace: the other phone reports the lapse, the server lists
  // the seat, the other seat is the last one standing and wins.
  const std::string gone = schema::Path({w.room(), schema::room::kPlay, schema::play::kDepartures});
  ASSERT_TRUE(w.RunUntil([&] { return w.Read(gone).dump().find(ludo::ColourText(own)) != std::string::npos; }, 60));
  ASSERT_TRUE(w.RunUntil([&] { return w.WinTxns(0) == 1; }, 30)) << "the seat left in the match is paid";
  const int64_t winnings1 = w.Winnings(1);


  w.PowerOn(1);
  ASSERT_TRUE(w.RunUntil([&] { return w.InLobby(1); }, 10));
  EXPECT_FALSE(std::filesystem::exists(w.ReturnFile(1))) << "no way back: the record is cleared";
  EXPECT_EQ(Context(w.app(1)).gameRoomId, "");
  auto* host = host::NativePluginManager::Instance(w.app(1)).host();
  ASSERT_NE(host, nullptr);
  bool told = false;
  for (const auto& t : host->Toasts()) told = told || t.find("Your turn time ran out while you were away") != std::string::npos;
  EXPECT_TRUE(told) << "the lobby says what happened to the stake";
  w.world().RunFor(2);
  EXPECT_EQ(w.WinTxns(1), 0);
  EXPECT_EQ(w.Winnings(1), winnings1) << "the stake stays lost";
  EXPECT_EQ(w.WinTxns(0), 1) << "paid once";
  w.ExpectReconciled();
}

TEST(MatchReturnWorld, AStoredRecordForARoomThatNoLongerExistsIsClearedWithoutHarm) {
  ReturnWorld w;
  w.StartMatch();
  w.NoteDataRoot();
  ASSERT_TRUE(w.RunUntil([&] { return w.Stage(0) == sim::PhoneBot::Stage::Finished && w.Stage(1) == sim::PhoneBot::Stage::Finished; }, 900));
  // A record left behind for a room that is gone, and one that is not a record at all.
  MatchContext c = Context(w.app(1));
  c.gameRoomId = "noSuchRoom";
  c.myPlayerInfo.userId = w.uid(1);
  c.myPlayerInfo.assignedColor = "GREEN";
  for (const char* text : {"", "{ not json"}) {
    w.PowerOff(1);
    std::filesystem::create_directories(std::filesystem::path(w.ReturnFile(1)).parent_path());
    {
      std::ofstream out(w.ReturnFile(1));
      out << (*text ? std::string(text) : MatchReturnJson(c).dump());
    }
    w.PowerOn(1);
    ASSERT_TRUE(w.RunUntil([&] { return w.InLobby(1) && w.Stage(1) == sim::PhoneBot::Stage::WaitLobby; }, 10))
        << "the stored sign-in goes on to the lobby";
    EXPECT_FALSE(std::filesystem::exists(w.ReturnFile(1)));
  }
  w.ExpectReconciled();
}

}  // namespace
}  // namespace kv::match
