/*
 * Answers the app's HTTP calls: a request passes checks on its method, sign-in token, JSON body
 * and path in turn, and the first one that fails decides the error. The server hands requests to
 * Handle, which takes the room record from a fixed table and changes no member. Start and Stop
 * control the server that the constructor builds.
 */
#include "server/http_front.h"

#include "platform/schema.h"

namespace kv::server {

namespace {
using Json = nlohmann::json;

http::Response Error(int status, const std::string& why) {
  http::Response r;
  r.status = status;
  r.body = Json{{"error", why}}.dump();
  return r;
}

// A text member, or a whole number given as one (the app sends ids as texts).
std::string TextOf(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return "";
  if (it->is_string()) return it->get<std::string>();
  // 1 and "1" both give "1"; a fraction such as 1.5 counts as missing.
  if (it->is_number_integer()) return std::to_string(it->get<int64_t>());
  return "";
}
}  // namespace

HttpFront::HttpFront(std::shared_ptr<auth::AuthService> auth, http::ServerOptions options) : auth_(std::move(auth)) {
  // The handler captures this, so the front must outlive the server's calls into it.
  server_ = std::make_unique<http::HttpServer>(
      options, http::Synchronous([this](const http::Request& r) { return Handle(r); }));
}

HttpFront::~HttpFront() { Stop(); }

bool HttpFront::Start(std::string* error) { return server_->Start(error); }
void HttpFront::Stop() {
  if (server_) server_->Stop();
}
std::string HttpFront::BaseUrl() const { return server_->BaseUrl(); }

Json HttpFront::ChatRoomInfo(const std::string& game_id, const std::string& parent_id) {
  struct Club {
    const char* parent;
    int min, max, gap;
  };
  static const Club kClubs[] = {{"10", 10, 50, 10}, {"100", 50, 500, 50}, {"1000", 500, 5000, 500}};
  if (game_id != "0" && game_id != "1") return nullptr;
  for (const auto& c : kClubs) {
    // Ids are compared as exact texts, so "010" finds no club.
    if (parent_id != c.parent) continue;
    std::string id = kv::schema::ChatRoomId(game_id, parent_id);
    return {{"id", id},          {"gameId", game_id}, {"minFee", c.min},
            {"maxFee", c.max},   {"gap", c.gap},      {"pageSize", 30},
            {"chatRef", kv::schema::ChatMessagesPath(id)}};
  }
  return nullptr;
}

http::Response HttpFront::Handle(const http::Request& request) const {
  if (request.method != "POST") return Error(400, "POST only");
  std::string auth = request.Header("authorization");
  const std::string bearer = "Bearer ";
  if (auth.rfind(bearer, 0) != 0) return Error(401, "sign-in token missing");
  // Without an authentication service no token passes, and the answer is 401.
  auto uid = auth_ ? auth_->VerifyToken(auth.substr(bearer.size())) : std::nullopt;
  if (!uid) return Error(401, "sign-in token not valid");
  // With exceptions off, malformed JSON gives a discarded value, which is not an object and so
  // ends in 400.
  Json body = Json::parse(request.body, nullptr, false);
  if (!body.is_object()) return Error(400, "the body is a JSON object");
  if (request.path == "/ChatRoomInfo") {
    // A missing userid is compared as an empty text.
    if (TextOf(body, "userid") != *uid) return Error(403, "userid is not the caller's");
    Json info = ChatRoomInfo(TextOf(body, "gameId"), TextOf(body, "parentId"));
    if (info.is_null()) return Error(400, "no chat room for that game and club");
    http::Response r;
    r.body = info.dump();
    return r;
  }
  return Error(400, "unknown function");
}

}  // namespace kv::server
