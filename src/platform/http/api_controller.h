#pragma once
// APIController: the app's small HTTP client (JSON POST to the server functions) and the
// connectivity probe. A controller: the wallet attaches one to its own node each time it
// sets up the user and keeps the latest; other screens reach it through the wallet.
//
//   auto step = api.PostAPI(onOk, onFail, url, params, useGatewayAuth);
//   RunRoutine(step);            // on the caller's own controller
//
// The request is sent on real sockets at once; the routine checks once per frame whether
// it has finished and then, on the main thread, logs the answer and calls onOk with the
// body, whatever the HTTP status or network outcome (onFail is never called). A routine
// that ends early (its screen closed) drops the answer without a callback.
//
// Gateway calls (useGatewayAuth): the phone never holds the payment gateway's key secret.
// Those requests go to the server functions, which hold the secret and forward them to the
// gateway; they carry "Authorization: Bearer <sign-in token>" from the App's UserSession.
// Only the gateway's public key id is read, from conf/p_c/r_k, for the checkout.
//
// The probe: setting shouldCheckInternetAccess asks the frame callback to start one probe
// (a GET of setting "probe_url", 4-second time-out) unless one it started is running;
// CheckInternetAccess starts a probe of its own regardless of the flags.
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "platform/engine/engine.h"

namespace kv::http {

class HttpClient;

class APIController : public Controller {
 public:
  static constexpr double kProbeTimeoutSeconds = 4.0;

  struct PreparedRequest {
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
  };

  bool isInternetAccessible = true;
  std::string rzp_API_KEY;  // the gateway's public key id, from conf/p_c/r_k
  bool networkTestOngoing = false;
  bool shouldCheckInternetAccess = false;

  void OnCreated() override;
  void OnFrame() override;

  // parameters: a JSON object (null counts as empty and is sent as "{}").
  PreparedRequest CreatePOSTRequest(const std::string& url, const nlohmann::json& parameters, bool useGatewayAuth);
  RoutineStep PostAPI(std::function<void(const std::string&)> success, std::function<void(const std::string&)> failure,
                      const std::string& url, const nlohmann::json& parameters, bool useGatewayAuth);
  void CheckInternetAccess(std::function<void(bool)> completion = {});
  void PingActiveSever(std::function<void(bool)> completion);

  // True once the conf/p_c/r_k read has finished (whatever its outcome).
  bool credentialsLoaded() const { return credentials_loaded_; }
  int probesStarted() const { return probes_started_; }

 private:
  HttpClient& Client();

  bool credentials_loaded_ = false;
  int probes_started_ = 0;
};

// The App's HTTP client (one I/O thread), created on first use.
HttpClient& AppHttpClient(App& app);

}  // namespace kv::http
