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
#include "platform/services/services.h"
#include "wallet/kv_user_balance_utility.h"

namespace kv::lobby::testing {

// A negative a takes chips and a positive one gives them back. Requests are listed before they are
// decided, so refused ones are counted too.
struct StakeRequest {
  std::string uid;
  int64_t a = 0;
  std::string tid;  // the paid stake given back ("" when taking)
};

class LobbyWorld {
 public:
  explicit LobbyWorld(nlohmann::json conf = Defaults(), double frame = 0.05);

  static WorldOptions Options(double frame);
  static nlohmann::json Defaults();

  // A phone signed in with number +91<ten>, holding chips, on the lobby scene; settings
  // are the App's own overrides.
  App& AddPhone(const std::string& ten, const std::string& name, int chips = 100,
                const nlohmann::json& settings = {});

  MainMenuScript& Lobby(App& app);
  std::string Uid(App& app);
  // Selects the stake and taps the play button, as a player does.
  void Play(App& app, int players, int stake);
  nlohmann::json Read(const std::string& path) { return store_->Read(path); }
  void Write(const std::string& path, const nlohmann::json& v);
  std::vector<std::string> Toasts(App& app);
  int Events(App& app, const std::string& name);

  World& world() { return world_; }
  const std::vector<StakeRequest>& requests() const { return requests_; }
  db::Database& admin() { return *admin_; }
  std::shared_ptr<db::EmbeddedStore> store() { return store_; }
  std::shared_ptr<auth::AuthService> authService() { return auth_.service; }

 private:
  void Answer(const db::Change& c);

  // Declared first because the store, the admin connection and sign-in are all made from it; being
  // first, it is also destroyed last.
  World world_;
  std::shared_ptr<db::EmbeddedStore> store_;
  std::unique_ptr<db::Database> admin_;
  auth::WorldAuth auth_;
  std::vector<StakeRequest> requests_;
};

}  // namespace kv::lobby::testing
