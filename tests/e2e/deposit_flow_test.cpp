// A deposit from the phone's add-money view to the chips shown: the order through the
// wallet, the checkout through the host bridge, the payment at the gateway sandbox, the
// server's verified credit, and the balance that comes back.
#include "gateway_world.h"
#include "wallet/add_money_view.h"

namespace kv::wallet {
namespace {

class DepositFlow : public testing::GatewayWorld {
 protected:
  void SetUp() override {
    GatewayWorld::SetUp();
    Node& view = AddView(app.engine().Root(), "addmoneyView");
    view.SetVisible(true);
    deposit = &AddMoneyView::AddTo(app.engine(), view);
    ASSERT_TRUE(Await([&] { return !deposit->amountArr.empty(); }));
  }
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
  EXPECT_EQ(store->Read(User("d_b")), 100);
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
