#pragma once
// The demo's money from outside: the payment gateway sandbox on loopback, a deposit that
// a phone pays through the sandbox's checkout, and a withdrawal of a winner's winnings
// to a payout account registered through the server's relay, paid out by the sandbox.
// The sandbox's books are then compared with the ledger.
//
//   DemoGateway gateway;                               // before the server functions
//   server::ServerFunctions server(gateway.Options());
//   ... server.Start(); gateway.Connect(server);
//   RunDemoPayments(world, server, gateway, apps, out, problems);
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "platform/world.h"
#include "server/gateway/sandbox.h"
#include "server/server_functions.h"

namespace kv::sim {

class DemoGateway {
 public:
  DemoGateway();
  ~DemoGateway();
  // Server options naming the sandbox and the key file; tokens checked by verify.
  server::ServerOptions Options(std::function<std::optional<std::string>(const std::string&)> verify);
  // The sandbox notifies the server's payment endpoint.
  void Connect(server::ServerFunctions& server);
  server::gateway::GatewaySandbox& sandbox() { return *sandbox_; }

 private:
  std::string dir_, key_file_;
  std::unique_ptr<server::gateway::GatewaySandbox> sandbox_;
};

// phones: the signed-in phones; the first deposits, the richest winner withdraws.
// Problems found go to problems.
void RunDemoPayments(World& world, server::ServerFunctions& server, DemoGateway& gateway,
                     const std::vector<App*>& phones, std::ostream& out, std::vector<std::string>& problems);

}  // namespace kv::sim
