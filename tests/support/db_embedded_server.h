#pragma once
// The embedded store on a DbLoop, as a DbTestServer (for the conformance suite and
// for tests that want a store with deterministic queues without a World).
#include <memory>

#include "platform/db/embedded.h"
#include "support/db_test_server.h"
#include "support/db_loop.h"

namespace kv::testing {

class EmbeddedTestServer : public DbTestServer {
 public:
  EmbeddedTestServer();
  db::Database NewClient(int* index = nullptr) override;
  db::Database NewAdmin() override;
  void Pump() override { loop_.Pump(); }
  void Advance(int64_t ms) override { loop_.Advance(ms); }
  int64_t ServerNowMs() override { return loop_.NowMs(); }
  int RunningMain() override { return loop_.RunningMain(); }
  bool InWorker() override { return loop_.InWorker(); }

  db::EmbeddedStore& store() { return *store_; }
  DbLoop& loop() { return loop_; }
  // A dispatch on a new main queue of the loop (for triggers).
  Dispatch NewDispatch(int* index = nullptr) { return loop_.NewDispatch(index); }

 private:
  DbLoop loop_;
  std::shared_ptr<db::EmbeddedStore> store_;
};

DbServerFactory EmbeddedFactory();

}  // namespace kv::testing
