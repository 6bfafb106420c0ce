/*
 * Reads loosely typed store data without throwing on a wrong type, and keeps the server log.
 * Member is the base of the readers: it turns a missing member or a non-object into a null json,
 * which IntMember, StringMember and BalanceMember then judge by type and range.
 */
#include "server/util.h"

#include <iostream>

#include "platform/json_number.h"
#include "platform/schema.h"

namespace kv::server {

bool UserNodeObject(const Json& user, Json& node) {
  if (user.is_null()) {
    node = Json::object();
    return true;
  }
  if (!user.is_object()) return false;
  node = user;
  return true;
}

// Expects an object or null node, as UserNodeObject leaves it. The result refers into node, so
// edits through it change node itself.
Json& ServerKept(Json& node) {
  Json& s = node[std::string(schema::user::kServerKept)];
  if (!s.is_object()) s = Json::object();
  return s;
}

std::optional<int64_t> BalanceMember(const Json& node, std::string_view key) {
  const Json& v = Member(node, key);
  if (v.is_null()) return 0;
  auto x = AsInt(v);
  if (!x || *x < 0) return std::nullopt;
  return x;
}

bool Unanswered(const Json& req) { return req.is_object() && !req.contains(schema::req::kStatus); }

std::optional<int64_t> AsInt(const Json& v) {
  // The bound is inclusive and far below the int64_t maximum of about 9.2e18, so adding two
  // accepted values cannot overflow.
  constexpr int64_t kLimit = 1000000000000000LL;
  auto x = WholeNumber(v);
  if (!x || *x > kLimit || *x < -kLimit) return std::nullopt;
  return x;
}

const Json& Member(const Json& v, std::string_view key) {
  // Being static, the null value outlives the call and can be returned by reference. A found
  // member is a reference into v and is valid only as long as v is.
  static const Json kNull;  // immutable sentinel
  if (!v.is_object()) return kNull;
  auto it = v.find(key);
  return it == v.end() ? kNull : *it;
}

std::optional<int64_t> IntMember(const Json& v, std::string_view key) { return AsInt(Member(v, key)); }

std::optional<std::string> StringMember(const Json& v, std::string_view key) {
  const Json& m = Member(v, key);
  if (!m.is_string()) return std::nullopt;
  return m.get<std::string>();
}

std::string JoinPath(std::initializer_list<std::string> parts) {
  std::string out;
  for (const auto& p : parts) {
    // Skipping empty parts avoids double or leading slashes: "a", "", "b" gives "a/b".
    if (p.empty()) continue;
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

bool SafeKey(const std::string& key) {
  if (key.empty() || key.size() > 768) return false;
  // Read as unsigned, the bytes of non-ASCII UTF-8 text are 0x80 and above and pass; as signed
  // values they would be negative and fail the control character test.
  for (unsigned char c : key) {
    if (c < 0x20 || c == 0x7f || c == '.' || c == '#' || c == '$' || c == '[' || c == ']' || c == '/') return false;
  }
  return true;
}

void ServerLog::Line(const std::string& text) {
  // The lock also covers the echo, so lines from several threads do not mix on stderr.
  std::lock_guard<std::mutex> lock(mu_);
  lines_.push_back(text);
  if (echo_) std::cerr << "server: " << text << "\n";
}

std::vector<std::string> ServerLog::Lines() const {
  std::lock_guard<std::mutex> lock(mu_);
  // Returns a copy, which the caller can go through without the lock while new lines are added.
  return lines_;
}

bool ServerLog::Contains(const std::string& needle) const {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& l : lines_)
    if (l.find(needle) != std::string::npos) return true;
  return false;
}

}  // namespace kv::server
