// The spin wheel's screen against the real server functions: the server's spin score
// opens the spin button, the wheel stops on the published slot of a spin the phone has
// checked, and a winner's number is stored for the payout.
#include <gtest/gtest.h>

#include "lobby/spin_script.h"
#include "platform/db/world_db.h"
#include "platform/world.h"
#include "server/server_functions.h"
#include "spin/wheel.h"
#include "support/fixed_session.h"

namespace kv::lobby {
namespace {

// Runs the spin scene on one simulated phone against a live server and an embedded store that
// share a single world clock. SetUp connects both sides and writes the spin settings before the
// scene is registered; Open then credits a score and enters the scene, so each test starts from a
// known score. Nothing moves unless the world is run, which is why steps are followed by a timed
// run or a bounded wait.
class SpinScreen : public ::testing::Test {
 protected:
  void SetUp() override {
    server.Attach(world, store);
    server.Start();
    app.Provide<UserSession>(std::make_shared<support::FixedSession>());
    db::ConnectApp(app, *store).SetAuthUid(uid);
    auto admin = db::ConnectAdmin(world, *store);
    admin.Ref("conf/spin_t").SetValue({{"cost", 100}, {"d", {10, 50}}, {"p", {{"10", 1}, {"50", 3}}}, {"w", {{"10", 0}, {"50", 0}}}});
    admin.Ref("conf/ad_imp/imp").SetValue({{"10", 1}, {"50", 3}});
    RegisterSpinScene(app.engine());
    world.RunFor(0.3);
  }
  SpinScript& Open(int64_t score) {
    bool done = false;
    server.CreditSpinScore(uid, score, [&](bool, const std::string&) { done = true; });
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value.
    EXPECT_TRUE(world.RunUntil([&] { return done; }, 2));
    world.RunFor(0.2);
    app.engine().SwitchSceneNow(kSpinScene);
    world.RunFor(0.3);
    return *app.engine().FindController<SpinScript>();
  }

  // Must stay the first member: store and app are initialised from it, in declaration order.
  World world;
  std::shared_ptr<db::EmbeddedStore> store = db::AttachStore(world);
  server::ServerFunctions server;
  App& app = world.AddApp("phone");
  // Comes from a separate FixedSession, so it relies on every instance reporting the same uid.
  std::string uid = support::FixedSession().Uid();
};

TEST_F(SpinScreen, BelowTheCostTheSpinButtonIsHidden) {
  SpinScript& s = Open(99);
  EXPECT_FALSE(s.widgets().spinButton->node().visible());
  EXPECT_TRUE(s.widgets().howToScoreButton->node().visible());
  EXPECT_EQ(s.widgets().minScoreInfoLabel->text, "You need a min score of 100 to spin");
}

TEST_F(SpinScreen, AWinningSpinTurnsOntoItsSlotAndTheNumberIsStored) {
  SpinScript& s = Open(150);
  ASSERT_TRUE(s.widgets().spinButton->node().visible());
  s.SpinWheel();
  s.SpinWheel();  // a second tap does nothing
  ASSERT_TRUE(world.RunUntil([&] { return s.verified; }, 3));
  EXPECT_EQ(s.payoutValue, 50);
  // 150 credited less one cost of 100.
  EXPECT_EQ(s.playerScore, 50);
  EXPECT_EQ(s.spinValueList[static_cast<size_t>(s.itemNumber)], 50);
  EXPECT_EQ(s.widgets().spinLabelArray[static_cast<size_t>(s.itemNumber)]->text, "Rs. 50 ");
  world.RunFor(17);
  float stop = s.widgets().wheel->local_rotation_z();
  // Slots are 30 degrees apart, after five full turns (1800). Slot 4 would give -1920; the 10.5
  // tolerance stays under half a slot, so a neighbouring slot fails.
  EXPECT_NEAR(stop, -(30.0f * s.itemNumber + 1800), 10.5f);
  ASSERT_TRUE(s.widgets().winView->visible());
  EXPECT_EQ(s.widgets().winMessageLabel->text, "You have won Rs. 50 cash.");
  EXPECT_EQ(store->Read("cash_users/" + uid + "/w_b"), 50);

  s.openKeyboard();
  app.engine().keyboard()->SetText("98765");
  app.engine().keyboard()->Done();
  world.RunFor(0.1);
  EXPECT_TRUE(s.widgets().errorLabel->node().visible());
  s.openKeyboard();
  app.engine().keyboard()->SetText("9876543210");
  app.engine().keyboard()->Done();
  world.RunFor(0.1);
  EXPECT_EQ(s.mobileNumber, "9876543210");
  s.SubmitMobAction();
  ASSERT_TRUE(world.RunUntil([&] { return s.widgets().confirmationView->visible(); }, 3));
  auto winners = store->Read("winners/50");
  ASSERT_TRUE(winners.is_object());
  // The record's key isn't known here, so the first child is read.
  EXPECT_EQ(winners.begin().value()["n"], "9876543210");
  EXPECT_TRUE(server.Reconcile().ok) << server.Reconcile().Summary();
}

}  // namespace
}  // namespace kv::lobby
