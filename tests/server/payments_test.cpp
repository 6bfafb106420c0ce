// Deposits, withdrawals and conversions through the real server functions and the
// gateway sandbox on loopback.
#include "payments_world.h"
#include "server/ledger/ledger_store.h"

namespace kv::server::testing {
namespace {

// Adds to the payments world the steps that several tests share: a player with winnings, a
// withdrawal from them, and a wait for the answer to a request.
class Payments : public PaymentsWorld {
 protected:
  // A signed-in player who has won a match of stake 100 (winnings 184); its token.
  Phone& Winner(std::string* token) {
    // Which of the two players wins is not known beforehand, so both sign in and both tokens are
    // kept until the match has ended.
    std::string ta, tb;
    Phone& pa = SignedInPhone(&ta);
    Phone& pb = SignedInPhone(&tb);
    for (Phone* p : {&pa, &pb}) server.OperatorCredit(p->uid, 200);
    // The credits need time to arrive; each player must hold the stake of 100 before the match
    // starts.
    world.RunFor(0.2);
    // The number at the end makes the text differ between matches of one test. It has one digit
    // for the first nine matches, which keeps the length at 32 characters.
    Phone& w = WinMatch(pa, pb, 100, "0123456789abcdef0123456789abcd0" + std::to_string(rooms_++));
    *token = &w == &pa ? ta : tb;
    return w;
  }
  // Takes a positive amount and sends it negated, since a request that takes money is negative.
  // With r 0 it draws on the winnings; the referral tests below send r 1.
  std::string Withdraw(Phone& p, int64_t amount) {
    return Push(p, schema::queue::kWithdraw, {{"a", -amount}, {"fid", "fa_phone"}, {"e", 1}, {"r", 0}});
  }
  // Waits until the record has its s, which a refusal sets as well. A true result means answered,
  // not accepted, so callers still have to read s.
  bool AnsweredIn(Phone& p, std::string_view queue, const std::string& key) {
    return Await([&] { return Record(p, queue, key).contains("s"); });
  }
  int rooms_ = 1;
};

// Gives an empty text when the record names no movement, as before an answer. The record has to be
// an object, or the lookup throws.
std::string Tid(const Json& rec) { return rec.value("tid", ""); }

TEST_F(Payments, ADepositIsCreditedOnceWhenTheGatewaySaysItIsPaid) {
  Phone& p = AddPhone("ua");
  EXPECT_EQ(Read("conf/p_c/r_k"), keys.key_id);  // the checkout's key id; the secrets are nowhere in the tree
  // Searches the whole tree as text, so the secret would be found under any path.
  EXPECT_EQ(Read("").dump().find(keys.key_secret), std::string::npos);
  Json rec = Deposit(p, 100);
  ASSERT_EQ(rec["s"], 1) << rec.dump();
  std::string tid = Tid(rec), oid = rec.value("oid", "");
  ASSERT_FALSE(oid.empty());
  // The gateway counts in paise and the ledger in whole chips: 100 chips become 10000.
  EXPECT_EQ(sandbox->Order(oid)->at("amount"), 10000);  // paise
  Json txn = Read("wa_txn/" + tid);
  EXPECT_EQ(txn["s"], 2);  // not final before the gateway has told
  EXPECT_EQ(txn["type"], "D");
  EXPECT_EQ(txn["rzp_oid"], oid);
  // An accepted deposit request means only that an order exists. Crediting here would give chips
  // for an unpaid order.
  EXPECT_EQ(Chips(p), 0);

  auto payment = sandbox->Pay(oid);
  ASSERT_TRUE(payment && !payment->empty());
  // The balance and the record's status are awaited one after the other, because the chips
  // arriving does not show that the record is already final.
  ASSERT_TRUE(Await([&] { return Chips(p) == 100; }));
  ASSERT_TRUE(Await([&] { return Read("wa_txn/" + tid + "/s") == 1; }));
  txn = Read("wa_txn/" + tid);
  EXPECT_EQ(txn["rzp_pid"], *payment);
  EXPECT_EQ(txn["dbl"], 100);

  // the same notification again is refused and credits nothing
  auto sent = sandbox->Notifications();
  ASSERT_EQ(sent.size(), 1u);
  // Body and signature are the very ones sent before, so the signature check passes and the 409
  // comes from the payment being already handled.
  auto replay = Post(server.PaymentsUrl() + "/gateway/notify", sent[0].body, {{"X-Gateway-Signature", sent[0].signature}});
  EXPECT_EQ(replay.status, 409) << replay.body;
  // a restart asks the gateway about nothing open and credits nothing again
  server.Restart();
  world.RunFor(1);
  EXPECT_EQ(Chips(p), 100);
  EXPECT_EQ(Deposited(p), 100);
  // Compares the gateway's books with the ledger: the paise captured must be a hundred times the
  // chips deposited, which a double credit would break.
  EXPECT_EQ(sandbox->Books().captured_paise, Deposited(p) * 100);
  EXPECT_EQ(Read("").dump().find(keys.webhook_secret), std::string::npos);
  ExpectReconciled();
}

// The add-money view listens to the deposit's status the moment the answer arrives; the
// phone may read only a record that names it, so the record is there by then.
TEST_F(Payments, ADepositsRecordIsReadableByThePhoneWhenItsAnswerArrives) {
  Phone& p = AddPhone("ua");
  // The request is pushed by hand instead of through the helper, because the listener has to be in
  // place before the answer arrives.
  std::string key = Push(p, schema::queue::kDeposit, {{"a", 100}, {"v", 12}});
  // It has three states: unset while no tid has been seen, empty once the record is being listened
  // to, and filled with the first thing heard.
  std::optional<std::string> heard;  // the listener's first word: an error or the status
  auto record = p.db.Ref(schema::QueuePath(p.uid, schema::queue::kDeposit) + "/" + key);
  record.OnValue([&](const db::Error&, const db::DataSnapshot& s) {
    std::string tid = s.Value().is_object() ? s.Value().value("tid", "") : "";
    // The listener runs on every change of the request, so this check makes sure that the record
    // is subscribed to once.
    if (tid.empty() || heard) return;
    // Set before subscribing, since the inner callback reads it and may run as soon as it is
    // attached.
    heard = "";
    p.db.Ref("wa_txn/" + tid + "/s").OnValue([&](const db::Error& e, const db::DataSnapshot& st) {
      // Only the first word is kept. A denied read followed by a good one would otherwise hide the
      // error this test looks for.
      if (heard->empty()) heard = e ? e.message : st.Value().dump();
    });
  });
  ASSERT_TRUE(Await([&] { return heard && !heard->empty(); }));
  EXPECT_EQ(*heard, "2");  // pending, not "permission denied"
}

TEST_F(Payments, ForgedUnsignedAndUnknownNotificationsCreditNothing) {
  Phone& p = AddPhone("ua");
  Json rec = Deposit(p, 50);
  ASSERT_EQ(rec["s"], 1);
  std::string oid = rec["oid"];
  // The claim is right in every detail, with the real order and 5000 paise for 50 chips, so it can
  // only be stopped by its signature or by asking the gateway.
  Json claim = {{"id", "evt_forged"}, {"event", "payment.captured"}, {"order_id", oid}, {"payment_id", "pay_x"},
                {"amount", 5000}};
  std::string url = server.PaymentsUrl() + "/gateway/notify";
  // The status tells the causes apart: 401 for a signature that does not fit the body, 404 for an
  // order the server does not know, 409 for one the gateway does not report as paid.
  struct Case {
    const char* what;
    Json body;
    std::string signature;
    int status;
  } cases[] = {
      {"unsigned", claim, "", 401},
      {"signed with another key", claim, gateway::SignBody("guessed", claim.dump()), 401},
      {"signature of another body", claim, gateway::SignBody(keys.webhook_secret, "{}"), 401},
      // correctly signed (a leaked key) but the gateway has not been paid: the server asks it
      {"signed, order not paid", claim, gateway::SignBody(keys.webhook_secret, claim.dump()), 409},
      {"signed, unknown order",
       {{"id", "evt_2"}, {"event", "payment.captured"}, {"order_id", "order_999"}, {"amount", 5000}},
       "", 404},
  };
  for (auto& c : cases) {
    std::string body = c.body.dump();
    // The row with the unknown order is signed here, because its body is written inside the table
    // and the signature must cover the exact text that is sent. Its own signature field is not
    // used.
    std::string sig = c.status == 404 ? gateway::SignBody(keys.webhook_secret, body) : c.signature;
    auto r = Post(url, body, {{"X-Gateway-Signature", sig}});
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
  }
  world.RunFor(0.5);
  EXPECT_EQ(Chips(p), 0);
  // The deposit is still pending, not failed, so a bad notification cannot close an order that the
  // player may yet pay.
  EXPECT_EQ(Read("wa_txn/" + Tid(rec) + "/s"), 2);
  // the real payment is still credited
  ASSERT_TRUE(sandbox->Pay(oid));
  ASSERT_TRUE(Await([&] { return Chips(p) == 50; }));
  EXPECT_FALSE(server.Log().Contains(keys.webhook_secret));
  EXPECT_FALSE(server.Log().Contains(keys.key_secret));
  ExpectReconciled();
}

TEST_F(Payments, AFailedOrAbandonedCheckoutCreditsNothing) {
  Phone& p = AddPhone("ua");
  // Two orders of one player are open together, so the failure of one must not touch the other.
  Json failed = Deposit(p, 100), abandoned = Deposit(p, 200);
  ASSERT_EQ(failed["s"], 1);
  ASSERT_EQ(abandoned["s"], 1);
  // A failed checkout closes the record with 0, while the abandoned one keeps its 2 even after the
  // server has asked about it.
  ASSERT_TRUE(sandbox->Fail(failed["oid"]));
  ASSERT_TRUE(Await([&] { return Read("wa_txn/" + Tid(failed) + "/s") == 0; }));
  server.Restart();  // asks the gateway about the open order: still created
  world.RunFor(1);
  EXPECT_EQ(Chips(p), 0);
  EXPECT_EQ(Read("wa_txn/" + Tid(abandoned) + "/s"), 2);
  // a failed order cannot be paid afterwards
  EXPECT_FALSE(sandbox->Pay(failed["oid"]));
  ExpectReconciled();
}

TEST_F(Payments, ALostNotificationIsMadeUpByAskingTheGateway) {
  Phone& p = AddPhone("ua");
  // Both orders are made before either is paid, so that one can be found by the running server and
  // the other by a restart.
  Json rec = Deposit(p, 100), second = Deposit(p, 50);
  sandbox->SetNotifyUrl("");
  ASSERT_TRUE(sandbox->Pay(rec["oid"]));
  // the running server asks about open deposits every few seconds
  ASSERT_TRUE(Await([&] { return Chips(p) == 100; }));
  // and a restart asks at once
  server.Restart();
  ASSERT_TRUE(sandbox->Pay(second["oid"]));
  // Brings the question forward: at start the server asks about the open deposits instead of
  // waiting for its next round.
  server.Restart();
  ASSERT_TRUE(Await([&] { return Chips(p) == 150; }));
  // Leaves time for further rounds of asking. A deposit that was credited must no longer count as
  // open, or the sum would pass 150.
  world.RunFor(5);
  EXPECT_EQ(Chips(p), 150);
  ExpectReconciled();
}

TEST_F(Payments, DepositsOfBadAmountsAreRefusedWithoutAnOrder) {
  Phone& p = AddPhone("ua");
  // The bad kinds are zero, negative, text, a fraction, too large and null. Each gets an answer
  // with s 0, so the player is not left waiting.
  for (Json a : {Json(0), Json(-5), Json("100"), Json(1.5), Json(2000000), Json(nullptr)}) {
    Json rec = Deposit(p, a);
    EXPECT_EQ(rec["s"], 0) << a.dump();
  }
  // The amount has to be checked before the gateway is asked, since even an unused order would be
  // counted here.
  EXPECT_EQ(sandbox->Books().orders, 0);
  ExpectReconciled();
}

TEST_F(Payments, APaidOutWithdrawalLeavesTheWinningsOnceAndGoesToTheRelayedAccount) {
  std::string ta, tb;
  Phone& pa = SignedInPhone(&ta);
  Phone& pb = SignedInPhone(&tb);
  for (Phone* p : {&pa, &pb}) server.OperatorCredit(p->uid, 200);
  world.RunFor(0.2);
  Phone& a = WinMatch(pa, pb, 100, "0123456789abcdef0123456789abcd01");
  // The payout account can be registered only with the winner's own token, and either player may
  // have won.
  std::string token = &a == &pa ? ta : tb;
  int64_t won = Winnings(a);
  // More than 100 is required, so the refusal just below cannot be put down to a lack of winnings.
  ASSERT_GT(won, 100);

  // without a payout account registered through the relay nothing is paid, whatever fid says
  std::string early = Push(a, schema::queue::kWithdraw, {{"a", -100}, {"fid", "fa_someone_else"}, {"e", 1}, {"r", 0}});
  ASSERT_TRUE(Await([&] { return Record(a, schema::queue::kWithdraw, early).contains("s"); }));
  EXPECT_EQ(Record(a, schema::queue::kWithdraw, early)["s"], 0);

  std::string fa = RegisterPayout(a, token);
  ASSERT_FALSE(fa.empty());
  // The request names an account that was not registered. It is still accepted, and the payout
  // record further down shows the registered one in its place.
  std::string key = Push(a, schema::queue::kWithdraw, {{"a", -100}, {"fid", "fa_forged"}, {"e", 1}, {"r", 0}});
  ASSERT_TRUE(Await([&] { return Record(a, schema::queue::kWithdraw, key).contains("s"); }));
  Json rec = Record(a, schema::queue::kWithdraw, key);
  ASSERT_EQ(rec["s"], 1) << rec.dump();
  // The winnings go down with the answer, before the gateway has paid, so the same money cannot be
  // asked for again in the meantime.
  EXPECT_EQ(Winnings(a), won - 100);  // taken at once
  ASSERT_TRUE(Await([&] { return Read("wa_txn/" + Tid(rec) + "/s") == 1; }));
  EXPECT_EQ(sandbox->PayoutsFor(Tid(rec)), 1);
  EXPECT_EQ(sandbox->Books().paid_out_paise, 10000);
  EXPECT_EQ(Read("cash_users/" + a.uid + "/sv/wd/" + Tid(rec) + "/fa"), fa);
  // Counts one withdrawal although two were requested: the refused one is left out.
  EXPECT_EQ(Read("cash_users/" + a.uid + "/wd_c"), 1);
  // Read again after the payout has settled, because settling must not take the amount a second
  // time.
  EXPECT_EQ(Winnings(a), won - 100);
  ExpectReconciled();
}

TEST_F(Payments, AFailedPayoutGivesTheWinningsBackOnce) {
  std::string token;
  Phone& p = Winner(&token);
  int64_t won = Winnings(p);
  ASSERT_FALSE(RegisterPayout(p, token).empty());
  // Set before the request is made, so that its payout is the one that fails.
  sandbox->SetPayoutFailures(true);
  std::string key = Withdraw(p, 100);
  ASSERT_TRUE(AnsweredIn(p, schema::queue::kWithdraw, key));
  std::string tid = Tid(Record(p, schema::queue::kWithdraw, key));
  // Status 0 marks the withdrawal as failed. By then the 100 taken with the answer is back, and
  // the winnings stand where they started.
  ASSERT_TRUE(Await([&] { return Read("wa_txn/" + tid + "/s") == 0; }));
  EXPECT_EQ(Winnings(p), won);
  // The failed withdrawal points to the movement that gave the money back. That one has its own
  // tid and its own record of +100, so both directions stay in the books.
  std::string rev = Read("cash_users/" + p.uid + "/sv/wd/" + tid + "/rt");
  world.RunFor(0.3);
  EXPECT_EQ(Read("wa_txn/" + rev + "/type"), "W_D_rev");
  EXPECT_EQ(Read("wa_txn/" + rev + "/a"), 100);
  // asking again (a restart) finds it final: nothing is given back twice or paid
  sandbox->SetPayoutFailures(false);
  server.Restart();
  world.RunFor(1);
  EXPECT_EQ(Winnings(p), won);
  EXPECT_EQ(sandbox->Books().paid_out_paise, 0);
  EXPECT_EQ(sandbox->PayoutsFor(tid), 1);
  ExpectReconciled();
}

TEST_F(Payments, AServerKilledBetweenThePayoutAndTheSettlementSettlesOnceAfterRestart) {
  std::string token;
  Phone& p = Winner(&token);
  int64_t won = Winnings(p);
  ASSERT_FALSE(RegisterPayout(p, token).empty());
  // The gateway carries the payout out while the server does not learn of it, which leaves the two
  // sides in disagreement when the server stops.
  server.DropPayoutAnswers(true);
  std::string key = Withdraw(p, 120);
  ASSERT_TRUE(AnsweredIn(p, schema::queue::kWithdraw, key));
  std::string tid = Tid(Record(p, schema::queue::kWithdraw, key));
  ASSERT_TRUE(Await([&] { return sandbox->PayoutsFor(tid) == 1; }));
  world.RunFor(0.5);
  // Still pending: without an answer the server may assume neither success nor failure, since
  // giving the winnings back would pay the player twice.
  EXPECT_EQ(Read("wa_txn/" + tid + "/s"), 2);  // the ledger has not heard
  server.Restart();
  ASSERT_TRUE(Await([&] { return Read("wa_txn/" + tid + "/s") == 1; }));
  // A second restart finds the withdrawal settled and must leave it alone.
  server.Restart();
  world.RunFor(1);
  // The restarted server asks again about the same tid, and the gateway still has one payout for
  // it. The tid is what keeps a repeat from paying twice.
  EXPECT_EQ(sandbox->PayoutsFor(tid), 1);
  EXPECT_EQ(sandbox->Books().paid_out_paise, 12000);
  EXPECT_EQ(Read("cash_users/" + p.uid + "/sv/po"), 120);
  EXPECT_EQ(Winnings(p), won - 120);
  ExpectReconciled();
}

TEST_F(Payments, TwoWithdrawalsRacingForTheSameWinningsNeverOverdraw) {
  std::string token;
  Phone& p = Winner(&token);
  int64_t won = Winnings(p);  // 184: room for one withdrawal of 150
  ASSERT_FALSE(RegisterPayout(p, token).empty());
  // Both requests are pushed before either is answered. After the first, 184 - 150 = 34 is left,
  // too little for the second.
  std::string k1 = Withdraw(p, 150), k2 = Withdraw(p, 150);
  ASSERT_TRUE(AnsweredIn(p, schema::queue::kWithdraw, k1));
  ASSERT_TRUE(AnsweredIn(p, schema::queue::kWithdraw, k2));
  // Adding the two answers accepts either order: exactly one of them is 1.
  int done = Record(p, schema::queue::kWithdraw, k1)["s"].get<int>() + Record(p, schema::queue::kWithdraw, k2)["s"].get<int>();
  EXPECT_EQ(done, 1);
  EXPECT_EQ(Winnings(p), won - 150);
  ASSERT_TRUE(Await([&] { return sandbox->Books().paid_out_paise == 15000; }));
  ExpectReconciled();
}

TEST_F(Payments, AConversionMovesWinningsIntoChipsInOneCommit) {
  std::string token;
  Phone& p = Winner(&token);
  int64_t won = Winnings(p), chips = Chips(p);
  // Besides the good conversion, the rows try more than the balance, the wrong sign, an amount as
  // text, the referral balance of a player who has none, and a source that is not a number.
  struct Case {
    Json a;
    Json r;
    int s;
  } cases[] = {{-50, 0, 1}, {-100000, 0, 0}, {50, 0, 0}, {"-5", 0, 0}, {-10, 1, 0}, {-10, "x", 0}};
  int64_t moved = 0;
  for (const auto& c : cases) {
    std::string key = Push(p, schema::queue::kConvert, {{"a", c.a}, {"e", 1}, {"r", c.r}});
    ASSERT_TRUE(AnsweredIn(p, schema::queue::kConvert, key));
    EXPECT_EQ(Record(p, schema::queue::kConvert, key)["s"], c.s) << c.a.dump() << " r " << c.r.dump();
    // Summing the accepted rows lets the end check compare both balances with one figure, here 50,
    // and a refused row that moved anything would break it.
    if (c.s == 1) moved += -c.a.get<int64_t>();
  }
  EXPECT_EQ(Winnings(p), won - moved);
  EXPECT_EQ(Chips(p), chips + moved);
  ExpectReconciled();
}

// Stopped right after the ledger of record took a conversion, before the tree heard:
// the restart answers it from what the ledger committed, once.
TEST_F(Payments, AConversionStoppedBetweenTheLedgerAndTheTreeIsAnsweredOnceAfterRestart) {
  std::string token;
  Phone& p = Winner(&token);
  int64_t won = Winnings(p), chips = Chips(p);
  // Armed before the request, so the stop hits the first commit that the conversion makes.
  server.CrashAfterCommits(0);
  std::string key = Push(p, schema::queue::kConvert, {{"a", -40}, {"e", 1}, {"r", 0}});
  world.RunFor(0.5);
  ASSERT_FALSE(server.Running());
  EXPECT_FALSE(Record(p, schema::queue::kConvert, key).contains("s"));
  // The tree still shows the old winnings while the ledger is already 40 lower. The restart has to
  // bring the tree up to the ledger and not the other way round.
  EXPECT_EQ(Winnings(p), won);
  EXPECT_EQ(server.ledger()->Balances(p.uid).winnings, won - 40);
  server.Restart();
  ASSERT_TRUE(AnsweredIn(p, schema::queue::kConvert, key));
  EXPECT_EQ(Record(p, schema::queue::kConvert, key)["s"], 1);
  // The second restart shows that the finished conversion is not applied again.
  server.Restart();
  world.RunFor(0.5);
  EXPECT_EQ(Winnings(p), won - 40);
  EXPECT_EQ(Chips(p), chips + 40);
  EXPECT_EQ(server.ledger()->Balances(p.uid).chips, chips + 40);
  ExpectReconciled();
}

TEST_F(Payments, TheRelayServesOnlyTheTokensOwnUser) {
  std::string ta, tb;
  Phone& a = SignedInPhone(&ta);
  SignedInPhone(&tb);
  std::string url = server.PaymentsUrl();
  // The body claims another user's reference on purpose. The relay has to replace it with the user
  // of the token, as the check on the answer shows.
  Json contact = {{"name", "Asha"}, {"reference_id", "someone_else"}, {"type", "customer"}};
  EXPECT_EQ(Post(url + "/v1/contacts", contact.dump()).status, 401);
  EXPECT_EQ(Post(url + "/v1/contacts", contact.dump(), {{"Authorization", "Bearer forged"}}).status, 401);
  auto made = Post(url + "/v1/contacts", contact.dump(), {{"Authorization", "Bearer " + ta}});
  ASSERT_EQ(made.status, 200);
  Json c = Json::parse(made.body);
  EXPECT_EQ(c["reference_id"], a.uid);  // the token's user, not the body's
  Json account = {{"contact_id", c["id"]}, {"account_type", "vpa"}, {"vpa", {{"address", "b@upi"}}}};
  // another user cannot hang a fund account on a's contact
  EXPECT_EQ(Post(url + "/v1/fund_accounts", account.dump(), {{"Authorization", "Bearer " + tb}}).status, 403);
  // the gateway's refusal comes back as it is, and nothing is stored
  Json bad = account;
  bad["vpa"]["address"] = "no-at-sign";
  EXPECT_EQ(Post(url + "/v1/fund_accounts", bad.dump(), {{"Authorization", "Bearer " + ta}}).status, 400);
  // Checked after both refusals, so neither the other user's attempt nor the bad address left an
  // account behind.
  EXPECT_TRUE(Read("cash_users/" + a.uid + "/sv/pa").is_null());
  EXPECT_EQ(Post(url + "/v1/contacts", "not json", {{"Authorization", "Bearer " + ta}}).status, 400);
  auto ok = Post(url + "/v1/fund_accounts", account.dump(), {{"Authorization", "Bearer " + ta}});
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(Read("cash_users/" + a.uid + "/sv/pa/vpa"), "b@upi");
  // the phones cannot write the server's record of the account
  a.db.Ref("cash_users/" + a.uid + "/sv/pa/ac_id").SetValue("fa_mine");
  world.RunFor(0.3);
  // The stored id is still the one the relay got from the gateway. Payouts go to this account, so
  // a phone able to change it could redirect them.
  EXPECT_EQ(Read("cash_users/" + a.uid + "/sv/pa/ac_id"), Json::parse(ok.body)["id"]);
}

// ------------------------------------------------------------------ referral balance

class ReferralPayments : public Payments {
 protected:
  // The referral balance in the tree is found by this code, while the ledger keeps it by uid. The
  // tests read both and expect them to agree.
  static constexpr const char* kCode = "9800000001";
  // Sends a request that draws on the referral balance, marked by r 1. The amount is passed on as
  // given, so callers write the minus sign themselves, unlike in Withdraw.
  std::string FromReferral(Phone& p, std::string_view queue, const Json& a) {
    Json rec = {{"a", a}, {"e", 1}, {"r", 1}};
    if (queue == schema::queue::kWithdraw) rec["fid"] = "fa_phone";
    return Push(p, queue, rec);
  }
  // Reads the ledger's own figure, which can be ahead of the referral table when the server stops
  // between its steps.
  int64_t LedgerReferral(Phone& p) { return server.ledger()->Balances(p.uid).referral; }
};

TEST_F(ReferralPayments, AWithdrawalOfTheReferralBalanceIsPaidOnceAndLeavesTheWinningsAlone) {
  std::string token;
  // Each referral brings 60, so two make 120.
  Phone& p = Referrer(kCode, 2, &token);  // 120
  // no payout account yet: refused, nothing taken
  std::string early = FromReferral(p, schema::queue::kWithdraw, -100);
  ASSERT_TRUE(AnsweredIn(p, schema::queue::kWithdraw, early));
  EXPECT_EQ(Record(p, schema::queue::kWithdraw, early)["s"], 0);
  ASSERT_FALSE(RegisterPayout(p, token).empty());
  // The account is registered by now, so this refusal can come only from asking for 130 out of
  // 120.
  std::string over = FromReferral(p, schema::queue::kWithdraw, -130);
  ASSERT_TRUE(AnsweredIn(p, schema::queue::kWithdraw, over));
  EXPECT_EQ(Record(p, schema::queue::kWithdraw, over)["s"], 0);
  EXPECT_EQ(ReferralBalance(kCode), 120);

  std::string key = FromReferral(p, schema::queue::kWithdraw, -100);
  ASSERT_TRUE(AnsweredIn(p, schema::queue::kWithdraw, key));
  Json rec = Record(p, schema::queue::kWithdraw, key);
  ASSERT_EQ(rec["s"], 1) << rec.dump();
  EXPECT_EQ(ReferralBalance(kCode), 20);
  EXPECT_EQ(LedgerReferral(p), 20);
  EXPECT_EQ(Winnings(p), 0);
  ASSERT_TRUE(Await([&] { return Read("wa_txn/" + Tid(rec) + "/s") == 1; }));
  Json txn = Read("wa_txn/" + Tid(rec));
  EXPECT_EQ(txn["type"], "REF_W_D");
  EXPECT_EQ(txn["a"], -100);
  // The record shows the referral balance after the movement, 120 - 100 = 20, and not the
  // winnings.
  EXPECT_EQ(txn["bl"], 20);
  EXPECT_EQ(txn["u_id"], p.uid);
  EXPECT_EQ(sandbox->PayoutsFor(Tid(rec)), 1);
  EXPECT_EQ(sandbox->Books().paid_out_paise, 10000);
  EXPECT_EQ(Read("cash_users/" + p.uid + "/wd_c"), 1);
  // asked again after a restart: nothing more leaves
  server.Restart();
  world.RunFor(1);
  EXPECT_EQ(ReferralBalance(kCode), 20);
  // The count is taken after the restart, because that is when the server could have sent the
  // payout again.
  EXPECT_EQ(sandbox->PayoutsFor(Tid(rec)), 1);
  ExpectReconciled();
}

TEST_F(ReferralPayments, AWithdrawalAndAConversionRacingForOneReferralBalanceNeverOverdraw) {
  std::string token;
  Phone& p = Referrer(kCode, 2, &token);  // 120: room for one of the two
  ASSERT_FALSE(RegisterPayout(p, token).empty());
  std::string w = FromReferral(p, schema::queue::kWithdraw, -100);
  std::string c = FromReferral(p, schema::queue::kConvert, -100);
  ASSERT_TRUE(AnsweredIn(p, schema::queue::kWithdraw, w));
  ASSERT_TRUE(AnsweredIn(p, schema::queue::kConvert, c));
  // Either request may win, so the checks below depend on which one did. The balance ends at 20 in
  // both cases.
  int ws = Record(p, schema::queue::kWithdraw, w)["s"], cs = Record(p, schema::queue::kConvert, c)["s"];
  EXPECT_EQ(ws + cs, 1);
  EXPECT_EQ(ReferralBalance(kCode), 20);
  EXPECT_EQ(LedgerReferral(p), 20);
  EXPECT_EQ(Chips(p), cs == 1 ? 100 : 0);
  // Money leaves through the gateway only if the withdrawal won. Waiting for it after a conversion
  // would run out of time.
  if (ws == 1) {
    ASSERT_TRUE(Await([&] { return sandbox->Books().paid_out_paise == 10000; }));
  }
  ExpectReconciled();
}

TEST_F(ReferralPayments, AConversionMovesTheReferralBalanceIntoChipsAndBadRequestsAreRefused) {
  std::string token, guest_token;
  Phone& p = Referrer(kCode, 1, &token);  // 60
  Phone& guest = SignedInPhone(&guest_token);  // no number: no referral balance
  // The rows run in order on one balance: 60 - 50 leaves 10, so the 20 of the second row is too
  // much. Then follow an unknown source, a wrong sign, and a player without a referral balance.
  struct Case {
    Phone* who;
    Json a, r;
    int s;
  } cases[] = {{&p, -50, 1, 1}, {&p, -20, 1, 0}, {&p, -5, 2, 0}, {&p, 5, 1, 0}, {&guest, -1, 1, 0}};
  for (const auto& c : cases) {
    std::string key = Push(*c.who, schema::queue::kConvert, {{"a", c.a}, {"e", 1}, {"r", c.r}});
    ASSERT_TRUE(AnsweredIn(*c.who, schema::queue::kConvert, key));
    Json rec = Record(*c.who, schema::queue::kConvert, key);
    EXPECT_EQ(rec["s"], c.s) << c.a.dump() << " r " << c.r.dump() << " " << rec.dump();
    if (c.s != 1) continue;
    // The transaction record is written after the answer, so it needs a moment before it can be
    // read.
    world.RunFor(0.3);
    Json chips = Read("wa_txn/" + Tid(rec));
    EXPECT_EQ(chips["type"], "C");
    // The record is written from the side of the chips: the request asked for -50 and the chips
    // rose by 50, from none to 50.
    EXPECT_EQ(chips["a"], 50);
    EXPECT_EQ(chips["dbl"], 50);
  }
  EXPECT_EQ(ReferralBalance(kCode), 10);
  EXPECT_EQ(LedgerReferral(p), 10);
  EXPECT_EQ(Chips(p), 50);
  EXPECT_EQ(Winnings(p), 0);
  ExpectReconciled();
}

TEST_F(ReferralPayments, AFailedPayoutGivesTheReferralBalanceBackOnce) {
  std::string token;
  Phone& p = Referrer(kCode, 2, &token);
  ASSERT_FALSE(RegisterPayout(p, token).empty());
  sandbox->SetPayoutFailures(true);
  std::string key = FromReferral(p, schema::queue::kWithdraw, -100);
  ASSERT_TRUE(AnsweredIn(p, schema::queue::kWithdraw, key));
  std::string tid = Tid(Record(p, schema::queue::kWithdraw, key));
  ASSERT_TRUE(Await([&] { return Read("wa_txn/" + tid + "/s") == 0; }));
  // The referral balance is awaited separately from the record's status, because it is kept in
  // another table and may follow a little later.
  ASSERT_TRUE(Await([&] { return ReferralBalance(kCode) == 120; }));
  std::string rev = Read("cash_users/" + p.uid + "/sv/wd/" + tid + "/rt");
  world.RunFor(0.3);
  EXPECT_EQ(Read("wa_txn/" + rev + "/type"), "W_D_rev");
  EXPECT_EQ(Read("wa_txn/" + rev + "/a"), 100);
  // The reversal shows the balance after the return, 20 + 100 = 120.
  EXPECT_EQ(Read("wa_txn/" + rev + "/bl"), 120);
  EXPECT_EQ(Winnings(p), 0);  // back where it came from, not into the winnings
  // With payouts working again, a repeated attempt would go through and be seen in the sum paid
  // out, which has to stay at 0.
  sandbox->SetPayoutFailures(false);
  server.Restart();
  world.RunFor(1);
  EXPECT_EQ(ReferralBalance(kCode), 120);
  EXPECT_EQ(LedgerReferral(p), 120);
  EXPECT_EQ(sandbox->Books().paid_out_paise, 0);
  ExpectReconciled();
}

// Stopped after the ledger of record took the movement (0) or after the referral table
// moved too (1), before the answer: the restart finishes it once.
TEST_F(ReferralPayments, ARequestStoppedBetweenItsStepsIsFinishedOnceAfterRestart) {
  std::string token;
  Phone& p = Referrer(kCode, 2, &token);  // 120
  int64_t converted = 0;
  // Both stopping points share one balance, so the second round starts from 90 and the totals
  // follow what has been converted so far.
  for (int crash_at : {0, 1}) {
    server.CrashAfterCommits(crash_at);
    std::string key = FromReferral(p, schema::queue::kConvert, -30);
    world.RunFor(0.5);
    ASSERT_FALSE(server.Running()) << crash_at;
    EXPECT_FALSE(Record(p, schema::queue::kConvert, key).contains("s"));
    // At either stopping point the ledger has taken the 30 while the request has no answer, so the
    // restart must finish this movement and not start a new one.
    EXPECT_EQ(LedgerReferral(p), 120 - converted - 30);
    // The stop is switched off before the restart, so that the server can get through the
    // remaining steps.
    server.CrashAfterCommits(-1);
    server.Restart();
    ASSERT_TRUE(AnsweredIn(p, schema::queue::kConvert, key));
    EXPECT_EQ(Record(p, schema::queue::kConvert, key)["s"], 1);
    converted += 30;
    // Another restart after the answer shows that a finished request is not taken up again.
    server.Restart();
    world.RunFor(0.5);
    EXPECT_EQ(ReferralBalance(kCode), 120 - converted) << crash_at;
    EXPECT_EQ(Chips(p), converted);
  }
  // and a withdrawal stopped after the ledger took it is paid out once
  ASSERT_FALSE(RegisterPayout(p, token).empty());
  // The two conversions left 60. The withdrawal takes 50 of it in the ledger and is stopped before
  // any answer, leaving the payout to the restarted server.
  server.CrashAfterCommits(0);
  std::string key = FromReferral(p, schema::queue::kWithdraw, -50);
  world.RunFor(0.5);
  ASSERT_FALSE(server.Running());
  server.CrashAfterCommits(-1);
  server.Restart();
  ASSERT_TRUE(AnsweredIn(p, schema::queue::kWithdraw, key));
  std::string tid = Tid(Record(p, schema::queue::kWithdraw, key));
  ASSERT_TRUE(Await([&] { return Read("wa_txn/" + tid + "/s") == 1; }));
  server.Restart();
  world.RunFor(1);
  EXPECT_EQ(ReferralBalance(kCode), 10);
  EXPECT_EQ(LedgerReferral(p), 10);
  // One payout of 5000 paise in spite of two restarts, so neither of them sent the 50 a second
  // time.
  EXPECT_EQ(sandbox->PayoutsFor(tid), 1);
  EXPECT_EQ(sandbox->Books().paid_out_paise, 5000);
  ExpectReconciled();
}

}  // namespace
}  // namespace kv::server::testing
