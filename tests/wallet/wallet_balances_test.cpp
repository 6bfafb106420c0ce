// The wallet's balances at lobby start, the new-user records and the referral hand-over,
// the payout account and fee bands, the loader flags and the push token.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "platform/db/world_db.h"
#include "platform/host/native_plugin_manager.h"
#include "platform/http/server.h"
#include "platform/world.h"
#include "support/fixed_session.h"
#include "wallet/kv_user_balance_utility.h"

namespace kv::wallet {
namespace {

using support::FixedSession;

// The wallet is added by Start() and not in a SetUp, so a test can first seed the database or
// change the session, the settings or the sign-in hand-over. Seed() writes as the server would,
// through an admin connection, while Read() looks directly into the store and so sees what the
// wallet really wrote. The session's user u1 and token tok-1 reappear in the database paths and in
// the request headers checked below.
class WalletBalances : public ::testing::Test {
 protected:
  void Start() {
    // The session and the database connection must be in place before AddTo, because the wallet
    // takes its user from the session while it is being added.
    app.Provide<UserSession>(session);
    db::ConnectApp(app, *store);
    wallet = &KvUserBalanceUtility::AddTo(app.engine());
    world.RunFor(0.1);
  }
  void Seed(const std::string& path, const db::Json& v) {
    admin.Ref(path).SetValue(v);
    // Running the world delivers the write to the store and to listeners already attached, so a
    // test can check the wallet's fields right after Seed().
    world.RunFor(0.1);
  }
  db::Json Read(const std::string& path) { return store->Read(path); }

