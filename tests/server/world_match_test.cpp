// Server functions in a World, driven by scripted phones writing the app's records.
#include "server_world_fixture.h"

namespace kv::server::testing {
namespace {

// Runs the server functions in simulated time against scripted phones that pay stakes, roll, move,
// leave and claim prizes. A test adds phones with chips, seats them through StartPublicMatch, lets
// Play write the game records, then pushes a request and waits with Answered before Record shows
// the server's verdict in s, 1 for accepted and 0 for refused. Phones, server and the reading
// helpers share one store, so a server reaction can be read only after the world has run for a
// while. Many tests close with ExpectReconciled, which checks that the books still balance after
// all the payments and refunds.
class MatchWorld : public ServerWorld {};

TEST_F(MatchWorld, EmptyDatabaseGetsConfigurationAndPools) {
  EXPECT_EQ(Read("turnT"), 22);
  EXPECT_EQ(Read("showWt"), true);
  EXPECT_TRUE(Read("conf/wd_amt/feelist").is_array());
  EXPECT_EQ(Read("conf/p_c/r_p"), "");
  for (int64_t fee : server.Settings().stakes_2p) EXPECT_EQ(Read("cash_pb/two/" + std::to_string(fee) + "/match/ctr"), 99995);
  for (int64_t fee : server.Settings().stakes_4p) EXPECT_EQ(Read("cash_pb/four/" + std::to_string(fee) + "/match/ctr"), 99995);
  // an operator's value is kept by a restart
  db::Database admin = db::ConnectAdmin(world, *store);
  // 30 differs from the 22 that the server put in itself, so a restart that wrote its defaults
  // again would show up in the last check.
  admin.Ref("turnT").SetValue(30);
  world.RunFor(0.1);
  server.Restart();
  world.RunFor(0.3);
  EXPECT_EQ(Read("turnT"), 30);
}

// The tester list (an empty list) and the spin wheel's prize pool (an empty object) are
// defaults the store keeps nothing of: they stay absent, and a signed-in phone reads
// them as absent (its readers' "empty" branch), never as a failed read (the lobby's
// failed read of the tester list keeps the menu hidden). The spin wheel's transaction
// on the absent pool leaves it absent and succeeds.
TEST_F(MatchWorld, EmptyDefaultsStayAbsentAndThePhonesReadThemSo) {
  for (const char* key : {"conf/t_nos", "conf/ad_imp"}) {
    EXPECT_TRUE(Read(key).is_null()) << key;
    EXPECT_TRUE(server.Log().Contains(std::string("configuration key ") + key + " left absent")) << key;
  }
  Phone& p = AddPhone("ua");
  for (const char* key : {"conf/t_nos", "conf/ad_imp", "conf/ad_imp/imp"}) {
    std::optional<db::Error> err;
    Json value = "unread";
    p.db.Ref(key).GetValue([&](const db::Error& e, const db::DataSnapshot& s) {
      err = e;
      value = s.Value();
    });
    ASSERT_TRUE(world.RunUntil([&] { return err.has_value(); }, 2)) << key;
    EXPECT_FALSE(*err) << key << ": " << err->message;
    EXPECT_TRUE(value.is_null()) << key;
  }
  std::optional<db::Error> err;
  bool committed = false;
  p.db.Ref("conf/ad_imp/imp")
      .RunTransaction([](const Json& pool) -> std::optional<Json> { return pool; },
                      [&](const db::Error& e, bool c, const db::DataSnapshot&) {
                        err = e;
                        committed = c;
                      });
  ASSERT_TRUE(world.RunUntil([&] { return err.has_value(); }, 2));
  EXPECT_FALSE(*err) << err->message;
  EXPECT_TRUE(committed);
  EXPECT_TRUE(Read("conf/ad_imp").is_null());
  // a list an operator fills is kept by a restart
  db::Database admin = db::ConnectAdmin(world, *store);
  admin.Ref("conf/t_nos").SetValue(Json::array({"+919800000001"}));
  world.RunFor(0.1);
  server.Restart();
  world.RunFor(0.3);
  EXPECT_EQ(Read("conf/t_nos"), Json::array({"+919800000001"}));
}

TEST_F(MatchWorld, TwoPhonesPlayAPublicMatchAndOnlyTheWinnerIsPaidOnce) {
  Phone& a = AddPhone("ua", 100);
  Phone& b = AddPhone("ub", 100);
  Match m = StartPublicMatch({&a, &b}, 10, "0123456789abcdef0123456789abcd01");
  EXPECT_EQ(Chips(a), 90);
  EXPECT_EQ(Read(RoomRecord(m.path) + "/st"), "a");
  EXPECT_EQ(Read("cash_users/ua/sv/stk/" + m.stake_tid["ua"] + "/st"), "p");  // sealed at start
  EXPECT_EQ(Read(m.path + "/dm/0/0").size(), 13u);

  auto sim = Play(m, 7);
  ASSERT_TRUE(sim.decided) << sim.stopReason;
  size_t w = SeatOfWinner(sim);
  Phone& winner = *m.seats[w].phone;
  Phone& loser = *m.seats[1 - w].phone;
  // every roll the phones made came from the issued lists, and the lists never ran
  // more than one chunk ahead of the recorded rolls
  auto lists = IssuedDice(m);
  for (int f = 0; f < 2; ++f) {
    int max_roll = m.seats[static_cast<size_t>(f)].rolls_written;
    EXPECT_LT(static_cast<int>(lists[static_cast<size_t>(f)].size()) - (max_roll + 1), 2 * 12) << f;
  }

  // the loser's forged claim is refused and logged
  std::string forged = Push(loser, "w_rq", {{"a", 20}, {"gid", m.rid}, {"e", 1}});
  ASSERT_TRUE(Answered(loser, "w_rq", forged));
  EXPECT_EQ(Record(loser, "w_rq", forged)["s"], 0);
  EXPECT_TRUE(server.Log().Contains("but the replay's winner is"));

  m.seats[w].phone->db.Ref(m.path + "/game_play/win").SetValue(kColour[w]);
  std::string claim = Push(winner, "w_rq", {{"a", 20}, {"gid", m.rid}, {"e", 1}});
  ASSERT_TRUE(Answered(winner, "w_rq", claim));
  Json rec = Record(winner, "w_rq", claim);
  EXPECT_EQ(rec["s"], 1);
  // pot 20 at 10 % (the first fee band) -> 18
  EXPECT_EQ(Winnings(winner), 18);
  EXPECT_EQ(Winnings(loser), 0);
  world.RunFor(0.3);
  Json txn = Read("wa_txn/" + rec["tid"].get<std::string>());
  EXPECT_EQ(txn["type"], "WA_win");
  EXPECT_EQ(txn["a"], 18);
  EXPECT_EQ(txn["u_id"], winner.uid);
  EXPECT_EQ(txn["gm_id"], m.rid);
  EXPECT_EQ(Read("cash_users/" + loser.uid + "/sv/stk/" + m.stake_tid[loser.uid] + "/st"), "s");

  // a second claim is refused
  std::string again = Push(winner, "w_rq", {{"a", 20}, {"gid", m.rid}, {"e", 1}});
  ASSERT_TRUE(Answered(winner, "w_rq", again));
  EXPECT_EQ(Record(winner, "w_rq", again)["s"], 0);
  EXPECT_EQ(Winnings(winner), 18);
  ExpectReconciled();
}

TEST_F(MatchWorld, FourPhonesPlayAndTheFeeBandApplies) {
  std::vector<Phone*> group;
  // The pointers are used long after further phones were added, so the references AddPhone returns
  // have to stay valid while the group grows.
  for (int i = 0; i < 4; ++i) group.push_back(&AddPhone("p" + std::to_string(i), 500));
  Match m = StartPublicMatch(group, 50, "0123456789abcdef0123456789abcd04");
  auto sim = Play(m, 11);
  ASSERT_TRUE(sim.decided) << sim.stopReason;
  size_t w = SeatOfWinner(sim);
  std::string claim = Push(*m.seats[w].phone, "w_rq", {{"a", 200}, {"gid", m.rid}, {"e", 1}});
  ASSERT_TRUE(Answered(*m.seats[w].phone, "w_rq", claim));
  EXPECT_EQ(Record(*m.seats[w].phone, "w_rq", claim)["s"], 1);
  // pot 200 falls in the band (100, 1000] at 8 % -> fee 16
  EXPECT_EQ(Winnings(*m.seats[w].phone), 184);
  // The winner is checked here too: 500 - 50 = 450. A prize goes to the winnings and never shows
  // up in the chips that paid the stake.
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(Chips(*m.seats[i].phone), 450);
  ExpectReconciled();
}

// The pot follows the seats that were taken, not the size of the room: 3 x 20 = 60, although
// maxPlayerCount is 4.
TEST_F(MatchWorld, ThreeSeatedInAFourPlayerRoomPlayForThreeStakes) {
  std::vector<Phone*> group;
  for (int i = 0; i < 3; ++i) group.push_back(&AddPhone("t" + std::to_string(i), 100));
  Match m = StartPublicMatch(group, 20, "0123456789abcdef0123456789abcd03");
  EXPECT_EQ(Read(m.path + "/maxPlayerCount"), 4);
  auto sim = Play(m, 13);
  ASSERT_TRUE(sim.decided) << sim.stopReason;
  Phone& winner = *m.seats[SeatOfWinner(sim)].phone;
  std::string four = Push(winner, "w_rq", {{"a", 80}, {"gid", m.rid}, {"e", 1}});
  ASSERT_TRUE(Answered(winner, "w_rq", four));
  EXPECT_EQ(Record(winner, "w_rq", four)["s"], 0);  // only three stakes are in this pot
  // A refused claim must not use up the room's single payout, so the same winner can ask again
  // with the right amount.
  std::string three = Push(winner, "w_rq", {{"a", 60}, {"gid", m.rid}, {"e", 1}});
  ASSERT_TRUE(Answered(winner, "w_rq", three));
  EXPECT_EQ(Record(winner, "w_rq", three)["s"], 1);
  EXPECT_EQ(Winnings(winner), 54);  // 60 at 10 %
  ExpectReconciled();
}

TEST_F(MatchWorld, AClaimWithAWrongPotOrARewrittenRollIsRefused) {
  Phone& a = AddPhone("ua", 100);
  Phone& b = AddPhone("ub", 100);
  Match m = StartPublicMatch({&a, &b}, 10, "0123456789abcdef0123456789abcd05");
  auto sim = Play(m, 3);
  ASSERT_TRUE(sim.decided);
  size_t w = SeatOfWinner(sim);
  Phone& winner = *m.seats[w].phone;
  // 40 is twice the real pot of 2 x 10. The claimant did win, so the refusal rests on the amount
  // alone.
  std::string greedy = Push(winner, "w_rq", {{"a", 40}, {"gid", m.rid}, {"e", 1}});
  ASSERT_TRUE(Answered(winner, "w_rq", greedy));
  EXPECT_EQ(Record(winner, "w_rq", greedy)["s"], 0);
  std::string unknown = Push(winner, "w_rq", {{"a", 20}, {"gid", "nosuchroom"}, {"e", 1}});
  ASSERT_TRUE(Answered(winner, "w_rq", unknown));
  EXPECT_EQ(Record(winner, "w_rq", unknown)["s"], 0);
  // the loser rewrites its history: the archive keeps what was first seen
  size_t l = 1 - w;
  int first = Read(m.path + "/game_play/" + kCode[l] + "/all/1").get<int>();
  // Picks a face that surely differs from the recorded one: a 6 becomes 5 and any other face
  // becomes 6. Writing the same face again would not be a rewrite, and the log check below would
  // fail.
  m.seats[l].phone->db.Ref(m.path + "/game_play/" + kCode[l] + "/all/1").SetValue(first == 6 ? 5 : 6);
  world.RunFor(0.2);
  EXPECT_TRUE(server.Log().Contains("rewrote roll 1"));
  // The true winner is still paid because the replay works from the archived rolls. If the
  // rewritten roll counted, a loser could spoil the claim after the match.
  std::string claim = Push(winner, "w_rq", {{"a", 20}, {"gid", m.rid}, {"e", 1}});
  ASSERT_TRUE(Answered(winner, "w_rq", claim));
  EXPECT_EQ(Record(winner, "w_rq", claim)["s"], 1);
  ExpectReconciled();
}

TEST_F(MatchWorld, RollsNotFromTheIssuedDiceAreCaught) {
  Phone& a = AddPhone("ua", 100);
  Phone& b = AddPhone("ub", 100);
  Match m = StartPublicMatch({&a, &b}, 10, "0123456789abcdef0123456789abcd06");
  // RED claims to have rolled sixes all along and to have won
  int issued1 = IssuedDice(m)[0][1];
  // Roll 1 of seat 0 is set to a face other than the issued one, whichever that was. The log line
  // checked below shows that the replay noticed it.
  WriteRoll(m, 0, 1, issued1 == 6 ? 5 : 6);
  world.RunFor(0.2);
  std::string claim = Push(a, "w_rq", {{"a", 20}, {"gid", m.rid}, {"e", 1}});
  ASSERT_TRUE(Answered(a, "w_rq", claim));
  EXPECT_EQ(Record(a, "w_rq", claim)["s"], 0);
  EXPECT_TRUE(server.Log().Contains("replay found"));
  EXPECT_EQ(Winnings(a), 0);
}

// Covers the two ways a stake comes back without a match: on the phone's own request, and by the
// server after a time limit. Neither may pay the same stake twice.
TEST_F(MatchWorld, LoneStakeIsGivenBackOnceAndALeftOverStakeAfterTheLimit) {
  Phone& a = AddPhone("ua", 100);
  Match m = StartPublicMatch({&a}, 10, "0123456789abcdef0123456789abcd07", false, false);
  EXPECT_EQ(Chips(a), 90);
  // the seat timer ran out alone: the lobby asks for the stake back
  std::string back = Push(a, "gm_rq", {{"a", 10}, {"v", 12}, {"tid", m.stake_tid["ua"]}});
  // A gm_rq with a positive amount and a tid takes a stake back, while a negative amount pays one.
  // The balance goes from 90 to 100 here.
  ASSERT_TRUE(Answered(a, "gm_rq", back));
  EXPECT_EQ(Record(a, "gm_rq", back)["s"], 1);
  EXPECT_EQ(Chips(a), 100);
  std::string twice = Push(a, "gm_rq", {{"a", 10}, {"v", 12}, {"tid", m.stake_tid["ua"]}});
  ASSERT_TRUE(Answered(a, "gm_rq", twice));
  EXPECT_EQ(Record(a, "gm_rq", twice)["s"], 0);
  EXPECT_EQ(Chips(a), 100);

  // another user's stake id is not this user's to take back
  Phone& b = AddPhone("ub", 100);
  std::string tid_b = PayStake(b, 20);
  // Amount and tid fit a stake that really is held, so the owner is the one thing wrong with this
  // request.
  std::string steal = Push(a, "gm_rq", {{"a", 20}, {"v", 12}, {"tid", tid_b}});
  ASSERT_TRUE(Answered(a, "gm_rq", steal));
  EXPECT_EQ(Record(a, "gm_rq", steal)["s"], 0);
  EXPECT_EQ(Chips(a), 100);

  // b's search never found a seat: its stake comes back after the limit, once
  world.RunFor(40);
  // After 40 s the stake is still held, 100 - 20 = 80, and after 70 s it has been returned. The
  // limit therefore has to lie between these two points.
  EXPECT_EQ(Chips(b), 80);
  world.RunFor(30);
  EXPECT_EQ(Chips(b), 100);
  // The further 10 s give the periodic check time to come round again. A second refund would lift
  // the balance to 120.
  world.RunFor(10);
  EXPECT_EQ(Chips(b), 100);
  EXPECT_EQ(Read("cash_users/ub/sv/stk/" + tid_b + "/st"), "r");
  ExpectReconciled();
}

// The refund request names only the tid, with no amount, so the 10 chips returned must come from
// the server's own stake record. The refund is also marked on the transaction of the original
// payment, as c_s.
TEST_F(MatchWorld, RefundRequestOfAFeeWhoseRoomNeverStarted) {
  Phone& a = AddPhone("ua", 100);
  std::string tid = PayStake(a, 10);
  std::string r1 = Push(a, "ref_rq", {{"tid", tid}, {"e", 1}});
  ASSERT_TRUE(Answered(a, "ref_rq", r1));
  EXPECT_EQ(Record(a, "ref_rq", r1)["s"], 1);
  world.RunFor(0.2);
  EXPECT_EQ(Read("wa_txn/" + tid + "/c_s"), 1);
  EXPECT_EQ(Chips(a), 100);
  std::string r2 = Push(a, "ref_rq", {{"tid", tid}, {"e", 1}});
  ASSERT_TRUE(Answered(a, "ref_rq", r2));
  EXPECT_EQ(Record(a, "ref_rq", r2)["s"], 0);
  ExpectReconciled();
}

TEST_F(MatchWorld, ASeatWhoseClockRunsOutIsListedFromTheOthersReports) {
  Phone& a = AddPhone("ua", 100);
  Phone& b = AddPhone("ub", 100);
  Match m = StartPublicMatch({&a, &b}, 10, "0123456789abcdef0123456789abcd08");
  Play(m, 5, 12);  // some turns, then the seat in turn goes quiet
  auto replay = ReplayArchive(m.path, 2);
  ASSERT_TRUE(replay.has_value());
  const auto& rep = *replay;
  ASSERT_FALSE(rep.decided);
  size_t quiet = static_cast<size_t>(ludo::Index(rep.awaiting));
  size_t other = 1 - quiet;
  // the other phone reports 3 s before its clock ends; the seat is not gone yet
  world.RunFor(22);
  m.seats[other].phone->db.Ref(m.path + "/game_play/lps").Push().SetValue({{"op", "R"}});
  world.RunFor(3);
  EXPECT_TRUE(Read(m.path + "/game_play/s_lv").is_null());
  world.RunFor(6);  // turn limit 25 s + grace 5 s have passed
  EXPECT_EQ(Read(m.path + "/game_play/s_lv/" + std::string(kColour[quiet])), kColour[quiet]);
  EXPECT_TRUE(Read(m.path + "/game_play/e").is_null());
  // the last seat standing claims and is paid
  Phone& left = *m.seats[other].phone;
  std::string claim = Push(left, "w_rq", {{"a", 20}, {"gid", m.rid}, {"e", 1}});
  ASSERT_TRUE(Answered(left, "w_rq", claim));
  EXPECT_EQ(Record(left, "w_rq", claim)["s"], 1);
  EXPECT_EQ(Winnings(left), 18);
  ExpectReconciled();
}

TEST_F(MatchWorld, ALapseReportForASeatThatThenMovesListsNobody) {
  Phone& a = AddPhone("ua", 100);
  Phone& b = AddPhone("ub", 100);
  Match m = StartPublicMatch({&a, &b}, 10, "0123456789abcdef0123456789abcd09");
  Play(m, 5, 6);
  world.RunFor(20);
  m.seats[0].phone->db.Ref(m.path + "/game_play/lps").Push().SetValue({{"op", "G"}});
  m.seats[1].phone->db.Ref(m.path + "/game_play/lps").Push().SetValue({{"op", "R"}});
  world.RunFor(2);
  Play(m, 5, 8);  // the seat in turn writes its next record in time
  // The total since the first pause is 20 + 2 + 15 = 37 s, beyond 25 + 5, but only 15 s since the
  // last move. The reports would list a seat if the clock did not start afresh with the new
  // record.
  world.RunFor(15);
  EXPECT_TRUE(Read(m.path + "/game_play/s_lv").is_null());
}

TEST_F(MatchWorld, AllSeatsLeavingOrMissingPresenceCallsTheMatchOffWithStakesBack) {
  Phone& a = AddPhone("ua", 100);
  Phone& b = AddPhone("ub", 100);
  Match m = StartPublicMatch({&a, &b}, 10, "0123456789abcdef0123456789abcd10");
  a.db.Ref(m.path + "/game_play/lv").Push().SetValue("RED");
  world.RunFor(0.3);
  EXPECT_EQ(Read(m.path + "/game_play/s_lv/RED"), "RED");
  // One seat leaving does not end the match, since the other can still claim the pot. Only when
  // both are gone is e set.
  EXPECT_TRUE(Read(m.path + "/game_play/e").is_null());
  b.db.Ref(m.path + "/game_play/lv").Push().SetValue("GREEN");
  world.RunFor(0.5);
  EXPECT_EQ(Read(m.path + "/game_play/e"), 1);
  // The whole stake returns, 90 + 10 = 100. No fee is kept from a match that was called off.
  EXPECT_EQ(Chips(a), 100);
  EXPECT_EQ(Chips(b), 100);
  // a claim on a called-off room is refused
  std::string claim = Push(a, "w_rq", {{"a", 20}, {"gid", m.rid}, {"e", 1}});
  ASSERT_TRUE(Answered(a, "w_rq", claim));
  EXPECT_EQ(Record(a, "w_rq", claim)["s"], 0);

  Phone& c = AddPhone("uc", 100);
  Phone& d = AddPhone("ud", 100);
  Match n = StartPublicMatch({&c, &d}, 10, "0123456789abcdef0123456789abcd11", /*presence=*/false);
  c.db.Ref(n.path + "/game_play/j/RED").SetValue(1);  // GREEN never opens its match screen
  // Only RED has reported its presence. The room must still stand after 25 s and be called off by
  // 35 s, so the presence limit lies between the two.
  world.RunFor(25);
  EXPECT_TRUE(Read(n.path + "/game_play/e").is_null());
  world.RunFor(10);
  EXPECT_EQ(Read(n.path + "/game_play/e"), 1);
  EXPECT_EQ(Chips(c), 100);
  EXPECT_EQ(Chips(d), 100);
  ExpectReconciled();
}

TEST_F(MatchWorld, ClientsCannotWriteBalancesAnswersOrServerRecords) {
  Phone& a = AddPhone("ua", 100);
  // Each path belongs to the server: balances, its private records and the transaction list. The
  // values are plausible, so the refusal must come from the rules for the path and not from a bad
  // value.
  std::vector<std::pair<std::string, Json>> attempts = {
      {"cash_users/ua/d_b", 1000000},
      {"cash_users/ua/w_b", 50},
      {"cash_users/ua/sv/cr", 5},
      {"srv/hs/x", Json{{"u", "ua"}, {"t", 0}}},
      {"wa_txn/forged", Json{{"u_id", "ua"}, {"a", 500}}},
  };
  for (auto& [path, value] : attempts) {
    // A fresh optional for each attempt makes RunUntil wait for this write's own answer and not
    // pass on the error of the one before.
    std::optional<db::Error> err;
    a.db.Ref(path).SetValue(value, [&](const db::Error& e) { err = e; });
    ASSERT_TRUE(world.RunUntil([&] { return err.has_value(); }, 2));
    EXPECT_EQ(err->code, db::Error::kPermissionDenied) << path;
  }
  // a stake answered in advance by the client is not accepted as a request
  std::optional<db::Error> err;
  // The record brings its own s. If the rules let it in, a client could make a request look as if
  // the server had already accepted it.
  a.db.Ref("cash_users/ua/gm_rq").Push().SetValue({{"a", -10}, {"s", 1}, {"tid", "x"}}, [&](const db::Error& e) { err = e; });
  ASSERT_TRUE(world.RunUntil([&] { return err.has_value(); }, 2));
  EXPECT_EQ(err->code, db::Error::kPermissionDenied);
  // malformed amounts are answered s = 0 with a logged reason
  std::string bad = Push(a, "gm_rq", {{"a", "ten"}, {"v", 12}});
  // Unlike the record above, this one passes the rules, so the server function itself has to check
  // the type of the amount and answer.
  ASSERT_TRUE(Answered(a, "gm_rq", bad));
  EXPECT_EQ(Record(a, "gm_rq", bad)["s"], 0);
  world.RunFor(0.1);
  EXPECT_TRUE(server.Log().Contains("amount is not a whole number"));
  EXPECT_EQ(Chips(a), 100);
  ExpectReconciled();
}

}  // namespace
}  // namespace kv::server::testing

