#pragma once
// The database server: serves one EmbeddedStore over WebSocket (Boost.Beast) with the
// protocol of docs/protocol.md. The store is the single writer; each client connection
// is one embedded connection of the store, so the access rules, triggers and commit
// order are the store's.
//
// Identity. The first frame of a connection is "hello". With a sign-in token the
// server checks it (TokenCheck) and binds the connection's uid, which is all the access
// rules see; a missing, forged or expired token leaves the connection signed out (uid
// ""). When a bound token expires the connection is ended with a "token_expired" frame.
// With the admin key (DbServerOptions::admin_key, read from a key file) the connection
// is an admin connection, which the rules never check; a wrong key ends the connection.
//
// Limits (each answers with a clear error and leaves the other connections served):
// frame size (larger frames end the connection with close code 1009), value size
// ("too_large"), open connections (one more is answered HTTP 503 and closed), bytes
// queued for sending to one connection (a client that stops reading is disconnected),
// writes per second per connection ("rate_limited"; admin connections are exempt).
//
// Durability. With a CommitLog every frame is held until the log is on disk up to the
// last commit made before the frame was produced: acknowledgements and events go out
// only after their commit's batch is durable.
//
// Threads: I/O threads of its own; callbacks of the store run on each connection's
// strand. Start/Stop from any one thread.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/db/embedded.h"
#include "platform/db/net/commit_log.h"

namespace kv::db::net {

struct DbServerOptions {
  std::string address = "127.0.0.1";
  uint16_t port = 0;                        // 0: any free port (see DbServer::port())
  int threads = 2;
  size_t max_frame_bytes = 1u << 20;
  size_t max_value_bytes = 512u << 10;      // JSON text of one written value (all values of an update)
  int max_connections = 20000;
  size_t max_send_queue_bytes = 8u << 20;   // queued for one connection before it is dropped
  double writes_per_second = 2000;          // per connection; 0 = no limit
  double write_burst = 4000;                // writes a quiet connection may send at once
  int hello_timeout_ms = 10000;             // a connection that sends no hello is closed
  std::string admin_key;                    // "" = no admin connections
};

// Reads the server's settings ("db_address", "db_port", "db_threads", "db_max_frame_bytes",
// "db_max_value_bytes", "db_max_connections", "db_max_send_queue_bytes",
// "db_writes_per_second", "db_write_burst", "db_admin_key_file"); absent keys keep the
// defaults, problems are listed in *warnings. The admin key is read from the key file.
DbServerOptions DbServerOptionsFromJson(const Json& settings, std::vector<std::string>* warnings);

// What a valid sign-in token says.
struct TokenIdentity {
  std::string uid;
  int64_t expires_ms = 0;
};
// The identity of a valid token (signature and expiry checked), or nullopt. The server
// knows nothing else of the auth service.
using TokenCheck = std::function<std::optional<TokenIdentity>(const std::string& token)>;

struct DbServerStats {
  uint64_t open = 0;            // connections open now
  uint64_t accepted = 0;
  uint64_t refused = 0;         // turned away at the connection cap
  uint64_t dropped_slow = 0;    // disconnected because their send queue was full
  uint64_t frames_in = 0;
  uint64_t frames_out = 0;
};

class DbServer {
 public:
  // log may be null (nothing kept on disk).
  DbServer(DbServerOptions options, std::shared_ptr<EmbeddedStore> store, TokenCheck check,
           std::shared_ptr<CommitLog> log = nullptr);
  ~DbServer();
  DbServer(const DbServer&) = delete;
  DbServer& operator=(const DbServer&) = delete;

  // Binds and starts the I/O threads; false with a message when the address cannot be bound.
  bool Start(std::string* error = nullptr);
  // Ends every connection and the I/O threads. Idempotent.
  void Stop();
  // A graceful stop: no new connections; each open one gets the frames it is owed, then a
  // close frame "going away" (1001). Waits up to `wait` for the clients' closing
  // handshakes, then Stop().
  void GoAway(std::chrono::milliseconds wait = std::chrono::milliseconds(2000));
  uint16_t port() const;
  DbServerStats Stats() const;
  // Lines for the process log (refusals, drops, token expiries), oldest first.
  std::vector<std::string> TakeLogLines();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace kv::db::net