  // Members are built in this order: the store, the admin connection and the app all come from the
  // world, which therefore stands first and is destroyed last.
  World world;
  std::shared_ptr<db::EmbeddedStore> store = db::AttachStore(world);
  db::Database admin = db::ConnectAdmin(world, *store);
  App& app = world.AddApp("phone");
  std::shared_ptr<FixedSession> session = std::make_shared<FixedSession>("u1", "tok-1");
  KvUserBalanceUtility* wallet = nullptr;
};

// Nothing is seeded under cash_users/u1, and that absence is what makes the user new.
// GetWalletBalance then writes the three zeros and, as the entered code has exactly ten
// characters, en_ref too.
TEST_F(WalletBalances, NewUserGetsZeroBalancesAndTheTenCharacterReferralCode) {
  app.State<SignInHandOver>().enteredRefId = "9876501234";
  Start();
  wallet->GetWalletBalance();
  world.RunFor(0.5);
  EXPECT_EQ(Read("cash_users/u1/w_b"), 0);
  EXPECT_EQ(Read("cash_users/u1/d_b"), 0);
  EXPECT_EQ(Read("cash_users/u1/wd_c"), 0);
  EXPECT_EQ(Read("cash_users/u1/en_ref"), "9876501234");
  EXPECT_TRUE(app.engine().LogContains("wallet balance recd"));
  auto native = host::NativePluginManager::Instance(app).host()->NativeLog();
  EXPECT_NE(std::find(native.begin(), native.end(), "getwallet balance"), native.end());

  // The listeners were started after the writes: server changes reach the fields.
  Seed("cash_users/u1/w_b", 75);
  Seed("cash_users/u1/d_b", 30);
  EXPECT_EQ(wallet->winBalance, 75);
  EXPECT_EQ(wallet->depositBalance, 30);
}

TEST_F(WalletBalances, ReferralCodeOfAnyOtherLengthIsNeverWritten) {
  // The codes have 0, 9 and 11 characters, so both neighbours of the accepted length are covered.
  // Each gets its own world, since the records written for one code would make u1 an existing user
  // for the next.
  for (std::string code : {"", "987650123", "98765012345"}) {
    World w;
    auto st = db::AttachStore(w);
    App& a = w.AddApp("p");
    a.Provide<UserSession>(session);
    db::ConnectApp(a, *st);
    a.State<SignInHandOver>().enteredRefId = code;
    auto& wal = KvUserBalanceUtility::AddTo(a.engine());
    wal.GetWalletBalance();
    w.RunFor(0.5);
    // The zero deposit shows that the new-user records were written, so a missing en_ref means the
    // code was refused and not that nothing ran.
    EXPECT_EQ(st->Read("cash_users/u1/d_b"), 0) << code;
    EXPECT_TRUE(st->Read("cash_users/u1/en_ref").is_null()) << code;
  }
}

// A valid ten-character code is handed over here as well, so it is the existing node alone that
// keeps en_ref from being written.
TEST_F(WalletBalances, ExistingUserKeepsBalancesAndNeverGetsReferralCode) {
  Seed("cash_users/u1", {{"w_b", 120}, {"d_b", 45}, {"wd_c", 3}});
  app.State<SignInHandOver>().enteredRefId = "9876501234";
  Start();
  wallet->GetWalletBalance();
  world.RunFor(0.5);
  EXPECT_EQ(wallet->winBalance, 120);
  EXPECT_EQ(wallet->depositBalance, 45);
  EXPECT_EQ(wallet->withdrawlCount, 3);
  EXPECT_TRUE(Read("cash_users/u1/en_ref").is_null());
  // Values that are not whole numbers leave the balances as they were.
  Seed("cash_users/u1/w_b", "lots");
  Seed("cash_users/u1/d_b", 2.5);
  EXPECT_EQ(wallet->winBalance, 120);
  EXPECT_EQ(wallet->depositBalance, 45);
  // Writing null removes the value. The win balance stays at 120, unlike the referral balances,
  // whose handlers turn an absent value into 0.
  Seed("cash_users/u1/w_b", nullptr);
  EXPECT_EQ(wallet->winBalance, 120);
}

// The balances are seeded along with the queues so that u1 counts as an existing user. Each queue
// holds one record, because an empty queue would read as null whether or not it had been deleted.
TEST_F(WalletBalances, LobbyStartDeletesFourQueuesAndKeepsTheOthers) {
  db::Json rec{{"a", 1}};
  Seed("cash_users/u1", {{"d_b", 1},
                         {"w_b", 1},
                         {"wd_c", 0},
                         {"gm_rq", {{"k1", rec}}},
                         {"enterGm_rq", {{"k2", rec}}},
                         {"ref_rq", {{"k3", rec}}},
                         {"enterGm_rq_v2", {{"k4", rec}}},
                         {"c_rq", {{"k5", rec}}},
                         {"pg_t", {{"k6", rec}}},
                         {"wd_rq", {{"k7", rec}}},
                         {"w_rq", {{"k8", rec}}}});
  Start();
  wallet->GetWalletBalance();
  world.RunFor(0.5);
  for (auto q : {"gm_rq", "enterGm_rq", "ref_rq", "enterGm_rq_v2"}) EXPECT_TRUE(Read(std::string("cash_users/u1/") + q).is_null()) << q;
  for (auto q : {"c_rq", "pg_t", "wd_rq", "w_rq"}) EXPECT_FALSE(Read(std::string("cash_users/u1/") + q).is_null()) << q;
}

// The handlers are called directly with hand-made snapshots, so no database traffic is involved. A
// snapshot holding a default Json stands for an absent value.
TEST_F(WalletBalances, ReferralBalanceHandlersReadAbsentAsZero) {
  Start();
  db::Error ok;
  wallet->HandleRefBalanceValueChanged(ok, db::DataSnapshot("ref_tbl/c/w_b", db::Json(40)));
  wallet->HandleTotalEarningValueChanged(ok, db::DataSnapshot("ref_tbl/c/t", db::Json(90)));
  EXPECT_EQ(wallet->refBalance, 40);
  EXPECT_EQ(wallet->totalEarnings, 90);
  wallet->HandleRefBalanceValueChanged(ok, db::DataSnapshot("ref_tbl/c/w_b", db::Json()));
  wallet->HandleTotalEarningValueChanged(ok, db::DataSnapshot("ref_tbl/c/t", db::Json()));
  EXPECT_EQ(wallet->refBalance, 0);
  EXPECT_EQ(wallet->totalEarnings, 0);
  db::Error err{db::Error::kPermissionDenied, "denied"};
  // The snapshot carries a 5, yet the balance stays 0: a handler given an error must not use the
  // value that comes with it.
  wallet->HandleBalanceValueChanged(err, db::DataSnapshot("x", db::Json(5)));
  EXPECT_EQ(wallet->winBalance, 0);
}

TEST_F(WalletBalances, FeeBandsFromConfiguration) {
  Seed("conf/wd_amt/feelist", db::Json::array({{{"min", 0}, {"max", 100}, {"fee", 5}},
                                               {{"min", 100}, {"max", 1000}, {"fee", 8}}}));
  Start();
  // The bands are already in the database, but the fee comes from the loaded list. Until
  // GetWithdrawalMethods has run, the default of 10 applies, although the first band would give 5.
  EXPECT_EQ(wallet->GetProcessingFee(50), 10.0f);  // nothing loaded yet
  wallet->GetWithdrawalMethods();
  world.RunFor(0.3);
  struct Case {
    int pot;
    float fee;
  } cases[] = {{100, 5}, {101, 8}, {0, 10}, {1, 5}, {1000, 8}, {1001, 10}, {-5, 10}};
  for (auto& c : cases) EXPECT_EQ(wallet->GetProcessingFee(c.pot), c.fee) << c.pot;
  EXPECT_TRUE(app.engine().LogContains("get wd methods"));
  EXPECT_TRUE(app.engine().LogContains("methods recd"));
}

TEST_F(WalletBalances, FeeBandEntriesMissingAMemberAreSkipped) {
  Start();
  // The list is set directly, without a load. A pot of 20 lies within the range of the first,
  // third and fourth entries, but the first has no fee and the third has its min as text, so the
  // fourth decides and gives 6.
  KvUserBalanceUtility::feeList(app) = db::Json::array({{{"min", 0}, {"max", 500}},
                                                       {{"min", 0}, {"fee", 2}},
                                                       {{"min", "0"}, {"max", 500}, {"fee", 3}},
                                                       {{"min", 0}, {"max", 500}, {"fee", 6}}});
  EXPECT_EQ(wallet->GetProcessingFee(20), 6.0f);
}

TEST_F(WalletBalances, PayoutAccountIsReadFromTheUserNode) {
  Seed("cash_users/u1/wd_ac", {{"ac_id", "fa_1"}, {"vpa", "asha@upi"}, {"c_id", "cont_1"}});
  Start();
  // The flag tells whether an account has been read, and stays false until GetWithdrawalMethods
  // has had its answer. The stored names map as ac_id to id, vpa to vpa.address and c_id to
  // contact_id.
  EXPECT_FALSE(wallet->isUserFundAccountFetched);
  wallet->GetWithdrawalMethods();
  world.RunFor(0.3);
  EXPECT_TRUE(wallet->isUserFundAccountFetched);
  ASSERT_TRUE(wallet->userFundAccount.has_value());
  EXPECT_EQ(wallet->userFundAccount->id, "fa_1");
  EXPECT_EQ(wallet->userFundAccount->vpa.address, "asha@upi");
  EXPECT_EQ(wallet->userFundAccount->contact_id, "cont_1");
}

// A failed read of the payout account or the fee bands logs "error" with the database's
// reason, fetches nothing and still ends with "methods recd".
TEST_F(WalletBalances, FailedPayoutReadsLogTheirReason) {
  Seed("cash_users/u1/wd_ac", {{"ac_id", "fa_1"}, {"vpa", "asha@upi"}, {"c_id", "cont_1"}});
  Seed("conf/wd_amt/feelist", db::Json::array({{{"min", 0}, {"max", 100}, {"fee", 5}}}));
  Start();
  db::Faults f;
  // Two failures cover the two reads, the account and the fee bands. They are set after Start() so
  // that nothing done during start-up uses them up, and on the app's own connection, not the
  // admin's.
  f.fail_next = 2;
  app.Get<db::Database>().SetFaults(f);
  wallet->GetWithdrawalMethods();
  world.RunFor(0.3);
  EXPECT_TRUE(app.engine().LogContains("error: wd_ac: injected failure"));
  EXPECT_TRUE(app.engine().LogContains("error: conf/wd_amt/feelist: injected failure"));
  EXPECT_FALSE(wallet->isUserFundAccountFetched);
  EXPECT_FALSE(wallet->userFundAccount.has_value());
  EXPECT_EQ(wallet->GetProcessingFee(50), 10.0f) << "no fee bands loaded";
  EXPECT_TRUE(app.engine().LogContains("methods recd"));
}

TEST_F(WalletBalances, ShowAndHideInOneFrameShowThenHideEndingHidden) {
  Start();
  auto& bridge = host::NativePluginManager::Instance(app);
  auto& plugin = *bridge.host();
  plugin.ClearCalls();
  // The loader may be asked for from another thread, which is why its flags are atomics. The join
  // makes sure both requests are in before the frame is stepped.
  std::thread worker([&] {
    bridge.ShowLoader();
    bridge.HideLoader();
  });
  worker.join();
  world.Step(1.0 / 30);
  EXPECT_EQ(plugin.Calls(), (std::vector<std::string>{"showLoader", "hideLoader"}));
  EXPECT_FALSE(plugin.LoaderShown());
  // Both flags are down again after the frame; one left up would repeat its call in the next step.
  EXPECT_FALSE(wallet->showNativeLoader().load());
  EXPECT_FALSE(wallet->hideNativeLoader().load());
  world.Step(1.0 / 30);
  EXPECT_EQ(plugin.Calls().size(), 2u);  // applied once
  bridge.ShowLoader();
  world.Step(1.0 / 30);
  EXPECT_TRUE(plugin.LoaderShown());
}

TEST_F(WalletBalances, RegisterTokenWritesThePushToken) {
  Start();
  wallet->RegisterToken("push-token-1");
  world.RunFor(0.2);
  EXPECT_EQ(Read("cash_users/u1/p_t"), "push-token-1");
}

// The server functions' two payout endpoints, standing in for them in these tests.
class PayoutServer {
 public:
  // With contact_ok false the contact answer is an error body under the same status as a success,
  // so the caller can tell the failure just by the missing id. The handler captures this, so the
  // object has to stay where it was built.
  explicit PayoutServer(bool contact_ok = true) {
    server_ = std::make_unique<http::HttpServer>(http::ServerOptions{}, http::Synchronous([this, contact_ok](const http::Request& r) {
      {
        // The lock covers just the append, as Requests() may copy the list from the test's thread
        // while a request is being handled.
        std::lock_guard<std::mutex> lock(mu_);
        requests_.push_back(r);
      }
      http::Response res;
      if (r.path == "/v1/contacts") {
        res.body = contact_ok ? R"({"id":"cont_1","entity":"contact"})" : R"({"error":{"code":"BAD_REQUEST_ERROR"}})";
      } else if (r.path == "/v1/fund_accounts") {
        auto body = nlohmann::json::parse(r.body);
        // The contact id and vpa are echoed from the request, so finding cont_1 in the final
        // account proves that the wallet passed the first answer on to the second call.
        res.body = nlohmann::json{{"id", "fa_9"}, {"contact_id", body["contact_id"]}, {"vpa", body["vpa"]}}.dump();
      } else {
        res.status = 404;
      }
      return res;
    }));
    // A constructor cannot use the ASSERT macros, since they return, so a failed start is reported
    // but does not end the test here.
    EXPECT_TRUE(server_->Start());
  }
  std::string Base() const { return server_->BaseUrl(); }
  std::vector<http::Request> Requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

