// The payout account, withdrawals, conversions and the history from the phone's views,
// against the real server functions, its relay and the gateway sandbox.
#include "gateway_world.h"
#include "server/ledger/ledger_store.h"
#include "server/referrals.h"
#include "wallet/transaction_history_view.h"
#include "wallet/withdraw_view.h"

namespace kv::wallet {
namespace {

class WithdrawFlow : public testing::GatewayWorld {
 protected:
  void SetUp() override {
    GatewayWorld::SetUp();
    Node& details = AddView(app.engine().Root(), "bankDetailsView");
    details.SetVisible(true);
    bank = &WithdrawalDetailsViewScript::AddTo(app.engine(), details);
  }
  // The withdraw view, shown for the first time (its amount list is built then).
  void OpenWithdraw() {
    Node& view = AddView(app.engine().Root(), "withdrawMoneyView");
    view.SetVisible(true);
    withdraw = &WithdrawView::AddTo(app.engine(), view);
    ASSERT_TRUE(Await([&] { return !withdraw->amountArr.empty(); }));
  }
  // Winnings as a won match leaves them (the server's admin side; these tests are about
  // what the views do with them): in the ledger of record, paid from the house's prize
  // account, then its balance projected into the tree.
  void SeedWinnings(int64_t rupees) {
    server::ledger_sql::MoneyRequest r;
    r.op = server::ledger_sql::Op::kSpin;
    r.uid = uid;
    r.idem = "seed/" + uid + "/" + std::to_string(rupees);
    r.tid = "-0seed" + std::to_string(rupees);  // before every pushed id
    r.amount = rupees;
    auto a = server->ledger()->Apply(r);
    ASSERT_TRUE(a.accepted) << a.reason;
    db::ConnectAdmin(world, *store).Ref("").UpdateChildren(
        {{User("w_b"), a.now_winnings},
         {User("sv/spn"), rupees},
         {"wa_txn/" + r.tid, {{"u_id", uid}, {"a", rupees}, {"s", 1}, {"t", 1}, {"type", "SP"}}}});
    ASSERT_TRUE(Await([&] { return wallet->winBalance == rupees; }));
  }
  // A referral balance as the referral bonuses leave it, for the user's own code (its
  // number, as the server's user directory has it), followed by the wallet as the
  // lobby's referral page has it follow.
  static constexpr const char* kCode = "9876543210";
  void SeedReferral(int64_t rupees) {
    server->SetUserDirectory(Directory());
    server::ledger_sql::MoneyRequest r;
    r.op = server::ledger_sql::Op::kReferral;
    r.uid = uid;
    r.idem = "seed-referral/" + uid;
    r.tid = "-0seedref";
    r.amount = rupees;
    auto a = server->ledger()->Apply(r);
    ASSERT_TRUE(a.accepted) << a.reason;
    std::string table = std::string("ref_tbl/") + kCode;
    db::ConnectAdmin(world, *store).Ref("").UpdateChildren(
        {{table + "/w_b", rupees},
         {table + "/t", rupees},
         {table + "/sv/cr", rupees},
         {"wa_txn/" + r.tid, {{"u_id", uid}, {"a", rupees}, {"s", 1}, {"t", 2}, {"type", "RF"}}}});
    app.Get<db::Database>().Ref(table + "/w_b").OnValue([this](const db::Error& e, const db::DataSnapshot& s) {
      wallet->HandleRefBalanceValueChanged(e, s);
    });
    ASSERT_TRUE(Await([&] { return wallet->refBalance == rupees; }));
  }
  server::UserDirectory Directory() {
    server::UserDirectory d;
    server::DirectoryEntry me{uid, std::string("+91") + kCode, "Asha Rao"};
    d.by_uid = [me](const std::string& u) -> std::optional<server::DirectoryEntry> {
      return u == me.uid ? std::optional(me) : std::nullopt;
    };
    d.by_code = [me](const std::string& c) -> std::optional<server::DirectoryEntry> {
      return c == kCode ? std::optional(me) : std::nullopt;
    };
    return d;
  }
  void RegisterAccount() {
    bank->widgets().nameField->Type("Asha Rao");
    bank->widgets().vpaField->Type("asha@upi");
    bank->widgets().saveButton->Press();
    ASSERT_TRUE(Await([&] { return wallet->userFundAccount.has_value(); }));
  }
  std::vector<std::string> Toasts() { return host().Toasts(); }
  WithdrawalDetailsViewScript* bank = nullptr;
  WithdrawView* withdraw = nullptr;
};

TEST_F(WithdrawFlow, TheRegisteredAccountIsPaidAndTheHistoryShowsIt) {
  SeedWinnings(300);
  RegisterAccount();
  OpenWithdraw();
  EXPECT_FALSE(bank->node().visible());
  EXPECT_EQ(Toasts().back(), "Withdrawal details save. You may now withdraw to you saved account.");
  EXPECT_EQ(store->Read(User("sv/pa/vpa")), "asha@upi");     // the server's record, from the relay
  EXPECT_EQ(store->Read(User("wd_ac/vpa")), "asha@upi");     // the phone's copy
  withdraw->ShowConversionFlow(false);
  EXPECT_EQ(withdraw->widgets().upiLabel->text, "UPI ID : asha@upi");
  // conf/wd_amt list [50, 100, 200, 500, 1000] with winnings 300: 300 first, 50 selected
  ASSERT_EQ(withdraw->amountArr.front(), 300);
  EXPECT_EQ(withdraw->selectedAmount, 50);
  withdraw->widgets().amountDropdown->Select(3);  // 200
  EXPECT_EQ(withdraw->selectedAmount, 200);
  EXPECT_EQ(withdraw->widgets().withdrawButtonText->text, "WITHDRAW");
  withdraw->widgets().nextButton->Press();
  EXPECT_EQ(Toasts().back(), "Processing Withdrawal. Please Wait...");
  ASSERT_TRUE(Await([&] { return withdraw->widgets().successView->visible(); }));
  std::string label = withdraw->widgets().transactionIDLabel->text;
  std::string tid = label.substr(std::string("TRANSACTION ID : ").size());
  ASSERT_TRUE(Await([&] { return store->Read("wa_txn/" + tid + "/s") == 1; }));
  EXPECT_EQ(wallet->winBalance, 100);
  EXPECT_EQ(sandbox->Books().paid_out_paise, 20000);

  // the history lists it newest first with its title and closing balance
  Node& view = AddView(app.engine().Root(), "transactionView");
  view.SetVisible(true);
  auto& history = TransactionHistoryView::AddTo(app.engine(), view);
  world.RunFor(0.1);
  history.FetchTransactionData();
  ASSERT_TRUE(Await([&] { return !history.allCells.empty(); }));
  TransactionCell& row = *history.allCells.front();
  EXPECT_EQ(row.titleLabel->text, "Withdrawal");
  EXPECT_EQ(row.amountLabel->text, "- \u20b9200");
  EXPECT_EQ(row.closingBalanceLabel->text, "Closing Balance : 100");
  EXPECT_TRUE(row.successView->visible());
  EXPECT_FALSE(row.refundButton->visible());
}

TEST_F(WithdrawFlow, AConversionClosesTheViewAndAnOverdrawIsNotSent) {
  SeedWinnings(80);
  OpenWithdraw();
  withdraw->ShowConversionFlow(true);
  EXPECT_EQ(withdraw->widgets().headingLabel->text, "CONVERT");
  withdraw->widgets().amountDropdown->Select(2);  // [80, 50, 100, ...]: 100 is above the balance
  EXPECT_EQ(Toasts().back(), "Please select a value less than wallet balance (\u20b980)");
  EXPECT_EQ(withdraw->widgets().withdrawButtonText->text, "GET 100 CHIPS");
  withdraw->widgets().nextButton->Press();
  EXPECT_EQ(Toasts().back(), "Please select a value less than your wallet balance");
  world.RunFor(0.3);
  EXPECT_TRUE(store->Read(User("c_rq")).is_null());
  withdraw->widgets().amountDropdown->Select(1);  // 50
  withdraw->widgets().nextButton->Press();
  ASSERT_TRUE(Await([&] { return !withdraw->node().visible(); }));
  EXPECT_EQ(Toasts().back(), "Chips converted Successfully");
  ASSERT_TRUE(Await([&] { return wallet->depositBalance == 50 && wallet->winBalance == 30; }));
}

// The payout-account sequence of the wallet against the server's relay and the gateway
// sandbox behind it: the account is the gateway's, the server keeps its own record, and a
// VPA the gateway refuses stores nothing and ends with the error toast.
TEST_F(WithdrawFlow, ThePayoutAccountSequenceGoesThroughTheServersRelay) {
  bank->widgets().nameField->Type("Asha Rao");
  bank->widgets().vpaField->Type("no-at-sign");
  bank->widgets().saveButton->Press();
  ASSERT_TRUE(Await([&] { return !bank->node().visible(); }));
  EXPECT_EQ(Toasts().back(), "Something went wrong. Please try again later.");
  EXPECT_FALSE(wallet->userFundAccount.has_value());
  EXPECT_TRUE(store->Read(User("wd_ac")).is_null());
  EXPECT_TRUE(store->Read(User("sv/pa")).is_null());

  bank->node().SetVisible(true);
  RegisterAccount();
  const RzpFundAccount& account = *wallet->userFundAccount;
  EXPECT_FALSE(account.id.empty());
  EXPECT_EQ(account.vpa.address, "asha@upi");
  EXPECT_EQ(store->Read(User("sv/pc")), account.contact_id);  // the contact the relay made for this user
  EXPECT_EQ(store->Read(User("sv/pa/ac_id")), account.id);
  EXPECT_EQ(store->Read(User("wd_ac")),
            (Json{{"ac_id", account.id}, {"vpa", "asha@upi"}, {"c_id", account.contact_id}}));
  EXPECT_TRUE(app.engine().LogContains("contactid" + account.contact_id));
  EXPECT_TRUE(app.engine().LogContains("vpa obj:"));
  EXPECT_TRUE(app.engine().LogContains("fundAc Details  :"));
}

// The referral buttons of the lobby open the same view with the referral flag: the
// balance checked and drawn on is the referral balance, the winnings stay.
TEST_F(WithdrawFlow, TheReferralModeWithdrawsAndConvertsTheReferralBalance) {
  SeedWinnings(300);
  SeedReferral(130);
  RegisterAccount();
  OpenWithdraw();
  withdraw->isReferalFlow = 1;
  withdraw->ShowConversionFlow(false);
  // the list is built with the winnings in both modes: [300, 50, 100, 200, 500, 1000]
  withdraw->widgets().amountDropdown->Select(3);  // 200, above the referral balance
  EXPECT_EQ(Toasts().back(), "Please select a value less than wallet balance (\u20b9130)");
  withdraw->widgets().nextButton->Press();
  EXPECT_EQ(Toasts().back(), "Please select a value less than your wallet balance");
  world.RunFor(0.3);
  EXPECT_TRUE(store->Read(User("wd_rq")).is_null());

  withdraw->widgets().amountDropdown->Select(1);  // 50
  withdraw->widgets().nextButton->Press();
  EXPECT_EQ(Toasts().back(), "Processing Withdrawal. Please Wait...");
  ASSERT_TRUE(Await([&] { return withdraw->widgets().successView->visible(); }));
  std::string tid = withdraw->widgets().transactionIDLabel->text.substr(std::string("TRANSACTION ID : ").size());
  ASSERT_TRUE(Await([&] { return store->Read("wa_txn/" + tid + "/s") == 1; }));
  ASSERT_TRUE(Await([&] { return wallet->refBalance == 80; }));
  EXPECT_EQ(sandbox->Books().paid_out_paise, 5000);
  withdraw->widgets().closeButton->Press();

  withdraw->node().SetVisible(true);  // the lobby's convert button shows it again
  withdraw->ShowConversionFlow(true);
  withdraw->widgets().amountDropdown->Select(1);  // 50
  EXPECT_EQ(withdraw->widgets().withdrawButtonText->text, "GET 50 CHIPS");
  withdraw->widgets().nextButton->Press();
  ASSERT_TRUE(Await([&] { return !withdraw->node().visible(); }));
  EXPECT_EQ(Toasts().back(), "Chips converted Successfully");
  ASSERT_TRUE(Await([&] { return wallet->depositBalance == 50 && wallet->refBalance == 30; }));
  EXPECT_EQ(wallet->winBalance, 300);
  EXPECT_EQ(server->ledger()->Balances(uid).referral, 30);

  Node& view = AddView(app.engine().Root(), "transactionView");
  view.SetVisible(true);
  auto& history = TransactionHistoryView::AddTo(app.engine(), view);
  world.RunFor(0.1);
  history.FetchTransactionData();
  ASSERT_TRUE(Await([&] { return history.allCells.size() >= 3; }));
  TransactionCell* withdrawal = nullptr;
  for (auto* row : history.allCells)
    if (row->dataObj.transactionId == tid) withdrawal = row;
  ASSERT_NE(withdrawal, nullptr);
  EXPECT_EQ(withdrawal->titleLabel->text, "Rerferral Withdraw Request");
  EXPECT_EQ(withdrawal->amountLabel->text, "- \u20b950");
  EXPECT_EQ(withdrawal->closingBalanceLabel->text, "Closing Balance : 80");
  EXPECT_TRUE(withdrawal->successView->visible());
  EXPECT_TRUE(server->Reconcile().ok) << server->Reconcile().Summary();
}

TEST_F(WithdrawFlow, AMatchFeeIsRefundedFromItsHistoryRowOnce) {
  server->OperatorCredit(uid, 100);
  ASSERT_TRUE(Await([&] { return wallet->depositBalance == 100; }));
  bool paid = false;
  wallet->UpdateBalanceForGame(-20, [&](bool ok, const std::string&) { paid = ok; });
  ASSERT_TRUE(Await([&] { return paid && wallet->depositBalance == 80; }));
  Node& view = AddView(app.engine().Root(), "transactionView");
  view.SetVisible(true);
  auto& history = TransactionHistoryView::AddTo(app.engine(), view);
  world.RunFor(0.1);
  history.FetchTransactionData();
  ASSERT_TRUE(Await([&] { return history.allCells.size() == 2; }));
  TransactionCell& fee = *history.allCells.front();  // newest first: the stake, then the credit
  ASSERT_EQ(fee.titleLabel->text, "Match Fees");
  ASSERT_TRUE(fee.refundButton->visible());
  fee.refundButton->Get<Button>()->Press();
  ASSERT_TRUE(Await([&] { return !Toasts().empty() && Toasts().back() == "Chips Refunded Successfully"; }));
  ASSERT_TRUE(Await([&] { return wallet->depositBalance == 100; }));
  // the row keeps its button until the next fetch; a second refund is refused
  fee.refundButton->Get<Button>()->Press();
  ASSERT_TRUE(Await([&] { return Toasts().back() == "Refund cannot be processed for this transaction."; }));
  EXPECT_EQ(wallet->depositBalance, 100);
  history.FetchTransactionData();
  world.RunFor(0.5);
  ASSERT_FALSE(history.allCells.empty());
  bool refunded_shown = false;
  for (auto* row : history.allCells) refunded_shown = refunded_shown || row->titleLabel->text == "Refund";
  EXPECT_TRUE(refunded_shown);
  EXPECT_TRUE(server->Reconcile().ok) << server->Reconcile().Summary();
}

TEST_F(WithdrawFlow, AnEmptySupportQueryWritesNothingAndAFilledOneIsStored) {
  Node& view = AddView(app.engine().Root(), "transactionView");
  view.SetVisible(true);
  auto& history = TransactionHistoryView::AddTo(app.engine(), view);
  world.RunFor(0.1);
  history.widgets().contactView->SetVisible(true);
  history.widgets().submitButton->Press();
  EXPECT_EQ(Toasts().back(), "Please enter your query/issue");
  world.RunFor(0.3);
  EXPECT_TRUE(store->Read("q").is_null());
  history.widgets().queryTF->Type("my deposit did not arrive");
  history.widgets().submitButton->Press();
  ASSERT_TRUE(Await([&] { return !history.widgets().contactView->visible(); }));
  EXPECT_EQ(Toasts().back(), "Query submitted successfully");
  Json q = store->Read("q");
  ASSERT_EQ(q.size(), 1u);
  const Json& rec = q.begin().value();
  EXPECT_EQ(rec["q"], "my deposit did not arrive");
  EXPECT_EQ(rec["uid"], uid);
  EXPECT_TRUE(rec["t"].is_number_integer());
}

}  // namespace
}  // namespace kv::wallet
