#pragma once
// The server functions' HTTP front: a real HTTP server (loopback by default) with the
// functions the app calls by address. Every call carries the caller's sign-in token
// ("Authorization: Bearer <token>"), checked with the authentication service; the user
// id a body names must be the token's.
//
//   POST /ChatRoomInfo {parentId, userid, gameId, v}
//     -> 200 {id, gameId, minFee, maxFee, gap, pageSize, chatRef} for a known club and game
//     -> 401 without a valid token, 403 for another user's id, 400 for anything else;
//        error answers are {"error": reason}.
//
// Requests are answered on the server's I/O thread from fixed values (no database access).
#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/auth/auth_service.h"
#include "platform/http/server.h"

namespace kv::server {

class HttpFront {
 public:
  HttpFront(std::shared_ptr<auth::AuthService> auth, http::ServerOptions options = {});
  ~HttpFront();

  bool Start(std::string* error = nullptr);
  void Stop();
  // "http://127.0.0.1:<port>"
  std::string BaseUrl() const;

  // The answer to one request (also what the server's handler runs).
  http::Response Handle(const http::Request& request) const;
  // The room record of a club (parentId) and game, or null when there is none.
  static nlohmann::json ChatRoomInfo(const std::string& game_id, const std::string& parent_id);

 private:
  std::shared_ptr<auth::AuthService> auth_;
  std::unique_ptr<http::HttpServer> server_;
};

}  // namespace kv::server
