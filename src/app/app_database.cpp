/*
 * Reads the database settings of an App and opens either the embedded store or a network
 * connection; the network path also hands the App an object whose destructor closes that
 * connection.
 */
#include "app/app_database.h"

#include "platform/db/net/net_client.h"
#include "platform/db/world_db.h"
#include "platform/engine/engine.h"

namespace kv::db {

namespace {

struct NetConnectionCloser {
  Database db;
  explicit NetConnectionCloser(Database d) : db(std::move(d)) {}
  ~NetConnectionCloser() { db.Close(); }
};

}  // namespace

Database ConnectAppDatabase(App& app, EmbeddedStore& store) {
  const std::string mode = app.settings().GetString("db_mode", "embedded");
  if (mode != "network") {
    if (mode != "embedded") app.engine().Log("db: unknown db_mode \"" + mode + "\", the embedded store is used");
    return ConnectApp(app, store);
  }
  net::NetClientOptions o;
  o.host = app.settings().GetString("db_host", "127.0.0.1");
  int64_t port = app.settings().GetInt("db_port", 8490);
  // Checked before the narrowing to 16 bits, where 65536 would turn into 0.
  if (port < 1 || port > 65535) {
    app.engine().Log("db: db_port " + std::to_string(port) + " is not a port, 8490 is used");
    port = 8490;
  }
  o.port = static_cast<uint16_t>(port);
  Database db = net::ConnectNetwork(o, app.dispatch());
  // Built in place by make_shared, because a temporary copy would close the connection when it
  // died.
  app.Provide<NetConnectionCloser>(std::make_shared<NetConnectionCloser>(db));
  app.Provide<Database>(std::make_shared<Database>(db));
  return db;
}

}  // namespace kv::db
