#pragma once
// A server World with the payment gateway sandbox on loopback: the server functions
// get the sandbox's address and a key file written for the test, the sandbox notifies
// the server's payment endpoint, and the relay checks tokens of a real sign-in service.
#include <cstdio>
#include <memory>
#include <string>

#include "platform/auth/world_auth.h"
#include "platform/http/client.h"
#include "server/gateway/sandbox.h"
#include "server/referrals.h"
#include "server_world_fixture.h"

namespace kv::server::testing {

// The referral bonus of these tests' server.
inline constexpr int64_t kReferralBonus = 60;

// Constructed before the ServerWorld base, so that its options can name the sandbox.
struct SandboxHolder {
  SandboxHolder();
  ~SandboxHolder();
  ServerOptions Options();

  std::string key_file;
  gateway::GatewayKeys keys;
  std::unique_ptr<gateway::GatewaySandbox> sandbox;
  std::shared_ptr<auth::AuthService> auth;
  std::shared_ptr<auth::InboxSink> inbox;
};

class PaymentsWorld : protected SandboxHolder, public ServerWorld {
 protected:
  PaymentsWorld() : ServerWorld(Options()) {}
  void SetUp() override;

  // Steps the World until pred holds, also waiting in real time (the gateway is a real
  // HTTP server); false after real_seconds.
  bool Await(const std::function<bool()>& pred, double real_seconds = 10);
  // One HTTP exchange with headers, waited for.
  http::ClientResult Post(const std::string& url, const std::string& body,
                          std::vector<std::pair<std::string, std::string>> headers = {});
  // A phone whose user signed in anonymously at the real sign-in service; its token.
  Phone& SignedInPhone(std::string* token);
  // A phone whose user signed in with number "+91" + ten digits (its referral code); its token.
  Phone& NumberPhone(const std::string& digits, std::string* token);
  // The user of digits with a referral balance of `friends` x the bonus: as many new users
  // (numbers digits + 1, + 2, ...) entered its code.
  Phone& Referrer(const std::string& digits, int friends, std::string* token);
  Json ReferralTable(const std::string& code) { return Read(schema::Join(schema::kReferrals, code)); }
  int64_t ReferralBalance(const std::string& code) {
    Json t = ReferralTable(code);
    return t.is_object() ? t.value(std::string(schema::referral::kBalance), int64_t{0}) : 0;
  }

  // Pushes a deposit request; after the answer returns the record.
  Json Deposit(Phone& p, const Json& amount);
  // Registers a payout account through the relay with the user's token; the fund-account id.
  std::string RegisterPayout(Phone& p, const std::string& token, const std::string& vpa = "player@upi");
  // Two phones play a match of this stake; the winner's phone (winnings credited).
  Phone& WinMatch(Phone& a, Phone& b, int64_t fee, const std::string& rid);
  int64_t Deposited(Phone& p) { return Read("cash_users/" + p.uid + "/sv/dp").get<int64_t>(); }

  http::HttpClient client;
};

}  // namespace kv::server::testing
