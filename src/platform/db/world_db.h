#pragma once
// Wiring of the embedded database into a World: one store on the World's clock, one
// client connection per App (provided to the App as its kv::db::Database), and admin
// connections on the World's server dispatch for the server functions.
//
//   auto store = kv::db::AttachStore(world);
//   kv::db::Database db = kv::db::ConnectApp(app, *store);   // == app.Get<kv::db::Database>()
//   kv::db::Database admin = kv::db::ConnectAdmin(world, *store);
//
// The store reads the World's clock: keep it no longer than the World.
#include <memory>

#include "platform/app.h"
#include "platform/db/database.h"
#include "platform/db/embedded.h"
#include "platform/world.h"

namespace kv::db {

// A fresh embedded store whose server clock is the World's virtual clock.
std::shared_ptr<EmbeddedStore> AttachStore(World& world);

// A client connection on app.dispatch(), installed with app.Provide<Database>() and
// returned. The connection is closed (listeners removed, pending completions dropped)
// when the App goes away, or when ConnectApp is called again for the same App.
Database ConnectApp(App& app, EmbeddedStore& store);

// An admin connection (no access rules) whose events run on the World's server
// dispatch (World::ServerDispatch: drained once per World step).
Database ConnectAdmin(World& world, EmbeddedStore& store);

}  // namespace kv::db