namespace kv::server::testing {
namespace {

TEST_F(MatchWorld, HostileRecordsAreIgnoredOrRefusedAndLoseNothing) {
  Phone& a = AddPhone("ua", 100);
  Phone& b = AddPhone("ub", 100);
  Match m = StartPublicMatch({&a, &b}, 10, "0123456789abcdef0123456789abcd12");
  // records that the rules would never let through, written past them
  db::Database admin = db::ConnectAdmin(world, *store);
  // This entry is a plain string with no fields, so there is nowhere to put an answer. It must
  // stay exactly as it was written.
  admin.Ref("cash_users/ua/gm_rq/junk").SetValue("not a record");
  // -1e30 and the 1e300 below are far outside the range of a 64-bit integer, so the amount has to
  // be checked before it is converted.
  admin.Ref("cash_users/ua/gm_rq/huge").SetValue({{"a", -1e30}, {"v", 12}});
  admin.Ref("cash_users/ua/w_rq/big").SetValue({{"a", 1e300}, {"gid", m.rid}, {"e", 1}});
  admin.Ref("cash_users/ua/w_rq/nogid").SetValue({{"a", 20}, {"gid", 5}, {"e", 1}});
  admin.Ref("cash_users/ua/ref_rq/x").SetValue({{"tid", Json::array({1, 2})}});
  admin.Ref(m.path + "/game_play/R/all/abc").SetValue(5);
  // The archive keeps the first value it sees for a roll. This text must not be taken as roll 1,
  // or the real roll written by Play could no longer count.
  admin.Ref(m.path + "/game_play/R/all/1").SetValue("six");
  admin.Ref(m.path + "/game_play/G/mvt").SetValue("x");
  admin.Ref(m.path + "/game_play/lv/k").SetValue(42);
  admin.Ref(m.path + "/game_play/lps/k").SetValue("??");
  admin.Ref(m.path + "/game_play/j/PURPLE").SetValue(1);
  world.RunFor(0.5);
  EXPECT_EQ(Record(a, "gm_rq", "huge")["s"], 0);
  EXPECT_EQ(Record(a, "w_rq", "big")["s"], 0);
  EXPECT_EQ(Record(a, "w_rq", "nogid")["s"], 0);
  EXPECT_EQ(Record(a, "ref_rq", "x")["s"], 0);
  EXPECT_EQ(Read("cash_users/ua/gm_rq/junk"), "not a record");
  EXPECT_TRUE(Read(m.path + "/game_play/s_lv").is_null());
  EXPECT_TRUE(server.Log().Contains("is not a face 1-6"));
  // 100 - 10 = 90: the stake of the running match is the only thing that was taken, so none of the
  // bad requests moved any chips.
  EXPECT_EQ(Chips(a), 90);
  // the match still plays and pays
  auto sim = Play(m, 21);
  ASSERT_TRUE(sim.decided) << sim.stopReason;
  Phone& winner = *m.seats[SeatOfWinner(sim)].phone;
  std::string claim = Push(winner, "w_rq", {{"a", 20}, {"gid", m.rid}, {"e", 1}});
  ASSERT_TRUE(Answered(winner, "w_rq", claim));
  EXPECT_EQ(Record(winner, "w_rq", claim)["s"], 1);
  ExpectReconciled();
}

}  // namespace
}  // namespace kv::server::testing
