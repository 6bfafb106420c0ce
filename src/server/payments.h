#pragma once
// Deposits, withdrawals, conversions and the payout-account relay: the queues pg_t,
// wd_rq and c_rq of the user node, the gateway's notifications and the relay endpoints,
// over the rules of server/payments_ledger.h.
//
//   pg_t   the gateway's order is made for the amount (receipt: the request's key, so a
//          restart asks again and gets the same order), then the request is answered
//          with tid and oid. Chips are credited only when the gateway says the order is
//          paid: on a notification whose signature checks, and only after the server has
//          asked the gateway for the order itself (status paid, amount as ordered). A
//          restart, and the periodic Tick, ask the gateway about every deposit still
//          open, so a lost notification costs nothing.
//   wd_rq  the winnings are debited at once; the payout goes to the account registered
//          through the relay (sv/pa), with the withdrawal's tid as the gateway's
//          reference id, so asking again after a restart finds the same payout and the
//          money leaves once. Final status processed settles it; failed gives the
//          winnings back once.
//   c_rq   winnings into chips in one commit.
//   r = 1  wd_rq and c_rq drawn from the referral balance of the user's own code (the
//          user's number as the user directory has it): applied in the ledger of record
//          first, then ref_tbl/<code>/w_b, then the answer (server/payments_ledger.h).
//          Without a directory such requests wait; a user without a number is refused.
//
// HTTP endpoints (served by PaymentsEndpoint, JSON):
//   POST /gateway/notify     the gateway's notification, X-Gateway-Signature checked;
//                            401 bad signature, 409 replayed or not paid at the gateway,
//                            404 unknown order, 200 taken.
//   POST /v1/contacts        the phone's payout contact, "Authorization: Bearer <token>";
//   POST /v1/fund_accounts   forwarded with the server's gateway credentials, for the
//                            token's user only (reference_id is the token's uid; a fund
//                            account only for the contact made for that user); the
//                            gateway's answer is returned as it is.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "server/context.h"
#include "server/gateway/signature.h"
#include "server/payments_ledger.h"
#include "server/referrals.h"

namespace kv::http {
class HttpClient;
class HttpServer;
struct Request;
struct Response;
using Responder = std::function<void(Response)>;
}  // namespace kv::http

namespace kv::server {

// The uid of a valid sign-in token, or none.
using TokenVerifier = std::function<std::optional<std::string>(const std::string& token)>;

class Payments : public std::enable_shared_from_this<Payments> {
 public:
  // keys: none when the gateway is not configured (pg_t and wd_rq are then refused).
  Payments(std::shared_ptr<ServerContext> ctx, std::optional<gateway::GatewayKeys> keys, std::string gateway_base,
           TokenVerifier verify_token);
  ~Payments();

  // Who is who, for the referral balance's code (set before Start, or with a Rescan after).
  void SetDirectory(UserDirectory directory) { directory_ = std::move(directory); }
  void Start();
  // Answers what is unanswered, asks the gateway about open deposits and payouts.
  void Rescan();
  // Retries payouts whose status is not final and asks the gateway about deposits still
  // open, so a lost notification is made up (server main thread).
  void Tick();
  // An HTTP request of the endpoints; answered from the server's main thread.
  void Accept(const http::Request& request, http::Responder respond);

  // Fault injection: gateway answers to payouts are dropped (a server killed between
  // the gateway's payout and the ledger's settlement).
  void DropPayoutAnswers(bool on) { drop_payout_answers_ = on; }
  bool Configured() const { return keys_.has_value(); }

 private:
  struct GatewayAnswer {
    bool reached = false;  // a response came (any status)
    int status = 0;
    Json body;             // parsed JSON object, or null
  };
  using GatewayDone = std::function<void(Payments&, const GatewayAnswer&)>;

  void OnRequest(const std::string& queue, const std::string& uid, const std::string& key, const Json& rec);
  void OpenDeposit(const std::string& uid, const std::string& key, const Json& rec);
  void CheckOrder(const std::string& uid, const std::string& order_id, std::function<void(int status)> done);
  void Withdraw(const std::string& uid, const std::string& key);
  void Convert(const std::string& uid, const std::string& key);
  // wd_rq or c_rq with r = 1.
  void FromReferralBalance(const std::string& queue, const std::string& uid, const std::string& key);
  // ref_tbl/<code>/w_b += delta for movement tid, once; done(applied, balance after) on
  // the server's main thread.
  void MoveReferral(const std::string& code, const std::string& tid, int64_t delta,
                    std::function<void(bool applied, int64_t closing)> done);
  void ReturnReferralPayout(const std::string& uid, const std::string& tid, const Json& withdrawal);
  // The user's own referral code, "" for a user without a number.
  std::string ReferralCode(const std::string& uid) const;
  void Payout(const std::string& uid, const std::string& tid, const Json& withdrawal);
  void PollPayout(const std::string& uid, const std::string& tid, const std::string& payout_id, int tries);
  void SettlePayout(const std::string& uid, const std::string& tid, bool paid);
  void SettleWinningsPayout(const std::string& uid, const std::string& tid, bool paid);
  void RefuseRequest(const std::string& queue, const std::string& uid, const std::string& key,
                     const std::string& reason);
  void OnNotification(const http::Request& request, http::Responder respond);
  void RelayContact(const std::string& uid, const Json& body, http::Responder respond);
  void RelayFundAccount(const std::string& uid, const Json& body, http::Responder respond);
  // A call to the gateway's REST interface; done runs on the server's main thread.
  void CallGateway(const std::string& method, const std::string& path, const Json& body, GatewayDone done);
  ledger::MoneyBounds Bounds() const;

  std::shared_ptr<ServerContext> ctx_;
  std::optional<gateway::GatewayKeys> keys_;
  std::string gateway_base_;
  TokenVerifier verify_token_;
  UserDirectory directory_;
  std::unique_ptr<http::HttpClient> client_;
  std::set<std::string> inflight_;                // "<uid>/<queue>/<key>" (main thread)
  std::set<std::pair<std::string, std::string>> payouts_pending_;  // (uid, tid) not final
  std::set<std::string> payouts_inflight_;        // tids asked about now
  std::set<std::pair<std::string, std::string>> deposits_open_;  // (uid, order id) not final
  std::set<std::string> orders_inflight_;          // order ids asked about now
  bool drop_payout_answers_ = false;
};

// The HTTP server of the payment endpoints. It outlives restarts of the server
// functions (the gateway keeps one address to notify): each start hands it the live
// Payments; while none is live, requests are answered 503.
class PaymentsEndpoint {
 public:
  explicit PaymentsEndpoint(uint16_t port);
  ~PaymentsEndpoint();
  bool Start(std::string* error = nullptr);
  void SetTarget(std::weak_ptr<Payments> target);
  std::string BaseUrl() const;

 private:
  std::unique_ptr<http::HttpServer> server_;
  std::mutex mu_;
  std::weak_ptr<Payments> target_;
};

}  // namespace kv::server
