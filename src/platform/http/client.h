#pragma once
// Asynchronous HTTP/1.1 client on real sockets (Boost.Beast) with its own I/O thread.
// Plain http:// only. TCP_NODELAY is set on every connection. Results are delivered on
// the client's I/O thread; the app's helper (APIController) hands them to the main thread.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kv::http {

struct Url {
  std::string scheme;  // "http"
  std::string host;
  std::string port;    // "80" when not given
  std::string target;  // path and query, "/" when empty
};
// Parses "scheme://host[:port][/path][?query]". False with a message when malformed.
bool ParseUrl(const std::string& text, Url& out, std::string* error = nullptr);

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds timeout{30000};  // whole exchange: resolve, connect, send, receive
};

struct ClientResult {
  bool completed = false;  // a response was received (any status)
  int status = 0;          // HTTP status when completed
  std::string body;        // response body (as much as was received)
  std::string error;       // network error text when not completed
  bool timed_out = false;
};

class HttpClient {
 public:
  HttpClient();
  // Cancels what is in flight; their callbacks are dropped, not called.
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Thread-safe. done runs once on the client's I/O thread.
  void Send(ClientRequest request, std::function<void(ClientResult)> done);
  // Requests sent and not yet finished.
  int InFlight() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace kv::http