 private:
  // The server is declared last and so destroyed first, while the mutex and the list its handler
  // uses still exist.
  std::mutex mu_;
  std::vector<http::Request> requests_;
  std::unique_ptr<http::HttpServer> server_;
};

// HTTP answers arrive in real time, which RunFor's simulated time does not wait for. So this steps
// one frame at a time with a millisecond's sleep between, until the condition holds, and returns
// false after ten real seconds.
bool RunRealUntil(World& world, const std::function<bool()>& pred) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    world.Step(1.0 / 30);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// One call runs the whole chain: the contact is created, its id goes into the fund account
// request, and the resulting account is kept in the wallet, written to wd_ac and handed to the
// success callback.
TEST_F(WalletBalances, PayoutAccountSequenceThroughTheServerFunctions) {
  PayoutServer payout;
  app.settings().Set("server_base", payout.Base());
  Start();
  std::optional<RzpFundAccount> created;
  bool failed = false;
  wallet->CreateRzpContact("Asha Rao", "asha@upi", [&](const RzpFundAccount& a) { created = a; },
                           [&](const std::optional<RzpFundAccount>&) { failed = true; });
  // Waiting for either outcome lets a failure end the test at once instead of after the ten-second
  // limit.
  ASSERT_TRUE(RunRealUntil(world, [&] { return created.has_value() || failed; }));
  ASSERT_FALSE(failed);
  EXPECT_EQ(created->id, "fa_9");
  EXPECT_EQ(created->contact_id, "cont_1");
  EXPECT_EQ(created->vpa.address, "asha@upi");
  ASSERT_TRUE(wallet->userFundAccount.has_value());
  EXPECT_EQ(wallet->userFundAccount->id, "fa_9");
  // The database keeps the vpa as plain text, while the request nests it under address.
  EXPECT_EQ(Read("cash_users/u1/wd_ac"), (db::Json{{"ac_id", "fa_9"}, {"vpa", "asha@upi"}, {"c_id", "cont_1"}}));

  auto reqs = payout.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, "/v1/contacts");
  EXPECT_EQ(nlohmann::json::parse(reqs[0].body), (nlohmann::json{{"name", "Asha Rao"},
                                                                 {"reference_id", "u1"},
                                                                 {"type", "customer"},
                                                                 {"contact", "9876543210"}}));
  EXPECT_EQ(reqs[1].path, "/v1/fund_accounts");
  EXPECT_EQ(nlohmann::json::parse(reqs[1].body),
            (nlohmann::json{{"contact_id", "cont_1"}, {"account_type", "vpa"}, {"vpa", {{"address", "asha@upi"}}}}));
  for (auto& r : reqs) {
    EXPECT_EQ(r.Header("Authorization"), "Bearer tok-1");
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
  }
  EXPECT_TRUE(app.engine().LogContains("contactidcont_1"));
  EXPECT_TRUE(app.engine().LogContains("vpa obj:"));
  EXPECT_TRUE(app.engine().LogContains("fundAc Details  :"));
}

TEST_F(WalletBalances, GuestWithoutPhoneNumberSendsNoContactMember) {
  PayoutServer payout;
  app.settings().Set("server_base", payout.Base());
  // The phone number is cleared before Start(), because the wallet copies the session's data when
  // it is added. An empty number must leave the member out, not send it empty.
  session->phone = "";
  Start();
  bool done = false;
  wallet->CreateRzpContact("Guest", "g@upi", [&](const RzpFundAccount&) { done = true; },
                           [&](const std::optional<RzpFundAccount>&) { done = true; });
  ASSERT_TRUE(RunRealUntil(world, [&] { return done; }));
  auto body = nlohmann::json::parse(payout.Requests().at(0).body);
  EXPECT_FALSE(body.contains("contact"));
}

TEST_F(WalletBalances, PayoutAnswerWithoutIdStopsWithErrorToast) {
  PayoutServer payout(/*contact_ok=*/false);
  app.settings().Set("server_base", payout.Base());
  Start();
  bool succeeded = false;
  // The outer optional tells whether the failure callback ran, the inner one what it was given. A
  // plain optional could not tell a call with none from no call.
  std::optional<std::optional<RzpFundAccount>> failure;
  wallet->CreateRzpContact("Asha", "a@upi", [&](const RzpFundAccount&) { succeeded = true; },
                           [&](const std::optional<RzpFundAccount>& a) { failure = a; });
  ASSERT_TRUE(RunRealUntil(world, [&] { return failure.has_value() || succeeded; }));
  EXPECT_FALSE(succeeded);
  EXPECT_FALSE(failure->has_value());  // called with none
  // One request means the chain stopped at the contact and asked for no fund account.
  EXPECT_EQ(payout.Requests().size(), 1u);
  EXPECT_FALSE(wallet->userFundAccount.has_value());
  EXPECT_TRUE(Read("cash_users/u1/wd_ac").is_null());
  auto toasts = host::NativePluginManager::Instance(app).host()->Toasts();
  ASSERT_FALSE(toasts.empty());
  EXPECT_EQ(toasts.back(), "Something went wrong. Please try again later.");
}

TEST_F(WalletBalances, PayoutServerUnreachableEndsTheSequenceWithFailure) {
  {
    // The server lives just for this block: it yields an address that was valid a moment ago and
    // on which it no longer answers.
    PayoutServer gone;
    app.settings().Set("server_base", gone.Base());
  }
  Start();
  bool failed = false;
  wallet->CreateRzpContact("Asha", "a@upi", [](const RzpFundAccount&) {}, [&](const std::optional<RzpFundAccount>&) { failed = true; });
  ASSERT_TRUE(RunRealUntil(world, [&] { return failed; }));
}

}  // namespace
}  // namespace kv::wallet
