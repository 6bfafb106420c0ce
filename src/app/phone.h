#pragma once
// One whole phone of the app in a World: its database connection, its authentication
// client (restoring a stored sign-in), and its scenes: the sign-in scene (first), "Main
// Menu" and "Ludo". Start() loads the sign-in scene as the app's launch does.
//
//   auto store = kv::db::AttachStore(world);
//   auto auth = kv::auth::AttachAuth(world);
//   kv::App& app = world.AddApp("phone-1");
//   kv::app::InstallPhone(app, *store, auth.service, kv::match::flow::MakeMatchFlowFactory());
//   kv::app::StartPhone(app);
#include <memory>
#include <vector>

#include "match/ludo_scene.h"
#include "platform/app.h"
#include "platform/auth/auth_service.h"
#include "platform/db/embedded.h"

namespace kv::app {

// ludo: the "Ludo" screen's controller factory (empty: the plain GameScript).
void InstallPhone(App& app, db::EmbeddedStore& store, std::shared_ptr<auth::AuthService> auth,
                  match::GameScriptFactory ludo = {});
// Loads the sign-in scene (the app's launch).
void StartPhone(App& app);

}  // namespace kv::app
