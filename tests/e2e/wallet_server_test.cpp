// The wallet against the real server functions and their access rules: the records it
// writes are accepted, answered, and the balances come back through the listeners.
#include <gtest/gtest.h>

#include "platform/db/world_db.h"
#include "platform/world.h"
#include "server/server_functions.h"
#include "support/fixed_session.h"
#include "wallet/kv_user_balance_utility.h"

namespace kv::wallet {
namespace {

// The members build on each other in declaration order: the store and the app are made from world,
// so world has to stay above them.
class WalletWithServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // The server functions run before the wallet exists, so they are in place when its first
    // records are written.
    server.Attach(world, store);
    server.Start();
    app.Provide<UserSession>(std::make_shared<support::FixedSession>());
    db::ConnectApp(app, *store).SetAuthUid("u1");
    // Has to be set before the wallet starts, as the first test expects this number in the new
    // user's en_ref.
    app.State<SignInHandOver>().enteredRefId = "9123456780";
    wallet = &KvUserBalanceUtility::AddTo(app.engine());
    wallet->GetWalletBalance();
    world.RunFor(0.5);
  }

  World world;
  std::shared_ptr<db::EmbeddedStore> store = db::AttachStore(world);
  server::ServerFunctions server;
  App& app = world.AddApp("phone");
  KvUserBalanceUtility* wallet = nullptr;
};

TEST_F(WalletWithServer, NewUserRecordsPassTheAccessRules) {
  // A missing record would read as null, which does not equal 0, so these checks also prove that
  // the records were written.
  EXPECT_EQ(store->Read("cash_users/u1/w_b"), 0);
  EXPECT_EQ(store->Read("cash_users/u1/d_b"), 0);
  EXPECT_EQ(store->Read("cash_users/u1/wd_c"), 0);
  EXPECT_EQ(store->Read("cash_users/u1/en_ref"), "9123456780");
  wallet->RegisterToken("push-1");
  world.RunFor(0.2);
  EXPECT_EQ(store->Read("cash_users/u1/p_t"), "push-1");
}

TEST_F(WalletWithServer, StakeIsTakenAnsweredAndMirrored) {
  server.OperatorCredit("u1", 100);
  ASSERT_TRUE(world.RunUntil([&] { return wallet->depositBalance == 100; }, 5));
  std::optional<std::pair<bool, std::string>> got;
  wallet->UpdateBalanceForGame(-10, [&](bool ok, const std::string& tid) { got = {ok, tid}; });
  ASSERT_TRUE(world.RunUntil([&] { return got.has_value(); }, 5));
  EXPECT_TRUE(got->first);
  EXPECT_FALSE(got->second.empty());
  ASSERT_TRUE(world.RunUntil([&] { return wallet->depositBalance == 90; }, 5));

  // More than the chips balance is refused.
  got.reset();
  // got was emptied first, otherwise the wait below would end at once on the earlier answer. 90 -
  // 1000 is negative, so the stake is refused.
  wallet->UpdateBalanceForGame(-1000, [&](bool ok, const std::string& tid) { got = {ok, tid}; });
  ASSERT_TRUE(world.RunUntil([&] { return got.has_value(); }, 5));
  EXPECT_FALSE(got->first);
  EXPECT_EQ(got->second, "");
  // Gives a wrong deduction time to arrive before the balance is compared.
  world.RunFor(0.5);
  EXPECT_EQ(wallet->depositBalance, 90);
}

}  // namespace
}  // namespace kv::wallet
