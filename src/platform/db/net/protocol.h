#pragma once
// The wire format of the networked database (docs/protocol.md is the reference): JSON
// text frames over one WebSocket per client connection. Shared by the server
// (db_server.h) and the client backend (net_client.h).
//
// Requests carry "id" (chosen by the client, echoed in the answer) and "op"; answers
// carry the same "id" and either "ok": true with the result members, or "error":
// {"code", "message"}. Listener events carry "ev" and the listen request's id as "l".
#include <cstdint>
#include <optional>
#include <string>

#include "platform/db/database.h"

namespace kv::db::net {

inline constexpr int kProtocolVersion = 1;

// Error codes on the wire and the client API's codes they map to.
const char* ErrorCodeText(Error::Code code);
Error::Code ErrorCodeFromText(const std::string& text);
// Codes of refusals that have no client-API code of their own (they map to kFault
// or kInvalidArgument on the client; the message says which limit).
inline constexpr const char* kTooLarge = "too_large";
inline constexpr const char* kRateLimited = "rate_limited";

// {"order": "key"|"child", "child": path, "equal": value, "last": n}; absent members
// are the defaults; a plain read has no "q" at all.
Json QueryToJson(const QuerySpec& qs);
// False (with a message) on a malformed query object.
bool QueryFromJson(const Json& j, QuerySpec& out, std::string* error);
bool QueryIsDefault(const QuerySpec& qs);

// An answer frame: {"id": id, "ok": true, ...members of result}.
std::string OkFrame(int64_t id, Json result = Json::object());
// {"id": id, "error": {"code", "message"}}; id < 0 leaves the id out (a frame with no id).
std::string ErrorFrame(int64_t id, const std::string& code, const std::string& message);

// Serialises a frame; text that is not UTF-8 is replaced, never thrown on.
std::string Dump(const Json& j);

// Milliseconds since 1970-01-01 UTC on the wall clock.
int64_t WallNowMs();

}  // namespace kv::db::net
