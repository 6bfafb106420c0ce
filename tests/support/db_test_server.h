#pragma once
// What a database backend offers to backend-independent tests (the conformance suite):
// a fresh server, client and admin connections, and control over time and queues.
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>

#include "platform/db/database.h"

namespace kv::testing {

class DbTestServer {
 public:
  virtual ~DbTestServer() = default;
  // A new client connection; its events run on main queue `index` (0, 1, ...).
  virtual db::Database NewClient(int* index = nullptr) = 0;
  virtual db::Database NewAdmin() = 0;
  // Runs what is due now: events, completions, pending operations.
  virtual void Pump() = 0;
  // Moves the clocks on by ms (pumping along the way).
  virtual void Advance(int64_t ms) = 0;
  // The server clock in ms since the epoch.
  virtual int64_t ServerNowMs() = 0;
  // Index of the client whose main queue is running now, -1 when none.
  virtual int RunningMain() = 0;
  // True while a worker task runs.
  virtual bool InWorker() = 0;
};

struct DbServerFactory {
  std::function<std::unique_ptr<DbTestServer>()> make;
};
std::ostream& operator<<(std::ostream& os, const DbServerFactory&);

}  // namespace kv::testing
