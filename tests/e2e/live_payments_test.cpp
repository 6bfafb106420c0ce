// Money from outside, live on loopback: the server process (apps/kavrel_server) configured
// with the gateway sandbox process (apps/gateway_sandbox) through its settings and key
// file, and two phones on the network that sign in over the HTTP front with the codes of
// their text-message spool. One deposits through the checkout; the other enters its
// referral code, and the first withdraws that referral balance to a UPI address and
// converts the rest into chips. At the end the server's ledger, its tree and the
// sandbox's own books are reconciled.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/app_database.h"
#include "platform/auth/auth_client.h"
#include "platform/auth/remote_auth.h"
#include "platform/db/world_db.h"
#include "platform/engine/widgets.h"
#include "platform/host/native_plugin_manager.h"
#include "platform/http/client.h"
#include "platform/world.h"
#include "server/gateway/signature.h"
#include "support/child_process.h"
#include "support/db_net_process.h"
#include "wallet/add_money_view.h"
#include "wallet/kv_user_balance_utility.h"
#include "wallet/withdraw_view.h"

namespace kv::testing {
namespace {

using Json = nlohmann::json;
using SteadyClock = std::chrono::steady_clock;

// A loopback port free now (the server's payment endpoint has to be named to the sandbox
// before the server starts).
uint16_t FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::trunc) << text; }

class LivePayments : public ::testing::Test {
 protected:
  static constexpr int64_t kBonus = 150;  // the referral bonus of this server's settings

  void SetUp() override {
    const std::string bin = std::string(KV_BINARY_ROOT) + "/apps/";
    const std::string dir = temp.path();
    ASSERT_FALSE(dir.empty());
    keys = {"key_live", "secret-live-" + auth::RandomHex(8), "hook-live-" + auth::RandomHex(8)};
    WriteFile(dir + "/gateway.keys",
              Json{{"key_id", keys.key_id}, {"key_secret", keys.key_secret}, {"webhook_secret", keys.webhook_secret}}
                  .dump());
    WriteFile(dir + "/admin.key", "admin-" + auth::RandomHex(16) + "\n");
    WriteFile(dir + "/token.key", "tokens-" + auth::RandomHex(16) + "\n");
    uint16_t payments_port = FreePort();
    ASSERT_NE(payments_port, 0);
    std::string error;
    ChildOptions console;  // both take console lines
    console.console = true;
    console.err_path = dir + "/sandbox.err";
    ASSERT_TRUE(sandbox.Start({bin + "gateway_sandbox", "--keys", dir + "/gateway.keys", "--notify",
                               "http://127.0.0.1:" + std::to_string(payments_port) + "/gateway/notify"},
                              console, &error))
        << error;
    auto base = sandbox.WaitFor("listening ");
    ASSERT_TRUE(base) << "the sandbox did not come up";
    sandbox_url = *base;

    // The repository's settings, pointed at the sandbox.
    Json settings = Json::parse(std::ifstream(std::string(KV_SOURCE_ROOT) + "/config/server_settings.json"));
    settings["gateway_base"] = sandbox_url;
    settings["gateway_secret_file"] = dir + "/gateway.keys";
    settings["payments_port"] = payments_port;
    settings["referral_bonus"] = kBonus;
    WriteFile(dir + "/server_settings.json", settings.dump(2));
    spool = dir + "/spool";
    console.err_path = dir + "/server.err";
    ASSERT_TRUE(server.Start({bin + "kavrel_server", "--settings", dir + "/server_settings.json", "--db-port", "0",
                              "--db-data", dir + "/data", "--no-fsync", "--admin-key-file", dir + "/admin.key",
                              "--token-key-file", dir + "/token.key", "--http-port", "0", "--spool", spool, "--echo"},
                             console, &error))
        << error;
    auto db = server.WaitFor("db listening on ");
    auto http = server.WaitFor("http listening on ");
    auto payments = server.WaitFor("payments listening on ");
    ASSERT_TRUE(db && http && payments) << "the server did not come up:\n" << Lines(server);
    db_port = std::stoi(db->substr(db->rfind(':') + 1));
    http_url = "http://" + *http;
    payments_url = *payments;
    ASSERT_EQ(payments_url, "http://127.0.0.1:" + std::to_string(payments_port));
    remote_auth = std::make_shared<auth::RemoteAuthService>(http_url);
  }

