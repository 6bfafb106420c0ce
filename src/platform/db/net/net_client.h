#pragma once
// The networked client: a Backend that speaks the protocol of docs/protocol.md to a
// database server (db_server.h), so that a Database over the network behaves as one of
// the embedded store. Create it with ConnectNetwork.
//
// Identity comes from the sign-in token given in the options (or SetToken before a
// reconnect), never from the client: SetAuthUid does nothing here, and AuthUid() is the
// uid the server bound ("" when signed out).
//
// Connection. The client connects at once and again after every drop, waiting between
// attempts from backoff_min_ms, doubling up to backoff_max_ms (with jitter), reset by a
// successful sign-in. While it is not connected every operation waits in order; on
// reconnect its listeners are attached again first, then the waiting operations are
// sent in submission order. A write that was sent but not answered when the connection
// dropped is sent again (it may then be applied twice; values are set, not added, so
// only a concurrent writer of the same location can tell). .info/connected reports
// every change of the signed-in state.
//
// Listeners keep what they last reported: after a reconnect the server's fresh state is
// compared with it, and only the differences are reported (no second child-added for a
// child already reported, a child-removed for one that went meanwhile; a value listener
// hears the value again only when it differs).
//
// Transactions keep their handler here: the handler runs (on a worker task) on the value
// read, the client sends the result with the value it saw, and the server commits it only
// if the stored value is still that one; otherwise it answers with the current value and
// the handler runs again on it, at most kMaxTransactionRuns runs.
//
// Threading contract of database.h: listener callbacks through dispatch.post_main in
// arrival (commit) order; completions through dispatch.post_worker. Faults (database.h)
// are applied here: offline is a real disconnect until set back online; latency holds
// each operation and each event for latency_ms on the dispatch's clock.
//
// Push keys: the clients sharing one NetIo share one key generator, so their keys sort
// in creation order; the time part is the server's clock as the client estimates it.
#include <cstdint>
#include <memory>
#include <string>

#include "platform/db/backend.h"

namespace kv::db::net {

// I/O threads shared by many client connections, and their push-key generator. The
// threads end once this and every connection made with it are gone (a connection may
// be the last to go, on one of these threads: the threads are then joined elsewhere).
class NetIo {
 public:
  explicit NetIo(int threads = 1);
  NetIo(const NetIo&) = delete;
  NetIo& operator=(const NetIo&) = delete;
  struct Impl;
  const std::shared_ptr<Impl>& impl() const { return impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

struct NetClientOptions {
  std::string host = "127.0.0.1";
  uint16_t port = 8490;
  std::string token;           // sign-in token; "" = signed out
  std::string admin_key;       // set: an admin connection (server functions, tools)
  std::shared_ptr<NetIo> io;   // null: a NetIo of this connection's own
  int backoff_min_ms = 50;
  int backoff_max_ms = 5000;
  size_t max_frame_bytes = 64u << 20;
};

class NetClient;

// A Database whose backend is a NetClient connecting to options.host:options.port.
Database ConnectNetwork(NetClientOptions options, Dispatch dispatch);
// The NetClient behind a Database made by ConnectNetwork, or null.
std::shared_ptr<NetClient> NetClientOf(const Database& db);

class NetClient : public Backend, public std::enable_shared_from_this<NetClient> {
 public:
  NetClient(NetClientOptions options, Dispatch dispatch);
  ~NetClient() override;

  TaskHandle Get(const std::string& path, const QuerySpec& qs, ReadCompletion done) override;
  TaskHandle Set(const std::string& path, const Json& value, Completion done) override;
  TaskHandle Update(const std::string& path, const Json& path_to_value, Completion done) override;
  TaskHandle Transaction(const std::string& path, TransactionHandler handler, TransactionCompletion done) override;
  TaskHandle Fail(const Error& error, Completion done) override;
  ListenerHandle Listen(const std::string& path, const QuerySpec& qs, EventType type, ValueListener on_value,
                        ChildListener on_child) override;
  void Unlisten(ListenerHandle handle) override;
  void KeepSynced(const std::string&, const QuerySpec&, bool) override {}  // listeners are always live
  std::string NewPushKey() override;
  void SetAuthUid(const std::string&) override {}  // identity comes from the token
  std::string AuthUid() const override;
  void SetFaults(const Faults& faults) override;
  Faults GetFaults() const override;
  void Close() override;

  // The token for the sign-in. A token other than the one in use ends the connection,
  // which comes back at once signed in with it (listeners re-attached, writes kept).
  void SetToken(const std::string& token);
  void SetAuthToken(const std::string& token) override { SetToken(token); }
  // Signed in to the server now.
  bool Connected() const;
  // Nothing sent is waiting for its answer and nothing due waits to be sent; true also
  // while deliberately offline or closed. False while (re)connecting.
  bool Idle() const;
  // Completes once the server has answered a ping sent after everything sent so far
  // (every answer and event the server produced before it has then been posted). The
  // answer's server time renews the .info/serverTimeOffset estimate.
  TaskHandle Sync();
  // The last "closing" reason the server gave ("" when none).
  std::string LastServerError() const;

  struct State;

 private:
  friend Database ConnectNetwork(NetClientOptions, Dispatch);
  void Start();
  std::shared_ptr<State> st_;
};

}  // namespace kv::db::net
