/*
 * Sends JSON POST requests and connectivity probes through the App's shared HTTP client and brings
 * the answers back to the main thread. Each exchange has a shared Pending record: the client's I/O
 * thread fills it and sets its done flag, and a frame-driven routine waits for that flag before
 * taking the result. OnCreated separately reads the gateway key id and stores it where the native
 * checkout looks for it. OnFrame turns the probe flags into at most one frame-started probe at a
 * time.
 */
#include "platform/http/api_controller.h"

#include <atomic>
#include <mutex>

#include "platform/app.h"
#include "platform/assert.h"
#include "platform/db/database.h"
#include "platform/host/native_plugin_manager.h"
#include "platform/http/client.h"
#include "platform/http/session.h"

namespace kv::http {

namespace {

// What an exchange in flight hands from the client's I/O thread to the routine.
struct Pending {
  std::atomic<bool> done{false};
  std::mutex mu;
  ClientResult result;
};

// The record is owned by both the callback and the waiting routine, so a routine that ends early
// leaves the I/O thread a valid place to write.
std::shared_ptr<Pending> Send(HttpClient& client, ClientRequest req) {
  auto p = std::make_shared<Pending>();
  client.Send(std::move(req), [p](ClientResult r) {
    {
      std::lock_guard<std::mutex> lock(p->mu);
      p->result = std::move(r);
    }
    // Set only after the result is stored, so a routine that sees done as true finds a complete
    // result.
    p->done.store(true);
  });
  return p;
}

// Moves the result out, so it can be taken once per exchange, and only after done is true.
ClientResult Take(Pending& p) {
  std::lock_guard<std::mutex> lock(p.mu);
  return std::move(p.result);
}

}  // namespace

HttpClient& AppHttpClient(App& app) {
  if (auto* c = app.Find<HttpClient>()) return *c;
  auto c = std::make_shared<HttpClient>();
  app.Provide<HttpClient>(c);
  return *c;
}

HttpClient& APIController::Client() { return AppHttpClient(app()); }

void APIController::OnCreated() {
  Log("API controller loaded");
  auto* database = app().Find<db::Database>();
  if (!database) {
    Log("API controller: no database connection, gateway key id left empty");
    // Counts as loaded even without a database, so that code waiting on credentialsLoaded() is not
    // held up for good.
    credentials_loaded_ = true;
    return;
  }
  // Only the key id: the rest of conf/p_c is not readable by the app.
  database->Ref("conf/p_c/r_k").GetValue([life = life(), this](const db::Error& err, const db::DataSnapshot& snap) {
    // Worker thread: hand the value to the main thread.
    if (!life.alive()) return;
    const bool ok = err.ok();
    life.Post([this, ok, value = ok ? snap.Value() : db::Json()] {
      // Set before the checks below, because a failed read or a value that is not text also ends
      // the loading; the key id then stays as it was.
      credentials_loaded_ = true;
      if (!ok || !value.is_string()) return;
      rzp_API_KEY = value.get<std::string>();
      app().State<host::CheckoutKeys>().key_id = rzp_API_KEY;
    });
  });
}

void APIController::OnFrame() {
  if (shouldCheckInternetAccess && !networkTestOngoing) {
    // The request flag stays up until the probe ends, so this one has to be set first to keep the
    // next frame from starting a second probe.
    networkTestOngoing = true;
    Log("enter update");
    PingActiveSever(nullptr);
  }
}

APIController::PreparedRequest APIController::CreatePOSTRequest(const std::string& url,
                                                                const nlohmann::json& parameters,
                                                                bool useGatewayAuth) {
  PreparedRequest req;
  req.url = url;
  if (useGatewayAuth) {
    // Relayed through the server functions, which hold the gateway's secret.
    auto* session = app().Find<UserSession>();
    std::string token = session && session->SignedIn() ? session->IdToken() : std::string();
    // Without a signed-in session or a token the request still goes out, just without the
    // Authorization header.
    if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + token);
  }
  req.headers.emplace_back("Content-Type", "application/json");
  // A null value would otherwise be dumped as the text "null", which is not an object.
  req.body = parameters.is_null() ? std::string("{}") : parameters.dump();
  // Only the URL and body are logged, not the headers, so the bearer token stays out of this log
  // entry.
  host::NativePluginManager::Instance(app()).LogNative("\n" + url + "\n----------- Request ------------" + req.body);
  return req;
}

RoutineStep APIController::PostAPI(std::function<void(const std::string&)> success,
                                   std::function<void(const std::string&)> failure, const std::string& url,
                                   const nlohmann::json& parameters, bool useGatewayAuth) {
  (void)failure;  // network and HTTP failures reach the success callback with whatever body arrived
  // Our callers build the parameters; a non-map is a caller's fault (Release sends it as given).
  KV_ASSERT(parameters.is_null() || parameters.is_object(), "PostAPI parameters are a map");
  // The body and token are fixed at the time of the call, but nothing is sent until the routine
  // takes its first step. The returned step captures the App and client rather than this
  // controller.
  PreparedRequest prepared = CreatePOSTRequest(url, parameters, useGatewayAuth);
  App* a = &app();
  HttpClient* client = &Client();
  std::shared_ptr<Pending> pending;
  return [a, client, prepared, pending, success]() mutable -> Wait {
    // The first step sends and waits; the second, with pending set, collects the answer.
    if (!pending) {
      ClientRequest req;
      req.method = "POST";
      req.url = prepared.url;
      req.headers = prepared.headers;
      req.body = prepared.body;
      pending = Send(*client, std::move(req));
      auto p = pending;
      return WaitFor([p] { return p->done.load(); });
    }
    ClientResult r = Take(*pending);
    pending.reset();
    if (!r.completed) a->engine().Log("PostAPI " + prepared.url + ": " + r.error);
    a->engine().Log(r.body);
    host::NativePluginManager::Instance(*a).LogNative("\n" + prepared.url + "\n----------- Response------------" + r.body);
    if (success) success(r.body);
    return RoutineDone();
  };
}

void APIController::CheckInternetAccess(std::function<void(bool)> completion) {
  PingActiveSever(completion ? std::move(completion) : [](bool) {});
}

void APIController::PingActiveSever(std::function<void(bool)> completion) {
  Log("check net");
  ++probes_started_;
  ClientRequest req;
  req.method = "GET";
  req.url = app().settings().GetString("probe_url");
  req.timeout = std::chrono::milliseconds(static_cast<int64_t>(kProbeTimeoutSeconds * 1000));
  // Unlike PostAPI, this sends before the routine's first step.
  auto pending = Send(Client(), std::move(req));
  RunRoutine([this, pending, completion, started = false]() mutable -> Wait {
    if (!started) {
      started = true;
      auto p = pending;
      return WaitFor([p] { return p->done.load(); });
    }
    ClientResult r = Take(*pending);
    // A 204 or 302 answer counts as reachable; a 404, a 500, a time-out or a network error does
    // not.
    bool reachable = r.completed && r.status < 400;
    networkTestOngoing = false;
    shouldCheckInternetAccess = false;
    // While the callback runs, isInternetAccessible still holds the earlier value; the new outcome
    // is its argument.
    if (completion) completion(reachable);
    isInternetAccessible = reachable;
    Log(reachable ? "active net" : "no net");
    return RoutineDone();
  });
}

}  // namespace kv::http
