#include <gtest/gtest.h>

#include "server/reconcile.h"

namespace kv::server {
namespace {

using Json = nlohmann::json;

// Two users credited 100 each; each paid 10 into room R; A won 18 (fee 2).
Json Books() {
  return Json::parse(R"({
    "cash_users": {
      "A": {"d_b": 90, "w_b": 18, "sv": {"cr": 100, "won": {"R": "W1"}, "fee": {"R": 2},
            "stk": {"SA": {"a": 10, "st": "s", "g": "R"}}}},
      "B": {"d_b": 90, "w_b": 0, "sv": {"cr": 100, "stk": {"SB": {"a": 10, "st": "s", "g": "R"}}}}},
    "wa_txn": {"CA": {"u_id": "A", "a": 100}, "CB": {"u_id": "B", "a": 100},
               "SA": {"u_id": "A", "a": -10}, "SB": {"u_id": "B", "a": -10}, "W1": {"u_id": "A", "a": 18}}
  })");
}

TEST(Reconcile, BooksThatAddUp) {
  auto r = ReconcileTree(Books());
  EXPECT_TRUE(r.ok) << r.Summary();
  EXPECT_EQ(r.credits, 200);
  EXPECT_EQ(r.balances, 198);
  EXPECT_EQ(r.fees, 2);
  EXPECT_EQ(r.txn_sum, 198);
}

TEST(Reconcile, StakesStillMarkedInPlayInAPaidRoomAreNotCountedTwice) {
  Json b = Books();
  b["cash_users"]["B"]["sv"]["stk"]["SB"]["st"] = "p";  // the loser's stake not yet settled
  EXPECT_TRUE(ReconcileTree(b).ok);
  b["cash_users"]["B"]["sv"]["stk"]["SB"]["g"] = "other";  // in play elsewhere: counted
  EXPECT_FALSE(ReconcileTree(b).ok);
}

// A stake is in play in the room its key names; a pot paid in a room of the same id
// elsewhere does not take it out of play.
TEST(Reconcile, AStakeIsInPlayInTheRoomOfItsKey) {
  Json b = Books();
  b["cash_users"]["A"]["sv"]["won"] = {{"R~two~10", "W1"}};
  b["cash_users"]["A"]["sv"]["fee"] = {{"R~two~10", 2}};
  Json& sb = b["cash_users"]["B"]["sv"]["stk"]["SB"];
  sb["st"] = "p";
  sb["rk"] = "R~two~10";
  EXPECT_TRUE(ReconcileTree(b).ok);
  sb["rk"] = "R~four~10";
  EXPECT_FALSE(ReconcileTree(b).ok);
  sb.erase("rk");  // keyed by id alone (sealed before stakes had keys): room R, not R~two~10
  EXPECT_FALSE(ReconcileTree(b).ok);
}

TEST(Reconcile, FaultsAreReported) {
  Json created = Books();
  created["cash_users"]["B"]["d_b"] = 190;  // chips from nowhere
  EXPECT_FALSE(ReconcileTree(created).ok);

  Json no_record = Books();
  no_record["wa_txn"].erase("W1");  // a movement without its record
  auto r = ReconcileTree(no_record);
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.Summary().find("records do not add up"), std::string::npos);
  // ...unless it is still waiting in an outbox
  no_record["cash_users"]["A"]["sv"]["ob"]["W1"] = Json::array({{{"p", "wa_txn/W1/a"}, {"v", 18}}});
  EXPECT_TRUE(ReconcileTree(no_record).ok);

  Json negative = Books();
  negative["cash_users"]["A"]["d_b"] = -18;
  negative["cash_users"]["A"]["w_b"] = 126;
  EXPECT_FALSE(ReconcileTree(negative).ok);
}

}  // namespace
}  // namespace kv::server
