// The referral pages: the own code, the referral balance listeners attached once, the
// shared text, and the list of referred users newest first with their numbers masked.
#include <gtest/gtest.h>

#include "lobby/referral_script.h"
#include "lobby_world.h"

namespace kv::lobby::testing {
namespace {

TEST(Referrals, CodesMasksAndTheList) {
  EXPECT_EQ(RefCodeOf("+919876543210"), "9876543210");
  EXPECT_EQ(RefCodeOf("+91"), "");
  EXPECT_EQ(MaskRefNumber("9876543210"), "987654****");
  // The masked part also stands earlier in the number: every occurrence goes.
  EXPECT_EQ(MaskRefNumber("1234561234"), "****56****");
  EXPECT_EQ(MaskRefNumber("12345"), "12345");

  nlohmann::json refs = {{"1111111111", {{"n", "Old"}, {"gp", "3"}, {"mo", "x"}, {"ts", 10}}},
                         {"2222222222", {{"n", "New"}, {"gp", "0"}, {"ts", 30}}},
                         {"3333333333", {{"n", "Mid"}, {"gp", "1"}, {"ts", 20}}}};
  auto list = ParseRefs(refs);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].n, "New");
  EXPECT_EQ(list[1].n, "Mid");
  EXPECT_EQ(list[2].mo, "1111111111");  // the key, not the stored mo
  EXPECT_TRUE(ParseRefs(nullptr).empty());
  EXPECT_TRUE(ParseRefs(nlohmann::json{{"1111111111", "not an entry"}}).empty());
  EXPECT_TRUE(ParseRefs(nlohmann::json("text")).empty());
}

TEST(Referrals, ThePagesShowTheCodeTheBalancesAndTheReferredUsers) {
  LobbyWorld lw;
  App& app = lw.AddPhone("9876543210", "Asha");
  auto* rs = app.engine().FindController<ReferralScript>();
  ASSERT_NE(rs, nullptr);
  lw.Write("ref_tbl/9876543210", {{"w_b", 40},
                                  {"t", 90},
                                  {"all_refs",
                                   {{"1112223334", {{"n", "Ravi"}, {"gp", "2"}, {"ts", 5}}},
                                    {"5556667778", {{"n", "Meera"}, {"gp", "0"}, {"ts", 9}}}}}});
  rs->ShowReferalDetailPage();
  rs->HideRefCanvas();
  rs->ShowReferalDetailPage();
  EXPECT_EQ(rs->listenersAttached(), 2);  // one for the balance, one for the earnings
  EXPECT_EQ(rs->widgets().refCodeLabel->text, "9876543210");
  auto* wallet = wallet::KvUserBalanceUtility::Instance(app);
  ASSERT_TRUE(lw.world().RunUntil([&] { return wallet->refBalance == 40 && wallet->totalEarnings == 90; }, 3));

  rs->ShareRefCodeAction();
  const auto& shared = services::ShareSheet::Of(app).Requests();
  ASSERT_EQ(shared.size(), 1u);
  EXPECT_EQ(shared[0].target_app, "com.whatsapp");
  EXPECT_NE(shared[0].text.find("Referral Code : 9876543210\n\n Download Link : "), std::string::npos);

  rs->showAllreferrals();
  ASSERT_TRUE(lw.world().RunUntil([&] { return rs->allrefCells.size() == 2; }, 3));
  EXPECT_EQ(rs->allrefCells[0].username->text, "Meera");
  EXPECT_EQ(rs->allrefCells[0].mobilenumber->text, "555666****");
  EXPECT_EQ(rs->allrefCells[1].gamesplayed->text, "2");
  EXPECT_TRUE(rs->allrefCells[0].node->visible());

  // Reopened after a change: the list is read again and rebuilt.
  lw.Write("ref_tbl/9876543210/all_refs/5556667778", nullptr);
  rs->HideMyRefView();
  rs->showAllreferrals();
  ASSERT_TRUE(lw.world().RunUntil([&] { return rs->allrefCells.size() == 1; }, 3));
  EXPECT_EQ(rs->allrefCells[0].username->text, "Ravi");
}

}  // namespace
}  // namespace kv::lobby::testing
