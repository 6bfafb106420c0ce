// The system live over loopback: a server process and phone processes that sign in over
// the HTTP front with the code from their text-message spool, meet through matchmaking,
// play a whole match over the network and are paid; the server reconciles.
#include <gtest/gtest.h>

#include <sstream>

#include "sim/live_run.h"

namespace kv::testing {
namespace {

sim::LiveOptions Live(int phones) {
  sim::LiveOptions o;
  o.server_bin = std::string(KV_BINARY_ROOT) + "/apps/kavrel_server";
  o.phone_bin = std::string(KV_BINARY_ROOT) + "/apps/kavrel_phone";
  o.phones = phones;
  o.four_seat = 0;
  o.seconds = 1;       // one match each: the phones stop after the match they are in
  o.speed = 10;        // the screens' animations run ten times as fast
  o.think = 0.02;
  o.settle_seconds = 60;
  return o;
}

TEST(LiveSystem, PhoneProcessesSignInPlayAMatchOverTheNetworkAndAreReconciled) {
  std::ostringstream out;
  sim::LiveResult r = sim::RunLive(Live(2), out);
  EXPECT_TRUE(r.ok) << out.str();
  EXPECT_EQ(r.signed_in, 2);
  EXPECT_EQ(r.matches_started, 1);
  EXPECT_EQ(r.rooms_won, 1) << out.str();
  EXPECT_EQ(r.rooms_open, 0);
  EXPECT_TRUE(r.reconciled) << r.reconciliation;
  // A pot of 2 x 10 chips paid with the fee kept: the winner's line is in the ledger.
  EXPECT_NE(out.str().find("won by +91"), std::string::npos) << out.str();
  EXPECT_NE(r.reconciliation.find(" + fees 2 + "), std::string::npos) << r.reconciliation;
  EXPECT_NE(r.reconciliation.find("(ok)"), std::string::npos) << r.reconciliation;
}

// Every match started ends paid or called off, no room is paid twice (RunLive counts the
// win payments of each room) and the books balance.
void ExpectSettled(const sim::LiveResult& r, const std::string& account) {
  EXPECT_TRUE(r.ok) << account;
  EXPECT_GE(r.matches_started, 1) << account;
  EXPECT_EQ(r.rooms_won + r.rooms_called_off, r.matches_started) << account;
  EXPECT_EQ(r.rooms_open, 0) << account;
  EXPECT_TRUE(r.reconciled) << r.reconciliation;
}

TEST(LiveSystem, TheServerKilledMidMatchStartsAgainAndTheMatchesGoOnToASettledResult) {
  std::ostringstream out;
  sim::LiveOptions o = Live(4);
  o.kill_server_after = 2;  // seconds into the first match
  sim::LiveResult r = sim::RunLive(o, out);
  EXPECT_EQ(r.server_restarts, 1);
  EXPECT_EQ(r.signed_in, 4);
  ExpectSettled(r, out.str());
}

TEST(LiveSystem, APhoneKilledMidMatchDepartsByTheTurnClockAndTheOtherIsPaid) {
  std::ostringstream out;
  sim::LiveOptions o = Live(2);
  o.kill_phone_after = 2;  // seconds into the match; the first phone process: 9800010000
  sim::LiveResult r = sim::RunLive(o, out);
  ExpectSettled(r, out.str());
  EXPECT_EQ(r.matches_started, 1) << out.str();
  EXPECT_EQ(r.rooms_won, 1) << out.str();
  EXPECT_NE(out.str().find("won by +919800010001"), std::string::npos) << out.str();
}

// The phone is killed; before the seat's turn clock has run out the server is killed too
// and started again on the same data: the new instance still lists the dead seat when its
// turn runs out (the other phone reported the lapse once, to the instance that was
// killed) and the other seat is paid.
TEST(LiveSystem, APhoneKilledThenTheServerKilledBeforeItsTurnRunsOutStillDepartsAndTheOtherIsPaid) {
  std::ostringstream out;
  sim::LiveOptions o = Live(2);
  o.kill_phone_after = 10;
  o.kill_server_after = 20;
  sim::LiveResult r = sim::RunLive(o, out);
  EXPECT_EQ(r.server_restarts, 1);
  ExpectSettled(r, out.str());
  EXPECT_EQ(r.matches_started, 1) << out.str();
  EXPECT_EQ(r.rooms_won, 1) << out.str();
  EXPECT_NE(out.str().find("won by +919800010001"), std::string::npos) << out.str();
}

// A phone that stops reading its socket mid-match (its process hangs; its connection
// stays open): the database server goes on serving the other phones, the stalled seat
// departs by the turn clock and the three others play the match out, one of them paid.
TEST(LiveSystem, APhoneThatStopsReadingItsSocketDepartsByTheTurnClockAndTheOthersPlayOn) {
  std::ostringstream out;
  sim::LiveOptions o = Live(4);
  o.four_seat = 4;
  o.stall_phone_after = 1;  // seconds into its match; the 4-seat pool's first phone: 9800010000
  sim::LiveResult r = sim::RunLive(o, out);
  ExpectSettled(r, out.str());
  EXPECT_EQ(r.matches_started, 1) << out.str();
  EXPECT_FALSE(r.stalled_phone_room.empty()) << out.str();
  EXPECT_EQ(r.stalled_phone_room_outcome, "won") << out.str();
  EXPECT_TRUE(r.stalled_phone_room_won_by_other) << out.str();
  EXPECT_NE(out.str().find("fault: 9800010000 stalled"), std::string::npos) << out.str();
}

}  // namespace
}  // namespace kv::testing
