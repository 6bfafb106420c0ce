#pragma once
// The database an App talks to, chosen by its settings:
//
//   "db_mode": "embedded" (default): a connection of the in-process store (world_db.h);
//              "network": a networked client (net_client.h) of the database server at
//              "db_host" (127.0.0.1) : "db_port" (8490), signed in with the App's sign-in
//              token once the auth client has one (Database::SetAuthToken).
//
// Either way the connection is provided to the App as its kv::db::Database and closed
// with the App, so the World and every screen run unchanged on both.
#include <string>

#include "platform/app.h"
#include "platform/db/database.h"
#include "platform/db/embedded.h"

namespace kv::db {

// store is used in embedded mode only. An unknown mode is a setup error: it is logged
// and the embedded store is used.
Database ConnectAppDatabase(App& app, EmbeddedStore& store);

}  // namespace kv::db
