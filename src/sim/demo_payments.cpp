/*
 * Runs a deposit and a withdrawal through the payment server against a local gateway sandbox, then
 * compares the sandbox's books with the ledger. The gateway object comes first, since its
 * constructor writes the key file and starts the sandbox that Options refers to; Connect follows
 * once the server exists and has an address. A missing phone, endpoint or wallet, or an unanswered
 * order, ends the run early. Later failures are added to problems and the run goes on to the
 * comparison.
 */
#include "sim/demo_payments.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <thread>
#include <unistd.h>

#include "platform/app.h"
#include "platform/host/native_plugin_manager.h"
#include "platform/schema.h"
#include "wallet/kv_user_balance_utility.h"

namespace kv::sim {

namespace {

using wallet::KvUserBalanceUtility;

// The gateway is a real server: wait in real time while the World steps.
bool Await(World& world, const std::function<bool()>& pred, double real_seconds = 20) {
  // A steady clock keeps the limit unaffected by changes to the system time.
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(real_seconds);
  while (std::chrono::steady_clock::now() < end) {
    // Each round advances 0.1 simulated seconds and sleeps 2 ms, so simulated time runs at most
    // about fifty times faster than real time.
    world.RunFor(0.1);
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // One last test after the deadline, which also gives an answer if the limit was too short for a
  // single round.
  return pred();
}

// Draws 32 hex digits of four bits each, 128 bits in total, anew for each call.
std::string RandomSecret() {
  std::random_device rd;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 32; ++i) s += kHex[rd() % 16];
  return s;
}

}  // namespace

DemoGateway::DemoGateway() {
  // mkdtemp writes the generated name over the X characters, so this must be a writable array and
  // not a pointer to a literal.
  char dir[] = "/tmp/kv_demo_gateway_XXXXXX";
  if (mkdtemp(dir)) dir_ = dir;
  key_file_ = dir_ + "/gateway_keys.json";
  server::gateway::GatewayKeys keys{"key_demo", RandomSecret(), RandomSecret()};
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before anyone reads it. The server gets its keys from here and the sandbox gets the same
  // ones directly, so both sides agree.
  std::ofstream(key_file_) << nlohmann::json{{"key_id", keys.key_id}, {"key_secret", keys.key_secret},
                                             {"webhook_secret", keys.webhook_secret}}
                                  .dump();
  sandbox_ = std::make_unique<server::gateway::GatewaySandbox>(keys, server::gateway::GatewaySandbox::Options{});
  sandbox_->Start();
}

DemoGateway::~DemoGateway() {
  sandbox_->Stop();
  // The file has to go before the directory, because rmdir removes only empty directories.
  std::remove(key_file_.c_str());
  if (!dir_.empty()) rmdir(dir_.c_str());
}

server::ServerOptions DemoGateway::Options(std::function<std::optional<std::string>(const std::string&)> verify) {
  server::ServerOptions o;
  o.settings.gateway_base = sandbox_->BaseUrl();
  // The server is given the path of the key file, not the keys, so the file must exist for as long
  // as the server may read it.
  o.settings.gateway_secret_file = key_file_;
  o.verify_token = std::move(verify);
  return o;
}

void DemoGateway::Connect(server::ServerFunctions& server) {
  sandbox_->SetNotifyUrl(server.PaymentsUrl() + "/gateway/notify");
}

void RunDemoPayments(World& world, server::ServerFunctions& server, DemoGateway& gateway,
                     const std::vector<App*>& phones, std::ostream& out, std::vector<std::string>& problems) {
  out << "\n== Payments ==\n";
  if (phones.empty() || server.PaymentsUrl().empty()) {
    problems.push_back("payments: no phone or no payment endpoint");
    return;
  }
  // A deposit of 100 through the checkout of the first phone.
  App& payer = *phones.front();
  auto* w = KvUserBalanceUtility::Instance(payer);
  if (!w) {
    problems.push_back("payments: " + payer.Name() + " has no wallet");
    return;
  }
  int chips_before = w->depositBalance;
  std::string order;
  // A refused order leaves order empty, so the wait below ends by timeout and reports it.
  w->CreateOrder(100, [&payer, &order](bool ok, const std::string&, const std::string& oid) {
    if (!ok) return;
    order = oid;
    // The amount is passed as 100 times the ordered 100, the same factor that separates paise from
    // ledger units in the comparison at the end.
    host::NativePluginManager::Instance(payer).ShowCheckoutView(oid, "10000");
  });
  if (!Await(world, [&] { return !order.empty(); })) {
    problems.push_back("payments: the deposit order was not answered");
    return;
  }
  out << payer.Name() << ": deposit of 100 ordered, gateway order " << order << ", checkout opened\n";
  auto payment = gateway.sandbox().Pay(order);  // the user pays in the checkout
  if (auto* host = host::NativePluginManager::Instance(payer).host(); host && payment)
    host->CompleteCheckout(*payment);
  // Tests for the exact sum, so another change to the chips during the wait would count as a
  // failure.
  if (!Await(world, [&] { return w->depositBalance == chips_before + 100; }))
    problems.push_back("payments: the paid deposit was not credited");
  else
    out << payer.Name() << ": payment " << payment.value_or("?") << " verified with the gateway, chips "
        << w->depositBalance << "\n";

  // The phone with the most winnings registers a payout account and withdraws 20.
  App* winner = nullptr;
  // The comparison is strict, so a tie keeps the earlier phone: winnings of 30, 50 and 50 select
  // the second.
  for (App* a : phones)
    if (auto* pw = KvUserBalanceUtility::Instance(*a); pw && pw->winBalance >= 20 &&
                                                       (!winner || pw->winBalance > KvUserBalanceUtility::Instance(*winner)->winBalance))
      winner = a;
  if (!winner) {
    out << "no phone won 20 or more to withdraw\n";
  } else {
    auto* ww = KvUserBalanceUtility::Instance(*winner);
    winner->settings().Set("server_base", server.PaymentsUrl());
    bool saved = false, failed = false;
    ww->CreateRzpContact(
        winner->Name(), winner->Name() + "@upi",
        [&saved](const wallet::RzpFundAccount&) { saved = true; },
        [&failed](const std::optional<wallet::RzpFundAccount>&) { failed = true; });
    // Either callback ends the wait early; a refusal and a timeout are then reported alike.
    if (!Await(world, [&] { return saved || failed; }) || !saved) {
      problems.push_back("payments: the payout account of " + winner->Name() + " was not registered");
    } else {
      int before = ww->winBalance;
      std::string tid;
      bool answered = false;
      // Withdrawals are passed as negative amounts: -20 should lower the winnings by 20, which the
      // wait below checks.
      ww->CreateWdRequest(-20, [&](bool ok, const std::string& t) {
        answered = true;
        if (ok) tid = t;
      }, 0);
      // Paid means three things together: an answer with an id, no payout pending at the server,
      // and the lower balance visible on the phone. The order of the tests keeps Reconcile from
      // running until the answer is in.
      bool paid = Await(world, [&] {
        return answered && !tid.empty() &&
               server.Reconcile().payouts_pending == 0 && ww->winBalance == before - 20;
      });
      if (!paid)
        problems.push_back("payments: the withdrawal of " + winner->Name() + " was not paid out");
      else
        out << winner->Name() << ": withdrawal of 20 to " << ww->userFundAccount->vpa.address << " paid out, tid " << tid
            << ", winnings " << ww->winBalance << "\n";
    }
  }

  // The sandbox's books against the ledger.
  auto books = gateway.sandbox().Books();
  auto report = server.Reconcile();
  out << "gateway books: captured " << books.captured_paise / 100 << ", paid out " << books.paid_out_paise / 100
      << "; ledger: deposits " << report.deposits << ", paid out " << report.paid_out << "\n";
  // The ledger side is multiplied instead of dividing the paise, so a fraction cannot vanish:
  // 10050 paise would print as 100 above but still differ from 100 * 100 here.
  if (books.captured_paise != report.deposits * 100) problems.push_back("payments: deposits differ from the gateway's books");
  if (books.paid_out_paise != report.paid_out * 100) problems.push_back("payments: payouts differ from the gateway's books");
}

}  // namespace kv::sim