  // A phone on the network, signed in with "+91" + digits over the HTTP front.
  App& Phone(const std::string& name, const std::string& digits) {
    App& app = world.AddApp(name, {{"db_mode", "network"}, {"db_host", "127.0.0.1"}, {"db_port", db_port}});
    app.settings().Set("server_base", payments_url);
    db::ConnectAppDatabase(app, *store);
    auto& client = auth::AuthClient::Install(app, remote_auth);
    std::string number = "+91" + digits;
    std::optional<std::string> verification;
    auth::PhoneCodeHandlers handlers;
    handlers.on_code_sent = [&](const std::string& id) { verification = id; };
    handlers.on_failed = [&](const std::string& e) { ADD_FAILURE() << number << ": " << e; };
    client.SendPhoneCode(number, 30000, handlers);
    EXPECT_TRUE(Await([&] { return verification.has_value(); })) << number << " got no code";
    std::string code = auth::LastSpoolCode(spool, number);
    EXPECT_FALSE(code.empty());
    bool signed_in = false;
    client.SignInWithCode(client.CredentialFor(verification.value_or(""), code),
                          [&](const auth::AuthOutcome& o) { signed_in = !o.failed; });
    EXPECT_TRUE(Await([&] { return signed_in && app.Get<db::Database>().AuthUid() == client.Uid(); }))
        << number << " not signed in";
    return app;
  }

