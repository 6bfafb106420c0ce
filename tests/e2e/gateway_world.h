/*
 * Sets up a signed-in wallet whose payments run over real HTTP between the server functions and a
 * gateway sandbox. Both sides must hold the same keys, and each must know the other's address,
 * which fixes the order of the setup. The wallet lives in simulated time while the HTTP traffic
 * takes real time; Await moves both forward together.
 */
#pragma once
// A phone with the wallet against the real server functions and the gateway sandbox on
// loopback; the user signed in at a real sign-in service of the World, whose tokens the
// payout relay checks.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>
#include <unistd.h>

#include "platform/auth/world_auth.h"
#include "platform/db/world_db.h"
#include "platform/engine/widgets.h"
#include "platform/host/native_plugin_manager.h"
#include "platform/world.h"
#include "server/gateway/sandbox.h"
#include "server/server_functions.h"
#include "support/fixed_session.h"
#include "wallet/kv_user_balance_utility.h"

namespace kv::wallet::testing {

using server::gateway::GatewayKeys;
using server::gateway::GatewaySandbox;

class GatewayWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkstemp fills in the X characters in place, so the path has to be a writable array.
    char path[] = "/tmp/kv_e2e_keys_XXXXXX";
    int fd = mkstemp(path);
    if (fd >= 0) close(fd);
    key_file = path;
    std::ofstream(key_file) << R"({"key_id":"key_e2e","key_secret":"s3cret-e2e","webhook_secret":"hook-e2e"})";
    sandbox = std::make_unique<GatewaySandbox>(GatewayKeys{"key_e2e", "s3cret-e2e", "hook-e2e"}, GatewaySandbox::Options{});
    ASSERT_TRUE(sandbox->Start());
    auth = kv::auth::AttachAuth(world).service;
    auto signed_in = auth->SignInAnonymously();
    uid = signed_in.user.uid;
    server::ServerOptions o;
    o.verify_token = [this](const std::string& t) { return auth->VerifyToken(t); };
    o.settings.gateway_base = sandbox->BaseUrl();
    o.settings.gateway_secret_file = key_file;
    server = std::make_unique<server::ServerFunctions>(o);
    server->Attach(world, store);
    server->Start();
    // This link can be set only now: the server needed the sandbox's address for its options, and
    // its own address is asked for after its start.
    sandbox->SetNotifyUrl(server->PaymentsUrl() + "/gateway/notify");
    app.Provide<UserSession>(std::make_shared<support::FixedSession>(uid, signed_in.token));
    app.settings().Set("server_base", server->PaymentsUrl());
    db::ConnectApp(app, *store).SetAuthUid(uid);
    wallet = &KvUserBalanceUtility::AddTo(app.engine());
    wallet->GetWalletBalance();
    wallet->GetWithdrawalMethods();
    world.RunFor(0.3);
  }
  std::string User(const std::string& member) { return "cash_users/" + uid + "/" + member; }
  // The server goes first, while the sandbox it talks to is still up and its key file still
  // exists.
  void TearDown() override {
    server.reset();
    sandbox->Stop();
    std::remove(key_file.c_str());
  }
  // The limit counts real seconds. Each pass runs 0.05 s of world time, then sleeps 2 ms so that
  // other threads can progress. A last check catches a condition met right at the deadline.
  bool Await(const std::function<bool()>& pred, double seconds = 10) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
      world.RunFor(0.05);
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return pred();
  }
  host::HostPlugin& host() { return *host::NativePluginManager::Instance(app).host(); }

  World world;
  std::shared_ptr<db::EmbeddedStore> store = db::AttachStore(world);
  std::string key_file;
  std::unique_ptr<GatewaySandbox> sandbox;
  std::unique_ptr<server::ServerFunctions> server;
  App& app = world.AddApp("phone");
  KvUserBalanceUtility* wallet = nullptr;
  std::shared_ptr<kv::auth::AuthService> auth;
  std::string uid;
};

}  // namespace kv::wallet::testing
