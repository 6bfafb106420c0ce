// A deposit from the phone's add-money view to the chips shown: the order through the
// wallet, the checkout through the host bridge, the payment at the gateway sandbox, the
// server's verified credit, and the balance that comes back.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>
#include <unistd.h>

#include "platform/db/world_db.h"
#include "platform/engine/widgets.h"
#include "platform/host/native_plugin_manager.h"
#include "platform/world.h"
#include "server/gateway/sandbox.h"
#include "server/server_functions.h"
#include "support/fixed_session.h"
#include "wallet/add_money_view.h"
#include "wallet/kv_user_balance_utility.h"

namespace kv::wallet {
namespace {

using server::gateway::GatewayKeys;
using server::gateway::GatewaySandbox;

class DepositFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    char path[] = "/tmp/kv_e2e_keys_XXXXXX";
    int fd = mkstemp(path);
    if (fd >= 0) close(fd);
    key_file = path;
    std::ofstream(key_file) << R"({"key_id":"key_e2e","key_secret":"s3cret-e2e","webhook_secret":"hook-e2e"})";
    sandbox = std::make_unique<GatewaySandbox>(GatewayKeys{"key_e2e", "s3cret-e2e", "hook-e2e"}, GatewaySandbox::Options{});
    ASSERT_TRUE(sandbox->Start());
    server::ServerOptions o;
    o.settings.gateway_base = sandbox->BaseUrl();
    o.settings.gateway_secret_file = key_file;
    server = std::make_unique<server::ServerFunctions>(o);
    server->Attach(world, store);
    server->Start();
    sandbox->SetNotifyUrl(server->PaymentsUrl() + "/gateway/notify");
    app.Provide<UserSession>(std::make_shared<support::FixedSession>());
    db::ConnectApp(app, *store).SetAuthUid("u1");
    wallet = &KvUserBalanceUtility::AddTo(app.engine());
    wallet->GetWalletBalance();
    Node& view = AddView(app.engine().Root(), "addmoneyView");
    view.SetVisible(true);
    deposit = &AddMoneyView::AddTo(app.engine(), view);
    ASSERT_TRUE(Await([&] { return !deposit->amountArr.empty(); }));
  }
  void TearDown() override {
    server.reset();
    sandbox->Stop();
    std::remove(key_file.c_str());
  }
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
  AddMoneyView* deposit = nullptr;
};

TEST_F(DepositFlow, ThePaidCheckoutShowsTheChipsTheServerCredited) {
  // conf/add_amt [50, 100, ...]: the second amount is selected at start
  EXPECT_EQ(deposit->selectedAmount, 100);
  EXPECT_EQ(deposit->widgets().chipsQtyLabel->text, "Quantity : 100 CHIPS");
  deposit->widgets().payButton->Press();
  ASSERT_TRUE(Await([&] { return host().OpenCheckout().has_value(); }));
  auto checkout = *host().OpenCheckout();
  EXPECT_EQ(checkout.amount, "10000");
  EXPECT_EQ(checkout.key_id, "key_e2e");
  EXPECT_EQ(checkout.key_secret, "");
  EXPECT_EQ(deposit->widgets().txnIdLabel->text, "Transaction ID : " + checkout.order_id);
  // the phone's word of success alone changes nothing
  ASSERT_TRUE(host().CompleteCheckout("pay_claimed_by_phone"));
  world.RunFor(1);
  EXPECT_EQ(wallet->depositBalance, 0);
  EXPECT_FALSE(deposit->widgets().paymentCompletedView->visible());
  EXPECT_TRUE(host().LoaderShown());
  // the user pays at the gateway
  ASSERT_TRUE(sandbox->Pay(checkout.order_id));
  ASSERT_TRUE(Await([&] { return deposit->widgets().paymentCompletedView->visible(); }));
  EXPECT_EQ(store->Read("cash_users/u1/d_b"), 100);
  ASSERT_TRUE(Await([&] { return wallet->depositBalance == 100; }));
  EXPECT_FALSE(host().LoaderShown());
  deposit->widgets().closeButton->Press();
  EXPECT_FALSE(deposit->widgets().paymentCompletedView->visible());
  EXPECT_EQ(deposit->transactionId, "");
  EXPECT_TRUE(server->Reconcile().ok) << server->Reconcile().Summary();
}

TEST_F(DepositFlow, AFailedCheckoutShowsTheFailureAndCreditsNothing) {
  deposit->widgets().payButton->Press();
  ASSERT_TRUE(Await([&] { return host().OpenCheckout().has_value(); }));
  std::string order = host().OpenCheckout()->order_id;
  ASSERT_TRUE(sandbox->Fail(order));
  ASSERT_TRUE(host().FailCheckout());
  ASSERT_TRUE(Await([&] { return deposit->widgets().paymentFailedView->visible(); }));
  ASSERT_TRUE(Await([&] { return store->Read("wa_txn/" + deposit->transactionId + "/s") == 0; }));
  world.RunFor(0.5);
  EXPECT_FALSE(deposit->widgets().paymentCompletedView->visible());
  EXPECT_EQ(wallet->depositBalance, 0);
}

}  // namespace
}  // namespace kv::wallet
