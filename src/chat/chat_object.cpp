/*
 * Converts chat messages between ChatObject and the stored JSON object, and masks phone numbers.
 * Reading accepts missing members but not wrong types, and writing leaves empty values out, so an
 * absent member and an empty one read back alike.
 */
#include "chat/chat_object.h"

#include "platform/json_number.h"
#include "platform/schema.h"

namespace kv::chat {

namespace {
namespace c = kv::schema::chat;
using Json = nlohmann::json;

// Missing or null members count as success and leave out as it was; false means only that a value
// is present but not a whole number.
bool Int(const Json& j, std::string_view key, std::optional<int64_t>& out) {
  auto it = j.find(std::string(key));
  if (it == j.end() || it->is_null()) return true;
  auto v = kv::WholeNumber(*it);
  if (!v) return false;
  out = *v;
  return true;
}
bool Text(const Json& j, std::string_view key, std::string& out) {
  auto it = j.find(std::string(key));
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}
}  // namespace

Json ChatObject::ToJson() const {
  Json j = {{std::string(c::kTimestamp), timestamp}};
  auto put_i = [&j](std::string_view k, const std::optional<int64_t>& v) {
    if (v) j[std::string(k)] = *v;
  };
  auto put_s = [&j](std::string_view k, const std::string& v) {
    if (!v.empty()) j[std::string(k)] = v;
  };
  put_i(c::kAmount, amount);
  put_i(c::kGameMode, gameMode);
  put_i(c::kType, type);
  put_s(c::kUid1, uid1);
  put_s(c::kUid2, uid2);
  put_s(c::kGameRoomId, gameRoomId);
  put_s(c::kUserName, userName);
  put_s(c::kMobile, mob);
  put_s(c::kName1, pn1);
  put_s(c::kName2, pn2);
  put_i(c::kGameCode, gameCode);
  put_s(c::kCustomText, customText);
  return j;
}

std::optional<ChatObject> ChatObject::FromJson(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  ChatObject o;
  std::optional<int64_t> ts;
  // The chain stops at the first member of a wrong type, and the half-filled o is then dropped.
  bool ok = Int(j, c::kTimestamp, ts) && Int(j, c::kAmount, o.amount) && Int(j, c::kGameMode, o.gameMode) &&
            Int(j, c::kType, o.type) && Text(j, c::kUid1, o.uid1) && Text(j, c::kUid2, o.uid2) &&
            Text(j, c::kGameRoomId, o.gameRoomId) && Text(j, c::kUserName, o.userName) && Text(j, c::kMobile, o.mob) &&
            Text(j, c::kName1, o.pn1) && Text(j, c::kName2, o.pn2) && Int(j, c::kGameCode, o.gameCode) &&
            Text(j, c::kCustomText, o.customText);
  if (!ok) return std::nullopt;
  o.timestamp = ts.value_or(0);
  return o;
}

// Positions 6 to 9 need at least ten characters, so a shorter string comes back unchanged. Each
// match of those four is replaced, left to right: 1234512345 has the part 2345 and becomes
// 1****1****.
std::string MaskedPhone(const std::string& phone) {
  if (phone.size() < 10) return phone;
  std::string part = phone.substr(6, 4), out;
  // every occurrence of those four characters
  size_t i = 0;
  while (i < phone.size()) {
    if (phone.compare(i, 4, part) == 0) {
      out += "****";
      i += 4;
    } else {
      out += phone[i++];
    }
  }
  return out;
}

}  // namespace kv::chat
