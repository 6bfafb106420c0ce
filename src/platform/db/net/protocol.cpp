/*
 * Translates between the client API's types and the JSON frames on the wire, in both directions.
 * Error codes go through one table; a query is written by one function and read back, member by
 * member, by a counterpart that refuses names it does not know, so a new member has to be added to
 * both. Nothing here keeps state.
 */
#include "platform/db/net/protocol.h"

#include <chrono>

namespace kv::db::net {

namespace {

struct CodeName {
  Error::Code code;
  const char* text;
};
constexpr CodeName kCodes[] = {
    {Error::kInvalidArgument, "invalid_argument"}, {Error::kPermissionDenied, "permission_denied"},
    {Error::kDisconnected, "disconnected"},         {Error::kTooManyRetries, "too_many_retries"},
    {Error::kAborted, "aborted"},                   {Error::kFault, "fault"},
};

}  // namespace

const char* ErrorCodeText(Error::Code code) {
  for (const auto& c : kCodes) {
    if (c.code == code) return c.text;
  }
  return "fault";
}

Error::Code ErrorCodeFromText(const std::string& text) {
  for (const auto& c : kCodes) {
    if (text == c.text) return c.code;
  }
  // Handled apart from the table because the mapping is one-way: kInvalidArgument is still written
  // as "invalid_argument".
  if (text == kTooLarge) return Error::kInvalidArgument;
  return Error::kFault;  // rate_limited, busy, and codes of later servers
}

bool QueryIsDefault(const QuerySpec& qs) {
  return qs.order == QuerySpec::Order::kDefault && !qs.equal_to && qs.limit_to_last == 0;
}

Json QueryToJson(const QuerySpec& qs) {
  Json q = Json::object();
  if (qs.order == QuerySpec::Order::kByKey) q["order"] = "key";
  if (qs.order == QuerySpec::Order::kByChild) {
    q["order"] = "child";
    q["child"] = qs.order_child;
  }
  if (qs.equal_to) q["equal"] = *qs.equal_to;
  // A negative limit is sent too, and QueryFromJson accepts it; its sign is judged by a later
  // check such as CheckQuery.
  if (qs.limit_to_last != 0) q["last"] = qs.limit_to_last;
  return q;
}

bool QueryFromJson(const Json& j, QuerySpec& out, std::string* error) {
  // Absent members keep these defaults. After a failure out may hold the members read so far.
  out = QuerySpec{};
  if (j.is_null()) return true;
  if (!j.is_object()) {
    *error = "\"q\" must be an object";
    return false;
  }
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& k = it.key();
    const Json& v = it.value();
    if (k == "order") {
      if (v == "key") {
        out.order = QuerySpec::Order::kByKey;
      } else if (v == "child") {
        out.order = QuerySpec::Order::kByChild;
      } else {
        *error = "\"q.order\" must be \"key\" or \"child\"";
        return false;
      }
    } else if (k == "child") {
      if (!v.is_string()) {
        *error = "\"q.child\" must be a path";
        return false;
      }
      out.order_child = v.get<std::string>();
    } else if (k == "equal") {
      out.equal_to = v;
    } else if (k == "last") {
      // The range is tested in 64 bits before the narrowing below, so 2147483648 is refused
      // instead of becoming a negative limit.
      if (!v.is_number_integer() || v.get<int64_t>() < INT32_MIN || v.get<int64_t>() > INT32_MAX) {
        *error = "\"q.last\" must be an integer";
        return false;
      }
      out.limit_to_last = static_cast<int>(v.get<int64_t>());
    } else {
      *error = "unknown query member \"" + k + "\"";
      return false;
    }
  }
  // Checked after the loop because "child" may be visited before "order".
  if (out.order == QuerySpec::Order::kByChild && out.order_child.empty()) {
    *error = "\"q.order\": \"child\" needs \"q.child\"";
    return false;
  }
  return true;
}

std::string Dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string OkFrame(int64_t id, Json result) {
  if (!result.is_object()) result = Json::object();
  // Written after the result's members, so id and ok replace members of the same names.
  result["id"] = id;
  result["ok"] = true;
  return Dump(result);
}

std::string ErrorFrame(int64_t id, const std::string& code, const std::string& message) {
  Json j = {{"error", {{"code", code}, {"message", message}}}};
  if (id >= 0) j["id"] = id;
  return Dump(j);
}

int64_t WallNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace kv::db::net
