// The transaction view's rows: what each record shows, and which records are listed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "platform/db/world_db.h"
#include "platform/engine/widgets.h"
#include "platform/world.h"
#include "support/fixed_session.h"
#include "wallet/kv_user_balance_utility.h"
#include "wallet/transaction_history_view.h"

namespace kv::wallet {
namespace {

using Json = nlohmann::json;

// Each test runs a simulated world with one app joined to an embedded store, holding a wallet and
// a visible transaction view. Row() puts a single record straight into the view and lays out its
// list, so a row's content is checked without the database. The listing test instead writes
// records through an admin connection and lets the view fetch them.
class TransactionHistory : public ::testing::Test {
 protected:
  void SetUp() override {
    // The expected time texts are in UTC, so the zone is pinned here and tzset makes the C library
    // read it again.
    setenv("TZ", "UTC", 1);
    tzset();
    app.Provide<UserSession>(std::make_shared<support::FixedSession>());
    db::ConnectApp(app, *store);
    wallet = &KvUserBalanceUtility::AddTo(app.engine());
    Node& v = AddView(app.engine().Root(), "transactionView");
    v.SetVisible(true);
    view = &TransactionHistoryView::AddTo(app.engine(), v);
    world.RunFor(0.1);
  }
  // One row configured with a record.
  TransactionCell& Row(const Json& record) {
    // The list is replaced, not extended, so the front row belongs to this record. Use the
    // returned reference only until the next call, which replaces the rows.
    view->allTransactions = {TransactionObject::FromRecord("tx1", record)};
    view->PrepareList();
    return *view->allCells.front();
  }

  World world;
  std::shared_ptr<db::EmbeddedStore> store = db::AttachStore(world);
  App& app = world.AddApp("phone");
  KvUserBalanceUtility* wallet = nullptr;
  TransactionHistoryView* view = nullptr;
};

// A negative WA is a fee, or a refund once c_s is 1, and a positive one is a reversal. The refund
// button is expected just for the successful fee without c_s.
TEST_F(TransactionHistory, EachRecordShowsItsTitleAmountOutcomeAndBalance) {
  // For the closing balance dbl wins over bl: 100 and 80 give 80. With neither the text shows 0,
  // but an empty bl leaves it blank. An s of 0 still counts as success when suc is 1, and an
  // amount that is not a number reads as +0.
  struct Case {
    Json record;
    const char* title;
    const char* amount;
    const char* closing;
    bool success;
    bool refund;
  } cases[] = {
      {{{"type", "WA"}, {"a", -20}, {"s", 1}, {"dbl", 80}}, "Match Fees", "- \u20b920", "Closing Balance : 80", true, true},
      {{{"type", "WA"}, {"a", -20}, {"s", 1}, {"c_s", 1}}, "Refund", "- \u20b920", "Closing Balance : 0", true, false},
      {{{"type", "WA"}, {"a", 20}, {"s", 1}}, "Match Fees Reversal", "+ \u20b920", "Closing Balance : 0", true, false},
      {{{"type", "WA_win"}, {"a", "40"}, {"s", 1}, {"bl", 40}}, "Match Winning Prize", "+ \u20b940",
       "Closing Balance : 40", true, false},
      {{{"type", "W_D"}, {"a", -100}, {"s", 2}, {"bl", ""}}, "Withdrawal", "- \u20b9100", "", false, false},
      {{{"type", "D"}, {"a", 100}, {"s", 0}, {"suc", 1}, {"bl", 100}, {"dbl", 80}}, "Deposit", "+ \u20b9100",
       "Closing Balance : 80", true, false},
      {{{"type", "W_D_rev"}, {"a", 100}, {"s", 1}}, "Failed Withdrawal Reversal", "+ \u20b9100", "Closing Balance : 0",
       true, false},
      {{{"type", "REF_W_D"}, {"a", -60}, {"s", 1}}, "Rerferral Withdraw Request", "- \u20b960", "Closing Balance : 0",
       true, false},
      {{{"type", "C"}, {"a", 50}, {"s", 1}, {"dbl", 150}}, "Transaction", "+ \u20b950", "Closing Balance : 150", true,
       false},
      {{{"type", 7}, {"a", "x"}, {"s", "1"}}, "Transaction", "+ \u20b90", "Closing Balance : 0", true, false},
  };
  for (const auto& c : cases) {
    TransactionCell& row = Row(c.record);
    SCOPED_TRACE(c.record.dump());
    EXPECT_EQ(row.titleLabel->text, c.title);
    EXPECT_EQ(row.amountLabel->text, c.amount);
    EXPECT_EQ(row.closingBalanceLabel->text, c.closing);
    EXPECT_EQ(row.successView->visible(), c.success);
    EXPECT_EQ(row.failiureView->visible(), !c.success);
    EXPECT_EQ(row.refundButton->visible(), c.refund);
    EXPECT_EQ(row.transactionIdLabel->text, "Transaction ID : tx1");
  }
  EXPECT_EQ(view->allCells.size(), 1u);  // each list replaces the rows before it
}

// The 999 milliseconds are cut off, not rounded: rounding up would reach 14:06:00 and show 02:06
// PM.
TEST_F(TransactionHistory, TimesDropTheirMilliseconds) {
  // 2027-01-01 14:05:59.999 UTC
  EXPECT_EQ(HistoryTime(1798812359999), "01/Jan/2027 02:05 PM");
  EXPECT_EQ(Row({{"t", 1798812359999}}).timeStampLabel->text, "01/Jan/2027 02:05 PM");
  EXPECT_EQ(HistoryTime(0), "01/Jan/1970 12:00 AM");
}

TEST_F(TransactionHistory, TheFiftyNewestOfTheUsersRecordsAreListedNewestFirst) {
  db::Database admin = db::ConnectAdmin(world, *store);
  Json txns = Json::object();
  for (int i = 0; i < 60; ++i) {
    char key[8];
    // The zero padding keeps text order equal to number order; without it k9 would sort after k10.
    std::snprintf(key, sizeof key, "k%02d", i);
    txns[key] = {{"u_id", "u1"}, {"a", i}, {"s", 1}, {"type", "D"}};
  }
  // This key sorts after k59, so it would head the list if other users' records were let in.
  txns["k99"] = {{"u_id", "someone"}, {"a", 5}, {"s", 1}};
  admin.Ref("wa_txn").SetValue(txns);
  world.RunFor(0.2);
  view->FetchTransactionData();
  world.RunFor(0.5);
  ASSERT_EQ(view->allTransactions.size(), 50u);
  EXPECT_EQ(view->allTransactions.front().transactionId, "k59");
  EXPECT_EQ(view->allTransactions.back().transactionId, "k10");
  EXPECT_EQ(view->allCells.size(), 50u);
}

}  // namespace
}  // namespace kv::wallet
