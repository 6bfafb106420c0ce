// The payment gateway sandbox as its own process: a real HTTP server on loopback that the
// server functions use as their payment gateway (orders, checkout, signed notifications,
// payout contacts, fund accounts and payouts), keeping its own books.
//
//   gateway_sandbox --keys <key file> [--port N] [--notify <url>] [--settle-ms N]
//
// The key file is the JSON object of server/gateway/signature.h; the same file is the
// server functions' gateway_secret_file. Prints "listening <base url>" once ready and
// runs until SIGINT or SIGTERM; then prints its books.
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include "server/gateway/sandbox.h"

namespace {
volatile std::sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }
}  // namespace

int main(int argc, char** argv) {
  std::string keys_path, notify;
  long port = 0, settle_ms = 0;
  for (int i = 1; i < argc; ++i) {
    auto next = [&](const char* name) -> const char* {
      if (i + 1 >= argc) {
        std::cerr << "gateway_sandbox: " << name << " needs a value\n";
        std::exit(2);
      }
      return argv[++i];
    };
    auto number = [&](const char* name, long lo, long hi) {
      const char* v = next(name);
      char* end = nullptr;
      long x = std::strtol(v, &end, 10);
      if (!end || *end || x < lo || x > hi) {
        std::cerr << "gateway_sandbox: " << name << " takes a whole number in [" << lo << ", " << hi << "]\n";
        std::exit(2);
      }
      return x;
    };
    if (!std::strcmp(argv[i], "--keys")) {
      keys_path = next("--keys");
    } else if (!std::strcmp(argv[i], "--port")) {
      port = number("--port", 0, 65535);
    } else if (!std::strcmp(argv[i], "--notify")) {
      notify = next("--notify");
    } else if (!std::strcmp(argv[i], "--settle-ms")) {
      settle_ms = number("--settle-ms", 0, 3600000);
    } else {
      std::cerr << "usage: gateway_sandbox --keys <key file> [--port N] [--notify <url>] [--settle-ms N]\n";
      return 2;
    }
  }
  std::string why;
  auto keys = kv::server::gateway::GatewayKeys::FromFile(keys_path, &why);
  if (!keys) {
    std::cerr << "gateway_sandbox: " << why << "\n";
    return 2;
  }
  kv::server::gateway::GatewaySandbox::Options o;
  o.port = static_cast<uint16_t>(port);
  o.notify_url = notify;
  o.settle_ms = static_cast<int>(settle_ms);
  kv::server::gateway::GatewaySandbox sandbox(*keys, o);
  if (!sandbox.Start(&why)) {
    std::cerr << "gateway_sandbox: " << why << "\n";
    return 1;
  }
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  std::cout << "listening " << sandbox.BaseUrl() << std::endl;
  while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  sandbox.Stop();
  std::cout << "books " << sandbox.Books().ToJson().dump() << std::endl;
  return 0;
}
