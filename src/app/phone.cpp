/*
 * Fits an App with its database connection, sign-in client and scenes, then starts it by switching
 * to the sign-in scene; InstallPhone has to run before StartPhone.
 */
#include "app/phone.h"

#include "app/app_database.h"
#include "flappy/flappy_scene.h"
#include "lobby/main_menu_script.h"
#include "lobby/spin_script.h"
#include "match/match_return.h"
#include "platform/auth/auth_client.h"
#include "platform/engine/engine.h"
#include "signin/login_manager.h"

namespace kv::app {

// auth and ludo are moved on to the code that uses them; store is passed by reference and stays
// the caller's to keep.
void InstallPhone(App& app, db::EmbeddedStore& store, std::shared_ptr<auth::AuthService> auth,
                  match::GameScriptFactory ludo) {
  db::ConnectAppDatabase(app, store);
  auth::AuthClient::Install(app, std::move(auth));
  signin::RegisterSignInScene(app.engine());
  lobby::RegisterLobbyScene(app.engine());
  lobby::RegisterSpinScene(app.engine());
  match::RegisterLudoScene(app.engine(), std::move(ludo));
  flappy::RegisterFlappyScene(app.engine());
  // A stored sign-in goes back into a match still in play, else to the lobby.
  app.State<signin::SignInRoute>().afterStoredSignIn = match::ReturnToMatchOrLobby;
}

void StartPhone(App& app) { app.engine().SwitchSceneNow(signin::kSignInScene); }


}  // namespace kv::app
