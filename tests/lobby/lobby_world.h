#pragma once
// A World of signed-in phones on the lobby scene, with a small stand-in for the server's
// stake queue (gm_rq): it takes or gives back chips and answers with a transaction id.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lobby/main_menu_script.h"
#include "platform/auth/world_auth.h"
#include "platform/db/world_db.h"
#include "platform/host/native_plugin_manager.h"
#include "platform/schema.h"
#include "platform/services/services.h"
#include "wallet/kv_user_balance_utility.h"

namespace kv::lobby::testing {

struct StakeRequest {
  std::string uid;
  int64_t a = 0;
  std::string tid;  // the paid stake given back ("" when taking)
};

class LobbyWorld {
 public:
  explicit LobbyWorld(nlohmann::json conf = Defaults(), double frame = 0.05) : world_(Options(frame)) {
    store_ = db::AttachStore(world_);
    admin_ = std::make_unique<db::Database>(db::ConnectAdmin(world_, *store_));
    auth_ = auth::AttachAuth(world_, nlohmann::json{{"auth_token_key", "lobby-test-key-0123456"}});
    if (conf.is_object()) admin_->Root().UpdateChildren(conf);
    store_->OnWrite(schema::Path({schema::kUsers, "{uid}", schema::queue::kStake, "{key}"}), world_.ServerDispatch(), [this](const db::Change& c) { Answer(c); });
    world_.RunFor(0.1);
  }

  static WorldOptions Options(double frame) {
    WorldOptions o;
    o.rethrow_controller_errors = true;
    o.frame_dt = frame;
    return o;
  }

  static nlohmann::json Defaults() {
    using namespace schema;
    auto counter = [](int seats, int64_t fee) { return Path({PoolPath(seats, fee), kPoolMatch, kPoolCounter}); };
    return {{ConfPath(conf::kStakes), {{conf::kStakesTwo, {10, 20}}, {conf::kStakesFour, {10}}}},
            {ConfPath(conf::kMenuGate), nlohmann::json::array({"+919899999999"})},
            {ConfPath(conf::kUpgradeInfo), {{upgrade::kDepositBelow, "0"}, {upgrade::kForceBelow, "0"}, {upgrade::kUrl, ""}}},
            {kWaitTime, 10},
            {kTurnTime, 20},
            {kShowWait, false},
            {counter(2, 10), 7},
            {counter(2, 20), 99995},
            {counter(4, 10), 99995}};
  }

  // A phone signed in with number +91<ten>, holding chips, on the lobby scene.
  App& AddPhone(const std::string& ten, const std::string& name, int chips = 100) {
    App& app = world_.AddApp("phone-" + ten);
    db::ConnectApp(app, *store_);
    auto& client = auth::AuthClient::Install(app, auth_.service);
    std::string vid;
    auth::PhoneCodeHandlers h;
    h.on_code_sent = [&](const std::string& id) { vid = id; };
    client.SendPhoneCode("+91" + ten, 30, h);
    EXPECT_TRUE(world_.RunUntil([&] { return !vid.empty(); }, 5));
    bool done = false;
    client.SignInWithCode(client.CredentialFor(vid, auth_.inbox->LastCode("+91" + ten)),
                                     [&](const auth::AuthOutcome&) { done = true; });
    EXPECT_TRUE(world_.RunUntil([&] { return done; }, 5));
    done = false;
    client.UpdateProfile(name, "https://pics.example/" + ten + ".png", [&](const auth::AuthOutcome&) { done = true; });
    EXPECT_TRUE(world_.RunUntil([&] { return done; }, 5));
    admin_->Ref(schema::UserMember(client.Uid(), schema::user::kChips)).SetValue(chips);
    RegisterLobbyScene(app.engine());
    app.engine().RegisterScene(kLudoScene, [](Engine&, Node& root) { root.AddChild("LudoStandIn"); });
    world_.RunFor(0.05);
    app.engine().SwitchSceneNow(kMainMenuScene);
    world_.RunFor(0.3);
    return app;
  }

  MainMenuScript& Lobby(App& app) {
    auto* m = app.engine().FindController<MainMenuScript>();
    if (!m) throw std::runtime_error(app.Name() + " is not in the lobby");
    return *m;
  }
  std::string Uid(App& app) { return app.Get<auth::AuthClient>().Uid(); }
  // Selects the stake and taps the play button, as a player does.
  void Play(App& app, int players, int stake) {
    auto& w = Lobby(app).widgets();
    Dropdown* dd = players == 2 ? w.amountDropdown_2p : w.amountDropdown_4p;
    for (size_t i = 0; i < dd->options().size(); ++i)
      if (dd->options()[i] == std::to_string(stake) + " chips") dd->Select(static_cast<int>(i));
    (players == 2 ? w.twoPlayerButton : w.fourPlayerButton)->Press();
  }
  nlohmann::json Read(const std::string& path) { return store_->Read(path); }
  void Write(const std::string& path, const nlohmann::json& v) {
    admin_->Ref(path).SetValue(v);
    world_.RunFor(0.05);
  }
  std::vector<std::string> Toasts(App& app) { return host::NativePluginManager::Instance(app).host()->Toasts(); }
  int Events(App& app, const std::string& name) { return services::Analytics::Of(app).Count(name); }

  World& world() { return world_; }
  const std::vector<StakeRequest>& requests() const { return requests_; }
  db::Database& admin() { return *admin_; }

 private:
  void Answer(const db::Change& c) {
    namespace req = schema::req;
    namespace txn = schema::txn;
    if (!c.after.is_object() || c.after.contains(req::kStatus)) return;
    const std::string uid = c.params.at("uid");
    const std::string key = c.params.at("key");
    int64_t a = c.after.value(req::kAmount, int64_t{0});
    StakeRequest r{uid, a, c.after.value(req::kTxn, std::string())};
    requests_.push_back(r);
    const std::string chips = schema::UserMember(uid, schema::user::kChips);
    int64_t balance = store_->Read(chips).is_number() ? store_->Read(chips).get<int64_t>() : 0;
    if (a == 0 || balance + a < 0) {
      admin_->Ref(c.path).UpdateChildren({{req::kStatus, 0}});
      return;
    }
    const std::string tid = "tid-" + key;
    admin_->Root().UpdateChildren({{chips, balance + a},
                                   {schema::TransactionPath(tid), {{txn::kUser, uid}, {txn::kAmount, a}, {txn::kType, "WA"}}},
                                   {schema::Join(c.path, req::kStatus), 1},
                                   {schema::Join(c.path, req::kTxn), tid}});
  }

  World world_;
  std::shared_ptr<db::EmbeddedStore> store_;
  std::unique_ptr<db::Database> admin_;
  auth::WorldAuth auth_;
  std::vector<StakeRequest> requests_;
};

}  // namespace kv::lobby::testing
