/*
 * Simulates a payment gateway over HTTP: orders are paid or failed through a checkout, payouts go
 * to registered fund accounts, and running totals are kept beside both. Requests enter at Handle,
 * which serves checkouts itself and passes the rest to HandleAuthed once the Basic header matches.
 * A checkout ends in EndCheckout, whether it came by HTTP or from Pay and Fail, and then Notify
 * signs and posts the event. The maps, totals and sent notifications are guarded by one
 * non-recursive mutex, so code holding it must not call a method that locks it again.
 */
#include "server/gateway/sandbox.h"

#include <chrono>
#include <openssl/crypto.h>

#include "platform/http/client.h"
#include "platform/http/server.h"

namespace kv::server::gateway {

namespace {

// Monotonic milliseconds, so only the difference between two readings means anything; here that is
// the age of a payout.
int64_t WallMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

http::Response JsonAnswer(int status, const Json& body) {
  http::Response r;
  r.status = status;
  r.body = body.dump();
  return r;
}

http::Response Error(int status, const std::string& code, const std::string& description) {
  return JsonAnswer(status, {{"error", {{"code", code}, {"description", description}}}});
}

// An absent member and one of another type both give "", so callers reject both with a single
// empty check.
std::string Str(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

// Only JSON integers pass: 500 is accepted, while 500.0 and "500" give none, so an amount is never
// rounded or converted from text.
std::optional<int64_t> Int(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<int64_t>();
}

// "/v1/orders/<id>" with prefix "/v1/orders/" -> "<id>"; "" when it is not that form.
std::string Tail(const std::string& path, const std::string& prefix) {
  // A further slash also gives "": "/v1/orders/order_1/x" does not resolve to order_1. Ids made
  // here are never empty, so the lookup that follows then finds nothing.
  if (path.rfind(prefix, 0) != 0) return "";
  std::string id = path.substr(prefix.size());
  return id.find('/') == std::string::npos ? id : "";
}

}  // namespace

Json SandboxBooks::ToJson() const {
  return {{"captured_paise", captured_paise}, {"paid_out_paise", paid_out_paise}, {"orders", orders},
          {"payments", payments},             {"failed_payments", failed_payments}, {"payouts", payouts},
          {"processed", processed},           {"failed_payouts", failed_payouts}};
}

GatewaySandbox::GatewaySandbox(GatewayKeys keys, Options options)
    : keys_(std::move(keys)), options_(std::move(options)), client_(std::make_unique<http::HttpClient>()) {}

// The request handler holds a raw this, and server_ is declared before the mutex and the maps, so
// it would be destroyed after them. Stopping first keeps requests from reaching members that are
// already gone.
GatewaySandbox::~GatewaySandbox() { Stop(); }

bool GatewaySandbox::Start(std::string* error) {
  http::ServerOptions so;
  so.port = options_.port;
  server_ = std::make_unique<http::HttpServer>(so, http::Synchronous([this](const http::Request& r) { return Handle(r); }));
  return server_->Start(error);
}

void GatewaySandbox::Stop() {
  // server_ is null until Start has run, and the destructor calls this even when Start never did.
  if (server_) server_->Stop();
}

std::string GatewaySandbox::BaseUrl() const { return server_ ? server_->BaseUrl() : ""; }

// Takes effect from the next event, since Notify copies the URL under the same lock for each one.
void GatewaySandbox::SetNotifyUrl(const std::string& url) {
  std::lock_guard<std::mutex> lock(mu_);
  options_.notify_url = url;
}

void GatewaySandbox::SetPayoutFailures(bool on) {
  std::lock_guard<std::mutex> lock(mu_);
  payout_failures_ = on;
}

// Returns a copy taken under the lock, so the totals belong to one moment and do not change in the
// caller's hands.
SandboxBooks GatewaySandbox::Books() const {
  std::lock_guard<std::mutex> lock(mu_);
  return books_;
}

std::vector<SandboxNotification> GatewaySandbox::Notifications() const {
  std::lock_guard<std::mutex> lock(mu_);
  return sent_;
}

// Counts the payouts themselves instead of asking payout_by_reference_, which holds one id per
// reference and could not reveal a duplicate.
int GatewaySandbox::PayoutsFor(const std::string& reference_id) const {
  std::lock_guard<std::mutex> lock(mu_);
  int n = 0;
  for (const auto& [id, p] : payouts_)
    if (Str(p, "reference_id") == reference_id) ++n;
  return n;
}

std::optional<Json> GatewaySandbox::Order(const std::string& id) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = orders_.find(id);
  if (it == orders_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> GatewaySandbox::Pay(const std::string& order_id) { return EndCheckout(order_id, true); }

bool GatewaySandbox::Fail(const std::string& order_id) { return EndCheckout(order_id, false).has_value(); }

std::optional<std::string> GatewaySandbox::EndCheckout(const std::string& order_id, bool pay) {
  Json event;
  std::string payment_id;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = orders_.find(order_id);
    // Only a "created" order can end, so a second pay or fail on it changes no total and sends no
    // event.
    if (it == orders_.end() || Str(it->second, "status") != "created") return std::nullopt;
    Json& order = it->second;
    int64_t amount = Int(order, "amount").value_or(0);
    // Event, payment, order and other ids share one counter: if the first order is order_1 and is
    // paid next, its event is evt_2 and its payment pay_3.
    std::string event_id = "evt_" + std::to_string(next_id_++);
    if (pay) {
      payment_id = "pay_" + std::to_string(next_id_++);
      order["status"] = "paid";
      order["payment_id"] = payment_id;
      books_.captured_paise += amount;
      ++books_.payments;
      event = {{"id", event_id}, {"event", "payment.captured"}, {"order_id", order_id},
               {"payment_id", payment_id}, {"amount", amount}};
    } else {
      order["status"] = "failed";
      ++books_.failed_payments;
      event = {{"id", event_id}, {"event", "payment.failed"}, {"order_id", order_id}, {"amount", amount}};
    }
  }
  // Called after the block has released the mutex, because Notify locks it itself. On a failed
  // checkout payment_id is still "", which the caller can tell from none.
  Notify(event);
  return payment_id;
}

void GatewaySandbox::Notify(const Json& event) {
  std::string url;
  SandboxNotification n;
  // The signature covers these exact bytes, so the same string is signed, recorded and sent;
  // serializing the event again for sending could break the match.
  n.body = event.dump();
  n.signature = SignBody(keys_.webhook_secret, n.body);
  {
    std::lock_guard<std::mutex> lock(mu_);
    url = options_.notify_url;
    // Recorded before the URL is checked, so Notifications also lists events that were never
    // posted.
    sent_.push_back(n);
  }
  if (url.empty()) return;
  http::ClientRequest req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Content-Type", "application/json"}, {kSignatureHeader, n.signature}};
  req.body = n.body;
  // The delivery result is ignored: a failed post is not repeated here and does not undo the
  // order's new status.
  client_->Send(std::move(req), [](const http::ClientResult&) {});
}

http::Response GatewaySandbox::Handle(const http::Request& r) {
  // Must stay above the authorization check, since checkout requests carry no key.
  if (r.method == "POST" && r.path.rfind("/checkout/", 0) == 0) {
    std::string id = Tail(r.path, "/checkout/");
    // With exceptions off, malformed JSON yields a discarded value that is not an object, so it
    // ends in the 400 below.
    auto body = Json::parse(r.body, nullptr, false);
    std::string action = body.is_object() ? Str(body, "action") : "";
    if (action != "pay" && action != "fail") return Error(400, "BAD_REQUEST_ERROR", "action must be pay or fail");
    auto paid = EndCheckout(id, action == "pay");
    if (!paid) return Error(400, "BAD_REQUEST_ERROR", "order unknown or no longer open");
    Json out = {{"order_id", id}};
    if (!paid->empty()) out["payment_id"] = *paid;
    return JsonAnswer(200, out);
  }
  std::string auth = r.Header("authorization"), want = keys_.BasicAuth();
  // CRYPTO_memcmp reads the same number of bytes from both sides, so the lengths must be equal
  // first; its running time does not depend on where the bytes differ.
  if (auth.size() != want.size() || CRYPTO_memcmp(auth.data(), want.data(), want.size()) != 0)
    return Error(401, "BAD_REQUEST_ERROR", "authentication failed");
  return HandleAuthed(r);
}

http::Response GatewaySandbox::HandleAuthed(const http::Request& r) {
  // Answered before the lock below is taken, because Books locks the same mutex.
  if (r.method == "GET" && r.path == "/sandbox/books") return JsonAnswer(200, Books().ToJson());
  Json body = Json::object();
  if (r.method == "POST") {
    body = Json::parse(r.body, nullptr, false);
    if (!body.is_object()) return Error(400, "BAD_REQUEST_ERROR", "body is not a JSON object");
  }
  std::lock_guard<std::mutex> lock(mu_);
  if (r.method == "POST" && r.path == "/sandbox/payout_failures") {
    // A body without "on" switches the failure mode off.
    payout_failures_ = body.value("on", false);
    return JsonAnswer(200, {{"on", payout_failures_}});
  }
  if (r.method == "POST" && r.path == "/v1/orders") {
    auto amount = Int(body, "amount");
    std::string receipt = Str(body, "receipt");
    if (!amount || *amount <= 0) return Error(400, "BAD_REQUEST_ERROR", "amount must be a positive whole number");
    if (receipt.empty() || receipt.size() > 64) return Error(400, "BAD_REQUEST_ERROR", "receipt is required");
    // Makes order creation repeatable: after a lost answer, the same receipt and amount return the
    // stored order in its current status, without a new id or a higher count.
    if (auto it = order_by_receipt_.find(receipt); it != order_by_receipt_.end()) {
      const Json& o = orders_[it->second];
      if (Int(o, "amount") != amount) return Error(400, "BAD_REQUEST_ERROR", "receipt used for another amount");
      return JsonAnswer(200, o);
    }
    std::string id = "order_" + std::to_string(next_id_++);
    Json o = {{"id", id}, {"amount", *amount}, {"currency", "INR"}, {"receipt", receipt}, {"status", "created"}};
    orders_[id] = o;
    order_by_receipt_[receipt] = id;
    ++books_.orders;
    return JsonAnswer(200, o);
  }
  if (r.method == "GET" && r.path.rfind("/v1/orders/", 0) == 0) {
    auto it = orders_.find(Tail(r.path, "/v1/orders/"));
    if (it == orders_.end()) return Error(404, "BAD_REQUEST_ERROR", "no such order");
    return JsonAnswer(200, it->second);
  }
  if (r.method == "POST" && r.path == "/v1/contacts") {
    std::string name = Str(body, "name");
    if (name.empty() || name.size() > 50) return Error(400, "BAD_REQUEST_ERROR", "name is required");
    std::string id = "cont_" + std::to_string(next_id_++);
    Json c = {{"id", id}, {"name", name}, {"reference_id", Str(body, "reference_id")}, {"type", Str(body, "type")}};
    if (body.contains("contact")) c["contact"] = Str(body, "contact");
    contacts_[id] = c;
    return JsonAnswer(200, c);
  }
  if (r.method == "POST" && r.path == "/v1/fund_accounts") {
    std::string contact = Str(body, "contact_id");
    // Ids build on each other: a fund account needs a known contact, and a payout needs a known
    // fund account.
    if (!contacts_.count(contact)) return Error(400, "BAD_REQUEST_ERROR", "no such contact");
    if (Str(body, "account_type") != "vpa") return Error(400, "BAD_REQUEST_ERROR", "account_type must be vpa");
    std::string address = body.contains("vpa") && body["vpa"].is_object() ? Str(body["vpa"], "address") : "";
    auto at = address.find('@');
    // Both sides of the first @ must be non-empty: "a@b" passes, "@b" and "a@" do not.
    if (at == std::string::npos || at == 0 || at + 1 == address.size() || address.size() > 100)
      return Error(400, "BAD_REQUEST_ERROR", "vpa address is invalid");
    std::string id = "fa_" + std::to_string(next_id_++);
    Json f = {{"id", id}, {"contact_id", contact}, {"account_type", "vpa"}, {"vpa", {{"address", address}}}};
    fund_accounts_[id] = f;
    return JsonAnswer(200, f);
  }
  if (r.method == "POST" && r.path == "/v1/payouts") {
    std::string fa = Str(body, "fund_account_id"), ref = Str(body, "reference_id");
    auto amount = Int(body, "amount");
    if (!fund_accounts_.count(fa)) return Error(400, "BAD_REQUEST_ERROR", "no such fund account");
    if (!amount || *amount <= 0) return Error(400, "BAD_REQUEST_ERROR", "amount must be a positive whole number");
    if (ref.empty() || ref.size() > 64) return Error(400, "BAD_REQUEST_ERROR", "reference_id is required");
    // A repeated reference returns the first payout, so a retry cannot pay twice. The checks above
    // still apply to the retry.
    if (auto it = payout_by_reference_.find(ref); it != payout_by_reference_.end()) return JsonAnswer(200, payouts_[it->second]);
    std::string id = "pout_" + std::to_string(next_id_++);
    Json p = {{"id", id},           {"fund_account_id", fa}, {"amount", *amount}, {"currency", "INR"},
              {"reference_id", ref}, {"mode", "UPI"},        {"status", "queued"}};
    payouts_[id] = p;
    payout_by_reference_[ref] = id;
    payout_created_ms_[id] = WallMs();
    ++books_.payouts;
    return JsonAnswer(200, p);
  }
  if (r.method == "GET" && r.path.rfind("/v1/payouts/", 0) == 0) {
    std::string id = Tail(r.path, "/v1/payouts/");
    auto it = payouts_.find(id);
    if (it == payouts_.end()) return Error(404, "BAD_REQUEST_ERROR", "no such payout");
    Json& p = it->second;
    // No timer runs; reading is what settles a payout. With settle_ms 500 and creation at 1000, a
    // read at 1400 still shows "queued" and one at 1500 settles it. The failure mode counts as it
    // stands at that read, and since the status then leaves "queued", the totals are booked once.
    if (Str(p, "status") == "queued" && WallMs() - payout_created_ms_[id] >= options_.settle_ms) {
      if (payout_failures_) {
        p["status"] = "failed";
        p["failure_reason"] = "beneficiary bank unavailable";
        ++books_.failed_payouts;
      } else {
        p["status"] = "processed";
        books_.paid_out_paise += Int(p, "amount").value_or(0);
        ++books_.processed;
      }
    }
    return JsonAnswer(200, p);
  }
  return Error(404, "BAD_REQUEST_ERROR", "no such endpoint");
}

}  // namespace kv::server::gateway
