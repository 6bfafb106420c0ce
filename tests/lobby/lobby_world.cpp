/*
 * Runs phones, a shared store and a sign-in service in one simulated world, so that tests can
 * drive the lobby from outside. The constructor attaches the store and the sign-in service, writes
 * the configuration and hooks the stake queue before a phone exists. AddPhone then takes a phone
 * through sign-in, chips and scene start, and Play taps as a player would. A stake request written
 * by a lobby comes back through the store to Answer, which settles the chips and writes the result
 * beside the request. Time passes when the world is run, which several helpers do briefly
 * themselves.
 */
#include "lobby_world.h"

#include <stdexcept>

#include "platform/schema.h"

namespace kv::lobby::testing {

// world_ is declared before the store, the admin connection and the sign-in service built on it,
// so it is constructed first and destroyed last. Keep that member order.
LobbyWorld::LobbyWorld(nlohmann::json conf, double frame) : world_(Options(frame)) {
  store_ = db::AttachStore(world_);
  admin_ = std::make_unique<db::Database>(db::ConnectAdmin(world_, *store_));
  auth_ = auth::AttachAuth(world_, nlohmann::json{{"auth_token_key", "lobby-test-key-0123456"}});
  // The keys of conf are whole paths such as "conf/t_nos", so one update at the root sets each of
  // them without replacing its neighbours.
  if (conf.is_object()) admin_->Root().UpdateChildren(conf);
  // The {uid} and {key} parts of the path come back to Answer as named parameters. The callback
  // holds this, so the object has to stay in place while the world runs.
  store_->OnWrite(schema::Path({schema::kUsers, "{uid}", schema::queue::kStake, "{key}"}), world_.ServerDispatch(),
                  [this](const db::Change& c) { Answer(c); });
  world_.RunFor(0.1);
}

WorldOptions LobbyWorld::Options(double frame) {
  WorldOptions o;
  o.rethrow_controller_errors = true;
  o.frame_dt = frame;
  return o;
}

nlohmann::json LobbyWorld::Defaults() {
  using namespace schema;
  // Gives paths such as cash_pb/two/10/match/ctr. A start value of 7 makes the first player draw
  // 8, the first seat of a pair; 99995 makes the first player draw 0 by wrapping.
  auto counter = [](int seats, int64_t fee) { return Path({PoolPath(seats, fee), kPoolMatch, kPoolCounter}); };
  return {
      {ConfPath(conf::kStakes), {{conf::kStakesTwo, {10, 20}}, {conf::kStakesFour, {10}}}},
      {ConfPath(conf::kMenuGate), nlohmann::json::array({"+919899999999"})},
      {ConfPath(conf::kUpgradeInfo), {{upgrade::kDepositBelow, "0"}, {upgrade::kForceBelow, "0"}, {upgrade::kUrl, ""}}},
      {kWaitTime, 10},
      {kTurnTime, 20},
      {kShowWait, false},
      {counter(2, 10), 7},
      {counter(2, 20), 99995},
      {counter(4, 10), 99995}};
}

App& LobbyWorld::AddPhone(const std::string& ten, const std::string& name, int chips,
                          const nlohmann::json& settings) {
  App& app = world_.AddApp("phone-" + ten, settings);
  db::ConnectApp(app, *store_);
  auto& client = auth::AuthClient::Install(app, auth_.service);
  std::string vid;
  auth::PhoneCodeHandlers h;
  h.on_code_sent = [&](const std::string& id) { vid = id; };
  client.SendPhoneCode("+91" + ten, 30, h);
  // EXPECT is used because gtest's ASSERT macros return without a value and so do not compile in a
  // function that returns App&.
  EXPECT_TRUE(world_.RunUntil([&] { return !vid.empty(); }, 5));
  bool done = false;
  client.SignInWithCode(client.CredentialFor(vid, auth_.inbox->LastCode("+91" + ten)),
                                   [&](const auth::AuthOutcome&) { done = true; });
  EXPECT_TRUE(world_.RunUntil([&] { return done; }, 5));
  // The flag is reused, so it must be cleared; otherwise the wait for the profile update would end
  // at once.
  done = false;
  client.UpdateProfile(name, "https://pics.example/" + ten + ".png", [&](const auth::AuthOutcome&) { done = true; });
  EXPECT_TRUE(world_.RunUntil([&] { return done; }, 5));
  // The user id exists from sign-in on, and the chips are stored before the scene starts so that
  // the lobby's first balance is the requested one.
  admin_->Ref(schema::UserMember(client.Uid(), schema::user::kChips)).SetValue(chips);
  RegisterLobbyScene(app.engine());
  // A bare node takes the place of the match, so tests can recognise the hand-over by the scene's
  // name without a match running.
  app.engine().RegisterScene(kLudoScene, [](Engine&, Node& root) { root.AddChild("LudoStandIn"); });
  world_.RunFor(0.05);
  app.engine().SwitchSceneNow(kMainMenuScene);
  // Gives the lobby time for its start reads; tests check the configuration right after this
  // returns.
  world_.RunFor(0.3);
  return app;
}

// Ask again after a scene switch, since a reference taken earlier belongs to the lobby that ended.
// On the match scene this throws.
MainMenuScript& LobbyWorld::Lobby(App& app) {
  auto* m = app.engine().FindController<MainMenuScript>();
  if (!m) throw std::runtime_error(app.Name() + " is not in the lobby");
  return *m;
}

std::string LobbyWorld::Uid(App& app) { return app.Get<auth::AuthClient>().Uid(); }

void LobbyWorld::Play(App& app, int players, int stake) {
  auto& w = Lobby(app).widgets();
  Dropdown* dd = players == 2 ? w.amountDropdown_2p : w.amountDropdown_4p;
  // Options are matched by their full text, such as "10 chips". A stake that is not offered leaves
  // the earlier selection, and the button then plays that one. No time passes here, so the caller
  // has to run the world.
  for (size_t i = 0; i < dd->options().size(); ++i)
    if (dd->options()[i] == std::to_string(stake) + " chips") dd->Select(static_cast<int>(i));
  (players == 2 ? w.twoPlayerButton : w.fourPlayerButton)->Press();
}

void LobbyWorld::Write(const std::string& path, const nlohmann::json& v) {
  admin_->Ref(path).SetValue(v);
  world_.RunFor(0.05);
}

std::vector<std::string> LobbyWorld::Toasts(App& app) { return host::NativePluginManager::Instance(app).host()->Toasts(); }

int LobbyWorld::Events(App& app, const std::string& name) { return services::Analytics::Of(app).Count(name); }

void LobbyWorld::Answer(const db::Change& c) {
  namespace req = schema::req;
  namespace txn = schema::txn;
  // A removed request is no object, and one with a status is already answered. The second test
  // also keeps the status written below from starting another answer.
  if (!c.after.is_object() || c.after.contains(req::kStatus)) return;
  const std::string uid = c.params.at("uid");
  const std::string key = c.params.at("key");
  int64_t a = c.after.value(req::kAmount, int64_t{0});
  StakeRequest r{uid, a, c.after.value(req::kTxn, std::string())};
  // Recorded before the decision, so refused requests show in requests() as well.
  requests_.push_back(r);
  const std::string chips = schema::UserMember(uid, schema::user::kChips);
  int64_t balance = store_->Read(chips).is_number() ? store_->Read(chips).get<int64_t>() : 0;
  // A negative amount takes chips: with 5 held, -10 would leave -5 and is refused, while 10 held
  // leaves exactly 0 and passes. A missing balance counts as 0.
  if (a == 0 || balance + a < 0) {
    admin_->Ref(c.path).UpdateChildren({{req::kStatus, 0}});
    return;
  }
  const std::string tid = "tid-" + key;
  // Balance, transaction, status and id go out in one update, so a phone that sees status 1 can
  // rely on the other three. On a refund the new id replaces the paid one in the request;
  // requests_ keeps the paid one.
  admin_->Root().UpdateChildren(
      {{chips, balance + a},
       {schema::TransactionPath(tid), {{txn::kUser, uid}, {txn::kAmount, a}, {txn::kType, "WA"}}},
       {schema::Join(c.path, req::kStatus), 1},
       {schema::Join(c.path, req::kTxn), tid}});
}

}  // namespace kv::lobby::testing
