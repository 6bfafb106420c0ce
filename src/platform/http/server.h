#pragma once
// A small HTTP/1.1 server on real sockets (Boost.Beast), used by the server functions'
// HTTP endpoints and by tests that need something to talk to. Keep-alive connections,
// TCP_NODELAY on every accepted socket, one or more I/O threads.
//
// Handlers run on an I/O thread of the server. An asynchronous handler receives a
// Responder that may be called later, from any thread, exactly once; calling it after
// the server has stopped does nothing. A handler that drops its Responder without calling
// it closes the connection.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kv::http {

struct Request {
  std::string method;   // "GET", "POST" ...
  std::string target;   // path and query as sent, e.g. "/v1/contacts?x=1"
  std::string path;     // target without the query
  std::string query;    // text after '?', "" when none
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  // Header value by case-insensitive name, "" when absent.
  std::string Header(const std::string& name) const;
};

struct Response {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
};

using Responder = std::function<void(Response)>;
using AsyncHandler = std::function<void(const Request&, Responder)>;
using Handler = std::function<Response(const Request&)>;

// Wraps a handler that answers at once.
AsyncHandler Synchronous(Handler handler);

struct ServerOptions {
  std::string address = "127.0.0.1";
  uint16_t port = 0;           // 0: any free port (see HttpServer::port())
  int threads = 1;
  size_t max_body_bytes = 1 << 20;
  int idle_timeout_ms = 30000;  // a keep-alive connection with no request is closed after this
  // Open connections at most; one more is answered 503 and closed. When the process runs
  // out of descriptors, accepting pauses (backing off up to a second) instead of spinning.
  int max_connections = 1024;
};

class HttpServer {
 public:
  HttpServer(ServerOptions options, AsyncHandler handler);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and starts the I/O threads. False (with a message) when the address cannot be bound.
  bool Start(std::string* error = nullptr);
  // Closes the listener and every connection; waits for the I/O threads. Idempotent.
  void Stop();

  bool Running() const;
  uint16_t port() const;
  // "http://<address>:<port>"
  std::string BaseUrl() const;
  uint64_t RequestsServed() const;
  // Connections turned away at the cap, and accept failures (descriptors exhausted ...).
  uint64_t ConnectionsRefused() const;
  uint64_t AcceptFailures() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace kv::http
