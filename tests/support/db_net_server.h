#pragma once
// The networked database as a DbTestServer (for the conformance suite and the network
// tests): a real server process (db_net_process.h) and networked clients whose events
// and completions run on a DbLoop. Pump() waits for the network: until every client has
// its answers and a ping round trip shows the server has nothing more on its way.
#include <atomic>
#include <memory>
#include <vector>

#include "platform/db/net/net_client.h"
#include "support/db_loop.h"
#include "support/db_net_process.h"
#include "support/db_test_server.h"

namespace kv::testing {

class NetTestServer : public DbTestServer {
 public:
  explicit NetTestServer(DbProcessOptions options = {});
  ~NetTestServer() override;

  // A signed-out client (the suite sets no rules).
  db::Database NewClient(int* index = nullptr) override;
  db::Database NewAdmin() override;
  void Pump() override;
  void Advance(int64_t ms) override;
  int64_t ServerNowMs() override;
  int RunningMain() override { return loop_.RunningMain(); }
  bool InWorker() override { return loop_.InWorker(); }

  // A client signed in with token ("" = signed out), or an admin client (admin_key set).
  // Waits until it is signed in, unless wait is false.
  db::Database Connect(const std::string& token, const std::string& admin_key = "", int* index = nullptr,
                       bool wait = true);
  // Pumps until pred() holds or timeout_ms of wall time passed; returns pred().
  bool PumpUntil(const std::function<bool()>& pred, int timeout_ms = 10000);

  DbServerProcess& process() { return *process_; }
  DbLoop& loop() { return loop_; }

 private:
  Dispatch Wrap(Dispatch d);
  std::vector<std::shared_ptr<db::net::NetClient>> Live();

  DbLoop loop_;
  std::unique_ptr<DbServerProcess> process_;
  std::shared_ptr<db::net::NetIo> io_ = std::make_shared<db::net::NetIo>(1);
  std::vector<std::weak_ptr<db::net::NetClient>> clients_;
  std::shared_ptr<std::atomic<uint64_t>> posted_ = std::make_shared<std::atomic<uint64_t>>(0);
};

// One I/O thread on the server: frames sent one after the other on two connections of
// this process are taken in that order (the suite counts on a write another client made
// before a transaction's result to be there first).
inline DbServerFactory NetworkFactory() {
  return DbServerFactory{[] {
    DbProcessOptions o;
    o.settings = {{"db_threads", 1}};
    return std::make_unique<NetTestServer>(o);
  }};
}

}  // namespace kv::testing
