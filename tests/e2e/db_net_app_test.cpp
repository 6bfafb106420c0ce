// An App on the networked database: chosen by its settings, signed in with the App's
// own sign-in token (the server binds the uid), and back to signed out after sign-out.
// The default stays the embedded store.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "platform/auth/auth_client.h"
#include "app/app_database.h"
#include "platform/db/net/net_client.h"
#include "platform/db/world_db.h"
#include "platform/world.h"
#include "support/db_net_process.h"

namespace kv::testing {
namespace {

using Json = db::Json;

// Steps the World until pred() holds or 10 s of wall time pass (the server answers in
// real time, whatever the World's clock says).
bool StepUntil(World& world, const std::function<bool()>& pred) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    world.Step(1.0 / 30);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST(DbNetApp, SettingsChooseTheDatabaseAndTheSignInTokenDecidesTheUid) {
  World world;
  auto store = db::AttachStore(world);
  App& local = world.AddApp("local");
  db::Database embedded = db::ConnectAppDatabase(local, *store);
  EXPECT_EQ(db::net::NetClientOf(embedded), nullptr) << "the default is the embedded store";

  DbServerProcess server;
  std::string error;
  ASSERT_TRUE(server.Start(&error)) << error;
  App& phone = world.AddApp("phone", {{"db_mode", "network"}, {"db_port", server.port()}});
  db::Database db = db::ConnectAppDatabase(phone, *store);
  auto net = db::net::NetClientOf(db);
  ASSERT_NE(net, nullptr);
  EXPECT_EQ(&phone.Get<db::Database>(), phone.Find<db::Database>());
  std::optional<bool> connected;
  db.Ref(".info/connected").OnValue([&](const db::Error&, const db::DataSnapshot& s) { connected = s.Value() == true; });
  ASSERT_TRUE(StepUntil(world, [&] { return connected == true; }));
  EXPECT_EQ(db.AuthUid(), "");

  // Signing in hands the token to the connection, which signs in again with it.
  auth::AuthClient& auth = auth::AuthClient::Install(phone, server.auth_service());
  bool signed_in = false;
  auth.SignInAsGuest([&](const auth::AuthOutcome& o) { signed_in = !o.failed; });
  ASSERT_TRUE(StepUntil(world, [&] { return signed_in; }));
  const std::string uid = auth.SignedInUser()->uid;
  ASSERT_TRUE(StepUntil(world, [&] { return db.AuthUid() == uid; })) << net->LastServerError();
  db.SetAuthUid("someone-else");  // a networked connection takes no uid from its client
  EXPECT_EQ(db.AuthUid(), uid);

  // The listener attached before the new sign-in still hears the tree.
  std::optional<Json> heard;
  db.Ref("app/n").OnValue([&](const db::Error&, const db::DataSnapshot& s) { heard = s.Value(); });
  bool written = false;
  db.Ref("app/n").SetValue(7, [&](const db::Error& e) { written = !e; });
  ASSERT_TRUE(StepUntil(world, [&] { return written && heard == Json(7); }));

  auth.SignOut();
  ASSERT_TRUE(StepUntil(world, [&] { return db.AuthUid().empty() && net->Connected(); }));
}

}  // namespace
}  // namespace kv::testing
