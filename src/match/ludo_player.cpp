/*
 * Fills a Ludo player record for the signed-in user and converts records to and from JSON under
 * the same four keys.
 */
#include "match/ludo_player.h"

#include "match/core/ludo_types.h"

namespace kv::match {

void LudoPlayer::ConfigurePlayerForSelf(const std::string& displayName, const std::string& photoUrl,
                                        const std::string& uid) {
  // "Ana Lee" has its space at index 3, so characters 0 to 2 are kept.
  auto space = displayName.find(' ');
  userName = space == std::string::npos ? displayName : displayName.substr(0, space);
  userImageUrl = photoUrl;
  userId = uid;
  assignedColor = std::string(ludo::ColourText(ludo::Colour::Red));
}

nlohmann::ordered_json ToJson(const LudoPlayer& p) {
  nlohmann::ordered_json j;
  j["userName"] = p.userName;
  j["userImageUrl"] = p.userImageUrl;
  j["assignedColor"] = p.assignedColor;
  j["userId"] = p.userId;
  return j;
}

bool FromJson(const nlohmann::json& j, LudoPlayer& out) {
  if (!j.is_object()) return false;
  // Absent and non-text members both give an empty string, so every field of out is overwritten
  // once j is an object.
  auto text = [&](const char* key) -> std::string {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  out.userName = text("userName");
  out.userImageUrl = text("userImageUrl");
  out.assignedColor = text("assignedColor");
  out.userId = text("userId");
  return true;
}

}  // namespace kv::match
