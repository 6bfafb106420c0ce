#pragma once
// Small helpers shared by the server units: strict integer reading, path joining,
// and the server log (every refusal and anomaly is logged with its reason).
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kv::server {

using Json = nlohmann::json;

// A whole number stored in JSON (WholeNumber of platform/json_number.h: an integer, or a
// float with an integral value, as the store may hand numbers back), within +-1e15, the
// bound of every amount the server functions handle. Anything else is nullopt.
std::optional<int64_t> AsInt(const Json& v);
// The integer member `key` of object v (nullopt when v is not an object or the member
// is missing or not a whole number).
std::optional<int64_t> IntMember(const Json& v, std::string_view key);
// The string member `key` of object v, or nullopt.
std::optional<std::string> StringMember(const Json& v, std::string_view key);
// v[key] when v is an object holding key, else a null json.
const Json& Member(const Json& v, std::string_view key);

// The user node as an object to edit: an absent node reads as an empty object; false
// (node left alone) when it is something else.
bool UserNodeObject(const Json& user, Json& node);
// The server-kept part `sv` of a user node, made an object when it is not one.
Json& ServerKept(Json& node);
// A balance member: absent reads 0; present but not a whole number >= 0 is nullopt.
std::optional<int64_t> BalanceMember(const Json& node, std::string_view key);
// A request record the server has not answered yet (an object without its status).
bool Unanswered(const Json& req);

// Joins path segments with '/', skipping empty ones.
std::string JoinPath(std::initializer_list<std::string> parts);

// True for a key the store accepts (no . # $ [ ] / or control characters, not empty).
bool SafeKey(const std::string& key);

// Thread-safe log of the server functions; lines also go to stderr when echo is on.
class ServerLog {
 public:
  void Line(const std::string& text);
  std::vector<std::string> Lines() const;
  // True when some line contains needle.
  bool Contains(const std::string& needle) const;
  void SetEcho(bool echo) { echo_ = echo; }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  bool echo_ = false;
};

}  // namespace kv::server
