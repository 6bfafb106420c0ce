#pragma once
// The operator's dashboard, answered by the HTTP front of the server process:
//
//   GET  /dashboard          the page (plain HTML, our own script drawing on <canvas>)
//   GET  /dashboard/data     the latest snapshot as JSON (DashboardSnapshot below)
//   POST /dashboard/session  opens a browser session: 204 with an HttpOnly cookie
//
// Every answer needs the operator key, as "Authorization: Bearer <key>", or the cookie
// of a session opened with it. Without either, /dashboard answers 401 with a key form
// (no figures) whose script sends the key typed in, or the one given in the address's
// fragment (#key=..., never sent to the server nor kept in its logs), to /dashboard/session
// and loads the page again. Keys are compared in constant time; the key comes from a file
// (KeyFromFile); with no key every answer is 401.
//
// Threads: Handle runs on the HTTP server's I/O threads; Publish on the thread that owns
// the server functions (the process's main loop), which builds the snapshot there.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/http/server.h"

namespace kv::db {
class EmbeddedStore;
}

namespace kv::server {

class ServerFunctions;

class Dashboard {
 public:
  static constexpr size_t kMinKeyLength = 16;
  static constexpr int64_t kSessionMs = 12 * 3600 * 1000;
  static constexpr size_t kSessionsKept = 32;
  static constexpr int64_t kWatchMs = 30 * 1000;

  // key: the operator key ("" refuses everyone). now_ms: the clock of session expiry
  // (default: the steady clock).
  explicit Dashboard(std::string key, std::function<int64_t()> now_ms = {});

  // The key held in a file (surrounding white space dropped); nullopt with *error when
  // the file cannot be read or the key is shorter than kMinKeyLength.
  static std::optional<std::string> KeyFromFile(const std::string& path, std::string* error);

  // The answer to a request below /dashboard; nullopt for any other path.
  std::optional<http::Response> Handle(const http::Request& request);

  // The snapshot /dashboard/data answers from now on.
  void Publish(nlohmann::json snapshot);
  // True while someone with the key is looking: the page or the data was answered to
  // the key within kWatchMs. The snapshot reads the whole tree, so an owner builds it only
  // then (the first answer after a pause may be the last snapshot published, or "{}").
  bool Watched();

  // The page and the key form as served (for tests of their content).
  static const std::string& PageHtml();
  static const std::string& KeyFormHtml();

 private:
  bool KeyMatches(const std::string& presented) const;
  bool SessionValid(const http::Request& request);
  http::Response OpenSession();

  std::string key_digest_;  // SHA-256 of the key; "" when there is none
  std::function<int64_t()> now_ms_;
  std::mutex mu_;
  std::string snapshot_ = "{}";
  int64_t watched_at_ = -1;  // the last answer of the page or the data to the key
  std::map<std::string, int64_t> sessions_;  // SHA-256 of a session token -> expiry
};

// What the dashboard shows, read on the server functions' thread: rooms waiting and in
// play, money requests and their answer times, refusals, matches finished (from the
// instance's metrics), the ledger of record's totals and the reconciliation.
nlohmann::json DashboardSnapshot(const ServerFunctions& server, const kv::db::EmbeddedStore& store, int64_t now_ms);

}  // namespace kv::server