  // Steps the phones until pred holds (the processes answer in real time).
  bool Await(const std::function<bool()>& pred, double seconds = 20) {
    auto end = SteadyClock::now() + std::chrono::duration<double>(seconds);
    while (SteadyClock::now() < end) {
      world.Step(1.0 / 30);
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return pred();
  }

  // The stored JSON at path, from the server's console.
  Json Dump(const std::string& path) {
    server.Send("dump " + path);
    auto line = server.WaitFor("dump " + path + " ");
    EXPECT_TRUE(line) << "no answer to dump " << path;
    return line ? Json::parse(*line, nullptr, false) : Json();
  }
  bool AwaitStored(const std::string& path, const Json& value) {
    auto end = SteadyClock::now() + std::chrono::seconds(20);
    while (SteadyClock::now() < end) {
      if (Dump(path) == value) return true;
      Await([] { return false; }, 0.1);
    }
    return false;
  }

  // One exchange with the sandbox's HTTP interface.
  Json SandboxCall(const std::string& method, const std::string& path, const Json& body, bool authed) {
    http::ClientRequest req;
    req.method = method;
    req.url = sandbox_url + path;
    req.headers = {{"Content-Type", "application/json"}};
    if (authed) req.headers.emplace_back("Authorization", keys.BasicAuth());
    if (!body.is_null()) req.body = body.dump();
    auto done = std::make_shared<std::promise<http::ClientResult>>();
    auto result = done->get_future();
    http_client.Send(std::move(req), [done](http::ClientResult r) { done->set_value(std::move(r)); });
    if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return Json();
    http::ClientResult r = result.get();
    EXPECT_EQ(r.status, 200) << path << ": " << r.body;
    return Json::parse(r.body, nullptr, false);
  }

  // What the processes wrote to their standard error.
  std::string Errors() {
    std::string t;
    for (const char* f : {"/server.err", "/sandbox.err"}) {
      std::ifstream in(temp.path() + f);
      t += std::string(f + 1) + ":\n" + std::string(std::istreambuf_iterator<char>(in), {});
    }
    return t;
  }
  static std::string AppLog(App& app) {
    std::string t;
    for (const auto& l : app.engine().LogLines()) t += l + "\n";
    return t;
  }
  static std::string Lines(ChildProcess& c) {
    std::string t;
    for (const auto& l : c.Lines()) t += l + "\n";
    return t;
  }
  host::HostPlugin& Host(App& app) { return *host::NativePluginManager::Instance(app).host(); }

  TempDir temp;
  server::gateway::GatewayKeys keys;
  ChildProcess sandbox, server;
  std::string sandbox_url, http_url, payments_url, spool;
  int db_port = 0;
  std::shared_ptr<auth::AuthService> remote_auth;
  http::HttpClient http_client;
  World world{[] {
    WorldOptions o;
    o.start_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
    return o;
  }()};
  std::shared_ptr<db::EmbeddedStore> store = db::AttachStore(world);  // stays empty: the phones use the server's
};

TEST_F(LivePayments, ADepositAReferralWithdrawalToUpiAndAConversionReconcileWithTheSandboxsBooks) {
  const std::string code = "9811100001";
  App& asha = Phone("asha", code);
  auto* wallet = &wallet::KvUserBalanceUtility::AddTo(asha.engine());
  const std::string uid = wallet->userID;
  ASSERT_FALSE(uid.empty());
  wallet->GetWalletBalance();
  wallet->GetWithdrawalMethods();
  ASSERT_TRUE(Await([&] { return wallet->isUserFundAccountFetched && Dump("cash_users/" + uid + "/d_b") == 0; }));

  // A deposit of 100 through the checkout: paid at the sandbox, credited by the server.
  Node& add_node = AddView(asha.engine().Root(), "addmoneyView");
  add_node.SetVisible(true);
  auto& add = wallet::AddMoneyView::AddTo(asha.engine(), add_node);
  ASSERT_TRUE(Await([&] { return add.selectedAmount == 100; }));
  add.widgets().payButton->Press();
  ASSERT_TRUE(Await([&] { return Host(asha).OpenCheckout().has_value(); })) << Lines(server) << Errors();
  auto checkout = *Host(asha).OpenCheckout();
  EXPECT_EQ(checkout.amount, "10000");
  EXPECT_EQ(checkout.key_id, keys.key_id);
  Json paid = SandboxCall("POST", "/checkout/" + checkout.order_id, {{"action", "pay"}}, false);
  ASSERT_TRUE(paid.contains("payment_id")) << paid.dump();
  ASSERT_TRUE(Host(asha).CompleteCheckout(paid["payment_id"]));
  ASSERT_TRUE(Await([&] { return add.widgets().paymentCompletedView->visible(); }))
      << Dump("wa_txn/" + add.transactionId).dump() << "\n" << Errors() << AppLog(asha);
  ASSERT_TRUE(Await([&] { return wallet->depositBalance == 100; }));

  // A friend joins with Asha's code: Asha's referral balance, followed as the lobby's
  // referral page follows it.
  App& ravi = Phone("ravi", "9811100002");
  std::string ravi_uid = auth::AuthClient::Of(ravi).Uid();
  ravi.Get<db::Database>().Ref("cash_users/" + ravi_uid + "/en_ref").SetValue(code);
  asha.Get<db::Database>().Ref("ref_tbl/" + code + "/w_b").OnValue(
      [wallet](const db::Error& e, const db::DataSnapshot& s) { wallet->HandleRefBalanceValueChanged(e, s); });
  ASSERT_TRUE(Await([&] { return wallet->refBalance == kBonus; })) << Dump("ref_tbl/" + code).dump();

  // The payout account, registered through the server's relay at the sandbox.
  Node& bank_node = AddView(asha.engine().Root(), "bankDetailsView");
  bank_node.SetVisible(true);
  auto& bank = wallet::WithdrawalDetailsViewScript::AddTo(asha.engine(), bank_node);
  bank.widgets().nameField->Type("Asha Rao");
  bank.widgets().vpaField->Type("asha@upi");
  bank.widgets().saveButton->Press();
  ASSERT_TRUE(Await([&] { return wallet->userFundAccount.has_value(); })) << AppLog(asha) << Lines(server);
  EXPECT_EQ(Dump("cash_users/" + uid + "/sv/pa/vpa"), "asha@upi");

  // 100 of the referral balance withdrawn to the UPI address.
  Node& wd_node = AddView(asha.engine().Root(), "withdrawMoneyView");
  wd_node.SetVisible(true);
  auto& withdraw = wallet::WithdrawView::AddTo(asha.engine(), wd_node);
  ASSERT_TRUE(Await([&] { return !withdraw.amountArr.empty(); }));
  withdraw.isReferalFlow = 1;
  withdraw.ShowConversionFlow(false);
  EXPECT_EQ(withdraw.widgets().upiLabel->text, "UPI ID : asha@upi");
  withdraw.widgets().amountDropdown->Select(2);  // [0, 50, 100, ...]: 100
  ASSERT_EQ(withdraw.selectedAmount, 100);
  withdraw.widgets().nextButton->Press();
  ASSERT_TRUE(Await([&] { return withdraw.widgets().successView->visible(); }));
  std::string tid = withdraw.widgets().transactionIDLabel->text.substr(std::string("TRANSACTION ID : ").size());
  ASSERT_TRUE(AwaitStored("wa_txn/" + tid + "/s", 1)) << Dump("wa_txn/" + tid).dump();
  Json txn = Dump("wa_txn/" + tid);
  EXPECT_EQ(txn["type"], "REF_W_D");
  EXPECT_EQ(txn["a"], -100);
  ASSERT_TRUE(Await([&] { return wallet->refBalance == kBonus - 100; }));
  withdraw.widgets().closeButton->Press();

  // The remaining 50 converted into chips.
  wd_node.SetVisible(true);
  withdraw.ShowConversionFlow(true);
  withdraw.widgets().amountDropdown->Select(1);  // 50
  withdraw.widgets().nextButton->Press();
  ASSERT_TRUE(Await([&] { return !wd_node.visible(); }));
  EXPECT_EQ(Host(asha).Toasts().back(), "Chips converted Successfully");
  ASSERT_TRUE(Await([&] { return wallet->depositBalance == 150 && wallet->refBalance == 0; }));

  // The books: what the sandbox took and paid out is what the server's tree says came
  // in and went out, and the ledger of record agrees with the tree.
  Json books = SandboxCall("GET", "/sandbox/books", nullptr, true);
  EXPECT_EQ(books["captured_paise"], 10000) << books.dump();
  EXPECT_EQ(books["paid_out_paise"], 10000) << books.dump();
  EXPECT_EQ(books["payouts"], 1) << books.dump();
  EXPECT_EQ(Dump("cash_users/" + uid + "/sv/dp").get<int64_t>() * 100, books["captured_paise"].get<int64_t>());
  EXPECT_EQ(Dump("cash_users/" + uid + "/sv/po").get<int64_t>() * 100, books["paid_out_paise"].get<int64_t>());
  EXPECT_EQ(Dump("cash_users/" + uid + "/d_b"), 150);
  EXPECT_EQ(Dump("ref_tbl/" + code + "/w_b"), 0);
  server.Send("reconcile");
  auto reconciled = server.WaitFor("credits ");
  ASSERT_TRUE(reconciled);
  EXPECT_NE(reconciled->find("(ok)"), std::string::npos) << *reconciled;
  EXPECT_NE(reconciled->find("deposits 100 = "), std::string::npos) << *reconciled;
  EXPECT_NE(reconciled->find("paid out 100 + payouts pending 0"), std::string::npos) << *reconciled;
  server.Send("audit");
  EXPECT_TRUE(server.WaitFor("audit: ok")) << Lines(server);

  // The sandbox's own account at its end says the same.
  sandbox.Stop(SIGTERM);
  auto final_books = sandbox.WaitFor("books ", 5);
  ASSERT_TRUE(final_books);
  EXPECT_EQ(Json::parse(*final_books), books);
  // No secret of the gateway reached the tree.
  server.Send("dump conf");
  auto conf = server.WaitFor("dump conf ");
  ASSERT_TRUE(conf);
  EXPECT_EQ(conf->find(keys.key_secret), std::string::npos);
  EXPECT_EQ(conf->find(keys.webhook_secret), std::string::npos);
}

}  // namespace
}  // namespace kv::testing
