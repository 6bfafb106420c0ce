#pragma once
// The payment gateway sandbox: a real HTTP server on loopback that behaves like the
// payment gateway the server functions talk to, and keeps its own books so that a test
// or the demo can compare them with the ledger. Runs inside a test or the demo, or as its
// own process (apps/gateway_sandbox.cpp).
//
// REST interface (JSON; "Authorization: Basic base64(key_id:key_secret)" required):
//   POST /v1/orders          {amount: paise, currency, receipt}        -> order
//                            the same receipt again answers the same order
//   GET  /v1/orders/<id>                                               -> order
//        order {id, amount, currency, receipt, status: "created" | "paid" | "failed",
//               payment_id (once paid)}
//   POST /v1/contacts        {name, reference_id, type, contact?}      -> {id, ...}
//   POST /v1/fund_accounts   {contact_id, account_type: "vpa",
//                             vpa: {address}}                          -> {id, contact_id, vpa, ...}
//   POST /v1/payouts         {fund_account_id, amount: paise, currency,
//                             mode: "UPI", reference_id}               -> payout
//                            the same reference_id again answers the same payout
//   GET  /v1/payouts/<id>                                              -> payout
//        payout {id, fund_account_id, amount, reference_id,
//                status: "queued" -> "processed" | "failed"}; a queued payout moves on at
//        its first read after settle_ms; it fails while the failure mode is on.
// Errors: HTTP 4xx with {error: {code, description}}.
//
// Checkout (what the phone's checkout screen does; no key needed, the order id is the
// capability, as with the hosted checkout page):
//   POST /checkout/<order id>  {action: "pay" | "fail"}  -> {order_id, payment_id?}
// Paying marks the order paid, books the amount and sends a notification:
//   POST <notify_url>  body {id: event id, event: "payment.captured" | "payment.failed",
//                            order_id, payment_id?, amount}
//                      header X-Gateway-Signature: hex HMAC-SHA256(webhook_secret, body)
// Abandoning a checkout sends nothing.
//
// Test controls: POST /sandbox/payout_failures {on: bool}; GET /sandbox/books.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/gateway/signature.h"

namespace kv::http {
class HttpServer;
class HttpClient;
struct Request;
struct Response;
}  // namespace kv::http

namespace kv::server::gateway {

using Json = nlohmann::json;

struct SandboxBooks {
  int64_t captured_paise = 0;   // payments taken
  int64_t paid_out_paise = 0;   // payouts processed
  int64_t orders = 0, payments = 0, failed_payments = 0;
  int64_t payouts = 0, processed = 0, failed_payouts = 0;
  Json ToJson() const;
};

struct SandboxNotification {
  std::string body;
  std::string signature;
};

class GatewaySandbox {
 public:
  struct Options {
    uint16_t port = 0;         // 0: any free port
    std::string notify_url;    // where notifications go ("" : none are sent)
    int settle_ms = 0;         // a queued payout moves on at its first read after this
  };
  GatewaySandbox(GatewayKeys keys, Options options);
  ~GatewaySandbox();
  GatewaySandbox(const GatewaySandbox&) = delete;
  GatewaySandbox& operator=(const GatewaySandbox&) = delete;

  bool Start(std::string* error = nullptr);
  void Stop();
  std::string BaseUrl() const;
  void SetNotifyUrl(const std::string& url);

  // The checkout's outcome, as the checkout screen reports it (also POST /checkout/<id>).
  // The payment id when paid, "" for a failure; none when the order is unknown or ended.
  std::optional<std::string> Pay(const std::string& order_id);
  bool Fail(const std::string& order_id);
  // Payouts fail from now on while on.
  void SetPayoutFailures(bool on);

  SandboxBooks Books() const;
  // Every notification sent, oldest first (tests replay and forge them).
  std::vector<SandboxNotification> Notifications() const;
  // Payouts made for a reference id (a payout is never made twice for one).
  int PayoutsFor(const std::string& reference_id) const;
  std::optional<Json> Order(const std::string& id) const;

 private:
  http::Response Handle(const http::Request& r);
  http::Response HandleAuthed(const http::Request& r);
  std::optional<std::string> EndCheckout(const std::string& order_id, bool pay);
  void Notify(const Json& event);

  GatewayKeys keys_;
  Options options_;
  std::unique_ptr<http::HttpServer> server_;
  std::unique_ptr<http::HttpClient> client_;
  mutable std::mutex mu_;
  int64_t next_id_ = 1;
  std::map<std::string, Json> orders_, contacts_, fund_accounts_, payouts_;
  std::map<std::string, std::string> order_by_receipt_, payout_by_reference_;
  std::map<std::string, int64_t> payout_created_ms_;
  bool payout_failures_ = false;
  SandboxBooks books_;
  std::vector<SandboxNotification> sent_;
};

}  // namespace kv::server::gateway
