#include "platform/db/world_db.h"

namespace kv::db {

namespace {

// Lives in the App's services; closes the App's connection with the App.
struct AppConnectionCloser {
  Database db;
  explicit AppConnectionCloser(Database d) : db(std::move(d)) {}
  ~AppConnectionCloser() { db.Close(); }
};

}  // namespace

std::shared_ptr<EmbeddedStore> AttachStore(World& world) {
  World* w = &world;
  return EmbeddedStore::Create([w] { return w->NowMs(); });
}

Database ConnectApp(App& app, EmbeddedStore& store) {
  Database db = store.Connect(app.dispatch());
  app.Provide<AppConnectionCloser>(std::make_shared<AppConnectionCloser>(db));
  app.Provide<Database>(std::make_shared<Database>(db));
  return db;
}

Database ConnectAdmin(World& world, EmbeddedStore& store) { return store.ConnectAdmin(world.ServerDispatch()); }

}  // namespace kv::db
