// The lobby's wallet buttons drive the wallet views on its panels.
#include <gtest/gtest.h>

#include "lobby_world.h"
#include "wallet/transaction_history_view.h"
#include "wallet/withdraw_view.h"

namespace kv::lobby {
namespace {

using testing::LobbyWorld;

// One withdraw view serves both buttons, so the test opens it for a withdrawal, closes it, then
// opens it for a conversion and checks that heading, UPI line and flags follow the button pressed.
TEST(LobbyWalletViews, TheButtonsSetTheWithdrawViewsModeAndBalance) {
  LobbyWorld w;
  App& a = w.AddPhone("9800000001", "Asha");
  auto& m = w.Lobby(a);
  auto* wal = wallet::KvUserBalanceUtility::Instance(a);
  ASSERT_NE(wal, nullptr);
  auto* view = a.engine().FindController<wallet::WithdrawView>();
  ASSERT_NE(view, nullptr);
  // Compares addresses: the controller found by type must sit on the very node the lobby holds as
  // its panel.
  EXPECT_EQ(&view->node(), m.widgets().withdrawMoneyView);
  wal->isUserFundAccountFetched = true;
  wal->userFundAccount = wallet::RzpFundAccount{"fa_1", "c_1", {"a@upi"}};
  wal->winBalance = 60;
  m.WithdrawBalance();
  EXPECT_EQ(view->widgets().headingLabel->text, "WITHDRAW BALANCE");
  EXPECT_EQ(view->widgets().upiLabel->text, "UPI ID : a@upi");
  EXPECT_EQ(view->isReferalFlow, 0);
  view->CloseAction();
  wal->refBalance = 5;
  m.ConvertRefBalance();
  EXPECT_TRUE(view->isConversionFlow);
  EXPECT_EQ(view->widgets().headingLabel->text, "CONVERT");
  // The fund account set above is still in place, so the blank line comes from the conversion
  // mode, not from a missing account.
  EXPECT_EQ(view->widgets().upiLabel->text, "");
  EXPECT_EQ(view->isReferalFlow, 1);
  view->CloseAction();
  EXPECT_FALSE(view->isConversionFlow);
  EXPECT_FALSE(m.widgets().withdrawMoneyView->visible());

  auto* history = a.engine().FindController<wallet::TransactionHistoryView>();
  ASSERT_NE(history, nullptr);
  m.ViewMyTransactions();
  EXPECT_TRUE(m.widgets().transactionView->visible());
  // Gives a pending load time to arrive; checked at once, the list could be empty merely because
  // nothing had answered.
  w.world().RunFor(0.5);
  EXPECT_TRUE(history->allTransactions.empty());  // a new user has no records yet
}

}  // namespace
}  // namespace kv::lobby
