/*
 * Checks the ledger's money rules as plain functions: a JSON user node and a Movement go in, and
 * an Outcome comes out carrying a new node, a commit flag, an accepted flag and a refusal. No
 * store or server runs here; a test chains calls by passing the node of one Outcome to the next,
 * which is how a later commit would see an earlier one. Commit and accepted are separate, because
 * a refused request is still written back with its answer, while a declined step writes nothing.
 * Stakes go from held to in play to settled, or back to the player, and the later tests depend on
 * that order. Money records are not written directly but queued in the node's outbox and read
 * through OutboxWrites.
 */
#include <gtest/gtest.h>

#include <functional>

#include "server/ledger.h"

namespace kv::server::ledger {
namespace {

// The tid is the part that varies between tests, since it keys both the stake and the outbox entry
// that a movement creates. The user and the time are fixed so that results can be compared
// exactly.
Movement M(const std::string& tid, int64_t t = 1000) { return Movement{"u1", tid, t}; }

// Builds a user whose chips sit in d_b and whose requests sit in gm_rq. Without a second argument
// the queue is an empty object, so a lookup of any request key finds nothing.
Json UserWith(int64_t chips, Json gm_rq = Json::object()) {
  return Json{{"d_b", chips}, {"w_b", 0}, {"wd_c", 0}, {"gm_rq", gm_rq}};
}

TEST(Ledger, StakeTakenWithRecordAnswerAndOutboxInOneNode) {
  // Request amounts are signed from the player's side: -30 takes 30 from 100 and leaves 70, while
  // the stake itself is stored as a positive 30.
  Json user = UserWith(100, {{"k1", {{"a", -30}, {"v", 12}}}});
  Outcome o = ProcessGameRequest(user, "k1", M("T1"), Limits{}, false);
  // Both flags are asserted, not just expected, because every check below reads the node that an
  // accepted stake produces.
  ASSERT_TRUE(o.commit);
  ASSERT_TRUE(o.accepted);
  EXPECT_EQ(o.node["d_b"], 70);
  EXPECT_EQ(o.node["gm_rq"]["k1"]["s"], 1);
  EXPECT_EQ(o.node["gm_rq"]["k1"]["tid"], "T1");
  EXPECT_EQ(o.node["sv"]["stk"]["T1"]["a"], 30);
  EXPECT_EQ(o.node["sv"]["stk"]["T1"]["st"], kHeld);
  // the transaction record travels in the same commit
  std::map<std::string, Json> writes;
  // Gathering the pairs by path makes the checks independent of their order. Indexing the map with
  // a path that was not written inserts a null, so an absence has to be tested with count, as the
  // last check does.
  for (auto& [p, v] : OutboxWrites(o.node["sv"]["ob"]["T1"])) writes[p] = v;
  EXPECT_EQ(writes["wa_txn/T1/u_id"], "u1");
  EXPECT_EQ(writes["wa_txn/T1/a"], -30);
  EXPECT_EQ(writes["wa_txn/T1/type"], "WA");
  // The record carries the balance after the stake, 100 - 30 = 70, so it has to be built from the
  // same node as the new balance.
  EXPECT_EQ(writes["wa_txn/T1/dbl"], 70);
  EXPECT_EQ(writes["wa_txn/T1/s"], 1);
  EXPECT_FALSE(writes.count("wa_txn/T1/gm_id"));  // the lobby adds it
}

// Each row breaks one rule, and the other values are chosen so that no other rule can explain the
// refusal. The stake of 5000, for instance, comes with 100000 chips, so the balance cannot be the
// cause.
TEST(Ledger, StakeChecksAreAnsweredWithReason) {
  struct Case {
    const char* name;
    Json req;
    int64_t chips;
    LedgerRefusal refusal;
    const char* reason_part;
  };
  std::vector<Case> cases = {
      {"insufficient", {{"a", -101}}, 100, LedgerRefusal::kInsufficientChips, "insufficient chips"},
      {"fraction", {{"a", -10.5}}, 100, LedgerRefusal::kAmountNotWhole, "whole number"},
      {"text", {{"a", "-10"}}, 100, LedgerRefusal::kAmountNotWhole, "whole number"},
      {"missing", {{"v", 12}}, 100, LedgerRefusal::kAmountNotWhole, "whole number"},
      {"zero", {{"a", 0}}, 100, LedgerRefusal::kAmountZero, "zero"},
      {"above bound", {{"a", -5000}}, 100000, LedgerRefusal::kStakeOutOfBounds, "bounds"},
      {"below bound", {{"a", -1}}, 100, LedgerRefusal::kStakeOutOfBounds, "bounds"},
      {"give-back without tid", {{"a", 10}}, 100, LedgerRefusal::kNoValidTid, "valid tid"},
      {"give-back of unknown tid", {{"a", 10}, {"tid", "nope"}}, 100, LedgerRefusal::kNotOwnStake, "not a stake"},
      {"give-back with hostile tid", {{"a", 10}, {"tid", "../x"}}, 100, LedgerRefusal::kNoValidTid, "valid tid"},
  };
  // Stakes must lie within 2 to 1000 here: 1 and 5000 fall outside. A stake of 101 is within the
  // bounds and fails on the balance of 100 instead.
  Limits lim{2, 1000, 100};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh node for each row keeps one row's answer from making the next row's request look
    // already answered.
    Json user = UserWith(c.chips, {{"k", c.req}});
    Outcome o = ProcessGameRequest(user, "k", M("T"), lim, false);
    // A refusal is still committed, because the answer with s 0 has to reach the player; only the
    // money stays where it was.
    ASSERT_TRUE(o.commit);
    EXPECT_FALSE(o.accepted);
    EXPECT_EQ(o.refusal, c.refusal);
    EXPECT_NE(o.reason.find(c.reason_part), std::string::npos) << o.reason;
    EXPECT_EQ(o.node["gm_rq"]["k"]["s"], 0);
    EXPECT_EQ(o.node["d_b"], c.chips);  // balance untouched
    // A refused request must not queue a transaction record, or the books would show a movement
    // that did not happen.
    EXPECT_FALSE(o.node.contains("sv") && o.node["sv"].contains("ob"));
  }
}

// Three inputs leave nothing to write: a request that already has its s, a key that is no longer
// in the queue, and a user node that is a number instead of an object. Without the first rule a
// repeated run would take the stake twice.
TEST(Ledger, AnsweredOrDeletedRequestIsNotProcessedAgain) {
  Json user = UserWith(100, {{"k", {{"a", -30}, {"s", 1}, {"tid", "T0"}}}});
  EXPECT_FALSE(ProcessGameRequest(user, "k", M("T1"), Limits{}, false).commit);
  EXPECT_FALSE(ProcessGameRequest(UserWith(100), "gone", M("T1"), Limits{}, false).commit);
  EXPECT_FALSE(ProcessGameRequest(Json(42), "k", M("T1"), Limits{}, false).commit);
  // an unreadable balance is refused, not treated as 0 or as rich
  Json corrupt = UserWith(100, {{"k", {{"a", -30}}}});
  corrupt["d_b"] = "lots";
  Outcome o = ProcessGameRequest(corrupt, "k", M("T1"), Limits{}, false);
  EXPECT_FALSE(o.accepted);
}

// Both stakes fit the balance of 50 taken alone, but not together: 50 - 30 leaves 20, which is
// short of the second 30.
TEST(Ledger, TwoStakesRacingCannotOverdraw) {
  // The store re-runs the body of the losing transaction on the winner's result.
  Json user = UserWith(50, {{"a", {{"a", -30}}}, {"b", {{"a", -30}}}});
  Outcome first = ProcessGameRequest(user, "a", M("TA"), Limits{}, false);
  ASSERT_TRUE(first.accepted);
  // Passing first.node instead of user is what stands for the re-run. On the old node the second
  // stake would see 50 chips and be accepted as well.
  Outcome second = ProcessGameRequest(first.node, "b", M("TB"), Limits{}, false);
  ASSERT_TRUE(second.commit);
  EXPECT_FALSE(second.accepted);
  EXPECT_EQ(second.node["d_b"], 20);
}

TEST(Ledger, GiveBackOnlyOnceOnlyOwnStakeOnlyBeforeStart) {
  // The paid node is the common start of the trials below. Each call returns its result in a new
  // node, so the refused attempts leave the stake held for the next one.
  Json user = UserWith(100, {{"pay", {{"a", -30}}}});
  Json paid = ProcessGameRequest(user, "pay", M("T1"), Limits{}, false).node;
  // A give-back has a positive amount and names the stake by the tid of its payment. The amount
  // must equal the stake: 30 is right, 40 is refused as a mismatch.
  paid["gm_rq"]["back"] = {{"a", 30}, {"tid", "T1"}};
  paid["gm_rq"]["wrong_amount"] = {{"a", 40}, {"tid", "T1"}};

  Outcome wrong = ProcessGameRequest(paid, "wrong_amount", M("T2"), Limits{}, false);
  EXPECT_FALSE(wrong.accepted);
  EXPECT_EQ(wrong.refusal, LedgerRefusal::kAmountMismatch);
  EXPECT_NE(wrong.reason.find("does not match"), std::string::npos);

  // The last argument tells the function that the room has started. That alone turns the same
  // request, accepted further down, into a refusal.
  Outcome started = ProcessGameRequest(paid, "back", M("T2"), Limits{}, true);
  EXPECT_FALSE(started.accepted);
  EXPECT_EQ(started.refusal, LedgerRefusal::kRoomStarted);
  EXPECT_NE(started.reason.find("started"), std::string::npos);

  Outcome back = ProcessGameRequest(paid, "back", M("T2"), Limits{}, false);
  ASSERT_TRUE(back.accepted);
  EXPECT_EQ(back.refusal, LedgerRefusal::kNone);
  EXPECT_EQ(back.node["d_b"], 100);
  // The answer names the new movement T2, while the stake stays filed under T1 and is marked
  // returned. That mark is what stops a second give-back.
  EXPECT_EQ(back.node["gm_rq"]["back"]["tid"], "T2");
  EXPECT_EQ(back.node["sv"]["stk"]["T1"]["st"], kReturned);

  Json again = back.node;
  // A new request key is needed here: the old one has its answer and would be turned away for that
  // reason before the state of the stake was tested.
  again["gm_rq"]["again"] = {{"a", 30}, {"tid", "T1"}};
  Outcome twice = ProcessGameRequest(again, "again", M("T3"), Limits{}, false);
  EXPECT_FALSE(twice.accepted);
  EXPECT_EQ(twice.refusal, LedgerRefusal::kStakeNotHeld);
  EXPECT_EQ(twice.node["d_b"], 100);

  // a stake sealed into a started room is not given back either
  Json sealed = SealStake(paid, "T1", "room1", "room1~two~30").node;
  // The started flag is false on purpose, so the refusal has to come from the sealed state of the
  // stake itself.
  Outcome in_play = ProcessGameRequest(sealed, "back", M("T4"), Limits{}, false);
  EXPECT_FALSE(in_play.accepted);
  EXPECT_EQ(in_play.refusal, LedgerRefusal::kStakeNotHeld);
}

TEST(Ledger, RefundRequestMarksTheFeeRecord) {
  Json user = UserWith(100, {{"pay", {{"a", -20}}}});
  Json paid = ProcessGameRequest(user, "pay", M("T1"), Limits{}, false).node;
  // A refund request names the fee by the tid of its payment and carries no amount, so the 20
  // given back comes from the ledger's own stake entry.
  paid["ref_rq"]["r1"] = {{"tid", "T1"}, {"e", 1}};
  Outcome o = ProcessRefundRequest(paid, "r1", M("T2"), false);
  ASSERT_TRUE(o.accepted);
  EXPECT_EQ(o.node["d_b"], 100);
  EXPECT_EQ(o.node["ref_rq"]["r1"]["s"], 1);
  std::map<std::string, Json> writes;
  for (auto& [p, v] : OutboxWrites(o.node["sv"]["ob"]["T2"])) writes[p] = v;
  // The refund's outbox entry touches two records: it marks the original fee T1 and writes a new
  // movement T2 of +20. Both travel under T2.
  EXPECT_EQ(writes["wa_txn/T1/c_s"], 1);
  EXPECT_EQ(writes["wa_txn/T2/a"], 20);
  // A second request for the same fee, under another key, has to fail because the fee was already
  // returned, not because the request was answered.
  o.node["ref_rq"]["r2"] = {{"tid", "T1"}, {"e", 1}};
  EXPECT_FALSE(ProcessRefundRequest(o.node, "r2", M("T3"), false).accepted);
}

TEST(Ledger, FeeBands) {
  // A band excludes its min and includes its max. So 100 belongs to the first band and costs 5,
  // 101 belongs to the second and costs 8, and 0 and 1001 belong to none and get the fallback of
  // 10.
  Json bands = Json::parse(R"([{"min":0,"max":100,"fee":5},{"min":100,"max":1000,"fee":8}])");
  EXPECT_EQ(FeePercent(bands, 100, 10), 5);
  EXPECT_EQ(FeePercent(bands, 101, 10), 8);
  EXPECT_EQ(FeePercent(bands, 0, 10), 10);
  EXPECT_EQ(FeePercent(bands, 1001, 10), 10);
  EXPECT_EQ(FeePercent(Json(), 50, 10), 10);
  // The first band has no max and is passed over rather than read as open-ended, so 50 gets 7 from
  // the second.
  EXPECT_EQ(FeePercent(Json::parse(R"([{"min":0,"fee":5},{"min":0,"max":100,"fee":7}])"), 50, 10), 7);
  EXPECT_EQ(FeeAmount(20, 10), 2);
  EXPECT_EQ(FeeAmount(40, 10), 4);
  EXPECT_EQ(FeeAmount(30, 8), 2);  // 2.4 rounded down
}

TEST(Ledger, WinPaidOncePerRoom) {
  Json user = {{"w_b", 5}, {"w_rq", {{"c1", {{"a", 40}, {"gid", "R1"}, {"e", 1}}}}}};
  // The claim asks for 40 but the caller passes 36, and 36 is what gets credited: 5 + 36 = 41. The
  // amount in a claim does not decide the payout.
  Outcome o = ApplyWin(user, "c1", M("TW"), 36, "R1~two~20", "R1");
  ASSERT_TRUE(o.accepted);
  EXPECT_EQ(o.node["w_b"], 41);
  EXPECT_EQ(o.node["w_rq"]["c1"]["s"], 1);
  // The payment is remembered under the full room key, and this entry is what turns away a second
  // payout for the same room.
  EXPECT_EQ(o.node["sv"]["won"]["R1~two~20"], "TW");
  std::map<std::string, Json> writes;
  for (auto& [p, v] : OutboxWrites(o.node["sv"]["ob"]["TW"])) writes[p] = v;
  EXPECT_EQ(writes["wa_txn/TW/type"], "WA_win");
  EXPECT_EQ(writes["wa_txn/TW/bl"], 41);
  EXPECT_EQ(writes["wa_txn/TW/gm_id"], "R1");  // the phones know the room by its id
  // The request c2 is not in the queue in this call nor in the next one, and the next one still
  // commits. What declines this call is therefore the room key, not the missing request.
  EXPECT_FALSE(ApplyWin(o.node, "c2", M("TW2"), 36, "R1~two~20", "R1").commit);
  // a room of the same id elsewhere is another room
  EXPECT_TRUE(ApplyWin(o.node, "c2", M("TW3"), 9, "R1~four~20", "R1").commit);
}

TEST(Ledger, CreditBoundsAndTotals) {
  Limits lim{1, 1000, 500};
  // Zero, a negative amount and 501, one above the bound of 500, commit nothing, so no user node
  // comes into being from a bad credit.
  EXPECT_FALSE(ApplyCredit(Json(), M("C0"), 0, lim).commit);
  EXPECT_FALSE(ApplyCredit(Json(), M("C0"), -5, lim).commit);
  EXPECT_FALSE(ApplyCredit(Json(), M("C0"), 501, lim).commit);
  // A null node is a valid start: the first credit creates the user. The second adds to it, and cr
  // keeps the running total of credits, 200 + 300 = 500, beside the balance.
  Outcome o = ApplyCredit(Json(), M("C1"), 200, lim);
  ASSERT_TRUE(o.commit);
  Outcome o2 = ApplyCredit(o.node, M("C2"), 300, lim);
  EXPECT_EQ(o2.node["d_b"], 500);
  EXPECT_EQ(o2.node["sv"]["cr"], 500);
  EXPECT_EQ(Balance(o2.node), 500);
}

TEST(Ledger, SealPicksLinkedStakeElseNewestUnlinkedOfThatAmount) {
  Json user = {{"d_b", 0},
               {"sv",
                {{"stk",
                  {{"old", {{"a", 10}, {"t", 1}, {"st", "h"}}},
                   {"new", {{"a", 10}, {"t", 5}, {"st", "h"}}},
                   {"other", {{"a", 20}, {"t", 9}, {"st", "h"}}},
                   {"elsewhere", {{"a", 10}, {"t", 9}, {"st", "h"}, {"g", "R9"}}}}}}}};
  // Of the unlinked stakes of 10, the one with t 5 beats the one with t 1. The stake with t 9 is
  // newer still, but it is linked to R9 and so not open to R1.
  EXPECT_EQ(FindStakeForRoom(user, "R1", 10), "new");
  EXPECT_EQ(FindStakeForRoom(user, "R9", 10), "elsewhere");
  EXPECT_EQ(FindStakeForRoom(user, "R1", 50), "");
  EXPECT_EQ(FindStakeForRoom(user, "R9", 20), "other");   // a linked stake of another amount does not count
  EXPECT_EQ(FindStakeForRoom(user, "R9", 0), "elsewhere");  // stake unknown: linked stakes only
  EXPECT_EQ(FindStakeForRoom(user, "R1", 0), "");
  Outcome s = SealStake(user, "new", "R1", "R1~two~10");
  ASSERT_TRUE(s.commit);
  EXPECT_EQ(s.node["sv"]["stk"]["new"]["g"], "R1");
  // Once sealed, a stake is looked up by the full room key, which tells apart rooms that share an
  // id.
  EXPECT_EQ(FindStakeInPlay(s.node, "R1~two~10"), "new");
  // in play in that room only: not in a room of the same id elsewhere, nor under the bare id
  EXPECT_EQ(FindStakeInPlay(s.node, "R1~four~10"), "");
  EXPECT_EQ(FindStakeInPlay(s.node, "R1~pvt"), "");
  EXPECT_EQ(FindStakeInPlay(s.node, "R1"), "");
  // a stake sealed before stakes had room keys counts for the key equal to its room id
  s.node["sv"]["stk"]["new"].erase("rk");
  EXPECT_EQ(FindStakeInPlay(s.node, "R1"), "new");
  EXPECT_EQ(FindStakeInPlay(s.node, "R1~two~10"), "");
  // The sum covers held stakes as well as the sealed one: 10 + 10 + 20 + 10 = 50. Settling takes
  // 10 out of it, and a stake that is already settled cannot be settled again.
  EXPECT_EQ(StakesInPlay(s.node), 50);
  Outcome settled = SettleStake(s.node, "new");
  EXPECT_EQ(StakesInPlay(settled.node), 40);
  EXPECT_FALSE(SettleStake(settled.node, "new").commit);
}

// A rule that declines commits nothing and says why as a value; the payout, the seal
// and the request queues branch on that value, so each rule gives its own.
TEST(Ledger, EveryDeclineNamesItsRefusal) {
  // One stake taken through its states by the real functions: linked to R1, sealed into play, then
  // settled. The cases below pick the state that each rule should turn away.
  Json held = {{"d_b", 0}, {"sv", {{"stk", {{"T1", {{"a", 10}, {"t", 1}, {"st", "h"}, {"g", "R1"}}}}}}}};
  Json in_play = SealStake(held, "T1", "R1", "R1~two~10").node;
  Json settled = SettleStake(in_play, "T1").node;
  Json won = ApplyWin(Json{{"w_b", 0}}, "", M("TW"), 30, "R1~two~10", "R1").node;
  Json answered = UserWith(100, {{"k", {{"a", -30}, {"s", 1}}}});
  // A negative winnings balance counts as unreadable, so it is refused instead of being added to.
  Json bad_winnings = {{"w_b", -4}};
  Json unlinked = {{"sv", {{"stk", {{"T1", {{"a", 10}, {"st", "h"}}}}}}}};
  Json no_amount = {{"sv", {{"stk", {{"T1", {{"st", "h"}}}}}}}};
  Movement m = M("TN");
  Limits lim{1, 1000, 500};
  struct Case {
    const char* name;
    // Wrapping each call in a function delays it until the loop runs, so a failure is reported
    // under the name of its case.
    std::function<Outcome()> run;
    LedgerRefusal refusal;
    const char* reason_part;
  };
  using R = LedgerRefusal;
  // Where two rules could apply, the row fixes which one answers. The stake in play is both linked
  // to R1 and no longer held, and linking it to R2 is refused for its state, not for its link.
  const std::vector<Case> cases = {
      {"node not an object", [&] { return ApplyCredit(Json("x"), m, 10, lim); }, R::kNotAnObject, "not an object"},
      {"answered request", [&] { return ProcessGameRequest(answered, "k", m, lim, false); }, R::kRequestGone,
       "already answered"},
      {"missing request", [&] { return ProcessRefundRequest(answered, "none", m, false); }, R::kRequestGone, "gone"},
      {"refusing an answered request", [&] { return Refuse(answered, "gm_rq", "k", "why"); }, R::kRequestGone, "gone"},
      {"win paid twice", [&] { return ApplyWin(won, "", M("TW2"), 30, "R1~two~10", "R1"); }, R::kAlreadyPaid,
       "already paid"},
      {"negative win", [&] { return ApplyWin(Json::object(), "", m, -1, "R1~two~10", "R1"); }, R::kNegativePayout,
       "negative"},
      {"winnings unreadable", [&] { return ApplyWin(bad_winnings, "", m, 5, "R1~two~10", "R1"); }, R::kBalanceUnreadable,
       "unreadable"},
      {"credit too large", [&] { return ApplyCredit(Json(), m, 501, lim); }, R::kCreditOutOfBounds, "bounds"},
      {"settled stake given back", [&] { return ReturnStake(settled, "T1", m, "why"); }, R::kStakeClosed,
       "not held or in play"},
      {"stake without amount", [&] { return ReturnStake(no_amount, "T1", m, "why"); }, R::kStakeWithoutAmount,
       "no amount"},
      {"sealed twice", [&] { return SealStake(in_play, "T1", "R1", "R1~four~10"); }, R::kStakeNotInState,
       "not in state"},
      {"sealed into another room", [&] { return SealStake(held, "T1", "R2", "R2~two~10"); }, R::kStakeOfOtherRoom,
       "belongs to room R1"},
      {"settled twice", [&] { return SettleStake(settled, "T1"); }, R::kStakeNotInState, "not in state"},
      {"linked twice", [&] { return LinkStake(held, "T1", "R2"); }, R::kStakeAlreadyLinked, "already linked"},
      {"linked in play", [&] { return LinkStake(in_play, "T1", "R2"); }, R::kStakeNotHeld, "not held"},
      {"a caller's own decline", [] { return Decline(R::kNoStakeInPlay, "no stake in play"); }, R::kNoStakeInPlay,
       "no stake in play"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = c.run();
    EXPECT_FALSE(o.commit);
    EXPECT_FALSE(o.accepted);
    EXPECT_EQ(o.refusal, c.refusal);
    // The reason is matched by a part of its text, so its wording can change around that part;
    // callers should branch on the refusal value.
    EXPECT_NE(o.reason.find(c.reason_part), std::string::npos) << o.reason;
  }
  // the first link of that stake is accepted, with nothing to say
  Outcome linked = LinkStake(unlinked, "T1", "R2");
  EXPECT_TRUE(linked.commit);
  EXPECT_EQ(linked.refusal, LedgerRefusal::kNone);
}

// A refusal the caller decides (a win claim the replay does not back) is answered with
// the caller's reason and marked as the server's own decision.
TEST(Ledger, RefuseAnswersWithTheCallersReason) {
  Json user = {{"w_rq", {{"c1", {{"a", 40}, {"gid", "R1"}}}}}};
  // Unlike a decline, this commits: the player is waiting, so s 0 and the caller's text are
  // written into the request. The queue is passed by name, so one function serves several queues.
  Outcome o = Refuse(user, "w_rq", "c1", "match not decided");
  ASSERT_TRUE(o.commit);
  EXPECT_FALSE(o.accepted);
  EXPECT_EQ(o.refusal, LedgerRefusal::kRefusedByServer);
  EXPECT_EQ(o.node["w_rq"]["c1"]["s"], 0);
  EXPECT_EQ(o.node["w_rq"]["c1"]["err"], "match not decided");
}

}  // namespace
}  // namespace kv::server::ledger
